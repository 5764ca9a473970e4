// The commit's state: requests from the log, garbage collection and the
// shrinker. Each test-and-change is one step with no sleep in between
// (uniprocessor, no preemption).
#include "ubifs.h"
#include <morvu/sched.h>
#include <morvu/kthread.h>
#include <morvu/wait.h>
#include <morvu/slab.h>

// Asks the background thread for a commit and returns without waiting. The request is taken only
// from COMMIT_IDLE; if a commit is already requested, needed or running, or the state is broken,
// the call changes nothing. ubifs_background_thread later finds COMMIT_BG_REQUESTED and runs
// commit_do.
void ubifs_commit_request_bg(ubifs_fs_info *c)
{
    if (c->cmt_state != COMMIT_IDLE)
        return;
    c->cmt_state = COMMIT_BG_REQUESTED;
    // The flag has to be set as well as the thread woken, because the thread tests the flag and
    // goes back to sleep if it is clear. Without a thread the request stays in cmt_state until a
    // caller of ubifs_commit_run serves it.
    if (c->bgt_task && !c->bgt_wakeup_pending) {
        c->bgt_wakeup_pending = 1;
        wake_up_process(c->bgt_task);
    }
}

// Raises the urgency of a commit but neither starts one nor wakes the thread. Needed,
// running-needed and broken states stay as they are, so a broken state cannot be turned back into
// a request here.
void ubifs_commit_require(ubifs_fs_info *c)
{
    switch (c->cmt_state) {
    case COMMIT_IDLE:
    case COMMIT_BG_REQUESTED:
        c->cmt_state = COMMIT_NEEDED;
        break;
    case COMMIT_RUNNING_BG:
        c->cmt_state = COMMIT_RUNNING_NEEDED;
        break;
    default:
        break;
    }
}

// Changes the state as well as answering: a mere background request becomes COMMIT_NEEDED. The
// answer is 0 while a commit is idle, running or broken.
int ubifs_commit_gc_should(ubifs_fs_info *c)
{
    if (c->cmt_state == COMMIT_BG_REQUESTED)
        c->cmt_state = COMMIT_NEEDED;
    return c->cmt_state == COMMIT_NEEDED;
}

namespace {

bool commit_running(const ubifs_fs_info *c)
{
    return c->cmt_state == COMMIT_RUNNING_BG || c->cmt_state == COMMIT_RUNNING_NEEDED;
}

// Sleeps until the running commit ended. A commit that failed is reported:
// the caller's data was not committed.
int commit_wait(ubifs_fs_info *c)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        // The task joins the queue before it tests the state. With the two swapped, a commit_end
        // between test and sleep would wake nobody and this task could sleep on.
        prepare_to_wait(&c->cmt_wq, &wait, TASK_UNINTERRUPTIBLE);
        if (!commit_running(c))
            break;
        schedule();
    }
    finish_wait(&c->cmt_wq, &wait);
    return c->cmt_state == COMMIT_BROKEN ? -EROFS : 0;
}

// Tells commit_do whether it can finish without writing. Mounting and remounting read-write force
// a full commit even if both trees are clean.
bool nothing_to_commit(ubifs_fs_info *c)
{
    if (c->mount_in_progress || c->remounting_rw)
        return false;
    if (c->zroot.znode && ubifs_zn_dirty(c->zroot.znode))
        return false;
    if (c->lpt_root && (c->lpt_root->flags & (1UL << DIRTY_CNODE)))
        return false;
    // A changed node is expected to make its tree's root dirty too, so with both roots clean the
    // dirty counts have to be 0.
    ubifs_assert(c, atomic_read(&c->dirty_zn_cnt) == 0);
    ubifs_assert(c, c->dirty_pn_cnt == 0);
    ubifs_assert(c, c->dirty_nn_cnt == 0);
    return true;
}

