// The garbage collector: one live node per pass moved out of a chosen
// block to the write position, so that the block can be erased once only
// obsolete nodes are left in it. The deferred CRC checks of the scanned
// inodes run first.
#include "vfs.h"
#include "xattr.h"
#include "compr.h"
#include "summary.h"
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/kdev_t.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/uio.h>

namespace {

// Serves as a mask and as the width of the merge window, so it has to be a power of two and match
// the page size of the page cache.
constexpr u32 PAGE = 4096;
// Has two uses: worth_merging asks for more dirty bytes than this in a block, and
// jffs2_gc_copy_pristine caps the least space it asks for at this value.
constexpr u32 DIRTY_THRESHOLD = 196;

// Sleeps once without looking at a condition. Its callers have released alloc_sem and return
// straight after, so the next pass examines the inode's state afresh.
void sleep_on(wait_queue *wq)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    prepare_to_wait(wq, &w, TASK_UNINTERRUPTIBLE);
    schedule();
    finish_wait(wq, &w);
}

} // namespace

// Takes a block off its list and makes it c->gc_block with gc_node at its first node, or returns
// null when the lists are empty. Blocks with little live data are preferred, but clean ones get a
// small share so that their flash takes part in the wear.
jffs2_erase_block_info *jffs2_gc_pick_block(jffs2_mount_info *c)
{
    // The tick count serves as a cheap dice roll. With the four lists filled, erasable blocks win
    // 50 of 128 values, very dirty ones 60, dirty ones 16 and clean ones 2. An empty list passes
    // its share down: 20 with nothing erasable takes a very dirty block.
    u32 n = (u32)jiffies % 128;
    list_head *nextlist = nullptr;
    // Blocks on this list go ahead of the roll, provided more than gc_bad_free_blocks free blocks
    // remain.
    if (!list_empty(&c->bad_in_use_list) && c->nr_free_blocks > c->gc_bad_free_blocks)
        nextlist = &c->bad_in_use_list;
    else if (n < 50 && !list_empty(&c->erasable_list))
        nextlist = &c->erasable_list;
    else if (n < 110 && !list_empty(&c->very_dirty_list))
        nextlist = &c->very_dirty_list;
    else if (n < 126 && !list_empty(&c->dirty_list))
        nextlist = &c->dirty_list;
    else if (!list_empty(&c->clean_list))
        nextlist = &c->clean_list;
    else if (!list_empty(&c->dirty_list))
        nextlist = &c->dirty_list;
    else if (!list_empty(&c->very_dirty_list))
        nextlist = &c->very_dirty_list;
    else if (!list_empty(&c->erasable_list))
        nextlist = &c->erasable_list;
    else if (!list_empty(&c->erasable_after_flush_list)) {
        // Their last nodes reach the flash with the buffer; whatever a
        // flush leaves behind waits for nothing.
        (void)jffs2_wbuf_flush_padded(c);
        // Emptying this list before choosing again is what ends the recursion: the blocks now sit
        // on lists that the earlier branches look at.
        while (!list_empty(&c->erasable_after_flush_list))
            list_move_tail(c->erasable_after_flush_list.next, &c->erasable_list);
        // The flush queues most of them for erasure: choose again.
        return jffs2_gc_pick_block(c);
    } else {
        return nullptr;
    }
    jffs2_erase_block_info *ret = list_entry(nextlist->next, jffs2_erase_block_info, list);
    list_del_init(&ret->list);
    c->gc_block = ret;
    ret->gc_node = ret->first_node;
    // The pass starts its scan from gc_node, so a block without nodes has no place on these lists.
    if (!ret->gc_node) {
        printk(KERN_WARNING "Eep. ret->gc_node for block at 0x%08x is NULL\n", ret->offset);
        BUG();
    }
    // Wasted space turns into dirty space in the block and in the totals together, which keeps
    // both sums in step. It is settled now because the pass compares dirty_size before and after a
    // move.
    if (ret->wasted_size) {
        ret->dirty_size += ret->wasted_size;
        c->wasted_size -= ret->wasted_size;
        c->dirty_size += ret->wasted_size;
        ret->wasted_size = 0;
    }
    return ret;
}

namespace {

// Times outside 32 bits are pinned to the nearer end rather than wrapped: -1 gives 0, not
// 0xffffffff.
u32 clamp_time(s64 t)
{
    return t < 0 ? 0 : t > 0xffffffffll ? 0xffffffffu : (u32)t;
}

// The node fields a rewrite takes from the VFS inode.
void fill_from(jffs2_raw_inode *ri, jffs2_core_inode *f, u32 totlen)
{
    inode *in = jffs2_vfs_inode(f);
    memset(ri, 0, sizeof(*ri));
    ri->magic = JFFS2_NODE_MAGIC;
    ri->nodetype = JFFS2_NODETYPE_INODE;
    ri->totlen = totlen;
    // The header checksum covers totlen, so the payload length must be known before this function
    // is called. node_crc is left to the caller, who still has range and size fields to set.
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(ri));
    ri->ino = f->inocache->ino;
    // Using up a version number makes the rewrite newer than the node it replaces;
    // jffs2_garbage_collect_hole gives the number back when it keeps the old version. f->sem must
    // be held.
    ri->version = ++f->highest_version;
    ri->mode = in->i_mode;
    ri->uid = (u16)from_kuid(&init_user_ns, in->i_uid);
    ri->gid = (u16)from_kgid(&init_user_ns, in->i_gid);
    ri->atime = clamp_time(in->i_atime.tv_sec);
    ri->mtime = clamp_time(in->i_mtime.tv_sec);
    ri->ctime = clamp_time(in->i_ctime.tv_sec);
}

