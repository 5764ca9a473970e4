// The data structures of the in-memory index: inode-cache hash, node
// reference blocks, directory-entry lists and fragment trees.
#include "nodelist.h"
#include "xattr.h"
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/errno.h>

int jffs2_current_pid()
{
    return task_pid_nr(get_current());
}

namespace {

constinit kmem_cache *full_dnode_slab;
constinit kmem_cache *raw_dirent_slab;
constinit kmem_cache *raw_inode_slab;
constinit kmem_cache *tmp_dnode_slab;
constinit kmem_cache *refblock_slab;
constinit kmem_cache *node_frag_slab;
constinit kmem_cache *inode_cache_slab;
constinit kmem_cache *xattr_datum_slab;
constinit kmem_cache *xattr_ref_slab;

// A row pairs a cache pointer with the arguments the cache is created with. It stores the address
// of the pointer, so creation and destruction can write to the globals above while walking a
// constant table.
struct slab_spec {
    kmem_cache **slot;
    const char *name;
    unsigned size;
    unsigned flags;
};

// The jffs2_refblock object is one node reference larger than REFS_PER_BLOCK, because the element
// after the usable slots links to the next block; jffs2_alloc_refblock fills it in. A new cache
// needs a row here and a change to the count asserted below the table.
constexpr slab_spec jffs2_slabs[] = {
    {&full_dnode_slab, "jffs2_full_dnode", sizeof(jffs2_full_dnode), 0},
    {&raw_dirent_slab, "jffs2_raw_dirent", sizeof(jffs2_raw_dirent), SLAB_HWCACHE_ALIGN},
    {&raw_inode_slab, "jffs2_raw_inode", sizeof(jffs2_raw_inode), SLAB_HWCACHE_ALIGN},
    {&tmp_dnode_slab, "jffs2_tmp_dnode", sizeof(jffs2_tmp_dnode), 0},
    {&refblock_slab, "jffs2_refblock", sizeof(jffs2_node_ref) * (REFS_PER_BLOCK + 1), 0},
    {&node_frag_slab, "jffs2_node_frag", sizeof(jffs2_node_frag), 0},
    {&inode_cache_slab, "jffs2_inode_cache", sizeof(jffs2_inode_cache), 0},
    {&xattr_datum_slab, "jffs2_xattr_datum", sizeof(jffs2_xattr_datum), 0},
    {&xattr_ref_slab, "jffs2_xattr_ref", sizeof(jffs2_xattr_ref), 0},
};
static_assert(sizeof(jffs2_slabs) / sizeof(jffs2_slabs[0]) == 9);

} // namespace

// The slots start out null and return to null on destruction. When one creation fails, the rows
// behind it are therefore still null, and jffs2_destroy_slab_caches can walk the whole table and
// release just what exists.
int jffs2_create_slab_caches()
{
    for (const slab_spec &s : jffs2_slabs) {
        *s.slot = kmem_cache_create(s.name, s.size, 0, s.flags, nullptr);
        if (!*s.slot) {
            jffs2_destroy_slab_caches();
            return -ENOMEM;
        }
    }
    return 0;
}

// Copes with a partly filled table and with a second call, since null slots are skipped and a
// destroyed cache's slot is set back to null.
void jffs2_destroy_slab_caches()
{
    for (const slab_spec &s : jffs2_slabs) {
        if (*s.slot)
            kmem_cache_destroy(*s.slot);
        *s.slot = nullptr;
    }
}

// This and the other plain allocators return memory with undefined contents, or null on failure,
// so the caller has to set the fields itself. GFP_KERNEL allows them to sleep.
jffs2_full_dnode *jffs2_alloc_full_dnode()
{
    return static_cast<jffs2_full_dnode *>(kmem_cache_alloc(full_dnode_slab, GFP_KERNEL));
}

void jffs2_free_full_dnode(jffs2_full_dnode *p)
{
    kmem_cache_free(full_dnode_slab, p);
}

