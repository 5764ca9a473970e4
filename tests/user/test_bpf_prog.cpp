// Loaded programs from user space: a socket filter of register moves and
// an exit loaded through command 5 with its log, the program file and its
// fdinfo, load records refused, a rejected program's log, test runs with
// their result and duration, SO_ATTACH_BPF on a UDP socket over "lo"
// accepting and dropping datagrams, attach, detach, query and descriptor
// description answers, and binding a map. Records are built byte by byte in big-endian order. Runs
// as root: the gate may already be closed for other users in this boot.
#include "lib/user.h"

namespace {

// Linux keeps 524 out of the user-space errno headers, so it gets a local name for the answer that
// command 20 gives in attach_cases().
constexpr long NR_BPF = 361, ENOTSUPP = 524;
constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOL_SOCKET = 1, SO_ATTACH_BPF = 50, SO_DETACH_FILTER = 27;
constexpr unsigned MSG_DONTWAIT = 0x40;

// One request record serves every command here. The kernel reads it and also writes answers into
// it, so get32() has to run before the next clear(). Fields survive from one call to the next, and
// many cases use that: they call load(), patch one offset and send the same record again with
// bpf(5).
alignas(8) unsigned char attr[120];
char log[4096];

void put32(unsigned off, unsigned v)
{
    // Shifting fixes the byte order: put32(0, 0x7f000001) leaves 7f 00 00 01 at offsets 0 to 3.
    attr[off] = (unsigned char)(v >> 24);
    attr[off + 1] = (unsigned char)(v >> 16);
    attr[off + 2] = (unsigned char)(v >> 8);
    attr[off + 3] = (unsigned char)v;
}
void put64(unsigned off, unsigned long long v)
{
    // The high word goes first, so put64(8, 5) zeroes bytes 8 to 14 and puts 5 in byte 15.
    put32(off, (unsigned)(v >> 32));
    put32(off + 4, (unsigned)v);
}
unsigned get32(unsigned off)
{
    // The cast comes before the shift because a byte promoted to int and moved up by 24 could land
    // in the sign bit.
    return (unsigned)attr[off] << 24 | (unsigned)attr[off + 1] << 16 | (unsigned)attr[off + 2] << 8 | attr[off + 3];
}
void clear() { memset(attr, 0, sizeof(attr)); }
// The full 120 bytes go to the kernel whatever the command, so a leftover from another command's
// layout would be seen too; a record of a new layout therefore starts with clear(). The result is
// a descriptor, 0 or a negative errno.
long bpf(long cmd) { return sys(NR_BPF, cmd, attr, sizeof(attr)); }

// One instruction: code, dst/src byte, 16-bit offset, 32-bit immediate.
struct insn {
    // The fields take 1 + 1 + 2 + 4 = 8 bytes without padding, the size of one kernel instruction,
    // so an array of insn can be passed as it lies in memory.
    unsigned char code, regs;
    short off;
    int imm;
};
constexpr insn mov64i(unsigned dst, int imm) { return {0xb7, (unsigned char)(dst << 4), 0, imm}; }
// The destination sits in the high half of the register byte, as on big-endian Linux: mov64r(0, 3)
// gives 0x03, while mov64i(1, 5) gives 0x10.
constexpr insn mov64r(unsigned dst, unsigned src) { return {0xbf, (unsigned char)(dst << 4 | src), 0, 0}; }
constexpr insn add64i(unsigned dst, int imm) { return {0x07, (unsigned char)(dst << 4), 0, imm}; }
constexpr insn exit_() { return {0x95, 0, 0, 0}; }

// Builds the record from zero and leaves it in attr after the call, so a caller can change one
// field and resend it. Returns the new descriptor or a negative errno. With level 0 the three log
// fields stay zero, because a buffer without a level is itself an error.
long load(unsigned type, const insn *code, unsigned n, unsigned level = 0, unsigned log_size = sizeof(log))
{
    clear();
    put32(0, type);
    put32(4, n);
    put64(8, (unsigned long)code);
    if (level) {
        // Old text must go, or a search in the log could match what an earlier load wrote.
        memset(log, 0, sizeof(log));
        put32(24, level);
        put32(28, log_size);
        put64(32, (unsigned long)log);
    }
    // Seven bytes include the terminator. The name starts at offset 48, which is why load_cases()
    // reaches its third letter at attr[50].
    memcpy(attr + 48, "filter", 7);
    return bpf(5);
}

bool fd_is(long fd, const char *want)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
    char target[64] = {};
    // readlink adds no terminator; the zeroed array and the byte held back from its size supply
    // one for strcmp.
    const long len = sys(__NR_readlink, path, target, sizeof(target) - 1);
    return len > 0 && strcmp(target, want) == 0;
}

