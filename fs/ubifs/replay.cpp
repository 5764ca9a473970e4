// Journal replay: the log from the last commit start, every bud it names,
// the nodes applied to the index in sequence order.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sched.h>
#include <morvu/list_sort.h>

// Returns 0 or -EINVAL, and is called before a name is copied out of a bud. The order of the tests
// matters: the node length and the name limit are checked before name[nlen] is read, so the
// terminator is looked up only within the node. A zero inum passes, because it marks a removed
// entry.
int ubifs_entry_node_validate(const ubifs_fs_info *c, const ubifs_dent_node *dent)
{
    ubifs_key key;
    key_read(dent->key, &key);
    int type = key_type(&key);
    int nlen = le16_to_cpu(dent->nlen);
    bool bad = static_cast<int>(le32_to_cpu(dent->ch.len)) != nlen + UBIFS_DENT_NODE_SZ + 1 ||
               dent->type >= UBIFS_ITYPES_CNT || nlen > UBIFS_MAX_NLEN || dent->name[nlen] != 0 ||
               le64_to_cpu(dent->inum) > 0xFFFFFFFFULL;
    // The name of an extended attribute entry must not contain a zero byte before its end; for
    // directory entries this is not tested.
    if (!bad && type == UBIFS_XENT_KEY)
        for (int i = 0; i < nlen; i++)
            if (!dent->name[i])
                bad = true;
    if (bad) {
        ubifs_err(c, "bad %s node", type == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
        return -EINVAL;
    }
    if (type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
        ubifs_err(c, "bad key type %d", type);
        return -EINVAL;
    }
    return 0;
}

// The largest file size: 2^29 blocks of 4096 bytes.
constexpr long long UBIFS_MAX_FILE_SIZE = 1LL << 41;
// Truncation records use the key type after the four real ones.
constexpr int UBIFS_TRUNCATE_KEY = UBIFS_TRUN_KEY;

// One journal node waiting to be applied to the index. Only its position is kept, not its
// contents, as the scan buffer is reused for the next bud. name is a separate allocation, set for
// entry nodes and null otherwise. old_size is filled for truncations; new_size for inodes, data
// nodes and truncations.
struct ubifs_replay_record {
    int lnum;
    int offs;
    int len;
    unsigned int deletion : 1;
    unsigned long long sqnum;
    list_head list;
    ubifs_key key;
    char *name;
    int nlen;
    long long old_size;
    long long new_size;
};

// Ties a bud to the sequence number of its reference node. free and dirty are results of
// replay_bud, which set_bud_props uses later. The bud itself is handed to ubifs_bud_add and is not
// freed with this wrapper.
struct ubifs_replay_bud {
    list_head list;
    ubifs_bud_record *bud;
    unsigned long long sqnum;
    int free;
    int dirty;
};

// The log is a ring: after its last LEB comes UBIFS_LOG_LNUM again.
static int next_log(const ubifs_fs_info *c, int lnum) { return lnum >= c->log_last_lnum ? UBIFS_LOG_LNUM : lnum + 1; }

// Orders records by ascending sequence number, the order in which the nodes were created, which
// can differ from bud order because several journal heads are written side by side. Equal numbers
// are not expected, so the result is zero only for the same element.
int ubifs_replay_entry_cmp(void *, const list_head *a, const list_head *b)
{
    if (a == b)
        return 0;
    _cond_resched();
    const auto *ra = list_entry(a, ubifs_replay_record, list);
    const auto *rb = list_entry(b, ubifs_replay_record, list);
    return ra->sqnum > rb->sqnum ? 1 : -1;
}

static void log_error(ubifs_fs_info *c, int lnum, const ubifs_scanned_node *snod)
{
    ubifs_err(c, "log error detected while replaying the log at LEB %d:%d", lnum, snod->offs);
    ubifs_node_dump(c, snod->node);
}

// 1: nothing more in this LEB; 0: go on; negative: error.
static int replay_log_leb(ubifs_fs_info *c, int lnum, list_head *rbuds)
{
    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, c->need_recovery);
    // Only a corrupt LEB after an unclean unmount is worth recovering; with need_recovery clear,
    // the same error is final.
    if (IS_ERR(sleb) && PTR_ERR(sleb) == -EUCLEAN && c->need_recovery)
        sleb = ubifs_log_leb_recover(c, lnum, 0, c->sbuf);
    if (IS_ERR(sleb))
        return static_cast<int>(PTR_ERR(sleb));
    int err = 0;
    if (sleb->nodes_cnt == 0) {
        ubifs_scan_free(sleb);
        return 1;
    }
    ubifs_scanned_node *snod = list_first_entry(&sleb->nodes, ubifs_scanned_node, list);
    // The commit start node gives the lower bound for sequence numbers in the live log. Its commit
    // number must match the one in c, or the log belongs to another commit.
    if (c->cs_sqnum == 0) {
        if (snod->type != UBIFS_CS_NODE) {
            ubifs_err(c, "first log node at LEB %d:%d is not CS node", lnum, snod->offs);
            goto bad;
        }
        auto *cs = static_cast<const ubifs_cs_node *>(snod->node);
        if (le64_to_cpu(cs->cmt_no) != c->cmt_no) {
            ubifs_err(c, "first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum,
                      snod->offs, static_cast<unsigned long long>(le64_to_cpu(cs->cmt_no)), c->cmt_no);
            goto bad;
        }
        c->cs_sqnum = snod->sqnum;
    }
    // An LEB that starts with an older number holds leftovers from before this commit, so the log
    // ended in the LEB before it.
    if (snod->sqnum < c->cs_sqnum) {
        ubifs_scan_free(sleb);
        return 1;
    }
    if (snod->offs != 0) {
        ubifs_err(c, "first node is not at zero offset");
        goto bad;
    }
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        if (snod->sqnum >= SQNUM_WATERMARK) {
            ubifs_err(c, "file system's life ended");
            goto bad;
        }
        // The first node was new enough, so an older one after it is corruption and not the end of
        // the log.
        if (snod->sqnum < c->cs_sqnum) {
            ubifs_err(c, "bad sqnum %llu, commit sqnum %llu", snod->sqnum, c->cs_sqnum);
            goto bad;
        }
        if (snod->sqnum > c->last_sqnum)
            c->last_sqnum = snod->sqnum;
        if (snod->type == UBIFS_REF_NODE) {
            auto *ref = static_cast<const ubifs_ref_node *>(snod->node);
            int rl = static_cast<int>(le32_to_cpu(ref->lnum)), ro = static_cast<int>(le32_to_cpu(ref->offs));
            int rj = static_cast<int>(le32_to_cpu(ref->jhead));
            // An offset equal to leb_size is allowed: a head can stand at the very end of its LEB
            // when its reference is written.
            if (rj < 0 || rj >= c->jhead_cnt || rl < c->main_first || rl >= c->leb_cnt || ro < 0 ||
                ro > c->leb_size || ro % c->min_io_size) {
                ubifs_err(c, "bad ref node");
                goto bad;
            }
            // A second reference to a bud is harmless if it names the same head and starts no
            // earlier, since the first already covers that range. With a known start of 0, a
            // reference at 4096 is skipped; with 4096 known, one at 0 is an error.
            ubifs_bud_record *known = ubifs_search_bud(c, rl);
            if (known) {
                if (known->jhead == rj && known->start <= ro)
                    continue;
                ubifs_err(c, "bud at LEB %d:%d was already referred", rl, ro);
                goto bad;
            }
            auto *bud = static_cast<ubifs_bud_record *>(kmalloc(sizeof(ubifs_bud_record), GFP_KERNEL));
            auto *rb = static_cast<ubifs_replay_bud *>(kzalloc(sizeof(ubifs_replay_bud), GFP_KERNEL));
            // kfree accepts null, so one branch handles the failure of either allocation.
            if (!bud || !rb) {
                kfree(bud);
                kfree(rb);
                err = -ENOMEM;
                goto out;
            }
            bud->lnum = rl;
            bud->start = ro;
            bud->jhead = rj;
            rb->bud = bud;
            rb->sqnum = snod->sqnum;
            ubifs_bud_add(c, bud);
            list_add_tail(&rb->list, rbuds);
        } else if (snod->type == UBIFS_CS_NODE) {
            if (snod->offs != 0) {
                ubifs_err(c, "unexpected node in log");
                goto bad;
            }
        } else {
            ubifs_err(c, "unexpected node in log");
            goto bad;
        }
    }
    if (sleb->endpt || c->lhead_offs >= c->leb_size) {
        c->lhead_lnum = lnum;
        c->lhead_offs = sleb->endpt;
    }
    err = !sleb->endpt;
    goto out;