// The state is stored before the wakeup because commit_wait tests it again when it wakes. Callers
// pass COMMIT_IDLE or COMMIT_BROKEN; a running state would send the waiters back to sleep.
void commit_end(ubifs_fs_info *c, int state)
{
    c->cmt_state = state;
    wake_up_all(&c->cmt_wq);
}

// Copies the result of the commit into the in-memory master node, in little-endian form. The index
// root and the LEB totals come from the caller's snapshots of phase one, not from the live fields,
// which journal writers may have moved on since.
void master_fill(ubifs_fs_info *c, int new_ltail_lnum, const zbranch *zroot, const ubifs_lprops_stats *lst)
{
    ubifs_mst_node *m = c->master_node;
    m->cmt_no = cpu_to_le64(c->cmt_no);
    m->log_lnum = cpu_to_le32(static_cast<u32>(new_ltail_lnum));
    m->root_lnum = cpu_to_le32(static_cast<u32>(zroot->lnum));
    m->root_offs = cpu_to_le32(static_cast<u32>(zroot->offs));
    m->root_len = cpu_to_le32(static_cast<u32>(zroot->len));
    m->ihead_lnum = cpu_to_le32(static_cast<u32>(c->ihead_lnum));
    m->ihead_offs = cpu_to_le32(static_cast<u32>(c->ihead_offs));
    m->index_size = cpu_to_le64(c->bi.old_idx_sz);
    m->lpt_lnum = cpu_to_le32(static_cast<u32>(c->lpt_lnum));
    m->lpt_offs = cpu_to_le32(static_cast<u32>(c->lpt_offs));
    m->nhead_lnum = cpu_to_le32(static_cast<u32>(c->nhead_lnum));
    m->nhead_offs = cpu_to_le32(static_cast<u32>(c->nhead_offs));
    m->ltab_lnum = cpu_to_le32(static_cast<u32>(c->ltab_lnum));
    m->ltab_offs = cpu_to_le32(static_cast<u32>(c->ltab_offs));
    m->lsave_lnum = cpu_to_le32(static_cast<u32>(c->lsave_lnum));
    m->lsave_offs = cpu_to_le32(static_cast<u32>(c->lsave_offs));
    m->lscan_lnum = cpu_to_le32(static_cast<u32>(c->lscan_lnum));
    m->empty_lebs = cpu_to_le32(static_cast<u32>(lst->empty_lebs));
    m->idx_lebs = cpu_to_le32(static_cast<u32>(lst->idx_lebs));
    m->total_free = cpu_to_le64(static_cast<u64>(lst->total_free));
    m->total_dirty = cpu_to_le64(static_cast<u64>(lst->total_dirty));
    m->total_used = cpu_to_le64(static_cast<u64>(lst->total_used));
    m->total_dead = cpu_to_le64(static_cast<u64>(lst->total_dead));
    m->total_dark = cpu_to_le64(static_cast<u64>(lst->total_dark));
    // The other flag bits have to survive, so the word is read, changed in one bit and stored
    // back.
    u32 flags = le32_to_cpu(m->flags);
    if (c->no_orphans)
        flags |= UBIFS_MST_NO_ORPHS;
    else
        flags &= ~UBIFS_MST_NO_ORPHS;
    m->flags = cpu_to_le32(flags);
}

