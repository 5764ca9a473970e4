// Merged directory listings: one entry per name from the topmost layer
// that has it, the lowest layer's names first, whiteouts kept in the list
// (so positions count them) but never emitted.
#include "overlayfs.h"
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Collects directory entries into a list and replays that list to a reader. A layer's iteration
// calls ovl_fill_merge or ovl_fill_plain for each name, and both reach the shared ovl_read_state
// through the ctx embedded in it; merging also keeps a tree by name to spot names already taken.
// The upper layers must be read first, from the top down, and the lowest one between
// ovl_merge_lowest_begin and ovl_merge_lowest_end. A reader then finds its place with
// ovl_listing_seek and goes on with ovl_listing_emit.
static bool ovl_is_dot(const char *name, int len) { return len == 1 && name[0] == '.'; }
static bool ovl_is_dotdot(const char *name, int len) { return len == 2 && name[0] == '.' && name[1] == '.'; }

static ovl_merged_entry *ovl_new_merged_entry(ovl_read_state *rs, const char *name, int len, u64 ino,
                                             unsigned type)
{
    auto *e = static_cast<ovl_merged_entry *>(kmalloc(sizeof(ovl_merged_entry) + len + 1, GFP_KERNEL));
    if (!e)
        return nullptr;
    memcpy(e->name, name, len);
    e->name[len] = 0;
    e->len = (u32)len;
    e->type = type;
    // ino may be zeroed below, which makes ovl_listing_emit ask update_ino; real_ino keeps the
    // layer's own number.
    e->real_ino = ino;
    e->ino = ino;
    // Numbers the overlay reports differently are found when emitted.
    if (rs->dentry && (ovl_is_dotdot(name, len) ||
                       (rs->is_upper && (ovl_is_dot(name, len) || rs->dir_impure))))
        e->ino = 0;
    e->is_upper = rs->is_upper;
    e->is_whiteout = false;
    RB_CLEAR_NODE(&e->node);
    e->next_maybe_whiteout = nullptr;
    // A whiteout shows up as a character device, but the type alone does not prove one, so
    // is_whiteout stays false and the entry is chained for a later check.
    if (type == OVL_DT_CHR) {
        e->next_maybe_whiteout = rs->first_maybe_whiteout;
        rs->first_maybe_whiteout = e;
    }
    return e;
}

// Names compare over the length of the one being placed; a shorter equal
// prefix sorts first.
static int ovl_name_cmp(const char *name, int len, const ovl_merged_entry *e)
{
    // Placing "abc" against "ab" compares 'c' with the closing NUL and gives 1; "ab" against "abc"
    // gives 0 here and is told apart by the length below.
    int cmp = strncmp(name, e->name, len);
    if (cmp > 0)
        return 1;
    if (cmp < 0 || (u32)len < e->len)
        return -1;
    return 0;
}

ovl_merged_entry *ovl_merged_entry_find(rb_root *root, const char *name, int len)
{
    rb_node *n = root->rb_node;
    while (n) {
        ovl_merged_entry *e = rb_entry(n, ovl_merged_entry, node);
        int cmp = ovl_name_cmp(name, len, e);
        if (cmp > 0)
            n = n->rb_right;
        else if (cmp < 0)
            n = n->rb_left;
        else
            return e;
    }
    return nullptr;
}

static bool ovl_merge_upper_layers(ovl_read_state *rs, const char *name, int len, u64 ino, unsigned type)
{
    rb_node **link = &rs->root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        ovl_merged_entry *e = rb_entry(parent, ovl_merged_entry, node);
        int cmp = ovl_name_cmp(name, len, e);
        if (cmp > 0)
            link = &parent->rb_right;
        else if (cmp < 0)
            link = &parent->rb_left;
        else
            return true; // a higher layer has it
    }
    ovl_merged_entry *e = ovl_new_merged_entry(rs, name, len, ino, type);
    if (!e) {
        rs->err = -ENOMEM;
        return false;
    }
    list_add_tail(&e->l_node, rs->list);
    rb_link_node(&e->node, parent, link);
    rb_insert_color(&e->node, rs->root);
    return true;
}

