// Space accounting: linking references for nodes, skipped dirt, marking
// nodes obsolete and refiling their blocks, closing the block being
// filled. Counter and list updates do not sleep.
#include "nodelist.h"
#include <morvu/jiffies.h>
#include <morvu/list.h>

namespace {

constexpr u32 JFFS2_DIRTY_THRESHOLD = 196;

bool very_dirty(const jffs2_mount_info *c, const jffs2_erase_block_info *jeb)
{
    return jeb->dirty_size >= c->sector_size / 2;
}

} // namespace

jffs2_node_ref *jffs2_link_node_ref(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 ofs, u32 len,
                                    jffs2_inode_cache *ic)
{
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
        BUG_ON(ref_offset(ref) != jeb->offset);
    } else if (ref_offset(ref) != jeb->offset + c->sector_size - jeb->free_size) {
        u32 last_len = jffs2_ref_length(c, jeb, jeb->last_node);
        JFFS2_ERROR("Adding new ref %p at (0x%08x-0x%08x) not immediately after previous (0x%08x-0x%08x)\n", ref,
                    ref_offset(ref), ref_offset(ref) + len, ref_offset(jeb->last_node),
                    ref_offset(jeb->last_node) + last_len);
        BUG();
    }
    jeb->last_node = ref;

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
    c->free_size -= len;
    jeb->free_size -= len;
    return ref;
}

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
        jeb->dirty_size += freed_len;
        c->dirty_size += freed_len;
        addedsize = freed_len;
        if (jeb->wasted_size) {
            if (!list_empty(&jeb->list) && jffs2_block_on_list(&c->bad_in_use_list, jeb)) {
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

    if (jeb == c->nextblock)
        return;
    if (!jeb->used_size && !jeb->unchecked_size) {
        if (jeb == c->gc_block)
            c->gc_block = nullptr;
        else
            list_del(&jeb->list);
        if (c->wbuf_len) {
            list_add_tail(&jeb->list, &c->erasable_after_flush_list);
        } else if (jiffies & 127) {
            // Mostly erased now; one time in 128 left for later, to spread
            // the erasures.
            list_add_tail(&jeb->list, &c->erase_queue_list);
            c->nr_erasing_blocks++;
            jffs2_gc_should_run(c);
        } else {
            list_add_tail(&jeb->list, &c->erasable_list);
        }
        return;
    }
    if (jeb == c->gc_block)
        return;
    if (jeb->dirty_size > JFFS2_DIRTY_THRESHOLD && jeb->dirty_size - addedsize <= JFFS2_DIRTY_THRESHOLD) {
        list_del(&jeb->list);
        list_add_tail(&jeb->list, &c->dirty_list);
    }
    if (very_dirty(c, jeb) && jeb->dirty_size - addedsize < c->sector_size / 2) {
        list_del(&jeb->list);
        list_add_tail(&jeb->list, &c->very_dirty_list);
    }
}

void jffs2_nextblock_close(jffs2_mount_info *c, jffs2_erase_block_info *jeb)
{
    if (!c->nextblock)
        return;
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