// The commit itself, entered with commit_sem held for writing and the
// state running; releases commit_sem.
int commit_do(ubifs_fs_info *c)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    // True as long as commit_sem is held; out_fail uses it to decide whether the semaphore still
    // has to be released.
    bool phase_one = true;
    int err, new_ltail_lnum = 0, old_ltail_lnum;
    zbranch zroot = {};
    ubifs_lprops_stats lst;

    if (c->ro_error) {
        err = -EROFS;
        goto out_fail;
    }
    if (nothing_to_commit(c)) {
        up_write(&c->commit_sem);
        commit_end(c, COMMIT_IDLE);
        return 0;
    }
    // Buffered journal data is flushed while commit_sem is held for writing, before the commit
    // start calls fix what this commit covers. Each buffer is flushed under its own io_mutex.
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
        mutex_lock(&wbuf->io_mutex);
        err = ubifs_wbuf_flush(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err)
            goto out_fail;
    }
    err = ubifs_lprops_check(c);
    if (err)
        goto out_fail;
    // The number is raised before the start calls, and master_fill later stores this new value. A
    // commit with nothing to do returned earlier and uses up no number.
    c->cmt_no++;

    // Each start step runs only if the one before it succeeded, so err keeps the first failure.
    // new_ltail_lnum and zroot are filled here and used again in phase two.
    err = ubifs_gc_commit_start(c);
    if (!err)
        err = ubifs_log_commit_start(c, &new_ltail_lnum);
    if (!err)
        err = ubifs_idx_commit_start(c, &zroot);
    if (!err)
        err = ubifs_lpt_commit_begin(c);
    if (!err)
        err = ubifs_orphan_commit_start(c);
    if (err)
        goto out_fail;
    // The totals are copied before commit_sem is released, so that they describe the same moment
    // as the index and LPT being committed.
    ubifs_lprops_stats_get(c, &lst);
    // Journal writers proceed from here on.
    up_write(&c->commit_sem);
    phase_one = false;

    err = ubifs_idx_commit_end(c);
    if (!err)
        err = ubifs_lpt_commit_write(c);
    if (!err)
        err = ubifs_orphan_commit_end(c);
    if (!err)
        err = ubifs_old_index_check(c);
    if (err)
        goto out_fail;

    mutex_lock(&c->log_mutex);
    master_fill(c, new_ltail_lnum, &zroot, &lst);
    // The old log tail is remembered before ubifs_log_commit_end is given the new one, as
    // ubifs_log_commit_done needs the old value.
    old_ltail_lnum = c->ltail_lnum;
    mutex_unlock(&c->log_mutex);
    err = ubifs_log_commit_end(c, new_ltail_lnum);
    if (!err)
        err = ubifs_log_commit_done(c, old_ltail_lnum);
    if (!err)
        err = ubifs_gc_commit_end(c);
    if (!err)
        err = ubifs_lpt_commit_finish(c);
    if (err)
        goto out_fail;
    commit_end(c, COMMIT_IDLE);
    return 0;

out_fail:
    if (phase_one)
        up_write(&c->commit_sem);
    ubifs_err(c, "commit failed, error %d", err);
    // Waiters are woken with COMMIT_BROKEN and get -EROFS from commit_wait, while the caller of
    // this commit gets the original error. No function here leads out of the broken state.
    commit_end(c, COMMIT_BROKEN);
    ubifs_enter_ro_mode(c, err);
    return err;
}

} // namespace

// Returns once a commit has ended, either one run here or one already under way that this call
// joined. Idle, requested and needed states all lead to a new commit.
int ubifs_commit_run(ubifs_fs_info *c)
{
    // This first look lets callers join a running commit without queueing for commit_sem, which
    // that commit holds during its first phase.
    switch (c->cmt_state) {
    case COMMIT_BROKEN:
        return -EROFS;
    case COMMIT_RUNNING_BG:
        c->cmt_state = COMMIT_RUNNING_NEEDED;
        return commit_wait(c);
    case COMMIT_RUNNING_NEEDED:
        return commit_wait(c);
    default:
        break;
    }
    down_write(&c->commit_sem);
    // down_write may have slept, so the state is tested again. If a commit is running now, it has
    // already released commit_sem, and this caller releases it too before waiting so that journal
    // writers are not held up.
    switch (c->cmt_state) {
    case COMMIT_BROKEN:
        up_write(&c->commit_sem);
        return -EROFS;
    case COMMIT_RUNNING_BG:
        c->cmt_state = COMMIT_RUNNING_NEEDED;
        up_write(&c->commit_sem);
        return commit_wait(c);
    case COMMIT_RUNNING_NEEDED:
        up_write(&c->commit_sem);
        return commit_wait(c);
    default:
        c->cmt_state = COMMIT_RUNNING_NEEDED;
        return commit_do(c);
    }
}