bad:
    log_error(c, lnum, snod);
    err = -EINVAL;
out:
    ubifs_scan_free(sleb);
    return err;
}

// Only the bud a head was writing to last can end in a half-written node, so only that one may go
// through recovery. The bud before it also counts if the last one is still empty at its start,
// that is, if its first four bytes read as erased flash.
static bool last_bud_of_head(ubifs_fs_info *c, ubifs_bud_record *bud)
{
    list_head *head = c->journal_heads ? &c->journal_heads[bud->jhead].buds_list : nullptr;
    if (!head || list_is_last(&bud->list, head))
        return true;
    ubifs_bud_record *next = list_entry(bud->list.next, ubifs_bud_record, list);
    if (!list_is_last(&next->list, head))
        return false;
    u32 word;
    if (ubifs_read_leb(c, next->lnum, &word, next->start, 4, 1))
        return false;
    return word == 0xFFFFFFFF;
}

// Turns each node of the bud into a record and works out the bud's space. A record joins the list
// before it is checked, so on any error the caller's clean-up frees it together with its name.
static int replay_bud(ubifs_fs_info *c, ubifs_replay_bud *rb, list_head *records)
{
    ubifs_bud_record *bud = rb->bud;
    int lnum = bud->lnum, offs = bud->start;
    ubifs_scanned_leb *sleb = c->need_recovery && last_bud_of_head(c, bud)
                                  ? ubifs_leb_recover(c, lnum, offs, c->sbuf, bud->jhead)
                                  : ubifs_leb_scan(c, lnum, offs, c->sbuf, 0);
    if (IS_ERR(sleb))
        return static_cast<int>(PTR_ERR(sleb));
    int used = 0, err = 0;
    ubifs_scanned_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        if (snod->sqnum >= SQNUM_WATERMARK) {
            ubifs_err(c, "file system's life ended");
            goto bad;
        }
        if (snod->sqnum > c->last_sqnum)
            c->last_sqnum = snod->sqnum;
        // Authentication nodes are not indexed. They also add nothing to used, so their space ends
        // up as dirty.
        if (snod->type == UBIFS_AUTH_NODE)
            continue;
        auto *r = static_cast<ubifs_replay_record *>(kzalloc(sizeof(ubifs_replay_record), GFP_KERNEL));
        if (!r) {
            err = -ENOMEM;
            goto out;
        }
        r->lnum = lnum;
        r->offs = snod->offs;
        r->len = snod->len;
        r->sqnum = snod->sqnum;
        r->key = snod->key;
        list_add_tail(&r->list, records);
        switch (snod->type) {
        case UBIFS_INO_NODE: {
            auto *ino = static_cast<const ubifs_ino_node *>(snod->node);
            // An inode node with no links left records the deletion of the inode.
            r->deletion = !le32_to_cpu(ino->nlink);
            r->new_size = static_cast<long long>(le64_to_cpu(ino->size));
            break;
        }
        case UBIFS_DATA_NODE: {
            auto *dn = static_cast<const ubifs_data_node *>(snod->node);
            // The file must reach at least to the end of this data: block 3 with 100 bytes gives 3
            // * 4096 + 100 = 12388.
            r->new_size = static_cast<long long>(key_block(&snod->key)) * UBIFS_BLOCK_SIZE + le32_to_cpu(dn->size);
            break;
        }
        case UBIFS_DENT_NODE:
        case UBIFS_XENT_NODE: {
            auto *dent = static_cast<const ubifs_dent_node *>(snod->node);
            if (ubifs_entry_node_validate(c, dent))
                goto bad;
            r->deletion = !le64_to_cpu(dent->inum);
            r->nlen = le16_to_cpu(dent->nlen);
            r->name = static_cast<char *>(kmalloc(r->nlen + 1, GFP_KERNEL));
            if (!r->name) {
                err = -ENOMEM;
                goto out;
            }
            memcpy(r->name, dent->name, r->nlen);
            r->name[r->nlen] = 0;
            break;
        }
        case UBIFS_TRUN_NODE: {
            auto *trun = static_cast<const ubifs_trun_node *>(snod->node);
            long long old_size = static_cast<long long>(le64_to_cpu(trun->old_size));
            long long new_size = static_cast<long long>(le64_to_cpu(trun->new_size));
            // The new size must be strictly smaller, so a record that frees nothing is rejected
            // too.
            if (old_size < 0 || old_size > UBIFS_MAX_FILE_SIZE || new_size < 0 || new_size >= old_size) {
                ubifs_err(c, "bad truncation node");
                goto bad;
            }
            // A truncation node has no index key of its own, so one is made up from the inode
            // number and a type that only the replay uses; apply_one recognizes it by that type.
            r->key.u32s[0] = le32_to_cpu(trun->inum);
            r->key.u32s[1] = static_cast<u32>(UBIFS_TRUNCATE_KEY) << UBIFS_KEY_TYPE_SHIFT;
            r->deletion = 1;
            r->old_size = old_size;
            r->new_size = new_size;
            break;
        }
        default:
            ubifs_err(c, "unexpected node type %d in bud LEB %d:%d", snod->type, lnum, snod->offs);
            goto bad;
        }
        // Done after the switch, because a truncation has its inode number only from there on. New
        // inodes must be numbered above all those seen in the journal.
        if (key_inum(&r->key) > c->highest_inum)
            c->highest_inum = key_inum(&r->key);
        // A deletion node has done its work once replayed, so its space is dirty from the start.
        if (!r->deletion)
            used += ALIGN(snod->len, 8);
    }
    ubifs_assert(c, ubifs_search_bud(c, lnum));
    ubifs_assert(c, sleb->endpt - offs >= used);
    ubifs_assert(c, sleb->endpt % c->min_io_size == 0);
    // With a start of 2048, an end at 8192 and 5000 bytes used, 8192 - 2048 - 5000 = 1144 bytes
    // are dirty. What lies before the start is accounted for in the LEB properties already.
    rb->dirty = sleb->endpt - offs - used;
    rb->free = c->leb_size - sleb->endpt;
    goto out;
