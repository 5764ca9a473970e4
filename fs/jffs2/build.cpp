// After the scan: the reserve and trigger levels of the medium, the
// rotation of the block lists that spreads wear across mounts, and the
// removal of inodes that no directory reaches.
#include "nodelist.h"
#include <morvu/list.h>
#include <morvu/sched.h>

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
