// /proc/timer_list: the walk over its slots, the report's lines for the
// high-resolution state and the tick device, and the kernel-log copy.
#include <gtest/gtest.h>
#include <string>
#include "time/time_world.h"
#include <morvu/timer_list.h>

namespace {
// Reads the whole report through the sequential-file operations, from
// position pos, one slot per call as a small-buffer reader would.
std::string read_report(timer_list_cursor *c, loff_t pos = 0)
{
    static char buf[16384];
    seq_file m = {buf, sizeof(buf), 0};
    m.private_data = c;
    std::string out;
    void *v = timer_list_seq_start(&m, &pos);
    while (v) {
        timer_list_seq_show(&m, v);
        v = timer_list_seq_next(&m, v, &pos);
    }
    timer_list_seq_stop(&m, v);
    return std::string(buf, m.count);
}

TEST(timer_list, report_after_the_switch_to_high_resolution)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(10000000);
        timer_list_cursor c;
        std::string r = read_report(&c);
        TW_EXPECT(r.find("Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ") == 0);
        TW_EXPECT(r.find("  .resolution: 1 nsecs\n") != std::string::npos);
        TW_EXPECT(r.find(" clock 7:\n") != std::string::npos);
        TW_EXPECT(r.find(" #0: <") != std::string::npos); // the tick emulation timer
        TW_EXPECT(r.find("  .hres_active    : 1\n") != std::string::npos);
        TW_EXPECT(r.find("Tick Device: mode:     1\nPer CPU device: 0\nClock Event Device: decrementer\n") !=
                  std::string::npos);
        TW_EXPECT(r.find(" max_delta_ns:   5368709119\n") != std::string::npos);
        TW_EXPECT(r.find(" min_delta_ns:   1000\n") != std::string::npos);
        TW_EXPECT(r.find(" mult:           1717986918\n") != std::string::npos);
        TW_EXPECT(r.find(" shift:          32\n") != std::string::npos);
        TW_EXPECT(r.find(" shutdown: <") != std::string::npos);
        TW_EXPECT(r.find(" periodic: ") == std::string::npos); // the device has none
        TW_EXPECT(r.find("Broadcast device") == std::string::npos);
        return nullptr;
    });
}

TEST(timer_list, reading_on_keeps_the_first_piece_s_now)
{
    in_child([]() -> const char * {
        tw::boot();
        timer_list_cursor c;
        std::string first = read_report(&c);
        ktime_t now0 = c.now;
        TW_EXPECT(first.find("  .resolution: 10000000 nsecs\n") != std::string::npos);
        tw::advance_ns(30000000);
        // A read that goes on from position 1 keeps the time it started with.
        std::string rest = read_report(&c, 1);
        TW_EXPECT_EQ(c.now, now0);
        TW_EXPECT(rest.find("cpu: 0\n") == 0);
        // One from position 0 takes a new one.
        read_report(&c);
        TW_EXPECT(c.now > now0);
        loff_t past = 4;
        seq_file m = {nullptr, 0, 0};
        m.private_data = &c;
        TW_EXPECT(timer_list_seq_start(&m, &past) == nullptr);
        return nullptr;
    });
}

TEST(timer_list, without_a_tick_device)
{
    char buf[256];
    seq_file m = {buf, sizeof(buf), 0};
    timer_list_show_tick_device(&m, nullptr, 0, 0);
    EXPECT_EQ(std::string(buf, m.count), "Tick Device: mode:     0\nPer CPU device: 0\nClock Event Device: <NULL>\n");
}

TEST(timer_list, dump_goes_to_the_kernel_log)
{
    in_child([]() -> const char * {
        tw::boot();
        tw::advance_ns(10000000);
        seam_log_clear();
        timer_list_dump();
        std::string log = seam_log();
        TW_EXPECT(log.find("Timer List Version: v0.8\n") != std::string::npos);
        TW_EXPECT(log.find("Clock Event Device: decrementer\n") != std::string::npos);
        TW_EXPECT(log.find(" #0: <") != std::string::npos);
        TW_EXPECT(log.find("jiffies: 4294937297\n") != std::string::npos);
        return nullptr;
    });
}
} // namespace
