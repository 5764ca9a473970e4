// Orphans: inodes with no links left that still exist. The set lives in
// memory, is written to the orphan area at each commit, and after an
// unclean stop the listed inodes still without links are deleted.
// Changes to the set are short steps without sleeping (uniprocessor).
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/mm_util.h>

// Tracks each orphan in a tree for lookup and on lists that show its stage. A new entry waits on
// the new list until ubifs_orphan_commit_start moves it to the commit chain;
// ubifs_orphan_commit_end then packs the chain's numbers into nodes at the ohead position, or
// rewrites the area from its start when room runs short. An entry deleted while on the chain is
// parked on the delete list and freed after the writes. ubifs_orphans_mount must run first, as it
// sets the limit, the list heads and the node buffer, and then clears or replays the area.
static constexpr u64 ORPHAN_LAST_BIT = 1ULL << 63;

// One node header is followed by eight bytes for each number. With a 131072-byte LEB and a 32-byte
// header, for instance, that gives 131040 / 8 = 16380 numbers.
static int orphans_per_leb(const ubifs_fs_info *c) { return (c->leb_size - UBIFS_ORPH_NODE_SZ) / 8; }

static ubifs_orphan_entry *orphan_find(ubifs_fs_info *c, u32 inum)
{
    rb_node *p = c->orphan_tree.rb_node;
    while (p) {
        auto *o = rb_entry(p, ubifs_orphan_entry, rb);
        if (inum < o->inum)
            p = p->rb_left;
        else if (inum > o->inum)
            p = p->rb_right;
        else
            return o;
    }
    return nullptr;
}

// Links o into the tree; false when the number is already there.
static bool orphan_tree_add(ubifs_fs_info *c, ubifs_orphan_entry *o)
{
    // p ends at the empty link where the descent stopped, so the entry is hooked in there without
    // a second search.
    rb_node **p = &c->orphan_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *e = rb_entry(parent, ubifs_orphan_entry, rb);
        if (o->inum == e->inum)
            return false;
        p = o->inum < e->inum ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&o->rb, parent, p);
    rb_insert_color(&o->rb, &c->orphan_tree);
    return true;
}

// Zeroed memory leaves the flags clear and the chain pointers null. The list heads point to
// themselves, so list_empty holds for an entry that was never queued. The caller links and counts
// the entry.
static ubifs_orphan_entry *orphan_alloc(u32 inum, gfp_t gfp)
{
    auto *o = static_cast<ubifs_orphan_entry *>(kzalloc(sizeof(ubifs_orphan_entry), gfp));
    if (!o)
        return nullptr;
    o->inum = inum;
    INIT_LIST_HEAD(&o->list);
    INIT_LIST_HEAD(&o->new_list);
    INIT_LIST_HEAD(&o->child_list);
    return o;
}

// Makes a new entry and queues it for the next commit. On failure nothing stays linked or counted:
// -ENFILE at the limit, -EINVAL for a number already in the tree. With an owner, the entry also
// joins the owner's child list, so both are deleted together.
static int orphan_insert(ubifs_fs_info *c, u32 inum, ubifs_orphan_entry *owner)
{
    // GFP_NOFS keeps memory reclaim from calling back into the file system during this allocation.
    ubifs_orphan_entry *o = orphan_alloc(inum, GFP_NOFS);
    if (!o)
        return -ENOMEM;
    o->new_ = 1;
    if (c->tot_orphans >= c->max_orphans) {
        kfree(o);
        return -ENFILE;
    }
    if (!orphan_tree_add(c, o)) {
        ubifs_err(c, "orphaned twice");
        kfree(o);
        return -EINVAL;
    }
    c->tot_orphans++;
    c->new_orphans++;
    list_add_tail(&o->list, &c->orphan_list);
    list_add_tail(&o->new_list, &c->orphan_new_list);
    if (owner)
        list_add_tail(&o->child_list, &owner->child_list);
    return 0;
}