bad:
    ubifs_err(c, "bad node is at LEB %d:%d", lnum, snod->offs);
    ubifs_node_dump(c, snod->node);
    err = -EINVAL;
out:
    ubifs_scan_free(sleb);
    return err;
}

static int apply_one(ubifs_fs_info *c, ubifs_replay_record *r, list_head *records);

// Adds size tracking to apply_one. After an unclean unmount the inode size on flash may lag behind
// the data, so sizes are collected per key; entries found by name hash say nothing about sizes and
// are left out.
static int apply_record(ubifs_fs_info *c, ubifs_replay_record *r, list_head *records)
{
    int err = apply_one(c, r, records);
    if (!err && c->need_recovery && !is_hash_key(c, &r->key))
        err = ubifs_size_accumulate(c, &r->key, r->deletion, r->new_size);
    return err;
}

static int apply_one(ubifs_fs_info *c, ubifs_replay_record *r, list_head *records)
{
    // Different names can share a hash, so these keys need the name as well to find the right
    // entry.
    if (is_hash_key(c, &r->key)) {
        if (r->deletion)
            return ubifs_tnc_delete_entry(c, &r->key, r->name, r->nlen);
        return ubifs_tnc_insert_entry(c, &r->key, r->lnum, r->offs, r->len, r->name, r->nlen);
    }
    if (!r->deletion)
        return ubifs_tnc_insert_leaf(c, &r->key, r->lnum, r->offs, r->len);
    switch (key_type(&r->key)) {
    case UBIFS_INO_KEY: {
        // Relinked later in the same journal: nothing to remove.
        u32 inum = key_inum(&r->key);
        ubifs_replay_record *rino;
        // Walks from the newest record back, so the first inode record found for this number is
        // the latest one and decides. At the latest, the search stops at r itself. Without it,
        // replaying an early unlink would remove data that the relinked file still owns.
        list_for_each_entry_reverse(rino, records, list)
        {
            ubifs_assert(c, r->sqnum <= rino->sqnum || rino == r);
            if (key_inum(&rino->key) == inum && key_type(&rino->key) == UBIFS_INO_KEY) {
                if (!rino->deletion)
                    return 0;
                break;
            }
        }
        return ubifs_tnc_delete_inode(c, inum);
    }
    case UBIFS_TRUNCATE_KEY: {
        u32 inum = key_inum(&r->key);
        // Both sizes round up to whole blocks, and max_blk is one past the last. From 10000 to
        // 5000 bytes, min_blk is 2 and max_blk is 3, so block 2 goes; block 1 still holds live
        // data. From 10000 to 9000 both are 3 and nothing is removed.
        u32 min_blk = static_cast<u32>((r->new_size + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE);
        u32 max_blk = static_cast<u32>((r->old_size + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE);
        if (max_blk == 0 || max_blk <= min_blk)
            return 0;
        ubifs_key from, to;
        data_key_init(&from, inum, min_blk);
        data_key_init(&to, inum, max_blk - 1);
        return ubifs_tnc_delete_range(c, &from, &to);
    }
    default:
        return ubifs_tnc_delete_key(c, &r->key);
    }
}

// Must run after all records are applied, because applying them makes older nodes obsolete and so
// changes the dirty count read here.
static int set_bud_props(ubifs_fs_info *c, ubifs_replay_bud *rb)
{
    ubifs_bud_record *bud = rb->bud;
    mutex_lock(&c->lp_mutex);
    const ubifs_leb_props *lp = ubifs_lpt_lookup_dirty(c, bud->lnum);
    int err = 0;
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
        goto out;
    }
    {
        // A bud starting at 0 was empty when it was taken, so other recorded values predate its
        // collection. The space reclaimed then must come off dirty: with an LEB of 1000, 200 free
        // and 800 dirty, 800 - (1000 - 200) leaves 0. free needs no correction, as the scan
        // measured it.
        int dirty = lp->dirty;
        // Collected before it became a bud, and no commit recorded that.
        if (bud->start == 0 && (lp->free != c->leb_size || lp->dirty != 0))
            dirty -= c->leb_size - lp->free;
        lp = ubifs_lprops_change(c, lp, rb->free, dirty + rb->dirty, lp->flags | LPROPS_TAKEN, 0);
        if (IS_ERR(lp))
            err = static_cast<int>(PTR_ERR(lp));
    }
out:
    mutex_unlock(&c->lp_mutex);
    // Buds are visited in log order, so the last call for a head leaves its write buffer at the
    // end of its newest bud.
    if (!err && c->journal_heads)
        err = ubifs_wbuf_position(&c->journal_heads[bud->jhead].wbuf, bud->lnum, c->leb_size - rb->free);
    return err;
}

// The order is fixed: the log yields the buds, the buds yield the records, the sorted records
// change the index, and only then can bud space be settled. Any failure after replaying is set
// leaves through out, which frees both lists and clears the flag.
int ubifs_journal_replay(ubifs_fs_info *c)
{
    LIST_HEAD(records);
    LIST_HEAD(rbuds);
    int err = 0;
    {
        mutex_lock(&c->lp_mutex);
        const ubifs_leb_props *lp = ubifs_lpt_lookup_dirty(c, c->ihead_lnum);
        if (!IS_ERR(lp)) {
            // Saved first, since lp is replaced by the call below. Marking the index head LEB as
            // taken keeps it from being handed out for other use, and its free space must agree
            // with the head offset from the master data.
            int free = lp->free;
            lp = ubifs_lprops_change(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
            if (!IS_ERR(lp) && c->ihead_offs != c->leb_size - free) {
                ubifs_err(c, "bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
                err = -EINVAL;
            }
        }
        if (IS_ERR(lp))
            err = static_cast<int>(PTR_ERR(lp));
        mutex_unlock(&c->lp_mutex);
        if (err)
            return err;
    }
    c->replaying = 1;
    c->cs_sqnum = 0;
    // Reading starts at the recorded head, which is where the last commit began; replay_log_leb
    // then moves lhead_lnum on while the tail stays here.
    int lnum = c->ltail_lnum = c->lhead_lnum;
    do {
        err = replay_log_leb(c, lnum, &rbuds);
        if (err == 1) {
            // An LEB without live nodes normally ends the log. If it is the head itself, not even
            // the commit start node was there, and the mount cannot go on.
            if (lnum != c->lhead_lnum) {
                err = 0;
                break;
            }
            ubifs_err(c, "no UBIFS nodes found at the log head LEB %d:%d, possibly corrupted", lnum, c->lhead_offs);
            err = -EINVAL;
        }
        if (err)
            goto out;
        lnum = next_log(c, lnum);
    } while (lnum != c->ltail_lnum);

    {
        unsigned long long prev = 0;
        ubifs_replay_bud *rb;
        list_for_each_entry(rb, &rbuds, list)
        {
            ubifs_assert(c, rb->sqnum > prev);
            prev = rb->sqnum;
            err = replay_bud(c, rb, &records);
            if (err)
                goto out;
        }
    }
    // Sorting needs the records of all buds, since a later node in one bud may supersede an
    // earlier one in another.
    list_sort(nullptr, &records, ubifs_replay_entry_cmp);
    {
        ubifs_replay_record *r;
        list_for_each_entry(r, &records, list)
        {
            _cond_resched();
            err = apply_record(c, r, &records);
            if (err)
                goto out;
        }
    }
    {
        ubifs_replay_bud *rb;
        list_for_each_entry(rb, &rbuds, list)
        {
            err = set_bud_props(c, rb);
            if (err)
                goto out;
        }
    }
    // The replay left dirty index nodes in memory that no budget request accounted for. Each is
    // counted at its maximum size, so the estimate of index growth errs on the high side.
    c->bi.uncommitted_idx = static_cast<long long>(atomic_read(&c->dirty_zn_cnt)) * c->max_idx_node_sz;
    ubifs_assert(c, c->bud_bytes <= c->max_bud_bytes || c->need_recovery);
out:
    while (!list_empty(&records)) {
        auto *r = list_first_entry(&records, ubifs_replay_record, list);
        list_del(&r->list);
        kfree(r->name);
        kfree(r);
    }
    while (!list_empty(&rbuds)) {
        auto *rb = list_first_entry(&rbuds, ubifs_replay_bud, list);
        list_del(&rb->list);
        kfree(rb);
    }
    c->replaying = 0;
    return err;
}
