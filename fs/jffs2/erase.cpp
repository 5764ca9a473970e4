// Erasing blocks whose nodes are all obsolete: references freed first,
// then the erase, a check that the block reads all 0xFF, the clean marker,
// and only then the free list. Runs in the thread that asks for it;
// erase_free_sem is dropped around the device operations.
#include "nodelist.h"
#include "xattr.h"
#include <morvu/mtd/mtd.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/uio.h>

namespace {

// Turns obsolete blocks into free ones in two rounds of jffs2_erase_queued. The first takes a
// block off erase_queue_list, drops its node references and erases it; the second takes it from
// erase_done_list, checks it, marks it and files it on free_list. A block that fails goes back to
// the queue or ends on bad_list. From leaving the queue until it is refiled, freed or given up,
// its whole size is counted in erasing_size, and erase_free_sem guards the lists and the totals.
void jffs2_erase_failed_refile(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    // Transient: tried again later, still counted as erasing.
    mutex_lock(&c->erase_free_sem);
    list_move(&jeb->list, &c->erase_queue_list);
    c->erasing_size -= c->sector_size;
    c->dirty_size += c->sector_size;
    jeb->dirty_size = c->sector_size;
    mutex_unlock(&c->erase_free_sem);
}

// Takes failures of the erase, the check and the marker alike. bad_offset is where it went wrong,
// or mtd_fail_addr_unknown.
void jffs2_erase_fail_file(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u64 bad_offset)
{
    // NAND counts the failures of a block and gives it another try; on NOR
    // a failed block is bad at once. A block the chip refused to mark is
    // kept out of use all the same.
    if (c->mtd->type == mtd_type_nand && bad_offset != mtd_fail_addr_unknown
        && !jffs2_block_mark_bad(c, jeb, (u32)bad_offset)) {
        jffs2_erase_failed_refile(c, jeb);
        return;
    }
    mutex_lock(&c->erase_free_sem);
    c->erasing_size -= c->sector_size;
    c->bad_size += c->sector_size;
    list_move(&jeb->list, &c->bad_list);
    // The block has stopped counting as erasing, so those waiting on erase_wait must look again. A
    // refiled block keeps its count and wakes nobody.
    c->nr_erasing_blocks--;
    mutex_unlock(&c->erase_free_sem);
    wake_up(&c->erase_wait);
}

void jffs2_erase_block(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    auto *instr = static_cast<mtd_erase_request *>(kzalloc(sizeof(mtd_erase_request), GFP_KERNEL));
    if (!instr) {
        printk(KERN_WARNING "kmalloc for struct erase_info in jffs2_erase_block failed. Refiling block for later\n");
        jffs2_erase_failed_refile(c, jeb);
        return;
    }
    instr->start = jeb->offset;
    instr->length = c->sector_size;
    // Set beforehand so that a failure without an address is not taken for one at offset 0, which
    // kzalloc would leave here.
    instr->failed_at = mtd_fail_addr_unknown;
    int ret = mtd_erase(c->mtd, instr);
    if (!ret) {
        // Not free yet: a later round of jffs2_erase_queued picks the block up from
        // erase_done_list for the check and the marker.
        mutex_lock(&c->erase_free_sem);
        list_move_tail(&jeb->list, &c->erase_done_list);
        jffs2_gc_should_run(c);
        mutex_unlock(&c->erase_free_sem);
        wake_up(&c->erase_wait);
        kfree(instr);
        return;
    }
    u64 bad_offset = instr->failed_at;
    kfree(instr);
    // These two do not speak against the block itself, so it is queued again instead of being
    // counted as failed.
    if (ret == -ENOMEM || ret == -EAGAIN) {
        jffs2_erase_failed_refile(c, jeb);
        return;
    }
    if (ret == -EROFS)
        printk(KERN_WARNING "Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n", jeb->offset);
    else
        printk(KERN_WARNING "Erase at 0x%08x failed immediately: errno %d\n", jeb->offset, ret);
    jffs2_erase_fail_file(c, jeb, bad_offset);
}

// Unlinks, in one pass, every node that ref's owner has in this block. ref must still be on a
// chain (next_of_owner not null), which the caller tests. The removed nodes are left with a null
// there, so jffs2_block_refs_free passes over them when it reaches them.
void jffs2_remove_node_refs_from_ino_list(jffs2_mount_info *c, jffs2_node_ref *ref, jffs2_erase_block_info *jeb)
{
    (void)c;
    jffs2_node_ref **prev = &ref->next_of_owner;
    jffs2_inode_cache *ic = nullptr;

    // Walk the owner's chain from ref round to ref, dropping every node of
    // this block; the owner record closes the chain.
    for (;;) {
        // Only the owner record shows null in this place. Carrying on from its nodes field brings
        // the walk round to the part of the chain in front of ref.
        if (!(*prev)->next_of_owner) {
            ic = reinterpret_cast<jffs2_inode_cache *>(*prev);
            prev = &ic->nodes;
            continue;
        }
        // Rounding down to the block start also strips the flag bits kept at the low end: with 64
        // KiB blocks, 0x2a0c2 gives 0x20000.
        if ((*prev)->flash_offset / c->sector_size * c->sector_size == jeb->offset) {
            jffs2_node_ref *this_ = *prev;
            *prev = this_->next_of_owner;
            this_->next_of_owner = nullptr;
            // The walk began just behind ref, so reaching it means the whole chain has been seen.
            if (this_ == ref)
                break;
            continue;
        }
        prev = &(*prev)->next_of_owner;
    }
    if (!ic) {
        JFFS2_WARNING("inode_cache/xattr_datum/xattr_ref not found in remove_node_refs()!!\n");
        return;
    }
    switch (ic->class_kind) {
    case RAWNODE_CLASS_XATTR_DATUM:
        jffs2_xdatum_release(c, reinterpret_cast<jffs2_xattr_datum *>(ic));
        break;
    case RAWNODE_CLASS_XATTR_REF:
        jffs2_xref_release(c, reinterpret_cast<jffs2_xattr_ref *>(ic));
        break;
    default:
        // An empty chain points back at its owner. The cache goes only if the link field is 0 too;
        // otherwise it is still needed, though none of its nodes are left.
        if (ic->nodes == reinterpret_cast<jffs2_node_ref *>(ic) && !ic->parent_or_nlink)
            jffs2_inocache_del(c, ic);
    }
}

// Returns 0 for a block of all ones, -EIO with *bad_offset set, or -EAGAIN when there was no
// memory for the buffer and the block was not judged. The block is examined through a direct
// mapping if the device can map all of it, and read piece by piece otherwise.
int jffs2_erase_verify(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u64 *bad_offset)
{
    void *virt = nullptr;
    size_t retlen = 0;
    if (!mtd_point(c->mtd, jeb->offset, c->sector_size, &retlen, &virt, nullptr)) {
        if (retlen < c->sector_size) {
            (void)mtd_unpoint(c->mtd, jeb->offset, retlen);
        } else {
            const u32 *w = static_cast<const u32 *>(virt);
            const u32 i = (u32)mem_ones_words(w, c->sector_size / 4);
            // i counts the leading words that are all ones, so it equals the word count if nothing
            // is wrong. The word is copied now because w must not be used after mtd_unpoint.
            u32 word = i < c->sector_size / 4 ? w[i] : 0;
            (void)mtd_unpoint(c->mtd, jeb->offset, c->sector_size);
            if (i < c->sector_size / 4) {
                printk(KERN_WARNING "Newly-erased block contained word 0x%lx at offset 0x%08x\n",
                       (unsigned long)word, jeb->offset + i * 4);
                *bad_offset = jeb->offset + i * 4;
                return -EIO;
            }
            return 0;
        }
    }

    auto *ebuf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    if (!ebuf) {
        printk(KERN_WARNING "Failed to allocate page buffer for verifying erase at 0x%08x. Refiling\n",
               jeb->offset);
        return -EAGAIN;
    }
    int ret = 0;
    for (u32 ofs = jeb->offset; ofs < jeb->offset + c->sector_size;) {
        // A 64 KiB block takes 16 rounds. *bad_offset is set before the read, so a failed or short
        // read is reported at the start of its piece.
        u32 readlen = min(4096u, jeb->offset + c->sector_size - ofs);
        *bad_offset = ofs;
        int r = mtd_read(c->mtd, ofs, readlen, &retlen, ebuf);
        if (r) {
            printk(KERN_WARNING "Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n", ofs, r);
            ret = -EIO;
            break;
        }
        if (retlen != readlen) {
            printk(KERN_WARNING "Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs,
                   readlen, retlen);
            ret = -EIO;
            break;
        }
        // The buffer comes from kmalloc: word-aligned.
        const u32 *words = reinterpret_cast<const u32 *>(ebuf);
        const u32 i = (u32)mem_ones_words(words, readlen / 4);
        // With a piece at 0x20000 and i = 3, the first wrong word is at 0x2000c.
        if (i < readlen / 4) {
            *bad_offset += i * 4;
            printk(KERN_WARNING "Newly-erased block contained word 0x%lx at offset 0x%08x\n",
                   (unsigned long)words[i], (u32)*bad_offset);
            ret = -EIO;
            break;
        }
        ofs += readlen;
        cond_resched();
    }
    kfree(ebuf);
    return ret;
}

// Called without erase_free_sem, with the block on erase_verify_list. Each way out moves it to
// another list.
void jffs2_erased_block_finish(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    u64 bad_offset = 0;
    int ret = jffs2_erase_verify(c, jeb, &bad_offset);
    // Only the buffer was missing: the block goes back for another check, not another erase, and
    // stays counted as erasing.
    if (ret == -EAGAIN) {
        mutex_lock(&c->erase_free_sem);
        jffs2_gc_should_run(c);
        list_move(&jeb->list, &c->erase_done_list);
        mutex_unlock(&c->erase_free_sem);
        return;
    }
    if (ret) {
        jffs2_erase_fail_file(c, jeb, bad_offset);
        return;
    }

    bad_offset = jeb->offset;
    // The marker goes to the spare area on NAND with an oobbuf, otherwise to the start of the
    // block; with cleanmarker_size 0 the latter is left out.
    if (c->mtd->type == mtd_type_nand && c->oobbuf) {
        ret = jffs2_oob_marker_write(c, jeb);
        if (ret) {
            jffs2_erase_fail_file(c, jeb, bad_offset);
            return;
        }
    } else if (c->cleanmarker_size) {
        jffs2_node_header marker = {JFFS2_NODE_MAGIC, JFFS2_NODETYPE_CLEANMARKER, c->cleanmarker_size, 0};
        jffs2_fill_hdr_crc(&marker);
        // Room for the marker's reference is made before the write, so running out of memory can
        // still send the block back with nothing written to it.
        if (jffs2_refs_prealloc(c, jeb, 1)) {
            jffs2_erase_failed_refile(c, jeb);
            return;
        }
        kvec vecs[1] = {{&marker, sizeof(marker)}};
        size_t retlen = 0;
        ret = jffs2_direct_writev(c, vecs, 1, jeb->offset, &retlen);
        if (ret || retlen != sizeof(marker)) {
            if (ret)
                printk(KERN_WARNING "Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, ret);
            else
                printk(KERN_WARNING "Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n",
                       jeb->offset, sizeof(marker), retlen);
            jffs2_erase_fail_file(c, jeb, bad_offset);
            return;
        }
    }

    // The block's other sizes were set to zero when it left the queue.
    jeb->free_size = c->sector_size;
    mutex_lock(&c->erase_free_sem);
    c->erasing_size -= c->sector_size;
    c->free_size += c->sector_size;
    if (c->cleanmarker_size)
        jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, c->cleanmarker_size, nullptr);
    list_move_tail(&jeb->list, &c->free_list);
    c->nr_erasing_blocks--;
    c->nr_free_blocks++;
    jffs2_accounting_check(c, jeb);
    mutex_unlock(&c->erase_free_sem);
    wake_up(&c->erase_wait);
}

} // namespace

