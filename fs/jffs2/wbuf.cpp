// Flash access of JFFS2: the space-accounting sanity check that every
// list move runs, reads that see buffered data, and writes, which on media
// programmed a page at a time go through a one-page write buffer that is
// padded out when it must reach the flash early and moved to a fresh block
// when a page write fails.
#include "nodelist.h"
#include "summary.h"
#include "vfs.h"
#include <morvu/mtd/mtd.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/writeback.h>
#include <morvu/workqueue.h>
#include <morvu/uio.h>

// Both sums are taken afresh and any mismatch stops the kernel. Code that moves bytes between
// counters must therefore take off and add the same amount, in the block and in the mount totals,
// before it calls this. A null jeb checks the mount totals alone.
void jffs2_accounting_check(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    if (jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size
                   != c->sector_size) {
        JFFS2_ERROR("eeep, space accounting for block at 0x%08x is screwed.\n", jeb->offset);
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != total %#08x.\n",
                    jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->wasted_size, jeb->unchecked_size,
                    c->sector_size);
        BUG();
    }
    if (c->free_size + c->dirty_size + c->used_size + c->erasing_size + c->bad_size + c->wasted_size
            + c->unchecked_size
        != c->flash_size) {
        JFFS2_ERROR("eeep, space accounting superblock info is screwed.\n");
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted %#08x + unchecked "
                    "%#08x != total %#08x.\n",
                    c->free_size, c->dirty_size, c->used_size, c->erasing_size, c->bad_size, c->wasted_size,
                    c->unchecked_size, c->flash_size);
        BUG();
    }
}

int jffs2_flash_read(jffs2_mount_info *c, loff_t ofs, size_t len, size_t *retlen, u8 *buf)
{
    if (!c->wbuf_pagesize)
        return mtd_read(c->mtd, ofs, len, retlen, buf);

    // The shared lock lets readers run side by side, yet keeps the buffer's address, length and
    // bytes from changing between the flash read and the overlay below. Buffered writes and padded
    // flushes take it exclusively.
    down_read(&c->wbuf_sem);
    int ret = mtd_read(c->mtd, ofs, len, retlen, buf);
    // An error is dropped only when the full length arrived; a short read keeps its error code.
    if (ret == -EBADMSG && *retlen == len) {
        // The node CRCs judge the data.
        printk(KERN_WARNING "jffs2: mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len,
               (unsigned long long)ofs);
        ret = 0;
    } else if (ret == -EUCLEAN && *retlen == len) {
        ret = 0;
    }
    // Buffered bytes are not on flash yet, so they are laid over what was just read if the read
    // starts in the buffer's block. With wbuf_ofs 0x800 and wbuf_len 0x100, reading 0x180 bytes at
    // 0x700 gives q = 0x100 and puts the first 0x80 buffered bytes at buf + 0x100. A read at 0x840
    // gives p = 0x40 and takes at most 0xc0.
    if (c->wbuf_len && (u64)ofs / c->sector_size == c->wbuf_ofs / c->sector_size) {
        if ((u64)ofs >= c->wbuf_ofs) {
            u64 p = (u64)ofs - c->wbuf_ofs;
            if (p <= c->wbuf_len)
                memcpy(buf, c->wbuf + p, min<u64>(c->wbuf_len - p, len));
        } else {
            u64 q = c->wbuf_ofs - (u64)ofs;
            if (q <= len)
                memcpy(buf + q, c->wbuf, min<u64>(len - q, c->wbuf_len));
        }
    }
    up_read(&c->wbuf_sem);
    return ret;
}

// The summary entry is added before the flash is touched, so an error from it means that nothing
// was written. On a mount with a write buffer this call leaves the summary alone;
// jffs2_flash_writev() records its own buffered writes.
int jffs2_direct_writev(jffs2_mount_info *c, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen)
{
    // Without a write buffer the summary learns of the node here.
    if (!c->wbuf_pagesize && c->summary) {
        int ret = jffs2_sum_add_kvec(c, vecs, count, (u32)to);
        if (ret)
            return ret;
    }
    return mtd_writev(c->mtd, vecs, count, to, retlen);
}

