// Writing nodes at the reserved write position: inode and directory-entry
// nodes with one retry in fresh space, and the operations built on them
// (a new inode, a byte range, a new file, a link, a removal).
#include "vfs.h"
#include "compr.h"
#include "summary.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/namei.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/uio.h>

namespace {

constexpr u32 PAGE = 4096;
// The least space worth reserving for file data: a node header plus a minimum of payload.
constexpr u32 MIN_DATA_RESERVE = sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN;

// Free space is at the end of the block, so the next write goes where it begins: offset 0x40000,
// sector size 0x10000 and 0xc000 free give 0x44000. It needs a nextblock, so a reservation must be
// held.
u32 write_position(jffs2_mount_info *c)
{
    jffs2_erase_block_info *jeb = c->nextblock;
    return jeb->offset + c->sector_size - jeb->free_size;
}

// A failed write: what reached the flash becomes dirt.
void file_failed_write(jffs2_mount_info *c, u32 flash_ofs, u32 len, size_t retlen)
{
    // A buffered write that fails reports zero, having already taken its block out of use where
    // needed. Only a direct write can report a partial length, and its space has to be recorded as
    // obsolete so that the write position moves past it.
    if (retlen)
        (void)jffs2_file_written_node(c, flash_ofs | REF_OBSOLETE, PAD(len), nullptr);
    else
        printk(KERN_NOTICE "Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
               flash_ofs);
}

} // namespace

int jffs2_inode_init_new(jffs2_mount_info *c, jffs2_core_inode *f, u32 mode, jffs2_raw_inode *ri)
{
    jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
    if (!ic)
        return -ENOMEM;
    memset(ic, 0, sizeof(*ic));
    f->inocache = ic;
    ic->parent_or_nlink = 1;
    // An empty chain points back at the inode cache itself, the end mark that walks along
    // next_of_owner look for.
    ic->nodes = reinterpret_cast<jffs2_node_ref *>(ic);
    ic->state = ICACHE_PRESENT;
    jffs2_inocache_add(c, ic);

    // The inode number is read back only after the cache entry has been added. The header CRC is
    // final here, but the node CRC is not, since mode and version are filled in later and the
    // caller computes it.
    ri->ino = ic->ino;
    ri->magic = JFFS2_NODE_MAGIC;
    ri->nodetype = JFFS2_NODETYPE_INODE;
    ri->totlen = sizeof(*ri);
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(ri));
    ri->mode = mode;
    f->highest_version = 1;
    ri->version = 1;
    return 0;
}