// A socket filter's result is the number of bytes to keep. This one returns 0 + 0xffff = 65535,
// more than the datagrams sent here, so they pass whole.
const insn keep_all[] = {mov64i(0, 0), add64i(0, 0xffff), exit_()};
// r1 = 5, r0 = r1, r0 += -5 gives 0, which drops the packet. The sum comes out at 0 only if the
// negative immediate is sign-extended to 64 bits.
const insn drop_all[] = {mov64i(1, 5), mov64r(0, 1), add64i(0, -5), exit_()};

void load_cases()
{
    const insn zero[] = {mov64i(0, 0), exit_()};
    const long fd = load(1, zero, 2, 1);
    CHECK("\"r0 = 0; exit\" loads", fd >= 0);
    // An exact comparison, so any extra line at level 1 fails it as well.
    CHECK("the log holds the statistics line alone",
          !strcmp(log, "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 "
                       "mark_read 0\n"));
    CHECK("a bpf-prog file", fd_is(fd, "anon_inode:bpf-prog"));
    CHECK_EQ("close-on-exec", sys(__NR_fcntl, fd, 1 /* F_GETFD */), 1);
    char path[48], info[512] = {};
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", fd);
    CHECK("fdinfo is readable", user_read_file(path, info, sizeof(info)) > 0);
    CHECK("fdinfo: type 1, not compiled", strstr(info, "prog_type:\t1\nprog_jited:\t0\nprog_tag:\t") != nullptr);
    CHECK("fdinfo: one page locked", strstr(info, "memlock:\t4096\nprog_id:\t") != nullptr);
    const char *tag = strstr(info, "prog_tag:\t");
    bool hex = tag != nullptr;
    // The prefix "prog_tag:" plus its tab is 10 characters long, so the digits are tag[10] to
    // tag[25] and the newline is tag[26]. The loop stops at the first wrong character and so
    // cannot run past the end of a short text.
    for (int i = 0; hex && i < 16; i++)
        hex = (tag[10 + i] >= '0' && tag[10 + i] <= '9') || (tag[10 + i] >= 'a' && tag[10 + i] <= 'f');
    CHECK("fdinfo: the tag in 16 lower-case digits", hex && tag[26] == '\n');
    CHECK("fdinfo: statistics off", strstr(info, "run_time_ns:\t0\nrun_cnt:\t0\n") != nullptr);
    CHECK_EQ("reading the program file", sys_read((int)fd, info, 8), -EINVAL);
    CHECK_EQ("closing it", sys_close((int)fd), 0);

    // 127 is one below the smallest accepted buffer; the 128-byte case further down gets past this
    // test and fails for want of room instead.
    CHECK_EQ("log size 127", load(1, zero, 2, 1, 127), -EINVAL);
    CHECK_EQ("log level 8", load(1, zero, 2, 8), -EINVAL);
    // This load only fills the record. Its level is 0, so adding the buffer address alone makes
    // the log fields contradict each other.
    load(1, zero, 2);
    put64(32, (unsigned long)log);
    CHECK_EQ("level 0 with a buffer", bpf(5), -EINVAL);
    CHECK_EQ("a full log: the states of level 2 fill 128 bytes", load(1, zero, 2, 2, 128), -ENOSPC);
    // 128 bytes hold 127 characters and the terminator: an overfull log is cut, not discarded.
    CHECK_EQ("the log is a terminated prefix", (long)strlen(log), 127);
    load(1, zero, 2);
    put32(44, 0x20);
    CHECK_EQ("load_flags 0x20", bpf(5), -EINVAL);
    CHECK_EQ("no instructions", load(1, zero, 0), -E2BIG);
    // One more than the limit of 1000000 that the statistics line prints. The array holds two
    // instructions, so the count itself has to decide the answer.
    CHECK_EQ("1000001 instructions", load(1, zero, 1000001), -E2BIG);
    CHECK_EQ("type 2 has no record here", load(2, zero, 2), -EINVAL);
    CHECK_EQ("type 30 planned 0", load(30, zero, 2), -EINVAL);
    load(26, zero, 2);
    put32(68, 28);
    CHECK_EQ("an iterator program: type 26 has no record", bpf(5), -EINVAL);
    // One function record of 8 bytes: instruction offset 0 and type id 1. Descriptor 999 is not
    // open, so the lookup of the type information is what fails.
    const unsigned func_rec[2] = {0, 1};
    load(1, zero, 2, 1);
    put32(72, 999);
    put32(76, 8);
    put64(80, (unsigned long)func_rec);
    put32(88, 1);
    CHECK_EQ("function records without a type-information descriptor", bpf(5), -EBADF);
    CHECK_EQ("unreadable instructions", load(1, reinterpret_cast<const insn *>(16), 2), -EFAULT);
    load(1, zero, 2);
    // Turns "filter" into "fi-ter".
    attr[50] = '-';
    CHECK_EQ("a name with '-'", bpf(5), -EINVAL);
    // At entry the verifier counts r1, the context, and r10, the frame pointer, as set; r3 has no
    // value yet.
    const insn reads_r3[] = {mov64r(0, 3), exit_()};
    CHECK_EQ("reading r3 first", load(1, reads_r3, 2, 1), -EACCES);
    CHECK("its log says so", strstr(log, "R3 !read_ok\n") != nullptr);
}

