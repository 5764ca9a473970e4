// Sequences of adjtimex requests, in the 208-byte kernel layout and in the
// 128-byte 32-bit one, applied with the capability to set the time while
// the clock ticks on: no undefined behaviour, and the NTP state stays in
// its ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/timex.h>
#include <morvu/time.h>
#include <morvu/timekeeping.h>
#include <morvu/clocksource.h>
#include "../../kernel/time/time_internal.h"

namespace {
u64 cycles;
u64 read_cycles(clock_source *) { return cycles; }
clock_source fake;

void setup_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    fake.read = read_cycles;
    fake.mask = CLOCKSOURCE_MASK(64);
    fake.name = "fuzz";
    fake.rating = 400;
    fake.flags = CS_FLAG_CONTINUOUS;
    INIT_LIST_HEAD(&fake.list);
    __clocksource_update_freq_scale(&fake, 1, 400000000);
    timekeeping_boot_init();
    timekeeping_switch_clock(&fake);
}

void check_state()
{
    kernel_timex rd;
    memset(&rd, 0, sizeof(rd));
    int st = adjtimex_apply(&rd);
    if (st < 0 || st > NTP_STATE_ERROR)
        abort();
    // The reply scales the frequency back to ppm << 16.
    if (rd.freq > (500000LL << 16) || rd.freq < -(500000LL << 16))
        abort();
    if (rd.constant < 0 || rd.constant > NTP_MAXTC)
        abort();
    if (rd.tick < NTP_TICK_MIN_US || rd.tick > NTP_TICK_MAX_US)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    timekeeping_boot_init();
    timekeeping_switch_clock(&fake);
    while (size >= 2) {
        bool narrow = data[0] & 1;
        // Up to 2.55 s of counter between requests, in whole ticks.
        cycles += (u64)data[1] * 4000000;
        timekeeping_tick_update();
        data += 2;
        size -= 2;
        kernel_timex tx;
        if (narrow) {
            if (size < sizeof(old_timex32))
                break;
            old_timex32 u;
            memcpy(&u, data, sizeof(u));
            if (timex32_from_user(&tx, &u))
                abort();
            data += sizeof(u);
            size -= sizeof(u);
        } else {
            if (size < sizeof(tx))
                break;
            memcpy(&tx, data, sizeof(tx));
            data += sizeof(tx);
            size -= sizeof(tx);
        }
        int ret = adjtimex_apply(&tx);
        if (ret > NTP_STATE_ERROR)
            abort();
        if (narrow && ret >= 0) {
            old_timex32 back;
            if (timex32_to_user(&back, &tx))
                abort();
        }
        check_state();
    }
    return 0;
}
