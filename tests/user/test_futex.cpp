// Futexes between threads of one process: a lock built on wait and wake,
// joining through the cleared child tid, a PI lock handed from one thread
// to another, and a robust lock whose owner exits holding it.
#include "lib/user.h"
#include "lib/thread.h"

namespace {

constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_LOCK_PI = 6, FUTEX_UNLOCK_PI = 7, PRIV = 0x80;
constexpr u32 WAITERS = 0x80000000, OWNER_DIED = 0x40000000;

long futex(volatile u32 *w, int op, u32 val) { return sys(__NR_futex, w, op, val, 0, 0, 0); }
long gettid() { return sys(__NR_gettid); }
void yield() { (void)sys(__NR_sched_yield); }

bool cas(volatile u32 *w, u32 expected, u32 nv)
{
    return __atomic_compare_exchange_n(w, &expected, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

alignas(16) char stacks[3][16384];

// A thread on stacks[slot], as thread_start of the library.
long thread_start(int (*fn)(void *), void *arg, int slot, volatile u32 *ctid)
{
    return ::thread_start(fn, arg, stacks[slot], sizeof(stacks[slot]), ctid,
                          user_thread::SHARED | user_thread::CLONE_SYSVSEM);
}

void join(volatile u32 *ctid) { thread_join(ctid); }

// A lock on wait and wake: 0 free, 1 held, 2 held with waiters.
void lock(volatile u32 *w)
{
    if (cas(w, 0, 1))
        return;
    while (__atomic_exchange_n(w, 2u, __ATOMIC_SEQ_CST) != 0)
        (void)futex(w, FUTEX_WAIT | PRIV, 2);
}

void unlock(volatile u32 *w)
{
    if (__atomic_exchange_n(w, 0u, __ATOMIC_SEQ_CST) == 2)
        (void)futex(w, FUTEX_WAKE | PRIV, 1);
}

struct counting {
    volatile u32 lock;
    volatile u32 count;
};

int count_fn(void *arg)
{
    auto *c = static_cast<counting *>(arg);
    for (int i = 0; i < 50; i++) {
        lock(&c->lock);
        const u32 v = c->count;
        yield(); // the other thread finds the lock held
        c->count = v + 1;
        unlock(&c->lock);
    }
    return 0;
}

void two_threads_share_a_lock()
{
    static counting c;
    static volatile u32 tids[2];
    // The threads start against a held lock, so at least one of them waits
    // on it whatever the scheduler does.
    lock(&c.lock);
    for (int i = 0; i < 2; i++) {
        tids[i] = ~0u;
        CHECK("a thread starts", thread_start(count_fn, &c, i, &tids[i]) > 0);
    }
    while (c.lock != 2)
        yield();
    unlock(&c.lock);
    join(&tids[0]);
    join(&tids[1]);
    CHECK_EQ("both threads' increments survive", c.count, 100);
    CHECK_EQ("the lock is left free", c.lock, 0);
}

struct pi_hand_off {
    volatile u32 word;
    volatile long unlock_result;
};

int pi_owner_fn(void *arg)
{
    auto *p = static_cast<pi_hand_off *>(arg);
    if (futex(&p->word, FUTEX_LOCK_PI | PRIV, 0))
        return 1;
    // Let the main thread block on the word.
    while (!(p->word & WAITERS))
        yield();
    p->unlock_result = futex(&p->word, FUTEX_UNLOCK_PI | PRIV, 0);
    return 0;
}

void a_pi_lock_passes_to_its_waiter()
{
    static pi_hand_off p;
    static volatile u32 tid = ~0u;
    const u32 me = (u32)gettid();
    CHECK("the owner starts", thread_start(pi_owner_fn, &p, 2, &tid) > 0);
    while (!p.word)
        yield();
    const u32 owner = p.word & 0x3fffffff;
    CHECK_EQ("lock-PI after the hand-off", futex(&p.word, FUTEX_LOCK_PI | PRIV, 0), 0);
    CHECK_EQ("the unlock handed the word over with the waiters bit", p.word, me | WAITERS);
    CHECK_EQ("the owner's unlock", p.unlock_result, 0);
    CHECK("the owner was another thread", owner != me && owner != 0);
    CHECK_EQ("lock-PI on one's own id", futex(&p.word, FUTEX_LOCK_PI | PRIV, 0), -EDEADLK);
    CHECK_EQ("unlock-PI with nobody waiting", futex(&p.word, FUTEX_UNLOCK_PI | PRIV, 0), 0);
    CHECK_EQ("the word is free", p.word, 0);
    join(&tid);
}

struct robust_case {
    u32 head[3];
    u32 entry;        // the list entry; the lock word follows it
    volatile u32 word;
};

int robust_owner_fn(void *arg)
{
    auto *r = static_cast<robust_case *>(arg);
    r->word = (u32)gettid();
    r->entry = reinterpret_cast<u32>(r->head);
    r->head[0] = reinterpret_cast<u32>(&r->entry);
    r->head[1] = 4;
    r->head[2] = 0;
    if (sys(__NR_set_robust_list, r->head, 12))
        return 1;
    // Wait until the main thread sleeps on the word, then die holding it.
    while (!(r->word & WAITERS))
        yield();
    return 0;
}

void a_robust_lock_outlives_its_owner()
{
    static robust_case r;
    static volatile u32 tid = ~0u;
    CHECK("the owner starts", thread_start(robust_owner_fn, &r, 0, &tid) > 0);
    while (!r.word)
        yield();
    const u32 owner = r.word;
    CHECK("the owner holds the word", cas(&r.word, owner, owner | WAITERS));
    // Shared: the dying thread's wake does not know the lock was private.
    const long woke = futex(&r.word, FUTEX_WAIT, owner | WAITERS);
    CHECK("the waiter was woken", woke == 0 || woke == -EAGAIN);
    join(&tid);
    CHECK_EQ("owner-died with the waiters bit and no owner", r.word, OWNER_DIED | WAITERS);

    u32 *head = nullptr;
    unsigned long len = 0;
    CHECK_EQ("set_robust_list(16)", sys(__NR_set_robust_list, r.head, 16), -EINVAL);
    CHECK_EQ("set_robust_list(12)", sys(__NR_set_robust_list, r.head, 12), 0);
    CHECK_EQ("get_robust_list of oneself", sys(__NR_get_robust_list, 0, &head, &len), 0);
    CHECK("it reads back the head", head == r.head && len == 12);
    CHECK_EQ("get_robust_list of a missing thread", sys(__NR_get_robust_list, 0x3ffffff0, &head, &len), -ESRCH);
    CHECK_EQ("set_robust_list(0) clears it", sys(__NR_set_robust_list, 0, 12), 0);

    // As another user, root's init is out of reach.
    const long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setuid, 1000))
            sys_exit(2);
        sys_exit(sys(__NR_get_robust_list, 1, &head, &len) == -EPERM ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ("a child runs", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK_EQ("get_robust_list of another user's process is EPERM", status, 0);
}

} // namespace

int main(int, char **, char **)
{
    two_threads_share_a_lock();
    a_pi_lock_passes_to_its_waiter();
    a_robust_lock_outlives_its_owner();
    return 0;
}
