// Wear levelling: every tracked PEB has one entry, kept in the used, free,
// scrub or erroneous tree (by erase counter, then PEB number), in the
// protection queue, or held by a work. Erase works turn released PEBs into
// free ones; the wear-levelling work moves data from little-worn or
// bit-flipping PEBs into well-worn free ones. Works run in the background
// thread or in callers that need a free PEB now.
#include "ubi.h"
#include <morvu/bug.h>
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

// Decides which PEB is handed out, erased or moved next, so that erase counters stay close
// together. ubi_wl_get_peb takes a PEB from the free tree and parks it in the protection queue;
// ubi_wl_put_peb removes it from wherever it is tracked and queues an erase work. wl_erase_now
// returns it to the free tree, advances the protection queue and may request a wear-levelling
// work. Running works hold work_sem for reading, so taking it for writing waits for them. During a
// move, wl_move_from and wl_move_to are the only record of where the two entries are.
static int self_check_ec(ubi_device *ubi, int pnum, int ec);
static int self_check_in_wl_tree(const ubi_device *ubi, const ubi_wl_entry *e, const rb_root *root);
static int self_check_in_pq(const ubi_device *ubi, const ubi_wl_entry *e);
static int schedule_erase(ubi_device *ubi, ubi_wl_entry *e, int vol_id, int lnum, int torture, int nested);
static int wl_erase_now(ubi_device *ubi, ubi_wl_work *wl_wrk);

static ubi_wl_entry *wl_entry_alloc()
{
    return static_cast<ubi_wl_entry *>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
}

// Clearing the lookup slot is what tells ubi_wl_put_peb and the scrub functions that the PEB is no
// longer tracked. The entry must already be out of its tree or list, since nothing is unlinked
// here.
static void wl_entry_destroy(ubi_device *ubi, ubi_wl_entry *e)
{
    ubi->wl_lookup[e->pnum] = nullptr;
    kmem_cache_free(ubi_wl_entry_slab, e);
}

// The PEB number breaks ties between equal erase counters, so each entry has a distinct place. An
// entry's counter must not change while it is in a tree, or later searches would take the wrong
// branch.
void wl_tree_add(ubi_wl_entry *e, rb_root *root)
{
    rb_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_wl_entry *e1 = rb_entry(parent, ubi_wl_entry, link.rb);
        if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum))
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&e->link.rb, parent, p);
    rb_insert_color(&e->link.rb, root);
}

// Searches with the entry's own counter and number rather than scanning the tree. Finding the same
// PEB number under a different entry counts as not present.
int in_wl_tree(const ubi_wl_entry *e, const rb_root *root)
{
    const rb_node *p = root->rb_node;
    while (p) {
        const ubi_wl_entry *e1 = rb_entry(p, ubi_wl_entry, link.rb);
        if (e->pnum == e1->pnum)
            return e == e1;
        if (e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum))
            p = p->rb_left;
        else
            p = p->rb_right;
    }
    return 0;
}

static void wl_tree_remove(const ubi_device *ubi, ubi_wl_entry *e, rb_root *root)
{
    (void)self_check_in_wl_tree(ubi, e, root);
    rb_erase(&e->link.rb, root);
}

// Both helpers need a non-empty tree: for an empty one rb_first and rb_last give null, and
// rb_entry only does pointer arithmetic on it. Callers test the root first.
static ubi_wl_entry *wl_first(const rb_root *root) { return rb_entry(rb_first(root), ubi_wl_entry, link.rb); }
static ubi_wl_entry *wl_last(const rb_root *root) { return rb_entry(rb_last(root), ubi_wl_entry, link.rb); }

// Adds to the list just behind the head, the one served last. With the head at 0 that is list
// WL_PROT_LISTS - 1, so the entry stays protected until WL_PROT_LISTS more erasures have
// succeeded.
void prot_queue_add(ubi_device *ubi, ubi_wl_entry *e)
{
    int pq_tail = ubi->wl_protect_head - 1;
    if (pq_tail < 0)
        pq_tail = WL_PROT_LISTS - 1;
    list_add_tail(&e->link.list, &ubi->wl_protect_queue[pq_tail]);
}

// Membership is verified only when debug checks are on. Otherwise the caller must already know
// that the entry is in no tree and not held by a work, because list_del would act on whatever the
// link holds.
int prot_queue_remove(ubi_device *ubi, int pnum)
{
    ubi_wl_entry *e = ubi->wl_lookup[pnum];
    if (!e)
        return -ENODEV;
    if (self_check_in_pq(ubi, e))
        return -ENODEV;
    list_del(&e->link.list);
    return 0;
}

static bool in_prot_queue(const ubi_device *ubi, const ubi_wl_entry *e)
{
    for (int i = 0; i < WL_PROT_LISTS; i++)
        ubi_list_each(p, &ubi->wl_protect_queue[i], ubi_wl_entry, link.list)
            if (p == e)
                return true;
    return false;
}

// Finds the most worn entry whose counter is below the tree's lowest plus diff. With counters 10,
// 40, 90 and 200 and diff 100 the limit is 110: the walk passes 40 and 90, turns back at 200, and
// returns 90. The lowest entry is the starting answer, so a non-empty tree gives a result.
ubi_wl_entry *wl_find_below(const rb_root *root, int diff)
{
    ubi_wl_entry *e = wl_first(root);
    const int max = e->ec + diff;
    const rb_node *p = root->rb_node;
    while (p) {
        ubi_wl_entry *e1 = rb_entry(const_cast<rb_node *>(p), ubi_wl_entry, link.rb);
        if (e1->ec >= max) {
            p = p->rb_left;
        } else {
            p = p->rb_right;
            e = e1;
        }
    }
    return e;
}