// Flushes write-buffers whose timers fired and runs background commits.
int ubifs_background_thread(void *info)
{
    auto *c = static_cast<ubifs_fs_info *>(info);
    ubifs_msg(c, "background thread \"%s\" started, PID %d", c->bgt_name, get_current()->pid);
    for (;;) {
        if (kthread_should_stop())
            break;
        // The task state is set before the flag and the stop request are tested. A wakeup that
        // arrives after the tests makes the task runnable again, and schedule then returns instead
        // of sleeping through it.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!c->bgt_wakeup_pending) {
            if (kthread_should_stop())
                break;
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        // Cleared before the work starts, so a request that arrives during the sync or the commit
        // sets it again and causes another round.
        c->bgt_wakeup_pending = 0;
        int err = ubifs_wbufs_timed_sync(c);
        if (err)
            ubifs_enter_ro_mode(c, err);
        if (c->cmt_state == COMMIT_BG_REQUESTED || c->cmt_state == COMMIT_NEEDED) {
            down_write(&c->commit_sem);
            // The state may have changed while the thread waited for commit_sem, for example
            // because ubifs_commit_run did the commit; then only the semaphore is released. The
            // result of commit_do is dropped because it records a failure itself.
            if (c->cmt_state == COMMIT_NEEDED) {
                c->cmt_state = COMMIT_RUNNING_NEEDED;
                (void)commit_do(c);
            } else if (c->cmt_state == COMMIT_BG_REQUESTED) {
                c->cmt_state = COMMIT_RUNNING_BG;
                (void)commit_do(c);
            } else {
                up_write(&c->commit_sem);
            }
        }
        cond_resched();
    }
    __set_current_state(TASK_RUNNING);
    ubifs_msg(c, "background thread \"%s\" stops", c->bgt_name);
    return 0;
}

// Remembers place, level and sequence number of the current index root for the next
// ubifs_old_index_check. Level and number are read from the node on flash; if that fails, the
// former values stay.
int ubifs_old_index_check_save(ubifs_fs_info *c)
{
    // GFP_NOFS keeps memory reclaim from entering file system code, as this runs inside a commit.
    auto *idx = static_cast<ubifs_idx_node *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    if (!idx)
        return -ENOMEM;
    const zbranch *zroot = &c->zroot;
    int err = ubifs_node_read_flash(c, idx, UBIFS_IDX_NODE, zroot->len, zroot->lnum, zroot->offs);
    if (!err) {
        c->old_zroot = *zroot;
        c->old_zroot_level = le16_to_cpu(idx->level);
        c->old_zroot_sqnum = le64_to_cpu(idx->ch.sqnum);
    }
    kfree(idx);
    return err;
}

