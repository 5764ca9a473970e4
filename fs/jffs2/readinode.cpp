// Reading an inode: every node on its chain gathered, CRCs checked when a
// node is first needed, overlapping data resolved by version into the
// fragment tree, directory entries collected, and the attributes taken
// from the newest node that survived.
#include "nodelist.h"
#include "xattr.h"
#include <morvu/mtd/mtd.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// What one pass over an inode's chain gathers. tn_root holds data nodes by file offset, mdata_tn
// the newest node without data, fds the names. These belong to this structure until they are
// handed to f or freed; latest_ref merely points into the chain.
struct jffs2_read_state {
    rb_root tn_root;
    jffs2_tmp_dnode *mdata_tn;
    u32 highest_version;
    // The time from the newest dirent that carries one, with its version in mctime_ver. It
    // overrides a directory's own times when the inode node is older.
    u32 latest_mctime;
    u32 mctime_ver;
    jffs2_name_entry *fds;
    jffs2_node_ref *latest_ref;
};

// Null in gives null out, which lets tn_next and tn_prev run off either end of the tree.
jffs2_tmp_dnode *tn_of(rb_node *n)
{
    return rb_entry_safe(n, jffs2_tmp_dnode, rb);
}

jffs2_tmp_dnode *tn_next(jffs2_tmp_dnode *tn)
{
    return tn_of(rb_next(&tn->rb));
}

jffs2_tmp_dnode *tn_prev(jffs2_tmp_dnode *tn)
{
    return tn_of(rb_prev(&tn->rb));
}

// Gives up the record and its node on flash. It does not unlink tn, so a record in a tree must be
// erased or replaced there first.
void jffs2_kill_tn(jffs2_mount_info *c, jffs2_tmp_dnode *tn)
{
    jffs2_mark_node_obsolete(c, tn->fn->raw);
    jffs2_free_full_dnode(tn->fn);
    jffs2_free_tmp_dnode(tn);
}

// The counterpart of jffs2_kill_tn for failures: memory is released but nothing is obsoleted, so a
// later read finds the nodes again.
void free_tn_tree(rb_root *root)
{
    rb_node *n = rb_first_postorder(root);
    while (n) {
        rb_node *next = rb_next_postorder(n);
        jffs2_tmp_dnode *tn = tn_of(n);
        jffs2_free_full_dnode(tn->fn);
        jffs2_free_tmp_dnode(tn);
        n = next;
    }
    *root = RB_ROOT;
}

void free_entries(jffs2_name_entry *fd)
{
    while (fd) {
        jffs2_name_entry *next = fd->next;
        jffs2_free_name_entry(fd);
        fd = next;
    }
}

// Moves a checked node's length from unchecked to used.
void ref_checked(jffs2_mount_info *c, jffs2_node_ref *ref, u32 state)
{
    // The reference must still be counted as unchecked, or its length would be subtracted twice.
    // Its state shares the flash_offset word with the offset, so the new word is the bare offset
    // combined with state.
    jffs2_erase_block_info *jeb = &c->blocks[ref->flash_offset / c->sector_size];
    u32 len = jffs2_ref_length(c, jeb, ref);
    jeb->unchecked_size -= len;
    c->unchecked_size -= len;
    jeb->used_size += len;
    c->used_size += len;
    ref->flash_offset = ref_offset(ref) | state;
    jffs2_accounting_check(c, jeb);
}

// 0 good, 1 bad data CRC, negative on a read or allocation failure.
int check_node_data(jffs2_mount_info *c, jffs2_tmp_dnode *tn)
{
    jffs2_node_ref *ref = tn->fn->raw;
    // read_dnode moves nodes without stored data out of the unchecked state, so none of them
    // should arrive here.
    BUG_ON(!tn->csize);
    u32 ofs = ref_offset(ref) + sizeof(jffs2_raw_inode);
    u32 len = tn->csize;
    // Continues the sum that read_dnode began over the bytes read along with the header. Without a
    // write buffer that sum is 0 and the data is summed here in full.
    u32 crc = tn->partial_crc;

    if (c->wbuf_pagesize) {
        // The bytes up to the page end came with the header and are summed.
        u32 adj = ofs % c->wbuf_pagesize;
        if (adj)
            adj = c->wbuf_pagesize - adj;
        // With 512-byte pages and data starting at 168, adj is 344. Data of 300 bytes was then
        // summed completely, and read_dnode has already compared the result. Of 1000 bytes, 656
        // are left, starting at 512.
        if (adj >= len)
            goto good;
        ofs += adj;
        len -= adj;
    }
    {
        void *pointed = nullptr;
        size_t retlen = 0;
        // A direct mapping saves the buffer. If it is unsupported, fails or comes out too short,
        // pointed is null or err is set, and the ordinary read below takes over.
        int err = mtd_point(c->mtd, ofs, len, &retlen, &pointed, nullptr);
        if (!err && retlen < len) {
            JFFS2_WARNING("MTD point returned len too short: %zu instead of %u.\n", retlen, len);
            (void)mtd_unpoint(c->mtd, ofs, retlen);
            pointed = nullptr;
        } else if (err && err != -EOPNOTSUPP) {
            JFFS2_WARNING("MTD point failed: error code %d.\n", err);
        }
        if (!err && pointed) {
            crc = crc32_le(crc, static_cast<const u8 *>(pointed), len);
            (void)mtd_unpoint(c->mtd, ofs, len);
        } else {
            auto *buffer = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
            if (!buffer)
                return -ENOMEM;
            err = jffs2_flash_read(c, ofs, len, &retlen, buffer);
            if (err) {
                JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", len, ofs, err);
                kfree(buffer);
                return err;
            }
            if (retlen != len) {
                JFFS2_ERROR("short read at %#08x: %zd instead of %d.\n", ofs, retlen, len);
                kfree(buffer);
                return -EIO;
            }
            crc = crc32_le(crc, buffer, len);
            kfree(buffer);
        }
    }
    if (crc != tn->data_crc) {
        JFFS2_NOTICE("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n", ref_offset(ref),
                     tn->data_crc, crc);
        return 1;
    }
good:
    // Pristine is a first guess. Insertion into the fragment tree takes it back through
    // mark_ref_normal where the node shares a page or is partly covered.
    ref_checked(c, ref, REF_PRISTINE);
    return 0;
}