// Adds the inode, then the inode behind each of its extended attribute entries as a child. The
// entries are walked by key and name until the lookup answers -ENOENT, which is the normal end and
// is returned as 0.
int ubifs_orphan_add(ubifs_fs_info *c, u32 inum)
{
    int err = orphan_insert(c, inum, nullptr);
    if (err)
        return err;
    ubifs_orphan_entry *owner = orphan_find(c, inum);
    ubifs_key key;
    lowest_xent_key(&key, inum);
    ubifs_dent_node *prev = nullptr;
    const char *name = "";
    int nlen = 0;
    for (;;) {
        // From the second round on, name points into prev, so prev has to stay allocated until
        // this lookup is done.
        ubifs_dent_node *xent = ubifs_tnc_entry_after(c, &key, name, nlen);
        if (IS_ERR(xent)) {
            err = static_cast<int>(PTR_ERR(xent));
            break;
        }
        err = orphan_insert(c, static_cast<u32>(le64_to_cpu(xent->inum)), owner);
        kfree(prev);
        prev = xent;
        if (err)
            break;
        key_read(xent->key, &key);
        name = reinterpret_cast<const char *>(xent->name);
        nlen = le16_to_cpu(xent->nlen);
    }
    kfree(prev);
    return err == -ENOENT ? 0 : err;
}

// Unlinks and frees an entry at once. That requires an entry off the commit chain, because the
// chain is singly linked and would keep a pointer to freed memory.
static void orphan_drop(ubifs_fs_info *c, ubifs_orphan_entry *o)
{
    rb_erase(&o->rb, &c->orphan_tree);
    list_del(&o->list);
    c->tot_orphans--;
    if (o->new_) {
        list_del(&o->new_list);
        c->new_orphans--;
    }
    kfree(o);
}

static void orphan_delete_one(ubifs_fs_info *c, ubifs_orphan_entry *o)
{
    if (o->del)
        return;
    // The entry is still on the commit chain, so it is marked and parked here;
    // ubifs_orphan_commit_end frees it once the chain is written. Until then it stays in the tree
    // and in tot_orphans.
    if (o->cmt) {
        o->del = 1;
        o->dnext = c->orphan_delete_list;
        c->orphan_delete_list = o;
        return;
    }
    orphan_drop(c, o);
}

void ubifs_orphan_delete(ubifs_fs_info *c, u32 inum)
{
    ubifs_orphan_entry *o = orphan_find(c, inum);
    if (!o) {
        ubifs_err(c, "missing orphan ino %lu", static_cast<unsigned long>(inum));
        dump_stack();
        return;
    }
    // Each child is unhooked before its deletion, since orphan_delete_one may free it and the loop
    // reads the list head again.
    while (!list_empty(&o->child_list)) {
        auto *child = list_first_entry(&o->child_list, ubifs_orphan_entry, child_list);
        list_del_init(&child->child_list);
        orphan_delete_one(c, child);
    }
    orphan_delete_one(c, o);
}

// Moves every new entry to the commit chain. Orphans added after this go to the new list again and
// wait for the following commit, so ubifs_orphan_commit_end works on a fixed set.
int ubifs_orphan_commit_start(ubifs_fs_info *c)
{
    ubifs_orphan_entry **last = &c->orphan_commit_list;
    while (*last)
        last = &(*last)->cnext;
    while (!list_empty(&c->orphan_new_list)) {
        auto *o = list_first_entry(&c->orphan_new_list, ubifs_orphan_entry, new_list);
        ubifs_assert(c, o->new_);
        ubifs_assert(c, !o->cmt);
        o->new_ = 0;
        o->cmt = 1;
        list_del_init(&o->new_list);
        o->cnext = nullptr;
        *last = o;
        last = &o->cnext;
    }
    c->cmt_orphans = c->new_orphans;
    c->new_orphans = 0;
    // This counts parked and already written entries too, so the flag is set just when the tree
    // holds nothing at all.
    c->no_orphans = c->tot_orphans == 0;
    return 0;
}

// How many more numbers fit from the head to the end of the area. With three LEBs and the head in
// the second, 3 - 1 - 1 = 1 whole LEB counts, plus what fits in the rest of the current one. A
// rest too small for a header and one number adds nothing.
static long long orphan_room(const ubifs_fs_info *c)
{
    long long room = static_cast<long long>(c->orph_lebs - (c->ohead_lnum - c->orph_first) - 1) * orphans_per_leb(c);
    int gap = c->leb_size - c->ohead_offs;
    if (gap >= UBIFS_ORPH_NODE_SZ + 8)
        room += (gap - UBIFS_ORPH_NODE_SZ) / 8;
    return room;
}

