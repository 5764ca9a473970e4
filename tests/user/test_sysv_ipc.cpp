// System V IPC from user space: the get rules and identifiers of the
// registry, owners and permissions, message queues (type modes, size
// rules, hand-over to waiting receivers, limits, removal, status blocks),
// semaphore sets (wait and wake order, ranges, undo at exit, time-outs,
// removal) and a fresh IPC name space after unshare.
#include "lib/user.h"

namespace {
constexpr long IPC_CREAT = 0x200, IPC_EXCL = 0x400, IPC_NOWAIT = 0x800;
constexpr long IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3, IPC_64 = 0x100;
constexpr long MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000, MSG_COPY = 0x4000;
constexpr long MSG_STAT = 11, MSG_INFO = 12;
constexpr long CLONE_NEWIPC = 0x08000000;

// The program's own copy of the layout the kernel fills in. The fields have to keep their order
// and widths, since the checks read them straight from the returned bytes.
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
// perm64 takes 48 bytes and the fourteen 32-bit words after it 56, together 104. That is a
// multiple of the 8-byte alignment the u64 fields bring, so no padding is added at the end.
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
// Builds the message in a local buffer, so n may be at most the 200 bytes of text. A test of a
// larger size has to make the system call directly.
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

// Gives the child's exit code, or -1 if the wait fails or the child did not exit by itself, for
// example when a signal killed it. The children exit with a different number for each failed step,
// so the value in a failed check points at the step.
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
    // unshare changes the calling process, so this runs in a child and the parent keeps its own
    // tables and limits.
    if (sys(__NR_unshare, CLONE_NEWIPC) != 0)
        return 1;
    // The parent holds a queue with this key while the child runs, so ENOENT shows that the lookup
    // goes to other tables.
    if (msgget(0x5151, 0) != -ENOENT)
        return 2;
    for (long want = 0; want < 3; want++)
        if (msgget(0, 0600) != want)
            return 3;
    msginfo info = {};
    // IPC_INFO returns the highest index in use, which is 2 after the three queues above. The
    // parent's msgmnb is 20000 at this point, so 16384 can't have been inherited from it.
    if (msgctl(0, IPC_INFO, &info) != 2 || info.msgmnb != 16384 || info.msgmax != 8192 || info.msgmni != 32000)
        return 4;
    return 0;
}