// Picks a well-worn target for data that is being moved, with WL_FREE_EC_SPAN keeping it from
// taking a PEB far more worn than the rest. The free tree must not be empty, and the caller has to
// put the entry back and restore the count if it does not use it.
ubi_wl_entry *get_peb_for_wl(ubi_device *ubi)
{
    ubi_wl_entry *e = wl_find_below(&ubi->wl_free, WL_FREE_EC_SPAN);
    wl_tree_remove(ubi, e, &ubi->wl_free);
    ubi->wl_free_count--;
    return e;
}

// Moves the head list of the protection queue into the used tree and
// advances the head: called after each completed erasure.
static void serve_prot_queue(ubi_device *ubi)
{
    int count;
repeat:
    count = 0;
    list_head *head = &ubi->wl_protect_queue[ubi->wl_protect_head];
    while (!list_empty(head)) {
        ubi_wl_entry *e = list_entry(head->next, ubi_wl_entry, link.list);
        list_del(&e->link.list);
        wl_tree_add(e, &ubi->wl_used);
        // Yields after each batch so that a long list does not hog the CPU. The count restarts and
        // the same list goes on; the head moves only once the list is empty.
        if (++count == WL_PROT_BATCH) {
            cond_resched();
            goto repeat;
        }
    }
    ubi->wl_protect_head = (ubi->wl_protect_head + 1) % WL_PROT_LISTS;
}

static void wake_bg(ubi_device *ubi)
{
    // When the thread is absent or disabled, the work just waits in the list until do_work or
    // ubi_wl_flush is called from elsewhere.
    if (ubi->bg_thread && ubi->bg_thread_enabled && !ubi_dbg_is_bgt_disabled(ubi))
        wake_up_process(ubi->bg_thread);
}

// For callers that already hold work_sem, such as a running work. Taking the semaphore again could
// deadlock: a second read lock waits behind a queued writer, and ubi_wl_check_bitflips itself
// holds it for writing. These callers pass nested = 1 to the functions below.
static void __schedule_ubi_work(ubi_device *ubi, ubi_wl_work *wrk)
{
    list_add_tail(&wrk->link, &ubi->work_list);
    ubi_assert(ubi->work_count >= 0);
    ubi->work_count++;
    wake_bg(ubi);
}

static void schedule_ubi_work(ubi_device *ubi, ubi_wl_work *wrk)
{
    down_read(&ubi->work_sem);
    __schedule_ubi_work(ubi, wrk);
    up_read(&ubi->work_sem);
}

// Runs the oldest work, if there is one, and returns 0 for an empty list as well as for success,
// so a caller that needs a PEB has to look at the free tree again.
int do_work(ubi_device *ubi)
{
    cond_resched();
    down_read(&ubi->work_sem);
    if (list_empty(&ubi->work_list)) {
        up_read(&ubi->work_sem);
        return 0;
    }
    ubi_wl_work *wrk = list_entry(ubi->work_list.next, ubi_wl_work, link);
    list_del(&wrk->link);
    ubi->work_count--;
    ubi_assert(ubi->work_count >= 0);
    // work_sem stays held while the work runs, which is what lets ubi_wl_flush wait for works
    // already taken off the list. The work frees itself, so wrk must not be touched afterwards.
    int err = wrk->run(ubi, wrk, 0);
    if (err)
        ubi_log_error(ubi, "work failed with error code %d", err);
    up_read(&ubi->work_sem);
    return err;
}

static void shutdown_work(ubi_device *ubi)
{
    while (!list_empty(&ubi->work_list)) {
        ubi_wl_work *wrk = list_entry(ubi->work_list.next, ubi_wl_work, link);
        list_del(&wrk->link);
        // With shutdown set, the handlers only release their memory and do not touch the flash.
        wrk->run(ubi, wrk, 1);
        ubi->work_count--;
        ubi_assert(ubi->work_count >= 0);
    }
}

