// The vDSO mapped into every program: its place, its time functions against
// the system calls, the call map, the cache flush, and copy-on-write of a
// page a process makes writable.
#include "lib/user.h"

namespace {

struct ts32 {
    s32 sec, nsec;
};
struct tv32 {
    s32 sec, usec;
};
struct tz32 {
    s32 minuteswest, dsttime;
};

using clock_fn = int (*)(int, ts32 *);
using tod_fn = int (*)(tv32 *, tz32 *);
using time_fn = long (*)(long *);
using tbfreq_fn = unsigned long long (*)();
using map_fn = u32 *(*)(u32 *);
using flush_fn = int (*)(void *, void *);
using getcpu_fn = int (*)(unsigned *, unsigned *);

const char *const VERSION = "MORVU_2.6.15";
template <typename F> F fn(const char *name) { return reinterpret_cast<F>(vdso_sym(name, VERSION)); }

long long ns_of(const ts32 &t) { return (long long)t.sec * 1000000000 + t.nsec; }
long long us_of(const tv32 &t) { return (long long)t.sec * 1000000 + t.usec; }

void placement(unsigned long base)
{
    CHECK("AT_SYSINFO_EHDR given", base != 0);
    CHECK_EQ("vDSO base on a 64 KB boundary", base & 0xffff, 0);
    CHECK("vDSO base at or above 1 MB", base >= 0x100000);
    CHECK_EQ("vDSO starts with an ELF header", memcmp(reinterpret_cast<const void *>(base), "\177ELF", 4), 0);
    // Two image pages, then the data page, and nothing right after.
    unsigned char vec[4] = {};
    CHECK_EQ("12 KB mapped at the base", sys(__NR_mincore, base, 0x3000, vec), 0);
    CHECK_EQ("nothing mapped past the 12 KB", sys(__NR_mincore, base + 0x3000, 4096, vec), -ENOMEM);
}

void wall_clock()
{
    auto gettime = fn<clock_fn>("__kernel_clock_gettime");
    auto tod = fn<tod_fn>("__kernel_gettimeofday");
    auto vtime = fn<time_fn>("__kernel_time");
    CHECK("clock_gettime, gettimeofday and time exported", gettime && tod && vtime);
    if (!gettime || !tod || !vtime)
        return;
    tv32 before{}, after{}, v{};
    ts32 ts{};
    CHECK_EQ("gettimeofday call", sys(__NR_gettimeofday, &before, nullptr), 0);
    CHECK_EQ("vDSO clock_gettime(REALTIME)", gettime(0, &ts), 0);
    CHECK_EQ("vDSO gettimeofday", tod(&v, nullptr), 0);
    CHECK_EQ("gettimeofday call again", sys(__NR_gettimeofday, &after, nullptr), 0);
    // Within a tick (10 ms) of the calls around them.
    const long long lo = us_of(before) - 10000, hi = us_of(after) + 10000;
    CHECK("REALTIME between the calls", ns_of(ts) >= lo * 1000 && ns_of(ts) <= hi * 1000);
    CHECK("gettimeofday between the calls", us_of(v) >= lo && us_of(v) <= hi);
    CHECK("microseconds in range", v.usec >= 0 && v.usec < 1000000);
    CHECK("nanoseconds in range", ts.nsec >= 0 && ts.nsec < 1000000000);
    CHECK_EQ("gettimeofday(NULL, NULL)", tod(nullptr, nullptr), 0);
    tz32 tz{-1, -1};
    CHECK_EQ("gettimeofday with a zone only", tod(nullptr, &tz), 0);
    tz32 ktz{};
    sys(__NR_gettimeofday, nullptr, &ktz);
    CHECK("the zone is the kernel's", tz.minuteswest == ktz.minuteswest && tz.dsttime == ktz.dsttime);
    // Bracketed by the calls: a process held off the processor between
    // two readings only widens the bracket.
    long t = 0;
    const long kt_before = sys(__NR_time, nullptr);
    const long r = vtime(&t);
    const long kt = sys(__NR_time, nullptr);
    CHECK("time() returns what it stores", r == t);
    CHECK("time() within a second of the calls", r >= kt_before - 1 && r <= kt + 1);
    const long again = vtime(nullptr);
    const long kt_after = sys(__NR_time, nullptr);
    CHECK("time(NULL)", again >= r && again <= kt_after + 1);
}

void monotonic()
{
    auto gettime = fn<clock_fn>("__kernel_clock_gettime");
    if (!gettime)
        return;
    ts32 prev{};
    CHECK_EQ("clock_gettime(MONOTONIC)", gettime(1, &prev), 0);
    bool ordered = true, in_range = true;
    for (int i = 0; i < 10000; i++) {
        ts32 now{};
        gettime(1, &now);
        ordered &= ns_of(now) >= ns_of(prev);
        in_range &= now.nsec >= 0 && now.nsec < 1000000000;
        prev = now;
    }
    CHECK("MONOTONIC never goes back over 10000 reads", ordered);
    CHECK("MONOTONIC nanoseconds stay normalised", in_range);
    // The coarse clocks lag the fine ones by at most a tick as of the last
    // tick the kernel ran, and never lead them. The lag bound is judged on
    // the best of several tries: a host that holds the emulator off between
    // a tick's expiry and its interrupt lets the fine clock run on alone.
    // Every try must still read coarse no later than the fine read after it.
    auto coarse_lags = [&](int fine_clock, int coarse_clock, bool &read_ok, bool &never_leads) {
        bool within = false;
        for (int i = 0; i < 50 && !within; i++) {
            ts32 fine{}, coarse{}, fine_after{};
            gettime(fine_clock, &fine);
            read_ok &= gettime(coarse_clock, &coarse) == 0;
            gettime(fine_clock, &fine_after);
            never_leads &= ns_of(coarse) <= ns_of(fine_after);
            within = ns_of(fine) - ns_of(coarse) <= 20000000;
        }
        return within;
    };
    bool read_ok = true, never_leads = true;
    const bool mono_within = coarse_lags(1, 6, read_ok, never_leads);
    CHECK("MONOTONIC_COARSE never ahead of MONOTONIC", read_ok && never_leads);
    CHECK("MONOTONIC_COARSE within a tick below MONOTONIC", mono_within);
    read_ok = never_leads = true;
    const bool real_within = coarse_lags(0, 5, read_ok, never_leads);
    CHECK("REALTIME_COARSE never ahead of REALTIME", read_ok && never_leads);
    CHECK("REALTIME_COARSE within a tick below REALTIME", real_within);
    // Other clocks go to the system call: the same answer either way (the
    // vDSO hands back a positive error number with SO set).
    ts32 raw{};
    const int v = gettime(4, &raw);
    ts32 raw2{};
    const long k = sys(__NR_clock_gettime, 4, &raw2);
    CHECK("clock 4 falls back to the call", k == 0 ? v == 0 : v == -k);
    CHECK_EQ("a bad clock falls back to the call", gettime(99, &raw), -sys(__NR_clock_gettime, 99, &raw2));
}

void resolution()
{
    auto getres = fn<clock_fn>("__kernel_clock_getres");
    CHECK("clock_getres exported", getres != nullptr);
    if (!getres)
        return;
    const int coarse[] = {5, 6};
    for (int c : coarse) {
        ts32 r{-1, -1};
        CHECK_EQ("clock_getres(coarse)", getres(c, &r), 0);
        CHECK("coarse resolution 10 ms", r.sec == 0 && r.nsec == 10000000);
    }
    ts32 fine{-1, -1}, raw{-1, -1};
    CHECK_EQ("clock_getres(MONOTONIC)", getres(1, &fine), 0);
    CHECK("fine resolution under a tick", fine.sec == 0 && fine.nsec > 0 && fine.nsec < 10000000);
    // Clock 4 answers from the data page, not the call.
    CHECK_EQ("clock_getres(4) without the call", getres(4, &raw), 0);
    CHECK("clock 4 has the timer resolution", raw.sec == 0 && raw.nsec == fine.nsec);
    CHECK_EQ("clock_getres with a null result", getres(0, nullptr), 0);
    ts32 k{};
    CHECK_EQ("clock above 11 goes to the call", getres(12, &k), -sys(__NR_clock_getres, 12, &k));
}

void queries()
{
    auto tbfreq = fn<tbfreq_fn>("__kernel_get_tbfreq");
    auto map = fn<map_fn>("__kernel_get_syscall_map");
    auto getcpu = fn<getcpu_fn>("__kernel_getcpu");
    CHECK("get_tbfreq, get_syscall_map and getcpu exported", tbfreq && map && getcpu);
    if (!tbfreq || !map || !getcpu)
        return;
    CHECK_EQ("time-base frequency", (long)tbfreq(), 400000000);
    u32 count = 0;
    const u32 *bits = map(&count);
    CHECK_EQ("call map count", count, 441);
    auto bit = [bits](unsigned n) { return (bits[n >> 5] & (0x80000000u >> (n & 31))) != 0; };
    CHECK("call map: getpid (20) set", bit(20));
    CHECK("call map: 17 clear", !bit(17));
    CHECK("call map: gettimeofday (78) set", bit(78));
    CHECK("call map without a count", map(nullptr) == bits);
    const unsigned long base = user_auxv(AT_SYSINFO_EHDR);
    CHECK("call map in the data page", (unsigned long)bits == base + 0x2000 + 0x44);
    unsigned cpu = 7, node = 7;
    CHECK_EQ("getcpu", getcpu(&cpu, &node), 0);
    CHECK("getcpu answers cpu 0, node 0", cpu == 0 && node == 0);
    CHECK_EQ("getcpu with null pointers", getcpu(nullptr, nullptr), 0);
}

void fresh_code()
{
    auto flush = fn<flush_fn>("__kernel_sync_dicache");
    CHECK("sync_dicache exported", flush != nullptr);
    if (!flush)
        return;
    const long a = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK("an executable page maps", !sys_failed(a));
    if (sys_failed(a))
        return;
    auto *code = reinterpret_cast<volatile u32 *>(a + 64);
    CHECK_EQ("sync_dicache over an empty range", flush((void *)code, (void *)code), 0);
    const u32 values[] = {42, 43};
    for (u32 v : values) {
        code[0] = 0x38600000 | v; // li r3,v
        code[1] = 0x4e800020; // blr
        CHECK_EQ("sync_dicache over the new code", flush((void *)code, (void *)(code + 2)), 0);
        CHECK_EQ("fresh code runs", reinterpret_cast<long (*)()>(a + 64)(), v);
    }
}

// A child makes the image's first page writable and writes it: its own copy
// changes, the shared page does not.
void private_copy(unsigned long base)
{
    volatile char *p = reinterpret_cast<volatile char *>(base + 0x20);
    const char orig = *p;
    const long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_mprotect, base, 4096, PROT_READ | PROT_WRITE | PROT_EXEC))
            sys_exit(2);
        *p = (char)(orig ^ 0x5a);
        sys_exit(*p == (char)(orig ^ 0x5a) ? 0 : 3);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("a child writes its made-writable vDSO page", status, 0);
    CHECK_EQ("the parent's vDSO page is unchanged", *p, orig);
    CHECK("the parent's vDSO still works", fn<tod_fn>("__kernel_gettimeofday")(nullptr, nullptr) == 0);
}

} // namespace

int main(int, char **, char **)
{
    const unsigned long base = user_auxv(AT_SYSINFO_EHDR);
    placement(base);
    if (!base)
        return 1;
    wall_clock();
    monotonic();
    resolution();
    queries();
    fresh_code();
    private_copy(base);
    return 0;
}