// Returns 0 for good, 1 for bad and by then obsoleted, and a negative error when the data could
// not be judged. A good result moves the reference out of REF_UNCHECKED, so the next call returns
// at once without reading flash.
int check_tn_node(jffs2_mount_info *c, jffs2_tmp_dnode *tn)
{
    BUG_ON(ref_obsolete(tn->fn->raw));
    if (ref_flags(tn->fn->raw) != REF_UNCHECKED)
        return 0;
    int ret = check_node_data(c, tn);
    if (ret < 0)
        JFFS2_ERROR("check_node_data() returned error: %d.\n", ret);
    else if (ret > 0)
        jffs2_mark_node_obsolete(c, tn->fn->raw);
    return ret;
}

// Sorted by offset, then by size, with an equal record going behind those present. The overlap
// searches with tn_prev and tn_next depend on the offset order.
void tn_insert_at(rb_root *root, jffs2_tmp_dnode *tn)
{
    rb_node **link = &root->rb_node;
    rb_node *parent = nullptr;
    while (*link) {
        parent = *link;
        jffs2_tmp_dnode *insn = tn_of(parent);
        if (tn->fn->ofs > insn->fn->ofs)
            link = &parent->rb_right;
        else if (tn->fn->ofs < insn->fn->ofs || tn->fn->size < insn->fn->size)
            link = &parent->rb_left;
        else
            link = &parent->rb_right;
    }
    rb_link_node(&tn->rb, parent, link);
    rb_insert_color(&tn->rb, root);
}

// 0, or a negative error with tn freed (nothing obsoleted).
int jffs2_tmp_tree_insert(jffs2_mount_info *c, jffs2_read_state *rii, jffs2_tmp_dnode *tn)
{
    u32 fn_end = tn->fn->ofs + tn->fn->size;
    int ret;

    // A node without data matters only as a candidate for the newest node, so one is enough and
    // the loser is obsoleted. Whether the winner is kept is decided in
    // jffs2_do_read_inode_internal, once the data versions are known.
    if (!tn->fn->size) {
        if (!rii->mdata_tn) {
            rii->mdata_tn = tn;
        } else if (rii->mdata_tn->version < tn->version) {
            jffs2_kill_tn(c, rii->mdata_tn);
            rii->mdata_tn = tn;
        } else {
            jffs2_kill_tn(c, tn);
        }
        return 0;
    }

    jffs2_tmp_dnode *this_ = nullptr;
    // The descent ends on a direct neighbour of tn's position, on either side, which is why a step
    // back may follow.
    for (rb_node *n = rii->tn_root.rb_node; n;) {
        this_ = tn_of(n);
        n = this_->fn->ofs < tn->fn->ofs ? n->rb_right : n->rb_left;
    }
    // Start at the record at or before tn's offset.
    if (this_ && this_->fn->ofs > tn->fn->ofs && tn_prev(this_))
        this_ = tn_prev(this_);
    // An overlapped record is reached by something earlier, perhaps from far back, so the search
    // backs up to one with the flag clear. Killing records can leave the flag stale; on the first
    // record it cannot be true and is cleared.
    while (this_ && this_->overlapped) {
        jffs2_tmp_dnode *p = tn_prev(this_);
        if (!p) {
            this_->overlapped = 0;
            break;
        }
        this_ = p;
    }

    while (this_ && this_->fn->ofs <= fn_end) {
        if (this_->version == tn->version) {
            // A pristine copy made by the collector: keep the good one.
            ret = check_tn_node(c, this_);
            if (ret < 0)
                goto fail;
            if (!ret) {
                jffs2_kill_tn(c, tn);
            } else {
                // The copy already in the tree is bad, so tn takes over its place and its
                // overlapped flag. tn itself has not been checked yet; jffs2_build_inode_fragtree
                // checks it before use.
                rb_replace_node(&this_->rb, &tn->rb, &rii->tn_root);
                tn->overlapped = this_->overlapped;
                jffs2_kill_tn(c, this_);
            }
            return 0;
        }
        if (this_->version < tn->version && this_->fn->ofs >= tn->fn->ofs
            && this_->fn->ofs + this_->fn->size <= fn_end) {
            // tn is newer and covers this_ completely. It has to prove good before anything older
            // is given up, or a damaged write would take the good data beneath it along.
            ret = check_tn_node(c, tn);
            if (ret < 0)
                goto fail;
            if (ret) {
                jffs2_kill_tn(c, tn);
                return 0;
            }
            // Records from here on start at or after tn, so comparing the ends is enough. With tn
            // at version 7 over [0, 4096), version 5 at [0, 1000) goes, while version 9 at [1000,
            // 2000) stays.
            while (this_ && this_->fn->ofs + this_->fn->size <= fn_end) {
                jffs2_tmp_dnode *next = tn_next(this_);
                if (this_->version < tn->version) {
                    rb_erase(&this_->rb, &rii->tn_root);
                    jffs2_kill_tn(c, this_);
                }
                this_ = next;
            }
            continue;
        }
        if (this_->version > tn->version && tn->fn->ofs >= this_->fn->ofs
            && this_->fn->ofs + this_->fn->size >= fn_end) {
            // The opposite case: an older tn is completely hidden by this_ and can go, provided
            // this_ is good. If this_ is bad, it is removed and tn gets inserted after all.
            ret = check_tn_node(c, this_);
            if (ret < 0)
                goto fail;
            if (!ret) {
                jffs2_kill_tn(c, tn);
                return 0;
            }
            rb_erase(&this_->rb, &rii->tn_root);
            jffs2_kill_tn(c, this_);
            break;
        }
        this_ = tn_next(this_);
    }

    tn_insert_at(&rii->tn_root, tn);

    // The direct predecessor may end early while a longer one lies further back, which its
    // overlapped flag hints at. With [0, 5000) and [1000, 2000) in the tree, a tn at 3000 misses
    // the second but is overlapped by the first.
    this_ = tn_prev(tn);
    while (this_) {
        if (this_->fn->ofs + this_->fn->size > tn->fn->ofs) {
            tn->overlapped = 1;
            break;
        }
        if (!this_->overlapped)
            break;
        jffs2_tmp_dnode *p = tn_prev(this_);
        if (!p) {
            this_->overlapped = 0;
            break;
        }
        this_ = p;
    }
    for (this_ = tn_next(tn); this_ && this_->fn->ofs < fn_end; this_ = tn_next(this_))
        this_->overlapped = 1;
    return 0;

fail:
    // check_tn_node logged it; the node stays for a later read.
    jffs2_free_full_dnode(tn->fn);
    jffs2_free_tmp_dnode(tn);
    return ret;
}