// Keeps queue a alive until the child has tried its access as another user, then removes it, so
// that the key 0x5151 is free again for main.
void registry_rules()
{
    const long a = msgget(0x5151, IPC_CREAT | 0600);
    CHECK("a keyed queue is made", a >= 0);
    CHECK_EQ("IPC_CREAT on the key finds it", msgget(0x5151, IPC_CREAT | 0600), a);
    CHECK_EQ("no flags find it too", msgget(0x5151, 0), a);
    CHECK_EQ("IPC_CREAT|IPC_EXCL on the key", msgget(0x5151, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
    CHECK_EQ("an unknown key without IPC_CREAT", msgget(0x5152, 0), -ENOENT);
    // Key 0 is IPC_PRIVATE: it is not looked up, so the first call needs no IPC_CREAT and IPC_EXCL
    // in the second finds nothing to collide with.
    const long p1 = msgget(0, 0600), p2 = msgget(0, IPC_CREAT | IPC_EXCL | 0600);
    CHECK("key 0 always makes a new queue", p1 >= 0 && p2 >= 0 && p1 != p2 && p1 != a);

    // The same index again carries a new sequence; the old id is stale.
    CHECK_EQ("removing the private queue", msgctl(p1, IPC_RMID, nullptr), 0);
    // The identifier is judged before the buffer is used: the null pointer gives EINVAL here and
    // not EFAULT.
    CHECK_EQ("its id is gone", msgctl(p1, IPC_STAT, nullptr), -EINVAL);
    long again = -1;
    // The low 15 bits of an identifier are the index and the bits above them carry the sequence. A
    // new queue need not get the freed index at once, so queues are made and removed until the
    // index of p1 returns, for at most 70 tries.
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
        // The group ids are set first, because after the change to uid 1000 the process no longer
        // has the privilege to set them. Group 0 is kept on purpose for the group test below.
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
        // Looking up an existing key checks the mode bits in the flags against the queue: 0400
        // asks for read access, which mode 0600 does not give to uid 1000.
        if (msgget(0x5151, 0400) != -EACCES)
            sys_exit(5);
        if (msgget(0x5151, IPC_CREAT | IPC_EXCL) != -EEXIST)
            sys_exit(6);
        // Its own queue with no bits at all: it may still remove it.
        long own = msgget(0, 0);
        // Mode 0 shuts out even the owner from sending. Removal goes by ownership and not by the
        // mode bits, so the next step still succeeds.
        if (own < 0 || msgsnd(own, 1, "x", 1, IPC_NOWAIT) != -EACCES)
            sys_exit(7);
        if (msgctl(own, IPC_RMID, nullptr) != 0)
            sys_exit(8);
        // In the queue's group and its owner: the owner triple (none) holds.
        long g = msgget(0, 0060);
        msqid64 s2;
        // The caller is both the owner and in the group. Only the first class that fits is used:
        // the owner bits of 0060 are 0, and the group's read and write bits are not consulted.
        if (g < 0 || msgctl(g, IPC_STAT, &s2) != -EACCES)
            sys_exit(9);
        // The owner without CAP_SYS_RESOURCE lowers qbytes but cannot raise it.
        long q = msgget(0, 0600);
        // IPC_SET also takes the owner and the mode from the block, so the block is filled by
        // IPC_STAT first and then just qbytes is changed.
        if (msgctl(q, IPC_STAT, &s2) != 0)
            sys_exit(10);
        // 20000 is above the msgmnb limit of 16384, which is what calls for the capability. 100 is
        // below it and is open to the owner.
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
    // The queue now holds, oldest first, 7 'a', 3 'b', 2 'c' and 2 'd'.
    static const s32 types[] = {7, 3, 2, 2};
    for (int i = 0; i < 4; i++) {
        char t = (char)('a' + i);
        msgsnd(q, types[i], &t, 1, 0);
    }
    // Each receive takes its message away, so the rows depend on their order. After 'c' goes, 7
    // 'a', 3 'b' and 2 'd' are left; the second row takes 'a', the third 'b', and the last finds
    // 'd' alone.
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
        // IPC_NOWAIT turns a wrong match into a failed check; without it a row that finds no
        // message would hang the test.
        long n = msgrcv(q, &b, sizeof(b.text), c.type, c.flags | IPC_NOWAIT);
        CHECK("a receive by type mode", n == 1 && b.type == c.want_type && b.text[0] == c.want_text);
    }
    CHECK_EQ("nothing left: ENOMSG", msgrcv(q, &b, sizeof(b.text), 0, IPC_NOWAIT), -ENOMSG);
    msgsnd(q, 0x7fffffff, "z", 1, 0);
    // -0x80000000 has no positive counterpart in 32 bits, so simply negating it would not give a
    // usable upper bound. The message has the largest type there is, 0x7fffffff, to show that the
    // bound reaches that far.
    CHECK_EQ("the most negative type means any", msgrcv(q, &b, sizeof(b.text), -0x7fffffffL - 1, IPC_NOWAIT), 1);
    CHECK_EQ("type below 1 is refused", msgsnd(q, 0, "z", 1, 0), -EINVAL);
    // One byte above the msgmax of 8192. The call is made directly because the msgsnd helper would
    // copy that many bytes into its 200-byte buffer.
    CHECK_EQ("a size past msgmax", sys(__NR_msgsnd, q, &b, 8193, 0), -EINVAL);
    CHECK_EQ("MSG_COPY without IPC_NOWAIT", msgrcv(q, &b, 10, 0, MSG_COPY), -EINVAL);
    CHECK_EQ("MSG_COPY with IPC_NOWAIT", msgrcv(q, &b, 10, 0, MSG_COPY | IPC_NOWAIT), -ENOSYS);

    char big[100];
    memset(big, 'm', sizeof(big));
    msgsnd(q, 1, big, 100, 0);
    // Without MSG_NOERROR a message that does not fit is refused and stays queued, so the same
    // message serves for the next receive too.
    CHECK_EQ("100 bytes into 60: E2BIG", msgrcv(q, &b, 60, 0, IPC_NOWAIT), -E2BIG);
    msqid64 st = {};
    CHECK("the message stays", msgctl(q, IPC_STAT, &st) == 0 && st.qnum == 1 && st.cbytes == 100);
    // The message is cut to 60 bytes and the other 40 are lost: the next status shows cbytes down
    // from 100 to 0, not to 40.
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
    // The small receiver must be asleep before the large one starts, so that it is first in the
    // line of waiters. Otherwise the send could reach the large one first and the small one would
    // go on waiting.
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
    // A message that had passed through the queue and been left there would show in qnum and
    // cbytes. Both children have been reaped, so the block no longer changes.
    CHECK("handed over, never queued", msgctl(q, IPC_STAT, &st) == 0 && st.qnum == 0 && st.cbytes == 0);
    CHECK_EQ("the receiving thread's pid", st.lrpid, large);

    // qbytes 5: five zero-length messages, no sixth.
    st.qbytes = 5;
    // st still holds the owner and mode from the IPC_STAT above, so nothing but the limit changes.
    CHECK_EQ("lowering qbytes", msgctl(q, IPC_SET, &st), 0);
    // Empty messages add nothing to cbytes, so the byte limit alone would never stop them. The
    // number of messages is held against qbytes as well: five fit into 5, a sixth does not.
    for (int i = 0; i < 5; i++)
        msgsnd(q, 1, "", 0, IPC_NOWAIT);
    CHECK_EQ("the sixth message, even empty", msgsnd(q, 1, "", 0, IPC_NOWAIT), -EAGAIN);
    // The queue is full, so this send without IPC_NOWAIT sleeps. The receiver below asks for type
    // 77 while the queued messages have type 1, so it sleeps too, and the queue has waiters of
    // both kinds.
    long sender = sys_fork();
    if (sender == 0)
        sys_exit(msgsnd(q, 1, "", 0, 0) == -EIDRM ? 0 : 1);
    long receiver = sys_fork();
    if (receiver == 0) {
        msgbuf b;
        sys_exit(msgrcv(q, &b, 10, 77, 0) == -EIDRM ? 0 : 1);
    }
    // Both must be asleep before the removal. A child that made its call afterwards would find no
    // such identifier and get EINVAL instead of EIDRM.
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
    // Both blocks start out zeroed, so memcmp may compare all 104 bytes, including those the
    // kernel leaves alone.
    msqid64 st2 = {};
    CHECK_EQ("IPC_STAT with the format bit", msgctl(q, IPC_STAT | IPC_64, &st2), 0);
    CHECK("gives the same block", memcmp(&st, &st2, sizeof(st)) == 0);
    CHECK_EQ("the status key", st.perm.key, 0x5153);
    CHECK_EQ("the status mode", st.perm.mode, 0640);
    CHECK_EQ("the status qbytes", st.qbytes, 16384);
    CHECK_EQ("the status owner", st.perm.uid, 0);
    const long now = sys(__NR_time, nullptr);
    // The second may change between the msgget and the time call, so a creation time one second
    // back is accepted.
    CHECK("a creation time of now", (long)st.ctime <= now && (long)st.ctime >= now - 1);
    msginfo info = {};
    // MSG_INFO differs from IPC_INFO in that msgpool carries the number of queues in use; the
    // return value is the highest index in use.
    const long max = msgctl(0, MSG_INFO, &info);
    CHECK("MSG_INFO counts the queues", max >= 0 && info.msgpool >= 1 && info.msgmax == 8192);
    // MSG_STAT takes an index and not an identifier, so the sequence bits are masked off. It
    // returns the full identifier of the queue found there.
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
        // The queue's mode is 0777 by now, so read and write are open to this user. IPC_SET is
        // still refused, because it asks for the owner, the creator or a privileged caller.
        msqid64 s2 = st;
        sys_exit(msgctl(q, IPC_SET, &s2) == -EPERM ? 0 : 2);
    }
    CHECK_EQ("a stranger may not change it", wait_child(pid), 0);
    st.qbytes = 20000;
    CHECK_EQ("root raises qbytes above msgmnb", msgctl(q, IPC_SET, &st), 0);
    // All bits set is the value that stands for no user id, so it can't become an owner. The call
    // has to fail before it stores a field.
    st.perm.uid = 0xffffffff;
    CHECK_EQ("an unmappable owner", msgctl(q, IPC_SET, &st), -EINVAL);
    msgctl(q, IPC_STAT, &st);
    CHECK("and nothing changed", st.perm.uid == 0 && st.qbytes == 20000);
    CHECK_EQ("an unknown command", msgctl(q, 99, &st), -EINVAL);
    CHECK_EQ("a bad buffer", msgctl(q, IPC_STAT, (void *)0xc0000000), -EFAULT);
    msgctl(q, IPC_RMID, nullptr);
}
struct sembuf {
    u16 num;
    s16 op;
    s16 flg;
};
static_assert(sizeof(sembuf) == 6);
constexpr s16 SEM_UNDO = 0x1000, NOWAIT = 0x800;
constexpr long GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17;
struct timespec64_user {
    s64 sec;
    s64 nsec;
};

