// The socket calls from a program: creation and type flags, the address,
// header, vector and control-data limits, the batched calls, socketcall,
// the socket file's operations and ioctls, asynchronous notice, and the
// socket-level options. The datagram family 44 exists in the test image
// only; without it just the family-independent cases run.
#include "lib/user.h"
#include "lib/msghdr.h"

namespace {

// Checks the socket system calls against exact results, many of them through a test family whose
// ioctl reports what its own code was handed. main first runs the cases that need no family, then
// probes for it and stops early if socket answers EAFNOSUPPORT. The later groups share one
// connected pair, where a mostly sends and b receives, so each group must leave the queue empty
// for the next. options changes a's buffer size and timeouts and runs last.
constexpr int KT_FAMILY = 44, SOCK_DGRAM = 2, SOL_SOCKET = 1;
constexpr int SOCK_NONBLOCK = 0x800, SOCK_CLOEXEC = 0x80000;
constexpr unsigned MSG_DONTWAIT = 0x40, MSG_WAITFORONE = 0x10000;
constexpr int F_GETFD = 1, F_GETFL = 3, F_SETOWN = 8;
constexpr unsigned long FIOASYNC = 0x8004667d;
// The family's read-back ioctl and what it reads.
constexpr unsigned long KT_SEEN = 0x4b01;
// These are passed as the ioctl's argument, counting from 0, so their order is part of the
// interface with the family.
enum { SEEN_BIND_LEN, SEEN_BACKLOG, SEEN_NAMELEN, SEEN_CTL_OMEM, SEEN_CTL_KERNEL };
constexpr int SIGIO = 29;

struct pollfd32 {
    int fd;
    short events, revents;
};
// One batch entry: a message header, then the length the kernel writes back for that message.
struct mmsghdr32 {
    msghdr32 hdr;
    u32 len;
};
// The kernel steps through a batch in 32-byte entries, so any other size here would misplace each
// entry after the first.
static_assert(sizeof(msghdr32) == 28 && sizeof(mmsghdr32) == 32);

long sock_new(int type = SOCK_DGRAM) { return sys(__NR_socket, KT_FAMILY, type, 0); }
long seen(int fd, int what) { return sys(__NR_ioctl, fd, KT_SEEN, what); }

bool pair(int sv[2]) { return sys(__NR_socketpair, KT_FAMILY, SOCK_DGRAM, 0, sv) == 0; }

long send_bytes(int fd, const void *p, unsigned long n) { return sys(__NR_sendto, fd, p, n, 0, 0, 0); }
// With MSG_DONTWAIT an empty queue gives -EAGAIN instead of blocking, which is what ends the loop
// in drain.
long recv_now(int fd, void *p, unsigned long n) { return sys(__NR_recvfrom, fd, p, n, MSG_DONTWAIT, 0, 0); }

// One read takes one datagram whatever its size, because the part that does not fit in b is
// dropped with it. An empty datagram returns 0 and does not end the loop.
void drain(int fd)
{
    char b[128];
    while (recv_now(fd, b, sizeof b) >= 0) {
    }
}

// A net.core setting, or its start value while the file is not there yet.
long read_number(const char *path, long start)
{
    char b[32];
    if (user_read_file(path, b, sizeof b) <= 0)
        return start;
    long v = 0;
    // Parsing stops at the first character that is no digit, such as the newline; a sign is not
    // understood, so "-1" would give 0.
    for (const char *p = b; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// Folds two results into one: the error, or else the length the kernel wrote back. A caller that
// compares with 4 thus checks success and size together, and presets *val to see whether it was
// written.
long getopt_int(int fd, int name, int *val)
{
    int len = sizeof *val;
    long r = sys(__NR_getsockopt, fd, SOL_SOCKET, name, val, &len);
    return r ? r : len;
}
long setopt_int(int fd, int name, int val) { return sys(__NR_setsockopt, fd, SOL_SOCKET, name, &val, sizeof val); }

void family_independent()
{
    CHECK_EQ("socket(45, 1, 0)", sys(__NR_socket, 45, 1, 0), -EAFNOSUPPORT);
    CHECK_EQ("socket(2, 11, 0)", sys(__NR_socket, 2, 11, 0), -EINVAL);
    // Type 1 with bit 24 added. EINVAL comes even where family 44 is absent, so the flags are
    // judged before the family is looked up.
    CHECK_EQ("a flag bit beside the two type flags", sys(__NR_socket, KT_FAMILY, 0x1000001, 0), -EINVAL);
    // The words for call 1 are family 45, type 1, protocol 0. Calls 0 and 21 lie just outside the
    // valid numbers 1-20.
    u32 args[6] = {45, 1, 0, 0, 0, 0};
    CHECK_EQ("socketcall(0)", sys(__NR_socketcall, 0, args), -EINVAL);
    CHECK_EQ("socketcall(21)", sys(__NR_socketcall, 21, args), -EINVAL);
    CHECK_EQ("socketcall(1) reaches socket", sys(__NR_socketcall, 1, args), -EAFNOSUPPORT);
    CHECK_EQ("socketcall with its words outside memory", sys(__NR_socketcall, 1, (void *)0xc0000000), -EFAULT);
    CHECK_EQ("bind on a descriptor that is no socket", sys(__NR_bind, 0, args, 4), -ENOTSOCK);
    // Descriptor 0 again, but with an address one byte over the limit of 128: EINVAL in place of
    // ENOTSOCK shows the order of the two checks.
    CHECK_EQ("connect checks the address first", sys(__NR_connect, 0, args, 129), -EINVAL);
    // Descriptor 99 is not expected to be open, so EINVAL rather than EBADF shows that the length
    // is checked before the descriptor.
    CHECK_EQ("setsockopt with a negative length", sys(__NR_setsockopt, 99, 1, 7, args, -1), -EINVAL);
}

void creation_and_addresses()
{
    long fd = sock_new(SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
    CHECK("type 0x80802 is accepted", fd >= 0);
    CHECK("non-blocking", (sys_fcntl((int)fd, F_GETFL, 0) & 0x800) != 0);
    CHECK_EQ("close-on-exec", sys_fcntl((int)fd, F_GETFD, 0), 1);
    char addr[200] = {};
    CHECK_EQ("bind with 129 bytes", sys(__NR_bind, fd, addr, 129), -EINVAL);
    // Still -1, so the oversized address was stopped before the family's bind ran.
    CHECK_EQ("the family saw no bind", seen((int)fd, SEEN_BIND_LEN), -1);
    CHECK_EQ("bind with 0 bytes", sys(__NR_bind, fd, addr, 0), 0);
    CHECK_EQ("passes an empty address", seen((int)fd, SEEN_BIND_LEN), 0);
    // The backlog is compared as an unsigned number, so -1 is the largest request possible and is
    // cut to the limit.
    CHECK_EQ("listen -1", sys(__NR_listen, fd, -1), 0);
    CHECK_EQ("becomes somaxconn", seen((int)fd, SEEN_BACKLOG), read_number("/proc/sys/net/core/somaxconn", -1));
    CHECK_EQ("listen 7", sys(__NR_listen, fd, 7), 0);
    CHECK_EQ("stays 7", seen((int)fd, SEEN_BACKLOG), 7);
    unsigned char name[8];
    // The filler makes untouched bytes visible: after a 4-byte copy name[4] must still be 0xee.
    memset(name, 0xee, sizeof name);
    int len = 4;
    CHECK_EQ("getsockname into 4 bytes", sys(__NR_getsockname, fd, name, &len), 0);
    // The family is a 16-bit big-endian word, so 44 is stored as the bytes 0 and 44.
    CHECK("copies 4: the family word first", name[0] == 0 && name[1] == KT_FAMILY && name[4] == 0xee);
    // The caller learns from 16 against its own 4 that the address was cut.
    CHECK_EQ("and writes the full length", len, 16);
    len = 16;
    CHECK_EQ("no peer", sys(__NR_getpeername, fd, name, &len), -ENOTCONN);
    sys_close((int)fd);
}

void file_operations(int a, int b)
{
    char buf[64];
    // The queue is empty and b is a blocking socket, so a read that went on to wait for data would
    // hang here.
    CHECK_EQ("a zero-length read returns at once", sys_read(b, buf, 0), 0);
    CHECK_EQ("pread", sys(__NR_pread64, b, buf, 8, 0, 0, 0), -ESPIPE);
    CHECK_EQ("pwrite", sys(__NR_pwrite64, a, buf, 8, 0, 0, 0), -ESPIPE);
    CHECK_EQ("write", sys_write(a, "datagram", 8), 8);
    CHECK_EQ("read", sys_read(b, buf, sizeof buf), 8);
    CHECK("the bytes", !memcmp(buf, "datagram", 8));

    // A group of -1 means no change; the owner 1234 is looked for again in the fstat64 result.
    CHECK_EQ("fchown", sys(__NR_fchown, a, 1234, -1), 0);
    // The front of the kernel's stat64, with the 64-bit device and inode numbers split into high
    // and low words in big-endian order. The pad gives the kernel room for the fields after gid.
    struct {
        u32 dev_hi, dev_lo;
        u32 ino_hi, ino_lo;
        u32 mode, nlink, uid, gid;
        u32 pad[20];
    } st;
    CHECK_EQ("fstat64", sys(__NR_fstat64, a, &st), 0);
    CHECK_EQ("owner", st.uid, 1234);
    // 0140000 is the socket file type and 0777 the permissions.
    CHECK_EQ("a socket inode with every permission", st.mode, 0140777);
    char v[32] = {};
    // Seven letters and the terminating zero make 8, which is why a buffer of 7 is one short
    // below.
    CHECK_EQ("system.sockprotoname", sys(__NR_fgetxattr, a, "system.sockprotoname", v, sizeof v), 8);
    CHECK("names the protocol", !strcmp(v, "KTDGRAM"));
    CHECK_EQ("a buffer one short", sys(__NR_fgetxattr, a, "system.sockprotoname", v, 7), -ERANGE);
    // Left to a security module, and there is none.
    CHECK_EQ("security attributes cannot be set", sys(__NR_fsetxattr, a, "security.x", "1", 1, 0), -EOPNOTSUPP);
    u32 sfs[16] = {};
    CHECK_EQ("fstatfs", sys(__NR_fstatfs, a, sfs), 0);
    CHECK_EQ("sockfs magic", sfs[0], 0x534F434B);
    char path[40], link[64] = {}, want[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", a);
    // readlink adds no terminating zero; the last byte, left out of the size and zeroed at the
    // start, provides it.
    long n = sys(__NR_readlink, path, link, sizeof link - 1);
    snprintf(want, sizeof want, "socket:[%u]", st.ino_lo);
    CHECK("/proc/PID/fd shows socket:[N]", n > 0 && !strcmp(link, want));

    CHECK_EQ("ioctl 0x8906 without gettstamp", sys(__NR_ioctl, a, 0x8906, buf), -ENOTTY);
    CHECK_EQ("ioctl 0x1234", sys(__NR_ioctl, a, 0x1234, 0), -ENOTTY);
    CHECK_EQ("the bridge's ioctl reads its null argument", sys(__NR_ioctl, a, 0x8940, 0), -EFAULT);
    // len works both ways: 64 bytes of room going in, the bytes filled coming out.
    struct {
        s32 len;
        void *buf;
    } ifc = {64, buf};
    CHECK_EQ("the interface list", sys(__NR_ioctl, a, 0x8912, &ifc), 0);
    CHECK_EQ("is empty: no device yet", ifc.len, 0);
    char ifr[32] = "eth0";
    CHECK_EQ("a device command", sys(__NR_ioctl, a, 0x8913, ifr), -ENODEV);
    CHECK_EQ("a private device command outside memory", sys(__NR_ioctl, a, 0x89F0, (void *)0xc0000000), -EFAULT);
    CHECK_EQ("a family nobody registered", sys(__NR_socket, 43, SOCK_DGRAM, 0), -EAFNOSUPPORT);
    // The kernel asks for a module named net-pf-N before it gives up on an unknown family, so the
    // failed socket call above must have left this name in the log. The static buffer starts as
    // zeros.
    static char log[4096];
    user_read_file("/run/modprobe.log", log, sizeof log);
    CHECK("the family asked for its module", strstr(log, "net-pf-43"));
    long ns = sys(__NR_ioctl, a, 0x894C, 0);
    CHECK("0x894C opens the namespace file", ns >= 0);
    char l1[64] = {}, l2[64] = {};
    snprintf(path, sizeof path, "/proc/self/fd/%ld", ns);
    sys(__NR_readlink, path, l1, sizeof l1 - 1);
    sys(__NR_readlink, "/proc/self/ns/net", l2, sizeof l2 - 1);
    // Both links name a namespace by its inode, so equal text means the same one. The test of
    // l1[0] keeps two failed reads, both empty, from passing as equal.
    CHECK("of the socket's network namespace", l1[0] && !strcmp(l1, l2));
    CHECK_EQ("close-on-exec", sys_fcntl((int)ns, F_GETFD, 0), 1);
    sys_close((int)ns);
}

// run_in_child takes a function without arguments, so the descriptor reaches the child through
// these; the fork gives it the same open sockets.
int sock_a, sock_b;

// The exit code tells which step went wrong, and 0 means that each privileged request was refused.
// Changing all three user ids from root to 1000 must come first, as it drops the capabilities, and
// it happens in a child because the process could not take them back.
int unprivileged_child()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    if (sys(__NR_ioctl, sock_a, 0x894C, 0) != -EPERM)
        return 2;
    // A mark asked for in a control message needs the capability.
    u32 cm[4] = {16, SOL_SOCKET, 36, 5};
    char byte = 'x';
    iov32 v = {&byte, 1};
    msghdr32 m = {nullptr, 0, &v, 1, cm, sizeof cm, 0};
    if (sys(__NR_sendmsg, sock_a, &m, 0) != -EPERM)
        return 3;
    // Option 32 is the forced send buffer size, which the same socket accepts from the privileged
    // parent in options.
    int val = -1;
    if (sys(__NR_setsockopt, sock_a, SOL_SOCKET, 32, &val, sizeof val) != -EPERM)
        return 4;
    return 0;
}

void headers_and_control(int a, int b)
{
    // All vectors point at the same byte, so 1024 of them make one datagram of 1024 bytes, while
    // 1025 exceed the limit on vectors per message.
    static iov32 many[1025];
    char byte = 'x';
    for (auto &e : many)
        e = {&byte, 1};
    msghdr32 m = {nullptr, 0, many, 1025, nullptr, 0, 0};
    CHECK_EQ("sendmsg with 1025 vectors", sys(__NR_sendmsg, a, &m, 0), -EMSGSIZE);
    m.iovlen = 1024;
    CHECK_EQ("with 1024", sys(__NR_sendmsg, a, &m, 0), 1024);
    drain(b);
    static char name[200];
    m = {name, 200, many, 1, nullptr, 0, 0};
    CHECK_EQ("a name of 200 bytes", sys(__NR_sendmsg, a, &m, 0), 1);
    CHECK_EQ("is cut to 128", seen(a, SEEN_NAMELEN), 128);
    m.namelen = -1;
    CHECK_EQ("a negative name length", sys(__NR_sendmsg, a, &m, 0), -EINVAL);

    // 33 bytes: a mark (16) and a message of another level (17), skipped.
    alignas(4) unsigned char ctl[40] = {};
    const u32 mark[4] = {16, SOL_SOCKET, 36, 5};
    const u32 other[3] = {17, 6, 1};
    memcpy(ctl, mark, 16);
    // The mark's 16 bytes are already a multiple of 4, so the next message starts right behind it.
    // Its 17 bytes are a 12-byte header and 5 bytes of data left at zero, which gives 16 + 17 =
    // 33.
    memcpy(ctl + 16, other, 12);
    m = {nullptr, 0, many, 1, ctl, 33, 0};
    CHECK_EQ("33 control bytes", sys(__NR_sendmsg, a, &m, 0), 1);
    // The memory is charged only while the call runs, so the family has to record it during the
    // send. The SO_MEMINFO check further down shows that it was given back.
    CHECK("come from option memory", seen(a, SEEN_CTL_OMEM) >= 33);
    CHECK_EQ("as a kernel copy", seen(a, SEEN_CTL_KERNEL), 1);
    m.controllen = 16;
    CHECK_EQ("16 control bytes", sys(__NR_sendmsg, a, &m, 0), 1);
    CHECK_EQ("stay on the stack", seen(a, SEEN_CTL_OMEM), 0);
    const long optmem = read_number("/proc/sys/net/core/optmem_max", 10240);
    // Refused for its length before anything is copied, so ctl need not really be this long.
    m.controllen = (u32)optmem + 1;
    CHECK_EQ("more than optmem_max", sys(__NR_sendmsg, a, &m, 0), -ENOBUFS);
    int meminfo[9];
    int len = sizeof meminfo;
    CHECK_EQ("SO_MEMINFO", sys(__NR_getsockopt, a, SOL_SOCKET, 55, meminfo, &len), 0);
    CHECK_EQ("nine counters", len, 36);
    CHECK_EQ("no option memory left charged", meminfo[6], 0);
    drain(b);

    sock_a = a;
    sock_b = b;
    CHECK_EQ("an unprivileged caller: namespace ioctl, mark message, forced buffer", run_in_child(unprivileged_child),
             0);
    drain(b);
}

void batches(int a, int b)
{
    // The entries alone take 64000 bytes, so the arrays are static rather than on the stack.
    static mmsghdr32 vec[2000];
    static iov32 v[2000];
    static char data[2000];
    for (int i = 0; i < 2000; i++) {
        data[i] = (char)i;
        v[i] = {&data[i], 1};
        // 0xdead marks a length word that the kernel has not written.
        vec[i] = {{nullptr, 0, &v[i], 1, nullptr, 0, 0}, 0xdead};
    }
    CHECK_EQ("sendmmsg of 0", sys(__NR_sendmmsg, a, vec, 0, 0), 0);
    // A batch is cut to 1024 entries without an error, so entry 1023 is the last with a length and
    // entry 1024 keeps its marker.
    CHECK_EQ("sendmmsg of 2000 sends 1024", sys(__NR_sendmmsg, a, vec, 2000, 0), 1024);
    CHECK("lengths written up to there", vec[1023].len == 1 && vec[1024].len == 0xdead);
    drain(b);

    // Wait-for-one on a blocking socket: the first waits, the rest do not.
    send_bytes(a, "1", 1);
    for (int i = 0; i < 4; i++)
        vec[i].len = 0xdead;
    // Only one message is queued. The flag makes the call stop waiting once it has a message, so
    // it returns 1 instead of blocking for the other three.
    CHECK_EQ("recvmmsg with wait-for-one", sys(__NR_recvmmsg, b, vec, 4, MSG_WAITFORONE, 0), 1);
    CHECK_EQ("its length", vec[0].len, 1);

    // Both timeout forms, written back as they came.
    send_bytes(a, "1", 1);
    send_bytes(a, "2", 1);
    s64 t64[2] = {5, 0};
    CHECK_EQ("recvmmsg 64-bit timeout", sys(__NR_recvmmsg_time64, b, vec, 4, MSG_DONTWAIT, t64), 2);
    // The time left is either exactly {5, 0} or fewer than 5 seconds with a valid nanosecond part.
    CHECK("remaining time written back", t64[0] >= 0 && t64[0] <= 5 && t64[1] >= 0 && t64[1] < 1000000000 &&
                                             (t64[0] < 5 || t64[1] == 0));
    send_bytes(a, "1", 1);
    s32 t32[2] = {5, 0};
    CHECK_EQ("recvmmsg 32-bit timeout", sys(__NR_recvmmsg, b, vec, 4, MSG_DONTWAIT, t32), 1);
    CHECK("remaining time in the 32-bit form", t32[0] >= 0 && t32[0] <= 5 && t32[1] >= 0);
    send_bytes(a, "1", 1);
    t32[0] = 5;
    // Call 19 is recvmmsg; its five arguments are passed as 32-bit words in their usual order,
    // pointers included.
    u32 words[5] = {(u32)b, (u32)(unsigned long)vec, 4, MSG_DONTWAIT, (u32)(unsigned long)t32};
    CHECK_EQ("socketcall(19) reads the 32-bit form", sys(__NR_socketcall, 19, words), 1);
    s32 bad[2] = {0, -1};
    CHECK_EQ("an invalid timeout", sys(__NR_recvmmsg, b, vec, 4, MSG_DONTWAIT, bad), -EINVAL);

    // The second entry's length word in a read-only page.
    long page = sys(__NR_mmap, 0, 8192, 3, 0x22, -1, 0);
    CHECK("two pages", !sys_failed(page));
    if (sys_failed(page))
        return;
    // Entry 0 fills the last 32 bytes of the first page and entry 1 begins the second. Both are
    // filled in before mprotect, while the second page can still be written.
    auto *e = reinterpret_cast<mmsghdr32 *>(page + 4096 - 32);
    e[0] = vec[0];
    e[1] = vec[1];
    CHECK_EQ("second page read-only", sys(__NR_mprotect, page + 4096, 4096, 1), 0);
    // The call takes both messages but faults on storing the second length, so it returns 1 and
    // leaves the fault on the socket as a pending error. Reporting that error clears it, so this
    // runs twice: once for the next recvmmsg to collect it and once for SO_ERROR.
    auto unwritable_second = [&]() {
        send_bytes(a, "1", 1);
        send_bytes(a, "2", 1);
        CHECK_EQ("recvmmsg with an unwritable second entry", sys(__NR_recvmmsg, b, e, 2, MSG_DONTWAIT, 0), 1);
        // Bit 1 is POLLIN and must be clear, as nothing is left to read; bit 8 is POLLERR and
        // shows the pending error.
        pollfd32 p = {b, 1, 0};
        CHECK("the second message was consumed", sys(__NR_poll, &p, 1, 0) == 1 && !(p.revents & 1) && (p.revents & 8));
    };
    unwritable_second();
    CHECK_EQ("the next recvmmsg reports EFAULT", sys(__NR_recvmmsg, b, vec, 2, MSG_DONTWAIT, 0), -EFAULT);
    CHECK_EQ("once", sys(__NR_recvmmsg, b, vec, 2, MSG_DONTWAIT, 0), -EAGAIN);
    unwritable_second();
    int err = -1;
    CHECK_EQ("SO_ERROR", getopt_int(b, 4, &err), 4);
    CHECK_EQ("is the copy fault", err, EFAULT);
    CHECK_EQ("SO_ERROR again", getopt_int(b, 4, &err), 4);
    CHECK_EQ("is 0", err, 0);
    sys(__NR_munmap, page, 8192);
}

u32 pending_word()
{
    // The first word covers signals 1-32, which is enough for SIGIO at bit 28.
    u32 set[2] = {};
    sys(__NR_rt_sigpending, set, 8);
    return set[0];
}

void async_notice(int a, int b)
{
    // While blocked, SIGIO stays pending where rt_sigpending can see it; delivered without a
    // handler, it would end the process.
    u32 block[2] = {1u << (SIGIO - 1), 0}, old[2];
    sys(__NR_rt_sigprocmask, 0, block, old, 8);
    // The owner is who gets the signal, so FIOASYNC alone would notify nobody.
    CHECK_EQ("F_SETOWN", sys_fcntl(b, F_SETOWN, sys_getpid()), 0);
    int on = 1;
    CHECK_EQ("FIOASYNC", sys(__NR_ioctl, b, FIOASYNC, &on), 0);
    CHECK("nothing pending before data", !(pending_word() & block[0]));
    send_bytes(a, "x", 1);
    CHECK("SIGIO on data", (pending_word() & block[0]) != 0);
    // Take it, then stop the notice.
    u32 info[32];
    struct {
        s32 sec, nsec;
    } zero = {0, 0};
    // The zero timeout only picks up the SIGIO already pending. Left there, it would spoil the
    // check after the notice is turned off and be delivered once the old mask returns.
    sys(__NR_rt_sigtimedwait, block, info, &zero, 8);
    on = 0;
    sys(__NR_ioctl, b, FIOASYNC, &on);
    send_bytes(a, "y", 1);
    CHECK("no SIGIO once turned off", !(pending_word() & block[0]));
    sys(__NR_rt_sigprocmask, 2, old, 0, 8);
    drain(b);
}

void options(int a, int b)
{
    const long wmem_max = read_number("/proc/sys/net/core/wmem_max", 180224);
    // One integer option: the value to set, the result expected from setting it and the value then
    // read back. A send buffer is stored doubled, 3000 as 6000, but never below 4480, which is
    // what 100 gives. As an ordinary size, -1 is a huge unsigned number cut to wmem_max and then
    // doubled; the forced form treats it as 0 and ends at the minimum.
    struct row {
        const char *what;
        int name, set;
        long want_set, want_get;
    } rows[] = {
        {"SO_SNDBUF 100", 7, 100, 0, 4480},
        {"SO_SNDBUF 3000", 7, 3000, 0, 6000},
        {"SO_SNDBUF -1", 7, -1, 0, 2 * wmem_max},
        {"SO_SNDBUFFORCE -1", 32, -1, 0, 4480},
        {"SO_LOCK_FILTER 1", 44, 1, 0, 1},
        {"SO_LOCK_FILTER 0 once locked", 44, 0, -EPERM, 1},
        {"SO_TIMESTAMPING 0x1000", 37, 0x1000, -EINVAL, 0},
        {"SO_TIMESTAMPING 0x1800", 37, 0x1800, 0, 0x1800},
    };
    // The order of the rows matters: once the filter lock is set it cannot be cleared, so the
    // following row is refused and still reads 1. Bit 0x1000 of SO_TIMESTAMPING is accepted only
    // together with 0x800.
    for (const row &r : rows) {
        char what[64];
        snprintf(what, sizeof what, "%s: set", r.what);
        CHECK_EQ(what, setopt_int(a, r.name, r.set), r.want_set);
        int v = -7;
        snprintf(what, sizeof what, "%s: read back", r.what);
        // The forced size is read back through option 7, the ordinary SO_SNDBUF. -999 stands for a
        // failed read or a wrong length, and no row expects it.
        CHECK_EQ(what, getopt_int(a, r.name == 32 ? 7 : r.name, &v) == 4 ? v : -999, r.want_get);
    }

    struct tv {
        s32 sec, usec;
    };
    // A timeout is rounded up to whole ticks of 10 ms, so 1 s and 1 us become 101 ticks and read
    // back as {1, 10000}. The refused second row must leave that value in place, so these rows
    // depend on their order too.
    struct trow {
        const char *what;
        tv set;
        long want;
        tv back;
    } trows[] = {
        {"SO_RCVTIMEO {1,1} is 101 jiffies", {1, 1}, 0, {1, 10000}},
        {"SO_RCVTIMEO {1,1000000}", {1, 1000000}, -EDOM, {1, 10000}},
        {"SO_RCVTIMEO {-1,0} is zero", {-1, 0}, 0, {0, 0}},
        {"SO_RCVTIMEO {0,0} is forever", {0, 0}, 0, {0, 0}},
    };
    for (const trow &r : trows) {
        CHECK_EQ(r.what, sys(__NR_setsockopt, a, SOL_SOCKET, 18, &r.set, sizeof r.set), r.want);
        // -5 in both fields shows up if the kernel writes nothing.
        tv got = {-5, -5};
        int len = sizeof got;
        sys(__NR_getsockopt, a, SOL_SOCKET, 18, &got, &len);
        CHECK(r.what, got.sec == r.back.sec && got.usec == r.back.usec && len == 8);
    }

    // The words are the on switch and the seconds. Four bytes hold only the first, and the call is
    // refused without applying it.
    s32 ling[2] = {1, 30}, back[2] = {};
    CHECK_EQ("SO_LINGER of 4 bytes", sys(__NR_setsockopt, a, SOL_SOCKET, 13, ling, 4), -EINVAL);
    int len = sizeof back;
    sys(__NR_getsockopt, a, SOL_SOCKET, 13, back, &len);
    CHECK("leaves linger off", back[0] == 0 && back[1] == 0);
    CHECK_EQ("SO_LINGER {1,30}", sys(__NR_setsockopt, a, SOL_SOCKET, 13, ling, sizeof ling), 0);
    sys(__NR_getsockopt, a, SOL_SOCKET, 13, back, &len);
    CHECK("round trip", back[0] == 1 && back[1] == 30);

    int v = 1;
    CHECK_EQ("set 65", setopt_int(a, 65, 1), 0);
    CHECK_EQ("get 65", getopt_int(a, 65, &v), -ENOPROTOOPT);
    char dev[16];
    len = 8;
    CHECK_EQ("SO_BINDTODEVICE unbound", sys(__NR_getsockopt, a, SOL_SOCKET, 25, dev, &len), 0);
    CHECK_EQ("gives an empty name", len, 0);

    // c1 and c2 are read from the same socket and c3 from its peer; starting at 0 makes a failed
    // read fail the check.
    u64 c1 = 0, c2 = 0, c3 = 0;
    len = 8;
    sys(__NR_getsockopt, a, SOL_SOCKET, 57, &c1, &len);
    sys(__NR_getsockopt, a, SOL_SOCKET, 57, &c2, &len);
    sys(__NR_getsockopt, b, SOL_SOCKET, 57, &c3, &len);
    CHECK("SO_COOKIE stable, non-zero and per sock", c1 && c1 == c2 && c3 && c3 != c1);

    // The sevens must all be overwritten: pid 0 and ids of -1 mean that no peer process is
    // recorded.
    s32 cred[3] = {7, 7, 7};
    len = sizeof cred;
    CHECK_EQ("SO_PEERCRED", sys(__NR_getsockopt, a, SOL_SOCKET, 21, cred, &len), 0);
    CHECK("without a peer process", cred[0] == 0 && cred[1] == -1 && cred[2] == -1);

    drain(a);
}

} // namespace

int main(int, char **, char **)
{
    family_independent();
    long probe = sock_new();
    if (probe == -EAFNOSUPPORT) {
        printf("socket_calls: no test family in this image: the family-independent cases only\n");
        // Failures from the cases already run still decide the exit status when the family is
        // absent.
        return check_failures ? 1 : 0;
    }
    CHECK("the test family", probe >= 0);
    if (probe < 0)
        return 1;
    sys_close((int)probe);
    creation_and_addresses();
    int sv[2];
    CHECK("socketpair", pair(sv));
    file_operations(sv[0], sv[1]);
    headers_and_control(sv[0], sv[1]);
    batches(sv[0], sv[1]);
    async_notice(sv[0], sv[1]);
    options(sv[0], sv[1]);
    sys_close(sv[0]);
    sys_close(sv[1]);
    return check_failures ? 1 : 0;
}