// Prefers the end of the last fragment because i_size can lag: jffs2_write_end raises it after the
// nodes are written. With fragments up to 5000 and i_size still 4096, the result is 5000. An empty
// tree falls back on i_size.
u32 inode_size(jffs2_core_inode *f)
{
    jffs2_node_frag *last = frag_last(&f->fragtree);
    return last ? last->ofs + last->size : (u32)jffs2_vfs_inode(f)->i_size;
}

// Moves a node byte for byte, so it keeps its version. -EBADFD means that it cannot be copied as
// it is, because the granted space is too small or a check failed, and callers may then rewrite it
// from core. After success raw is obsolete, so a caller holding it in fn->raw or fd->raw must
// switch to the new reference.
int jffs2_gc_copy_pristine(jffs2_mount_info *c, jffs2_inode_cache *ic, jffs2_node_ref *raw)
{
    u32 rawlen = jffs2_ref_length(c, c->gc_block, raw);
    // A node with an owner can be rewritten in smaller parts, so a short grant is acceptable: 1000
    // bytes ask for at least 196, and a grant of 600 then returns -EBADFD below. Without an owner
    // the full length is requested.
    u32 alloclen = rawlen;
    if (ic && alloclen > DIRTY_THRESHOLD)
        alloclen = DIRTY_THRESHOLD;
    u32 granted;
    int ret = jffs2_reserve_space_gc(c, alloclen, &granted, rawlen);
    if (ret)
        return ret;
    if (granted < rawlen)
        return -EBADFD;

    auto *node = static_cast<u8 *>(kmalloc(rawlen, GFP_KERNEL));
    if (!node)
        return -ENOMEM;
    size_t retlen = 0;
    ret = jffs2_flash_read(c, ref_offset(raw), rawlen, &retlen, node);
    if (!ret && retlen != rawlen)
        ret = -EIO;
    if (ret)
        goto out;
    {
        auto *h = reinterpret_cast<jffs2_node_header *>(node);
        // The first 8 bytes are the header without its own checksum. Nodes are verified before
        // copying, since a copy marked pristine would otherwise carry damage forward.
        u32 crc = jffs2_crc(node, 8);
        if (crc != h->hdr_crc) {
            printk(KERN_WARNING "Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                   ref_offset(raw), h->hdr_crc, crc);
            ret = -EBADFD;
            goto out;
        }
        switch (h->nodetype) {
        case JFFS2_NODETYPE_INODE: {
            auto *ri = reinterpret_cast<jffs2_raw_inode *>(node);
            crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));
            if (rawlen < sizeof(*ri) || crc != ri->node_crc) {
                printk(KERN_WARNING "Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated "
                                    "0x%08x\n",
                       ref_offset(raw), ri->node_crc, crc);
                ret = -EBADFD;
                goto out;
            }
            if (ri->dsize) {
                // csize is bounded before the payload is summed, because a larger value would read
                // past the end of the buffer.
                if (ri->csize > rawlen - sizeof(*ri)) {
                    ret = -EBADFD;
                    goto out;
                }
                crc = jffs2_crc(ri->data, ri->csize);
                if (crc != ri->data_crc) {
                    printk(KERN_WARNING "Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, "
                                        "calculated 0x%08x\n",
                           ref_offset(raw), ri->data_crc, crc);
                    ret = -EBADFD;
                    goto out;
                }
            }
            break;
        }
        case JFFS2_NODETYPE_DIRENT: {
            auto *rd = reinterpret_cast<jffs2_raw_dirent *>(node);
            crc = jffs2_crc(rd, offsetof(jffs2_raw_dirent, node_crc));
            if (rawlen < sizeof(*rd) || crc != rd->node_crc) {
                printk(KERN_WARNING "Node CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated "
                                    "0x%08x\n",
                       ref_offset(raw), rd->node_crc, crc);
                ret = -EBADFD;
                goto out;
            }
            // Names are measured with strlen once in core, so a zero byte inside one would cut it
            // short.
            if (rd->nsize > rawlen - sizeof(*rd) || memchr(rd->name, 0, rd->nsize)) {
                printk(KERN_WARNING "Name in dirent node at 0x%08x contains zeroes\n", ref_offset(raw));
                ret = -EBADFD;
                goto out;
            }
            if (rd->nsize) {
                crc = jffs2_crc(rd->name, rd->nsize);
                if (crc != rd->name_crc) {
                    printk(KERN_WARNING "Name CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, "
                                        "calculated 0x%08x\n",
                           ref_offset(raw), rd->name_crc, crc);
                    ret = -EBADFD;
                    goto out;
                }
            }
            break;
        }
        default:
            // A node of unknown type is copied untouched when it has no owner; with an owner it is
            // turned down and left to the caller.
            if (ic) {
                printk(KERN_WARNING "Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", ref_offset(raw),
                       h->nodetype);
                ret = -EBADFD;
                goto out;
            }
        }
    }
    // Makes two attempts at most: after a failed write, fresh space is reserved and the copy is
    // tried once more.
    for (int tries = 0;; tries++) {
        // The write position is where the block's free space begins: offset 0x20000, sector size
        // 0x10000 and 0x4000 bytes free give 0x2c000. It is worked out again in the second round
        // because the new reservation may have changed nextblock.
        u32 phys_ofs = c->nextblock->offset + c->sector_size - c->nextblock->free_size;
        kvec vec = {node, rawlen};
        retlen = 0;
        ret = jffs2_flash_writev(c, &vec, 1, phys_ofs, &retlen, 0);
        if (!ret && retlen == rawlen) {
            jffs2_node_ref *nraw = jffs2_file_written_node(c, phys_ofs | REF_PRISTINE, rawlen, ic);
            if (IS_ERR(nraw)) {
                ret = (int)PTR_ERR(nraw);
                break;
            }
            // The copy is on record before the old node is given up, so a valid one exists
            // throughout.
            jffs2_mark_node_obsolete(c, raw);
            ret = 0;
            break;
        }
        printk(KERN_NOTICE "Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", (int)rawlen, phys_ofs, ret,
               retlen);
        // Once some bytes have landed the range cannot be written again without an erase, so all
        // of it is recorded as obsolete.
        if (retlen)
            (void)jffs2_file_written_node(c, phys_ofs | REF_OBSOLETE, rawlen, nullptr);
        else
            printk(KERN_NOTICE "Not marking the space at 0x%08x as dirty because the flash driver returned retlen "
                               "zero\n",
                   phys_ofs);
        if (tries) {
            ret = ret ? ret : -EIO;
            break;
        }
        // The minimum is now the full rawlen, because the grant is not compared with it again.
        ret = jffs2_reserve_space_gc(c, rawlen, &granted, rawlen);
        if (ret)
            break;
    }
