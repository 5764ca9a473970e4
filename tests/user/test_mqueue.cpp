// POSIX message queues from user space: open rules and limits, priorities,
// size rules, time-outs, hand-over to a waiting receiver, notification,
// attributes, the status line, poll, unlink and the file system's mounts.
#include "lib/user.h"
#include "lib/thread.h"

namespace {
constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_EXCL = 0x80, O_NONBLOCK = 0x800;
constexpr long CLONE_NEWIPC = 0x08000000;
constexpr int SIGUSR1 = 10;

// Eight 32-bit words, 32 bytes in all, the same for setting and reading attributes.
struct mq_attr {
    s32 flags, maxmsg, msgsize, curmsgs, reserved[4];
};
// The meaning of the first two fields depends on notify. For kind 0 they are the signal's value
// and number, for kind 2 the cookie's address and a socket descriptor. The padding brings the
// record to 12 + 52 = 64 bytes.
struct sigev {
    u32 value;
    s32 signo, notify;
    u32 rest[13];
};
static_assert(sizeof(sigev) == 64);
struct ts32 {
    s32 sec, nsec;
};
struct pollfd32 {
    int fd;
    short events, revents;
};
// The start of a signal's information record: number, errno, code, then
// the sender's pid and uid and the value.
struct siginfo32 {
    // Six words and 104 bytes of padding make the 128 bytes asserted below.
    s32 signo, err, code, pid;
    u32 uid, value;
    u8 rest[104];
};
static_assert(sizeof(siginfo32) == 128);

// Without attr the queue takes the name space's defaults. Attributes matter only when the call
// creates the queue, so a name left over from an earlier case would hide what a check is after.
long mq_open(const char *name, long flags, long mode = 0600, const mq_attr *attr = nullptr)
{
    return sys(__NR_mq_open, name, flags, mode, attr);
}
long mq_unlink(const char *name) { return sys(__NR_mq_unlink, name); }
long mq_send(long fd, const char *text, unsigned long len, unsigned prio, const ts32 *t = nullptr)
{
    return sys(__NR_mq_timedsend, fd, text, len, prio, t);
}
long mq_receive(long fd, char *buf, unsigned long len, unsigned *prio, const ts32 *t = nullptr)
{
    return sys(__NR_mq_timedreceive, fd, buf, len, prio, t);
}
// A null ev removes the caller's registration instead of making one.
long mq_notify(long fd, const sigev *ev) { return sys(__NR_mq_notify, fd, ev); }
long mq_getsetattr(long fd, const mq_attr *nw, mq_attr *old) { return sys(__NR_mq_getsetattr, fd, nw, old); }

// A null new record makes the call a pure read that changes no flag.
mq_attr attr_of(long fd)
{
    mq_attr a = {};
    mq_getsetattr(fd, nullptr, &a);
    return a;
}

// Reads the queue's descriptor as a file. Seeking to 0 first lets the same descriptor be checked
// again and again, and the length is compared too, so extra text after the expected line fails.
bool status_is(long fd, const char *want)
{
    char buf[128] = {};
    sys(__NR_lseek, fd, 0, 0);
    const long n = sys_read((int)fd, buf, sizeof(buf) - 1);
    return n == (long)strlen(want) && strcmp(buf, want) == 0;
}

// Queue time-outs are absolute times on the real-time clock, clock 0, so a wait of 50 ms needs the
// present time added. With 980000000 ns on the clock, adding 50000000 gives 1030000000, which
// becomes 30000000 and one more second. The sum must fit 32 signed bits, which limits ns to
// 1147483648.
ts32 now_plus(long ns)
{
    ts32 t = {};
    sys(__NR_clock_gettime, 0, &t);
    t.nsec += (s32)ns;
    while (t.nsec >= 1000000000) {
        t.nsec -= 1000000000;
        t.sec++;
    }
    return t;
}

// Signal sets are two words, signals 1 to 32 first.
u32 pending_signals()
{
    // Signal s is bit s - 1 of the first word, so SIGUSR1, number 10, shows as 0x200. The 8 passed
    // on is the set's size in bytes.
    u32 set[2] = {};
    sys(__NR_rt_sigpending, set, 8);
    return set[0];
}

void open_rules()
{
    CHECK_EQ("an absent name without O_CREAT", mq_open("mq_a", O_RDWR), -ENOENT);
    const mq_attr a = {0, 4, 64, 0, {}};
    const long fd = mq_open("mq_a", O_RDWR | O_CREAT, 0600, &a);
    CHECK("O_CREAT makes a queue", fd >= 0);
    // Command 1 reads the descriptor flags. The bit is there although the open did not ask for it,
    // and register_then_exec has to clear it.
    CHECK_EQ("close-on-exec is set", sys(__NR_fcntl64, fd, 1, 0), 1);
    const mq_attr got = attr_of(fd);
    CHECK("its attributes", got.flags == 0 && got.maxmsg == 4 && got.msgsize == 64 && got.curmsgs == 0);
    CHECK("a new queue's status line",
          status_is(fd, "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"));
    CHECK_EQ("O_CREAT|O_EXCL on it", mq_open("mq_a", O_RDWR | O_CREAT | O_EXCL), -EEXIST);
    CHECK_EQ("access mode 3", mq_open("mq_a", 3), -EINVAL);
    const long ro = mq_open("mq_a", O_RDONLY);
    CHECK("opens again read-only", ro >= 0);
    CHECK_EQ("a send on a read-only descriptor", mq_send(ro, "x", 1, 0), -EBADF);
    CHECK_EQ("a send on a file that is no queue", mq_send(0, "x", 1, 0), -EBADF);
    // Neither refused open may leave a queue behind: the open for the defaults has no O_EXCL and
    // would take over whatever it finds under mq_b.
    const mq_attr bad_size = {0, 4, 0, 0, {}};
    CHECK_EQ("a zero message size", mq_open("mq_b", O_RDWR | O_CREAT, 0600, &bad_size), -EINVAL);
    const mq_attr bad_count = {0, -1, 64, 0, {}};
    CHECK_EQ("a negative count", mq_open("mq_b", O_RDWR | O_CREAT, 0600, &bad_count), -EINVAL);
    const long dflt = mq_open("mq_b", O_RDWR | O_CREAT);
    const mq_attr d = attr_of(dflt);
    CHECK("defaults without attributes", d.maxmsg == 10 && d.msgsize == 8192);
    sys_close((int)dflt);
    mq_unlink("mq_b");
    sys_close((int)ro);

    // Unlinking leaves an open queue working.
    CHECK_EQ("a send before the unlink", mq_send(fd, "kept", 4, 1), 0);
    CHECK_EQ("mq_unlink", mq_unlink("mq_a"), 0);
    CHECK_EQ("the name is gone", mq_open("mq_a", O_RDWR), -ENOENT);
    CHECK_EQ("a second unlink", mq_unlink("mq_a"), -ENOENT);
    char buf[64];
    CHECK_EQ("the open queue still receives", mq_receive(fd, buf, sizeof(buf), nullptr), 4);
    sys_close((int)fd);
}

void priorities_and_sizes()
{
    // Room for three messages: the three sends fill the queue, which sets up both the ordering
    // check and the send that has to time out.
    const mq_attr a = {0, 3, 16, 0, {}};
    const long fd = mq_open("mq_p", O_RDWR | O_CREAT, 0600, &a);
    CHECK_EQ("send prio 5", mq_send(fd, "first", 5, 5), 0);
    CHECK_EQ("send prio 9", mq_send(fd, "high", 4, 9), 0);
    CHECK_EQ("send prio 5 again", mq_send(fd, "second", 6, 5), 0);
    // 5 + 4 + 6 = 15 bytes of text. The column counts bytes, while curmsgs counts messages.
    CHECK("the status line counts bytes", status_is(fd, "QSIZE:15         NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"));
    // This send and the next have no time-out and meet a full queue. They return only because the
    // arguments are checked before the wait for room. 32767 is the highest priority, and 17 bytes
    // is one above the message size of 16.
    CHECK_EQ("a priority of 32768", mq_send(fd, "x", 1, 32768), -EINVAL);
    CHECK_EQ("a text above the message size", mq_send(fd, "12345678901234567", 17, 0), -EMSGSIZE);
    const ts32 soon = now_plus(50000000);
    CHECK_EQ("a full queue times out", mq_send(fd, "x", 1, 0, &soon), -ETIMEDOUT);
    unsigned prio = 0;
    char buf[32] = {};
    // The buffer must hold the queue's message size of 16 even if the waiting text is shorter. The
    // refusal takes nothing out, as the loop below still finds all three.
    CHECK_EQ("a buffer below the message size", mq_receive(fd, buf, 15, &prio), -EMSGSIZE);
    // The receive order differs from the send order: 9 overtakes, and the two of priority 5 keep
    // their sequence.
    struct {
        const char *text;
        unsigned prio;
    } want[] = {{"high", 9}, {"first", 5}, {"second", 5}};
    for (const auto &w : want) {
        memset(buf, 0, sizeof(buf));
        const long n = mq_receive(fd, buf, sizeof(buf), &prio);
        CHECK("highest priority first, FIFO among equals",
              n == (long)strlen(w.text) && strcmp(buf, w.text) == 0 && prio == w.prio);
    }
    // A fresh deadline is needed, because the one used for the send has already passed.
    const ts32 late = now_plus(50000000);
    CHECK_EQ("an empty queue times out", mq_receive(fd, buf, sizeof(buf), nullptr, &late), -ETIMEDOUT);
    // The queue is empty, so this send would not have to wait, and the malformed time is refused
    // all the same. Nanoseconds must stay below 1000000000.
    const ts32 bad = {0, 1000000000};
    CHECK_EQ("1000000000 ns with room", mq_send(fd, "x", 1, 0, &bad), -EINVAL);
    const ts32 neg = {-1, 0};
    CHECK_EQ("negative seconds", mq_receive(fd, buf, sizeof(buf), nullptr, &neg), -EINVAL);
    // An empty text is still a message. A length of 0 looks like nothing received, so the priority
    // 3 is what proves that it went through the queue.
    CHECK_EQ("a zero-length message", mq_send(fd, "", 0, 3), 0);
    CHECK_EQ("comes back empty", mq_receive(fd, buf, sizeof(buf), &prio), 0);
    CHECK_EQ("with its priority", prio, 3);
    CHECK_EQ("a faulting buffer", mq_send(fd, "abc", 3, 2), 0);
    // The address 16 is not mapped, so the copy to the caller fails. The message must stay queued,
    // or the next receive, which has no time-out, would wait without end.
    CHECK_EQ("fails the receive", mq_receive(fd, reinterpret_cast<char *>(16), sizeof(buf), nullptr), -EFAULT);
    CHECK_EQ("and keeps the message", mq_receive(fd, buf, sizeof(buf), &prio), 3);

    // O_NONBLOCK through the attributes, for this descriptor only.
    const mq_attr nb = {O_NONBLOCK, 0, 0, 0, {}};
    mq_attr old = {};
    CHECK_EQ("set O_NONBLOCK", mq_getsetattr(fd, &nb, &old), 0);
    CHECK_EQ("the old flags", old.flags, 0);
    CHECK_EQ("an empty non-blocking receive", mq_receive(fd, buf, sizeof(buf), nullptr), -EAGAIN);
    CHECK_EQ("the flag reads back", attr_of(fd).flags, O_NONBLOCK);
    // A refused change must be refused whole, so the flag set before is read back afterwards.
    const mq_attr other = {0x40, 0, 0, 0, {}};
    CHECK_EQ("flags besides O_NONBLOCK", mq_getsetattr(fd, &other, nullptr), -EINVAL);
    CHECK_EQ("leave it set", attr_of(fd).flags, O_NONBLOCK);
    for (int i = 0; i < 3; i++)
        mq_send(fd, "m", 1, 0);
    CHECK_EQ("a full non-blocking send", mq_send(fd, "m", 1, 0), -EAGAIN);
    CHECK_EQ("curmsgs", attr_of(fd).curmsgs, 3);
    // Asks for the readable bits 0x41 and the writable bits 0x104 together. A full queue answers
    // with the first pair only.
    pollfd32 p = {(int)fd, 0x145, 0};
    CHECK_EQ("poll a full queue", sys(__NR_poll, &p, 1, 0), 1);
    CHECK_EQ("readable, not writable", p.revents, 0x41);
    // Taking one of the three messages leaves two, so there is both something to read and room to
    // write.
    mq_receive(fd, buf, sizeof(buf), nullptr);
    p.revents = 0;
    sys(__NR_poll, &p, 1, 0);
    CHECK_EQ("then writable too", p.revents, 0x41 | 0x104);
    sys_close((int)fd);
    mq_unlink("mq_p");
}

// Passes the descriptor to receive_once, which takes no argument. It is set before the fork, so
// the child's copy has it.
long receiver_fd;
int receive_once()
{
    char buf[32] = {};
    unsigned prio = 0;
    const long n = mq_receive(receiver_fd, buf, sizeof(buf), &prio);
    return n == 3 && strcmp(buf, "hop") == 0 && prio == 7 ? 0 : 1;
}

void handover_and_notification()
{
    const mq_attr a = {0, 2, 16, 0, {}};
    const long fd = mq_open("mq_n", O_RDWR | O_CREAT, 0600, &a);
    // Blocking SIGUSR1 keeps a notification pending, where pending_signals can look at it.
    // Unblocked, its default action would end the test.
    const u32 usr1_set[2] = {1u << (SIGUSR1 - 1), 0};
    const u32 usr1 = usr1_set[0];
    sys(__NR_rt_sigprocmask, 0, usr1_set, nullptr, 8);
    const sigev ev = {0x1234, SIGUSR1, 0, {}};
    CHECK_EQ("register for a signal", mq_notify(fd, &ev), 0);
    // A queue holds one registration at a time, whoever made it.
    CHECK_EQ("a second registration, even the owner's", mq_notify(fd, &ev), -EBUSY);
    char want[96];
    snprintf(want, sizeof(want), "QSIZE:0          NOTIFY:0     SIGNO:%-5d NOTIFY_PID:%-6ld\n", SIGUSR1, sys_getpid());
    CHECK("the status line shows it", status_is(fd, want));

    receiver_fd = fd;
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(receive_once());
    // The receiver must be asleep in the queue before the send. Were it late, the message would
    // enter the empty queue and raise the signal that the check below expects to be absent.
    yield_until_asleep(pid);
    CHECK_EQ("send to a waiting receiver", mq_send(fd, "hop", 3, 7), 0);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK("the receiver got it", wait_exited(status) && wait_exit_code(status) == 0);
    // The message goes straight to the waiting receiver and the queue never becomes non-empty. The
    // registration therefore stays in place for the next send.
    CHECK_EQ("the hand-over does not notify", pending_signals() & usr1, 0);
    CHECK_EQ("nor count", attr_of(fd).curmsgs, 0);
    CHECK_EQ("empty to one message", mq_send(fd, "one", 3, 0), 0);
    CHECK("notifies", pending_signals() & usr1);
    ts32 zero = {0, 0};
    siginfo32 si = {};
    // Takes the pending signal without waiting, as the time-out is zero. This also clears it, so
    // the later check for no signal starts from a clean set.
    CHECK_EQ("the signal is taken", sys(__NR_rt_sigtimedwait, usr1_set, &si, &zero, 8), SIGUSR1);
    // Code -3 marks a signal from a message queue. The pid is the sender's, which is this process.
    CHECK("with the queue's code and value", si.code == -3 && si.value == 0x1234 && si.pid == sys_getpid());
    // A notification fires once and uses up its registration, so the same process has to register
    // again.
    CHECK("and the registration is gone",
          status_is(fd, "QSIZE:3          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"));
    CHECK_EQ("register again", mq_notify(fd, &ev), 0);
    // Only the step from empty to non-empty notifies. "one" is still queued, so this send leaves
    // the new registration waiting, to be removed by hand below.
    CHECK_EQ("one to two messages", mq_send(fd, "two", 3, 0), 0);
    CHECK_EQ("does not notify", pending_signals() & usr1, 0);
    CHECK_EQ("removal by the owner", mq_notify(fd, nullptr), 0);
    CHECK("clears it", status_is(fd, "QSIZE:6          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"));

    // Kinds 0, 1 and 2 are signal, none and thread, so 3 is the first unknown one. Likewise 65 is
    // one past the last signal number.
    const sigev bad_kind = {0, 0, 3, {}};
    CHECK_EQ("kind 3", mq_notify(fd, &bad_kind), -EINVAL);
    const sigev bad_sig = {0, 65, 0, {}};
    CHECK_EQ("signal 65", mq_notify(fd, &bad_sig), -EINVAL);
    u8 cookie[32] = {};
    // For kind 2 the second field must name a netlink socket, and the queue's own descriptor is
    // not a socket of any sort.
    const sigev thread = {(u32)(unsigned long)cookie, (s32)fd, 2, {}};
    CHECK_EQ("a thread registration naming the queue, not a socket", mq_notify(fd, &thread), -ENOTSOCK);
    const sigev none = {0, 0, 1, {}};
    // Kind none delivers nothing but still occupies the queue's single place.
    CHECK_EQ("kind none", mq_notify(fd, &none), 0);
    CHECK_EQ("notify on a file that is no queue", mq_notify(0, &none), -EBADF);
    // Any close by the owner drops the registration.
    const long dup = sys(__NR_dup, fd);
    sys_close((int)dup);
    CHECK_EQ("after a close it can register again", mq_notify(fd, &none), 0);
    // Unblocked only now that no SIGUSR1 is pending, since a leftover one would be delivered at
    // this point.
    sys(__NR_rt_sigprocmask, 1, usr1_set, nullptr, 8);
    sys_close((int)fd);
    mq_unlink("mq_n");
}

// The bytes /proc/net/netlink counts against a netlink socket's receiver
// (its Rmem column), found by the socket's inode; -1 when not listed.
long netlink_rmem(long sockfd)
{
    // Only the inode is used, a 32-bit word at byte 12. The rest gives the kernel room to write
    // its whole record.
    struct {
        u64 dev;
        u8 pad[4];
        u32 ino;
        u8 rest[96];
    } st = {};
    if (sys(__NR_fstat64, sockfd, &st))
        return -1;
    // One byte is held back from the read for the terminator set below.
    static char text[8192];
    const long n = user_read_file("/proc/net/netlink", text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        // The newline is swapped for a terminator while the line is parsed and put back
        // afterwards. The saved byte also tells whether another line follows or the text has
        // ended.
        const char saved = *end;
        *end = 0;
        // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
        unsigned long cols[10] = {};
        int c = 0;
        for (char *p = line; *p && c < 10;) {
            while (*p == ' ')
                p++;
            if (!*p)
                break;
            unsigned long v = 0;
            // Columns 0 and 3, the socket address and the groups, are hexadecimal, the others
            // decimal. In a hexadecimal column "1f" gives 1 * 16 + 15 = 31.
            bool hex = c == 0 || c == 3;
            for (; *p && *p != ' '; p++)
                v = hex ? v * 16 + (unsigned long)(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10)
                        : v * 10 + (unsigned long)(*p - '0');
            cols[c++] = v;
        }
        // A line counts only with all ten columns present. Column 9 is the inode and column 4 the
        // received bytes still charged.
        if (c == 10 && cols[9] == st.ino)
            return (long)cols[4];
        *end = saved;
        line = saved ? end + 1 : end;
    }
    return -1;
}

// A thread-style registration hands a 32-byte cookie to a netlink socket:
// its last byte 1 when a message arrives, 2 when the registration is
// removed or its owner closes the queue. Every refusal leaves nothing
// charged to the socket.
void thread_notification()
{
    constexpr int AF_NETLINK_ = 16, SOCK_RAW_ = 3, AF_INET_ = 2, SOCK_DGRAM_ = 2, MSG_DONTWAIT_ = 0x40;
    const mq_attr a = {0, 4, 16, 0, {}};
    long fd = mq_open("mq_t", O_RDWR | O_CREAT, 0600, &a);
    const long nl = sys(__NR_socket, AF_NETLINK_, SOCK_RAW_, 0);
    const long udp = sys(__NR_socket, AF_INET_, SOCK_DGRAM_, 0);
    CHECK("a queue and two sockets", fd >= 0 && nl >= 0 && udp >= 0);
    // Bound (to a port the kernel picks), so that /proc/net/netlink lists it.
    const struct {
        u16 family, pad;
        u32 pid, groups;
    } addr = {(u16)AF_NETLINK_, 0, 0, 0};
    CHECK_EQ("bind the netlink socket", sys(__NR_bind, nl, &addr, sizeof(addr)), 0);
    // Every byte differs, from 0xc0 up to 0xdf, so a shifted or partly copied cookie would be
    // noticed. Byte 31 starts as 0xdf, which is neither of the two reasons.
    static u8 cookie[32];
    for (int i = 0; i < 32; i++)
        cookie[i] = (u8)(0xc0 + i);
    // The record holds the cookie's address in its 32-bit value and the netlink socket where a
    // signal number would stand.
    const sigev th = {(u32)(unsigned long)cookie, (s32)nl, 2, {}};
    // Takes one message from the socket and compares bytes 0 to 30 with the cookie and byte 31
    // with the reason. Without a message it returns false at once instead of blocking. The buffer
    // is larger than 32 bytes, so a longer message would show in n.
    auto fires = [&](u8 why) {
        u8 got[64] = {};
        const long n = sys(__NR_recvfrom, nl, got, sizeof(got), MSG_DONTWAIT_, 0, 0);
        bool same = n == 32 && got[31] == why;
        for (int i = 0; same && i < 31; i++)
            same = got[i] == cookie[i];
        return same;
    };
    CHECK_EQ("nothing charged at first", netlink_rmem(nl), 0);
    // Varies the cookie's address and the descriptor one at a time, so that each refusal has a
    // single cause.
    auto thread_to = [&](u32 value, long sockfd) {
        const sigev ev = {value, (s32)sockfd, 2, {}};
        return mq_notify(fd, &ev);
    };
    CHECK_EQ("a closed descriptor", thread_to(th.value, 900), -EBADF);
    CHECK_EQ("a file", thread_to(th.value, fd), -ENOTSOCK);
    CHECK_EQ("a UDP socket", thread_to(th.value, udp), -EINVAL);
    CHECK_EQ("an unmapped cookie", thread_to(0x10, nl), -EFAULT);
    // Here cookie and socket are both good and only the queue descriptor is wrong, so whatever was
    // set up for them has to be undone.
    CHECK_EQ("a netlink socket, but no queue", mq_notify(0, &th), -EBADF);
    CHECK_EQ("and none of them left anything charged", netlink_rmem(nl), 0);

    CHECK_EQ("register", mq_notify(fd, &th), 0);
    {
        char want[96];
        snprintf(want, sizeof(want), "QSIZE:0          NOTIFY:2     SIGNO:0     NOTIFY_PID:%-6d\n", (int)sys_getpid());
        CHECK("the status names the kind", status_is(fd, want));
    }
    // The charge is taken when registering, before any message is sent. It is remembered so that
    // the refused second registration can be shown to add nothing to it.
    const long held = netlink_rmem(nl);
    CHECK("the cookie is charged to the socket", held > 0);
    CHECK_EQ("a second registration", mq_notify(fd, &th), -EBUSY);
    CHECK_EQ("leaves only the first charged", netlink_rmem(nl), held);
    CHECK_EQ("a message", mq_send(fd, "tap", 3, 0), 0);
    CHECK("fires: the cookie, byte 31 = 1", fires(1));
    // The queue still holds "tap", which does not hinder a registration. It only means that no
    // further send would fire it, so this one ends by removal and the next by the close.
    CHECK_EQ("register again", mq_notify(fd, &th), 0);
    CHECK_EQ("removal", mq_notify(fd, nullptr), 0);
    CHECK("delivers byte 31 = 2", fires(2));
    CHECK_EQ("register once more", mq_notify(fd, &th), 0);
    sys_close((int)fd);
    CHECK("the owner's close delivers 2", fires(2));
    CHECK_EQ("nothing charged at the end", netlink_rmem(nl), 0);

    // An owner that shared its descriptor table exits without closing the
    // queue: the registration stays until the queue itself goes, which
    // delivers 2 and gives the cookie's charge back.
    fd = mq_open("mq_e", O_RDWR | O_CREAT, 0600, &a);
    CHECK("a second queue", fd >= 0);
    // Static, so that the captureless function run by the child can reach it. The child shares
    // this memory, and its result is read back from the same place.
    static struct {
        long fd;
        sigev ev;
        long ret;
    } reg;
    // ret starts at 1, so a child that never ran fails the check for 0.
    reg = {fd, th, 1};
    static char stack[16384] __attribute__((aligned(16)));
    static volatile u32 ctid;
    ctid = 0;
    // Shares memory and descriptors but is a process of its own, with SIGCHLD as its exit signal,
    // so wait4 can reap it. The registration then belongs to that process and not to this one.
    const long child = thread_start(
        [](void *) {
            reg.ret = mq_notify(reg.fd, &reg.ev);
            return 0;
        },
        nullptr, stack, sizeof(stack), &ctid,
        user_thread::CLONE_VM | user_thread::CLONE_FILES | user_thread::CLONE_CHILD_CLEARTID |
            user_thread::CLONE_CHILD_SETTID | 17 /* SIGCHLD */);
    CHECK("a process sharing the descriptors", child > 0);
    if (child > 0) {
        // The child runs on a stack in this memory, so it must be gone before anything goes on.
        // The word ctid is cleared at its exit, and wait4 then collects the process.
        thread_join(&ctid);
        sys_wait4((int)child, nullptr, 0, nullptr);
    }
    CHECK_EQ("registers from there", reg.ret, 0);
    // The child's exit closed nothing, because this process still uses the descriptor table, so
    // the registration outlives its owner.
    CHECK("and is charged", netlink_rmem(nl) > 0);
    // The queue ends only when both its name and its last descriptor are gone. This close is not
    // the owner's, so with the name left in place it would not end the registration.
    mq_unlink("mq_e");
    sys_close((int)fd);
    CHECK("the queue's end delivers 2", fires(2));
    CHECK_EQ("and leaves nothing charged", netlink_rmem(nl), 0);
    sys_close((int)nl);
    sys_close((int)udp);
    mq_unlink("mq_t");
}

// Without CAP_SYS_RESOURCE: the name space's maxima and queue count hold.
int limits_unprivileged()
{
    // The new name space is entered while the process still has the privilege for it. It starts
    // without queues, so the count below is exact. Each step returns its own number, which tells
    // where a failure happened.
    if (sys(__NR_unshare, CLONE_NEWIPC))
        return 1;
    // Leaving uid 0 for 1000 in all three ids drops the capabilities.
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 2;
    // One above the default maximum of 10.
    const mq_attr eleven = {0, 11, 16, 0, {}};
    if (mq_open("big", O_RDWR | O_CREAT, 0600, &eleven) != -EINVAL)
        return 3;
    // One message of one byte keeps the user's byte charge low, so that the number of queues is
    // what stops the loop's successor.
    const mq_attr tiny = {0, 1, 1, 0, {}};
    char name[16];
    for (int i = 0; i < 256; i++) {
        snprintf(name, sizeof(name), "q%d", i);
        const long fd = mq_open(name, O_RDWR | O_CREAT, 0600, &tiny);
        if (fd < 0)
            return 4;
        // The name keeps the queue alive, so closing at once saves descriptors without lowering
        // the count.
        sys_close((int)fd);
    }
    // q0 to q255 are the 256 queues allowed. Removing q0 below frees one place, and the same open
    // then succeeds.
    if (mq_open("q256", O_RDWR | O_CREAT, 0600, &tiny) != -ENOSPC)
        return 5;
    if (mq_unlink("q0") || mq_open("q256", O_RDWR | O_CREAT, 0600, &tiny) < 0)
        return 6;
    return 0;
}

void limits()
{
    CHECK_EQ("maxmsg 11 without CAP_SYS_RESOURCE, the 257th queue", run_in_child(limits_unprivileged), 0);
    // The byte charge of 65536 messages needs a larger limit.
    const u64 lim[2] = {~0ull, ~0ull};
    CHECK_EQ("raise RLIMIT_MSGQUEUE", sys(__NR_prlimit64, 0, 12, lim, nullptr), 0);
    const mq_attr most = {0, 65536, 1, 0, {}};
    const long fd = mq_open("mq_l", O_RDWR | O_CREAT, 0600, &most);
    CHECK("with the capability up to 65536", fd >= 0);
    // The queue must be closed and its name removed before the refused sizes are tried. With mq_l
    // still there, the open would find it and never look at the attributes.
    sys_close((int)fd);
    mq_unlink("mq_l");
    const mq_attr over = {0, 65537, 1, 0, {}};
    CHECK_EQ("65537", mq_open("mq_l", O_RDWR | O_CREAT, 0600, &over), -EINVAL);
    // The count of 10 is acceptable, so the size of 33554432 bytes alone is what gets refused.
    const mq_attr wide = {0, 10, 0x2000000, 0, {}};
    CHECK_EQ("a message size above the hard limit", mq_open("mq_l", O_RDWR | O_CREAT, 0600, &wide), -EINVAL);
}

void file_system()
{
    const long fd = mq_open("mq_f", O_RDWR | O_CREAT);
    mq_send(fd, "visible", 7, 0);
    sys(__NR_mkdir, "/mq", 0755);
    // The mount shows the queues of the same name space, so what mq_open made appears as a file,
    // and an unlink there removes the name for mq_open too.
    CHECK_EQ("mount -t mqueue", sys(__NR_mount, "none", "/mq", "mqueue", 0, nullptr), 0);
    char text[128] = {};
    CHECK("the queue is a file", user_read_file("/mq/mq_f", text, sizeof(text)) > 0 && strncmp(text, "QSIZE:7 ", 8) == 0);
    CHECK_EQ("unlink through the mount", sys(__NR_unlink, "/mq/mq_f"), 0);
    CHECK_EQ("removes the name", mq_open("mq_f", O_RDWR), -ENOENT);
    // fd is still open, but it came from mq_open and not through /mq, so it does not keep this
    // mount busy.
    CHECK_EQ("umount", sys(__NR_umount2, "/mq", 0), 0);
    sys_close((int)fd);
}

void sysctls()
{
    char buf[32];
    CHECK("msg_max reads 10", user_read_file("/proc/sys/fs/mqueue/msg_max", buf, sizeof(buf)) > 0 &&
                                  strcmp(buf, "10\n") == 0);
    CHECK_EQ("msg_max 0", user_write_file("/proc/sys/fs/mqueue/msg_max", "0"), -EINVAL);
    // 127 is just below 128, the smallest maximum the kernel takes for a message size, as 0 is
    // below the smallest count.
    CHECK_EQ("msgsize_max 127", user_write_file("/proc/sys/fs/mqueue/msgsize_max", "127"), -EINVAL);
    CHECK_EQ("msg_default 3", user_write_file("/proc/sys/fs/mqueue/msg_default", "3"), 1);
    const long fd = mq_open("mq_s", O_RDWR | O_CREAT);
    CHECK_EQ("a new queue takes the default", attr_of(fd).maxmsg, 3);
    sys_close((int)fd);
    mq_unlink("mq_s");
    // Puts the default back, since the setting is shared by every queue opened later without
    // attributes, mq_x among them.
    user_write_file("/proc/sys/fs/mqueue/msg_default", "10");
}
// The second half of the exec case: this process registered before it
// exec'd; a message into the empty queue must not signal it, and the stale
// registration is gone afterwards.
int after_exec()
{
    // Opened without O_CREAT, so the queue has to be the one made before the exec.
    const long fd = mq_open("mq_x", O_RDWR);
    if (fd < 0)
        return 1;
    if (mq_send(fd, "late", 4, 0))
        return 2;
    // The blocked mask survives an exec, so a signal sent by mistake would be pending here and
    // could be seen.
    if (pending_signals() & (1u << (SIGUSR1 - 1)))
        return 3;
    if (!status_is(fd, "QSIZE:4          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"))
        return 4;
    mq_unlink("mq_x");
    return 0;
}

// Registers for a signal, then execs this program into its second half.
int register_then_exec()
{
    // Runs in a child. The return values 10 and 11 are kept apart from the 1 to 4 of after_exec,
    // whose result becomes the exit code once the exec succeeds.
    const long fd = mq_open("mq_x", O_RDWR | O_CREAT);
    const u32 usr1_set[2] = {1u << (SIGUSR1 - 1), 0};
    sys(__NR_rt_sigprocmask, 0, usr1_set, nullptr, 8);
    const sigev ev = {0, SIGUSR1, 0, {}};
    if (fd < 0 || mq_notify(fd, &ev))
        return 10;
    sys(__NR_fcntl64, fd, 2, 0); // keep the descriptor: a close would drop the registration
    const char *argv[] = {"/test/mqueue", "after-exec", nullptr};
    const char *envp[] = {nullptr};
    // execve returns only on failure, so reaching the next line is itself an error.
    sys(__NR_execve, argv[0], argv, envp);
    return 11;
}
} // namespace

int main(int argc, char **argv, char **)
{
    // Tested before all else, or the exec'd program would run the whole test again instead of its
    // second half.
    if (argc > 1 && strcmp(argv[1], "after-exec") == 0)
        return after_exec();
    open_rules();
    priorities_and_sizes();
    handover_and_notification();
    thread_notification();
    limits();
    file_system();
    sysctls();
    CHECK_EQ("a registration made before exec does not fire after it", run_in_child(register_then_exec), 0);
    return check_failures ? 1 : 0;
}
