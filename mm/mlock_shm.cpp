// Locked shared memory charged to its user under RLIMIT_MEMLOCK. One
// processor: the spin lock that serialises the count has nothing to do.
#include <morvu/mm.h>
#include <morvu/mmap.h>
#include <morvu/mm_types.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/task_mm.h>

namespace {

constexpr int RLIMIT_MEMLOCK_INDEX = 8;

unsigned long size_pages(size_t size) { return size / PAGE_SIZE + (size % PAGE_SIZE != 0); }

} // namespace

int user_shm_lock(size_t size, uid_accounting *user)
{
    // Rounded up without wrapping at the top of the size range.
    const unsigned long pages = size_pages(size);
    const unsigned long lim = task_rlimit(get_current(), RLIMIT_MEMLOCK_INDEX);
    if (lim != RLIM_INFINITY) {
        const unsigned long lim_pages = lim >> PAGE_SHIFT;
        const bool within = pages <= lim_pages && user->locked_shm <= lim_pages - pages;
        if (!within && !capable(CAP_IPC_LOCK))
            return 0;
    }
    (void)uid_struct_get(user);
    user->locked_shm += pages;
    return 1;
}

void user_shm_unlock(size_t size, uid_accounting *user)
{
    user->locked_shm -= size_pages(size);
    uid_struct_put(user);
}
