// Building the file system at mount: the scan, then directory entries
// linked to their children (link counts, parents), inodes that no
// directory reaches removed, the block lists rotated to spread wear, and
// the reserve and trigger levels of the medium.
#include "nodelist.h"
#include "xattr.h"
#include "summary.h"
#include <morvu/list.h>
#include <morvu/sched.h>
#include <morvu/mtd/mtd.h>
#include <morvu/mm_util.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>

void jffs2_set_reserve_levels(jffs2_mount_info *c)
{
    // 2% of the medium plus 100 bytes per block, in whole blocks.
    u32 size = c->flash_size / 50;
    size += c->nr_blocks * 100;
    size += c->sector_size - 1;
    u32 p = size / c->sector_size;

    c->reserve_deletion_blocks = 2;
    c->reserve_write_blocks = (u8)(p + 2);
    c->gc_trigger_free_blocks = (u8)(p + 3);
    c->gc_merge_free_blocks = 3;
    c->gc_bad_free_blocks = 0;
    c->gc_trigger_very_dirty_blocks = (u8)(p + 3);
    c->no_space_dirt_floor = c->sector_size + c->flash_size / 100;
}

namespace {

u32 count_list(const list_head *l)
{
    u32 n = 0;
    for (const list_head *p = l->next; p != l; p = p->next)
        n++;
    return n;
}

// The head moves r entries on: the entry after the one reached is first.
void rotate_list(list_head *head, u32 count)
{
    list_head *n = head->next;
    list_del(head);
    while (count--)
        n = n->next;
    list_add(head, n);
}

} // namespace

void jffs2_lists_rotate(jffs2_mount_info *c)
{
    list_head *lists[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list};
    for (list_head *l : lists) {
        u32 x = count_list(l);
        if (x)
            rotate_list(l, sum_scan_version % x);
    }
    if (c->nr_erasing_blocks)
        rotate_list(&c->erase_queue_list, sum_scan_version % c->nr_erasing_blocks);
    if (c->nr_free_blocks)
        rotate_list(&c->free_list, sum_scan_version % c->nr_free_blocks);
}

namespace {

// An entry the build no longer needs, with the node of the one it
// replaced (whose node stayed live through the scan).
void drop_replaced(jffs2_mount_info *c, jffs2_name_entry *fd)
{
    if (jffs2_name_entry *r = fd->replaced) {
        jffs2_mark_node_obsolete(c, r->raw);
        jffs2_free_name_entry(r);
        fd->replaced = nullptr;
    }
}

jffs2_inode_cache *entry_child(jffs2_mount_info *c, const jffs2_name_entry *fd)
{
    return fd->ino ? jffs2_inocache_find(c, fd->ino) : nullptr;
}

constexpr u8 DT_DIRECTORY = 4;

} // namespace

void jffs2_build_drop_unlinked(jffs2_mount_info *c, jffs2_inode_cache *ic, jffs2_name_entry **dead_fds)
{
    for (jffs2_node_ref *raw = ic->nodes; raw != reinterpret_cast<jffs2_node_ref *>(ic); raw = raw->next_of_owner)
        jffs2_mark_node_obsolete(c, raw);

    while (jffs2_name_entry *fd = ic->scan_dirents) {
        ic->scan_dirents = fd->next;
        drop_replaced(c, fd);
        jffs2_inode_cache *child = entry_child(c, fd);
        if (!child) {
            jffs2_free_name_entry(fd);
            continue;
        }
        child->parent_or_nlink--;
        if (!child->parent_or_nlink) {
            fd->next = *dead_fds;
            *dead_fds = fd;
        } else {
            jffs2_free_name_entry(fd);
        }
    }
    // The inode cache stays: the erase code drops it with its last node.
}