long semget(long key, long n, long flags) { return sys(__NR_semget, key, n, flags); }
// arg is a plain number for SETVAL and an address cast to long for GETALL and SETALL; other
// commands leave it at 0.
long semctl(long id, long num, long cmd, long arg = 0) { return sys(__NR_semctl, id, num, cmd, arg); }
// A null t means waiting without a time limit. The seconds and nanoseconds are both 64 bits wide,
// as the time64 form of the call expects.
long semop(long id, const sembuf *ops, long n, const timespec64_user *t = nullptr)
{
    return sys(__NR_semtimedop_time64, id, ops, n, t);
}
long semop1(long id, u16 num, s16 op, s16 flg = 0)
{
    sembuf b = {num, op, flg};
    return semop(id, &b, 1);
}

void semaphore_rules()
{
    // One more than the semmsl limit of 32000.
    CHECK_EQ("a count above semmsl", semget(0, 32001, 0600), -EINVAL);
    CHECK_EQ("a negative count", semget(0, -1, 0600), -EINVAL);
    // A count of 0 is good for finding an existing set, as the lookup below does, but not for
    // making one.
    CHECK_EQ("a new set of 0", semget(0x5161, 0, IPC_CREAT | 0600), -EINVAL);
    const long s = semget(0x5161, 4, IPC_CREAT | 0600);
    CHECK("a set of 4", s >= 0);
    CHECK_EQ("the key with a larger count", semget(0x5161, 5, 0), -EINVAL);
    CHECK_EQ("the key with count 0", semget(0x5161, 0, 0), s);
    // The set has the numbers 0 to 3. A number outside it gives EFBIG, while a count of operations
    // that is too large gives E2BIG.
    CHECK_EQ("a number past the set", semop1(s, 4, 1), -EFBIG);
    static sembuf many[501];
    CHECK_EQ("more operations than semopm", semop(s, many, 501), -E2BIG);

    // A waiter for a decrement: the waker applies its change.
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(semop1(s, 0, -1) == 0 ? 0 : 1);
    // The child has to be asleep in its semop first, or GETNCNT could still read 0 and the
    // increase would be there before anyone waited for it.
    yield_until_asleep(pid);
    CHECK_EQ("one waiter for an increase", semctl(s, 0, GETNCNT), 1);
    CHECK_EQ("the increase", semop1(s, 0, 1), 0);
    // The value goes from 0 to 1 and back to 0 within the parent's own call, so this reads 0 even
    // if the child has not run again yet.
    CHECK_EQ("the waiter's decrement is already done", semctl(s, 0, GETVAL), 0);
    CHECK_EQ("the waiter completed", wait_child(pid), 0);
    // The waiter's decrement was the last change made to the semaphore, so its pid replaces the
    // parent's.
    CHECK_EQ("the last pid is the waiter's", semctl(s, 0, GETPID), pid);

    // Zero waiters complete before altering waiters run.
    CHECK_EQ("semaphore 3 at 1", semctl(s, 3, SETVAL, 1), 0);
    long zero = sys_fork();
    if (zero == 0)
        sys_exit(semop1(s, 3, 0) == 0 ? 0 : 1);
    long alter = sys_fork();
    if (alter == 0) {
        // Semaphore 0 is at 0, so the first operation blocks and the list is held back as a whole:
        // semaphore 3 is not raised meanwhile.
        const sembuf ops[2] = {{0, -1, 0}, {3, 1, 0}};
        sys_exit(semop(s, ops, 2) == 0 ? 0 : 1);
    }
    yield_until_asleep(zero);
    yield_until_asleep(alter);
    CHECK_EQ("a set-list waiter counted by its blocking operation", semctl(s, 0, GETNCNT), 1);
    CHECK_EQ("a slot zero waiter", semctl(s, 3, GETZCNT), 1);
    // This takes semaphore 3 from 1 to 0 and semaphore 0 from 0 to 1, which lets both waiters go.
    // The altering one then sets them to 0 and 1. Had it run first, semaphore 3 would be back at 1
    // and the zero waiter would sleep on.
    const sembuf both[2] = {{3, -1, 0}, {0, 1, 0}};
    CHECK_EQ("the change that frees both", semop(s, both, 2), 0);
    CHECK_EQ("the zero waiter ran first", wait_child(zero), 0);
    CHECK_EQ("then the altering one", wait_child(alter), 0);
    CHECK("the values after both", semctl(s, 0, GETVAL) == 0 && semctl(s, 3, GETVAL) == 1);

    // Two changes of one semaphore: applied and rolled back.
    semctl(s, 1, SETVAL, 1);
    // The first decrement brings the 1 to 0 and the second can't proceed. A list takes effect as a
    // whole or not at all, so the first is taken back.
    const sembuf twice[2] = {{1, -1, NOWAIT}, {1, -1, NOWAIT}};
    CHECK_EQ("two decrements of a 1", semop(s, twice, 2), -EAGAIN);
    CHECK_EQ("leave it at 1", semctl(s, 1, GETVAL), 1);

    // Range limits of values and adjustments.
    semctl(s, 2, SETVAL, 32767);
    // 32767 is the largest value a semaphore can hold.
    CHECK_EQ("a value of 32768", semop1(s, 2, 1), -ERANGE);
    CHECK_EQ("SETVAL 32768", semctl(s, 2, SETVAL, 32768), -ERANGE);
    CHECK_EQ("SETVAL -1", semctl(s, 2, SETVAL, -1), -ERANGE);
    semctl(s, 2, SETVAL, 0);
    // Raising by 32767 with SEM_UNDO records an adjustment of -32767. The decrement without
    // SEM_UNDO brings the value back to 0 but leaves the record. Two more would make the
    // adjustment -32769; the value would be just 2, so the ERANGE comes from the adjustment.
    CHECK_EQ("adjustment -32767", semop1(s, 2, 32767, SEM_UNDO), 0);
    CHECK_EQ("back to 0 without undo", semop1(s, 2, -32767), 0);
    CHECK_EQ("an adjustment past -32768", semop1(s, 2, 2, SEM_UNDO), -ERANGE);
    CHECK_EQ("and the value stays", semctl(s, 2, GETVAL), 0);
    semctl(s, 2, SETVAL, 0); // clears the adjustment

    // 40000 fits a u16 but is above 32767. It comes third, so storing the values one by one while
    // checking them would already have changed the first two.
    u16 vals[4] = {1, 2, 40000, 4};
    u16 before[4] = {}, after[4] = {};
    semctl(s, 0, GETALL, (long)before);
    CHECK_EQ("SETALL with 40000", semctl(s, 0, SETALL, (long)vals), -ERANGE);
    semctl(s, 0, GETALL, (long)after);
    CHECK("SETALL changed nothing", memcmp(before, after, sizeof(before)) == 0);
    vals[2] = 3;
    CHECK_EQ("SETALL", semctl(s, 0, SETALL, (long)vals), 0);
    semctl(s, 0, GETALL, (long)after);
    CHECK("GETALL reads it back", memcmp(vals, after, sizeof(vals)) == 0);

    // Undo at exit, clamped at 0.
    semctl(s, 0, SETVAL, 0);
    pid = sys_fork();
    if (pid == 0) {
        // The value ends at 0 + 10 - 5 = 5 while the adjustment is -10. Applied at exit this would
        // give -5, below the range.
        if (semop1(s, 0, 10, SEM_UNDO) || semop1(s, 0, -5))
            sys_exit(1);
        sys_exit(0);
    }
    CHECK_EQ("the child's changes", wait_child(pid), 0);
    CHECK_EQ("value 5 with adjustment -10 leaves 0", semctl(s, 0, GETVAL), 0);
    semctl(s, 1, SETVAL, 7);
    pid = sys_fork();
    // The child leaves 7 - 3 = 4 with an adjustment of +3, and its exit makes that 7 again. The
    // parent reaps the child before it reads the value.
    if (pid == 0)
        sys_exit(semop1(s, 1, -3, SEM_UNDO) == 0 ? 0 : 1);
    CHECK_EQ("a child takes 3 with undo", wait_child(pid), 0);
    CHECK_EQ("its exit gives them back", semctl(s, 1, GETVAL), 7);

    // Leaving the IPC name space applies the undo records at once.
    pid = sys_fork();
    if (pid == 0) {
        // The value goes to 9 with an adjustment of -2, which unshare has to apply on its way out
        // of the old name space.
        if (semop1(s, 1, 2, SEM_UNDO) || sys(__NR_unshare, CLONE_NEWIPC))
            sys_exit(1);
        // The child then sleeps on an empty queue of its new name space. It is still alive when
        // the parent reads the value, so the 7 can't come from the undo at exit.
        const long q = msgget(0, 0600);
        msgbuf b;
        msgrcv(q, &b, 10, 0, 0);
        sys_exit(2);
    }
    yield_until_asleep(pid);
    CHECK_EQ("unshare(CLONE_NEWIPC) gave the adjustment back", semctl(s, 1, GETVAL), 7);
    sys(__NR_kill, pid, 9);
    // Reaps the killed child. The result is -1, since the child did not exit by itself, and is not
    // checked.
    wait_child(pid);

    // Time-outs.
    const timespec64_user none = {0, 0}, bad = {0, 1000000000}, short_wait = {0, 20000000};
    // Semaphore 0 is at 0, so this decrement can't go through and the three calls differ just in
    // their time-outs.
    sembuf dec = {0, -1, 0};
    CHECK_EQ("a 0 s 0 ns time-out", semop(s, &dec, 1, &none), -EAGAIN);
    // The nanoseconds must stay below one full second, so 1000000000 is the first value refused.
    CHECK_EQ("1000000000 ns", semop(s, &dec, 1, &bad), -EINVAL);
    CHECK_EQ("a 20 ms time-out", semop(s, &dec, 1, &short_wait), -EAGAIN);
    CHECK_EQ("no waiter is left", semctl(s, 0, GETNCNT), 0);

    // Removal wakes every waiter and leaves undo records inert.
    long w1 = sys_fork();
    if (w1 == 0)
        sys_exit(semop1(s, 0, -1, SEM_UNDO) == -EIDRM ? 0 : 1);
    long w2 = sys_fork();
    if (w2 == 0) {
        // Semaphore 1 is at 7, so the list already waits at its first operation.
        const sembuf ops[2] = {{1, 0, 0}, {2, 0, 0}};
        sys_exit(semop(s, ops, 2) == -EIDRM ? 0 : 1);
    }
    pid = sys_fork();
    if (pid == 0) {
        // An undo record of a set that then goes away.
        if (semop1(s, 3, 1, SEM_UNDO))
            sys_exit(1);
        // Semaphore 0 is at 0, so the child sleeps here while it holds its undo record for
        // semaphore 3. When it exits, the set that record belongs to no longer exists.
        sembuf wait = {0, -1, 0};
        sys_exit(semop(s, &wait, 1) == -EIDRM ? 0 : 2);
    }
    // The three have to be asleep before the removal, for a later semop would get EINVAL.
    yield_until_asleep(w1);
    yield_until_asleep(w2);
    yield_until_asleep(pid);
    CHECK_EQ("IPC_RMID", semctl(s, 0, IPC_RMID), 0);
    CHECK_EQ("the single waiter got EIDRM", wait_child(w1), 0);
    CHECK_EQ("the multi-operation waiter got EIDRM", wait_child(w2), 0);
    CHECK_EQ("an undo holder exits cleanly", wait_child(pid), 0);
    CHECK_EQ("the old id", semctl(s, 0, GETVAL), -EINVAL);
}
// The older status block: several counts and both pids are 16 bits wide here. lcbytes and lqbytes
// repeat the byte counts in 32 bits for values above 65535.
struct msqid_old {
    s32 key;
    u32 uid, gid, cuid, cgid, mode;
    u16 seq, pad0;
    u32 first, last;
    s32 stime, rtime, ctime;
    u32 lcbytes, lqbytes;
    u16 cbytes, qnum, qbytes, lspid, lrpid, pad;
};
static_assert(sizeof(msqid_old) == 68);