jffs2_tmp_dnode *jffs2_alloc_tmp_dnode()
{
    return static_cast<jffs2_tmp_dnode *>(kmem_cache_alloc(tmp_dnode_slab, GFP_KERNEL));
}

void jffs2_free_tmp_dnode(jffs2_tmp_dnode *p)
{
    kmem_cache_free(tmp_dnode_slab, p);
}

jffs2_raw_dirent *jffs2_alloc_raw_dirent()
{
    return static_cast<jffs2_raw_dirent *>(kmem_cache_alloc(raw_dirent_slab, GFP_KERNEL));
}

void jffs2_free_raw_dirent(jffs2_raw_dirent *p)
{
    kmem_cache_free(raw_dirent_slab, p);
}

jffs2_raw_inode *jffs2_alloc_raw_inode()
{
    return static_cast<jffs2_raw_inode *>(kmem_cache_alloc(raw_inode_slab, GFP_KERNEL));
}

void jffs2_free_raw_inode(jffs2_raw_inode *p)
{
    kmem_cache_free(raw_inode_slab, p);
}

jffs2_node_frag *jffs2_alloc_node_frag()
{
    return static_cast<jffs2_node_frag *>(kmem_cache_alloc(node_frag_slab, GFP_KERNEL));
}

void jffs2_free_node_frag(jffs2_node_frag *p)
{
    kmem_cache_free(node_frag_slab, p);
}

jffs2_inode_cache *jffs2_alloc_inode_cache()
{
    return static_cast<jffs2_inode_cache *>(kmem_cache_alloc(inode_cache_slab, GFP_KERNEL));
}

void jffs2_free_inode_cache(jffs2_inode_cache *p)
{
    kmem_cache_free(inode_cache_slab, p);
}

// Starts from zeroed memory and then sets the fields whose empty value is not zero. node is given
// the datum's own address, the same convention by which jffs2_get_inode_nodes recognises the end
// of an inode's chain.
jffs2_xattr_datum *jffs2_alloc_xattr_datum()
{
    auto *xd = static_cast<jffs2_xattr_datum *>(kmem_cache_zalloc(xattr_datum_slab, GFP_KERNEL));
    if (!xd)
        return nullptr;
    xd->class_kind = RAWNODE_CLASS_XATTR_DATUM;
    xd->node = reinterpret_cast<jffs2_node_ref *>(xd);
    INIT_LIST_HEAD(&xd->xindex);
    return xd;
}

void jffs2_free_xattr_datum(jffs2_xattr_datum *xd)
{
    kmem_cache_free(xattr_datum_slab, xd);
}

jffs2_xattr_ref *jffs2_alloc_xattr_ref()
{
    auto *ref = static_cast<jffs2_xattr_ref *>(kmem_cache_zalloc(xattr_ref_slab, GFP_KERNEL));
    if (!ref)
        return nullptr;
    ref->class_kind = RAWNODE_CLASS_XATTR_REF;
    ref->node = reinterpret_cast<jffs2_node_ref *>(ref);
    return ref;
}

void jffs2_free_xattr_ref(jffs2_xattr_ref *ref)
{
    kmem_cache_free(xattr_ref_slab, ref);
}

// A block is REFS_PER_BLOCK usable slots followed by one link slot, told apart by marker values in
// flash_offset. The markers must be in place before the block is hooked up: jffs2_refs_prealloc
// steps through the slots by looking at them and would run off the array without the link marker
// at the end.
jffs2_node_ref *jffs2_alloc_refblock()
{
    auto *ret = static_cast<jffs2_node_ref *>(kmem_cache_alloc(refblock_slab, GFP_KERNEL));
    if (!ret)
        return nullptr;
    for (unsigned i = 0; i < REFS_PER_BLOCK; i++) {
        ret[i].flash_offset = REF_EMPTY_SLOT;
        ret[i].next_of_owner = nullptr;
    }
    ret[REFS_PER_BLOCK].flash_offset = REF_LINK_SLOT;
    ret[REFS_PER_BLOCK].next_of_owner = nullptr;
    return ret;
}