namespace {

jffs2_inode_cache *first_inode_chain(jffs2_mount_info *c, int *i)
{
    for (; *i < c->inocache_hashsize; (*i)++)
        if (c->inocache_list[*i])
            return c->inocache_list[*i];
    return nullptr;
}

jffs2_inode_cache *next_inode(jffs2_mount_info *c, jffs2_inode_cache *ic, int *i)
{
    if (ic->next)
        return ic->next;
    (*i)++;
    return first_inode_chain(c, i);
}

#define for_each_inode(i, c, ic) \
    for (i = 0, ic = first_inode_chain(c, &i); ic; ic = next_inode(c, ic, &i))

// Children counted: a child's count becomes its link count. Notes
// directories entered more than once, and entries that replaced a live
// entry of an inode of the other kind (only an exchange writes those).
void jffs2_build_inode_pass1(jffs2_mount_info *c, jffs2_inode_cache *ic, bool *dir_hardlinks, bool *mixed)
{
    for (jffs2_name_entry *fd = ic->scan_dirents; fd; fd = fd->next) {
        if (!fd->ino)
            continue;
        jffs2_inode_cache *child = jffs2_inocache_find(c, fd->ino);
        if (!child) {
            jffs2_mark_node_obsolete(c, fd->raw);
            continue;
        }
        child->parent_or_nlink++;
        if (fd->type == DT_DIRECTORY) {
            child->flags |= ICACHE_FLAG_IS_DIR;
            if (child->parent_or_nlink > 1)
                *dir_hardlinks = true;
        }
        const jffs2_name_entry *r = fd->replaced;
        if (r && r->ino && r->ino != fd->ino && (r->type == DT_DIRECTORY) != (fd->type == DT_DIRECTORY))
            *mixed = true;
    }
}

// Undoing the first entry of an operation a power cut stopped. A rename
// or exchange writes the new name, then the old one: cut in between, one
// inode has both names and the other none, and the build would drop the
// nameless one with everything below it.
struct undo_pass {
    jffs2_mount_info *c;
    bool *dir_hardlinks;

    // fd, in directory p, goes; the entry it replaced comes back.
    void undo(jffs2_inode_cache *p, jffs2_name_entry *fd)
    {
        jffs2_name_entry **link = &p->scan_dirents;
        while (*link && *link != fd)
            link = &(*link)->next;
        if (!*link)
            return;
        jffs2_mark_node_obsolete(c, fd->raw);
        if (jffs2_inode_cache *child = entry_child(c, fd))
            child->parent_or_nlink--;
        jffs2_name_entry *r = fd->replaced;
        u32 ino = 0;
        u8 type = 0;
        if (r) {
            r->next = fd->next;
            *link = r;
            if (jffs2_inode_cache *child = entry_child(c, r)) {
                child->parent_or_nlink++;
                if (r->type == DT_DIRECTORY) {
                    child->flags |= ICACHE_FLAG_IS_DIR;
                    if (child->parent_or_nlink > 1)
                        *dir_hardlinks = true;
                }
                ino = r->ino;
                type = r->type;
            } else if (r->ino) {
                jffs2_mark_node_obsolete(c, r->raw);
            }
        } else {
            *link = fd->next;
        }
        printk(KERN_NOTICE "jffs2: entry \"%s\" of dir ino #%u was cut short by a power loss: undone\n", fd->name,
               p->ino);
        const size_t len = strlen(reinterpret_cast<const char *>(fd->name));
        auto *m = static_cast<jffs2_mend *>(kmalloc(sizeof(jffs2_mend) + len, GFP_KERNEL));
        if (m) {
            m->pino = p->ino;
            m->cut_version = fd->version;
            m->ino = ino;
            m->type = type;
            m->nsize = (u8)len;
            memcpy(m->name, fd->name, len);
            m->next = c->mends;
            c->mends = m;
        }
        jffs2_free_name_entry(fd);
    }

    static bool has_live_entry(const jffs2_inode_cache *ic)
    {
        for (const jffs2_name_entry *fd = ic->scan_dirents; fd; fd = fd->next)
            if (fd->ino)
                return true;
        return false;
    }

    // An entry of a non-directory that replaced the only name of a
    // directory which still holds entries, while the non-directory kept
    // another name: the first write of an exchange. A directory emptied
    // and removed after a finished exchange holds nothing, so its
    // subtree is not at stake and it is left alone.
    void exchanges()
    {
        int i;
        jffs2_inode_cache *p;
        for_each_inode(i, c, p) {
            for (jffs2_name_entry *fd = p->scan_dirents; fd;) {
                jffs2_name_entry *next = fd->next;
                const jffs2_name_entry *r = fd->replaced;
                if (fd->ino && fd->type != DT_DIRECTORY && r && r->ino && r->type == DT_DIRECTORY
                    && r->ino != fd->ino) {
                    jffs2_inode_cache *dir = entry_child(c, r), *moved = entry_child(c, fd);
                    if (dir && moved && !dir->parent_or_nlink && moved->parent_or_nlink > 1 && has_live_entry(dir))
                        undo(p, fd);
                }
                fd = next;
            }
        }
    }

    struct naming {
        jffs2_name_entry *fd;
        jffs2_inode_cache *parent;
    };

    u32 entry_time(const jffs2_name_entry *fd)
    {
        jffs2_raw_dirent rd;
        size_t retlen = 0;
        if (jffs2_flash_read(c, ref_offset(fd->raw), sizeof(rd), &retlen, reinterpret_cast<u8 *>(&rd))
            || retlen != sizeof(rd))
            return 0;
        return rd.mctime;
    }

