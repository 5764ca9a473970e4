// Priority, limits, names, prctl and system information from user space;
// the changes run in children.
#include "lib/user.h"

namespace {

constexpr int PRIO_PROCESS = 0, RLIMIT_CORE = 4, RLIMIT_NICE = 13;
constexpr long CLONE_NEWUTS = 0x04000000;

struct rlimit32 {
    u32 cur, max;
};
// The record prlimit64 takes, 64 bits wide even where rlimit32 is the native form.
struct rlimit64 {
    u64 cur, max;
};
struct cap_header {
    u32 version;
    int pid;
};
struct cap_data {
    u32 effective, permitted, inheritable;
};

// With 32-bit longs the fields add up to 64 bytes, the tail included.
struct sysinfo_record {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned long totalhigh, freehigh;
    unsigned int mem_unit;
    char tail[8];
};


// Two zeroed records are passed because each holds 32 bits of every set. The process cannot take
// the capabilities back, so this belongs in a child.
int drop_all_capabilities()
{
    cap_header h = {0x20080522, 0};
    cap_data none[2] = {};
    return (int)sys(__NR_capset, &h, none);
}

// The raw system call returns 20 minus the nice value, which keeps results positive: nice 0 reads
// as 20, and 19, the highest, reads as 1.
int nice_clamps_at_19()
{
    if (sys(__NR_getpriority, PRIO_PROCESS, 0) != 20)
        return 1;
    if (sys(__NR_nice, 100) != 0)
        return 2;
    return sys(__NR_getpriority, PRIO_PROCESS, 0) == 1 ? 0 : 3;
}

int limit_rules()
{
    rlimit32 bad = {10, 5};
    if (sys(__NR_setrlimit, RLIMIT_NICE, &bad) != -EINVAL)
        return 1;
    rlimit32 low = {0, 0};
    if (sys(__NR_setrlimit, RLIMIT_NICE, &low) != 0)
        return 2;
    // The order matters: the hard limit goes to 0 first, then the capabilities go. While they were
    // held, raising it from 0 to 5 would be allowed.
    if (drop_all_capabilities() != 0)
        return 3;
    rlimit32 raise = {0, 5};
    if (sys(__NR_setrlimit, RLIMIT_NICE, &raise) != -EPERM)
        return 4;
    return 0;
}

int prlimit_above_32_bits_is_infinite()
{
    // 2^32 is one more than a 32-bit limit can hold, so it is kept as "no limit" and read back as
    // all ones.
    rlimit64 big = {1ull << 32, 1ull << 32}, back = {};
    if (sys(__NR_prlimit64, 0, RLIMIT_CORE, &big, 0) != 0)
        return 1;
    if (sys(__NR_prlimit64, 0, RLIMIT_CORE, 0, &back) != 0)
        return 2;
    return back.cur == ~0ull && back.max == ~0ull ? 0 : 3;
}

int unprivileged_uts_unshare()
{
    // Leaving user 0 for 1000 clears the effective capabilities, and unshare then has to refuse.
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    return sys(__NR_unshare, CLONE_NEWUTS) == -EPERM ? 0 : 2;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("nice 100 gives 19", run_in_child(nice_clamps_at_19), 0);
    CHECK_EQ("soft above hard, and raising hard without capability 24", run_in_child(limit_rules), 0);
    CHECK_EQ("prlimit64 of 2^32 reads back all ones", run_in_child(prlimit_above_32_bits_is_infinite), 0);

    static char name[66];
    // The kernel allows 64 characters, so 65 is the first length refused. The 66th byte stays 0 as
    // a terminator.
    memset(name, 'a', 65);
    CHECK_EQ("sethostname of 65", sys(__NR_sethostname, name, 65), -EINVAL);
    CHECK_EQ("prctl 4 with 2", sys(__NR_prctl, 4, 2, 0, 0, 0), -EINVAL);
    CHECK_EQ("prctl 38 with 0", sys(__NR_prctl, 38, 0, 0, 0, 0), -EINVAL);

    sysinfo_record si = {};
    CHECK_EQ("sysinfo", sys(__NR_sysinfo, &si), 0);
    CHECK_EQ("in units of one byte", si.mem_unit, 1);
    CHECK("total memory in bytes", si.totalram >= (16ul << 20) && si.freeram <= si.totalram);

    CHECK_EQ("an unprivileged new host-name space", run_in_child(unprivileged_uts_unshare), 0);

    static char text[128];
    const long fd = sys_open("/proc/execdomains", 0);
    CHECK("/proc/execdomains opens", fd >= 0);
    // Reading one byte less than the static buffer holds leaves a zero at the end for strcmp.
    const long n = fd >= 0 ? sys_read((int)fd, text, sizeof(text) - 1) : -1;
    // 3 for "0-0", a tab, 16 for the padded name, a tab, 8 for "[kernel]" and the newline make 30.
    CHECK_EQ("its length", n, 30);
    CHECK("its one line", !strcmp(text, "0-0\tMorvu           \t[kernel]\n"));
    sys_close((int)fd);
    return 0;
}