// One system call for the whole family. The low 16 bits of call choose the operation and the bits
// above them a version; what first, second, third and fifth mean depends on the operation.
long ipc(long call, long first, long second, long third, const void *ptr, long fifth = 0)
{
    return sys(__NR_ipc, call, first, second, third, ptr, fifth);
}

void multiplexer()
{
    const long q = ipc(13, 0, 0600, 0, nullptr);
    CHECK("ipc(MSGGET)", q >= 0);
    msgbuf b = {};
    b.type = 3;
    memcpy(b.text, "abc", 3);
    CHECK_EQ("ipc(MSGSND)", ipc(11, q, 3, 0, &b), 0);
    // Two equal messages are sent, one for each of the two receive versions below.
    CHECK_EQ("ipc(MSGSND) again", ipc(11, q, 3, 0, &b), 0);
    msgbuf got = {};
    // Version 0 has no argument left for the type, so ptr leads to a pair of the buffer's address
    // and the type. The address is stored as a 32-bit word.
    struct {
        u32 msgp;
        s32 type;
    } block = {(u32)(unsigned long)&got, 3};
    CHECK_EQ("ipc(MSGRCV) version 0 reads the block", ipc(12, q, 10, IPC_NOWAIT, &block), 3);
    CHECK("the block's buffer got it", got.type == 3 && got.text[2] == 'c');
    // The refused call takes no message, so the second one is still there for version 1.
    CHECK_EQ("version 0 without a block", ipc(12, q, 10, IPC_NOWAIT, nullptr), -EINVAL);
    got = {};
    CHECK_EQ("ipc(MSGRCV) version 1 takes ptr and fifth", ipc(12 | 1 << 16, q, 10, IPC_NOWAIT, &got, 3), 3);
    CHECK_EQ("and the type", got.type, 3);
    msqid_old old = {};
    CHECK_EQ("ipc(MSGCTL) in the old format", ipc(14, q, IPC_STAT, 0, &old), 0);
    // The pid field keeps just the low 16 bits, so the caller's pid is cut the same way before the
    // comparison.
    CHECK("the old block", old.key == 0 && old.mode == 0600 && old.qbytes == 16384 && old.lqbytes == 16384 &&
                               old.lrpid == (u16)sys_getpid() && old.first == 0);
    msqid64 st = {};
    CHECK_EQ("ipc(MSGCTL) with the format bit", ipc(14, q, IPC_STAT | 0x100, 0, &st), 0);
    CHECK_EQ("gives the 64-bit block", st.qbytes, 16384);
    CHECK_EQ("ipc(MSGCTL) IPC_RMID", ipc(14, q, IPC_RMID, 0, nullptr), 0);

    const long s = ipc(2, 0, 2, 0600, nullptr);
    CHECK("ipc(SEMGET)", s >= 0);
    const u32 word = 5;
    // For SEMCTL ptr is the address of the argument and not the argument itself: the 5 is read
    // from word.
    CHECK_EQ("ipc(SEMCTL, SETVAL) takes the word at ptr", ipc(3, s, 1, SETVAL, &word), 0);
    CHECK_EQ("ipc(SEMCTL, GETVAL)", semctl(s, 1, GETVAL), 5);
    CHECK_EQ("ipc(SEMCTL) with ptr 0", ipc(3, s, 1, SETVAL, nullptr), -EINVAL);
    const sembuf dec = {1, -2, 0};
    CHECK_EQ("ipc(SEMOP)", ipc(1, s, 1, 0, &dec), 0);
    CHECK_EQ("took 2", semctl(s, 1, GETVAL), 3);
    const sembuf wait0 = {0, -1, 0};
    const s32 ts32[2] = {0, 0};
    // The new set's semaphore 0 is at 0, so the decrement can't proceed and the zero time-out ends
    // the call at once. This form of the call takes two 32-bit numbers for the time.
    CHECK_EQ("ipc(SEMTIMEDOP) with a 32-bit 0 s time-out", ipc(4, s, 1, 0, &wait0, (long)ts32), -EAGAIN);
    // IPC_RMID has no use for the value, but a null ptr is refused for SEMCTL, so word's address
    // is passed again.
    CHECK_EQ("ipc(SEMCTL) IPC_RMID", ipc(3, s, 0, IPC_RMID, &word), 0);
    CHECK_EQ("an unknown call", ipc(99, 0, 0, 0, nullptr), -ENOSYS);
}
// Reads a whole file in pieces of `step` bytes.
long read_in_pieces(const char *path, char *buf, long size, long step)
{
    const long fd = sys_open(path, 0);
    if (fd < 0)
        return fd;
    long total = 0, n;
    // A read starts only if a full piece and the closing zero byte still fit: with size 4096 and
    // step 10, while total is below 4086. A longer file is cut off there, and a read error later
    // in the file returns what was read so far.
    while (total + step < size && (n = sys_read((int)fd, buf + total, (unsigned long)step)) > 0)
        total += n;
    buf[total] = 0;
    sys_close((int)fd);
    return total;
}