// Needs a reservation and f->sem, and returns with f->sem held even if a retry dropped it for a
// while. On success the caller owns the full dnode, which is not yet linked to the inode; on
// failure it gets an error pointer.
jffs2_full_dnode *jffs2_write_dnode(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_raw_inode *ri, const u8 *data,
                                    u32 datalen, int alloc_mode)
{
    if (ri->totlen != sizeof(*ri) + datalen)
        printk(KERN_WARNING "%s(): ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen (0x%08x)\n",
               "jffs2_write_dnode", ri->totlen, sizeof(*ri), datalen);
    jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
    if (!fn)
        return static_cast<jffs2_full_dnode *>(ERR_PTR(-ENOMEM));

    kvec vecs[2] = {{ri, sizeof(*ri)}, {const_cast<u8 *>(data), datalen}};
    int retried = 0;
    for (;;) {
        // Worked out anew on each round, as the retry writes to different space.
        u32 flash_ofs = write_position(c);
        if (alloc_mode != RESERVE_GC && ri->version < f->highest_version) {
            // Others wrote nodes of this inode while a retry reserved.
            BUG_ON(!retried);
            // The highest version wins, so an older number would make this node lose to those
            // written in the meantime. The node CRC covers the version and has to be redone with
            // it.
            ri->version = ++f->highest_version;
            ri->node_crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));
        }
        // A collector write passes inode zero, so that it does not count as pending data of the
        // inode.
        size_t retlen = 0;
        int ret = jffs2_flash_writev(c, vecs, datalen ? 2 : 1, flash_ofs, &retlen,
                                     alloc_mode == RESERVE_GC ? 0 : f->inocache->ino);
        if (ret || retlen != sizeof(*ri) + datalen) {
            printk(KERN_NOTICE "Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n",
                   sizeof(*ri) + datalen, flash_ofs, ret, retlen);
            file_failed_write(c, flash_ofs, sizeof(*ri) + datalen, retlen);
            // RESERVE_NO_RETRY is for a caller that rebuilds the node itself, as
            // jffs2_write_inode_range() does.
            if (!retried && alloc_mode != RESERVE_NO_RETRY) {
                retried = 1;
                u32 dummy;
                int r2;
                if (alloc_mode == RESERVE_GC) {
                    r2 = jffs2_reserve_space_gc(c, sizeof(*ri) + datalen, &dummy, JFFS2_SUMMARY_INODE_SIZE);
                } else {
                    // The reservation lock is taken before f->sem, so both are released and taken
                    // again in that order. Other writers can get in between, which is why the
                    // version is checked at the top of the loop.
                    mutex_unlock(&f->sem);
                    jffs2_reservation_done(c);
                    r2 = jffs2_reserve_space(c, sizeof(*ri) + datalen, &dummy, alloc_mode, JFFS2_SUMMARY_INODE_SIZE);
                    mutex_lock(&f->sem);
                }
                if (!r2)
                    continue;
                ret = r2;
            }
            jffs2_free_full_dnode(fn);
            return static_cast<jffs2_full_dnode *>(ERR_PTR(ret ? ret : -EIO));
        }

        // A whole page, the page-aligned tail of the file or a large hole
        // can be copied as it is by the collector.
        u32 state = (ri->dsize >= PAGE || (!(ri->offset & (PAGE - 1)) && ri->offset + ri->dsize == ri->isize))
                        ? REF_PRISTINE
                        : REF_NORMAL;
        jffs2_node_ref *raw = jffs2_file_written_node(c, flash_ofs | state, PAD(sizeof(*ri) + datalen),
                                                      f->inocache);
        if (IS_ERR(raw)) {
            jffs2_free_full_dnode(fn);
            return static_cast<jffs2_full_dnode *>(static_cast<void *>(raw));
        }
        fn->raw = raw;
        fn->ofs = ri->offset;
        fn->size = ri->dsize;
        fn->frags = 0;
        if (retried)
            jffs2_accounting_check(c, nullptr);
        return fn;
    }
}