// Takes as many numbers off the commit chain as fit at the head, writes them as one node and
// advances the head. The caller repeats it until cmt_orphans is 0.
static int orphan_write_node(ubifs_fs_info *c, bool atomic)
{
    int gap = c->leb_size - c->ohead_offs;
    // Less than a header and one number is left, so the head moves to the start of the next LEB.
    // Running past orph_last is an error; the head doesn't wrap.
    if (gap < UBIFS_ORPH_NODE_SZ + 8) {
        c->ohead_lnum++;
        c->ohead_offs = 0;
        gap = c->leb_size;
        if (c->ohead_lnum > c->orph_last) {
            ubifs_err(c, "out of space in orphan area");
            return -EINVAL;
        }
    }
    int cnt = (gap - UBIFS_ORPH_NODE_SZ) / 8;
    if (cnt > c->cmt_orphans)
        cnt = c->cmt_orphans;
    int len = UBIFS_ORPH_NODE_SZ + cnt * 8;
    ubifs_assert(c, c->orph_buf);
    auto *orph = static_cast<ubifs_orph_node *>(c->orph_buf);
    memset(orph, 0, UBIFS_ORPH_NODE_SZ);
    orph->ch.node_type = UBIFS_ORPH_NODE;
    for (int i = 0; i < cnt; i++) {
        ubifs_orphan_entry *o = c->orphan_commit_list;
        ubifs_assert(c, o->cmt);
        orph->inos[i] = cpu_to_le64(o->inum);
        o->cmt = 0;
        c->orphan_commit_list = o->cnext;
        o->cnext = nullptr;
    }
    c->cmt_orphans -= cnt;
    u64 cmt_no = c->cmt_no;
    // The top bit of the commit number marks the last node of a commit. With room for 16380
    // numbers in a LEB and 20000 to write, the first node leaves 3620 and goes out unmarked, and
    // the second carries the bit. orphans_kill uses it to tell a complete commit from an
    // interrupted one.
    if (!c->cmt_orphans)
        cmt_no |= ORPHAN_LAST_BIT;
    orph->cmt_no = cpu_to_le64(cmt_no);
    ubifs_assert(c, c->ohead_offs + len <= c->leb_size);
    ubifs_assert(c, c->ohead_lnum >= c->orph_first);
    ubifs_assert(c, c->ohead_lnum <= c->orph_last);
    int err;
    if (atomic) {
        ubifs_assert(c, c->ohead_offs == 0);
        ubifs_node_prepare(c, orph, len, 1);
        err = ubifs_change_leb(c, c->ohead_lnum, orph, ALIGN(len, c->min_io_size));
    } else {
        // The first node in a LEB unmaps it beforehand, which drops whatever older nodes it held.
        // Later nodes are appended.
        err = c->ohead_offs == 0 ? ubifs_unmap_leb(c, c->ohead_lnum) : 0;
        if (!err)
            err = ubifs_node_write(c, orph, len, c->ohead_lnum, c->ohead_offs);
    }
    // The next node starts on a fresh I/O unit: with 2048-byte units, a 112-byte node at 0 puts
    // the head at 2048.
    c->ohead_offs = ALIGN(ALIGN(c->ohead_offs + len, c->min_io_size), 8);
    return err;
}

