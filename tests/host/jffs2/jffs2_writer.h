// A regular file written as the page cache hands writes to JFFS2, with a
// model of its bytes, for the remount tests and the image fuzz target: a
// hole node when a write starts past the end, then per page the bytes from
// the write's start rounded down to a word (the whole page when the write
// reaches the page's end) as the page now holds them; a size change writes
// a node of its own (a hole over an extension). Every call returns 0 or
// the file system's error, after which the model no longer holds.
#pragma once
// The includer brings <string> in before the kernel headers.
#include "../../../fs/jffs2/nodelist.h"
#include "../../../fs/jffs2/summary.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/stat.h>

namespace jffs2_test {

struct file_writer {
    static constexpr u32 PAGE = 4096;
    jffs2_mount_info *c;
    jffs2_core_inode *f;
    std::string model;

    jffs2_raw_inode base() const
    {
        jffs2_raw_inode ri{};
        ri.ino = f->inocache->ino;
        ri.mode = S_IFREG | 0644;
        ri.isize = (u32)model.size();
        ri.atime = ri.ctime = ri.mtime = 1700000000;
        return ri;
    }
    // A node without data: a hole [from, to) when to > from, else the
    // size alone.
    int attr_node(u32 from, u32 to, u32 isize)
    {
        u32 alloclen;
        int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_inode), &alloclen, RESERVE_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
        if (ret)
            return ret;
        mutex_lock(&f->sem);
        jffs2_raw_inode ri = base();
        ri.magic = JFFS2_NODE_MAGIC;
        ri.nodetype = JFFS2_NODETYPE_INODE;
        ri.totlen = sizeof(ri);
        ri.version = ++f->highest_version;
        ri.isize = isize;
        ri.offset = from;
        ri.dsize = to - from;
        ri.compr = to > from ? JFFS2_COMPR_ZERO : JFFS2_COMPR_NONE;
        jffs2_fill_inode_crcs(&ri, nullptr);
        jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, RESERVE_NORMAL);
        if (IS_ERR(fn)) {
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            return (int)PTR_ERR(fn);
        }
        jffs2_full_dnode *old_md = f->metadata;
        if (to > from) {
            ret = jffs2_fragtree_add_dnode(c, f, fn);
            f->metadata = nullptr;
        } else {
            jffs2_fragtree_truncate(c, &f->fragtree, isize);
            f->metadata = fn;
        }
        if (old_md) {
            jffs2_mark_node_obsolete(c, old_md->raw);
            jffs2_free_full_dnode(old_md);
        }
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        return ret;
    }
    int write(u32 pos, const std::string &data)
    {
        if (pos > model.size()) {
            if (int ret = attr_node((u32)model.size(), pos, pos))
                return ret;
            model.resize(pos, '\0');
        }
        for (u32 done = 0; done < data.size();) {
            u32 at = pos + done, page = at & ~(PAGE - 1), start = at - page;
            u32 n = PAGE - start < (u32)data.size() - done ? PAGE - start : (u32)data.size() - done;
            jffs2_raw_inode ri = base();
            if (model.size() < at + n)
                model.resize(at + n, '\0');
            model.replace(at, n, data, done, n);
            u32 end = start + n, astart = end == PAGE ? 0 : start & ~3u;
            u32 written = 0;
            int ret = jffs2_write_inode_range(c, f, &ri, reinterpret_cast<const u8 *>(model.data()) + page + astart,
                                              page + astart, end - astart, &written);
            if (ret)
                return ret;
            if (written != end - astart)
                return -EIO;
            done += n;
        }
        return 0;
    }
    int append(const std::string &data) { return write((u32)model.size(), data); }
    int truncate(u32 size)
    {
        int ret = size > model.size() ? attr_node((u32)model.size(), size, size) : attr_node(0, 0, size);
        if (!ret)
            model.resize(size, '\0');
        return ret;
    }
};

} // namespace jffs2_test