// References lie side by side in arrays. A link slot at the end of each leads to the next array
// through next_of_owner, and a null there ends the walk.
void jffs2_block_refs_free(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    jffs2_node_ref *block = jeb->first_node;
    jffs2_node_ref *ref = block;
    while (ref) {
        if (ref->flash_offset == REF_LINK_SLOT) {
            // Read before the array that holds this slot is freed.
            ref = ref->next_of_owner;
            jffs2_free_refblock(block);
            block = ref;
            continue;
        }
        // Leaves out unused slots, nodes without an owner and nodes already unlinked together with
        // an earlier one of the same owner.
        if (ref->flash_offset != REF_EMPTY_SLOT && ref->next_of_owner)
            jffs2_remove_node_refs_from_ino_list(c, ref, jeb);
        ref++;
    }
    jeb->first_node = jeb->last_node = nullptr;
}

// Runs until count blocks have been through jffs2_erased_block_finish or both lists are empty, and
// returns how many went through, failed ones included. A count of 0 sets no limit. With count 1
// and a single queued block, the first round erases it and the second checks it and returns 1.
int jffs2_erase_queued(jffs2_mount_info *c, int count)
{
    int work_done = 0;
    mutex_lock(&c->erase_free_sem);
    while (!list_empty(&c->erase_done_list) || !list_empty(&c->erase_queue_list)) {
        // Erased blocks come first, so they can become free before another erase is started.
        if (!list_empty(&c->erase_done_list)) {
            auto *jeb = list_entry(c->erase_done_list.next, jffs2_erase_block_info, list);
            list_move(&jeb->list, &c->erase_verify_list);
            mutex_unlock(&c->erase_free_sem);
            jffs2_erased_block_finish(c, jeb);
            work_done++;
            // erase_free_sem is not held at this point, so there is nothing to unlock.
            if (work_done == count)
                return work_done;
        } else {
            auto *jeb = list_entry(c->erase_queue_list.next, jffs2_erase_block_info, list);
            list_del(&jeb->list);
            // The block's sizes leave their totals before they are zeroed, and its full size
            // enters erasing_size. A refiled 64 KiB block comes back as all dirty: 0x10000 off
            // dirty_size, 0x10000 onto erasing_size.
            c->erasing_size += c->sector_size;
            c->wasted_size -= jeb->wasted_size;
            c->free_size -= jeb->free_size;
            c->used_size -= jeb->used_size;
            c->dirty_size -= jeb->dirty_size;
            jeb->wasted_size = jeb->used_size = jeb->dirty_size = jeb->free_size = 0;
            // Has to come before the erase, so that no owner's chain still leads to nodes that are
            // gone from flash.
            jffs2_block_refs_free(c, jeb);
            list_add(&jeb->list, &c->erase_running_list);
            mutex_unlock(&c->erase_free_sem);
            jffs2_erase_block(c, jeb);
        }
        cond_resched();
        mutex_lock(&c->erase_free_sem);
    }
    mutex_unlock(&c->erase_free_sem);
    return work_done;
}