out:
    kfree(node);
    return ret;
}

// Writes a fresh metadata node from the VFS inode, repeating the device number or link target that
// the old one carried. On success fn has been freed and f->metadata points to the new node; on
// failure fn stays in use.
int jffs2_garbage_collect_metadata(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_full_dnode *fn)
{
    inode *in = jffs2_vfs_inode(f);
    u8 dev[4];
    u8 *mdata = nullptr;
    u32 mdatalen = 0;
    bool alloced = false;
    if (S_ISBLK(in->i_mode) || S_ISCHR(in->i_mode)) {
        mdatalen = jffs2_encode_dev(dev, MAJOR(in->i_rdev), MINOR(in->i_rdev));
        mdata = dev;
    } else if (S_ISLNK(in->i_mode)) {
        mdatalen = fn->size;
        mdata = static_cast<u8 *>(kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL));
        if (!mdata) {
            printk(KERN_WARNING "kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
            return -ENOMEM;
        }
        alloced = true;
        // The link target is read back from the old node, which must therefore stay valid until
        // the new one is written.
        int ret = mdatalen ? jffs2_dnode_read(c, f, fn, mdata, 0, (int)mdatalen) : 0;
        if (ret) {
            printk(KERN_WARNING "read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n", ret);
            kfree(mdata);
            return ret;
        }
    }
    u32 alloclen;
    int ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + mdatalen, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
        printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
               sizeof(jffs2_raw_inode) + mdatalen, ret);
        goto out;
    }
    {
        jffs2_raw_inode ri;
        fill_from(&ri, f, sizeof(ri) + mdatalen);
        ri.isize = inode_size(f);
        ri.offset = 0;
        ri.csize = ri.dsize = mdatalen;
        ri.compr = JFFS2_COMPR_NONE;
        ri.node_crc = jffs2_crc(&ri, offsetof(jffs2_raw_inode, data_crc));
        ri.data_crc = mdatalen ? jffs2_crc(mdata, mdatalen) : 0;
        jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, RESERVE_GC);
        if (IS_ERR(new_fn)) {
            printk(KERN_WARNING "Error writing new dnode: %ld\n", PTR_ERR(new_fn));
            ret = (int)PTR_ERR(new_fn);
            goto out;
        }
        jffs2_mark_node_obsolete(c, fn->raw);
        jffs2_free_full_dnode(fn);
        f->metadata = new_fn;
    }
out:
    if (alloced)
        kfree(mdata);
    return ret;
}

// Writes the entry again under a new version and hands it to the directory's list. It serves live
// entries as well as deletions that must be kept, so rd.ino may be 0. The caller holds f->sem,
// which guards both the version and the list.
int jffs2_gc_move_dirent(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_name_entry *fd)
{
    inode *in = jffs2_vfs_inode(f);
    u32 namelen = (u32)strlen(reinterpret_cast<const char *>(fd->name));
    jffs2_raw_dirent rd{};
    rd.magic = JFFS2_NODE_MAGIC;
    rd.nodetype = JFFS2_NODETYPE_DIRENT;
    rd.nsize = (u8)namelen;
    rd.totlen = sizeof(rd) + namelen;
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(&rd));
    rd.pino = f->inocache->ino;
    rd.version = ++f->highest_version;
    rd.ino = fd->ino;
    // The entry's own time is not kept; one the inode's times agree on is.
    rd.mctime = in->i_mtime.tv_sec == in->i_ctime.tv_sec ? clamp_time(in->i_mtime.tv_sec) : 0;
    rd.type = fd->type;
    rd.node_crc = jffs2_crc(&rd, offsetof(jffs2_raw_dirent, node_crc));
    rd.name_crc = jffs2_crc(fd->name, namelen);
    u32 alloclen;
    int ret = jffs2_reserve_space_gc(c, sizeof(rd) + namelen, &alloclen, JFFS2_SUMMARY_DIRENT_SIZE + namelen);
    if (ret) {
        printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n",
               sizeof(rd) + namelen, ret);
        return ret;
    }
    jffs2_name_entry *new_fd = jffs2_write_dirent(c, f, &rd, fd->name, namelen, RESERVE_GC);
    if (IS_ERR(new_fd)) {
        printk(KERN_WARNING "jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
        return (int)PTR_ERR(new_fd);
    }
    jffs2_dirent_list_add(c, new_fd, &f->dents);
    return 0;
}