// Erases the PEB and writes its new erase counter back. The entry must be outside the trees,
// because its counter, and so its place in the order, changes here.
static int wl_erase_peb(ubi_device *ubi, ubi_wl_entry *e, int torture)
{
    int err = self_check_ec(ubi, e->pnum, e->ec);
    if (err)
        return -EINVAL;
    auto *ec_hdr = static_cast<ubi_ec_header *>(kzalloc((size_t)ubi->ec_hdr_unit, GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    err = ubi_io_sync_erase(ubi, e->pnum, torture);
    if (err < 0)
        goto out_free;
    {
        // A result of zero or more from the erase is the number to add to the counter: 100 with a
        // result of 3 becomes 103. The sum is made in 64 bits so that the limit test comes before
        // any int overflow.
        const u64 ec = (u64)e->ec + (u64)err;
        if (ec > UBI_EC_MAX) {
            ubi_log_error(ubi, "erase counter overflow at PEB %d, EC %llu", e->pnum, (unsigned long long)ec);
            err = -EINVAL;
            goto out_free;
        }
        ec_hdr->ec.set(ec);
        err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
        if (err)
            goto out_free;
        // The counter in memory moves only after the header is written, so a failed write leaves
        // the entry with its old value.
        e->ec = (int)ec;
        if (e->ec > ubi->max_ec)
            ubi->max_ec = e->ec;
    }
out_free:
    kfree(ec_hdr);
    return err;
}

// Queues a wear-levelling work if there is a reason for one; wl_scheduled keeps a second one from
// being queued meanwhile. PEBs waiting for scrubbing are reason enough. Otherwise the least worn
// used PEB must trail the candidate free PEB by at least WL_EC_GAP_MIN.
int wl_request_work(ubi_device *ubi, int nested)
{
    if (ubi->wl_scheduled)
        return 0;
    if (RB_EMPTY_ROOT(&ubi->wl_scrub)) {
        if (RB_EMPTY_ROOT(&ubi->wl_used) || RB_EMPTY_ROOT(&ubi->wl_free))
            return 0;
        const ubi_wl_entry *e1 = wl_first(&ubi->wl_used);
        const ubi_wl_entry *e2 = wl_find_below(&ubi->wl_free, WL_FREE_EC_SPAN);
        if (!(e2->ec - e1->ec >= WL_EC_GAP_MIN))
            return 0;
    }
    // Set before the work is queued, as the work may run at once and clears the flag when it
    // finishes; setting it afterwards could leave it on with no work behind it.
    ubi->wl_scheduled = 1;
    auto *wrk = static_cast<ubi_wl_work *>(kzalloc(sizeof(ubi_wl_work), GFP_NOFS));
    if (!wrk) {
        ubi->wl_scheduled = 0;
        return -ENOMEM;
    }
    wrk->run = wear_leveling_worker;
    if (nested)
        __schedule_ubi_work(ubi, wrk);
    else
        schedule_ubi_work(ubi, wrk);
    return 0;
}

// Frees the work here and not in wl_erase_now, because that function is also given works built on
// the stack.
static int erase_worker(ubi_device *ubi, ubi_wl_work *wl_wrk, int shutdown)
{
    if (shutdown) {
        wl_entry_destroy(ubi, wl_wrk->entry);
        kfree(wl_wrk);
        return 0;
    }
    int ret = wl_erase_now(ubi, wl_wrk);
    kfree(wl_wrk);
    return ret;
}

// The work takes over the entry, which must already be out of its tree or list. On failure nothing
// was queued and the entry is still the caller's to track or destroy.
static int schedule_erase(ubi_device *ubi, ubi_wl_entry *e, int vol_id, int lnum, int torture, int nested)
{
    ubi_assert(e);
    auto *wl_wrk = static_cast<ubi_wl_work *>(kmalloc(sizeof(ubi_wl_work), GFP_NOFS));
    if (!wl_wrk)
        return -ENOMEM;
    wl_wrk->run = erase_worker;
    wl_wrk->entry = e;
    wl_wrk->vol_id = vol_id;
    wl_wrk->lnum = lnum;
    wl_wrk->torture = torture;
    if (nested)
        __schedule_ubi_work(ubi, wl_wrk);
    else
        schedule_ubi_work(ubi, wl_wrk);
    return 0;
}

// Erases a PEB now, with a work built on the stack.
static int do_sync_erase_entry(ubi_device *ubi, ubi_wl_entry *e, int vol_id, int lnum, int torture)
{
    ubi_wl_work wl_wrk{};
    wl_wrk.entry = e;
    wl_wrk.vol_id = vol_id;
    wl_wrk.lnum = lnum;
    wl_wrk.torture = torture;
    return wl_erase_now(ubi, &wl_wrk);
}

// Takes charge of the entry in all outcomes: it goes to the free tree, into a new erase work, or
// is destroyed. Callers must therefore not use it again, even after an error.
static int wl_erase_now(ubi_device *ubi, ubi_wl_work *wl_wrk)
{
    ubi_wl_entry *e = wl_wrk->entry;
    const int pnum = e->pnum;
    const int vol_id = wl_wrk->vol_id, lnum = wl_wrk->lnum;
    int err, available_consumed = 0;

    err = wl_erase_peb(ubi, e, wl_wrk->torture);
    if (!err) {
        wl_tree_add(e, &ubi->wl_free);
        ubi->wl_free_count++;
        // Completed erasures serve as the clock of the protection queue, so protection lasts for
        // an amount of erase activity rather than a span of time.
        serve_prot_queue(ubi);
        return wl_request_work(ubi, 1);
    }

    ubi_log_error(ubi, "failed to erase PEB %d, error %d", pnum, err);
    if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
        // Passing conditions: later, behind the other works.
        int err1 = schedule_erase(ubi, e, vol_id, lnum, 0, 1);
        if (err1) {
            wl_entry_destroy(ubi, e);
            err = err1;
            goto out_ro;
        }
        return err;
    }
    // From here on the PEB is no longer usable, so its entry goes. Only -EIO is taken as a sign of
    // a worn-out block; other errors turn the device read-only.
    wl_entry_destroy(ubi, e);
    if (err != -EIO)
        goto out_ro;

    // The PEB went bad.
    if (!ubi->may_have_bad) {
        ubi_log_error(ubi, "bad physical eraseblock %d detected", pnum);
        goto out_ro;
    }
    // A bad PEB is normally replaced from the reserve. If that is empty, one available PEB is
    // taken up front, and out_ro gives it back when marking fails.
    if (ubi->bad_reserve_pebs == 0) {
        if (ubi->available_pebs == 0) {
            ubi_log_error(ubi, "no reserved/available physical eraseblocks");
            goto out_ro;
        }
        ubi->available_pebs--;
        available_consumed = 1;
    }
    ubi_log_info(ubi, "mark PEB %d as bad", pnum);
    err = ubi_io_mark_bad(ubi, pnum);
    if (err)
        goto out_ro;

    // The reserve may have been refilled while the block was being marked. In that case the loss
    // is charged to the reserve and the available PEB is returned.
    if (ubi->bad_reserve_pebs > 0) {
        if (available_consumed) {
            ubi->available_pebs++;
            available_consumed = 0;
        }
        ubi->bad_reserve_pebs--;
    }
    ubi->bad_peb_count++;
    ubi->good_peb_count--;
    ubi_bad_reserve_target_update(ubi);
    if (available_consumed)
        ubi_log_warn(ubi, "no PEBs in the reserved pool, used an available PEB");
    else if (ubi->bad_reserve_pebs)
        ubi_log_info(ubi, "%d PEBs left in the reserve", ubi->bad_reserve_pebs);
    else
        ubi_log_warn(ubi, "last PEB from the reserve was used");
    return err;

out_ro:
    if (available_consumed)
        ubi->available_pebs++;
    ubi_enter_ro_mode(ubi);
    return err;
}

// Moves one LEB from a source e1 to a free target e2. Unless the move is cancelled, both entries
// leave their trees and are known only through wl_move_from and wl_move_to until the outcome
// decides where each one goes.
int wear_leveling_worker(ubi_device *ubi, ubi_wl_work *wrk, int shutdown)
{
    int err, scrubbing = 0, torture = 0, protect = 0, erroneous = 0;
    int erase_target = 0, vol_id = -1, lnum = -1;
    ubi_wl_entry *e1, *e2;
    ubi_vid_io_buf *vidb;

    // The work carries nothing this function needs, so it can go first, and a shutdown then has
    // nothing more to release.
    kfree(wrk);
    if (shutdown)
        return 0;
    vidb = ubi_vid_buffer_alloc_nofs(ubi);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_header *vid_hdr = vidb->hdr;

    // fm_eba_sem is taken before move_mutex. The mutex is held for the whole move, so
    // ubi_wl_put_peb can wait for its end by locking and unlocking it.
    down_read(&ubi->fm_eba_sem);
    mutex_lock(&ubi->move_mutex);
    ubi_assert(!ubi->wl_move_from && !ubi->wl_move_to);
    ubi_assert(!ubi->wl_move_to_put);

    if (RB_EMPTY_ROOT(&ubi->wl_free) || (RB_EMPTY_ROOT(&ubi->wl_used) && RB_EMPTY_ROOT(&ubi->wl_scrub)))
        goto out_cancel;

    if (!RB_EMPTY_ROOT(&ubi->wl_scrub)) {
        // Scrubbing skips the wear comparison, because data with bit flips has to be moved however
        // the counters stand.
        e1 = wl_first(&ubi->wl_scrub);
        e2 = get_peb_for_wl(ubi);
        wl_tree_remove(ubi, e1, &ubi->wl_scrub);
        scrubbing = 1;
    } else {
        e1 = wl_first(&ubi->wl_used);
        e2 = get_peb_for_wl(ubi);
        // The gap is tested again because the trees may have changed since the work was queued. If
        // it has shrunk, the target returns to the free tree and the source has not left its own.
        if (!(e2->ec - e1->ec >= WL_EC_GAP_MIN)) {
            wl_tree_add(e2, &ubi->wl_free);
            ubi->wl_free_count++;
            goto out_cancel;
        }
        wl_tree_remove(ubi, e1, &ubi->wl_used);
    }
    // From this point other functions can tell that these entries are in a move: a put of the
    // target only sets wl_move_to_put, and a scrub request for the source returns at once.
    ubi->wl_move_from = e1;
    ubi->wl_move_to = e2;

    err = ubi_io_read_vid_hdr(ubi, e1->pnum, vidb, 0);
    if (err && err != UBI_RD_FLIPS) {
        if (err == UBI_RD_EMPTY) {
            // Handed out, header not written yet: leave it alone.
            protect = 1;
            goto out_not_moved;
        }
        // Flipped bits in an otherwise empty header mean the PEB still needs scrubbing, so it goes
        // back to the scrub tree even if it came from the used one.
        if (err == UBI_RD_EMPTY_FLIPS) {
            scrubbing = 1;
            goto out_not_moved;
        }
        ubi_log_error(ubi, "error %d while reading VID header from PEB %d", err, e1->pnum);
        goto out_error;
    }
    vol_id = (int)vid_hdr->vol_id.value();
    lnum = (int)vid_hdr->lnum.value();

    err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vidb);
    if (err) {
        // The result codes say which side is at fault. A cancelled move puts the source under
        // protection so it is not picked again at once, a retry puts it up for scrubbing, and a
        // target error has the target erased with torture.
        if (err == UBI_MOVE_CANCEL) {
            protect = 1;
            goto out_not_moved;
        }
        if (err == UBI_MOVE_RETRY) {
            scrubbing = 1;
            goto out_not_moved;
        }
        if (err == UBI_MOVE_DST_FLIPS || err == UBI_MOVE_DST_RD_ERR || err == UBI_MOVE_DST_WR_ERR) {
            torture = 1;
            erase_target = 1;
            goto out_not_moved;
        }
        // An unreadable source is set aside in the erroneous tree, where it is not chosen for
        // moving again. Past erroneous_limit such failures count as a fault of the device, and the
        // worker ends in read-only mode.
        if (err == UBI_MOVE_SRC_RD_ERR) {
            if (ubi->erroneous_peb_count > ubi->erroneous_limit) {
                ubi_log_error(ubi, "too many erroneous eraseblocks (%d)", ubi->erroneous_peb_count);
                goto out_error;
            }
            erroneous = 1;
            goto out_not_moved;
        }
        if (err < 0)
            goto out_error;
        ubi_assert(0);
    }

    // Moved.
    if (scrubbing)
        ubi_log_info(ubi, "scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum, e2->pnum);
    ubi_vid_buffer_free(vidb);
    // If the LEB was released while it was being moved, its new PEB must not enter the used tree.
    // e2 then stays set, and the target is erased after the source.
    if (!ubi->wl_move_to_put) {
        wl_tree_add(e2, &ubi->wl_used);
        e2 = nullptr;
    }
    ubi->wl_move_from = ubi->wl_move_to = nullptr;
    ubi->wl_move_to_put = ubi->wl_scheduled = 0;

    err = do_sync_erase_entry(ubi, e1, vol_id, lnum, 0);
    if (err) {
        if (e2)
            wl_entry_destroy(ubi, e2);
        goto out_ro;
    }
    if (e2) {
        // Released during the move: erase it now.
        err = do_sync_erase_entry(ubi, e2, vol_id, lnum, 0);
        if (err)
            goto out_ro;
    }
    mutex_unlock(&ubi->move_mutex);
    up_read(&ubi->fm_eba_sem);
    return 0;

out_not_moved:
    // A target that failed leaves the source where it held data.
    if (protect) {
        prot_queue_add(ubi, e1);
    } else if (erroneous) {
        wl_tree_add(e1, &ubi->wl_erroneous);
        ubi->erroneous_peb_count++;
    } else if (scrubbing && !erase_target) {
        wl_tree_add(e1, &ubi->wl_scrub);
    } else {
        wl_tree_add(e1, &ubi->wl_used);
    }
    // A target that was not written is still erased and can be handed out directly.
    if (!erase_target) {
        wl_tree_add(e2, &ubi->wl_free);
        ubi->wl_free_count++;
    }
    ubi_assert(!ubi->wl_move_to_put);
    // Cleared before the erase below, whose success path calls wl_request_work; with wl_scheduled
    // still set, no follow-up work would be queued.
    ubi->wl_move_from = ubi->wl_move_to = nullptr;
    ubi->wl_scheduled = 0;
    ubi_vid_buffer_free(vidb);
    if (erase_target) {
        err = do_sync_erase_entry(ubi, e2, vol_id, lnum, torture);
        if (err)
            goto out_ro;
    } else {
        (void)wl_request_work(ubi, 1);
    }
    mutex_unlock(&ubi->move_mutex);
    up_read(&ubi->fm_eba_sem);
    return 0;

out_error:
    if (vol_id != -1)
        ubi_log_error(ubi, "error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id, lnum,
                      e2->pnum);
    else
        ubi_log_error(ubi, "error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
    ubi->wl_move_from = ubi->wl_move_to = nullptr;
    ubi->wl_move_to_put = ubi->wl_scheduled = 0;
    ubi_vid_buffer_free(vidb);
    // After an unexpected error neither PEB is trusted in a tree. Dropping both entries makes a
    // later ubi_wl_put_peb for them return quietly.
    wl_entry_destroy(ubi, e1);
    wl_entry_destroy(ubi, e2);
out_ro:
    ubi_enter_ro_mode(ubi);
    mutex_unlock(&ubi->move_mutex);
    up_read(&ubi->fm_eba_sem);
    ubi_assert(err != 0);
    return err < 0 ? err : -EIO;

out_cancel:
    ubi->wl_scheduled = 0;
    mutex_unlock(&ubi->move_mutex);
    up_read(&ubi->fm_eba_sem);
    ubi_vid_buffer_free(vidb);
    return 0;
}

// Returns a PEB number or a negative error, and on each path it returns with fm_eba_sem still held
// for reading, so releasing it falls to the caller.
int ubi_wl_get_peb(ubi_device *ubi)
{
    down_read(&ubi->fm_eba_sem);
    while (RB_EMPTY_ROOT(&ubi->wl_free)) {
        // No free PEB and no queued work means nothing can produce one, so waiting would be
        // endless.
        if (!ubi->work_count) {
            ubi_log_error(ubi, "no free eraseblocks");
            ubi_assert(list_empty(&ubi->work_list));
            return -ENOSPC;
        }
        // Run works here until one frees a PEB.
        while (RB_EMPTY_ROOT(&ubi->wl_free) && ubi->work_count) {
            int err = do_work(ubi);
            if (err)
                return err;
        }
        // Briefly drops the semaphore so that a waiting writer can get in. The free tree may have
        // changed by then, hence the outer loop's new test.
        up_read(&ubi->fm_eba_sem);
        down_read(&ubi->fm_eba_sem);
    }

    ubi_wl_entry *e;
    const ubi_wl_entry *first = wl_first(&ubi->wl_free), *last = wl_last(&ubi->wl_free);
    // When the counters lie close together any PEB will do, and the tree's root is the cheapest to
    // reach. With a wide spread the limit is half the span above the lowest: for a span of 200 and
    // a lowest counter of 10, below 110. That leaves the more worn PEBs for wear levelling.
    if (last->ec - first->ec < WL_FREE_EC_SPAN)
        e = rb_entry(ubi->wl_free.rb_node, ubi_wl_entry, link.rb);
    else
        e = wl_find_below(&ubi->wl_free, WL_FREE_EC_SPAN / 2);
    wl_tree_remove(ubi, e, &ubi->wl_free);
    ubi->wl_free_count--;
    // Protection keeps the PEB out of the used tree for a while, so it is not chosen as a move
    // source while its new owner is still writing to it.
    prot_queue_add(ubi, e);

    if (ubi_dbg_chk_io(ubi)) {
        int err = ubi_selfcheck_all_ff(ubi, e->pnum, ubi->vid_hdr_unit_offset,
                                       ubi->peb_bytes - ubi->vid_hdr_unit_offset);
        if (err) {
            ubi_log_error(ubi, "new PEB %d does not contain all 0xFF bytes", e->pnum);
            return err;
        }
    }
    return e->pnum;
}

// Takes the entry out of whichever place holds it; 1 when it came from
// the erroneous tree.
static int take_out(ubi_device *ubi, ubi_wl_entry *e, int *err)
{
    *err = 0;
    if (in_wl_tree(e, &ubi->wl_used)) {
        wl_tree_remove(ubi, e, &ubi->wl_used);
        return 0;
    }
    if (in_wl_tree(e, &ubi->wl_scrub)) {
        wl_tree_remove(ubi, e, &ubi->wl_scrub);
        return 0;
    }
    if (in_wl_tree(e, &ubi->wl_erroneous)) {
        wl_tree_remove(ubi, e, &ubi->wl_erroneous);
        ubi->erroneous_peb_count--;
        ubi_assert(ubi->erroneous_peb_count >= 0);
        return 1;
    }
    *err = prot_queue_remove(ubi, e->pnum);
    if (*err) {
        ubi_log_error(ubi, "PEB %d not found", e->pnum);
        ubi_enter_ro_mode(ubi);
    }
    return 0;
}

// Releases a PEB by queueing its erasure. It takes move_mutex and work_sem on some paths, so the
// caller must hold neither.
int ubi_wl_put_peb(ubi_device *ubi, int vol_id, int lnum, int pnum, int torture)
{
    int err;
    ubi_assert(pnum >= 0 && pnum < ubi->peb_total);
    down_read(&ubi->fm_protect);
retry:
    ubi_wl_entry *e = ubi->wl_lookup[pnum];
    if (!e) {
        // An error path dropped it and turned the device read-only.
        up_read(&ubi->fm_protect);
        return 0;
    }
    if (e == ubi->wl_move_from) {
        // Wait for the move to end, then look again.
        mutex_lock(&ubi->move_mutex);
        mutex_unlock(&ubi->move_mutex);
        goto retry;
    }
    // The worker owns the target until the move is over, so the release is only noted, and the
    // worker erases the PEB once the copy has succeeded.
    if (e == ubi->wl_move_to) {
        ubi_assert(!ubi->wl_move_to_put);
        ubi->wl_move_to_put = 1;
        up_read(&ubi->fm_protect);
        return 0;
    }
    // A PEB from the erroneous tree had read errors, so it is tortured during the erase to find
    // out whether it can still be used.
    if (take_out(ubi, e, &err))
        torture = 1;
    if (err) {
        up_read(&ubi->fm_protect);
        return err;
    }
    err = schedule_erase(ubi, e, vol_id, lnum, torture, 0);
    // Without a work to hold it the entry would be lost to all tracking, so it goes into the used
    // tree.
    if (err)
        wl_tree_add(e, &ubi->wl_used);
    up_read(&ubi->fm_protect);
    return err;
}

int ubi_wl_request_scrub(ubi_device *ubi, int pnum)
{
    ubi_log_info(ubi, "schedule PEB %d for scrubbing", pnum);
retry:
    ubi_wl_entry *e = ubi->wl_lookup[pnum];
    // Nothing is needed for a PEB that is untracked, already waiting for scrubbing, set aside as
    // erroneous, or being moved away, since the move itself renews the data.
    if (!e || e == ubi->wl_move_from || in_wl_tree(e, &ubi->wl_scrub) || in_wl_tree(e, &ubi->wl_erroneous))
        return 0;
    // The target of a move is in no tree yet. Yield and look again until the worker has filed it
    // somewhere.
    if (e == ubi->wl_move_to) {
        cond_resched();
        goto retry;
    }
    if (in_wl_tree(e, &ubi->wl_used)) {
        wl_tree_remove(ubi, e, &ubi->wl_used);
    } else {
        int err = prot_queue_remove(ubi, e->pnum);
        if (err) {
            ubi_log_error(ubi, "PEB %d not found", pnum);
            ubi_enter_ro_mode(ubi);
            return err;
        }
    }
    wl_tree_add(e, &ubi->wl_scrub);
    return wl_request_work(ubi, 0);
}

// Runs the queued works that match; -1 for vol_id or lnum matches all values. It must be called
// without work_sem, which it takes for reading during each work and for writing at the end.
int ubi_wl_flush(ubi_device *ubi, int vol_id, int lnum)
{
    int err = 0;
    bool found = true;
    while (found) {
        found = false;
        down_read(&ubi->work_sem);
        list_head *pos, *n;
        list_for_each_safe(pos, n, &ubi->work_list) {
            ubi_wl_work *wrk = list_entry(pos, ubi_wl_work, link);
            if ((vol_id == -1 || wrk->vol_id == vol_id) && (lnum == -1 || wrk->lnum == lnum)) {
                list_del(&wrk->link);
                ubi->work_count--;
                ubi_assert(ubi->work_count >= 0);
                err = wrk->run(ubi, wrk, 0);
                if (err) {
                    up_read(&ubi->work_sem);
                    return err;
                }
                found = true;
                // The scan starts again after each work, since running one can add others to the
                // list and the saved next pointer may be stale. It stops after a pass that finds
                // no match.
                break;
            }
        }
        up_read(&ubi->work_sem);
    }
    // Wait for works other threads are running.
    down_write(&ubi->work_sem);
    up_write(&ubi->work_sem);
    return err;
}

static bool scrub_possible(const ubi_device *ubi, const ubi_wl_entry *e)
{
    if (in_wl_tree(e, &ubi->wl_scrub) || in_wl_tree(e, &ubi->wl_erroneous))
        return false;
    if (ubi->wl_move_from == e || ubi->wl_move_to == e)
        return false;
    return true;
}

// Returns 0 when no flips were seen or a forced request was queued, and -EUCLEAN when the read
// found flips and the PEB was queued for scrubbing or erasure. Holding work_sem for writing means
// that no queued work runs meanwhile, which is why the scheduling calls below use nested = 1.
int ubi_wl_check_bitflips(ubi_device *ubi, int pnum, int force)
{
    int err = 0;
    if (pnum < 0 || pnum >= ubi->peb_total)
        return -EINVAL;
    down_write(&ubi->work_sem);

    ubi_wl_entry *e = ubi->wl_lookup[pnum];
    if (!e) {
        err = -ENOENT;
        goto out;
    }
    if (!scrub_possible(ubi, e)) {
        err = -EBUSY;
        goto out;
    }
    if (!force) {
        // The mutex guards the device's shared PEB buffer. Only the status of the read matters
        // here, not the data.
        mutex_lock(&ubi->buf_mutex);
        err = ubi_io_read(ubi, ubi->peb_buffer, pnum, 0, ubi->peb_bytes);
        mutex_unlock(&ubi->buf_mutex);
    }
    if (force || err == UBI_RD_FLIPS) {
        // Looked up again because ubi_wl_put_peb can take an entry out of its tree before it needs
        // work_sem, so the state may have changed during the read.
        e = ubi->wl_lookup[pnum];
        if (!e) {
            err = -ENOENT;
            goto out;
        }
        if (!scrub_possible(ubi, e)) {
            err = -EBUSY;
            goto out;
        }
        if (in_prot_queue(ubi, e)) {
            prot_queue_remove(ubi, e->pnum);
            wl_tree_add(e, &ubi->wl_scrub);
            err = wl_request_work(ubi, 1);
        } else if (in_wl_tree(e, &ubi->wl_used)) {
            wl_tree_remove(ubi, e, &ubi->wl_used);
            wl_tree_add(e, &ubi->wl_scrub);
            err = wl_request_work(ubi, 1);
        } else if (in_wl_tree(e, &ubi->wl_free)) {
            wl_tree_remove(ubi, e, &ubi->wl_free);
            ubi->wl_free_count--;
            // The erase re-checks the PEB; torture it unless forced.
            err = schedule_erase(ubi, e, -1, -1, force ? 0 : 1, 1);
        } else {
            // The entry is tracked but in none of these places, for instance because an erase work
            // holds it. The caller may try again later.
            err = -EAGAIN;
        }
        if (!err && !force)
            err = -EUCLEAN;
    } else {
        err = 0;
    }
out:
    up_write(&ubi->work_sem);
    return err;
}

// Frees the entries from the leaves up without recursion or rebalancing. Each freed leaf is first
// cut from its parent, so that on returning there the parent goes down its other side or becomes a
// leaf itself.
static void tree_destroy(ubi_device *ubi, rb_root *root)
{
    rb_node *rb = root->rb_node;
    while (rb) {
        if (rb->rb_left) {
            rb = rb->rb_left;
            continue;
        }
        if (rb->rb_right) {
            rb = rb->rb_right;
            continue;
        }
        ubi_wl_entry *e = rb_entry(rb, ubi_wl_entry, link.rb);
        rb = rb_parent(rb);
        if (rb) {
            if (rb->rb_left == &e->link.rb)
                rb->rb_left = nullptr;
            else
                rb->rb_right = nullptr;
        }
        wl_entry_destroy(ubi, e);
    }
    *root = RB_ROOT;
}

static void protection_queue_destroy(ubi_device *ubi)
{
    for (int i = 0; i < WL_PROT_LISTS; ++i) {
        list_head *head = &ubi->wl_protect_queue[i];
        while (!list_empty(head)) {
            ubi_wl_entry *e = list_entry(head->next, ubi_wl_entry, link.list);
            list_del(&e->link.list);
            wl_entry_destroy(ubi, e);
        }
    }
}

// Publishes the entry in the lookup table but puts it in no container. Until the caller has done
// that, a failure must destroy it by hand, because the cleanup walks only works and trees.
static ubi_wl_entry *new_entry(ubi_device *ubi, const attach_peb *aeb)
{
    ubi_wl_entry *e = wl_entry_alloc();
    if (!e)
        return nullptr;
    e->pnum = aeb->pnum;
    e->ec = aeb->ec;
    ubi->wl_lookup[e->pnum] = e;
    return e;
}

int ubi_wl_init(ubi_device *ubi, attach_info *ai)
{
    int err = -ENOMEM;
    ubi->wl_used = ubi->wl_erroneous = ubi->wl_free = ubi->wl_scrub = RB_ROOT;
    __mutex_init(&ubi->move_mutex, "&ubi->move_mutex");
    // The semaphore and the work list must be ready before the loops below, which already queue
    // erase works through them.
    __init_rwsem(&ubi->work_sem, "&ubi->work_sem", nullptr);
    ubi->max_ec = ai->max_ec;
    INIT_LIST_HEAD(&ubi->work_list);
    snprintf(ubi->bg_thread_name, sizeof(ubi->bg_thread_name), "ubi_bgt%dd", ubi->ubi_num);

    // Zeroed, so a PEB that gets no entry below reads as untracked.
    ubi->wl_lookup = static_cast<ubi_wl_entry **>(kcalloc((size_t)ubi->peb_total, sizeof(ubi_wl_entry *),
                                                          GFP_KERNEL));
    if (!ubi->wl_lookup)
        return err;
    for (int i = 0; i < WL_PROT_LISTS; i++)
        INIT_LIST_HEAD(&ubi->wl_protect_queue[i]);
    ubi->wl_protect_head = 0;
    ubi->wl_free_count = 0;

    ubi_list_each(aeb, &ai->erase_list, attach_peb, link.list) {
        cond_resched();
        ubi_wl_entry *e = new_entry(ubi, aeb);
        if (!e)
            goto out_free;
        if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, 0)) {
            wl_entry_destroy(ubi, e);
            goto out_free;
        }
    }
    ubi_list_each(aeb, &ai->free_list, attach_peb, link.list) {
        cond_resched();
        ubi_wl_entry *e = new_entry(ubi, aeb);
        if (!e)
            goto out_free;
        wl_tree_add(e, &ubi->wl_free);
        ubi->wl_free_count++;
    }
    for (rb_node *rb1 = rb_first(&ai->volume_tree); rb1; rb1 = rb_next(rb1)) {
        attach_volume *av = rb_entry(rb1, attach_volume, rb);
        for (rb_node *rb2 = rb_first(&av->root); rb2; rb2 = rb_next(rb2)) {
            attach_peb *aeb = rb_entry(rb2, attach_peb, link.rb);
            cond_resched();
            ubi_wl_entry *e = new_entry(ubi, aeb);
            if (!e)
                goto out_free;
            // PEBs whose reads showed bit flips during attach, including those process_lvol
            // marked, start in the scrub tree and make the request at the end queue a work.
            wl_tree_add(e, aeb->scrub ? &ubi->wl_scrub : &ubi->wl_used);
        }
    }
    ubi_list_each(aeb, &ai->fastmap_list, attach_peb, link.list) {
        cond_resched();
        // A PEB may already have been entered from one of the earlier lists, and a second entry
        // would replace the first in the lookup table.
        if (ubi->wl_lookup[aeb->pnum])
            continue;
        ubi_wl_entry *e = new_entry(ubi, aeb);
        if (!e)
            goto out_free;
        // The fastmap superblock is erased right away. A queued erase might not have run before a
        // power cut, and the old superblock would still be on flash.
        if (aeb->vol_id == UBI_FM_SB_VOL_ID) {
            err = do_sync_erase_entry(ubi, e, aeb->vol_id, aeb->lnum, 0);
            if (err)
                goto out_free;
        } else if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, 0)) {
            wl_entry_destroy(ubi, e);
            err = -ENOMEM;
            goto out_free;
        }
    }

    if (ubi->available_pebs < WL_RESERVED) {
        ubi_log_error(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->available_pebs, WL_RESERVED);
        if (ubi->corrupt_peb_count)
            ubi_log_error(ubi, "%d PEBs are corrupted and not used", ubi->corrupt_peb_count);
        err = -ENOSPC;
        goto out_free;
    }
    // Set aside before other users can claim them, so that wear levelling has PEBs to work with.
    ubi->available_pebs -= WL_RESERVED;
    ubi->reserved_peb_total += WL_RESERVED;

    err = wl_request_work(ubi, 0);
    if (err)
        goto out_free;
    return 0;