    // Of a directory's names, the one the cut left: the one that replaced
    // a live entry of another inode, else the higher version in one
    // directory, else the later time (the first met stays on a tie).
    u32 pick(naming *n, u32 count)
    {
        u32 cand[8], nc = 0;
        for (u32 k = 0; k < count; k++) {
            const jffs2_name_entry *r = n[k].fd->replaced;
            if (r && r->ino && r->ino != n[k].fd->ino && entry_child(c, r))
                cand[nc++] = k;
        }
        if (nc == 1)
            return cand[0];
        if (!nc)
            for (u32 k = 0; k < count; k++)
                cand[nc++] = k;
        bool one_dir = true;
        for (u32 k = 1; k < nc; k++)
            one_dir &= n[cand[k]].parent == n[cand[0]].parent;
        u32 best = cand[0];
        if (one_dir) {
            for (u32 k = 1; k < nc; k++)
                if (n[cand[k]].fd->version > n[best].fd->version)
                    best = cand[k];
            return best;
        }
        u32 best_time = entry_time(n[best].fd);
        for (u32 k = 1; k < nc; k++) {
            const u32 t = entry_time(n[cand[k]].fd);
            if (t >= best_time) {
                best = cand[k];
                best_time = t;
            }
        }
        return best;
    }

    // Every directory named twice keeps one name.
    void doubly_named()
    {
        int i;
        jffs2_inode_cache *dir;
        for_each_inode(i, c, dir) {
            if ((dir->flags & ICACHE_FLAG_IS_DIR) && dir->parent_or_nlink > 1)
                mend_dir(dir);
        }
    }

    void mend_dir(jffs2_inode_cache *dir)
    {
        naming n[8];
        u32 count = 0;
        int i;
        jffs2_inode_cache *p;
        for_each_inode(i, c, p) {
            for (jffs2_name_entry *fd = p->scan_dirents; fd; fd = fd->next)
                if (fd->ino == dir->ino && fd->type == DT_DIRECTORY && count < 8)
                    n[count++] = {fd, p};
        }
        while (count > 1) {
            const u32 k = pick(n, count);
            const u32 before = dir->parent_or_nlink;
            undo(n[k].parent, n[k].fd);
            for (u32 j = k + 1; j < count; j++)
                n[j - 1] = n[j];
            count--;
            if (dir->parent_or_nlink >= before)
                break;
        }
    }
};

void free_scan_dirents(jffs2_mount_info *c)
{
    int i;
    jffs2_inode_cache *ic;
    for_each_inode(i, c, ic) {
        while (jffs2_name_entry *fd = ic->scan_dirents) {
            ic->scan_dirents = fd->next;
            if (fd->replaced)
                jffs2_free_name_entry(fd->replaced);
            jffs2_free_name_entry(fd);
        }
    }
}

} // namespace

int jffs2_build_filesystem(jffs2_mount_info *c)
{
    int i, ret;
    jffs2_inode_cache *ic;
    jffs2_name_entry *dead_fds = nullptr;
    bool dir_hardlinks = false, mixed = false;

    c->flags |= MOUNT_SCANNING;
    ret = jffs2_scan_medium(c);
    c->flags &= ~MOUNT_SCANNING;
    if (ret)
        return ret;

    if (c->flags & MOUNT_EOF_MARKER_SEEN) {
        printk("%s(): unlocking the mtd device... ", "jffs2_build_filesystem");
        (void)mtd_unlock(c->mtd, 0, c->mtd->size);
        printk("done.\n");
        printk("%s(): erasing all blocks after the end marker... ", "jffs2_build_filesystem");
        jffs2_erase_queued(c, -1);
        printk("done.\n");
    }

    c->flags |= MOUNT_BUILDING;
    for_each_inode(i, c, ic) {
        if (ic->scan_dirents) {
            jffs2_build_inode_pass1(c, ic, &dir_hardlinks, &mixed);
            cond_resched();
        }
    }
    if ((dir_hardlinks || mixed)) {
        undo_pass u{c, &dir_hardlinks};
        if (mixed)
            u.exchanges();
        if (dir_hardlinks) {
            u.doubly_named();
            dir_hardlinks = false;
            for_each_inode(i, c, ic)
                dir_hardlinks |= (ic->flags & ICACHE_FLAG_IS_DIR) && ic->parent_or_nlink > 1;
        }
    }
    for_each_inode(i, c, ic) {
        if (ic->parent_or_nlink)
            continue;
        jffs2_build_drop_unlinked(c, ic, &dead_fds);
        cond_resched();
    }
    while (jffs2_name_entry *fd = dead_fds) {
        dead_fds = fd->next;
        ic = jffs2_inocache_find(c, fd->ino);
        if (ic)
            jffs2_build_drop_unlinked(c, ic, &dead_fds);
        jffs2_free_name_entry(fd);
    }
    if (dir_hardlinks) {
        for_each_inode(i, c, ic) {
            if (ic->flags & ICACHE_FLAG_IS_DIR)
                ic->parent_or_nlink = 0;
        }
    }
    for_each_inode(i, c, ic) {
        while (jffs2_name_entry *fd = ic->scan_dirents) {
            ic->scan_dirents = fd->next;
            drop_replaced(c, fd);
            jffs2_inode_cache *child = fd->type == DT_DIRECTORY ? entry_child(c, fd) : nullptr;
            if (child) {
                if (dir_hardlinks && child->parent_or_nlink)
                    JFFS2_ERROR("child dir \"%s\" (ino #%u) of dir ino #%u is also hard linked from dir ino #%u\n",
                                fd->name, fd->ino, ic->ino, child->parent_or_nlink);
                child->parent_or_nlink = ic->ino;
            }
            jffs2_free_name_entry(fd);
        }
        cond_resched();
    }
    ret = jffs2_build_xattr_subsystem(c);
    c->flags &= ~MOUNT_BUILDING;
    if (ret)
        return ret;
    jffs2_lists_rotate(c);
    return 0;
}

