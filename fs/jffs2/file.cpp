// Regular files and symbolic links: pages read from the fragment tree,
// written back as data nodes when a write ends (a hole node first when
// the write starts past the end), and the generic page-cache paths.
#include "vfs.h"
#include "xattr.h"
#include "summary.h"
#include <morvu/err.h>
#include <morvu/mm.h>
#include <morvu/page-flags.h>
#include <morvu/page_alloc.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/pagemap.h>
#include <morvu/splice.h>

namespace {

// The page comes in locked and is unlocked here whether or not the read worked, so a failure shows
// in the return value and the page flags. f->sem is taken because jffs2_do_readpage_nolock takes
// no lock itself.
int jffs2_readpage(file *, page *pg)
{
    inode *in = page_file_mapping_of(pg->mapping)->host;
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    mutex_lock(&f->sem);
    int ret = jffs2_do_readpage_nolock(in, pg);
    mutex_unlock(&f->sem);
    unlock_page(pg);
    return ret;
}

// The node fields every write of in takes from the inode.
void fill_from_inode(jffs2_raw_inode *ri, inode *in, u32 now)
{
    // Wipes the whole node, so callers set the header, range and checksums after this call; a
    // field set earlier would be lost.
    memset(ri, 0, sizeof(*ri));
    ri->ino = (u32)in->i_ino;
    ri->mode = in->i_mode;
    ri->uid = (u16)from_kuid(in->i_sb->s_user_ns, in->i_uid);
    ri->gid = (u16)from_kgid(in->i_sb->s_user_ns, in->i_gid);
    // This is the size before the write; jffs2_write_begin replaces it with pos for a hole node.
    ri->isize = (u32)in->i_size;
    ri->atime = ri->ctime = ri->mtime = now;
}

// On success the page is handed back locked, referenced and up to date, which jffs2_write_end
// relies on. Space is reserved before f->sem is taken, the order the collector uses too.
int jffs2_write_begin(file *, address_space *mapping, loff_t pos, unsigned, unsigned flags, page **pagep, void **)
{
    inode *in = mapping->host;
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    int ret;

    if (pos > in->i_size) {
        // A hole from the old end to where the write starts.
        u32 alloclen;
        ret = jffs2_reserve_space(c, sizeof(jffs2_raw_inode), &alloclen, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
        if (ret)
            return ret;
        mutex_lock(&f->sem);
        jffs2_raw_inode ri;
        fill_from_inode(&ri, in, jffs2_now(in));
        ri.magic = JFFS2_NODE_MAGIC;
        ri.nodetype = JFFS2_NODETYPE_INODE;
        ri.totlen = sizeof(ri);
        jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(&ri));
        // With an old size of 5000 and a write at 9000, the node gets isize 9000, offset 5000 and
        // dsize 4000, with csize 0 since no payload follows.
        ri.isize = (u32)pos;
        ri.version = ++f->highest_version;
        ri.offset = (u32)in->i_size;
        ri.dsize = (u32)(pos - in->i_size);
        ri.csize = 0;
        ri.compr = JFFS2_COMPR_ZERO;
        // Covers the fields ahead of data_crc, so it must come after the last of them is set.
        ri.node_crc = jffs2_crc(&ri, offsetof(jffs2_raw_inode, data_crc));
        ri.data_crc = 0;
        jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, RESERVE_NORMAL);
        if (IS_ERR(fn)) {
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            return (int)PTR_ERR(fn);
        }
        ret = jffs2_fragtree_add_dnode(c, f, fn);
        if (f->metadata) {
            jffs2_mark_node_obsolete(c, f->metadata->raw);
            jffs2_free_full_dnode(f->metadata);
            f->metadata = nullptr;
        }
        if (ret) {
            jffs2_mark_node_obsolete(c, fn->raw);
            jffs2_free_full_dnode(fn);
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            return ret;
        }
        jffs2_reservation_done(c);
        // Raised once the hole is in the tree, so a failure above leaves the old size in place.
        in->i_size = pos;
        mutex_unlock(&f->sem);
    }