out_free:
    shutdown_work(ubi);
    tree_destroy(ubi, &ubi->wl_used);
    tree_destroy(ubi, &ubi->wl_free);
    tree_destroy(ubi, &ubi->wl_scrub);
    // The lookup table goes last, because destroying an entry writes to its slot.
    kfree(ubi->wl_lookup);
    ubi->wl_lookup = nullptr;
    return err;
}

// Can be called when initialisation failed or teardown has already run, as the lookup pointer is
// null then. It takes no locks, so no other thread may still be using the works or trees.
void ubi_wl_teardown(ubi_device *ubi)
{
    if (!ubi->wl_lookup)
        return;
    shutdown_work(ubi);
    protection_queue_destroy(ubi);
    tree_destroy(ubi, &ubi->wl_used);
    tree_destroy(ubi, &ubi->wl_erroneous);
    tree_destroy(ubi, &ubi->wl_free);
    tree_destroy(ubi, &ubi->wl_scrub);
    kfree(ubi->wl_lookup);
    ubi->wl_lookup = nullptr;
}

int ubi_bg_thread(void *u)
{
    ubi_device *ubi = static_cast<ubi_device *>(u);
    int failures = 0;
    printk(KERN_NOTICE "ubi%d: background thread \"%s\" started, PID %d\n", ubi->ubi_num, ubi->bg_thread_name,
           task_pid_nr(get_current()));
    for (;;) {
        if (kthread_should_stop())
            break;
        if (list_empty(&ubi->work_list) || ubi->ro_mode || !ubi->bg_thread_enabled ||
            ubi_dbg_is_bgt_disabled(ubi)) {
            // The sleeping state is set before the second stop test. A stop request arriving after
            // that test sets the thread running again, so schedule() does not sleep through it.
            set_current_state(TASK_INTERRUPTIBLE);
            if (kthread_should_stop()) {
                set_current_state(TASK_RUNNING);
                break;
            }
            schedule();
            continue;
        }
        int err = do_work(ubi);
        if (err) {
            ubi_log_error(ubi, "%s: work failed with error code %d", ubi->bg_thread_name, err);
            if (failures++ > BGT_MAX_FAILURES) {
                // Something is badly wrong: stop trying.
                ubi_log_info(ubi, "%s: %d consecutive failures", ubi->bg_thread_name, BGT_MAX_FAILURES);
                ubi_enter_ro_mode(ubi);
                ubi->bg_thread_enabled = 0;
                // The thread does not exit here. With bg_thread_enabled cleared, the loop goes to
                // sleep until kthread_stop is called.
                continue;
            }
        } else {
            // One success resets the count, so only an unbroken run of failures stops the thread.
            failures = 0;
        }
        cond_resched();
    }
    ubi->bg_thread_enabled = 0;
    return 0;
}