// Higher versions to the left: the rightmost record is the oldest.
void ver_insert(rb_root *ver_root, jffs2_tmp_dnode *tn)
{
    rb_node **link = &ver_root->rb_node;
    rb_node *parent = nullptr;
    while (*link) {
        parent = *link;
        // Equal versions go to the right, so of two such records the one inserted later is taken
        // out first by rb_last.
        link = tn->version > tn_of(parent)->version ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&tn->rb, parent, link);
    rb_insert_color(&tn->rb, ver_root);
}

// Empties tn_root from the end of the file, one group of chained overlaps at a time. Groups share
// no bytes, so only the order within a group matters. After an error, groups not yet reached are
// still in tn_root, and the caller frees them.
int jffs2_build_inode_fragtree(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_read_state *rii)
{
    u32 high_ver = 0;
    // The metadata node takes part in the search for the newest node. With metadata at version 8
    // and data at 6 and 9, latest_ref ends at 9; if 9 has a bad data CRC, it stays at 8.
    if (rii->mdata_tn) {
        high_ver = rii->mdata_tn->version;
        rii->latest_ref = rii->mdata_tn->fn->raw;
    }

    while (rb_node *n = rb_last(&rii->tn_root)) {
        rb_root ver_root = RB_ROOT;
        jffs2_tmp_dnode *last = tn_of(n);
        for (;;) {
            jffs2_tmp_dnode *pen = tn_prev(last);
            rb_erase(&last->rb, &rii->tn_root);
            ver_insert(&ver_root, last);
            // A clear flag means that nothing earlier reaches into this record, which completes
            // the group. A stale flag merely joins two groups that could have been handled
            // separately.
            if (!last->overlapped)
                break;
            if (!pen) {
                last->overlapped = 0;
                break;
            }
            last = pen;
        }
        // Oldest first: later versions win where they overlap.
        while (rb_node *vn = rb_last(&ver_root)) {
            jffs2_tmp_dnode *this_ = tn_of(vn);
            rb_erase(vn, &ver_root);
            // Checked before insertion, so a bad node is left out and the older data beneath it
            // stays visible.
            int ret = check_tn_node(c, this_);
            if (ret < 0) {
                jffs2_free_full_dnode(this_->fn);
                jffs2_free_tmp_dnode(this_);
                free_tn_tree(&ver_root);
                return ret;
            }
            if (ret) {
                jffs2_kill_tn(c, this_);
                continue;
            }
            if (this_->version > high_ver) {
                high_ver = this_->version;
                rii->latest_ref = this_->fn->raw;
            }
            ret = jffs2_fragtree_add_dnode(c, f, this_->fn);
            if (ret) {
                JFFS2_ERROR("Add node to tree failed %d\n", ret);
                jffs2_free_full_dnode(this_->fn);
                jffs2_free_tmp_dnode(this_);
                free_tn_tree(&ver_root);
                return ret;
            }
            // The fragment tree holds fn now, so just the temporary record is freed.
            jffs2_free_tmp_dnode(this_);
        }
    }
    return 0;
}

