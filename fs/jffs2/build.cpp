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

void jffs2_build_drop_unlinked(jffs2_mount_info *c, jffs2_inode_cache *ic, jffs2_name_entry **dead_fds)
{
    for (jffs2_node_ref *raw = ic->nodes; raw != reinterpret_cast<jffs2_node_ref *>(ic); raw = raw->next_of_owner)
        jffs2_mark_node_obsolete(c, raw);

    while (jffs2_name_entry *fd = ic->scan_dirents) {
        ic->scan_dirents = fd->next;
        // During the build the entry points at its child's inode cache.
        if (!fd->ino || !fd->ic) {
            jffs2_free_name_entry(fd);
            continue;
        }
        jffs2_inode_cache *child = fd->ic;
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

// Entries now point at their children, whose counts become link counts.
void jffs2_build_inode_pass1(jffs2_mount_info *c, jffs2_inode_cache *ic, bool *dir_hardlinks)
{
    for (jffs2_name_entry *fd = ic->scan_dirents; fd; fd = fd->next) {
        if (!fd->ino)
            continue;
        jffs2_inode_cache *child = jffs2_inocache_find(c, fd->ino);
        if (!child) {
            jffs2_mark_node_obsolete(c, fd->raw);
            fd->ic = nullptr;
            continue;
        }
        fd->ic = child;
        child->parent_or_nlink++;
        if (fd->type == 4) {
            child->flags |= ICACHE_FLAG_IS_DIR;
            if (child->parent_or_nlink > 1)
                *dir_hardlinks = true;
        }
    }
}

void free_scan_dirents(jffs2_mount_info *c)
{
    int i;
    jffs2_inode_cache *ic;
    for_each_inode(i, c, ic) {
        while (jffs2_name_entry *fd = ic->scan_dirents) {
            ic->scan_dirents = fd->next;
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
    bool dir_hardlinks = false;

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
            jffs2_build_inode_pass1(c, ic, &dir_hardlinks);
            cond_resched();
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
            if (fd->ino && fd->type == 4 && fd->ic) {
                if (dir_hardlinks && fd->ic->parent_or_nlink)
                    JFFS2_ERROR("child dir \"%s\" (ino #%u) of dir ino #%u is also hard linked from dir ino #%u\n",
                                fd->name, fd->ino, ic->ino, fd->ic->parent_or_nlink);
                fd->ic->parent_or_nlink = ic->ino;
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
    if (jffs2_build_filesystem(c)) {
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
