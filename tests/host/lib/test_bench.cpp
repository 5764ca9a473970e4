// Not a test: time per snprintf of a typical log line and per kstrtoul,
// beside the C library's snprintf and strtoul in the same run. Disabled by
// default; run with
//   --gtest_also_run_disabled_tests --gtest_filter='*bench*'
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include "support/libc_ref.h"
#include "seam/host_names.h"
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>

namespace {
// Calls f with 0 up to iters - 1 and averages the elapsed time. Loop overhead is part of the
// result for both sides of a comparison. The clock is monotonic, so a change of system time cannot
// distort a run.
template <typename F>
double ns_per_call(F f, int iters)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; i++)
        f(i);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
}
// Results are added to a volatile, so the compiler must keep the calls that produce them.
volatile unsigned long sink;
} // namespace

TEST(bench, DISABLED_snprintf_and_kstrtoul_against_c_library)
{
    const int iters = 200000;
    char buf[128];
    double k = ns_per_call([&](int i) {
        // The time stamp changes with i so that the input is not constant; the first call prints
        // it as "[  123.456789]".
        unsigned long long ts = 123456789ULL + (unsigned)i;
        sink = sink + snprintf(buf, sizeof(buf), "[%5llu.%06llu] %s: irq %d at 0x%08x failed: %ld\n",
                         ts / 1000000, ts % 1000000, "eth0", 42 + (i & 7), 0xc0001234u + i, -110L);
    }, iters);
    double l = ns_per_call([&](int i) {
        sink = sink + libc_format_log_line(buf, sizeof(buf), 123456789ULL + (unsigned)i, "eth0", 42 + (i & 7),
                                     0xc0001234u + i, -110L);
    }, iters);
    static const char *const nums[] = {"4096", "0x1f000", "4294967295", "17\n"};
    double kp = ns_per_call([&](int i) {
        // Read only when kstrtoul returns 0, because it has no initial value.
        unsigned long v;
        if (!kstrtoul(nums[i & 3], 0, &v))
            sink = sink + v;
    }, iters);
    double lp = ns_per_call([&](int i) { sink = sink + libc_strtoul(nums[i & 3], nullptr, 0); }, iters);
    printf("snprintf log line: kernel %.1f ns, C library %.1f ns, ratio %.2f\n", k, l, k / l);
    printf("kstrtoul: kernel %.1f ns, strtoul %.1f ns, ratio %.2f\n", kp, lp, kp / lp);
    // Times are only printed; no threshold can fail the run.
    SUCCEED();
}