namespace {

// Marks a buffer that has no place on flash yet; jffs2_flash_writev() gives it one from the
// address of the next write.
constexpr u32 WBUF_OFS_UNSET = 0xffffffff;

// Stands for every inode once a pending record could not be allocated.
constinit jffs2_inodirty inodirty_nomem = {0, nullptr};

bool sb_readonly(const jffs2_mount_info *c)
{
    return c->os_priv && (c->os_priv->s_flags & SB_RDONLY);
}

// Asks whether the buffer holds data of inode ino, or of any inode when ino is zero. Once the
// sentinel is in place the answer is yes for every number, which may cause a needless flush but
// does not skip a needed one.
bool wbuf_pending_for_ino(const jffs2_mount_info *c, u32 ino)
{
    const jffs2_inodirty *p = c->wbuf_pending_inodes;
    if (p == &inodirty_nomem)
        return true;
    if (!ino)
        return p != nullptr;
    for (; p; p = p->next)
        if (p->ino == ino)
            return true;
    return false;
}

void clear_wbuf_pending_inodes(jffs2_mount_info *c)
{
    jffs2_inodirty *p = c->wbuf_pending_inodes;
    c->wbuf_pending_inodes = nullptr;
    // The sentinel is a static object and must not reach kfree(), so the walk stops at it.
    while (p && p != &inodirty_nomem) {
        jffs2_inodirty *next = p->next;
        kfree(p);
        p = next;
    }
}

void arm_wbuf_flush(jffs2_mount_info *c)
{
    if (sb_readonly(c))
        return;
    // The interval is held in centiseconds.
    queue_delayed_work(system_long_wq, &c->wbuf_flush_work, msecs_to_jiffies(dirty_writeback_interval * 10));
}

void wbuf_pending_add(jffs2_mount_info *c, u32 ino)
{
    // The timer is armed even if the inode is already listed. Queueing work that is already
    // pending changes nothing, so steady writing does not keep pushing the flush further away.
    arm_wbuf_flush(c);
    if (wbuf_pending_for_ino(c, ino))
        return;
    auto *n = static_cast<jffs2_inodirty *>(kmalloc(sizeof(jffs2_inodirty), GFP_KERNEL));
    // A list that lacks one inode would give wrong answers, so it is dropped as a whole and the
    // sentinel stands in until the list is next cleared, as a successful page write does.
    if (!n) {
        clear_wbuf_pending_inodes(c);
        c->wbuf_pending_inodes = &inodirty_nomem;
        return;
    }
    n->ino = ino;
    n->next = c->wbuf_pending_inodes;
    c->wbuf_pending_inodes = n;
}

void wbuf_flush_work_fn(work_item *work)
{
    auto *c = container_of(to_delayed_work(work), jffs2_mount_info, wbuf_flush_work);
    // The mount may have turned read-only after the work was queued, so the state is tested again.
    // Inode zero asks for a flush if anything at all is pending.
    if (!sb_readonly(c))
        jffs2_wbuf_flush_gc(c, 0);
}

// The caller must already have unlinked jeb, because its one list entry is reused here. The
// counter has to rise with each block queued.
void block_to_erase_queue(jffs2_mount_info *c, jffs2_erase_block_info *jeb, bool head)
{
    if (head)
        list_add(&jeb->list, &c->erase_queue_list);
    else
        list_add_tail(&jeb->list, &c->erase_queue_list);
    c->nr_erasing_blocks++;
    jffs2_gc_should_run(c);
}

// Where the in-core inode f points at r, for the node whose bytes are at
// node; null for node kinds it keeps no pointer to.
jffs2_node_ref **find_in_core_ref(jffs2_core_inode *f, jffs2_node_ref *r, const u8 *node)
{
    jffs2_node_header h;
    memcpy(&h, node, sizeof(h));
    BUG_ON(h.magic != JFFS2_NODE_MAGIC && h.magic != 0);
    // An inode node is held either as the metadata node or by fragments of the tree. For offset
    // 0x1000 and dsize 0x800 the walk begins at the fragment for 0x1000 and gives up after one
    // that starts at 0x1800 or later. Fragments reach the reference through their full dnode, so
    // the address of that one raw pointer is enough. The caller asks only about live nodes, so
    // finding no holder is a fatal inconsistency.
    if (h.nodetype == JFFS2_NODETYPE_INODE) {
        if (f->metadata && f->metadata->raw == r)
            return &f->metadata->raw;
        jffs2_raw_inode ri;
        memcpy(&ri, node, sizeof(ri));
        for (jffs2_node_frag *frag = jffs2_fragtree_lookup(&f->fragtree, ri.offset); frag;
             frag = frag_next(frag)) {
            if (frag->node && frag->node->raw == r)
                return &frag->node->raw;
            if (frag->ofs >= ri.offset + ri.dsize)
                break;
        }
        BUG();
    }
    if (h.nodetype == JFFS2_NODETYPE_DIRENT) {
        for (jffs2_name_entry *fd = f->dents; fd; fd = fd->next)
            if (fd->raw == r)
                return &fd->raw;
        BUG();
    }
    return nullptr;
}

// A page write failed: take its block out of service and carry the nodes
// of the failed page, with any node that began before it, to nextblock.
void jffs2_wbuf_recover(jffs2_mount_info *c)
{
    // Refiling comes first for two reasons. It takes the block away from nextblock, so the
    // reservation below cannot hand out space in it, and it covers the free tail with an obsolete
    // reference, which serves as the end marker for the walks below. An empty block is accepted
    // only if the failed page starts an erase unit.
    jffs2_erase_block_info *jeb = &c->blocks[c->wbuf_ofs / c->sector_size];
    jffs2_block_refile(c, jeb, c->wbuf_ofs % c->mtd->erasesize == 0);
    BUG_ON(!jeb->last_node || !ref_obsolete(jeb->last_node));

    // Nodes wholly before the buffer are on flash and stay.
    jffs2_node_ref *first = jeb->first_node;
    // Finds the first live node that ends beyond wbuf_ofs, taking the start of the next reference
    // as a node's end. With wbuf_ofs 0x800 and references at 0x600, 0x700 and 0x900, the node at
    // 0x600 ends at 0x700 and is passed over, while the one at 0x700 ends at 0x900 and is chosen.
    while (first) {
        jffs2_node_ref *next = ref_next(first);
        if (!ref_obsolete(first) && (!next || ref_offset(next) > c->wbuf_ofs))
            break;
        first = next;
    }
    // No live node needs the buffered bytes, so the buffer is simply emptied.
    if (!first) {
        c->wbuf_len = 0;
        return;
    }
    u32 start = ref_offset(first);
    // A node still being written has no reference yet and lies in the obsolete tail, so it is not
    // carried over. Its writer gets the error and has to write it again.
    u32 end = ref_offset(jeb->last_node);
    u32 nr_refile = 0;
    for (jffs2_node_ref *r = first; r != jeb->last_node; r = ref_next(r))
        nr_refile++;

    u8 *buf = nullptr;
    // A node that straddles the page start is partly on flash and partly in the buffer, so the two
    // parts are joined in a copy. For start 0x700, wbuf_ofs 0x800 and end 0x1000, 0x100 bytes are
    // read from flash and 0x800 come from the buffer. If start is not below wbuf_ofs, all bytes
    // are in the buffer and buf stays null.
    if (start < c->wbuf_ofs) {
        bool lost = false;
        buf = static_cast<u8 *>(kmalloc(end - start, GFP_KERNEL));
        if (!buf) {
            jffs2_msg(KERN_CRIT, "Malloc failure in wbuf recovery. Data loss ensues.\n");
            lost = true;
        } else {
            size_t retlen = 0;
            u32 head = c->wbuf_ofs - start;
            int ret = mtd_read(c->mtd, start, head, &retlen, buf);
            if ((ret == -EBADMSG || ret == -EUCLEAN) && retlen == head)
                ret = 0;
            if (ret || retlen != head) {
                jffs2_msg(KERN_CRIT, "Old data are already lost in wbuf recovery. Data loss ensues.\n");
                kfree(buf);
                buf = nullptr;
                lost = true;
            } else {
                memcpy(buf + head, c->wbuf, end - c->wbuf_ofs);
            }
        }
        if (lost) {
            // The node that began before the buffer is given up.
            first = ref_next(first);
            nr_refile--;
            // Obsolete nodes that follow are dropped as well, so that start lands on a live one.
            // It is then no longer below wbuf_ofs, which lets the code below work from the buffer
            // without a copy.
            while (first && first != jeb->last_node && ref_obsolete(first)) {
                first = ref_next(first);
                nr_refile--;
            }
            if (!first || first == jeb->last_node) {
                c->wbuf_len = 0;
                return;
            }
            start = ref_offset(first);
        }
    }

    u32 len;
    // The flush that led here runs with alloc_sem held, so the collector's form of the reservation
    // is used, which does not need that lock released first.
    if (jffs2_reserve_space_gc(c, end - start, &len, SUMMARY_DISABLED_SIZE)) {
        jffs2_msg(KERN_WARNING, "Failed to allocate space for wbuf recovery. Data loss ensues.\n");
        kfree(buf);
        return;
    }
    // The summary of the block being filled would no longer be true.
    if (c->summary)
        jffs2_sum_stop(c->summary);
    // One reference for each node is set aside before anything is written, so the relinking loop
    // cannot run out halfway.
    if (jffs2_refs_prealloc(c, c->nextblock, nr_refile)) {
        jffs2_msg(KERN_WARNING, "Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
        kfree(buf);
        return;
    }

    u32 ofs = ref_totlen_end(c, c->nextblock);
    const u8 *src = buf ? buf : c->wbuf + (start - c->wbuf_ofs);
    u32 total = end - start;
    // Only whole pages can be programmed; the rest waits in the buffer at its new address. With a
    // page of 0x800 and a total of 0x900, 0x800 bytes are written, wbuf_ofs becomes ofs + 0x800
    // and wbuf_len 0x100. A total below one page is not written now at all.
    if (total >= c->wbuf_pagesize) {
        u32 towrite = total - total % c->wbuf_pagesize;
        size_t retlen = 0;
        int ret = mtd_write(c->mtd, ofs, towrite, &retlen, src);
        if (ret || retlen != towrite) {
            jffs2_msg(KERN_CRIT, "Recovery of wbuf failed due to a second write error\n");
            if (retlen)
                (void)jffs2_file_written_node(c, ofs | REF_OBSOLETE, jffs2_ref_length(c, jeb, first), nullptr);
            kfree(buf);
            return;
        }
        jffs2_msg(KERN_NOTICE, "Recovery of wbuf succeeded to %08x\n", ofs);
        c->wbuf_len = total - towrite;
        c->wbuf_ofs = ofs + towrite;
        memmove(c->wbuf, src + towrite, c->wbuf_len);
        memset(c->wbuf + c->wbuf_len, 0xff, c->wbuf_pagesize - c->wbuf_len);
    } else {
        // Without a copy src points into this same buffer, so the two areas may overlap.
        memmove(c->wbuf, src, total);
        memset(c->wbuf + total, 0xff, c->wbuf_pagesize - total);
        c->wbuf_ofs = ofs;
        c->wbuf_len = total;
    }
    // The node bytes for the pointer fix-ups: in the copy, or (when a page
    // or more was written straight from it) still in place in the buffer.
    const u8 *nodes = buf ? buf : (total >= c->wbuf_pagesize ? src : c->wbuf);

    jffs2_erase_block_info *new_jeb = &c->blocks[ofs / c->sector_size];
    // If the first node moved is also the first of the block, nothing stays behind and the block
    // can be erased. Otherwise it remains on bad_in_use_list, where refiling put it.
    bool nothing_left = first == jeb->first_node;
    u32 at = 0;
    for (jffs2_node_ref *r = first; r != jeb->last_node;) {
        jffs2_node_ref *next = ref_next(r);
        u32 rawlen = jffs2_ref_length(c, jeb, r);
        jffs2_inode_cache *ic = nullptr;
        jffs2_core_inode *f = nullptr;
        jffs2_node_ref **adjust = nullptr;
        // A null next_of_owner marks a reference that belongs to no inode. An owner's chain ends
        // at the inode cache itself, cast to a reference, which is what the loop below tests for.
        // The old reference must leave the chain before its link is cleared further down.
        if (r->next_of_owner) {
            ic = jffs2_raw_ref_to_ic(r);
            // Extended attributes are not kept on this file system.
            BUG_ON(ic->class_kind != RAWNODE_CLASS_INODE_CACHE);
            for (jffs2_node_ref **p = &ic->nodes; *p != reinterpret_cast<jffs2_node_ref *>(ic);
                 p = &(*p)->next_of_owner) {
                if (*p == r) {
                    *p = r->next_of_owner;
                    break;
                }
            }
            // An inode in core may point at the old reference and has to be switched to the new
            // one, or it would go on using the failed block. For the other two accepted states no
            // pointer is looked up.
            if (ic->state == ICACHE_PRESENT && !ref_obsolete(r)) {
                f = jffs2_gc_inode_get(c, ic->ino, !ic->parent_or_nlink);
                if (IS_ERR(f)) {
                    JFFS2_ERROR("Failed to iget() ino #%u, err %ld\n", ic->ino, PTR_ERR(f));
                    BUG();
                }
                if (f)
                    adjust = find_in_core_ref(f, r, nodes + at);
            } else if (ic->state != ICACHE_PRESENT && ic->state != ICACHE_ABSENT && ic->state != ICACHE_IN_GC) {
                JFFS2_ERROR("Inode #%u is in strange state %d!\n", ic->ino, ic->state);
                BUG();
            }
        }
        jffs2_node_ref *new_ref = jffs2_link_node_ref(c, new_jeb, ofs | ref_flags(r), rawlen, ic);
        if (adjust) {
            BUG_ON(*adjust != r);
            *adjust = new_ref;
        }
        if (f)
            jffs2_gc_inode_put(c, f);
        r->next_of_owner = nullptr;
        // The old copy changes from used to dirty in the block and in the mount totals alike,
        // which keeps both sums checked at the end intact.
        if (!ref_obsolete(r)) {
            jeb->used_size -= rawlen;
            c->used_size -= rawlen;
            jeb->dirty_size += rawlen;
            c->dirty_size += rawlen;
            r->flash_offset = ref_offset(r) | REF_OBSOLETE;
        }
        ofs += rawlen;
        at += rawlen;
        r = next;
    }
    kfree(buf);

    // The block is still linked on bad_in_use_list and must come off before its list entry is used
    // for the erase queue.
    if (nothing_left) {
        list_del(&jeb->list);
        block_to_erase_queue(c, jeb, true);
    }
    jffs2_accounting_check(c, jeb);
    jffs2_accounting_check(c, new_jeb);
}

} // namespace

// Chooses the clean marker and buffer page for the type of medium. The early returns of zero leave
// wbuf_pagesize unset, and while that is zero, reads and writes go straight to the mtd device.
int jffs2_wbuf_setup(jffs2_mount_info *c)
{
    mtd_device *mtd = c->mtd;
    u32 pagesize = mtd->writesize;
    if (mtd->type == mtd_type_nand) {
        if (!mtd->oobsize)
            return 0;
        // Clean markers live out of band.
        c->cleanmarker_size = 0;
        if (!mtd->oobavail) {
            jffs2_msg(KERN_ERR, "inconsistent device description\n");
            return -EINVAL;
        }
        c->oobavail = mtd->oobavail;
        // The product 4 * oobavail is 32 bits wide and must not wrap. The buffer has room for four
        // pages' worth of out-of-band bytes, the amount jffs2_oob_empty_check() reads.
        if (c->oobavail > UINT_MAX / 4)
            return -ENOMEM;
        c->oobbuf = static_cast<u8 *>(kmalloc(4 * c->oobavail, GFP_KERNEL));
        if (!c->oobbuf)
            return -ENOMEM;
    } else if (mtd->type == mtd_type_dataflash) {
        // One DataFlash page is its erase unit; sectors group eight or
        // more of them, so that a block holds whole nodes.
        c->cleanmarker_size = 0;
        pagesize = mtd->erasesize;
        c->sector_size = 8 * mtd->erasesize;
        // With an erase size of 264 the sector starts at 2112 bytes and doubles to 4224 and then
        // 8448.
        while (c->sector_size < 8192)
            c->sector_size *= 2;
        c->flash_size = (u32)mtd->size;
        if (c->flash_size % c->sector_size) {
            c->flash_size = c->flash_size / c->sector_size * c->sector_size;
            jffs2_msg(KERN_WARNING, "flash size adjusted to %dKiB\n", (int)(c->flash_size / 1024));
        }
    } else if (mtd->type == mtd_type_nor && !(mtd->flags & mtd_flag_bit_writable)) {
        // The marker fills at least one write unit: 16 bytes for a unit of 8, 32 bytes for a unit
        // of 32.
        c->cleanmarker_size = max<u32>(16, mtd->writesize);
    } else if (mtd->type == mtd_type_ubi) {
        c->cleanmarker_size = 0;
        if (mtd->writesize == 1)
            return 0;
    } else {
        return 0;
    }
    init_rwsem(&c->wbuf_sem);
    INIT_DELAYED_WORK(&c->wbuf_flush_work, wbuf_flush_work_fn);
    c->wbuf = static_cast<u8 *>(kmalloc(pagesize, GFP_KERNEL));
    if (!c->wbuf) {
        kfree(c->oobbuf);
        c->oobbuf = nullptr;
        return -ENOMEM;
    }
    // Set only once the buffer exists, because a nonzero page size is what sends reads and writes
    // through it.
    c->wbuf_pagesize = pagesize;
    c->wbuf_ofs = WBUF_OFS_UNSET;
    c->wbuf_len = 0;
    memset(c->wbuf, 0xff, c->wbuf_pagesize);
    if (mtd->type == mtd_type_ubi || mtd->type == mtd_type_dataflash)
        jffs2_msg(KERN_INFO, "write-buffering enabled buffer (%d) erasesize (%d)\n", (int)c->wbuf_pagesize,
                  (int)c->sector_size);
    return 0;
}

void jffs2_wbuf_cleanup(jffs2_mount_info *c)
{
    kfree(c->oobbuf);
    c->oobbuf = nullptr;
    if (!c->wbuf)
        return;
    // The flush work uses both the buffer and the pending list, so it must be cancelled and
    // finished before they are freed. Without a buffer the work was never initialised, hence the
    // return above.
    cancel_delayed_work_sync(&c->wbuf_flush_work);
    clear_wbuf_pending_inodes(c);
    kfree(c->wbuf);
    c->wbuf = nullptr;
    c->wbuf_pagesize = 0;
}

void jffs2_block_refile(jffs2_mount_info *c, jffs2_erase_block_info *jeb, bool allow_empty)
{
    // The block being filled is on no list, so there is nothing to unlink; forgetting it as
    // nextblock stops further writes to it.
    if (c->nextblock == jeb)
        c->nextblock = nullptr;
    else
        list_del(&jeb->list);
    if (jeb->first_node) {
        list_add(&jeb->list, &c->bad_in_use_list);
    } else {
        BUG_ON(!allow_empty);
        block_to_erase_queue(c, jeb, true);
    }
    // Closes off the free tail so that nothing is allocated there. Linking an obsolete reference
    // counts the bytes as dirty, and they are then moved to wasted in both the block and the
    // mount.
    if (jeb->free_size && !jffs2_refs_prealloc(c, jeb, 1)) {
        u32 len = jeb->free_size;
        jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - len) | REF_OBSOLETE, len, nullptr);
        jeb->dirty_size -= len;
        c->dirty_size -= len;
        jeb->wasted_size += len;
        c->wasted_size += len;
    }
    jffs2_accounting_check(c, jeb);
}