// Works like jffs2_write_dnode(), for a name. The returned entry belongs to the caller, who must
// put it on the directory's list. The raw node may be altered by a retry and stays the caller's to
// free.
jffs2_name_entry *jffs2_write_dirent(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_raw_dirent *rd,
                                     const u8 *name, u32 namelen, int alloc_mode)
{
    // Names are kept in core as strings ended by a zero byte, so a zero inside would cut the name
    // short.
    if (memchr(name, 0, namelen)) {
        printk(KERN_CRIT "Error in jffs2_write_dirent() -- name contains zero bytes!\n");
        printk(KERN_CRIT "Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n", rd->pino, name,
               name, rd->ino, rd->name_crc);
        WARN_ON(1);
        return static_cast<jffs2_name_entry *>(ERR_PTR(-EIO));
    }
    jffs2_name_entry *fd = jffs2_alloc_name_entry(namelen);
    if (!fd)
        return static_cast<jffs2_name_entry *>(ERR_PTR(-ENOMEM));
    fd->version = rd->version;
    fd->ino = rd->ino;
    fd->nhash = full_name_hash(nullptr, reinterpret_cast<const char *>(name), namelen);
    fd->type = rd->type;
    fd->next = nullptr;
    memcpy(fd->name, name, namelen);
    fd->name[namelen] = 0;

    kvec vecs[2] = {{rd, sizeof(*rd)}, {const_cast<u8 *>(name), namelen}};
    int retried = 0;
    for (;;) {
        u32 flash_ofs = write_position(c);
        if (alloc_mode != RESERVE_GC && rd->version < f->highest_version) {
            BUG_ON(!retried);
            // The entry in core was filled from the raw node before the loop, so it must take the
            // new version too, or the two would disagree about which entry is newer.
            rd->version = ++f->highest_version;
            fd->version = rd->version;
            rd->node_crc = jffs2_crc(rd, offsetof(jffs2_raw_dirent, node_crc));
        }
        size_t retlen = 0;
        int ret = jffs2_flash_writev(c, vecs, 2, flash_ofs, &retlen, alloc_mode == RESERVE_GC ? 0 : rd->pino);
        if (ret || retlen != sizeof(*rd) + namelen) {
            printk(KERN_NOTICE "Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n",
                   sizeof(*rd) + namelen, flash_ofs, ret, retlen);
            file_failed_write(c, flash_ofs, sizeof(*rd) + namelen, retlen);
            if (!retried) {
                retried = 1;
                u32 dummy;
                int r2;
                u32 sumsize = JFFS2_SUMMARY_DIRENT_SIZE + namelen;
                if (alloc_mode == RESERVE_GC) {
                    r2 = jffs2_reserve_space_gc(c, sizeof(*rd) + namelen, &dummy, sumsize);
                } else {
                    mutex_unlock(&f->sem);
                    jffs2_reservation_done(c);
                    r2 = jffs2_reserve_space(c, sizeof(*rd) + namelen, &dummy,
                                             alloc_mode == RESERVE_NO_RETRY ? RESERVE_NORMAL : alloc_mode, sumsize);
                    mutex_lock(&f->sem);
                }
                if (!r2)
                    continue;
                ret = r2;
            }
            jffs2_free_name_entry(fd);
            return static_cast<jffs2_name_entry *>(ERR_PTR(ret ? ret : -EIO));
        }
        // An entry with inode zero records a removal. It is not marked pristine, so the collector
        // does not simply copy it as it is.
        jffs2_node_ref *raw = jffs2_file_written_node(c, flash_ofs | (rd->ino ? REF_PRISTINE : REF_NORMAL),
                                                      PAD(sizeof(*rd) + namelen), f->inocache);
        if (IS_ERR(raw)) {
            jffs2_free_name_entry(fd);
            return static_cast<jffs2_name_entry *>(static_cast<void *>(raw));
        }
        fd->raw = raw;
        if (retried)
            jffs2_accounting_check(c, nullptr);
        return fd;
    }
}