int ubifs_orphan_commit_end(ubifs_fs_info *c)
{
    int err = 0;
    bool atomic = false;
    if (c->cmt_orphans > 0) {
        // The new numbers don't fit behind the head, so the whole set is written again from
        // orph_first. The chain is rebuilt from orphan_list, which also holds the entries that
        // were on it; those still marked new belong to the next commit and are left out.
        if (orphan_room(c) < c->cmt_orphans) {
            // Rewrite the area from its start with every written orphan.
            if (c->tot_orphans - c->new_orphans > c->max_orphans) {
                ubifs_err(c, "out of space in orphan area");
                return -EINVAL;
            }
            // Entries already on the commit list keep their place at its head.
            ubifs_orphan_entry *first = nullptr, **last = &first;
            int cnt = 0;
            ubifs_orphan_entry *o;
            list_for_each_entry(o, &c->orphan_list, list)
            {
                if (o->new_)
                    continue;
                o->cmt = 1;
                o->cnext = nullptr;
                *last = o;
                last = &o->cnext;
                cnt++;
            }
            ubifs_assert(c, cnt == c->tot_orphans - c->new_orphans);
            c->orphan_commit_list = first;
            c->cmt_orphans = cnt;
            c->ohead_lnum = c->orph_first;
            c->ohead_offs = 0;
            atomic = true;
        }
        // Rewriting, every node fills its LEB but the last: each LEB is
        // replaced at once.
        while (!err && c->cmt_orphans > 0)
            err = orphan_write_node(c, atomic);
        // The LEBs behind the rewritten ones are unmapped last. After a cut before the final node
        // is written, the old nodes there are still read at mount.
        if (!err && atomic)
            for (int lnum = c->ohead_lnum + 1; !err && lnum <= c->orph_last; lnum++)
                err = ubifs_unmap_leb(c, lnum);
        if (err)
            return err;
    }
    // The commit chain is written out and no longer points to these entries, so they can be freed.
    // A write error returns before this and leaves them parked.
    while (c->orphan_delete_list) {
        ubifs_orphan_entry *o = c->orphan_delete_list;
        c->orphan_delete_list = o->dnext;
        ubifs_assert(c, !o->new_);
        ubifs_assert(c, o->del);
        rb_erase(&o->rb, &c->orphan_tree);
        list_del(&o->list);
        c->tot_orphans--;
        kfree(o);
    }
    return ubifs_check_orphans(c);
}

namespace {

// An inode number the orphan area lists, in the check's own tree.
struct listed_orphan {
    rb_node rb;
    u32 inum;
};

// State of one index walk: the numbers the area lists, the inode handled last, the count of
// missing orphans and a buffer for the node read.
struct orphan_check {
    rb_root listed = RB_ROOT;
    u32 last_ino = 0;
    unsigned long missing = 0;
    ubifs_ino_node *node = nullptr;
};

// Returns false just when memory runs out. A number already present counts as success, because
// several nodes in the area may list the same inode.
bool listed_add(rb_root *root, u32 inum)
{
    rb_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *e = rb_entry(parent, listed_orphan, rb);
        if (inum == e->inum)
            return true;
        p = inum < e->inum ? &parent->rb_left : &parent->rb_right;
    }
    auto *o = static_cast<listed_orphan *>(kmalloc(sizeof(listed_orphan), GFP_NOFS));
    if (!o)
        return false;
    o->inum = inum;
    rb_link_node(&o->rb, parent, p);
    rb_insert_color(&o->rb, root);
    return true;
}

bool listed_has(const rb_root *root, u32 inum)
{
    const rb_node *p = root->rb_node;
    while (p) {
        auto *e = rb_entry(p, listed_orphan, rb);
        if (inum == e->inum)
            return true;
        p = inum < e->inum ? p->rb_left : p->rb_right;
    }
    return false;
}

void listed_free(rb_root *root)
{
    rb_node *n = rb_first_postorder(root);
    while (n) {
        // The successor is fetched before the free, as finding it reads the current node.
        // Postorder reaches children before their parent, so no rebalancing is needed.
        rb_node *next = rb_next_postorder(n);
        kfree(rb_entry(n, listed_orphan, rb));
        n = next;
    }
    *root = RB_ROOT;
}

int orphan_area_collect(ubifs_fs_info *c, rb_root *root)
{
    void *buf = kvmalloc(c->leb_size, GFP_NOFS);
    if (!buf) {
        ubifs_err(c, "cannot allocate memory to check orphans");
        return 0;
    }
    int err = 0;
    for (int lnum = c->orph_first; lnum <= c->orph_last && !err; lnum++) {
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, buf, 0);
        if (IS_ERR(sleb)) {
            err = static_cast<int>(PTR_ERR(sleb));
            break;
        }
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            if (snod->type != UBIFS_ORPH_NODE)
                continue;
            auto *orph = static_cast<const ubifs_orph_node *>(snod->node);
            const int n = (snod->len - UBIFS_ORPH_NODE_SZ) / 8;
            for (int i = 0; i < n && !err; i++)
                if (!listed_add(root, static_cast<u32>(le64_to_cpu(orph->inos[i]))))
                    err = -ENOMEM;
        }
        ubifs_scan_free(sleb);
    }
    kvfree(buf);
    return err;
}