// Writes the buffer out as one page. With pad set the unused tail is filled and charged to the
// block; without it the caller vouches that the page is complete. An empty buffer succeeds at
// once. If the write fails the error is returned even when recovery moved the data, and part of it
// may then still be in the buffer.
int jffs2_flush_wbuf(jffs2_mount_info *c, int pad)
{
    if (!mutex_is_locked(&c->alloc_sem)) {
        jffs2_msg(KERN_CRIT, "jffs2_flush_wbuf() called with alloc_sem not locked!\n");
        BUG();
    }
    if (!c->wbuf_len)
        return 0;
    jffs2_erase_block_info *wbuf_jeb = &c->blocks[c->wbuf_ofs / c->sector_size];
    // Asks for one reference more than nextblock already has in reserve, so that the padding does
    // not use up one meant for a node about to be recorded.
    if (jffs2_refs_prealloc(c, wbuf_jeb, (c->nextblock ? c->nextblock->preallocated_refs : 0) + 1))
        return -ENOMEM;

    if (pad) {
        // With a page of 512 and wbuf_len 304, the padding node gets a total length of 208. If a
        // header does not fit with room to spare, the tail is left as plain zeroes.
        c->wbuf_len = PAD(c->wbuf_len);
        memset(c->wbuf + c->wbuf_len, 0, c->wbuf_pagesize - c->wbuf_len);
        if (c->wbuf_len + sizeof(jffs2_node_header) < c->wbuf_pagesize) {
            jffs2_node_header h{JFFS2_NODE_MAGIC, JFFS2_NODETYPE_PADDING, c->wbuf_pagesize - c->wbuf_len, 0};
            jffs2_fill_hdr_crc(&h);
            memcpy(c->wbuf + c->wbuf_len, &h, sizeof(h));
        }
    }

    size_t retlen = 0;
    int ret = mtd_write(c->mtd, c->wbuf_ofs, c->wbuf_pagesize, &retlen, c->wbuf);
    if (ret || retlen != c->wbuf_pagesize) {
        if (ret) {
            jffs2_msg(KERN_WARNING, "jffs2_flush_wbuf(): Write failed with %d\n", ret);
        } else {
            jffs2_msg(KERN_WARNING, "jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", (ssize_t)retlen,
                      (int)c->wbuf_pagesize);
            ret = -EIO;
        }
        jffs2_wbuf_recover(c);
        return ret;
    }

    if (pad) {
        // The padding becomes space lost until the block is erased: the obsolete reference counts
        // it as dirty, and the lines after that turn it into wasted. Less free space than padding
        // means that the counters are already wrong.
        u32 waste = c->wbuf_pagesize - c->wbuf_len;
        if (wbuf_jeb->free_size < waste) {
            jffs2_msg(KERN_CRIT,
                      "jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
                      c->wbuf_ofs, c->wbuf_len, waste);
            jffs2_msg(KERN_CRIT, "jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n",
                      wbuf_jeb->offset, wbuf_jeb->free_size);
            BUG();
        }
        jffs2_link_node_ref(c, wbuf_jeb, (c->wbuf_ofs + c->wbuf_len) | REF_OBSOLETE, waste, nullptr);
        wbuf_jeb->dirty_size -= waste;
        c->dirty_size -= waste;
        wbuf_jeb->wasted_size += waste;
        c->wasted_size += waste;
    }

    // Blocks whose last live nodes were waiting in the buffer; about one in
    // 128 is left for later to spread the erasures.
    static u32 spread;
    // These blocks could not be erased earlier, since a power cut would have lost the only copy on
    // flash of data still in the buffer.
    while (!list_empty(&c->erasable_after_flush_list)) {
        auto *jeb = list_entry(c->erasable_after_flush_list.next, jffs2_erase_block_info, list);
        list_del(&jeb->list);
        if (!((jiffies + spread++) & 127))
            list_add_tail(&jeb->list, &c->erasable_list);
        else
            block_to_erase_queue(c, jeb, false);
    }

    clear_wbuf_pending_inodes(c);
    memset(c->wbuf, 0xff, c->wbuf_pagesize);
    // The buffer moves on to the next page, where the contiguity check in jffs2_flash_writev()
    // expects the next write. After the last page of a block it points into the following one,
    // which does no harm while wbuf_len is zero.
    c->wbuf_ofs += c->wbuf_pagesize;
    c->wbuf_len = 0;
    return 0;
}