void jffs2_free_refblock(jffs2_node_ref *p)
{
    kmem_cache_free(refblock_slab, p);
}

// The name lies behind the structure. The extra byte holds the terminator: for a 5-byte name,
// read_direntry may write name[5]. Apart from replaced, which jffs2_scan_dirent_add reads on
// listed entries, the fields are left for the caller to fill.
jffs2_name_entry *jffs2_alloc_name_entry(u32 namesize)
{
    auto *fd = static_cast<jffs2_name_entry *>(kmalloc(sizeof(jffs2_name_entry) + namesize + 1, GFP_KERNEL));
    if (fd)
        fd->replaced = nullptr;
    return fd;
}

void jffs2_free_name_entry(jffs2_name_entry *p)
{
    kfree(p);
}

// Inode-cache hash: each bucket sorted by ascending inode number.

void jffs2_inocache_set_state(jffs2_mount_info *c, jffs2_inode_cache *ic, u16 state)
{
    // The state is stored before the wake-up, so that a sleeper in jffs2_do_read_inode that looks
    // the inode up again sees the new value.
    ic->state = state;
    wake_up(&c->inocache_wq);
}

// The sorted bucket lets a miss end early. With a hash size of 8, bucket 3 might hold 3, 19 and
// 35; a search for 27 stops at 35 and returns null.
jffs2_inode_cache *jffs2_inocache_find(jffs2_mount_info *c, u32 ino)
{
    jffs2_inode_cache *ret = c->inocache_list[ino % (u32)c->inocache_hashsize];
    while (ret && ret->ino < ino)
        ret = ret->next;
    if (ret && ret->ino != ino)
        ret = nullptr;
    return ret;
}

// A record without a number gets the one after highest_ino, so that counter must not lag behind
// the numbers in use. Duplicates are not detected: a second record with the same number would go
// in front of the first and hide it from jffs2_inocache_find.
void jffs2_inocache_add(jffs2_mount_info *c, jffs2_inode_cache *ic)
{
    if (!ic->ino)
        ic->ino = ++c->highest_ino;
    jffs2_inode_cache **prev = &c->inocache_list[ic->ino % (u32)c->inocache_hashsize];
    while (*prev && (*prev)->ino < ic->ino)
        prev = &(*prev)->next;
    ic->next = *prev;
    *prev = ic;
}

// The link is found by number but changed only if it points at this very record, so an ic that is
// not in the table leaves the bucket as it was. Unless the state is reading or clearing, ic is
// freed and must not be touched after the call.
void jffs2_inocache_del(jffs2_mount_info *c, jffs2_inode_cache *ic)
{
    BUG_ON(ic->xref);
    jffs2_inode_cache **prev = &c->inocache_list[ic->ino % (u32)c->inocache_hashsize];
    while (*prev && (*prev)->ino < ic->ino)
        prev = &(*prev)->next;
    if (*prev == ic)
        *prev = ic->next;
    // A reader or clearer holding the record frees it.
    if (ic->state != ICACHE_READING && ic->state != ICACHE_CLEARING)
        jffs2_free_inode_cache(ic);
}

// Frees the records whatever their state, so nobody may still be working on one. The attribute
// data goes before the record, which jffs2_xattr_inode_free is still given.
void jffs2_inocache_free_all(jffs2_mount_info *c)
{
    for (int i = 0; i < c->inocache_hashsize; i++) {
        jffs2_inode_cache *this_ = c->inocache_list[i];
        while (this_) {
            jffs2_inode_cache *next = this_->next;
            jffs2_xattr_inode_free(c, this_);
            jffs2_free_inode_cache(this_);
            this_ = next;
        }
        c->inocache_list[i] = nullptr;
    }
}

// Node references.