// Writes the range as a series of nodes, none crossing a page, each under its own reservation. On
// an error retlen still tells how many bytes were written before it, so callers may see both a
// failure and progress.
int jffs2_write_inode_range(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_raw_inode *ri, const u8 *buf,
                            u32 offset, u32 writelen, u32 *retlen)
{
    int ret = 0;
    u32 writtenlen = 0;
    while (writelen) {
        u32 alloclen;
        bool retried = false;
    retry:
        ret = jffs2_reserve_space(c, MIN_DATA_RESERVE, &alloclen, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
        if (ret)
            break;
        mutex_lock(&f->sem);
        // At offset 0x1f00 with 0x300 bytes to write, this round is limited to 0x100 and the next
        // starts at 0x2000 with 0x200 left. The compressor may lower datalen further, so the loop
        // advances by what it returns.
        u32 datalen = min(writelen, PAGE - (offset & (PAGE - 1)));
        u32 cdatalen = min(alloclen - (u32)sizeof(*ri), datalen);
        u8 *comprbuf = nullptr;
        u16 comprtype = jffs2_compress(c, f, buf, &comprbuf, &datalen, &cdatalen);

        ri->magic = JFFS2_NODE_MAGIC;
        ri->nodetype = JFFS2_NODETYPE_INODE;
        ri->totlen = sizeof(*ri) + cdatalen;
        jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(ri));
        ri->ino = f->inocache->ino;
        // Each attempt takes a new version; the number used by a failed one is simply left out.
        ri->version = ++f->highest_version;
        if (offset + datalen > ri->isize)
            ri->isize = offset + datalen;
        ri->offset = offset;
        ri->csize = cdatalen;
        ri->dsize = datalen;
        ri->compr = (u8)(comprtype & 0xff);
        ri->usercompr = (u8)(comprtype >> 8);
        ri->node_crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));
        ri->data_crc = jffs2_crc(comprbuf, cdatalen);
        ri->node_crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));

        // On failure the whole round is repeated once, as a new reservation may offer a different
        // length and the data must then be compressed to fit it.
        jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, RESERVE_NO_RETRY);
        jffs2_compr_buf_free(comprbuf, buf);
        if (IS_ERR(fn)) {
            ret = (int)PTR_ERR(fn);
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            if (!retried) {
                retried = true;
                goto retry;
            }
            break;
        }
        ret = jffs2_fragtree_add_dnode(c, f, fn);
        // Data nodes now describe the inode, so the separate metadata node is no longer needed and
        // its flash space can be reclaimed.
        if (f->metadata) {
            jffs2_mark_node_obsolete(c, f->metadata->raw);
            jffs2_free_full_dnode(f->metadata);
            f->metadata = nullptr;
        }
        if (ret) {
            // The node is on flash but could not be added to the tree, so it is made obsolete, or
            // its space would stay counted as used.
            jffs2_mark_node_obsolete(c, fn->raw);
            jffs2_free_full_dnode(fn);
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            break;
        }
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        // Without progress the loop would never end, so an empty round is treated as an error.
        if (!datalen) {
            printk(KERN_WARNING "Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
            ret = -EIO;
            break;
        }
        writtenlen += datalen;
        offset += datalen;
        writelen -= datalen;
        buf += datalen;
    }
    *retlen = writtenlen;
    return ret;
}

namespace {

// Builds a complete entry node with its CRCs. The caller must hold the directory's sem, because a
// version is taken from it, and must free the result. The length is stored in one byte, so namelen
// may not exceed 255.
jffs2_raw_dirent *new_dirent_node(jffs2_core_inode *dir_f, u32 ino, u8 type, const u8 *name, u32 namelen,
                                  u32 mctime)
{
    jffs2_raw_dirent *rd = jffs2_alloc_raw_dirent();
    if (!rd)
        return nullptr;
    memset(rd, 0, sizeof(*rd));
    rd->magic = JFFS2_NODE_MAGIC;
    rd->nodetype = JFFS2_NODETYPE_DIRENT;
    rd->totlen = sizeof(*rd) + namelen;
    jffs2_fill_hdr_crc(reinterpret_cast<jffs2_node_header *>(rd));
    rd->pino = dir_f->inocache->ino;
    rd->version = ++dir_f->highest_version;
    rd->ino = ino;
    rd->mctime = mctime;
    rd->nsize = (u8)namelen;
    rd->type = type;
    rd->node_crc = jffs2_crc(rd, offsetof(jffs2_raw_dirent, node_crc));
    rd->name_crc = jffs2_crc(name, namelen);
    return rd;
}

} // namespace

