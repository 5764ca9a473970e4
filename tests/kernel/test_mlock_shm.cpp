// Locked shared memory charged to a user record under RLIMIT_MEMLOCK.
#include <morvu/ktest.h>
#include <morvu/mm.h>
#include <morvu/mmap.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include "ktest_cred.h"

// Charges byte sizes, counted in whole pages, to one user record, first with no limit, then
// against eight pages without and with the capability. Each successful charge is released before
// the record is put.
KTEST(mm_calls, shm_lock_counts_pages_against_the_memlock_limit)
{
    uid_accounting *u = uid_struct_get_or_create(4321);
    KT_EXPECT(u);
    if (!u)
        return;
    rlimit &lim = get_current()->signal->rlim[8];
    // lim refers to the running task's own limit, so the old value must go back at the end.
    const rlimit saved = lim;
    const unsigned usage = refcount_read(&u->usage);

    lim.rlim_cur = RLIM_INFINITY;
    KT_EXPECT_EQ(user_shm_lock(1, u), 1);
    KT_EXPECT_EQ(u->locked_shm, 1ul);
    KT_EXPECT_EQ(refcount_read(&u->usage), usage + 1);

    // Eight pages and no CAP_IPC_LOCK.
    const cred_fs_identity plain = {1000, 1000, 0, {}, 0};
    cred_fs_override = &plain;
    lim.rlim_cur = 8 * PAGE_SIZE;
    // One page is already charged and this rounds up to seven, exactly reaching eight; one more
    // byte would need a ninth page.
    const int within = user_shm_lock(7 * PAGE_SIZE - 1, u);
    const int over = user_shm_lock(1, u);
    const int huge = user_shm_lock(0xffffffff, u); // must not round up to nothing
    cred_fs_override = nullptr;
    KT_EXPECT_EQ(within, 1);
    KT_EXPECT_EQ(over, 0);
    KT_EXPECT_EQ(huge, 0);
    KT_EXPECT_EQ(u->locked_shm, 8ul);
    // The capability passes the limit.
    KT_EXPECT_EQ(user_shm_lock(PAGE_SIZE, u), 1);
    KT_EXPECT_EQ(u->locked_shm, 9ul);

    // Sizes repeat the successful charges: 1 + 7 + 1 pages take nine back to zero.
    user_shm_unlock(PAGE_SIZE, u);
    user_shm_unlock(7 * PAGE_SIZE - 1, u);
    user_shm_unlock(1, u);
    KT_EXPECT_EQ(u->locked_shm, 0ul);
    KT_EXPECT_EQ(refcount_read(&u->usage), usage);
    lim = saved;
    uid_struct_put(u);
}