int jffs2_refs_prealloc(jffs2_mount_info *c, jffs2_erase_block_info *jeb, u32 n)
{
    (void)c;
    // p follows the place where a new block would be hooked in: first last_node itself, later the
    // next_of_owner of the link slot just passed.
    jffs2_node_ref **p = &jeb->last_node;
    jffs2_node_ref *ref = jeb->last_node;
    u32 i = n;

    // A last_node already in use is stepped over; one still marked empty counts as the first free
    // slot.
    if (ref && ref->flash_offset != REF_EMPTY_SLOT)
        ref++;
    // Counts off n free slots; link slots are followed, not counted. With n = 3 and one empty slot
    // before the link, i drops to 2, the link leads to null, a block is allocated and two of its
    // slots are counted. If an allocation fails, blocks attached before it stay linked and
    // preallocated_refs keeps its old value.
    while (i) {
        if (!ref) {
            // A block without slots, or a link slot with nothing behind it.
            ref = jffs2_alloc_refblock();
            if (!ref)
                return -ENOMEM;
            *p = ref;
        }
        if (ref->flash_offset == REF_LINK_SLOT) {
            p = &ref->next_of_owner;
            ref = *p;
            continue;
        }
        i--;
        ref++;
    }
    // Assigned, not added: the count began again at last_node, so slots promised by an earlier
    // call are among the n.
    jeb->preallocated_refs = n;
    return 0;
}

// Goes from block to block through the link element, which has to be read before its block is
// freed. first_node must be the start of a block. References held elsewhere dangle afterwards.
void jffs2_all_refs_free(jffs2_mount_info *c)
{
    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_erase_block_info *jeb = &c->blocks[i];
        jffs2_node_ref *this_ = jeb->first_node;
        while (this_) {
            jffs2_node_ref *next = this_[REFS_PER_BLOCK].next_of_owner;
            jffs2_free_refblock(this_);
            this_ = next;
        }
        jeb->first_node = jeb->last_node = nullptr;
    }
}

// References store no length, so it is derived from where the next one starts. The last one ends
// where the free space begins: offset 0x20000, sector_size 0x10000 and free_size 0x4000 give
// 0x2c000, so a last node at 0x2bf00 is 0x100 bytes long. A null jeb is looked up from the
// reference.
u32 jffs2_ref_length(jffs2_mount_info *c, jffs2_erase_block_info *jeb, jffs2_node_ref *ref)
{
    jffs2_node_ref *next = ref_next(ref);
    u32 ref_end;
    if (next) {
        ref_end = ref_offset(next);
    } else {
        if (!jeb)
            jeb = &c->blocks[ref->flash_offset / c->sector_size];
        // A reference with no successor that is not last_node means the list is damaged. A length
        // worked out from free_size would be wrong and would spoil the size counters, so it stops
        // here.
        if (ref != jeb->last_node) {
            printk(KERN_CRIT "ref %p @0x%08x is not jeb->last_node (%p @0x%08x)\n", ref, ref_offset(ref),
                   jeb->last_node, jeb->last_node ? ref_offset(jeb->last_node) : 0);
            BUG();
        }
        ref_end = jeb->offset + c->sector_size - jeb->free_size;
    }
    return ref_end - ref_offset(ref);
}

// Directory entries: sorted by hash; the higher version of a name wins,
// the later one on equal versions.
void jffs2_dirent_list_add(jffs2_mount_info *c, jffs2_name_entry *new_, jffs2_name_entry **list)
{
    // Entries of equal hash sit side by side, so the walk compares names through the whole run.
    // Different names with the same hash both stay.
    while (*list && (*list)->nhash <= new_->nhash) {
        if ((*list)->nhash == new_->nhash
            && !strcmp(reinterpret_cast<const char *>((*list)->name), reinterpret_cast<const char *>(new_->name))) {
            // new_ is used up on every path: freed here, or linked into the list. The caller must
            // not free it.
            if (new_->version < (*list)->version) {
                jffs2_mark_node_obsolete(c, new_->raw);
                jffs2_free_name_entry(new_);
            } else {
                new_->next = (*list)->next;
                if ((*list)->raw)
                    jffs2_mark_node_obsolete(c, (*list)->raw);
                jffs2_free_name_entry(*list);
                *list = new_;
            }
            return;
        }
        list = &(*list)->next;
    }
    new_->next = *list;
    *list = new_;
}