static bool ovl_merge_lowest(ovl_read_state *rs, const char *name, int len, u64 ino, unsigned type)
{
    ovl_merged_entry *e = ovl_merged_entry_find(rs->root, name, len);
    if (e) {
        // middle stands right behind the list head, so adding before it puts the entry after the
        // lowest names placed so far and ahead of names only the upper layers have. With b, c from
        // above and a, c in the lowest layer, the list becomes a, c, b.
        list_move_tail(&e->l_node, &rs->middle);
        return true;
    }
    e = ovl_new_merged_entry(rs, name, len, ino, type);
    if (!e) {
        rs->err = -ENOMEM;
        return false;
    }
    list_add_tail(&e->l_node, &rs->middle);
    return true;
}

bool ovl_fill_merge(dir_context *ctx, const char *name, int namelen, loff_t, u64 ino, unsigned type)
{
    ovl_read_state *rs = container_of(ctx, ovl_read_state, ctx);
    rs->count++;
    if (!rs->is_lowest)
        return ovl_merge_upper_layers(rs, name, namelen, ino, type);
    return ovl_merge_lowest(rs, name, namelen, ino, type);
}

bool ovl_fill_plain(dir_context *ctx, const char *name, int namelen, loff_t, u64 ino, unsigned type)
{
    ovl_read_state *rs = container_of(ctx, ovl_read_state, ctx);
    rs->count++;
    ovl_merged_entry *e = ovl_new_merged_entry(rs, name, namelen, ino, type);
    if (!e) {
        rs->err = -ENOMEM;
        return false;
    }
    list_add_tail(&e->l_node, rs->list);
    return true;
}

void ovl_merge_lowest_begin(ovl_read_state *rs)
{
    rs->is_lowest = true;
    list_add(&rs->middle, rs->list);
}

// middle lives inside rs and is no entry, so it must leave the list before anyone walks it.
void ovl_merge_lowest_end(ovl_read_state *rs) { list_del(&rs->middle); }

void ovl_free_entries(list_head *list)
{
    ovl_merged_entry *e, *n;
    list_for_each_entry_safe(e, n, list, l_node) kfree(e);
    INIT_LIST_HEAD(list);
}

list_head *ovl_listing_seek(list_head *entries, loff_t pos)
{
    list_head *p = entries->next;
    // A position past the end stops at the head, where ovl_listing_emit has nothing to do.
    for (loff_t i = 0; i < pos && p != entries; i++)
        p = p->next;
    return p;
}

int ovl_listing_emit(list_head *entries, list_head **cursor, dir_context *ctx,
                     int (*update_ino)(ovl_merged_entry *e, void *arg), void *arg)
{
    while (*cursor != entries) {
        ovl_merged_entry *e = list_entry(*cursor, ovl_merged_entry, l_node);
        if (!e->is_whiteout) {
            if (!e->ino && update_ino) {
                int err = update_ino(e, arg);
                if (err)
                    return err;
            }
            // A refused entry leaves cursor and pos untouched, so the next call offers it again.
            if (!ctx->actor(ctx, e->name, (int)e->len, ctx->pos, e->ino, e->type))
                break;
        }
        *cursor = e->l_node.next;
        ctx->pos++;
    }
    return 0;
}

int ovl_check_empty_list(list_head *list)
{
    // Upper whiteouts stay in the list for the caller, while lower whiteouts and the dot names are
    // freed. On -ENOTEMPTY some entries ahead of the found name may already be gone.
    ovl_merged_entry *e, *n;
    list_for_each_entry_safe(e, n, list, l_node) {
        if (e->is_whiteout && e->is_upper)
            continue;
        if (!e->is_whiteout && !ovl_is_dot(e->name, (int)e->len) && !ovl_is_dotdot(e->name, (int)e->len))
            return -ENOTEMPTY;
        list_del(&e->l_node);
        kfree(e);
    }
    return 0;
}