// A deletion entry is needed as long as an older entry of the same name remains on flash, because
// a later mount could take that one as current and bring the name back. The directory's obsolete
// nodes are searched for such an entry: if there is one the deletion moves on, otherwise it is
// dropped.
int jffs2_garbage_collect_deletion_dirent(jffs2_mount_info *c, jffs2_erase_block_info *jeb, jffs2_core_inode *f,
                                          jffs2_name_entry *fd)
{
    u32 name_len = (u32)strlen(reinterpret_cast<const char *>(fd->name));
    u32 name_crc = jffs2_crc(fd->name, name_len);
    u32 rawlen = jffs2_ref_length(c, jeb, fd->raw);
    auto *rd = static_cast<jffs2_raw_dirent *>(kmalloc(rawlen, GFP_KERNEL));
    if (!rd)
        return -ENOMEM;
    mutex_lock(&c->erase_free_sem);
    for (jffs2_node_ref *raw = f->inocache->nodes; raw != reinterpret_cast<jffs2_node_ref *>(f->inocache);
         raw = raw->next_of_owner) {
        cond_resched();
        // A live node cannot be the deleted entry, and one in the same erase block disappears
        // together with the deletion when that block is erased.
        if (!ref_obsolete(raw) || ref_offset(raw) / c->sector_size == ref_offset(fd->raw) / c->sector_size)
            continue;
        // Entries of the same name take the same space, so a different length rules a node out
        // without a flash read.
        if (jffs2_ref_length(c, nullptr, raw) != rawlen)
            continue;
        size_t retlen = 0;
        int ret = jffs2_flash_read(c, ref_offset(raw), rawlen, &retlen, reinterpret_cast<u8 *>(rd));
        if (ret) {
            printk(KERN_WARNING "%s(): Read error (%d) reading obsolete node at %08x\n",
                   "jffs2_garbage_collect_deletion_dirent", ret, ref_offset(raw));
            continue;
        }
        if (retlen != rawlen) {
            printk(KERN_WARNING "%s(): Short read (%zd not %u) reading header from obsolete node at %08x\n",
                   "jffs2_garbage_collect_deletion_dirent", retlen, rawlen, ref_offset(raw));
            continue;
        }
        // The accurate bit is masked on both sides because it is cleared on flash when a node is
        // marked obsolete. An entry with ino 0 is another deletion and cannot bring the name back.
        // The length is bounded before memcmp looks at the name.
        if ((rd->nodetype & ~JFFS2_NODE_ACCURATE_BIT) != (JFFS2_NODETYPE_DIRENT & ~JFFS2_NODE_ACCURATE_BIT)
            || rd->name_crc != name_crc || rd->nsize != name_len || !rd->ino
            || sizeof(*rd) + name_len > rawlen || memcmp(rd->name, fd->name, name_len))
            continue;
        // An older entry of the name may still be read: keep the deletion.
        mutex_unlock(&c->erase_free_sem);
        kfree(rd);
        return jffs2_gc_move_dirent(c, f, fd);
    }
    mutex_unlock(&c->erase_free_sem);
    kfree(rd);

    // Walks by the address of the link, so the head and later entries are unhooked in the same
    // way. The entry has to leave the list before it is freed below.
    jffs2_name_entry **fdp = &f->dents;
    bool found = false;
    while (*fdp) {
        if (*fdp == fd) {
            found = true;
            *fdp = fd->next;
            break;
        }
        fdp = &(*fdp)->next;
    }
    if (!found)
        printk(KERN_WARNING "Deletion dirent \"%s\" not found in list for ino #%u\n", fd->name, f->inocache->ino);
    jffs2_mark_node_obsolete(c, fd->raw);
    jffs2_free_name_entry(fd);
    return 0;
}