namespace {

// The entry of new_'s name in a list sorted by name hash: the link that
// points at it, or at the place new_ belongs when there is none.
jffs2_name_entry **dirent_slot(jffs2_name_entry *new_, jffs2_name_entry **list, bool *found)
{
    *found = false;
    // When this ends without a match, the link lies behind the entries of equal hash, which is
    // where a new name keeps the list sorted.
    while (*list && (*list)->nhash <= new_->nhash) {
        if ((*list)->nhash == new_->nhash
            && !strcmp(reinterpret_cast<const char *>((*list)->name), reinterpret_cast<const char *>(new_->name))) {
            *found = true;
            break;
        }
        list = &(*list)->next;
    }
    return list;
}

// Null is accepted because jffs2_scan_dirent_add passes head->replaced without looking. An entry
// hanging from fd->replaced is not followed, so it must be moved or dropped first.
void drop_entry(jffs2_mount_info *c, jffs2_name_entry *fd)
{
    if (!fd)
        return;
    if (fd->raw)
        jffs2_mark_node_obsolete(c, fd->raw);
    jffs2_free_name_entry(fd);
}

} // namespace

// Keeps up to two entries for a name: the newest and, in its replaced field, the best older one
// with another inode or type. If versions 3, 5 and 4 arrive for three different inodes, 5 takes
// the place of 3 and keeps it in replaced; then 4 beats 3 there, and 3 is obsoleted.
void jffs2_scan_dirent_add(jffs2_mount_info *c, jffs2_name_entry *new_, jffs2_name_entry **list)
{
    bool found;
    list = dirent_slot(new_, list, &found);
    if (!found) {
        new_->next = *list;
        *list = new_;
        return;
    }
    jffs2_name_entry *head = *list;
    // The same binding again is the collector's copy or rewrite of one
    // entry, the original still on a block not yet erased: the newest
    // stands, and what it replaced stays what a cut rename brings back.
    if (new_->ino == head->ino && new_->type == head->type) {
        if (new_->version > head->version) {
            new_->replaced = head->replaced;
            head->replaced = nullptr;
            new_->next = head->next;
            *list = new_;
            drop_entry(c, head);
        } else {
            drop_entry(c, new_);
        }
        return;
    }
    if (new_->version >= head->version) {
        // The history is one level deep, so head gives up its own older entry before it becomes
        // one.
        drop_entry(c, head->replaced);
        head->replaced = nullptr;
        new_->replaced = head;
        new_->next = head->next;
        *list = new_;
    } else if (!head->replaced || new_->version >= head->replaced->version) {
        drop_entry(c, head->replaced);
        head->replaced = new_;
    } else {
        drop_entry(c, new_);
    }
}

// Unlike jffs2_dirent_list_add, this compares no versions and obsoletes nothing. The old entry
// comes back unlinked and belongs to the caller; null means the name was not in the list.
jffs2_name_entry *jffs2_dirent_list_swap(jffs2_name_entry *new_, jffs2_name_entry **list)
{
    bool found;
    list = dirent_slot(new_, list, &found);
    if (!found) {
        new_->next = *list;
        *list = new_;
        return nullptr;
    }
    jffs2_name_entry *old = *list;
    new_->next = old->next;
    *list = new_;
    old->next = nullptr;
    return old;
}

// Fragment trees.