// A damaged entry is obsoleted and reported as 0, so the rest of the inode can still be read. A
// negative result means a failed read or allocation and ends the whole pass.
int read_direntry(jffs2_mount_info *c, jffs2_node_ref *ref, const jffs2_raw_dirent *rd, size_t read,
                  jffs2_read_state *rii)
{
    u32 crc = jffs2_crc(rd, offsetof(jffs2_raw_dirent, node_crc));
    if (crc != rd->node_crc) {
        JFFS2_NOTICE("header CRC failed on dirent node at %#08x: read %#08x, calculated %#08x\n", ref_offset(ref),
                     rd->node_crc, crc);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    if (ref_flags(ref) == REF_UNCHECKED) {
        // A name length that does not fit the node's total length cannot be used to read the name.
        // Both are padded before comparison, since totlen may or may not include the padding.
        if (PAD(sizeof(*rd) + rd->nsize) != PAD(rd->totlen)) {
            JFFS2_ERROR("illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n", ref_offset(ref), rd->nsize,
                        rd->totlen);
            jffs2_mark_node_obsolete(c, ref);
            return 0;
        }
        // Inode number 0 records that the name was removed; such an entry is kept as normal, not
        // pristine.
        ref_checked(c, ref, rd->ino ? REF_PRISTINE : REF_NORMAL);
    }

    jffs2_name_entry *fd = jffs2_alloc_name_entry(rd->nsize);
    if (!fd)
        return -ENOMEM;
    fd->raw = ref;
    fd->next = nullptr;
    fd->version = rd->version;
    fd->ino = rd->ino;
    fd->type = rd->type;
    if (fd->version > rii->highest_version)
        rii->highest_version = fd->version;
    // Entries with a zero time are passed over, so they cannot displace a real time from an older
    // entry.
    if (fd->version > rii->mctime_ver && rd->mctime) {
        rii->mctime_ver = fd->version;
        rii->latest_mctime = rd->mctime;
    }

    // Bytes behind the header may go past the name, so they are capped at nsize. With a 40-byte
    // header, 52 bytes read and a 20-byte name, 12 bytes are copied here and 8 fetched from flash.
    size_t have = read > sizeof(*rd) ? read - sizeof(*rd) : 0;
    if (have > rd->nsize)
        have = rd->nsize;
    memcpy(fd->name, rd->name, have);
    if (have < rd->nsize) {
        size_t retlen = 0;
        int ret = jffs2_flash_read(c, ref_offset(ref) + sizeof(*rd) + have, rd->nsize - have, &retlen,
                                   fd->name + have);
        if (ret || retlen != rd->nsize - have) {
            if (ret)
                JFFS2_ERROR("read remainder of name: error %d\n", ret);
            else
                JFFS2_ERROR("short read: wanted %d bytes, got %zd\n", (int)(rd->nsize - have), retlen);
            jffs2_free_name_entry(fd);
            return -EIO;
        }
    }
    // Checked whether or not the name came with the header: a summarised
    // entry's name was never read at mount.
    crc = jffs2_crc(fd->name, rd->nsize);
    if (crc != rd->name_crc) {
        JFFS2_NOTICE("name CRC failed on dirent node at%#08x: read %#08x,calculated %#08x\n", ref_offset(ref),
                     rd->name_crc, crc);
        jffs2_mark_node_obsolete(c, ref);
        jffs2_free_name_entry(fd);
        return 0;
    }
    // A zero byte would end the name for everyone else: the scan keeps
    // what comes before it, and so do we; an empty name is dirt.
    const u32 namelen = (u32)strnlen(reinterpret_cast<const char *>(fd->name), rd->nsize);
    if (!namelen && rd->nsize) {
        JFFS2_NOTICE("Dirent at %08x has zero at start of name\n", ref_offset(ref));
        jffs2_mark_node_obsolete(c, ref);
        jffs2_free_name_entry(fd);
        return 0;
    }
    if (namelen < rd->nsize)
        printk(KERN_ERR "Dirent at %08x has zeroes in name. Truncating to %d chars\n", ref_offset(ref), namelen);
    // Hash and terminator use the same shortened length, because the list finds a name by its hash
    // and then by strcmp. If they disagreed, the same name could be listed twice.
    fd->nhash = full_name_hash(nullptr, reinterpret_cast<const char *>(fd->name), namelen);
    fd->name[namelen] = 0;
    // The list owns fd from here and may already have freed it in favour of a newer entry.
    jffs2_dirent_list_add(c, fd, &rii->fds);
    return 0;
}

int read_dnode(jffs2_mount_info *c, jffs2_node_ref *ref, const jffs2_raw_inode *rd, size_t read,
               jffs2_read_state *rii)
{
    u32 crc = jffs2_crc(rd, offsetof(jffs2_raw_inode, data_crc));
    if (crc != rd->node_crc) {
        JFFS2_NOTICE("node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n", ref_offset(ref),
                     rd->node_crc, crc);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    jffs2_tmp_dnode *tn = jffs2_alloc_tmp_dnode();
    if (!tn) {
        JFFS2_ERROR("failed to allocate tn (%zu bytes).\n", sizeof(*tn));
        return -ENOMEM;
    }
    // The zeros count: overlapped must start clear, and partial_crc must be 0 where no data is
    // summed below.
    memset(tn, 0, sizeof(*tn));
    // A hole of the old form keeps its length in csize and stores nothing.
    bool legacy_hole = rd->compr == JFFS2_COMPR_ZERO && !rd->dsize && rd->csize;
    // An old hole with csize 4096 and dsize 0 is treated as having no stored data here and gets
    // size 4096 further down. Without this, its length would be checked as if data followed the
    // header.
    u32 csize = legacy_hole ? 0 : rd->csize;

    if (ref_flags(ref) == REF_UNCHECKED) {
        if (rd->offset > rd->isize || PAD(sizeof(*rd) + csize) != PAD(rd->totlen)) {
            JFFS2_WARNING("inode node header CRC is corrupted at %#08x\n", ref_offset(ref));
            jffs2_mark_node_obsolete(c, ref);
            jffs2_free_tmp_dnode(tn);
            return 0;
        }
        if (c->wbuf_pagesize && csize) {
            size_t have = read > sizeof(*rd) ? read - sizeof(*rd) : 0;
            if (have > csize)
                have = csize;
            // Sums the data that came with the header and leaves the rest to check_node_data. If
            // all of it is here, a mismatch settles the matter now; a match leaves the node
            // unchecked, and check_node_data later accepts it without another read.
            tn->partial_crc = jffs2_crc(rd->data, have);
            if (have == csize && tn->partial_crc != rd->data_crc) {
                JFFS2_NOTICE("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
                             ref_offset(ref), rd->data_crc, tn->partial_crc);
                jffs2_mark_node_obsolete(c, ref);
                jffs2_free_tmp_dnode(tn);
                return 0;
            }
        } else if (!csize) {
            // With no data to verify, the header CRC is enough, and the reference leaves the
            // unchecked state now.
            ref_checked(c, ref, REF_NORMAL);
        }
    }

    tn->fn = jffs2_alloc_full_dnode();
    if (!tn->fn) {
        JFFS2_ERROR("alloc fn failed\n");
        jffs2_free_tmp_dnode(tn);
        return -ENOMEM;
    }
    tn->version = rd->version;
    tn->fn->ofs = rd->offset;
    tn->data_crc = rd->data_crc;
    tn->csize = csize;
    tn->fn->raw = ref;
    tn->fn->frags = 0;
    tn->fn->size = legacy_hole ? rd->csize : rd->dsize;
    if (tn->version > rii->highest_version)
        rii->highest_version = tn->version;
    // tn passes to jffs2_tmp_tree_insert even when that fails, so nothing is freed here.
    return jffs2_tmp_tree_insert(c, rii, tn);
}

// Acts on the compatibility bits in the node type: an incompatible node is fatal, a read-only
// compatible one is tolerated on a read-only mount, and the last two kinds are left in place or
// obsoleted. Nothing is added to the read state.
void read_unknown(jffs2_mount_info *c, jffs2_node_ref *ref, const jffs2_node_header *un)
{
    if (ref_flags(ref) == REF_UNCHECKED) {
        JFFS2_ERROR("REF_UNCHECKED but unknown node at %#08x\n", ref_offset(ref));
        JFFS2_ERROR("Node is {%04x,%04x,%08x,%08x}. Please report this error.\n", un->magic, un->nodetype,
                    un->totlen, un->hdr_crc);
        jffs2_mark_node_obsolete(c, ref);
        return;
    }
    u16 type = un->nodetype | JFFS2_NODE_ACCURATE_BIT;
    switch (type & JFFS2_COMPAT_MASK) {
    case JFFS2_FEATURE_INCOMPAT:
        JFFS2_ERROR("unknown INCOMPAT nodetype %#04X at %#08x\n", type, ref_offset(ref));
        BUG();
        break;
    case JFFS2_FEATURE_ROCOMPAT:
        JFFS2_ERROR("unknown ROCOMPAT nodetype %#04X at %#08x\n", type, ref_offset(ref));
        BUG_ON(!(c->flags & MOUNT_READ_ONLY));
        break;
    case JFFS2_FEATURE_RWCOMPAT_COPY:
        JFFS2_NOTICE("unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n", type, ref_offset(ref));
        break;
    case JFFS2_FEATURE_RWCOMPAT_DELETE:
        JFFS2_NOTICE("unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n", type, ref_offset(ref));
        jffs2_mark_node_obsolete(c, ref);
        break;
    }
}

// Reads [ofs + *have, ofs + want) into buf after the *have bytes present,
// rounded up to a write-buffer page.
int read_more(jffs2_mount_info *c, jffs2_node_ref *ref, u32 want, size_t *have, u8 *buf)
{
    // With 512-byte pages and a node at 460, the first read got 52 bytes up to the page end. A
    // 68-byte header lacks 16, which is rounded up to 512, so *have becomes 564.
    u32 to_read = want - (u32)*have;
    if (c->wbuf_pagesize)
        to_read = (to_read + c->wbuf_pagesize - 1) / c->wbuf_pagesize * c->wbuf_pagesize;
    u32 ofs = ref_offset(ref) + (u32)*have;
    size_t retlen = 0;
    int ret = jffs2_flash_read(c, ofs, to_read, &retlen, buf + *have);
    if (ret) {
        JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", to_read, ofs, ret);
        return ret;
    }
    if (retlen < to_read) {
        JFFS2_ERROR("short read at %#08x: %zu instead of %d.\n", ofs, retlen, to_read);
        return -EIO;
    }
    *have += to_read;
    return 0;
}

int jffs2_get_inode_nodes(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_read_state *rii)
{
    // Both the first read and read_more round up by less than one page, so a header plus two pages
    // holds what they deliver. Without a write buffer the page size is 0 and the header alone is
    // enough.
    size_t bufsize = sizeof(jffs2_raw_inode) + 2 * c->wbuf_pagesize;
    auto *buf = static_cast<u8 *>(kmalloc(bufsize, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    jffs2_inode_cache *ic = f->inocache;
    // The chain closes on its owner: the last next_of_owner holds the inode cache's own address,
    // which serves as the end mark instead of null.
    auto *end = reinterpret_cast<jffs2_node_ref *>(ic);
    jffs2_node_ref *ref = ic->nodes;
    while (ref != end && ref_obsolete(ref))
        ref = ref->next_of_owner;
    if (ref == end && ic->ino != 1)
        JFFS2_WARNING("Eep. No valid nodes for ino #%u.\n", ic->ino);

    int ret = 0;
    for (; ref != end; ref = ref->next_of_owner) {
        if (ref_obsolete(ref))
            continue;
        cond_resched();
        u32 ofs = ref_offset(ref);
        // A dirent header is enough to learn the node type; for an inode node, read_more fetches
        // the rest. With a write buffer the read runs to the end of the page, which gives
        // check_node_data a known point to continue from.
        u32 len = sizeof(jffs2_raw_dirent);
        if (c->wbuf_pagesize) {
            u32 e = ofs + len;
            if (e % c->wbuf_pagesize)
                e += c->wbuf_pagesize - e % c->wbuf_pagesize;
            len = e - ofs;
        }
        size_t retlen = 0;
        ret = jffs2_flash_read(c, ofs, len, &retlen, buf);
        if (ret) {
            JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", len, ofs, ret);
            goto fail;
        }
        if (retlen < len) {
            JFFS2_ERROR("short read at %#08x: %zu instead of %d.\n", ofs, retlen, len);
            ret = -EIO;
            goto fail;
        }
        auto *node = reinterpret_cast<jffs2_node_header *>(buf);
        // The header CRC comes first because magic and type mean nothing until it holds. A bad
        // header costs this node alone; the loop goes on with the next one.
        if (jffs2_crc(node, 8) != node->hdr_crc) {
            JFFS2_NOTICE("Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n", ofs, node->magic,
                         node->nodetype, node->totlen, node->hdr_crc);
            jffs2_mark_node_obsolete(c, ref);
            continue;
        }
        if (node->magic != JFFS2_NODE_MAGIC) {
            JFFS2_NOTICE("Wrong magic bitmask 0x%04x in node header at %#08x.\n", node->magic, ofs);
            jffs2_mark_node_obsolete(c, ref);
            continue;
        }
        switch (node->nodetype) {
        case JFFS2_NODETYPE_DIRENT:
            ret = read_direntry(c, ref, reinterpret_cast<jffs2_raw_dirent *>(buf), retlen, rii);
            break;
        case JFFS2_NODETYPE_INODE:
            if (retlen < sizeof(jffs2_raw_inode)) {
                ret = read_more(c, ref, sizeof(jffs2_raw_inode), &retlen, buf);
                if (ret)
                    goto fail;
            }
            ret = read_dnode(c, ref, reinterpret_cast<jffs2_raw_inode *>(buf), retlen, rii);
            break;
        default:
            read_unknown(c, ref, node);
            break;
        }
        if (ret)
            goto fail;
    }
    kfree(buf);
    f->highest_version = rii->highest_version;
    return 0;

fail:
    // The gathered records are freed but their nodes stay valid on flash, since a read error or
    // lack of memory says nothing about them.
    free_tn_tree(&rii->tn_root);
    if (rii->mdata_tn) {
        jffs2_free_full_dnode(rii->mdata_tn->fn);
        jffs2_free_tmp_dnode(rii->mdata_tn);
        rii->mdata_tn = nullptr;
    }
    free_entries(rii->fds);
    rii->fds = nullptr;
    kfree(buf);
    return ret;
}

// Takes back the claim made in jffs2_do_read_inode, so a later read can try again. An inode being
// checked keeps its state.
void absent_if_reading(jffs2_mount_info *c, jffs2_core_inode *f)
{
    if (f->inocache->state == ICACHE_READING)
        jffs2_inocache_set_state(c, f->inocache, ICACHE_ABSENT);
}

// Serves both jffs2_do_read_inode and jffs2_inode_crc_check. State changes are tied to
// ICACHE_READING, so a check runs through here without altering the inode's state.
int jffs2_do_read_inode_internal(jffs2_mount_info *c, jffs2_core_inode *f, jffs2_raw_inode *latest_node)
{
    jffs2_read_state rii{};
    rii.tn_root = RB_ROOT;
    u32 ino = f->inocache->ino;

    int ret = jffs2_get_inode_nodes(c, f, &rii);
    if (ret) {
        JFFS2_ERROR("cannot read nodes for ino %u, returned error is %d\n", ino, ret);
        absent_if_reading(c, f);
        return ret;
    }
    ret = jffs2_build_inode_fragtree(c, f, &rii);
    if (ret) {
        JFFS2_ERROR("Failed to build final fragtree for inode #%u: error %d\n", ino, ret);
        absent_if_reading(c, f);
        // The build stops partway, so tn_root may still hold records. Fragments already placed in
        // f->fragtree are not undone here.
        free_tn_tree(&rii.tn_root);
        if (rii.mdata_tn) {
            jffs2_free_full_dnode(rii.mdata_tn->fn);
            jffs2_free_tmp_dnode(rii.mdata_tn);
        }
        free_entries(rii.fds);
        return ret;
    }
    if (rii.mdata_tn) {
        // The node without data is kept only if nothing newer survived; otherwise its attributes
        // are out of date and it is obsoleted.
        if (rii.mdata_tn->fn->raw == rii.latest_ref) {
            f->metadata = rii.mdata_tn->fn;
            jffs2_free_tmp_dnode(rii.mdata_tn);
        } else {
            jffs2_kill_tn(c, rii.mdata_tn);
        }
        rii.mdata_tn = nullptr;
    }
    // From here the names belong to f. Later errors return with names, fragments and metadata
    // still attached to f, and jffs2_inode_crc_check passes f to jffs2_inode_teardown whatever the
    // result.
    f->dents = rii.fds;

    if (!rii.latest_ref) {
        // The root of an empty medium is a directory all the same.
        if (ino != 1) {
            JFFS2_WARNING("no data nodes found for ino #%u\n", ino);
            // Names can only belong to a directory, so with them the missing attributes can be
            // made up. Without names there is nothing to go by.
            if (!rii.fds) {
                absent_if_reading(c, f);
                return -EIO;
            }
            JFFS2_NOTICE("but it has children so we fake some modes for it\n");
        }
        latest_node->mode = S_IFDIR | 0755;
        latest_node->version = 0;
        latest_node->atime = latest_node->ctime = latest_node->mtime = 0;
        latest_node->isize = 0;
        latest_node->uid = latest_node->gid = 0;
        if (f->inocache->state == ICACHE_READING)
            jffs2_inocache_set_state(c, f->inocache, ICACHE_PRESENT);
        return 0;
    }

    size_t retlen = 0;
    // The gathering pass kept references, not attributes, so the header of the newest node is read
    // and checked once more.
    ret = jffs2_flash_read(c, ref_offset(rii.latest_ref), sizeof(*latest_node), &retlen,
                           reinterpret_cast<u8 *>(latest_node));
    if (ret || retlen != sizeof(*latest_node)) {
        JFFS2_ERROR("failed to read from flash: error %d, %zd of %zd bytes read\n", ret, retlen,
                    sizeof(*latest_node));
        return ret ? ret : -EIO;
    }
    u32 crc = jffs2_crc(latest_node, offsetof(jffs2_raw_inode, data_crc));
    if (crc != latest_node->node_crc) {
        JFFS2_ERROR("CRC failed for read_inode of inode %u at physical location 0x%x\n", ino,
                    ref_offset(rii.latest_ref));
        return -EIO;
    }

    switch (latest_node->mode & S_IFMT) {
    case S_IFDIR:
        // If the inode node has version 4 and the newest timed dirent version 9, the directory
        // changed after its inode node was written, and the dirent's time applies.
        if (rii.mctime_ver > latest_node->version)
            latest_node->ctime = latest_node->mtime = rii.latest_mctime;
        break;
    case S_IFREG: {
        // Drops data beyond isize. In the opposite case, with isize 5000 but data reaching just
        // 3000, isize is lowered to 3000 so that it does not promise more than the tree holds.
        u32 covered = jffs2_fragtree_truncate(c, &f->fragtree, latest_node->isize);
        if (covered != latest_node->isize) {
            JFFS2_WARNING("Truncating ino #%u to %d bytes failed because it only had %d bytes to start with!\n",
                          ino, latest_node->isize, covered);
            latest_node->isize = covered;
        }
        break;
    }
    case S_IFLNK:
        if (!latest_node->isize)
            latest_node->isize = latest_node->dsize;
        // The target is kept in memory for later use of the link. A check frees f right
        // afterwards, so it skips this. The length comes from flash and is limited before it sizes
        // the allocation.
        if (f->inocache->state != ICACHE_CHECKING) {
            if (latest_node->csize > JFFS2_MAX_NAME_LEN)
                return -ENAMETOOLONG;
            f->target = static_cast<u8 *>(kmalloc(latest_node->csize + 1, GFP_KERNEL));
            if (!f->target) {
                JFFS2_ERROR("can't allocate %u bytes of memory for the symlink target path cache\n",
                            latest_node->csize);
                return -ENOMEM;
            }
            ret = jffs2_flash_read(c, ref_offset(rii.latest_ref) + sizeof(*latest_node), latest_node->csize,
                                   &retlen, f->target);
            if (ret || retlen != latest_node->csize) {
                kfree(f->target);
                f->target = nullptr;
                return ret ? ret : -EIO;
            }
            f->target[latest_node->csize] = 0;
        }
        [[fallthrough]];
    case S_IFBLK:
    case S_IFCHR: {
        // One node holds it all; it becomes the metadata node.
        if (f->metadata) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0%o had metadata node\n", ino, latest_node->mode);
            return -EIO;
        }
        jffs2_node_frag *frag = frag_first(&f->fragtree);
        if (!frag) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0%o has no fragments\n", ino, latest_node->mode);
            return -EIO;
        }
        if (frag_next(frag)) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0x%x had more than one node\n", ino, latest_node->mode);
            return -EIO;
        }
        // The node moves from the tree to f->metadata. The fragment is freed directly, because
        // jffs2_obsolete_node_frag would drop the node's last count and obsolete it.
        f->metadata = frag->node;
        jffs2_free_node_frag(frag);
        f->fragtree = RB_ROOT;
        break;
    }
    default:
        break;
    }
    if (f->inocache->state == ICACHE_READING)
        jffs2_inocache_set_state(c, f->inocache, ICACHE_PRESENT);
    return 0;
}

} // namespace