int count_lines(const char *text)
{
    int n = 0;
    for (; *text; text++)
        n += *text == '\n';
    return n;
}

void proc_listing()
{
    // Three queues with the middle one removed leave a gap in the indexes, which the listing has
    // to step over.
    const long q1 = msgget(0x5171, IPC_CREAT | 0640), q2 = msgget(0x5172, IPC_CREAT | 0600),
               q3 = msgget(0x5173, IPC_CREAT | 0604);
    msgsnd(q3, 1, "12345", 5, 0);
    msgctl(q2, IPC_RMID, nullptr);
    static char text[4096];
    // Ten bytes are less than a line, so the listing must carry on in the middle of a line. A
    // position kept wrongly would drop or repeat text.
    CHECK("/proc/sysvipc/msg read 10 bytes at a time", read_in_pieces("/proc/sysvipc/msg", text, sizeof(text), 10) > 0);
    const char header[] = "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      "
                          "stime      rtime      ctime\n";
    CHECK("the header line", strncmp(text, header, sizeof(header) - 1) == 0);
    // The header and the two remaining queues. The count holds only if the tests before this one
    // have removed their queues.
    CHECK_EQ("a line per queue", count_lines(text), 3);
    char want1[64], want3[64];
    snprintf(want1, sizeof(want1), "%10d %10ld   640           0          0 ", 0x5171, q1);
    snprintf(want3, sizeof(want3), "%10d %10ld   604           5          1 ", 0x5173, q3);
    const char *l1 = strstr(text, want1), *l3 = strstr(text, want3);
    // The search from l1 + 1 looks for a second copy of the first line, and l1 < l3 checks the
    // order.
    CHECK("both queues once, in index order", l1 && l3 && l1 < l3 && !strstr(l1 + 1, want1));
    const long s = semget(0x5174, 3, IPC_CREAT | 0600);
    CHECK("/proc/sysvipc/sem", read_in_pieces("/proc/sysvipc/sem", text, sizeof(text), 7) > 0);
    char wants[64];
    snprintf(wants, sizeof(wants), "%10d %10ld   600          3     0     0     0     0 ", 0x5174, s);
    CHECK("the set's line", strncmp(text, "       key      semid perms      nsems", 37) == 0 && strstr(text, wants));
    semctl(s, 0, IPC_RMID);
    msgctl(q1, IPC_RMID, nullptr);
    msgctl(q3, IPC_RMID, nullptr);
}
bool file_is(const char *path, const char *want)
{
    char buf[128];
    return user_read_file(path, buf, sizeof(buf)) >= 0 && strcmp(buf, want) == 0;
}

