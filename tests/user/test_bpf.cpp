// The bpf system call from user space: the size rule, tail tests by
// command, the unprivileged gate and its sysctl, command privileges and
// the "bpf-stats" descriptors. Records are built byte by byte in the
// processor's big-endian order. Command 13 (program by id) with id 0
// answers -ENOENT once its record and privilege pass: it stands for a
// record that got through. Program commands are in test_bpf_prog.
#include "lib/user.h"

namespace {

constexpr long NR_BPF = 361;

alignas(8) unsigned char attr[4200];

long bpf(long cmd, unsigned long size) { return sys(NR_BPF, cmd, attr, size); }

void put_be32(unsigned off, unsigned v)
{
    attr[off] = (unsigned char)(v >> 24);
    attr[off + 1] = (unsigned char)(v >> 16);
    attr[off + 2] = (unsigned char)(v >> 8);
    attr[off + 3] = (unsigned char)v;
}

void clear() { memset(attr, 0, sizeof(attr)); }

void size_cases()
{
    clear();
    CHECK_EQ("size 0: the record reads as zeros", bpf(13, 0), -ENOENT);
    CHECK_EQ("size 0 map create: type 0", bpf(0, 0), -EINVAL);
    CHECK_EQ("size 120", bpf(13, 120), -ENOENT);
    CHECK_EQ("size 121 with a zero extra byte", bpf(13, 121), -ENOENT);
    attr[120] = 1;
    CHECK_EQ("size 121 with a non-zero extra byte", bpf(13, 121), -E2BIG);
    attr[120] = 0;
    CHECK_EQ("size 4097", bpf(13, 4097), -E2BIG);
    CHECK_EQ("size 4096 all zero", bpf(13, 4096), -ENOENT);
    CHECK_EQ("a record at an unmapped address", sys(NR_BPF, 7, 16, 120), -EFAULT);
    CHECK_EQ("command 36", bpf(36, 120), -EINVAL);
    CHECK_EQ("command -1", bpf(-1, 120), -EINVAL);
    attr[16] = 1;
    CHECK_EQ("command 7 with byte 16 set", bpf(7, 120), -EINVAL);
    CHECK_EQ("command 10 accepts byte 16: descriptor 0 is no program", bpf(10, 120), -EINVAL);
    put_be32(0, 200); // a closed descriptor: past the tail test the map lookup answers
    CHECK_EQ("command 3 with byte 16 set", bpf(3, 120), -EINVAL);
    CHECK_EQ("command 4 accepts byte 16", bpf(4, 120), -EBADF);
    put_be32(0, 0);
    clear();
    attr[64] = 1;
    CHECK_EQ("command 0 ends at 64", bpf(0, 120), -EINVAL);
    attr[64] = 0;
    attr[116] = 1;
    CHECK_EQ("command 5 ends at 116", bpf(5, 120), -EINVAL);
    clear();
}

bool is_stats_file(long fd)
{
    char path[32] = "/proc/self/fd/";
    char num[12];
    int n = 0;
    for (long v = fd; n == 0 || v; v /= 10)
        num[n++] = (char)('0' + v % 10);
    int p = 14;
    while (n)
        path[p++] = num[--n];
    path[p] = 0;
    char target[64] = {};
    const long len = sys(__NR_readlink, path, target, sizeof(target) - 1);
    return len > 0 && strcmp(target, "anon_inode:bpf-stats") == 0;
}

void stats_cases()
{
    clear();
    put_be32(0, 1);
    CHECK_EQ("command 32 with stats_type 1", bpf(32, 4), -EINVAL);
    clear();
    attr[4] = 1;
    CHECK_EQ("command 32 ends at 4", bpf(32, 120), -EINVAL);
    clear();
    const long a = bpf(32, 4), b = bpf(32, 4);
    CHECK("command 32 gives a descriptor", a >= 0);
    CHECK("a second call gives another", b >= 0 && b != a);
    CHECK("the descriptor is a bpf-stats file", a >= 0 && is_stats_file(a));
    CHECK_EQ("close-on-exec", sys(__NR_fcntl, a, 1 /* F_GETFD */), 1);
    CHECK_EQ("reading it is refused", sys_read((int)a, attr, 8), -EINVAL);
    CHECK_EQ("closing the first", sys_close((int)a), 0);
    CHECK_EQ("closing the second", sys_close((int)b), 0);
}

int unprivileged_all_refused()
{
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    clear();
    for (long cmd = 0; cmd <= 36; cmd++)
        if (bpf(cmd, 120) != -EPERM)
            return 10 + (int)cmd;
    return 0;
}

int unprivileged_open_gate()
{
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    clear();
    const long need21[] = {11, 12, 13, 14, 19, 20, 23, 30, 31, 32};
    for (long cmd : need21)
        if (bpf(cmd, 120) != -EPERM)
            return 10 + (int)cmd;
    if (bpf(16, 120) != -EPERM)
        return 2;
    if (bpf(18, 120) != -EPERM)
        return 3;
    if (bpf(7, 120) != -EFAULT) // open-pinned reached: no path
        return 4;
    if (bpf(36, 120) != -EINVAL)
        return 5;
    return 0;
}

void gate_cases()
{
    const char *knob = "/proc/sys/kernel/unprivileged_bpf_disabled";
    char text[16];
    CHECK("the default is 2", user_read_file(knob, text, sizeof(text)) > 0 && !strcmp(text, "2\n"));
    CHECK_EQ("at 2 an unprivileged caller is refused every command", run_in_child(unprivileged_all_refused), 0);
    CHECK_EQ("writing 0", user_write_file(knob, "0"), 1);
    CHECK_EQ("at 0 the commands keep their own privileges", run_in_child(unprivileged_open_gate), 0);
    CHECK_EQ("writing 1", user_write_file(knob, "1"), 1);
    CHECK_EQ("at 1 an unprivileged caller is refused", run_in_child(unprivileged_all_refused), 0);
    CHECK_EQ("1 cannot go back to 0", user_write_file(knob, "0"), -EPERM);
    CHECK_EQ("nor to 2", user_write_file(knob, "2"), -EPERM);
    CHECK("the value stays 1", user_read_file(knob, text, sizeof(text)) > 0 && !strcmp(text, "1\n"));
    clear();
    CHECK_EQ("capability 21 still passes the gate", bpf(13, 120), -ENOENT);
}

} // namespace

int main(int, char **, char **)
{
    size_cases();
    stats_cases();
    // Last: the gate ends at 1, which no write can undo in this boot.
    gate_cases();
    return 0;
}