// The inode node goes out before the name, so that an entry on flash does not refer to an inode
// that was never written. Each has its own reservation. If the second step fails, the inode node
// stays on flash and in f->metadata.
int jffs2_write_create(jffs2_mount_info *c, jffs2_core_inode *dir_f, jffs2_core_inode *f, jffs2_raw_inode *ri,
                       const u8 *name, u32 namelen)
{
    u32 alloclen;
    int ret = jffs2_reserve_space(c, sizeof(*ri), &alloclen, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret)
        return ret;
    mutex_lock(&f->sem);
    ri->data_crc = 0;
    ri->node_crc = jffs2_crc(ri, offsetof(jffs2_raw_inode, data_crc));
    jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, nullptr, 0, RESERVE_NORMAL);
    if (IS_ERR(fn)) {
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        return (int)PTR_ERR(fn);
    }
    // This node without data stands for the inode until the first data write replaces it.
    f->metadata = fn;
    mutex_unlock(&f->sem);
    jffs2_reservation_done(c);

    ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, RESERVE_NORMAL,
                              JFFS2_SUMMARY_DIRENT_SIZE + namelen);
    if (ret)
        return ret;
    mutex_lock(&dir_f->sem);
    // The entry type is the file type bits of the mode shifted down: 0x8000 for a regular file
    // becomes 8.
    jffs2_raw_dirent *rd = new_dirent_node(dir_f, ri->ino, S_IFREG >> 12, name, namelen, ri->ctime);
    if (!rd) {
        mutex_unlock(&dir_f->sem);
        jffs2_reservation_done(c);
        return -ENOMEM;
    }
    jffs2_name_entry *fd = jffs2_write_dirent(c, dir_f, rd, name, namelen, RESERVE_NORMAL);
    jffs2_free_raw_dirent(rd);
    if (IS_ERR(fd)) {
        jffs2_reservation_done(c);
        mutex_unlock(&dir_f->sem);
        return (int)PTR_ERR(fd);
    }
    jffs2_dirent_list_add(c, fd, &dir_f->dents);
    jffs2_reservation_done(c);
    mutex_unlock(&dir_f->sem);
    return 0;
}

namespace {

// Writes a name and puts it on the directory's list. With held null a replaced entry is dealt with
// by the list code; otherwise it is handed back with its flash node still live, for
// jffs2_held_release() to retire.
int write_link(jffs2_mount_info *c, jffs2_core_inode *dir_f, u32 ino, u8 type, const u8 *name, u32 namelen, u32 time,
               jffs2_name_entry **held)
{
    u32 alloclen;
    int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, RESERVE_NORMAL,
                                  JFFS2_SUMMARY_DIRENT_SIZE + namelen);
    if (ret)
        return ret;
    mutex_lock(&dir_f->sem);
    jffs2_raw_dirent *rd = new_dirent_node(dir_f, ino, type, name, namelen, time);
    if (!rd) {
        mutex_unlock(&dir_f->sem);
        jffs2_reservation_done(c);
        return -ENOMEM;
    }
    jffs2_name_entry *fd = jffs2_write_dirent(c, dir_f, rd, name, namelen, RESERVE_NORMAL);
    jffs2_free_raw_dirent(rd);
    if (IS_ERR(fd)) {
        jffs2_reservation_done(c);
        mutex_unlock(&dir_f->sem);
        return (int)PTR_ERR(fd);
    }
    if (held) {
        jffs2_name_entry *old = jffs2_dirent_list_swap(fd, &dir_f->dents);
        // An old removal record names no inode, so there is nothing to keep and it is retired at
        // once.
        if (old && !old->ino) {
            jffs2_mark_node_obsolete(c, old->raw);
            jffs2_free_name_entry(old);
            old = nullptr;
        }
        if (old) {
            // Under alloc_sem (the reservation) and the directory's sem,
            // as the collector looks.
            old->replaced = c->held_dents;
            c->held_dents = old;
        }
        *held = old;
    } else {
        jffs2_dirent_list_add(c, fd, &dir_f->dents);
    }
    jffs2_reservation_done(c);
    mutex_unlock(&dir_f->sem);
    return 0;
}

} // namespace

int jffs2_write_link(jffs2_mount_info *c, jffs2_core_inode *dir_f, u32 ino, u8 type, const u8 *name, u32 namelen,
                     u32 time)
{
    return write_link(c, dir_f, ino, type, name, namelen, time, nullptr);
}