jffs2_node_frag *jffs2_fragtree_lookup(rb_root *tree, u32 offset)
{
    // The result may contain offset or end before it, and callers must check which. With fragments
    // [0, 100) and [200, 300), offset 250 gives the second and 150 the first. Null means that the
    // tree is empty or begins after offset.
    rb_node *next = tree->rb_node;
    jffs2_node_frag *prev = nullptr;
    while (next) {
        jffs2_node_frag *frag = rb_entry(next, jffs2_node_frag, rb);
        if (frag->ofs + frag->size <= offset) {
            // Remember the closest fragment that ends before offset.
            if (!prev || frag->ofs > prev->ofs)
                prev = frag;
            next = frag->rb.rb_right;
        } else if (frag->ofs > offset) {
            next = frag->rb.rb_left;
        } else {
            return frag;
        }
    }
    return prev;
}

// The descent starts at base, not at the root, so newfrag must belong in base's subtree by its
// offset. This makes the link only; the caller has to follow with rb_insert_color.
void jffs2_fragtree_insert(jffs2_node_frag *newfrag, jffs2_node_frag *base)
{
    rb_node *parent = &base->rb;
    rb_node **link = &parent;
    while (*link) {
        parent = *link;
        base = rb_entry(parent, jffs2_node_frag, rb);
        if (newfrag->ofs > base->ofs) {
            link = &base->rb.rb_right;
        } else if (newfrag->ofs < base->ofs) {
            link = &base->rb.rb_left;
        } else {
            JFFS2_ERROR("duplicate frag at %08x (%p,%p)\n", newfrag->ofs, newfrag, base);
            BUG();
        }
    }
    rb_link_node(&newfrag->rb, &base->rb, link);
}