// Leaves the answers in attr for the caller: the program's result at offset 4, the output length
// at 12 and the duration at 36. The long returned tells only whether the run itself worked.
long test_run(long fd, const void *data, unsigned len, void *out, unsigned repeat)
{
    clear();
    put32(0, (unsigned)fd);
    put32(8, len);
    put64(16, (unsigned long)data);
    put64(24, (unsigned long)out);
    put32(32, repeat);
    // A marker the kernel has to overwrite; finding it unchanged afterwards means no duration was
    // written.
    put32(36, 0xdeadbeef);
    return bpf(10);
}

void test_run_cases()
{
    const long fd = load(1, keep_all, 3);
    CHECK("the keep-all filter loads", fd >= 0);
    unsigned char data[64], out[64];
    // The input bytes run from 0x80 to 0xbf, none of them zero, and the output starts as 0xee.
    // Zeros in the output can therefore be neither copied input nor untouched memory.
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (unsigned char)(0x80 + i);
    memset(out, 0xee, sizeof(out));
    CHECK_EQ("a test run of 100 repetitions", test_run(fd, data, sizeof(data), out, 100), 0);
    CHECK_EQ("its return value", get32(4), 0xffff);
    CHECK_EQ("its output length", get32(12), 64);
    CHECK("its duration is written", get32(36) != 0xdeadbeef && get32(36) < 1000000);
    bool zeros = true;
    for (int i = 0; i < 14; i++)
        zeros = zeros && out[i] == 0;
    // 14 bytes of link header and the 50 after them make up the 64 given.
    CHECK("the link header comes back as zeros, the rest as given", zeros && !memcmp(out + 14, data + 14, 50));
    test_run(fd, data, sizeof(data), out, 1);
    // The run before filled the record; now offset 40 claims 8 bytes of context while the address
    // stays zero.
    put32(40, 8);
    CHECK_EQ("a context length without an address", bpf(10), -EINVAL);
    // One byte short of the 14-byte link header.
    CHECK_EQ("13 bytes of data", test_run(fd, data, 13, out, 1), -EINVAL);
    const long drop = load(1, drop_all, 4);
    CHECK_EQ("the drop filter answers 0", test_run(drop, data, sizeof(data), out, 1), 0);
    CHECK_EQ("its return value", get32(4), 0);
    sys_close((int)drop);
    sys_close((int)fd);
}