// Called for each leaf of the index. It looks at the first leaf of each inode and relies on the
// walk going in key order. An inode without links has to be listed in the area or be present in
// the in-memory set; otherwise it is counted as missing.
int orphan_check_leaf(ubifs_fs_info *c, zbranch *zbr, void *priv)
{
    auto *ci = static_cast<orphan_check *>(priv);
    const u32 inum = key_inum(&zbr->key);
    if (inum == ci->last_ino)
        return 0;
    ci->last_ino = inum;
    // An inode's own node has the lowest key of its keys.
    const bool is_ino = key_type(&zbr->key) == UBIFS_INO_KEY;
    if (!is_ino)
        ubifs_err(c, "found orphan node ino %lu, type %d", static_cast<unsigned long>(inum), key_type(&zbr->key));
    int err = ubifs_leaf_read(c, zbr, ci->node);
    if (err) {
        ubifs_err(c, "node read failed, error %d", err);
        return err;
    }
    // Only an inode node has a link count to test.
    if (is_ino && !le32_to_cpu(ci->node->nlink) && !listed_has(&ci->listed, inum) && !orphan_find(c, inum)) {
        ubifs_err(c, "missing orphan, ino %lu", static_cast<unsigned long>(inum));
        ci->missing++;
    }
    return 0;
}

} // namespace

// Does nothing unless the debug check is switched on. With no_orphans set the area isn't read, so
// an unlinked inode must then be in the in-memory tree.
int ubifs_check_orphans(ubifs_fs_info *c)
{
    if (!ubifs_dbg_is_chk_orph(c))
        return 0;
    orphan_check ci;
    ci.node = static_cast<ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ci.node) {
        ubifs_err(c, "out of memory");
        return -ENOMEM;
    }
    int err = c->no_orphans ? 0 : orphan_area_collect(c, &ci.listed);
    if (!err) {
        err = ubifs_index_walk(c, orphan_check_leaf, nullptr, &ci);
        if (err)
            ubifs_err(c, "cannot scan TNC, error %d", err);
        else if (ci.missing) {
            ubifs_err(c, "%lu missing orphan(s)", ci.missing);
            err = -EINVAL;
        }
    }
    listed_free(&ci.listed);
    kfree(ci.node);
    return err;
}

// Empties the area and puts the head at its start. The head moves after all LEBs are unmapped, so
// an error leaves it where it was.
int ubifs_orphan_area_clear(ubifs_fs_info *c)
{
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        int err = ubifs_unmap_leb(c, lnum);
        if (err)
            return err;
    }
    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    return 0;
}

// A dead orphan found at mount: freed at the first commit's end.
static int dead_orphan_add(ubifs_fs_info *c, u32 inum)
{
    ubifs_orphan_entry *o = orphan_alloc(inum, GFP_KERNEL);
    if (!o)
        return -ENOMEM;
    // The area can list one number in several nodes; the first entry is enough.
    if (!orphan_tree_add(c, o)) {
        kfree(o);
        return 0;
    }
    list_add_tail(&o->list, &c->orphan_list);
    c->tot_orphans++;
    o->del = 1;
    o->dnext = c->orphan_delete_list;
    c->orphan_delete_list = o;
    return 0;
}

// Handles each number of one node. An inode without links loses its whole key range, while one
// that has gained links again is kept. In both cases, and when the inode is already gone, the
// number becomes a dead orphan.
static int orphan_node_process(ubifs_fs_info *c, const ubifs_orph_node *orph, int len)
{
    auto *ino = static_cast<ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
    if (!ino)
        return -ENOMEM;
    int n = (len - UBIFS_ORPH_NODE_SZ) / 8, err = 0;
    for (int i = 0; i < n && !err; i++) {
        u32 inum = static_cast<u32>(le64_to_cpu(orph->inos[i]));
        ubifs_key key = {};
        ino_key_init(&key, inum);
        err = ubifs_tnc_read_leaf(c, &key, ino, nullptr, nullptr);
        // The inode was already deleted before the stop, though its number is still in the area.
        if (err == -ENOENT) {
            err = 0;
        } else if (err) {
            break;
        } else if (!le32_to_cpu(ino->nlink)) {
            ubifs_key from, to;
            lowest_ino_key(&from, inum);
            highest_ino_key(&to, inum);
            err = ubifs_tnc_delete_range(c, &from, &to);
            if (err) {
                ubifs_enter_ro_mode(c, err);
                break;
            }
        }
        if (!err)
            err = dead_orphan_add(c, inum);
    }
    kfree(ino);
    return err;
}