namespace {

// frags counts the fragments showing a node, so the node goes with the last of them and is marked
// normal while others remain. A hole has no node. The fragment must already be out of the tree,
// since it is freed without rb_erase.
void jffs2_obsolete_node_frag(jffs2_mount_info *c, jffs2_node_frag *this_)
{
    if (this_->node) {
        this_->node->frags--;
        if (!this_->node->frags) {
            jffs2_mark_node_obsolete(c, this_->node->raw);
            jffs2_free_full_dnode(this_->node);
        } else {
            mark_ref_normal(this_->node->raw);
        }
    }
    jffs2_free_node_frag(this_);
}

// A null fn makes a hole. The node's frags count is left alone, so whoever links the fragment has
// to adjust it.
jffs2_node_frag *new_fragment(jffs2_full_dnode *fn, u32 ofs, u32 size)
{
    jffs2_node_frag *newfrag = jffs2_alloc_node_frag();
    if (newfrag) {
        newfrag->ofs = ofs;
        newfrag->size = size;
        newfrag->node = fn;
        RB_CLEAR_NODE(&newfrag->rb);
    } else {
        JFFS2_ERROR("cannot allocate a jffs2_node_frag object\n");
    }
    return newfrag;
}

// Links newfrag as the right child of base (or as the root) after a hole
// fragment when it does not start where base ends.
int no_overlapping_node(jffs2_mount_info *, rb_root *root, jffs2_node_frag *newfrag, jffs2_node_frag *this_,
                        u32 lastend)
{
    // With data ending at 4096 and a new node at 8192, a hole [4096, 8192) goes in first, so the
    // tree has no uncovered range there. this_ must have no right child, as newfrag or the hole is
    // linked in that place.
    if (lastend < newfrag->node->ofs) {
        jffs2_node_frag *holefrag = new_fragment(nullptr, lastend, newfrag->node->ofs - lastend);
        if (!holefrag) {
            jffs2_free_node_frag(newfrag);
            return -ENOMEM;
        }
        if (this_) {
            rb_link_node(&holefrag->rb, &this_->rb, &this_->rb.rb_right);
        } else {
            rb_link_node(&holefrag->rb, nullptr, &root->rb_node);
        }
        rb_insert_color(&holefrag->rb, root);
        this_ = holefrag;
    }
    if (this_) {
        rb_link_node(&newfrag->rb, &this_->rb, &this_->rb.rb_right);
    } else {
        rb_link_node(&newfrag->rb, nullptr, &root->rb_node);
    }
    rb_insert_color(&newfrag->rb, root);
    return 0;
}

constexpr u32 PAGE = 4096;

// The new fragment wins over whatever its range held before; versions are not compared. Nodes
// therefore have to arrive oldest first, as jffs2_build_inode_fragtree delivers them.
int jffs2_add_frag_to_fragtree(jffs2_mount_info *c, rb_root *root, jffs2_node_frag *newfrag)
{
    jffs2_node_frag *this_ = jffs2_fragtree_lookup(root, newfrag->node->ofs);
    // Without a fragment at or before the offset, lastend is 0 and the branch below is taken, so
    // the code after it can rely on this_.
    u32 lastend = this_ ? this_->ofs + this_->size : 0;

    if (lastend <= newfrag->ofs) {
        // Beyond the end: a neighbour in the same page must be rewritten
        // with it when either is collected.
        if (lastend && (lastend - 1) / PAGE == newfrag->ofs / PAGE) {
            if (this_->node)
                mark_ref_normal(this_->node->raw);
            mark_ref_normal(newfrag->node->raw);
        }
        return no_overlapping_node(c, root, newfrag, this_, lastend);
    }

    if (newfrag->ofs > this_->ofs) {
        mark_ref_normal(newfrag->node->raw);
        if (this_->node)
            mark_ref_normal(this_->node->raw);
        if (this_->ofs + this_->size > newfrag->ofs + newfrag->size) {
            // The new node lies inside this one: split it.
            jffs2_node_frag *newfrag2 = new_fragment(this_->node, newfrag->ofs + newfrag->size,
                                                     this_->ofs + this_->size - newfrag->ofs - newfrag->size);
            if (!newfrag2)
                return -ENOMEM;
            // The old node is now shown by two fragments. An old [0, 4096) hit by a new [1000,
            // 1500) becomes [0, 1000) and [1500, 4096), with the new one between them.
            if (this_->node)
                this_->node->frags++;
            // This has to wait until newfrag2 exists, whose size was computed from the old end.
            this_->size = newfrag->ofs - this_->ofs;
            // Each goes right after its left neighbour: a descent from
            // that neighbour finds the place whatever the rebalancing
            // after the first insertion did to the tree.
            jffs2_fragtree_insert(newfrag, this_);
            rb_insert_color(&newfrag->rb, root);
            jffs2_fragtree_insert(newfrag2, newfrag);
            rb_insert_color(&newfrag2->rb, root);
            return 0;
        }
        this_->size = newfrag->ofs - this_->ofs;
        jffs2_fragtree_insert(newfrag, this_);
        rb_insert_color(&newfrag->rb, root);
    } else {
        // Same start: the new fragment takes this one's place.
        rb_replace_node(&this_->rb, &newfrag->rb, root);
        if (newfrag->ofs + newfrag->size >= this_->ofs + this_->size) {
            jffs2_obsolete_node_frag(c, this_);
        } else {
            // The rest keeps its node: [0, 4096) under a new [0, 1000) becomes [1000, 4096). Its
            // key may change here because rb_replace_node has taken it out of the tree.
            this_->ofs += newfrag->size;
            this_->size -= newfrag->size;
            jffs2_fragtree_insert(this_, newfrag);
            rb_insert_color(&this_->rb, root);
            return 0;
        }
    }

    // Fragments wholly covered by the new one go.
    while ((this_ = frag_next(newfrag)) && newfrag->ofs + newfrag->size >= this_->ofs + this_->size) {
        rb_erase(&this_->rb, root);
        jffs2_obsolete_node_frag(c, this_);
    }
    if (!this_ || newfrag->ofs + newfrag->size == this_->ofs)
        return 0;
    // The next one overlaps the new fragment's end: cut its front.
    this_->size = (this_->ofs + this_->size) - (newfrag->ofs + newfrag->size);
    // ofs moves last, as the new size was computed from the old one: [1000, 5000) under a new end
    // of 4096 becomes [4096, 5000), 904 bytes.
    this_->ofs = newfrag->ofs + newfrag->size;
    if (this_->node)
        mark_ref_normal(this_->node->raw);
    mark_ref_normal(newfrag->node->raw);
    return 0;
}

} // namespace