// Puts msgmni and sem back but leaves msgmnb at 20000. main relies on that to tell this name
// space's limit from the default in a new one, and resets it afterwards.
void limits()
{
    CHECK("msgmni reads its default", file_is("/proc/sys/kernel/msgmni", "32000\n"));
    CHECK("sem reads the four limits", file_is("/proc/sys/kernel/sem", "32000\t1024000000\t500\t32000\n"));
    CHECK_EQ("msgmni above 32768", user_write_file("/proc/sys/kernel/msgmni", "32769"), -EINVAL);
    // A successful write returns the number of bytes taken, 5 for "32768", and not the value.
    CHECK_EQ("msgmni at 32768", user_write_file("/proc/sys/kernel/msgmni", "32768"), 5);
    CHECK("takes it", file_is("/proc/sys/kernel/msgmni", "32768\n"));
    user_write_file("/proc/sys/kernel/msgmni", "32000");
    CHECK_EQ("semmni past the limit", user_write_file("/proc/sys/kernel/sem", "32000 1024000000 500 40000000"), -ERANGE);
    CHECK_EQ("five numbers", user_write_file("/proc/sys/kernel/sem", "1 2 3 4 5"), -EINVAL);
    CHECK_EQ("three numbers", user_write_file("/proc/sys/kernel/sem", "1 2 3"), -EINVAL);
    // The two lists of wrong length start with 1 2 3, so a write that stored numbers before it had
    // counted them would show here.
    CHECK("sem unchanged", file_is("/proc/sys/kernel/sem", "32000\t1024000000\t500\t32000\n"));
    CHECK_EQ("four numbers", user_write_file("/proc/sys/kernel/sem", "250 32000 32 128\n"), 17);
    CHECK("are taken", file_is("/proc/sys/kernel/sem", "250\t32000\t32\t128\n"));
    // 251 was well within the old limit of 32000, so the refusal shows that the written value is
    // in force.
    CHECK_EQ("a semget above the new semmsl", semget(0, 251, 0600), -EINVAL);
    user_write_file("/proc/sys/kernel/sem", "32000 1024000000 500 32000");
    CHECK("auto_msgmni reads 0", file_is("/proc/sys/kernel/auto_msgmni", "0\n"));
    // The write of 1 is accepted without effect: the file goes on reading 0.
    CHECK_EQ("a write of 1 is taken", user_write_file("/proc/sys/kernel/auto_msgmni", "1"), 1);
    CHECK_EQ("a write of 2 is not", user_write_file("/proc/sys/kernel/auto_msgmni", "2"), -EINVAL);
    CHECK("and it still reads 0", file_is("/proc/sys/kernel/auto_msgmni", "0\n"));
    // The limit reaches new queues.
    CHECK_EQ("msgmnb 20000", user_write_file("/proc/sys/kernel/msgmnb", "20000"), 5);
    const long q = msgget(0, 0600);
    msqid64 st = {};
    msgctl(q, IPC_STAT, &st);
    CHECK_EQ("a new queue takes msgmnb", st.qbytes, 20000);
    msgctl(q, IPC_RMID, nullptr);
}