namespace {

// What a parent demands of a child: level exactly one lower, smaller sequence number, and keys
// from lower up to upper.
struct old_idx_bounds {
    int level;                // the parent's level
    unsigned long long sqnum; // the parent's sequence number
    ubifs_key lower;
    ubifs_key upper;
};

// Branches are laid end to end, each made of the fixed part, the key and the hash, so branch n
// starts at n times that sum. The key follows the fixed part.
ubifs_key branch_key(const ubifs_fs_info *c, const ubifs_idx_node *idx, int n)
{
    ubifs_key key;
    const u8 *br = idx->branches + n * (UBIFS_BRANCH_SZ + c->key_len + c->hash_len);
    key_read(br + UBIFS_BRANCH_SZ, &key);
    return key;
}

const ubifs_branch *branch_at(const ubifs_fs_info *c, const ubifs_idx_node *idx, int n)
{
    return reinterpret_cast<const ubifs_branch *>(idx->branches + n * (UBIFS_BRANCH_SZ + c->key_len + c->hash_len));
}

// Depth-first, left to right; the depth is bounded by the root's level.
int old_idx_walk(ubifs_fs_info *c, int lnum, int offs, int len, const old_idx_bounds *b, const ubifs_idx_node *parent,
                 int iip)
{
    // Tested before the read because the buffer holds max_idx_node_sz bytes.
    if (len < UBIFS_IDX_NODE_SZ || len > c->max_idx_node_sz) {
        ubifs_err(c, "failed, error %d", 1);
        return -EINVAL;
    }
    auto *idx = static_cast<ubifs_idx_node *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    if (!idx)
        return -ENOMEM;
    int err = ubifs_node_read_flash(c, idx, UBIFS_IDX_NODE, len, lnum, offs);
    if (err) {
        kfree(idx);
        return err;
    }
    int cnt = le16_to_cpu(idx->child_cnt), level = le16_to_cpu(idx->level);
    unsigned long long sqnum = le64_to_cpu(idx->ch.sqnum);
    int bad = 0;
    if (cnt < 1 || cnt > c->fanout) {
        bad = 1;
    } else if (!parent && level != c->old_zroot_level) {
        bad = 2;
    } else if ((!parent && sqnum != c->old_zroot_sqnum) || level != b->level - 1) {
        bad = 3;
    } else if (sqnum >= b->sqnum) {
        // Children are written before their parents.
        bad = 4;
    } else {
        // First and last key are compared with the bounds. The last may equal upper only for
        // hashed keys: different names can share a hash, and such a run may continue in the next
        // child.
        ubifs_key first = branch_key(c, idx, 0), last = branch_key(c, idx, cnt - 1);
        int cmp = keys_cmp(&last, &b->upper);
        if (keys_cmp(&first, &b->lower) < 0)
            bad = 5;
        else if (cmp > 0)
            bad = 6;
        else if (cmp == 0 && !is_hash_key(c, &last))
            bad = 7;
    }
    if (bad) {
        ubifs_err(c, "dumping index node (iip=%d)", iip);
        ubifs_node_dump(c, idx);
        if (parent) {
            ubifs_err(c, "dumping parent index node");
            ubifs_node_dump(c, parent);
        }
        ubifs_err(c, "failed, error %d", bad);
        kfree(idx);
        return -EINVAL;
    }
    // Level 0 nodes are not followed further. The node stays allocated during the recursion
    // because a failing child dumps it as its parent.
    for (int i = 0; level > 0 && i < cnt && !err; i++) {
        const ubifs_branch *br = branch_at(c, idx, i);
        // A child's range ends at the next branch's key. With keys 10, 20, 30 and an upper bound
        // of 40, child 1 gets 20 to 30 and child 2 gets 30 to 40.
        old_idx_bounds cb = {level, sqnum, branch_key(c, idx, i), i + 1 < cnt ? branch_key(c, idx, i + 1) : b->upper};
        err = old_idx_walk(c, static_cast<int>(le32_to_cpu(br->lnum)), static_cast<int>(le32_to_cpu(br->offs)),
                           static_cast<int>(le32_to_cpu(br->len)), &cb, idx, i);
    }
    kfree(idx);
    return err;
}

} // namespace

// Walks the index saved by the previous check, then saves the current root for the next. Does
// nothing unless index checking is switched on.
int ubifs_old_index_check(ubifs_fs_info *c)
{
    if (!ubifs_dbg_is_chk_index(c))
        return 0;
    old_idx_bounds root = {};
    // An imaginary parent lets the root pass the same tests as other nodes. A root of level 3 and
    // number 500 gets bounds of level 4 and number 501, and 3 is 4 - 1 and 500 is below 501.
    root.level = c->old_zroot_level + 1;
    root.sqnum = c->old_zroot_sqnum + 1;
    highest_ino_key(&root.upper, 0xFFFFFF00);
    int err = old_idx_walk(c, c->old_zroot.lnum, c->old_zroot.offs, c->old_zroot.len, &root, nullptr, 0);
    if (err)
        return err;
    return ubifs_old_index_check_save(c);
}