static int self_check_ec(ubi_device *ubi, int pnum, int ec)
{
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    auto *ec_hdr = static_cast<ubi_ec_header *>(kzalloc((size_t)ubi->ec_hdr_unit, GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    int err = ubi_io_read_ec_hdr(ubi, pnum, ec_hdr, 0);
    if (err && err != UBI_RD_FLIPS) {
        // A counter that cannot be read gives nothing to compare, so the check passes and the
        // erase goes ahead.
        err = 0;
        goto out;
    }
    {
        const s64 read_ec = (s64)ec_hdr->ec.value();
        // Complains only when flash is more than one ahead of memory: with 10 in memory, 11 on
        // flash passes and 12 fails.
        if (ec != read_ec && read_ec - ec > 1) {
            ubi_log_error(ubi, "self-check failed for PEB %d", pnum);
            ubi_log_error(ubi, "read EC is %lld, should be %d", (long long)read_ec, ec);
            dump_stack();
            err = 1;
        } else {
            err = 0;
        }
    }
out:
    kfree(ec_hdr);
    return err;
}

static int self_check_in_wl_tree(const ubi_device *ubi, const ubi_wl_entry *e, const rb_root *root)
{
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    if (in_wl_tree(e, root))
        return 0;
    ubi_log_error(ubi, "self-check failed for PEB %d, EC %d, RB-tree %p ", e->pnum, e->ec, (const void *)root);
    dump_stack();
    return -EINVAL;
}

// Unlike the tree check, whose result wl_tree_remove ignores, a failure here makes
// prot_queue_remove refuse to unlink the entry.
static int self_check_in_pq(const ubi_device *ubi, const ubi_wl_entry *e)
{
    if (!ubi_dbg_chk_gen(ubi))
        return 0;
    if (in_prot_queue(ubi, e))
        return 0;
    ubi_log_error(ubi, "self-check failed for PEB %d, EC %d, Protect queue", e->pnum, e->ec);
    dump_stack();
    return -ENODEV;
}