// A write in a new name space stays there.
int write_in_new_namespace()
{
    if (sys(__NR_unshare, CLONE_NEWIPC) != 0)
        return 1;
    // 16384 is the default; the parent's limit is 20000 at this moment, so a copied limit would
    // fail here.
    if (!file_is("/proc/sys/kernel/msgmnb", "16384\n"))
        return 2;
    if (user_write_file("/proc/sys/kernel/msgmnb", "100") != 3)
        return 3;
    return file_is("/proc/sys/kernel/msgmnb", "100\n") ? 0 : 4;
}
} // namespace

// The final steps build on each other. The queue with key 0x5151 is made before the children run,
// so that in_new_namespace can find it absent, and msgmnb is reset only after the check that the
// child's write of 100 did not reach this name space.
int main(int, char **, char **)
{
    registry_rules();
    type_modes();
    hand_over_and_removal();
    control();
    semaphore_rules();
    multiplexer();
    proc_listing();
    limits();
    const long kept = msgget(0x5151, IPC_CREAT | 0600);
    CHECK_EQ("a new IPC name space", run_in_child(in_new_namespace), 0);
    CHECK_EQ("a sysctl write in a new name space", run_in_child(write_in_new_namespace), 0);
    CHECK("leaves this one's", file_is("/proc/sys/kernel/msgmnb", "20000\n"));
    user_write_file("/proc/sys/kernel/msgmnb", "16384");
    CHECK_EQ("the parent's queue is still there", msgget(0x5151, 0), kept);
    msgctl(kept, IPC_RMID, nullptr);
    return check_failures ? 1 : 0;
}