// Replays the area in LEB order and leaves the head behind the last node read, where the next
// commit appends.
static int orphans_kill(ubifs_fs_info *c)
{
    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    if (c->no_orphans)
        return 0;
    unsigned long long last_cmt_no = 0;
    bool last_flagged = false;
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 1);
        // A cut during an orphan node's write leaves it torn.
        if (IS_ERR(sleb) && PTR_ERR(sleb) == -EUCLEAN)
            sleb = ubifs_leb_recover(c, lnum, 0, c->sbuf, -1);
        if (IS_ERR(sleb))
            return static_cast<int>(PTR_ERR(sleb));
        bool first = true, stop = false;
        int err = 0;
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            if (snod->type != UBIFS_ORPH_NODE) {
                ubifs_err(c, "invalid node type %d in orphan area at %d:%d", snod->type, lnum, snod->offs);
                ubifs_node_dump(c, snod->node);
                err = -EINVAL;
                break;
            }
            auto *orph = static_cast<const ubifs_orph_node *>(snod->node);
            u64 raw = le64_to_cpu(orph->cmt_no);
            unsigned long long cmt_no = raw & ~ORPHAN_LAST_BIT;
            // An interrupted commit can leave orphan nodes numbered higher than the commit number
            // known so far. Taking the highest keeps later nodes from getting a lower number than
            // these.
            if (cmt_no > c->cmt_no)
                c->cmt_no = cmt_no;
            // A lower number after a completed commit is a leftover of an earlier one. If commit 7
            // ended with the mark and the next LEB opens with commit 5, the replay stops there.
            // Without the mark, the older nodes are processed as well. A drop in the middle of a
            // LEB is an error, since nodes are appended in order there.
            if (cmt_no < last_cmt_no && last_flagged) {
                if (first) {
                    stop = true;
                    break;
                }
                ubifs_err(c, "out of order commit number %llu in orphan node at %d:%d", cmt_no, lnum, snod->offs);
                ubifs_node_dump(c, snod->node);
                err = -EINVAL;
                break;
            }
            err = orphan_node_process(c, orph, snod->len);
            if (err)
                break;
            last_cmt_no = cmt_no;
            last_flagged = raw & ORPHAN_LAST_BIT;
            first = false;
        }
        if (!err && !stop && sleb->endpt) {
            c->ohead_lnum = lnum;
            c->ohead_offs = sleb->endpt;
        }
        ubifs_scan_free(sleb);
        if (err || stop)
            return err;
    }
    return 0;
}

int ubifs_orphans_mount(ubifs_fs_info *c, int unclean, int read_only)
{
    // Half of what the area can hold, so a rewrite of the full set fits. Two LEBs of 16380 numbers
    // give a limit of 16380.
    c->max_orphans = (c->orph_lebs * orphans_per_leb(c)) / 2;
    // A null next pointer means the heads were never set up. On a later call they are left alone,
    // so entries already queued are not lost.
    if (!c->orphan_list.next) {
        INIT_LIST_HEAD(&c->orphan_list);
        INIT_LIST_HEAD(&c->orphan_new_list);
    }
    if (!read_only) {
        c->orph_buf = kmalloc(c->leb_size, GFP_KERNEL);
        if (!c->orph_buf)
            return -ENOMEM;
    }
    if (unclean)
        return orphans_kill(c);
    if (!read_only)
        return ubifs_orphan_area_clear(c);
    return 0;
}

// Frees all entries through the tree, which holds every one whatever list it is on. The lists and
// chains are then reset without being walked, because their entries are gone.
void ubifs_orphans_release(ubifs_fs_info *c)
{
    rb_node *n = rb_first_postorder(&c->orphan_tree);
    while (n) {
        rb_node *next = rb_next_postorder(n);
        kfree(rb_entry(n, ubifs_orphan_entry, rb));
        n = next;
    }
    c->orphan_tree = RB_ROOT;
    INIT_LIST_HEAD(&c->orphan_list);
    INIT_LIST_HEAD(&c->orphan_new_list);
    c->orphan_commit_list = nullptr;
    c->orphan_delete_list = nullptr;
    c->tot_orphans = c->new_orphans = c->cmt_orphans = 0;
    kfree(c->orph_buf);
    c->orph_buf = nullptr;
}