// Port and address need no swapping, since network order is this machine's own big-endian order.
struct sockaddr_in {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

// Brings the interface up and gives it 127.0.0.1. Returns 0 or the first negative errno.
long lo_up(int fd)
{
    struct {
        char name[16];
        union {
            short flags;
            sockaddr_in addr;
        };
    } r = {};
    memcpy(r.name, "lo", 3);
    long err = sys(__NR_ioctl, fd, 0x8913, &r);
    if (err)
        return err;
    // The flags just read are written back with bit 0 added, so the others keep their values.
    r.flags |= 1;
    if ((err = sys(__NR_ioctl, fd, 0x8914, &r)))
        return err;
    // flags and addr share storage, so the address may be filled in only after the flags have been
    // sent, and it has to be cleared of them first.
    r.addr = {};
    r.addr.family = AF_INET;
    r.addr.addr = 0x7f000001;
    err = sys(__NR_ioctl, fd, 0x8916, &r);
    // An address that is already there is as good as a new one, so a repeated run passes.
    return err == -EEXIST ? 0 : err;
}

void socket_filter_cases()
{
    const int rx = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    const int tx = (int)sys(__NR_socket, AF_INET, SOCK_DGRAM, 0);
    CHECK("two UDP sockets", rx >= 0 && tx >= 0);
    CHECK_EQ("lo is up", lo_up(tx), 0);
    sockaddr_in a = {AF_INET, 4711, 0x7f000001, {}};
    CHECK_EQ("bound to 127.0.0.1:4711", sys(__NR_bind, rx, &a, (int)sizeof a), 0);
    const long keep = load(1, keep_all, 3), drop = load(1, drop_all, 4);
    char buf[16];
    // Reading without waiting turns a dropped datagram into -EAGAIN instead of a hang. It also
    // relies on loopback delivery being finished when sendto returns.
    auto send_and_read = [&]() {
        sys(__NR_sendto, tx, "datagram", 8, 0, &a, (int)sizeof a);
        return sys(__NR_recvfrom, rx, buf, sizeof buf, MSG_DONTWAIT, 0, 0);
    };
    int v = (int)keep;
    CHECK_EQ("SO_ATTACH_BPF of the keep-all filter", sys(__NR_setsockopt, rx, SOL_SOCKET, SO_ATTACH_BPF, &v, 4), 0);
    CHECK_EQ("a datagram passes", send_and_read(), 8);
    v = (int)drop;
    // The new program replaces the keep-all filter without a detach in between.
    CHECK_EQ("SO_ATTACH_BPF of the drop filter", sys(__NR_setsockopt, rx, SOL_SOCKET, SO_ATTACH_BPF, &v, 4), 0);
    CHECK_EQ("a datagram is dropped", send_and_read(), -EAGAIN);
    CHECK_EQ("closing the program descriptor", sys_close((int)drop), 0);
    // The socket has its own reference, so the filter outlives the descriptor it was attached
    // through.
    CHECK_EQ("the socket still holds the program", send_and_read(), -EAGAIN);
    v = 0;
    CHECK_EQ("SO_DETACH_FILTER", sys(__NR_setsockopt, rx, SOL_SOCKET, SO_DETACH_FILTER, &v, 4), 0);
    CHECK_EQ("datagrams pass again", send_and_read(), 8);
    // An open descriptor of the wrong kind gives -EINVAL, not the -EBADF of a closed one.
    v = rx;
    CHECK_EQ("a socket is no program", sys(__NR_setsockopt, rx, SOL_SOCKET, SO_ATTACH_BPF, &v, 4), -EINVAL);
    const insn zero[] = {mov64i(0, 0), exit_()};
    const long skb = load(8, zero, 2);
    v = (int)skb;
    CHECK_EQ("a control-group packet program is no socket filter",
             sys(__NR_setsockopt, rx, SOL_SOCKET, SO_ATTACH_BPF, &v, 4), -EINVAL);
    sys_close((int)skb);
    sys_close((int)keep);
    sys_close(rx);
    sys_close(tx);
}

void attach_cases()
{
    const insn zero[] = {mov64i(0, 0), exit_()};
    const long skb = load(8, zero, 2);
    CHECK("a control-group packet program loads", skb >= 0);
    const long cg = sys_open("/", 0);
    // Attach and detach take the target at offset 0, the program at 4, the attach type at 8 and
    // flags at 12. The checks below change one field at a time and reuse the rest.
    clear();
    put32(0, (unsigned)cg);
    put32(4, (unsigned)skb);
    put32(8, 4);
    CHECK_EQ("attach type 4", bpf(8), -EINVAL);
    CHECK_EQ("detach type 4", bpf(9), -EOPNOTSUPP);
    put32(8, 0);
    put32(12, 8);
    CHECK_EQ("hook flag 0x8", bpf(8), -EINVAL);
    // With type and flags now acceptable, what is left to refuse is the directory, so -EBADF shows
    // that the earlier checks were passed.
    put32(12, 0);
    // "/" is no cgroup2 directory: the control-group hook's answer.
    CHECK_EQ("ingress attach reaches the control-group hook", bpf(8), -EBADF);
    clear();
    put32(0, (unsigned)cg);
    put32(4, 23);
    CHECK_EQ("query of attach type 23", bpf(16), -EINVAL);
    put32(4, 0);
    CHECK_EQ("ingress query reaches the control-group hook", bpf(16), -EBADF);
    // A link record has the program first and the target second, the reverse of the attach record.
    clear();
    put32(0, (unsigned)skb);
    put32(4, (unsigned)cg);
    put32(8, 0);
    CHECK_EQ("a link reaches the control-group hook", bpf(28), -EBADF);
    clear();
    put32(0, (unsigned)skb);
    CHECK_EQ("detaching a program file as a link", bpf(34), -EINVAL);
    put32(8, 1);
    CHECK_EQ("link update flag 1", bpf(29), -EINVAL);

    clear();
    // Map type 2 with 4-byte keys, 4-byte values and one entry.
    put32(0, 2);
    put32(4, 4);
    put32(8, 4);
    put32(12, 1);
    const long map = bpf(0);
    CHECK("an array map", map >= 0);
    clear();
    put32(0, (unsigned)skb);
    put32(4, (unsigned)map);
    CHECK_EQ("binding the map", bpf(35), 0);
    CHECK_EQ("binding it again", bpf(35), 0);
    put32(8, 1);
    CHECK_EQ("bind flags", bpf(35), -EINVAL);
    CHECK_EQ("closing the map", sys_close((int)map), 0);
    clear();
    put32(0, (unsigned)sys(__NR_getpid));
    put32(4, (unsigned)skb);
    CHECK_EQ("describing a program descriptor: only raw-tracepoint links are", bpf(20), -ENOTSUPP);
    put32(8, 1);
    CHECK_EQ("describe with query_mode 1", bpf(20), -EINVAL);
    put32(8, 0);
    put32(4, 999);
    CHECK_EQ("describe a closed descriptor", bpf(20), -EBADF);
    // Offset 4 still holds the closed descriptor 999, so -ENOENT in place of -EBADF shows that the
    // process is looked up first.
    put32(0, 0x7ffffff0);
    CHECK_EQ("describe in no process", bpf(20), -ENOENT);
    CHECK_EQ("closing the program", sys_close((int)skb), 0);
    sys_close((int)cg);
}

// The key is a by-value parameter whose address goes into the record, which is fine because the
// call ends before the function returns. flags is the low half of a 64-bit field at offset 24,
// hence offset 28.
long map_elem(long cmd, long map, unsigned key, unsigned *value, unsigned flags = 0)
{
    clear();
    put32(0, (unsigned)map);
    put64(8, (unsigned long)&key);
    put64(16, (unsigned long)value);
    put32(28, flags);
    return bpf(cmd);
}

// A program array through the system call: stores fix the owner type,
// lookups give program ids, deletes and bounds answer as the map's rules
// say. (Socket filters have no helpers yet, so none can tail-call; the
// in-kernel suite runs the tail calls.)
void program_array_cases()
{
    clear();
    put32(0, 3);
    put32(4, 4);
    put32(8, 4);
    // Two entries, so indexes 0 and 1 exist and 2 is the first out of range.
    put32(12, 2);
    const long arr = bpf(0);
    CHECK("a program array", arr >= 0);
    const insn ret42[] = {mov64i(0, 42), exit_()};
    const long target = load(1, ret42, 2);
    unsigned v = (unsigned)target;
    // A store takes a descriptor, but a lookup returns a program id; the two numbers are not
    // interchangeable.
    CHECK_EQ("storing a filter", map_elem(2, arr, 0, &v), 0);
    unsigned id = 0;
    CHECK_EQ("lookup gives the program's id", map_elem(1, arr, 0, &id), 0);
    CHECK("a non-zero id", id != 0);
    char path[48], info[512] = {};
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", arr);
    user_read_file(path, info, sizeof(info));
    CHECK("fdinfo names the owner", strstr(info, "owner_prog_type:\t1\nowner_jited:\t0\n") != nullptr);
    CHECK_EQ("flags 1", map_elem(2, arr, 0, &v, 1), -EINVAL);
    CHECK_EQ("index 2", map_elem(2, arr, 2, &v), -E2BIG);
    const insn zero[] = {mov64i(0, 0), exit_()};
    const long other = load(8, zero, 2);
    unsigned ov = (unsigned)other;
    CHECK_EQ("a program of another type", map_elem(2, arr, 1, &ov), -EINVAL);
    unsigned mv = (unsigned)arr;
    CHECK_EQ("a map descriptor", map_elem(2, arr, 1, &mv), -EINVAL);
    CHECK_EQ("delete", map_elem(3, arr, 0, nullptr), 0);
    CHECK_EQ("deleting it again", map_elem(3, arr, 0, nullptr), -ENOENT);
    CHECK_EQ("deleting index 2", map_elem(3, arr, 2, nullptr), -E2BIG);
    CHECK_EQ("an empty slot has no id", map_elem(1, arr, 0, &id), -ENOENT);
    // Slot 0 is empty again, yet type 8 is still refused: the owner type belongs to the map and
    // not to its contents.
    CHECK_EQ("the first type stays the owner's", map_elem(2, arr, 0, &ov), -EINVAL);
    CHECK_EQ("the filter again", map_elem(2, arr, 0, &v), 0);
    sys_close((int)arr);
    sys_close((int)target);
    sys_close((int)other);
}

// A control-group array holds groups of the cgroup2 tree only.
void cgroup_array_cases()
{
    clear();
    put32(0, 8);
    put32(4, 4);
    put32(8, 4);
    put32(12, 2);
    const long arr = bpf(0);
    CHECK("a control-group array", arr >= 0);
    // True when /sys/fs is missing, so that this function mounts sysfs itself; in that case it
    // also unmounts it at the end.
    const bool mounted_sysfs = !path_exists("/sys/fs");
    if (mounted_sysfs)
        CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK_EQ("cgroup2 mounts", sys(__NR_mount, "none", "/sys/fs/cgroup", "cgroup2", 0, 0), 0);
    const long root = sys_open("/sys/fs/cgroup", 0);
    const long tmp = sys_open("/sys/fs", 0);
    unsigned v = (unsigned)tmp;
    CHECK_EQ("a plain directory", map_elem(2, arr, 0, &v), -EBADF);
    v = (unsigned)root;
    CHECK_EQ("the root group", map_elem(2, arr, 0, &v), 0);
    unsigned out = 0;
    CHECK_EQ("no id lookup for groups", map_elem(1, arr, 0, &out), -ENOTSUPP);
    CHECK_EQ("delete", map_elem(3, arr, 0, nullptr), 0);
    // Leaves a group in the map, so closing the map has to release it.
    CHECK_EQ("stored again before the map goes", map_elem(2, arr, 1, &v), 0);
    sys_close((int)arr);
    sys_close((int)root);
    sys_close((int)tmp);
    // All three descriptors are closed by now; an open directory below the mount would make it
    // busy.
    CHECK_EQ("the hierarchy unmounts", sys(__NR_umount2, "/sys/fs/cgroup", 0), 0);
    if (mounted_sysfs)
        sys(__NR_umount2, "/sys", 0);
}

} // namespace

// The groups share attr and log and so run strictly one after another.
int main(int, char **, char **)
{
    load_cases();
    test_run_cases();
    socket_filter_cases();
    attach_cases();
    program_array_cases();
    cgroup_array_cases();
    return 0;
}
