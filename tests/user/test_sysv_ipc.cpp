// System V IPC from user space: the get rules and identifiers of the
// registry, owners and permissions, and message queues (type modes, size
// rules, hand-over to waiting receivers, limits, removal, status blocks),
// and a fresh IPC name space after unshare.
#include "lib/user.h"

namespace {
constexpr long IPC_CREAT = 0x200, IPC_EXCL = 0x400, IPC_NOWAIT = 0x800;
constexpr long IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3, IPC_64 = 0x100;
constexpr long MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000, MSG_COPY = 0x4000;
constexpr long MSG_STAT = 11, MSG_INFO = 12;
constexpr long CLONE_NEWIPC = 0x08000000;

struct perm64 {
    s32 key;
    u32 uid, gid, cuid, cgid, mode, seq, pad;
    u64 unused[2];
};
struct msqid64 {
    perm64 perm;
    u32 stime_high, stime, rtime_high, rtime, ctime_high, ctime;
    u32 cbytes, qnum, qbytes;
    s32 lspid, lrpid;
    u32 unused[2], pad;
};
static_assert(sizeof(msqid64) == 104);
struct msginfo {
    s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
    u16 msgseg, pad;
};

struct msgbuf {
    s32 type;
    char text[200];
};

long msgget(long key, long flags) { return sys(__NR_msgget, key, flags); }
long msgsnd(long id, s32 type, const char *text, unsigned long n, long flags)
{
    msgbuf b = {};
    b.type = type;
    memcpy(b.text, text, n);
    return sys(__NR_msgsnd, id, &b, n, flags);
}
long msgrcv(long id, msgbuf *b, unsigned long n, long type, long flags)
{
    return sys(__NR_msgrcv, id, b, n, type, flags);
}
long msgctl(long id, long cmd, void *buf) { return sys(__NR_msgctl, id, cmd, buf); }

int wait_child(long pid)
{
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid || !wait_exited(status))
        return -1;
    return wait_exit_code(status);
}

// A fresh name space: empty tables, first identifiers 0, 1, 2, default
// limits whatever the parent changed.
int in_new_namespace()
{
    if (sys(__NR_unshare, CLONE_NEWIPC) != 0)
        return 1;
    if (msgget(0x5151, 0) != -ENOENT)
        return 2;
    for (long want = 0; want < 3; want++)
        if (msgget(0, 0600) != want)
            return 3;
    msginfo info = {};
    if (msgctl(0, IPC_INFO, &info) != 2 || info.msgmnb != 16384 || info.msgmax != 8192 || info.msgmni != 32000)
        return 4;
    return 0;
}

void registry_rules()
{
    const long a = msgget(0x5151, IPC_CREAT | 0600);
    CHECK("a keyed queue is made", a >= 0);
    CHECK_EQ("IPC_CREAT on the key finds it", msgget(0x5151, IPC_CREAT | 0600), a);
    CHECK_EQ("no flags find it too", msgget(0x5151, 0), a);
    CHECK_EQ("IPC_CREAT|IPC_EXCL on the key", msgget(0x5151, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
    CHECK_EQ("an unknown key without IPC_CREAT", msgget(0x5152, 0), -ENOENT);
    const long p1 = msgget(0, 0600), p2 = msgget(0, IPC_CREAT | IPC_EXCL | 0600);
    CHECK("key 0 always makes a new queue", p1 >= 0 && p2 >= 0 && p1 != p2 && p1 != a);

    // The same index again carries a new sequence; the old id is stale.
    CHECK_EQ("removing the private queue", msgctl(p1, IPC_RMID, nullptr), 0);
    CHECK_EQ("its id is gone", msgctl(p1, IPC_STAT, nullptr), -EINVAL);
    long again = -1;
    for (int i = 0; i < 70 && again < 0; i++) {
        long q = msgget(0, 0600);
        if ((q & 0x7fff) == (p1 & 0x7fff))
            again = q;
        else if (q >= 0)
            msgctl(q, IPC_RMID, nullptr);
    }
    CHECK("the index comes back with another id", again >= 0 && again != p1);
    msqid64 st = {};
    CHECK_EQ("the old id stays stale", msgctl(p1, IPC_STAT, &st), -EINVAL);
    CHECK_EQ("the new id works", msgctl(again, IPC_STAT, &st), 0);
    msgctl(again, IPC_RMID, nullptr);
    msgctl(p2, IPC_RMID, nullptr);

    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresgid, 0, 0, 0) || sys(__NR_setresuid, 1000, 1000, 1000))
            sys_exit(1);
        msgbuf b;
        // A stranger cannot read, send or remove.
        if (msgrcv(a, &b, 10, 0, IPC_NOWAIT) != -EACCES)
            sys_exit(2);
        if (msgsnd(a, 1, "x", 1, IPC_NOWAIT) != -EACCES)
            sys_exit(3);
        if (msgctl(a, IPC_RMID, nullptr) != -EPERM)
            sys_exit(4);
        if (msgget(0x5151, 0400) != -EACCES)
            sys_exit(5);
        if (msgget(0x5151, IPC_CREAT | IPC_EXCL) != -EEXIST)
            sys_exit(6);
        // Its own queue with no bits at all: it may still remove it.
        long own = msgget(0, 0);
        if (own < 0 || msgsnd(own, 1, "x", 1, IPC_NOWAIT) != -EACCES)
            sys_exit(7);
        if (msgctl(own, IPC_RMID, nullptr) != 0)
            sys_exit(8);
        // In the queue's group and its owner: the owner triple (none) holds.
        long g = msgget(0, 0060);
        msqid64 s2;
        if (g < 0 || msgctl(g, IPC_STAT, &s2) != -EACCES)
            sys_exit(9);
        // The owner without CAP_SYS_RESOURCE lowers qbytes but cannot raise it.
        long q = msgget(0, 0600);
        if (msgctl(q, IPC_STAT, &s2) != 0)
            sys_exit(10);
        s2.qbytes = 20000;
        if (msgctl(q, IPC_SET, &s2) != -EPERM)
            sys_exit(11);
        s2.qbytes = 100;
        if (msgctl(q, IPC_SET, &s2) != 0)
            sys_exit(12);
        msgctl(g, IPC_RMID, nullptr);
        msgctl(q, IPC_RMID, nullptr);
        sys_exit(0);
    }
    CHECK_EQ("a stranger's access, an owner's rights", wait_child(pid), 0);
    msgctl(a, IPC_RMID, nullptr);
}