int jffs2_wbuf_flush_padded(jffs2_mount_info *c)
{
    if (!c->wbuf)
        return 0;
    down_write(&c->wbuf_sem);
    int ret = jffs2_flush_wbuf(c, 1);
    // Recovery may have left a remainder in the buffer at a new address; the second call writes
    // that out, or returns zero if the buffer is empty.
    if (ret && c->wbuf)
        ret = jffs2_flush_wbuf(c, 1);
    up_write(&c->wbuf_sem);
    return ret;
}

// Gets pending data of ino onto flash, preferably by letting the collector fill up the page with
// nodes it has to move anyway, so that less space goes to padding.
int jffs2_wbuf_flush_gc(jffs2_mount_info *c, u32 ino)
{
    if (!c->wbuf)
        return 0;
    mutex_lock(&c->alloc_sem);
    if (!wbuf_pending_for_ino(c, ino)) {
        mutex_unlock(&c->alloc_sem);
        return 0;
    }
    u32 old_ofs = c->wbuf_ofs;
    u32 old_len = c->wbuf_len;
    int ret = 0;
    // While blocks remain unchecked the collector would not fill the page soon, so it is padded at
    // once.
    if (c->unchecked_size) {
        ret = jffs2_wbuf_flush_padded(c);
    } else {
        // Each pass may add nodes to the buffer, and a changed wbuf_ofs shows that the old page
        // has gone out. alloc_sem is dropped around the pass, which needs the lock itself. If a
        // pass fails, padding does the job instead.
        while (old_len && old_ofs == c->wbuf_ofs) {
            mutex_unlock(&c->alloc_sem);
            ret = jffs2_garbage_collect_pass(c);
            mutex_lock(&c->alloc_sem);
            if (ret) {
                ret = jffs2_wbuf_flush_padded(c);
                break;
            }
        }
    }
    mutex_unlock(&c->alloc_sem);
    return ret;
}

