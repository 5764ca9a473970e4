// Space accounting: linking references for nodes, skipped dirt, marking
// nodes obsolete and refiling their blocks, closing the block being
// filled. Counter and list updates do not sleep.
#include "nodelist.h"
#include "summary.h"
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/list.h>
#include <morvu/sched.h>
#include <morvu/signal.h>

namespace {

// Keeps free, used, unchecked, dirty and wasted bytes in step for the mount and its blocks, and
// picks where the next node goes. A writer calls jffs2_reserve_space, writes at the end of
// c->nextblock, files the node with jffs2_file_written_node and ends with jffs2_reservation_done;
// alloc_sem is held across the whole sequence. Nodes that are replaced go through
// jffs2_mark_node_obsolete, which moves their bytes to dirty or wasted and shifts the block
// between lists until it can be erased. Erased blocks come back through the free list when
// jffs2_find_nextblock opens one.
constexpr u32 JFFS2_DIRTY_THRESHOLD = 196;

// Half the sector or more: with 65536-byte sectors, from 32768 dirty bytes on.
bool very_dirty(const jffs2_mount_info *c, const jffs2_erase_block_info *jeb)
{
    return jeb->dirty_size >= c->sector_size / 2;
}

} // namespace

// Takes the next preallocated slot of the block, files it under its owner and moves len bytes from
// free to the counter its state bits select. ofs carries those state bits in its low two bits.
// References in a block must follow each other without gaps, since free_size alone tells where the
// next one begins.
jffs2_node_ref *jffs2_link_node_ref(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 ofs, u32 len,
                                    jffs2_inode_cache *ic)
{
    // The caller must have run jffs2_refs_prealloc for this block. There is no way to report
    // failure here, where the node may already be on flash.
    BUG_ON(!jeb->preallocated_refs);
    jeb->preallocated_refs--;

    jffs2_node_ref *ref = jeb->last_node;
    // Slots from last_node on: the first empty one, across link slots.
    while (ref->flash_offset != REF_EMPTY_SLOT) {
        if (ref->flash_offset == REF_LINK_SLOT)
            ref = ref->next_of_owner;
        else
            ref++;
    }
    ref->flash_offset = ofs;

    if (!jeb->first_node) {
        jeb->first_node = ref;
        // The first reference has to start the block. Later ones must start at offset +
        // sector_size - free_size: with a block at 0x20000, sectors of 0x10000 and 0xf000 free,
        // that is 0x21000.
        BUG_ON(ref_offset(ref) != jeb->offset);
    } else if (ref_offset(ref) != jeb->offset + c->sector_size - jeb->free_size) {
        u32 last_len = jffs2_ref_length(c, jeb, jeb->last_node);
        JFFS2_ERROR("Adding new ref %p at (0x%08x-0x%08x) not immediately after previous (0x%08x-0x%08x)\n", ref,
                    ref_offset(ref), ref_offset(ref) + len, ref_offset(jeb->last_node),
                    ref_offset(jeb->last_node) + last_len);
        BUG();
    }
    jeb->last_node = ref;

    // New references go to the head of the owner's chain, so the owner record stays its last
    // element. Dirt and other ownerless nodes get a null link.
    if (ic) {
        ref->next_of_owner = ic->nodes;
        ic->nodes = ref;
    } else {
        ref->next_of_owner = nullptr;
    }

    switch (ref_flags(ref)) {
    case REF_UNCHECKED:
        c->unchecked_size += len;
        jeb->unchecked_size += len;
        break;
    case REF_NORMAL:
    case REF_PRISTINE:
        c->used_size += len;
        jeb->used_size += len;
        break;
    case REF_OBSOLETE:
        c->dirty_size += len;
        jeb->dirty_size += len;
        break;
    }
    // Lowered only after the position check above, which needs free_size as it was before this
    // node.
    c->free_size -= len;
    jeb->free_size -= len;
    return ref;
}

// Accounts for size bytes that hold no usable node. Zero is accepted and changes nothing. Unless
// the last reference is already obsolete, one slot is used up, so the caller needs one
// preallocated.
int jffs2_scan_add_dirt(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 size)
{
    if (!size)
        return 0;
    if (size > jeb->free_size) {
        printk(KERN_CRIT "Dirty space 0x%x larger then free_size 0x%x (wasted 0x%x)\n", size, jeb->free_size,
               jeb->wasted_size);
        BUG();
    }
    if (jeb->last_node && ref_obsolete(jeb->last_node)) {
        // Grow the obsolete node before it rather than link another.
        c->dirty_size += size;
        c->free_size -= size;
        jeb->dirty_size += size;
        jeb->free_size -= size;
    } else {
        u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
        jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, size, nullptr);
    }
    return 0;
}