// An unsplit hole is written under a new version. A split one keeps its version: if a hole over 0
// to 20000 was later written at 8000 to 9000, a newer node for the full range would hide that data
// at the next mount.
int jffs2_garbage_collect_hole(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_full_dnode *fn, u32 start, u32 end)
{
    jffs2_raw_inode ri;
    bool keep_version = false;
    if (fn->frags > 1) {
        // Later writes split it: it is rewritten with its own version, or
        // not at all.
        size_t readlen = 0;
        // The version and the original range are taken from the flash node, so it is checked for
        // type, length, checksum and compression before any of them is reused.
        int ret = jffs2_flash_read(c, ref_offset(fn->raw), sizeof(ri), &readlen, reinterpret_cast<u8 *>(&ri));
        if (ret || readlen != sizeof(ri)) {
            printk(KERN_WARNING "Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd\n", ret, readlen);
            return ret ? ret : -EIO;
        }
        if (ri.nodetype != JFFS2_NODETYPE_INODE) {
            printk(KERN_WARNING "%s(): Node at 0x%08x had node type 0x%04x instead of JFFS2_NODETYPE_INODE(0x%04x)\n",
                   "jffs2_garbage_collect_hole", ref_offset(fn->raw), ri.nodetype, JFFS2_NODETYPE_INODE);
            return -EIO;
        }
        if (ri.totlen != sizeof(ri)) {
            printk(KERN_WARNING "%s(): Node at 0x%08x had totlen 0x%x instead of expected 0x%zx\n",
                   "jffs2_garbage_collect_hole", ref_offset(fn->raw), ri.totlen, sizeof(ri));
            return -EIO;
        }
        u32 crc = jffs2_crc(&ri, offsetof(jffs2_raw_inode, data_crc));
        if (crc != ri.node_crc) {
            printk(KERN_WARNING "%s: Node at 0x%08x had CRC 0x%08x which doesn't match calculated CRC 0x%08x\n",
                   "jffs2_garbage_collect_hole", ref_offset(fn->raw), ri.node_crc, crc);
            return -EIO;
        }
        if (ri.compr != JFFS2_COMPR_ZERO) {
            printk(KERN_WARNING "%s(): Node 0x%08x wasn't a hole node!\n", "jffs2_garbage_collect_hole",
                   ref_offset(fn->raw));
            return -EIO;
        }
        keep_version = true;
    }
    // Saved here because fill_from clears ri, which still holds the values read from flash.
    u32 version = keep_version ? ri.version : 0;
    u32 offset = keep_version ? ri.offset : start;
    u32 dsize = keep_version ? ri.dsize : end - start;
    fill_from(&ri, f, sizeof(ri));
    if (keep_version) {
        // fill_from took a new version that is not used after all, so the counter goes back to
        // where it was.
        f->highest_version--;
        ri.version = version;
    }
    ri.offset = offset;
    ri.dsize = dsize;
    ri.csize = 0;
    ri.compr = JFFS2_COMPR_ZERO;
    ri.isize = inode_size(f);
    ri.data_crc = 0;
    ri.node_crc = jffs2_crc(&ri, offsetof(jffs2_raw_inode, data_crc));

    u32 alloclen;
    int ret = jffs2_reserve_space_gc(c, sizeof(ri), &alloclen, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
        printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n", sizeof(ri),
               ret);
        return ret;
    }
    jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, RESERVE_GC);
    if (IS_ERR(new_fn)) {
        printk(KERN_WARNING "Error writing new hole node: %ld\n", PTR_ERR(new_fn));
        return (int)PTR_ERR(new_fn);
    }
    // With the highest version, ordinary insertion gives the right result. A kept version is lower
    // when later writes exist, and inserting it would cover their fragments, hence the separate
    // path below.
    if (ri.version == f->highest_version) {
        ret = jffs2_fragtree_add_dnode(c, f, new_fn);
        if (f->metadata) {
            jffs2_mark_node_obsolete(c, f->metadata->raw);
            jffs2_free_full_dnode(f->metadata);
            f->metadata = nullptr;
        }
        return ret;
    }
    // The old version kept: its fragments move to the new node.
    mark_ref_normal(new_fn->raw);
    // Fragments belonging to later writes lie in between and are skipped. Both counts change
    // together, so their sum stays the same through the walk.
    for (jffs2_node_frag *frag = jffs2_fragtree_lookup(&f->fragtree, fn->ofs);
         frag && frag->ofs < fn->ofs + fn->size; frag = frag_next(frag)) {
        if (frag->node == fn) {
            frag->node = new_fn;
            new_fn->frags++;
            fn->frags--;
        }
    }
    // fn is about to be freed, so a fragment still counted on it would be left pointing at freed
    // memory.
    if (fn->frags) {
        printk(KERN_WARNING "%s(): Old node still has frags!\n", "jffs2_garbage_collect_hole");
        BUG();
    }
    if (!new_fn->frags) {
        printk(KERN_WARNING "%s(): New node has no frags!\n", "jffs2_garbage_collect_hole");
        BUG();
    }
    jffs2_mark_node_obsolete(c, fn->raw);
    jffs2_free_full_dnode(fn);
    return 0;
}

// A fragment's node in a block worth emptying.
bool worth_merging(jffs2_mount_info *c, jffs2_node_frag *frag)
{
    // A fragment without a node is a gap with nothing on flash behind it, so merging it would free
    // no space.
    if (!frag->node || !frag->node->raw)
        return false;
    jffs2_erase_block_info *jeb = &c->blocks[frag->node->raw->flash_offset / c->sector_size];
    // Moving more out of the block being collected saves a later pass, and emptying an already
    // dirty block brings its erasure closer.
    return jeb == c->gc_block || jeb->dirty_size + jeb->wasted_size > DIRTY_THRESHOLD;
}

