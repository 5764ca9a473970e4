// NTP and adjtimex: validation, the mode bits' effects and the reply,
// the one-shot slew, and requests whose 64-bit values would overflow.
#include <gtest/gtest.h>
#include "time/time_world.h"
#include <morvu/timex.h>

namespace {
// Clearing the whole struct means a case sets only the fields its mode bits select. adjtimex_apply
// writes its reply over the request, so every new step starts from a fresh one.
kernel_timex request(u32 modes)
{
    kernel_timex tx;
    memset(&tx, 0, sizeof(tx));
    tx.modes = modes;
    return tx;
}

void ntp_world()
{
    tw::boot(false);
    timekeeping_switch_clock(&tw::timebase);
}

TEST(ntp, requests_and_their_effects)
{
    in_child([]() -> const char * {
        ntp_world();
        kernel_timex tx = request(TXM_ADJTIME);
        TW_EXPECT_EQ(adjtimex_apply(&tx), -22); // one-shot form needs the offset bit
        tx = request(TXM_TICK);
        // One past 11000, which is ten percent above the tick of 10000 that the reply shows at the
        // end of this case.
        tx.tick = 11001;
        TW_EXPECT_EQ(adjtimex_apply(&tx), -22);
        tx = request(TXM_SETOFFSET);
        tx.time.tv_usec = 1000000; // microseconds without TXM_NANO
        TW_EXPECT_EQ(adjtimex_apply(&tx), -22);
        tx = request(TXM_SETOFFSET | TXM_NANO);
        // The fraction may not be negative, so a step backwards has to be given as negative
        // seconds plus a fraction from zero up.
        tx.time.tv_usec = -1;
        TW_EXPECT_EQ(adjtimex_apply(&tx), -22);

        tx = request(TXM_TAI);
        tx.constant = 37;
        TW_EXPECT_EQ(adjtimex_apply(&tx), NTP_STATE_ERROR); // unsynchronised
        TW_EXPECT_EQ(tx.tai, 37);
        tx = request(TXM_TAI);
        tx.constant = 100001;
        // An out-of-range TAI offset is no error: the call still returns a clock state, which is
        // zero or more, and the earlier 37 stays.
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.tai, 37);

        tx = request(TXM_TIMECONST);
        tx.constant = 7;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.constant, 10); // 7 + 4, clamped
        tx = request(TXM_TIMECONST | TXM_NANO);
        // With TXM_NANO the constant is taken as given, so 7 stays 7 instead of growing by 4.
        tx.constant = 7;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.constant, 7);
        TW_EXPECT(tx.status & NTP_ST_NANO);
        tx = request(TXM_MICRO);
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT(!(tx.status & NTP_ST_NANO));

        TW_EXPECT_EQ(tx.precision, 1);
        // 500 parts per million with 16 fractional bits: 500 * 65536 = 32768000.
        TW_EXPECT_EQ(tx.tolerance, 32768000);
        TW_EXPECT_EQ(tx.tick, 10000);
        return nullptr;
    });
}

TEST(ntp, one_shot_slew_runs_at_500_us_per_second)
{
    in_child([]() -> const char * {
        ntp_world();
        kernel_timex tx = request(TXM_OFFSET_SINGLESHOT);
        tx.offset = 1200;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.offset, 0); // the previous slew
        // Each second takes at most 500 from the 1200: 700, then 200. The third step takes only
        // the 200 that is left, so the slew ends at 0 instead of overshooting to -300, and it
        // stays there.
        const s64 left[] = {700, 200, 0, 0};
        for (s64 l : left) {
            ntp_second_step(1000);
            // The read must leave the slew alone, or the later values in the sequence would be
            // wrong.
            tx = request(TXM_OFFSET_SS_READ);
            TW_EXPECT(adjtimex_apply(&tx) >= 0);
            TW_EXPECT_EQ(tx.offset, l);
        }
        return nullptr;
    });
}

TEST(ntp, phase_offset_keeps_its_sign)
{
    in_child([]() -> const char * {
        ntp_world();
        // Both bits travel in one request, so the status has to be applied before the offset: the
        // reply of -1 depends on PLL mode being in force by then.
        kernel_timex tx = request(TXM_STATUS | TXM_OFFSET);
        tx.status = NTP_ST_PLL;
        tx.offset = -1; // microseconds
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.offset, -1);
        tx = request(TXM_OFFSET | TXM_NANO);
        // The PLL status from the request before still holds, and TXM_NANO makes both the request
        // and the reply nanoseconds.
        tx.offset = -2000000000LL; // clamped to -0.5 s
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.offset, -500000000LL);
        return nullptr;
    });
}

// 64-bit request values that the scaling would overflow saturate first,
// so they clamp to the near limit instead of wrapping to the far one.
TEST(ntp, extreme_request_values_saturate_before_clamping)
{
    in_child([]() -> const char * {
        ntp_world();
        kernel_timex tx = request(TXM_FREQUENCY);
        // Far above the tolerance of 500 ppm yet small enough to scale without overflow, so the
        // reply is the real upper limit that the two extreme requests are compared with.
        tx.freq = 500000LL << 16;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        s64 max_reply = tx.freq;
        TW_EXPECT(max_reply > 0);
        tx = request(TXM_FREQUENCY);
        tx.freq = S64_MAX;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.freq, max_reply);
        tx = request(TXM_FREQUENCY);
        tx.freq = S64_MIN;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.freq, -max_reply);
        tx = request(TXM_TIMECONST);
        // The 4 added in microsecond mode would overflow here unless the value is limited first.
        tx.constant = S64_MAX;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        TW_EXPECT_EQ(tx.constant, 10);
        tx = request(TXM_SETOFFSET);
        tx.time.tv_sec = S64_MAX;
        TW_EXPECT_EQ(adjtimex_apply(&tx), -22);
        // The per-second growth of the maximum error does not wrap.
        tx = request(TXM_STATUS | TXM_MAXERROR);
        tx.status = NTP_ST_PLL;
        tx.maxerror = S32_MAX;
        TW_EXPECT(adjtimex_apply(&tx) >= 0);
        ntp_second_step(1000);
        // No mode bits are set, so this changes nothing and only reads the state that the second
        // step left.
        tx = request(0);
        TW_EXPECT_EQ(adjtimex_apply(&tx), NTP_STATE_ERROR);
        TW_EXPECT_EQ(tx.maxerror, NTP_MAXERROR_US);
        return nullptr;
    });
}
} // namespace