// Moves the node's bytes out of used or unchecked, sets its state to obsolete, then refiles the
// block if that changed what it is good for. The reference stays in its slot and in its owner's
// chain; only the state bits change. A second call on the same reference returns early, so the
// bytes are not counted twice.
void jffs2_mark_node_obsolete(jffs2_mount_info *c, jffs2_node_ref *ref)
{
    if (!ref) {
        printk(KERN_NOTICE "EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
        return;
    }
    if (ref_obsolete(ref))
        return;
    u32 blocknr = ref->flash_offset / c->sector_size;
    if (blocknr >= c->nr_blocks) {
        printk(KERN_NOTICE "raw node at 0x%08x is off the end of device!\n", ref->flash_offset);
        BUG();
    }
    jffs2_erase_block_info *jeb = &c->blocks[blocknr];
    u32 freed_len = jffs2_ref_length(c, jeb, ref);
    u32 addedsize;

    if (ref_flags(ref) == REF_UNCHECKED) {
        jeb->unchecked_size -= freed_len;
        c->unchecked_size -= freed_len;
    } else {
        jeb->used_size -= freed_len;
        c->used_size -= freed_len;
    }

    // Small dirt in a block stays wasted until there is enough of it to be
    // worth collecting.
    if (jeb != c->nextblock
        && (jeb->dirty_size || jeb->wasted_size + freed_len > JFFS2_DIRTY_THRESHOLD)) {
        // With 100 bytes wasted, freeing 80 gives 180 and stays wasted. Freeing 40 more gives 220,
        // above 196, so the 40 become dirty and the 180 wasted follow, leaving dirty_size and
        // addedsize both at 220.
        jeb->dirty_size += freed_len;
        c->dirty_size += freed_len;
        addedsize = freed_len;
        if (jeb->wasted_size) {
            if (!list_empty(&jeb->list) && jffs2_block_on_list(&c->bad_in_use_list, jeb)) {
                // With nothing added, neither threshold test below can see a crossing, so the
                // block stays on bad_in_use_list.
                addedsize = 0;
            } else {
                jeb->dirty_size += jeb->wasted_size;
                c->dirty_size += jeb->wasted_size;
                c->wasted_size -= jeb->wasted_size;
                addedsize += jeb->wasted_size;
                jeb->wasted_size = 0;
            }
        }
    } else {
        jeb->wasted_size += freed_len;
        c->wasted_size += freed_len;
        addedsize = 0;
    }
    ref->flash_offset = ref_offset(ref) | REF_OBSOLETE;
    jffs2_accounting_check(c, jeb);

    // The scan files the blocks itself once it is done.
    if (c->flags & MOUNT_SCANNING)
        return;

    // The open block is on no list, even when nothing live is left in it. It gets filed when it is
    // closed.
    if (jeb == c->nextblock)
        return;
    // Nothing live or unchecked remains, so the block can be erased. The collector's block was
    // already taken off its list, so it is only forgotten, not unlinked.
    if (!jeb->used_size && !jeb->unchecked_size) {
        if (jeb == c->gc_block)
            c->gc_block = nullptr;
        else
            list_del(&jeb->list);
        // The buffer may hold the nodes that replace data in this block. Erasing before they reach
        // flash could lose both copies in a power cut.
        if (c->wbuf_len) {
            list_add_tail(&jeb->list, &c->erasable_after_flush_list);
        } else if (jiffies & 127) {
            // Mostly erased now; one time in 128 left for later, to spread
            // the erasures.
            list_add_tail(&jeb->list, &c->erase_queue_list);
            // Queued blocks count as erasing from here on, though their bytes are still in
            // dirty_size. jffs2_reserve_space corrects for this overlap.
            c->nr_erasing_blocks++;
            jffs2_gc_should_run(c);
        } else {
            list_add_tail(&jeb->list, &c->erasable_list);
        }
        return;
    }
    if (jeb == c->gc_block)
        return;
    // Subtracting addedsize gives the dirt before this call, so a block moves only when it crosses
    // the limit: 220 now and 0 before moves it, 300 now and 220 before does not.
    if (jeb->dirty_size > JFFS2_DIRTY_THRESHOLD && jeb->dirty_size - addedsize <= JFFS2_DIRTY_THRESHOLD) {
        list_del(&jeb->list);
        list_add_tail(&jeb->list, &c->dirty_list);
    }
    // One large node can cross both limits in a single call; the block then passes through
    // dirty_list and ends here.
    if (very_dirty(c, jeb) && jeb->dirty_size - addedsize < c->sector_size / 2) {
        list_del(&jeb->list);
        list_add_tail(&jeb->list, &c->very_dirty_list);
    }
}

// Files the open block by its dirt and leaves none open. jeb is expected to be c->nextblock.
void jffs2_nextblock_close(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    if (!c->nextblock)
        return;
    // Dirt and waste are judged together, and past the limit the waste becomes dirt.
    // jeb->wasted_size is cleared last because the sums before it still read it.
    if (jeb->dirty_size + jeb->wasted_size > JFFS2_DIRTY_THRESHOLD) {
        c->dirty_size += jeb->wasted_size;
        c->wasted_size -= jeb->wasted_size;
        jeb->dirty_size += jeb->wasted_size;
        jeb->wasted_size = 0;
        if (very_dirty(c, jeb))
            list_add_tail(&jeb->list, &c->very_dirty_list);
        else
            list_add_tail(&jeb->list, &c->dirty_list);
    } else {
        list_add_tail(&jeb->list, &c->clean_list);
    }
    c->nextblock = nullptr;
}

jffs2_node_ref *jffs2_file_written_node(jffs2_mount_info *c, u32 ofs, u32 len, jffs2_inode_cache *ic)
{
    jffs2_erase_block_info *jeb = &c->blocks[ofs / c->sector_size];
    // Nodes may only be added at the end of the open block. The one exception is an obsolete node
    // while no block is open, which may go to an already closed block.
    if (!(!c->nextblock && (ofs & 3) == REF_OBSOLETE)
        && (jeb != c->nextblock || (ofs & ~3u) != ref_totlen_end(c, jeb))) {
        printk(KERN_WARNING "argh. node added in wrong place at 0x%08x(%d)\n", ofs & ~3u, (int)(ofs & 3));
        if (c->nextblock)
            printk(KERN_WARNING "nextblock 0x%08x", c->nextblock->offset);
        else
            printk(KERN_WARNING "No nextblock");
        printk(KERN_CONT ", expected at %08x\n", ref_totlen_end(c, jeb));
        return static_cast<jffs2_node_ref *>(ERR_PTR(-EINVAL));
    }
    jffs2_node_ref *ref = jffs2_link_node_ref(c, jeb, ofs, len, ic);
    // A block filled to the end with little waste is closed at once. One with dirt stays open
    // until the next reservation finds no room and closes it.
    if (jeb == c->nextblock && !jeb->free_size && !jeb->dirty_size && jeb->wasted_size <= JFFS2_DIRTY_THRESHOLD) {
        if (c->wbuf_len)
            (void)jffs2_wbuf_flush_padded(c);
        list_add_tail(&jeb->list, &c->clean_list);
        c->nextblock = nullptr;
    }
    jffs2_accounting_check(c, jeb);
    return ref;
}

namespace {

// Opens the first free block as c->nextblock. Without one it pushes a block towards erasure and
// returns -EAGAIN, so the caller must ask again; -ENOSPC means no block is left to erase.
int jffs2_find_nextblock(jffs2_mount_info *c)
{
    if (list_empty(&c->free_list)) {
        // Takes a block set aside earlier, but only when no other erase is pending.
        if (!c->nr_erasing_blocks && !list_empty(&c->erasable_list)) {
            list_move_tail(c->erasable_list.next, &c->erase_queue_list);
            c->nr_erasing_blocks++;
            jffs2_gc_should_run(c);
        }
        if (!c->nr_erasing_blocks && !list_empty(&c->erasable_after_flush_list)) {
            // Flushing the buffer frees them for erasure.
            (void)jffs2_wbuf_flush_padded(c);
            while (!list_empty(&c->erasable_after_flush_list))
                list_move_tail(c->erasable_after_flush_list.next, &c->erasable_list);
            // The moved blocks are now on erasable_list, where the next call finds and queues one.
            return -EAGAIN;
        }
        if (!c->nr_erasing_blocks) {
            printk(KERN_CRIT "Argh. No free space left for GC. nr_erasing_blocks is %d. nr_free_blocks is %d. "
                             "(erasableempty: %s, erasingempty: %s, erasependingempty: %s)\n",
                   c->nr_erasing_blocks, c->nr_free_blocks, list_empty(&c->erasable_list) ? "yes" : "no",
                   list_empty(&c->erase_running_list) ? "yes" : "no",
                   list_empty(&c->erase_queue_list) ? "yes" : "no");
            return -ENOSPC;
        }
        // A failed erase may lose the block: look again afterwards.
        jffs2_erase_queued(c, 1);
        return -EAGAIN;
    }
    c->nextblock = list_entry(c->free_list.next, jffs2_erase_block_info, list);
    // Leaves the entry pointing at itself, so list_empty on an open block's entry holds.
    list_del_init(&c->nextblock->list);
    c->nr_free_blocks--;
    if (c->summary)
        jffs2_sum_clear(c->summary);
    if (!c->wbuf_len && !(c->wbuf_ofs % c->sector_size))
        c->wbuf_ofs = 0xffffffff;
    return 0;
}

// Makes sure c->nextblock has room for minsize and sets *len to what may be written there. Both
// callers run it under alloc_sem and repeat it on -EAGAIN.
int jffs2_reserve_locked(jffs2_mount_info *c, u32 minsize, u32 *len, u32 sumsize)
{
restart:
    jffs2_erase_block_info *jeb = c->nextblock;
    u32 reserved = 0;
    if (sumsize != SUMMARY_DISABLED_SIZE && (!c->summary || jffs2_sum_stopped(c->summary)))
        sumsize = SUMMARY_DISABLED_SIZE;

    if (sumsize != SUMMARY_DISABLED_SIZE) {
        if (jeb) {
            // Room held back for the block's summary: the entries collected so far, the one for
            // this node and the frame. It is kept out of *len so that the summary still fits at
            // the end.
            reserved = PAD(sumsize + c->summary->sum_size + JFFS2_SUMMARY_FRAME_SIZE);
            if (PAD(minsize) + reserved > jeb->free_size) {
                int ret = jffs2_sum_write_sumnode(c);
                if (ret)
                    return ret;
                if (jffs2_sum_stopped(c->summary)) {
                    // The summary was given up for this block, so the room held back for it is
                    // free again and the node may fit after all.
                    sumsize = SUMMARY_DISABLED_SIZE;
                    goto restart;
                }
                jffs2_nextblock_close(c, jeb);
                jeb = nullptr;
            }
        }
    } else if (jeb && minsize > jeb->free_size) {
        // The rest of the block is too small: waste it and close.
        int ret = jffs2_refs_prealloc(c, jeb, 1);
        if (ret)
            return ret;
        u32 waste = jeb->free_size;
        jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - waste) | REF_OBSOLETE, waste, nullptr);
        // Linking counted the tail as dirty. It is moved to wasted, and jffs2_nextblock_close then
        // decides from the total which list the block goes on.
        jeb->dirty_size -= waste;
        c->dirty_size -= waste;
        jeb->wasted_size += waste;
        c->wasted_size += waste;
        jffs2_nextblock_close(c, jeb);
        jeb = nullptr;
    }

    if (!jeb) {
        int ret = jffs2_find_nextblock(c);
        if (ret)
            return ret;
        jeb = c->nextblock;
        if (jeb->free_size != c->sector_size - c->cleanmarker_size) {
            printk(KERN_WARNING "Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n", jeb->offset,
                   jeb->free_size);
            // The block is already c->nextblock, so the second round treats it like any open
            // block: used if the node fits, closed if not.
            goto restart;
        }
        if (sumsize != SUMMARY_DISABLED_SIZE)
            reserved = PAD(sumsize + c->summary->sum_size + JFFS2_SUMMARY_FRAME_SIZE);
    }
    *len = jeb->free_size > reserved ? jeb->free_size - reserved : 0;

    // A block holding only its clean marker: the marker is dirt from now.
    if (c->cleanmarker_size && jeb->used_size == c->cleanmarker_size && jeb->first_node
        && !jeb->first_node->next_of_owner)
        jffs2_mark_node_obsolete(c, jeb->first_node);
    return 0;
}

} // namespace