void type_modes()
{
    const long q = msgget(0, 0600);
    msgbuf b = {};
    CHECK_EQ("a zero-length message", msgsnd(q, 4, "", 0, 0), 0);
    CHECK_EQ("comes back with 0 bytes", msgrcv(q, &b, sizeof(b.text), 0, 0), 0);
    CHECK_EQ("and its type", b.type, 4);
    static const s32 types[] = {7, 3, 2, 2};
    for (int i = 0; i < 4; i++) {
        char t = (char)('a' + i);
        msgsnd(q, types[i], &t, 1, 0);
    }
    struct {
        long type, flags;
        s32 want_type;
        char want_text;
    } const cases[] = {
        {-5, 0, 2, 'c'},          // lowest type not above 5, the first of equals
        {1, MSG_EXCEPT, 7, 'a'},  // the first whose type is not 1
        {3, 0, 3, 'b'},           // equal
        {0, 0, 2, 'd'},           // the oldest
    };
    for (auto &c : cases) {
        b = {};
        long n = msgrcv(q, &b, sizeof(b.text), c.type, c.flags | IPC_NOWAIT);
        CHECK("a receive by type mode", n == 1 && b.type == c.want_type && b.text[0] == c.want_text);
    }
    CHECK_EQ("nothing left: ENOMSG", msgrcv(q, &b, sizeof(b.text), 0, IPC_NOWAIT), -ENOMSG);
    msgsnd(q, 0x7fffffff, "z", 1, 0);
    CHECK_EQ("the most negative type means any", msgrcv(q, &b, sizeof(b.text), -0x7fffffffL - 1, IPC_NOWAIT), 1);
    CHECK_EQ("type below 1 is refused", msgsnd(q, 0, "z", 1, 0), -EINVAL);
    CHECK_EQ("a size past msgmax", sys(__NR_msgsnd, q, &b, 8193, 0), -EINVAL);
    CHECK_EQ("MSG_COPY without IPC_NOWAIT", msgrcv(q, &b, 10, 0, MSG_COPY), -EINVAL);
    CHECK_EQ("MSG_COPY with IPC_NOWAIT", msgrcv(q, &b, 10, 0, MSG_COPY | IPC_NOWAIT), -ENOSYS);

    char big[100];
    memset(big, 'm', sizeof(big));
    msgsnd(q, 1, big, 100, 0);
    CHECK_EQ("100 bytes into 60: E2BIG", msgrcv(q, &b, 60, 0, IPC_NOWAIT), -E2BIG);
    msqid64 st = {};
    CHECK("the message stays", msgctl(q, IPC_STAT, &st) == 0 && st.qnum == 1 && st.cbytes == 100);
    CHECK_EQ("with MSG_NOERROR 60 bytes", msgrcv(q, &b, 60, 0, IPC_NOWAIT | MSG_NOERROR), 60);
    CHECK("and it is gone", msgctl(q, IPC_STAT, &st) == 0 && st.qnum == 0 && st.cbytes == 0);
    CHECK_EQ("the receiver's pid", st.lrpid, sys_getpid());
    msgctl(q, IPC_RMID, nullptr);
}