// Lets a caller replace a name while the old entry stays valid on flash until its next steps are
// done. A non-null held must later be passed to jffs2_held_release(); null means that no live
// entry was replaced.
int jffs2_write_link_hold(jffs2_mount_info *c, jffs2_core_inode *dir_f, u32 ino, u8 type, const u8 *name,
                          u32 namelen, u32 time, jffs2_name_entry **held)
{
    *held = nullptr;
    return write_link(c, dir_f, ino, type, name, namelen, time, held);
}

void jffs2_held_release(jffs2_mount_info *c, jffs2_core_inode *dir_f, jffs2_name_entry *held)
{
    if (!held)
        return;
    // The same two locks, in the same order, under which the entry was put on the list.
    mutex_lock(&c->alloc_sem);
    mutex_lock(&dir_f->sem);
    // Walking by the address of the link lets the first entry be removed like any other.
    for (jffs2_name_entry **p = &c->held_dents; *p; p = &(*p)->replaced) {
        if (*p == held) {
            *p = held->replaced;
            break;
        }
    }
    // The entry leaves the list before its node is made obsolete, and its memory is freed last,
    // when no list leads to it.
    jffs2_mark_node_obsolete(c, held->raw);
    mutex_unlock(&dir_f->sem);
    mutex_unlock(&c->alloc_sem);
    jffs2_free_name_entry(held);
}

// Removes a name by writing an entry with inode zero, which takes its place through a higher
// version. The reservation is of the deletion kind, for removals that may have to make room on a
// full flash. A null dead_f removes the name and leaves link counts alone.
int jffs2_write_unlink(jffs2_mount_info *c, jffs2_core_inode *dir_f, const u8 *name, u32 namelen,
                       jffs2_core_inode *dead_f, u32 time)
{
    u32 alloclen;
    int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, RESERVE_DELETION,
                                  JFFS2_SUMMARY_DIRENT_SIZE + namelen);
    if (ret)
        return ret;
    mutex_lock(&dir_f->sem);
    jffs2_raw_dirent *rd = new_dirent_node(dir_f, 0, 0, name, namelen, time);
    if (!rd) {
        mutex_unlock(&dir_f->sem);
        jffs2_reservation_done(c);
        return -ENOMEM;
    }
    jffs2_name_entry *fd = jffs2_write_dirent(c, dir_f, rd, name, namelen, RESERVE_DELETION);
    jffs2_free_raw_dirent(rd);
    if (IS_ERR(fd)) {
        jffs2_reservation_done(c);
        mutex_unlock(&dir_f->sem);
        return (int)PTR_ERR(fd);
    }
    // Replaces, and obsoletes, the live entry of that name.
    jffs2_dirent_list_add(c, fd, &dir_f->dents);
    mutex_unlock(&dir_f->sem);

    // The directory's sem has been released by now, so the two inode locks are not nested; the
    // reservation stays held over both parts.
    if (dead_f && dead_f->inocache) {
        mutex_lock(&dead_f->sem);
        // A directory that goes away should hold only removal records; any live entry is reported,
        // and all of them are retired.
        if (S_ISDIR(jffs2_vfs_inode(dead_f)->i_mode)) {
            while (jffs2_name_entry *e = dead_f->dents) {
                dead_f->dents = e->next;
                if (e->ino)
                    printk(KERN_WARNING "Deleting inode #%u with active dentry \"%s\"->ino #%u\n",
                           dead_f->inocache->ino, e->name, e->ino);
                if (e->raw)
                    jffs2_mark_node_obsolete(c, e->raw);
                jffs2_free_name_entry(e);
            }
            // For a directory this field holds its parent and not a count, so it is cleared. For
            // other inodes it is the number of links: with two names, removing one leaves 1 and
            // the inode lives on.
            dead_f->inocache->parent_or_nlink = 0;
        } else {
            dead_f->inocache->parent_or_nlink--;
        }
        mutex_unlock(&dead_f->sem);
    }
    jffs2_reservation_done(c);
    return 0;
}