namespace {

// Whether a node of minsize, with its summary entry, fits in the rest of
// the block being written.
bool fits_open_block(const jffs2_mount_info *c, u32 minsize, u32 sumsize)
{
    const jffs2_erase_block_info *jeb = c->nextblock;
    if (!jeb)
        return false;
    u32 reserved = 0;
    if (sumsize != SUMMARY_DISABLED_SIZE && c->summary && !jffs2_sum_stopped(c->summary))
        reserved = PAD(sumsize + c->summary->sum_size + JFFS2_SUMMARY_FRAME_SIZE);
    // The same sum as in jffs2_reserve_locked, so a yes here means that function will not need to
    // open another block.
    return PAD(minsize) + reserved <= jeb->free_size;
}

} // namespace

int jffs2_reserve_space(jffs2_mount_info *c, u32 minsize, u32 *len, int prio, u32 sumsize)
{
    int ret = -EAGAIN;
    u32 blocksneeded = c->reserve_write_blocks;
    // Both the room test for deletions and the reservation itself work with the padded size.
    minsize = PAD(minsize);
    mutex_lock(&c->alloc_sem);

    if (prio != RESERVE_DELETION) {
        // Signed: with less space than the reserve there is no headroom.
        s64 avail = (s64)c->dirty_size + c->free_size + c->unchecked_size + c->erasing_size
                    - (s64)c->reserve_write_blocks * c->sector_size - c->no_space_dirt_floor;
        // Example: 200000 bytes in the four counters, 5 reserve blocks of 65536 and a floor of
        // 4096 give -131776, which is refused even with rp_size 0. Holders of CAP_SYS_RESOURCE and
        // deletions pass.
        if (avail <= (s64)c->mount_opts.rp_size && !capable(CAP_SYS_RESOURCE)) {
            mutex_unlock(&c->alloc_sem);
            return -ENOSPC;
        }
    }

    while (ret == -EAGAIN) {
        while (c->nr_free_blocks + c->nr_erasing_blocks < blocksneeded) {
            // Queued blocks are in both dirty_size and nr_erasing_blocks, so they are taken out
            // again. One fully dirty queued block of 65536 plus 10000 dirty bytes elsewhere leaves
            // 10000 that collection could still gain.
            u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size
                        + c->unchecked_size;
            // A deletion goes ahead on the deletion reserve, or in the open
            // block when it fits there and so takes no block at all: which
            // blocks the collector had freed when the writers filled the
            // medium must not decide whether a file can be removed.
            bool deletion_ok = prio == RESERVE_DELETION
                               && (c->nr_free_blocks + c->nr_erasing_blocks >= c->reserve_deletion_blocks
                                   || fits_open_block(c, minsize, sumsize));
            // Collecting is pointless when there is too little dirt, or when all reclaimable space
            // would not exceed the reserve. The division rounds down: 380000 / 65536 is 5, which
            // fails against 5 needed blocks.
            if (dirty < c->no_space_dirt_floor
                || (c->free_size + c->dirty_size + c->erasing_size + c->unchecked_size) / c->sector_size
                       <= blocksneeded) {
                if (deletion_ok)
                    break;
                mutex_unlock(&c->alloc_sem);
                return -ENOSPC;
            }
            // The lock is released during the pass, so the loop tests the counters anew
            // afterwards. The error returns below also leave it released, as callers expect on
            // failure.
            mutex_unlock(&c->alloc_sem);
            ret = jffs2_garbage_collect_pass(c);
            if (ret == -EAGAIN) {
                if (c->nr_erasing_blocks && list_empty(&c->erase_queue_list)
                    && list_empty(&c->erase_done_list)) {
                    wait_entry w;
                    init_wait_entry(&w, 0);
                    prepare_to_wait(&c->erase_wait, &w, TASK_UNINTERRUPTIBLE);
                    schedule();
                    finish_wait(&c->erase_wait, &w);
                }
            } else if (ret) {
                return ret;
            }
            cond_resched();
            if (signal_pending(get_current()))
                return -EINTR;
            mutex_lock(&c->alloc_sem);
        }
        ret = jffs2_reserve_locked(c, minsize, len, sumsize);
    }
    // The slot is secured before anything is written, so filing the finished node cannot fail for
    // lack of memory.
    if (!ret)
        ret = jffs2_refs_prealloc(c, c->nextblock, 1);
    if (ret)
        mutex_unlock(&c->alloc_sem);
    return ret;
}

// Skips the reserve and headroom checks of jffs2_reserve_space, because the collector must be able
// to use the last blocks to free others. alloc_sem stays held on failure too.
int jffs2_reserve_space_gc(jffs2_mount_info *c, u32 minsize, u32 *len, u32 sumsize)
{
    int ret;
    minsize = PAD(minsize);
    while ((ret = jffs2_reserve_locked(c, minsize, len, sumsize)) == -EAGAIN)
        cond_resched();
    if (!ret)
        ret = jffs2_refs_prealloc(c, c->nextblock, 1);
    return ret;
}

// Ends a successful reservation. After a failed jffs2_reserve_space it must not be called, as the
// lock is already released.
void jffs2_reservation_done(jffs2_mount_info *c)
{
    jffs2_gc_should_run(c);
    mutex_unlock(&c->alloc_sem);
}