// Rewrites the range through the page cache and the compressor, possibly taking in neighbouring
// fragments of the same page so that small nodes become fewer. The range must lie within one page,
// which jffs2_gc_move_live checks. It is entered and left with f->sem held, but the lock is
// dropped in between.
int jffs2_gc_move_dnode(jffs2_mount_info *c, jffs2_core_inode *f, u32 start, u32 end)
{
    u32 orig_end = end, orig_start = start;
    // Merging writes more than the node itself, so it is done while there are enough free or soon
    // to be erased blocks.
    if (c->nr_free_blocks + c->nr_erasing_blocks > c->gc_merge_free_blocks) {
        u32 min = start & ~(PAGE - 1), max = min + PAGE;
        jffs2_node_frag *frag = jffs2_fragtree_lookup(&f->fragtree, start);
        BUG_ON(!frag || frag->ofs != start);
        // Goes down to the page start. Fragments inside the page are taken as they come, but the
        // one beginning at min must pass worth_merging. For a node at 6000 with fragments at 5000
        // and 4096, start drops to 5000 and then, if that last one qualifies, to 4096.
        while ((frag = frag_prev(frag)) && frag->ofs >= min) {
            if (frag->ofs > min) {
                start = frag->ofs;
                continue;
            }
            if (worth_merging(c, frag))
                start = frag->ofs;
            break;
        }
        // The same upwards, starting from the last fragment of the range: one ending before max is
        // taken, one ending exactly at max must qualify.
        frag = jffs2_fragtree_lookup(&f->fragtree, end - 1);
        while (frag && (frag = frag_next(frag)) && frag->ofs + frag->size <= max) {
            if (frag->ofs + frag->size < max) {
                end = frag->ofs + frag->size;
                continue;
            }
            if (worth_merging(c, frag))
                end = frag->ofs + frag->size;
            break;
        }
        BUG_ON(end < orig_end || start > orig_start);
    }

    inode *in = jffs2_vfs_inode(f);
    // Filling the page goes through jffs2_readpage, which takes f->sem itself, so holding it here
    // would deadlock. alloc_sem stays held by the pass meanwhile.
    mutex_unlock(&f->sem);
    page *pg = read_cache_page_gfp(in->i_mapping, start >> PAGE_SHIFT, GFP_KERNEL);
    mutex_lock(&f->sem);
    if (IS_ERR(pg)) {
        printk(KERN_WARNING "read_cache_page() returned error: %ld\n", PTR_ERR(pg));
        return (int)PTR_ERR(pg);
    }
    const u8 *pagedata = static_cast<const u8 *>(page_address(pg));
    int ret = 0;
    u32 offset = start;
    // Runs to orig_end, not end: the node's own bytes must all move before it can become obsolete,
    // while the bytes merged in after them are optional and may stay where they are.
    while (offset < orig_end) {
        u32 alloclen;
        ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, &alloclen,
                                     JFFS2_SUMMARY_INODE_SIZE);
        if (ret) {
            printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
                   sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, ret);
            break;
        }
        // cdatalen is the room for compressed bytes and datalen the input still wanted. Both come
        // back from jffs2_compress as what was really used, so a page can need several nodes. The
        // reservation asked for a header plus JFFS2_MIN_DATA_LEN, which keeps the subtraction from
        // wrapping.
        u32 cdatalen = min(alloclen - (u32)sizeof(jffs2_raw_inode), end - offset);
        u32 datalen = end - offset;
        const u8 *writebuf = pagedata + (offset & (PAGE - 1));
        u8 *comprbuf = nullptr;
        u16 comprtype = jffs2_compress(c, f, writebuf, &comprbuf, &datalen, &cdatalen);
        jffs2_raw_inode ri;
        fill_from(&ri, f, sizeof(ri) + cdatalen);
        ri.isize = (u32)in->i_size;
        ri.offset = offset;
        ri.csize = cdatalen;
        ri.dsize = datalen;
        // The result packs two values into 16 bits: 0x0206 gives compr 6 and usercompr 2.
        ri.compr = (u8)(comprtype & 0xff);
        ri.usercompr = (u8)(comprtype >> 8);
        ri.node_crc = jffs2_crc(&ri, offsetof(jffs2_raw_inode, data_crc));
        ri.data_crc = jffs2_crc(comprbuf, cdatalen);
        jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, RESERVE_GC);
        // comprbuf can be the page data itself when nothing was compressed; passing writebuf lets
        // the two cases be told apart.
        jffs2_compr_buf_free(comprbuf, writebuf);
        if (IS_ERR(new_fn)) {
            printk(KERN_WARNING "Error writing new dnode: %ld\n", PTR_ERR(new_fn));
            ret = (int)PTR_ERR(new_fn);
            break;
        }
        ret = jffs2_fragtree_add_dnode(c, f, new_fn);
        offset += datalen;
        // The data node just written carries the inode's fields too, so a separate metadata node
        // is no longer needed.
        if (f->metadata) {
            jffs2_mark_node_obsolete(c, f->metadata->raw);
            jffs2_free_full_dnode(f->metadata);
            f->metadata = nullptr;
        }
    }
    put_page(pg);
    return ret;
}

// Finds what raw stands for in the inode, trying metadata, fragments, directory entries and then
// held entries, and passes it to the matching mover. f->sem is held throughout, except where
// jffs2_gc_move_dnode drops it to read a page.
int jffs2_gc_move_live(jffs2_mount_info *c, jffs2_erase_block_info *jeb, jffs2_node_ref *raw, jffs2_core_inode *f)
{
    int ret = 0;
    mutex_lock(&f->sem);
    // The node was chosen before f->sem was taken, so it may have become obsolete in the meantime;
    // then there is nothing to move.
    if (c->gc_block != jeb || ref_obsolete(raw))
        goto upnout;

    if (f->metadata && f->metadata->raw == raw) {
        ret = jffs2_garbage_collect_metadata(c, f, f->metadata);
        goto upnout;
    }
    {
        jffs2_full_dnode *fn = nullptr;
        u32 start = 0, end = 0, nrfrags = 0;
        // Later writes can split a node, so its fragments are gathered until their number matches
        // the node's count. Pieces at 0 to 1000 and 3000 to 4000 give start 0 and end 4000, with
        // someone else's data in between.
        for (jffs2_node_frag *frag = frag_first(&f->fragtree); frag; frag = frag_next(frag)) {
            if (frag->node && frag->node->raw == raw) {
                fn = frag->node;
                end = frag->ofs + frag->size;
                if (!nrfrags++)
                    start = frag->ofs;
                if (nrfrags == frag->node->frags)
                    break;
            }
        }
        if (fn) {
            if (ref_flags(raw) == REF_PRISTINE) {
                ret = jffs2_gc_copy_pristine(c, f->inocache, raw);
                if (!ret) {
                    // The copy is the cache's newest reference.
                    fn->raw = f->inocache->nodes;
                }
                // Success and hard errors end here; -EBADFD goes on to rewrite the data from core
                // instead.
                if (ret != -EBADFD)
                    goto upnout;
            }
            // Data nodes stay within a page, so a range crossing a page boundary must be a hole.
            // From 4096 to 8192 both page numbers are 1 and the data path is taken; an end of 8193
            // gives 1 and 2 and takes the hole path.
            if ((start >> PAGE_SHIFT) < ((end - 1) >> PAGE_SHIFT))
                ret = jffs2_garbage_collect_hole(c, f, fn, start, end);
            else
                ret = jffs2_gc_move_dnode(c, f, start, end);
            goto upnout;
        }
    }
    for (jffs2_name_entry *fd = f->dents; fd; fd = fd->next) {
        if (fd->raw != raw)
            continue;
        // An entry with ino 0 records a deletion, which may be dropped instead of moved.
        ret = fd->ino ? jffs2_gc_move_dirent(c, f, fd) : jffs2_garbage_collect_deletion_dirent(c, jeb, f, fd);
        goto upnout;
    }
    // The entry a rename replaced and still holds: copied whole, with its
    // version, so that it stays on flash until the rename's second write.
    for (jffs2_name_entry *fd = c->held_dents; fd; fd = fd->replaced) {
        if (fd->raw != raw)
            continue;
        ret = jffs2_gc_copy_pristine(c, f->inocache, raw);
        if (!ret)
            fd->raw = f->inocache->nodes;
        else if (ret == -EBADFD) {
            jffs2_mark_node_obsolete(c, raw);
            ret = 0;
        }
        goto upnout;
    }
    printk(KERN_WARNING "Raw node at 0x%08x wasn't in node lists for ino #%u\n", ref_offset(raw), f->inocache->ino);
    // An obsolete node may well be absent from the lists; a live one that nothing refers to would
    // mean that core and flash disagree.
    if (ref_obsolete(raw)) {
        printk(KERN_WARNING "But it's obsolete so we don't mind too much\n");
    } else {
        BUG();
    }
upnout:
    mutex_unlock(&f->sem);
    return ret;
}

} // namespace