    // alloc_sem before the page lock, as the collector takes them.
    mutex_lock(&c->alloc_sem);
    page *pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg) {
        mutex_unlock(&c->alloc_sem);
        return -ENOMEM;
    }
    *pagep = pg;
    // A write may cover part of the page, and the rest must hold the file's data before
    // jffs2_write_end sends words or the whole page to flash.
    if (!PageFlag(pg, PG_uptodate)) {
        mutex_lock(&f->sem);
        ret = jffs2_do_readpage_nolock(in, pg);
        mutex_unlock(&f->sem);
        if (ret) {
            unlock_page(pg);
            put_page(pg);
            mutex_unlock(&c->alloc_sem);
            return ret;
        }
    }
    mutex_unlock(&c->alloc_sem);
    return 0;
}

int jffs2_write_end(file *, address_space *mapping, loff_t pos, unsigned, unsigned copied, page *pg, void *)
{
    inode *in = mapping->host;
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    jffs2_mount_info *c = JFFS2_SB_INFO(in->i_sb);
    unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));
    unsigned end = start + copied;
    // Words are the unit of a node's offset; a write to the end of the
    // page rewrites all of it.
    unsigned aligned_start = start & ~3u;
    BUG_ON(!PageFlag(pg, PG_uptodate));
    if (end == PAGE_SIZE)
        aligned_start = 0;

    jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
    if (!ri) {
        unlock_page(pg);
        put_page(pg);
        return -ENOMEM;
    }
    fill_from_inode(ri, in, jffs2_now(in));
    u32 writtenlen = 0;
    // For pos 4102 with 10 bytes copied, start is 6, end 16 and aligned_start 4, so 12 bytes go
    // out at file offset 4100.
    int ret = jffs2_write_inode_range(c, f, ri, static_cast<u8 *>(page_address(pg)) + aligned_start,
                                      (u32)(pg->index << PAGE_SHIFT) + aligned_start, end - aligned_start,
                                      &writtenlen);
    if (ret)
        SetPageFlag(pg, PG_error);
    // Takes off the bytes added by the alignment, 2 in that case; min keeps the unsigned count
    // from wrapping when fewer than that were written.
    writtenlen -= min(writtenlen, start - aligned_start);
    if (writtenlen && in->i_size < pos + (loff_t)writtenlen) {
        in->i_size = pos + writtenlen;
        // i_blocks counts 512-byte units, rounded up: 1000 bytes give 2.
        in->i_blocks = ((u64)in->i_size + 511) >> 9;
        in->i_ctime = in->i_mtime = node_time(ri->ctime);
    }
    jffs2_free_raw_inode(ri);
    if (start + writtenlen < end) {
        // Read it again rather than trust what did not reach the flash.
        SetPageFlag(pg, PG_error);
        ClearPageFlag(pg, PG_uptodate);
    }
    unlock_page(pg);
    put_page(pg);
    // A partial write reports its length and hides ret; ret comes back when none of the caller's
    // bytes were written.
    return writtenlen > 0 ? (int)writtenlen : ret;
}

} // namespace

// Waits for the page range first and returns its error before the write buffer is touched.
int jffs2_fsync(file *filp, loff_t start, loff_t end, int)
{
    int ret = file_write_and_wait_range(filp, start, end);
    if (ret)
        return ret;
    // Nodes of this inode may still wait in the write buffer.
    inode *in = filp->f_inode;
    inode_lock(in);
    (void)jffs2_wbuf_flush_gc(JFFS2_SB_INFO(in->i_sb), (u32)in->i_ino);
    inode_unlock(in);
    return 0;
}

const file_operations jffs2_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .ioctl_op = jffs2_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = generic_file_open,
    .fsync = jffs2_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations jffs2_file_inode_operations = {
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
};

// No writepage is given: file data goes to flash in jffs2_write_end, and mappings use the
// read-only mmap.
const address_space_operations jffs2_file_address_operations = {
    .readpage = jffs2_readpage,
    .write_begin = jffs2_write_begin,
    .write_end = jffs2_write_end,
};

// simple_get_link returns i_link, which jffs2_iget points at f->target.
const inode_operations jffs2_symlink_inode_operations = {
    .get_link = simple_get_link,
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
};