void jffs2_mends_free(jffs2_mount_info *c)
{
    while (jffs2_mend *m = c->mends) {
        c->mends = m->next;
        kfree(m);
    }
}

namespace {

// The directory read as an inode read would, the result written as its
// next entry of the name, with a version above the cut entry's.
int mend_write(jffs2_mount_info *c, const jffs2_mend *m)
{
    if (!jffs2_inocache_find(c, m->pino))
        return 0;
    auto *f = static_cast<jffs2_core_inode *>(kzalloc(sizeof(jffs2_core_inode), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    mutex_init(&f->sem);
    f->fragtree = RB_ROOT;
    jffs2_raw_inode latest;
    mutex_lock(&f->sem);
    int ret = jffs2_do_read_inode(c, f, m->pino, &latest);
    if (!ret && f->highest_version < m->cut_version)
        f->highest_version = m->cut_version;
    mutex_unlock(&f->sem);
    if (!ret) {
        const s64 t = ktime_get_real_seconds();
        const u32 now = t < 0 ? 0 : t > 0xffffffffll ? 0xffffffffu : (u32)t;
        ret = m->ino ? jffs2_write_link(c, f, m->ino, m->type, m->name, m->nsize, now)
                     : jffs2_write_unlink(c, f, m->name, m->nsize, nullptr, now);
        jffs2_inode_teardown(c, f);
    }
    kfree(f->target);
    kfree(f);
    return ret;
}

} // namespace

int jffs2_mends_write(jffs2_mount_info *c)
{
    int err = 0;
    while (jffs2_mend *m = c->mends) {
        c->mends = m->next;
        if (!err) {
            err = mend_write(c, m);
            if (err)
                printk(KERN_WARNING "jffs2: writing the undone entry \"%.*s\" of dir ino #%u failed: %d\n",
                       (int)m->nsize, m->name, m->pino, err);
        }
        kfree(m);
    }
    return err;
}

int jffs2_mount_build(jffs2_mount_info *c)
{
    c->free_size = c->flash_size;
    c->nr_blocks = c->flash_size / c->sector_size;
    size_t size = sizeof(jffs2_erase_block_info) * c->nr_blocks;
    c->blocks = static_cast<jffs2_erase_block_info *>(kvzalloc(size, GFP_KERNEL));
    if (!c->blocks)
        return -ENOMEM;
    for (u32 i = 0; i < c->nr_blocks; i++) {
        INIT_LIST_HEAD(&c->blocks[i].list);
        c->blocks[i].offset = i * c->sector_size;
        c->blocks[i].free_size = c->sector_size;
    }
    for (list_head *l = &c->clean_list; l <= &c->bad_in_use_list; l++)
        INIT_LIST_HEAD(l);
    c->highest_ino = 1;
    c->summary = nullptr;
    jffs2_xattr_setup(c);
    int ret = jffs2_sum_init(c);
    if (ret) {
        kvfree(c->blocks);
        c->blocks = nullptr;
        return ret;
    }
    c->mends = nullptr;
    if (jffs2_build_filesystem(c)) {
        jffs2_mends_free(c);
        free_scan_dirents(c);
        jffs2_xattr_teardown(c);
        jffs2_inocache_free_all(c);
        jffs2_all_refs_free(c);
        jffs2_sum_free(c);
        kvfree(c->blocks);
        c->blocks = nullptr;
        return -EIO;
    }
    jffs2_set_reserve_levels(c);
    return 0;
}