// Two receivers (limits 10 and 1000) wait; a 100-byte send fails the first
// with E2BIG and hands the message to the second.
void hand_over_and_removal()
{
    const long q = msgget(0, 0600);
    long small = sys_fork();
    if (small == 0) {
        msgbuf b;
        sys_exit(msgrcv(q, &b, 10, 0, 0) == -E2BIG ? 0 : 1);
    }
    yield_until_asleep(small);
    long large = sys_fork();
    if (large == 0) {
        msgbuf b;
        sys_exit(msgrcv(q, &b, 1000, 0, 0) == 100 && b.text[99] == 'h' ? 0 : 1);
    }
    yield_until_asleep(large);
    char big[100];
    memset(big, 'h', sizeof(big));
    CHECK_EQ("the send to waiting receivers", msgsnd(q, 9, big, 100, 0), 0);
    CHECK_EQ("the small receiver got E2BIG", wait_child(small), 0);
    CHECK_EQ("the large receiver got the message", wait_child(large), 0);
    msqid64 st = {};
    CHECK("handed over, never queued", msgctl(q, IPC_STAT, &st) == 0 && st.qnum == 0 && st.cbytes == 0);
    CHECK_EQ("the receiving thread's pid", st.lrpid, large);

    // qbytes 5: five zero-length messages, no sixth.
    st.qbytes = 5;
    CHECK_EQ("lowering qbytes", msgctl(q, IPC_SET, &st), 0);
    for (int i = 0; i < 5; i++)
        msgsnd(q, 1, "", 0, IPC_NOWAIT);
    CHECK_EQ("the sixth message, even empty", msgsnd(q, 1, "", 0, IPC_NOWAIT), -EAGAIN);
    long sender = sys_fork();
    if (sender == 0)
        sys_exit(msgsnd(q, 1, "", 0, 0) == -EIDRM ? 0 : 1);
    long receiver = sys_fork();
    if (receiver == 0) {
        msgbuf b;
        sys_exit(msgrcv(q, &b, 10, 77, 0) == -EIDRM ? 0 : 1);
    }
    yield_until_asleep(sender);
    yield_until_asleep(receiver);
    CHECK_EQ("removal with waiters", msgctl(q, IPC_RMID, nullptr), 0);
    CHECK_EQ("the blocked sender got EIDRM", wait_child(sender), 0);
    CHECK_EQ("the blocked receiver got EIDRM", wait_child(receiver), 0);
}

void control()
{
    const long q = msgget(0x5153, IPC_CREAT | 0640);
    msqid64 st = {};
    CHECK_EQ("IPC_STAT", msgctl(q, IPC_STAT, &st), 0);
    msqid64 st2 = {};
    CHECK_EQ("IPC_STAT with the format bit", msgctl(q, IPC_STAT | IPC_64, &st2), 0);
    CHECK("gives the same block", memcmp(&st, &st2, sizeof(st)) == 0);
    CHECK("the status block", st.perm.key == 0x5153 && st.perm.mode == 0640 && st.qbytes == 16384 &&
                                  st.perm.uid == 0 && st.ctime != 0);
    msginfo info = {};
    const long max = msgctl(0, MSG_INFO, &info);
    CHECK("MSG_INFO counts the queues", max >= 0 && info.msgpool >= 1 && info.msgmax == 8192);
    const long full = msgctl(q & 0x7fff, MSG_STAT, &st);
    CHECK_EQ("MSG_STAT by index gives the full id", full, q);
    CHECK_EQ("which IPC_STAT accepts", msgctl(full, IPC_STAT, &st), 0);

    // Foreign mode bits stay out; raising qbytes needs CAP_SYS_RESOURCE.
    st.perm.mode = 0177777;
    st.qbytes = 100;
    CHECK_EQ("IPC_SET", msgctl(q, IPC_SET, &st), 0);
    msgctl(q, IPC_STAT, &st);
    CHECK("only the permission bits change", st.perm.mode == 0777 && st.qbytes == 100);
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            sys_exit(1);
        msqid64 s2 = st;
        sys_exit(msgctl(q, IPC_SET, &s2) == -EPERM ? 0 : 2);
    }
    CHECK_EQ("a stranger may not change it", wait_child(pid), 0);
    st.qbytes = 20000;
    CHECK_EQ("root raises qbytes above msgmnb", msgctl(q, IPC_SET, &st), 0);
    st.perm.uid = 0xffffffff;
    CHECK_EQ("an unmappable owner", msgctl(q, IPC_SET, &st), -EINVAL);
    msgctl(q, IPC_STAT, &st);
    CHECK("and nothing changed", st.perm.uid == 0 && st.qbytes == 20000);
    CHECK_EQ("an unknown command", msgctl(q, 99, &st), -EINVAL);
    CHECK_EQ("a bad buffer", msgctl(q, IPC_STAT, (void *)0xc0000000), -EFAULT);
    msgctl(q, IPC_RMID, nullptr);
}
} // namespace

int main(int, char **, char **)
{
    registry_rules();
    type_modes();
    hand_over_and_removal();
    control();
    const long kept = msgget(0x5151, IPC_CREAT | 0600);
    CHECK_EQ("a new IPC name space", run_in_child(in_new_namespace), 0);
    CHECK_EQ("the parent's queue is still there", msgget(0x5151, 0), kept);
    msgctl(kept, IPC_RMID, nullptr);
    return check_failures ? 1 : 0;
}