// Does one step of work per call and expects to be called again: check one inode, start an erase,
// or move one node. Returning 0 means that the step ended without an error, not that a block was
// freed. alloc_sem is taken here and released on the return paths.
int jffs2_garbage_collect_pass(jffs2_mount_info *c)
{
    if (mutex_lock_interruptible(&c->alloc_sem))
        return -EINTR;

    bool xattr_verified = false;
    // Until the nodes found at mount are checked, their space cannot be called live or dirty with
    // certainty, so no block is collected while unchecked_size is above zero.
    while (c->unchecked_size) {
        if (!xattr_verified) {
            (void)jffs2_xattr_verify_pending(c);
            xattr_verified = true;
        }
        // Walks the hash buckets rather than counting through inode numbers, which costs less when
        // the numbers are sparse. In the starting bucket, inodes below next_check_ino were dealt
        // with earlier; later buckets are searched from their heads.
        int bucket = (int)(c->next_check_ino % (u32)c->inocache_hashsize);
        jffs2_inode_cache *ic = nullptr;
        for (int b = bucket; b < c->inocache_hashsize && !ic; b++) {
            for (jffs2_inode_cache *p = c->inocache_list[b]; p; p = p->next) {
                if (b == bucket && p->ino < c->next_check_ino)
                    continue;
                if (p->state == ICACHE_ABSENT || p->state == ICACHE_PRESENT)
                    continue;
                ic = p;
                break;
            }
        }
        if (!ic) {
            c->next_check_ino = ((c->highest_ino + (u32)c->inocache_hashsize + 1) & ~(u32)c->inocache_hashsize) - 1;
            printk(KERN_CRIT "Checked all inodes but still 0x%x bytes of unchecked space?\n", c->unchecked_size);
            mutex_unlock(&c->alloc_sem);
            return -ENOSPC;
        }
        // Adding the table size stays in the same bucket: with 128 buckets, inode 5 gives 133, and
        // 133 % 128 is 5 again. The next search thus skips inode 5 and goes on along its chain.
        c->next_check_ino = ic->ino + (u32)c->inocache_hashsize;
        // No link is left, so its nodes need no check here; its xattrs are released and the loop
        // turns to the next inode.
        if (!ic->parent_or_nlink) {
            jffs2_xattr_inode_delete(c, ic);
            continue;
        }
        switch (ic->state) {
        case ICACHE_CHECKING:
        case ICACHE_IN_GC:
            printk(KERN_WARNING "Inode #%u is in state %d during CRC check phase!\n", ic->ino, ic->state);
            BUG();
        case ICACHE_READING:
            // Points back at this inode so that the next pass looks at it again, once whoever is
            // reading it has finished. alloc_sem is released before the sleep, as the reader may
            // need it.
            c->next_check_ino = ic->ino;
            mutex_unlock(&c->alloc_sem);
            sleep_on(&c->inocache_wq);
            return 0;
        case ICACHE_UNCHECKED: {
            // The state shows others that the nodes are being checked. It moves on to
            // ICACHE_ABSENT even after an error, or the next pass would check the same inode
            // again.
            jffs2_inocache_set_state(c, ic, ICACHE_CHECKING);
            int ret = jffs2_inode_crc_check(c, ic);
            if (ret)
                printk(KERN_WARNING "Returned error for crccheck of ino #%u. Expect badness...\n", ic->ino);
            jffs2_inocache_set_state(c, ic, ICACHE_ABSENT);
            mutex_unlock(&c->alloc_sem);
            return ret;
        }
        default:
            BUG();
        }
    }

    // Finishing an erase that is already queued gains space without copying anything, so it comes
    // before moving nodes. alloc_sem is released meanwhile, and when no erase was done the pass
    // carries on.
    if (!list_empty(&c->erase_done_list) || !list_empty(&c->erase_queue_list)) {
        mutex_unlock(&c->alloc_sem);
        if (jffs2_erase_queued(c, 1))
            return 0;
        mutex_lock(&c->alloc_sem);
    }

    // A block stays chosen across passes until it is empty; a new one is picked when none is under
    // way.
    jffs2_erase_block_info *jeb = c->gc_block;
    if (!jeb)
        jeb = jffs2_gc_pick_block(c);
    if (!jeb) {
        mutex_unlock(&c->alloc_sem);
        // -EAGAIN says that an erase in progress will yield space later; -EIO says that there is
        // nothing left to wait for.
        return c->nr_erasing_blocks ? -EAGAIN : -EIO;
    }
    int ret = 0;
    if (!jeb->used_size) {
        mutex_unlock(&c->alloc_sem);
        goto eraseit;
    }
    {
        jffs2_node_ref *raw = jeb->gc_node;
        // Nodes that became obsolete since the last pass are stepped over. Since used_size is
        // above zero, a live one must turn up before the end.
        while (raw && ref_obsolete(raw))
            raw = ref_next(raw);
        if (!raw) {
            printk(KERN_WARNING "eep. End of raw list while still supposedly nodes to GC\n");
            printk(KERN_WARNING "erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n",
                   jeb->offset, jeb->free_size, jeb->dirty_size, jeb->used_size);
            jeb->gc_node = nullptr;
            mutex_unlock(&c->alloc_sem);
            BUG();
        }
        jeb->gc_node = raw;
        // Kept for the progress test after test_gcnode.
        u32 gcblock_dirty = jeb->dirty_size;

        if (!raw->next_of_owner) {
            // A clean marker, or a node copied whole without an owner.
            if (ref_flags(raw) == REF_PRISTINE)
                ret = jffs2_gc_copy_pristine(c, nullptr, raw);
            else
                jffs2_mark_node_obsolete(c, raw);
            mutex_unlock(&c->alloc_sem);
            goto eraseit_lock;
        }
        jffs2_inode_cache *ic = jffs2_raw_ref_to_ic(raw);
        bool in_core = true;
        // The owner may be an xattr object instead of an inode, told apart by class_kind. This is
        // settled before ic->state is read, and the xattr collectors do the entire job, so in_core
        // is turned off.
        if (ic->class_kind == RAWNODE_CLASS_XATTR_DATUM) {
            ret = jffs2_garbage_collect_xattr_datum(c, reinterpret_cast<jffs2_xattr_datum *>(ic), raw);
            in_core = false;
            goto test_gcnode;
        }
        if (ic->class_kind == RAWNODE_CLASS_XATTR_REF) {
            ret = jffs2_garbage_collect_xattr_ref(c, reinterpret_cast<jffs2_xattr_ref *>(ic), raw);
            in_core = false;
            goto test_gcnode;
        }
        switch (ic->state) {
        // The inode is not in core, so a pristine node can be copied without building it.
        // ICACHE_IN_GC marks it as busy for the length of the copy. If the copy ends in -EBADFD,
        // or the node was not pristine, the inode is read in and the node rewritten.
        case ICACHE_ABSENT:
            if (ref_flags(raw) == REF_PRISTINE) {
                jffs2_inocache_set_state(c, ic, ICACHE_IN_GC);
                ret = jffs2_gc_copy_pristine(c, ic, raw);
                jffs2_inocache_set_state(c, ic, ICACHE_ABSENT);
                in_core = ret == -EBADFD;
            }
            break;
        case ICACHE_PRESENT:
        case ICACHE_CLEARING:
            break;
        case ICACHE_UNCHECKED:
        // The loop at the top ends when no space is unchecked, and ICACHE_IN_GC is set and cleared
        // within one pass under alloc_sem, so none of these states is expected here.
        case ICACHE_CHECKING:
        case ICACHE_IN_GC:
            printk(KERN_CRIT "Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n", ic->ino, ic->state);
            mutex_unlock(&c->alloc_sem);
            BUG();
        case ICACHE_READING:
            // A reader is filling the inode, so this pass gives way; gc_node still points at the
            // same node for the next one.
            mutex_unlock(&c->alloc_sem);
            sleep_on(&c->inocache_wq);
            return 0;
        default:
            BUG();
        }
        if (in_core) {
            jffs2_core_inode *f = jffs2_gc_inode_get(c, ic->ino, !ic->parent_or_nlink);
            if (IS_ERR(f)) {
                ret = (int)PTR_ERR(f);
            } else if (f) {
                ret = jffs2_gc_move_live(c, jeb, raw, f);
                jffs2_gc_inode_put(c, f);
            } else {
                ret = 0;
            }
        }
    test_gcnode:
        // Moving or dropping a node normally shows as a larger dirty_size or as an obsolete
        // gc_node. When neither holds, -ENOSPC replaces the earlier result.
        if (jeb->dirty_size == gcblock_dirty && !ref_obsolete(jeb->gc_node)) {
            printk(KERN_ERR "Error garbage collecting node at %08x!\n", ref_offset(jeb->gc_node));
            ret = -ENOSPC;
        }
        mutex_unlock(&c->alloc_sem);
    }
eraseit_lock:
eraseit:
    // Once its last live node is gone the block joins the erase queue and is counted as erasing,
    // and gc_block is cleared so that the next pass picks another one.
    if (c->gc_block && !c->gc_block->used_size) {
        list_add_tail(&c->gc_block->list, &c->erase_queue_list);
        c->gc_block = nullptr;
        c->nr_erasing_blocks++;
        jffs2_gc_should_run(c);
    }
    return ret;
}