// Claims the inode by setting ICACHE_READING before any node is read. An inode already being read
// or present is refused with -ENOENT, the same result as for an unknown number.
int jffs2_do_read_inode(jffs2_mount_info *c, jffs2_core_inode *f, u32 ino, jffs2_raw_inode *latest_node)
{
    bool found;
    for (;;) {
        f->inocache = jffs2_inocache_find(c, ino);
        // f->inocache ends up null both for an unknown number and for an inode already in use.
        // found keeps the two apart, since only the first may lead to a new root record.
        found = f->inocache != nullptr;
        if (!f->inocache)
            break;
        u16 state = f->inocache->state;
        if (state == ICACHE_UNCHECKED || state == ICACHE_ABSENT) {
            jffs2_inocache_set_state(c, f->inocache, ICACHE_READING);
            break;
        }
        if (state == ICACHE_CHECKING || state == ICACHE_IN_GC) {
            wait_entry w;
            init_wait_entry(&w, 0);
            prepare_to_wait(&c->inocache_wq, &w, TASK_UNINTERRUPTIBLE);
            // After the wake-up the lookup starts afresh: the record may have changed state again
            // or been freed by jffs2_inocache_del.
            schedule();
            finish_wait(&c->inocache_wq, &w);
            continue;
        }
        if (state == ICACHE_READING || state == ICACHE_PRESENT) {
            JFFS2_ERROR("Eep. Trying to read_inode #%u when it's already in state %d!\n", ino, state);
            f->inocache = nullptr;
            break;
        }
        BUG();
    }

    // A medium without a root inode still has a root directory; a second
    // cache for a root already in memory is never made.
    if (!f->inocache && ino == 1 && !found) {
        f->inocache = jffs2_alloc_inode_cache();
        if (!f->inocache) {
            JFFS2_ERROR("cannot allocate inocache for root inode\n");
            return -ENOMEM;
        }
        memset(f->inocache, 0, sizeof(*f->inocache));
        // A nonzero parent_or_nlink keeps jffs2_inode_teardown from treating the root as deleted.
        // Pointing nodes at the record itself, below, makes an empty chain.
        f->inocache->ino = f->inocache->parent_or_nlink = 1;
        f->inocache->nodes = reinterpret_cast<jffs2_node_ref *>(f->inocache);
        f->inocache->state = ICACHE_READING;
        jffs2_inocache_add(c, f->inocache);
    }
    if (!f->inocache) {
        JFFS2_ERROR("requested to read a nonexistent ino %u\n", ino);
        return -ENOENT;
    }
    return jffs2_do_read_inode_internal(c, f, latest_node);
}