int jffs2_flash_writev(jffs2_mount_info *c, const kvec *invecs, unsigned long count, loff_t to, size_t *retlen,
                       u32 ino)
{
    if (!c->wbuf_pagesize)
        return jffs2_direct_writev(c, invecs, count, to, retlen);

    const u32 page = c->wbuf_pagesize;
    u32 pos = (u32)to;
    size_t done = 0;
    int ret = 0;
    *retlen = 0;
    down_write(&c->wbuf_sem);

    // For a page of 0x800 and pos 0x4a10 the buffer is placed at 0x4800 with 0x210 bytes taken as
    // used. Those stay 0xff, which leaves the flash cells as they are.
    if (c->wbuf_ofs == WBUF_OFS_UNSET) {
        c->wbuf_ofs = pos - pos % page;
        c->wbuf_len = pos % page;
        memset(c->wbuf, 0xff, page);
    }
    // A page cannot span two blocks, so the rest of the old block's page is padded and written
    // before the buffer moves.
    if (pos / c->sector_size != c->wbuf_ofs / c->sector_size) {
        if (c->wbuf_len) {
            ret = jffs2_flush_wbuf(c, 1);
            if (ret)
                goto out;
        }
        c->wbuf_ofs = pos - pos % page;
        c->wbuf_len = pos % page;
    }
    // Space is only handed out right after the last write.
    if (pos != PAD(c->wbuf_ofs + c->wbuf_len)) {
        jffs2_msg(KERN_CRIT, "%s(): Non-contiguous write to %08lx\n", "jffs2_flash_writev", (unsigned long)pos);
        if (c->wbuf_len)
            jffs2_msg(KERN_CRIT, "wbuf was previously %08x-%08x\n", c->wbuf_ofs, c->wbuf_ofs + c->wbuf_len);
        BUG();
    }
    // Node starts are aligned, so pos may lie a few bytes beyond the buffered data. The length is
    // moved up to match, and the gap keeps its 0xff filling.
    if (c->wbuf_len != pos % page) {
        c->wbuf_len = pos % page;
        if (!c->wbuf_len) {
            // The write starts the next page: the buffered one is complete.
            c->wbuf_len = page;
            ret = jffs2_flush_wbuf(c, 0);
            if (ret)
                goto out;
        }
    }

    for (unsigned long i = 0; i < count; i++) {
        const u8 *v = static_cast<const u8 *>(invecs[i].base);
        u32 vlen = (u32)invecs[i].len;
        // Copies as much as fits and flushes a full page. It declines when the buffer is empty and
        // a whole page is at hand, as that can be written without copying. With a page of 512, 100
        // bytes buffered and a vector of 1500, the first call takes 412 and flushes, 1024 go
        // directly, and the second call buffers the last 64.
        auto fill = [&]() -> int {
            if (c->wbuf_len == 0 && vlen >= page)
                return 0;
            u32 n = min(vlen, page - c->wbuf_len);
            memcpy(c->wbuf + c->wbuf_len, v, n);
            c->wbuf_len += n;
            v += n;
            vlen -= n;
            pos += n;
            done += n;
            return c->wbuf_len == page ? jffs2_flush_wbuf(c, 0) : 0;
        };
        ret = fill();
        if (ret)
            goto out;
        if (vlen >= page) {
            // Whole pages go straight from the caller's memory.
            u32 whole = vlen - vlen % page;
            size_t wlen = 0;
            ret = mtd_write(c->mtd, pos, whole, &wlen, v);
            // The buffer is empty here, so there is nothing to recover, but the block must not be
            // written at this address again.
            if (ret < 0 || wlen != whole) {
                jffs2_block_refile(c, &c->blocks[pos / c->sector_size], true);
                goto out;
            }
            v += whole;
            vlen -= whole;
            pos += whole;
            done += whole;
            c->wbuf_ofs = pos;
        }
        ret = fill();
        if (ret)
            goto out;
    }

    if (c->summary) {
        ret = jffs2_sum_add_kvec(c, invecs, count, (u32)to);
        if (ret)
            goto out;
    }
    // The collector passes zero, so its copies do not mark an inode as pending.
    if (c->wbuf_len && ino)
        wbuf_pending_add(c, ino);
    up_write(&c->wbuf_sem);
    *retlen = done;
    return 0;

// After a short direct write ret can be zero here, so callers must compare retlen as well.
out:
    up_write(&c->wbuf_sem);
    *retlen = 0;
    return ret;
}

