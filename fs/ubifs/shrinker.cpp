// Gives clean parts of the in-memory index of every mounted volume back
// under memory pressure, oldest first, and asks for a background commit
// when only dirty znodes are left. Reclaim never waits here: every lock
// is only tried.
#include "ubifs.h"
#include <morvu/sched.h>
#include <morvu/shrinker.h>
#include <morvu/spinlock.h>
#include <morvu/timekeeping.h>

namespace {

// Number of the latest run, changed under ubifs_mounted_lock. Zero is skipped when the counter
// wraps, because a newly allocated volume has zero in its own field and would look already
// visited.
constinit unsigned int shrinker_run_no;

// Walks the tree level by level from the root and frees old clean znodes. A znode goes together
// with its subtree, so the count returned can exceed nr.
long tree_shrink(ubifs_fs_info *c, long nr, int age, bool *contention)
{
    ubifs_assert(c, mutex_is_locked(&c->umount_mutex));
    ubifs_assert(c, mutex_is_locked(&c->tnc_mutex));
    if (!c->zroot.znode || atomic_read(&c->clean_zn_cnt) == 0)
        return 0;
    s64 now = ktime_get_seconds();
    long total = 0;
    znode *zprev = nullptr;
    znode *zn = ubifs_znode_levelorder_next(c, c->zroot.znode, nullptr);
    while (zn && total < nr && atomic_read(&c->clean_zn_cnt) > 0) {
        // The age test below measures the distance in both directions, so an access time ahead of
        // the clock counts too. With age 0 a clean znode passes whatever its time.
        if (zn->cnext) {
            // On the commit list: the commit owns it.
            *contention = true;
        } else if (!ubifs_zn_dirty(zn) && (now - zn->access_time >= age || zn->access_time - now >= age)) {
            // The link from above is cleared first, so that later walks can't reach the freed
            // memory.
            if (zn->parent)
                zn->parent->zbranch[zn->iip].znode = nullptr;
            else
                c->zroot.znode = nullptr;
            long freed = ubifs_znode_subtree_free(c, zn);
            atomic_sub(static_cast<int>(freed), &ubifs_global_clean_zn_cnt);
            atomic_sub(static_cast<int>(freed), &c->clean_zn_cnt);
            total += freed;
            // zn is gone, so the walk resumes from the znode before it, which in level order can't
            // lie inside the freed subtree. After the root is freed this is null, and the check
            // below ends the loop.
            zn = zprev;
        }
        if (!c->zroot.znode)
            break;
        zprev = zn;
        zn = ubifs_znode_levelorder_next(c, c->zroot.znode, zn);
        cond_resched();
    }
    return total;
}

long trees_shrink(long nr, int age, bool *contention)
{
    long freed = 0;
    spin_lock(&ubifs_mounted_lock);
    unsigned int run_no = ++shrinker_run_no;
    if (!run_no)
        run_no = shrinker_run_no = 1;
    list_head *p = ubifs_mounted_list.next;
    while (p != &ubifs_mounted_list && freed < nr) {
        ubifs_fs_info *c = list_entry(p, ubifs_fs_info, infos_list);
        // Visited volumes move to the tail, so meeting this run's number means the list has gone
        // full circle.
        if (c->shrinker_run_no == run_no)
            break;
        if (!mutex_trylock(&c->umount_mutex)) {
            *contention = true;
            p = p->next;
            continue;
        }
        if (!mutex_trylock(&c->tnc_mutex)) {
            mutex_unlock(&c->umount_mutex);
            *contention = true;
            p = p->next;
            continue;
        }
        // tree_shrink may reschedule, which a spinlock forbids. Holding umount_mutex keeps the
        // volume on the list meanwhile.
        spin_unlock(&ubifs_mounted_lock);
        c->shrinker_run_no = run_no;
        freed += tree_shrink(c, nr - freed, age, contention);
        mutex_unlock(&c->tnc_mutex);
        spin_lock(&ubifs_mounted_lock);
        // The successor is read before the move; afterwards it would be the list head and the loop
        // would end early.
        p = p->next;
        list_move_tail(&c->infos_list, &ubifs_mounted_list);
        mutex_unlock(&c->umount_mutex);
    }
    spin_unlock(&ubifs_mounted_lock);
    return freed;
}

unsigned long commit_kick()
{
    spin_lock(&ubifs_mounted_lock);
    // The first pass looks for a commit already under way on some volume, which will make znodes
    // clean by itself. The second asks the first suitable volume for one and moves it to the tail,
    // so that the next request favours another.
    for (int pass = 0; pass < 2; pass++) {
        ubifs_fs_info *c;
        list_for_each_entry(c, &ubifs_mounted_list, infos_list) {
            if (!mutex_trylock(&c->umount_mutex)) {
                spin_unlock(&ubifs_mounted_lock);
                return shrinker_scan_stop;
            }
            if (!atomic_read(&c->dirty_zn_cnt) || c->cmt_state == COMMIT_BROKEN || c->ro_mount || c->ro_error) {
                mutex_unlock(&c->umount_mutex);
                continue;
            }
            if (c->cmt_state != COMMIT_IDLE) {
                mutex_unlock(&c->umount_mutex);
                spin_unlock(&ubifs_mounted_lock);
                return shrinker_scan_stop;
            }
            if (pass == 0) {
                mutex_unlock(&c->umount_mutex);
                continue;
            }
            list_move_tail(&c->infos_list, &ubifs_mounted_list);
            ubifs_commit_request_bg(c);
            mutex_unlock(&c->umount_mutex);
            spin_unlock(&ubifs_mounted_lock);
            return shrinker_scan_stop;
        }
    }
    spin_unlock(&ubifs_mounted_lock);
    return 0;
}

} // namespace

unsigned long ubifs_tnc_shrink_count(shrinker *, shrink_control *)
{
    int n = atomic_read(&ubifs_global_clean_zn_cnt);
    // A counter caught below zero is reported as 1, since 0 would say there is nothing to scan.
    return n >= 0 ? static_cast<unsigned long>(n) : 1;
}

unsigned long ubifs_tnc_shrink_scan(shrinker *, shrink_control *sc)
{
    long nr = static_cast<long>(sc->nr_to_scan);
    if (!atomic_read(&ubifs_global_clean_zn_cnt))
        return commit_kick();
    bool contention = false;
    // Three rounds lower the age from 20 seconds to 5 to 0, each asking for the remainder: with nr
    // 128 and 100 freed here, the next round wants 28.
    long freed = trees_shrink(nr, 20, &contention);
    if (freed >= nr)
        return static_cast<unsigned long>(freed);
    freed += trees_shrink(nr - freed, 5, &contention);
    if (freed >= nr)
        return static_cast<unsigned long>(freed);
    freed += trees_shrink(nr - freed, 0, &contention);
    if (!freed && contention)
        return shrinker_scan_stop;
    return static_cast<unsigned long>(freed);
}

constinit shrinker ubifs_tnc_shrinker = {
    .count_objects = ubifs_tnc_shrink_count,
    .scan_objects = ubifs_tnc_shrink_scan,
    .batch = 0,
    .seeks = 2,
    .flags = 0,
    .list = {nullptr, nullptr},
    .id = 0,
    .nr_deferred = nullptr,
};