// Builds the inode in a throwaway jffs2_core_inode, because building it checks the unchecked nodes
// that are needed and settles their accounting. With ic in ICACHE_CHECKING, neither the read nor
// the teardown changes its state.
int jffs2_inode_crc_check(jffs2_mount_info *c, jffs2_inode_cache *ic)
{
    auto *f = static_cast<jffs2_core_inode *>(kzalloc(sizeof(jffs2_core_inode), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    mutex_init(&f->sem);
    f->fragtree = RB_ROOT;
    mutex_lock(&f->sem);
    f->inocache = ic;
    jffs2_raw_inode n;
    int ret = jffs2_do_read_inode_internal(c, f, &n);
    mutex_unlock(&f->sem);
    // Runs after a failed read as well, to release whatever had been attached to f. It locks
    // f->sem itself, so the lock must be dropped first.
    jffs2_inode_teardown(c, f);
    (void)jffs2_xattr_inode_check(c, ic);
    kfree(f);
    return ret;
}

void jffs2_inode_teardown(jffs2_mount_info *c, jffs2_core_inode *f)
{
    jffs2_xattr_inode_delete(c, f->inocache);
    mutex_lock(&f->sem);
    jffs2_inode_cache *ic = f->inocache;
    // A zero parent_or_nlink means that the inode is gone for good, so its data nodes are
    // obsoleted as well as freed from memory.
    bool deleted = ic && !ic->parent_or_nlink;
    bool checking = ic && ic->state == ICACHE_CHECKING;
    if (ic && !checking)
        jffs2_inocache_set_state(c, ic, ICACHE_CLEARING);
    if (f->metadata) {
        if (deleted)
            jffs2_mark_node_obsolete(c, f->metadata->raw);
        jffs2_free_full_dnode(f->metadata);
        f->metadata = nullptr;
    }
    jffs2_fragtree_free(&f->fragtree, deleted ? c : nullptr);
    free_entries(f->dents);
    f->dents = nullptr;
    if (ic && !checking) {
        // The state must leave ICACHE_CLEARING before the call below, because jffs2_inocache_del
        // does not free a record in that state. An inode whose chain is empty has nothing left on
        // flash and loses its record here.
        jffs2_inocache_set_state(c, ic, ICACHE_ABSENT);
        if (ic->nodes == reinterpret_cast<jffs2_node_ref *>(ic))
            jffs2_inocache_del(c, ic);
    }
    mutex_unlock(&f->sem);
}