namespace {

// The out-of-band clean marker: magic 0x1985, type 0x2003, length 8, big
// endian whatever the host; at most its first eight bytes are used.
constexpr u8 oob_cleanmarker[12] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0};

u32 oob_marker_len(const jffs2_mount_info *c) { return min<u32>(c->oobavail, 8); }

int read_block_oob(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 len)
{
    mtd_oob_request ops{};
    ops.mode = mtd_oob_auto;
    ops.oob_len = len;
    ops.oob_buf = c->oobbuf;
    int ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
    // Corrected bit flips are accepted, while a short transfer becomes -EIO even when the driver
    // reported no error.
    if ((ret && !mtd_is_bitflip(ret)) || ops.oob_done != ops.oob_len) {
        jffs2_msg(KERN_ERR, "cannot read OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
                  jeb->offset, ops.oob_len, ops.oob_done, ret);
        if (!ret || mtd_is_bitflip(ret))
            ret = -EIO;
        return ret;
    }
    return 0;
}

} // namespace

// Returns zero if the out-of-band bytes are all 0xff, one if not, and a negative code if they
// cannot be read. A nonzero mode leaves out the clean marker: with oobavail 16, bytes 8 to 63 are
// checked.
int jffs2_oob_empty_check(jffs2_mount_info *c, jffs2_erase_block_info *jeb, int mode)
{
    const u32 len = 4 * c->oobavail;
    int ret = read_block_oob(c, jeb, len);
    if (ret)
        return ret;
    const u32 skip = mode ? oob_marker_len(c) : 0;
    for (u32 i = skip; i < len; i++)
        if (c->oobbuf[i] != 0xff)
            return 1;
    return 0;
}

