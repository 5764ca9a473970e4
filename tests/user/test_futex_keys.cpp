// Shared futex keys across fork: a word in a shared anonymous mapping is
// one key for parent and child (the child's wake reaches the parent's
// wait), a word in a private mapping is two (it never does).
#include "lib/user.h"

namespace {

constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1;

struct timespec32 {
    s32 sec, nsec;
};

long futex(volatile u32 *word, int op, u32 val, const timespec32 *timeout)
{
    return sys(__NR_futex, (unsigned long)word, op, val, timeout, 0, 0);
}

void nap()
{
    timespec32 t = {0, 5000000};
    sys(__NR_nanosleep, &t, nullptr);
}

// The parent waits on the word (up to wait_ms); the child wakes it again
// and again for up to 100 naps and exits with how many waiters its wakes
// reached. Returns the parent's wait result; *woken the child's count.
long wait_against_a_forked_waker(volatile u32 *word, int wait_ms, int *woken)
{
    const long pid = sys_fork();
    if (pid == 0) {
        int n = 0;
        for (int i = 0; i < 100 && !n; i++) {
            nap();
            n = (int)futex(word, FUTEX_WAKE, 1, nullptr);
        }
        sys_exit(n);
    }
    timespec32 t = {wait_ms / 1000, (wait_ms % 1000) * 1000000};
    const long r = futex(word, FUTEX_WAIT, 0, &t);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    *woken = wait_exited(status) ? wait_exit_code(status) : -1;
    return r;
}

void one_key_when_shared()
{
    auto *word = reinterpret_cast<volatile u32 *>(
        sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    CHECK("a shared anonymous page", !sys_failed((long)word));
    *word = 0;
    int woken = -1;
    CHECK_EQ("shared: the child's wake ends the parent's wait", wait_against_a_forked_waker(word, 5000, &woken), 0);
    CHECK_EQ("shared: the child's wake reached one waiter", woken, 1);
    sys(__NR_munmap, (unsigned long)word, 4096);
}

void two_keys_when_private()
{
    auto *word = reinterpret_cast<volatile u32 *>(
        sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK("a private anonymous page", !sys_failed((long)word));
    *word = 0;
    int woken = -1;
    CHECK_EQ("private: the parent's wait times out", wait_against_a_forked_waker(word, 300, &woken), -ETIMEDOUT);
    CHECK_EQ("private: the child's wakes reached nobody", woken, 0);
    sys(__NR_munmap, (unsigned long)word, 4096);
}

} // namespace

int main(int, char **, char **)
{
    one_key_when_shared();
    two_keys_when_private();
    return 0;
}