// A node of size zero reports success without entering the tree, so the tree does not own it.
// Otherwise ownership rests with its fragments, starting from a count of one.
int jffs2_fragtree_add_dnode(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_full_dnode *fn)
{
    if (!fn->size)
        return 0;
    jffs2_node_frag *newfrag = new_fragment(fn, fn->ofs, fn->size);
    if (!newfrag)
        return -ENOMEM;
    newfrag->node->frags = 1;

    int ret = jffs2_add_frag_to_fragtree(c, &f->fragtree, newfrag);
    if (ret)
        return ret;

    // A node sharing a page with a neighbour is rewritten with it.
    if (newfrag->ofs & (PAGE - 1)) {
        jffs2_node_frag *prev = frag_prev(newfrag);
        mark_ref_normal(fn->raw);
        if (prev && prev->node)
            mark_ref_normal(prev->node->raw);
    }
    if ((newfrag->ofs + newfrag->size) & (PAGE - 1)) {
        jffs2_node_frag *next = frag_next(newfrag);
        if (next) {
            mark_ref_normal(fn->raw);
            if (next->node)
                mark_ref_normal(next->node->raw);
        }
    }
    return 0;
}

// Returns how far the data really reaches, which is less than size if the last fragment ends
// early. jffs2_do_read_inode_internal corrects isize from that.
u32 jffs2_fragtree_truncate(jffs2_mount_info *c, rb_root *tree, u32 size)
{
    jffs2_node_frag *frag = jffs2_fragtree_lookup(tree, size);

    // The lookup may give a fragment that ends before size, hence the second test. With size 5000,
    // [4096, 8192) is cut to 904 bytes and the removal starts behind it.
    if (frag && frag->ofs != size) {
        if (frag->ofs + frag->size > size)
            frag->size = size - frag->ofs;
        frag = frag_next(frag);
    }
    while (frag && frag->ofs >= size) {
        jffs2_node_frag *next = frag_next(frag);
        rb_erase(&frag->rb, tree);
        jffs2_obsolete_node_frag(c, frag);
        frag = next;
    }
    if (size == 0)
        return 0;
    frag = frag_last(tree);
    if (!frag)
        return 0;
    if (frag->ofs + frag->size < size)
        return frag->ofs + frag->size;
    // A last node that starts a page holds only that page's data.
    if (frag->node && (frag->ofs & (PAGE - 1)) == 0)
        frag->node->raw->flash_offset = ref_offset(frag->node->raw) | REF_PRISTINE;
    return size;
}

// c decides what happens on flash. With it, a node losing its last fragment is obsoleted; with
// null only the memory goes, which is how jffs2_inode_teardown drops an inode that lives on.
void jffs2_fragtree_free(rb_root *tree, jffs2_mount_info *c)
{
    rb_node *n = tree->rb_node;
    if (!n)
        return;
    // Post-order: a fragment goes after both of its subtrees.
    while (n->rb_left || n->rb_right)
        n = n->rb_left ? n->rb_left : n->rb_right;
    while (n) {
        // Fetched before frag is freed, because the step to the next node reads n's parent link.
        rb_node *next = rb_next_postorder(n);
        jffs2_node_frag *frag = rb_entry(n, jffs2_node_frag, rb);
        if (frag->node && !(--frag->node->frags)) {
            if (c)
                jffs2_mark_node_obsolete(c, frag->node->raw);
            jffs2_free_full_dnode(frag->node);
        }
        jffs2_free_node_frag(frag);
        cond_resched();
        n = next;
    }
    tree->rb_node = nullptr;
}