int jffs2_oob_marker_check(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    const u32 len = oob_marker_len(c);
    int ret = read_block_oob(c, jeb, len);
    if (ret)
        return ret;
    // Zero means that the marker is there, one that it is not; read errors were returned above as
    // negative codes.
    return memcmp(c->oobbuf, oob_cleanmarker, len) ? 1 : 0;
}

int jffs2_oob_marker_write(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    mtd_oob_request ops{};
    ops.mode = mtd_oob_auto;
    ops.oob_len = oob_marker_len(c);
    ops.oob_buf = const_cast<u8 *>(oob_cleanmarker);
    int ret = mtd_write_oob(c->mtd, jeb->offset, &ops);
    if (ret || ops.oob_done != ops.oob_len) {
        jffs2_msg(KERN_ERR, "cannot write OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
                  jeb->offset, ops.oob_len, ops.oob_done, ret);
        return ret ? ret : -EIO;
    }
    return 0;
}

// Returns zero while the block may be tried again, one once it has been marked bad, and a negative
// code if marking failed.
int jffs2_block_mark_bad(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 bad_offset)
{
    // One failure may be a fluke: the block gets a second try.
    if (++jeb->bad_count < 2)
        return 0;
    jffs2_msg(KERN_WARNING, "marking eraseblock at %08x as bad\n", bad_offset);
    int ret = mtd_block_markbad(c->mtd, bad_offset);
    return ret ? ret : 1;
}
