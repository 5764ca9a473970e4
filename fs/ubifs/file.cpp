// File data through the page cache: pages read from their data nodes
// (holes read as zeros; after three sequential reads, runs of nodes that
// lie together on flash read at once into the pages ahead), a budget taken for every page before it is
// dirtied and returned when it is written back as a data node, the size
// rules at the end of a file, truncation, shared writable mappings, and
// the attribute, fsync and symbolic-link operations.
#include "ubifs.h"
#include <morvu/cred.h>
#include <morvu/file_rw.h>
#include <morvu/migrate.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_types.h>
#include <morvu/page-flags.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/slab.h>
#include <morvu/splice.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/writeback.h>

namespace {

constexpr u32 IFL_ENCRYPTED_VFS = 0x4000;

ubifs_fs_info *info_of(const inode *in) { return static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info); }
inode *host_of(const page *pg) { return static_cast<address_space *>(pg->mapping)->host; }
bool encrypted(const inode *in) { return in->i_flags & IFL_ENCRYPTED_VFS; }
u8 *page_bytes(page *pg) { return static_cast<u8 *>(page_address(pg)); }

// A checked page is budgeted as a new one: it was read as a hole or past the end of the file, or
// is about to be overwritten whole without being read. An unchecked page replaces a data node and
// is charged the dirtied-page budget. The same flag picks which budget is returned later, so it
// must not change between charge and release.
bool checked(const page *pg) { return PageFlag(pg, PG_owner_priv_1); }
void set_checked(page *pg) { SetPageFlag(pg, PG_owner_priv_1); }
void clear_checked(page *pg) { ClearPageFlag(pg, PG_owner_priv_1); }
bool priv(const page *pg) { return PageFlag(pg, PG_private); }

// The dirty page's budget marker: one reference and the private word 1.
void marker_attach(page *pg)
{
    // The extra reference keeps the page allocated while it carries the marker. Attach and detach
    // must pair up, or the reference count goes wrong.
    get_page(pg);
    pg->private_ = 1;
    SetPageFlag(pg, PG_private);
}

void marker_detach(page *pg)
{
    ClearPageFlag(pg, PG_private);
    pg->private_ = 0;
    put_page(pg);
}

void new_page_budget_release(ubifs_fs_info *c)
{
    ubifs_budget_request req{};
    req.recalculate = 1;
    req.new_page = 1;
    ubifs_budget_release(c, &req);
}

void old_page_budget_release(ubifs_fs_info *c)
{
    // The amount of one dirtied page is handed back directly as data growth, without the
    // recalculation that the new-page release asks for.
    ubifs_budget_request req{};
    req.dd_growth = c->bi.page_budget;
    ubifs_budget_release(c, &req);
}

void page_budget_release(ubifs_fs_info *c, page *pg)
{
    // Call this before clear_checked. After the flag is gone, a new page's budget would be
    // returned at the dirtied-page rate and the accounting would drift.
    if (checked(pg))
        new_page_budget_release(c);
    else
        old_page_budget_release(c);
}

// Decodes one data node into a page's bytes: 0 or -EINVAL.
int block_decode(ubifs_fs_info *c, inode *in, const ubifs_data_node *dn, u8 *addr, int *size)
{
    // A node numbered no later than the inode's creation cannot hold this inode's data.
    ubifs_assert(c, le64_to_cpu(dn->ch.sqnum) > ubifs_inode(in)->creat_sqnum);
    int len = static_cast<int>(le32_to_cpu(dn->size));
    // The size comes from flash, so it is bounded to 1 up to one block before it is used as an
    // offset into the page below.
    if (len <= 0 || len > UBIFS_BLOCK_SIZE)
        return -EINVAL;
    if (encrypted(in)) {
        ubifs_assert(c, !encrypted(in));
        return -EINVAL;
    }
    // The node length covers header and payload; the rest after the fixed header is the compressed
    // data.
    int dlen = static_cast<int>(le32_to_cpu(dn->ch.len)) - UBIFS_DATA_NODE_SZ;
    int out_len = UBIFS_BLOCK_SIZE;
    int err = ubifs_data_decompress(c, dn->data, dlen, addr, &out_len, le16_to_cpu(dn->compr_type));
    // The decompressed length must match the size recorded in the node exactly; a mismatch is
    // treated like a failed decompression.
    if (err || out_len != len)
        return -EINVAL;
    // A node may hold less than a block. A size of 1000 leaves bytes 1000 to 4095 of a 4096-byte
    // block to be cleared, so old memory contents never show in the page.
    if (len < UBIFS_BLOCK_SIZE)
        memset(addr + len, 0, UBIFS_BLOCK_SIZE - len);
    *size = len;
    return 0;
}

// Reads one locked page and leaves it locked; unlocking is the caller's job on success and failure
// alike. The page index doubles as the block number in the data key, which relies on a page and a
// block having the same size.
int page_read(page *pg)
{
    inode *in = host_of(pg);
    ubifs_fs_info *c = info_of(in);
    loff_t s = in->i_size;
    ubifs_assert(c, !checked(pg));
    ubifs_assert(c, !priv(pg));
    u8 *addr = page_bytes(pg);
    // This is the number of blocks the file size covers, rounded up. With 4096-byte blocks, 5000
    // bytes give 9095 >> 12 = 2, so pages 0 and 1 may have data and page 2 is zeroed without a
    // lookup.
    unsigned long beyond = static_cast<unsigned long>((s + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    int err = 0;
    ubifs_data_node *dn = nullptr;
    if (pg->index >= beyond) {
        set_checked(pg);
        memset(addr, 0, PAGE_SIZE);
        goto ok;
    }
    dn = static_cast<ubifs_data_node *>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
    if (!dn) {
        err = -ENOMEM;
        goto fail;
    }
    {
        ubifs_key key;
        data_key_init(&key, static_cast<u32>(in->i_ino), static_cast<u32>(pg->index));
        err = ubifs_tnc_read_leaf(c, &key, dn, nullptr, nullptr);
        // No node under the key means a hole, not an error. Marking the page checked makes a later
        // write budget it as a new page.
        if (err == -ENOENT) {
            memset(addr, 0, PAGE_SIZE);
            set_checked(pg);
            err = 0;
            goto ok;
        }
        int size = 0;
        if (!err) {
            err = block_decode(c, in, dn, addr, &size);
            if (err) {
                ubifs_err(c, "bad data node (block %u, inode %lu)", static_cast<u32>(pg->index), in->i_ino);
                ubifs_node_dump(c, dn);
            }
        }
        if (err) {
            ubifs_err(c, "cannot read page %lu of inode %lu, error %d", pg->index, in->i_ino, err);
            goto fail;
        }
        // In the last page the node may hold more bytes than the file size allows, and those must
        // read as zeros. For 5000 bytes r is 904, so a full node loses bytes 904 to 4095. When r
        // is 0 the last block is full and nothing is cut.
        if (pg->index + 1 == beyond) {
            int r = static_cast<int>(s & (UBIFS_BLOCK_SIZE - 1));
            if (r > 0 && r < size)
                memset(addr + r, 0, size - r);
        }
    }
ok:
    SetPageFlag(pg, PG_uptodate);
    ClearPageFlag(pg, PG_error);
    flush_dcache_page(pg);
    // The past-the-end path arrives here with dn still null, which kfree accepts.
    kfree(dn);
    return 0;
fail:
    kfree(dn);
    ClearPageFlag(pg, PG_uptodate);
    SetPageFlag(pg, PG_error);
    flush_dcache_page(pg);
    return err;
}

// Fills a page from a bulk read's buffer, from branch *n on.
int bulk_fill_page(ubifs_fs_info *c, page *pg, ubifs_bulk_read_info *bu, int *n)
{
    // The page must be locked, and stays locked on return. On failure *n is left alone and the
    // page is flagged as in error.
    inode *in = host_of(pg);
    loff_t s = in->i_size;
    u8 *addr = page_bytes(pg);
    // An empty file is handled apart because s - 1 would be negative.
    unsigned long end = s ? static_cast<unsigned long>((s - 1) >> UBIFS_BLOCK_SHIFT) : 0;
    int nn = *n, read = 0;
    bool hole = !s || pg->index > end;
    if (!hole) {
        // Branches are in rising block order and pages are asked for in rising order, so the scan
        // can resume where the last call stopped. With branches for blocks 4 and 6, page 5 stops
        // at 6 and is a hole; the index stays put, and page 6 then uses that branch.
        while (nn < bu->branch_count && key_block(&bu->zbranch[nn].key) < pg->index)
            nn++;
        hole = nn == bu->branch_count || key_block(&bu->zbranch[nn].key) > pg->index;
    }
    if (hole) {
        memset(addr, 0, PAGE_SIZE);
        set_checked(pg);
    } else {
        // The buffer is a copy of the flash range starting at the first branch. A first branch at
        // offset 8192 and this one at 12288 place the node 4096 bytes into the buffer.
        auto *dn = reinterpret_cast<const ubifs_data_node *>(static_cast<u8 *>(bu->buf) + bu->zbranch[nn].offs -
                                                             bu->zbranch[0].offs);
        if (block_decode(c, in, dn, addr, &read)) {
            ClearPageFlag(pg, PG_uptodate);
            SetPageFlag(pg, PG_error);
            flush_dcache_page(pg);
            ubifs_err(c, "bad data node (block %u, inode %lu)", static_cast<u32>(pg->index), in->i_ino);
            return -EINVAL;
        }
        nn++;
        if (pg->index == end) {
            int r = static_cast<int>(s & (UBIFS_BLOCK_SIZE - 1));
            if (r > 0 && r < read)
                memset(addr + r, 0, read - r);
        }
    }
    SetPageFlag(pg, PG_uptodate);
    ClearPageFlag(pg, PG_error);
    flush_dcache_page(pg);
    *n = nn;
    return 0;
}

// One bulk read from page pg1 on: its nodes read with one flash read and
// the pages after pg1 filled while they are not in the cache yet. 1 when
// pg1 was filled (and unlocked).
int bulk_read_run(ubifs_fs_info *c, ubifs_bulk_read_info *bu, page *pg1)
{
    inode *in = host_of(pg1);
    struct ubifs_inode *ui = ubifs_inode(in);
    address_space *mapping = static_cast<address_space *>(pg1->mapping);
    const unsigned long offset = pg1->index;
    // A caller without a buffer gets one allocated here, and it is freed before return. A buffer
    // passed in stays with its owner.
    const bool allocate = !bu->buf;
    const gfp_t ra_gfp = (GFP_NOFS | __GFP_NORETRY | __GFP_NOWARN) & ~__GFP_FS;
    int ret = 0, n = 0, page_cnt, err = ubifs_tnc_bulk_keys(c, bu);
    unsigned long k = 1;
    if (err)
        goto out_warn;
    // The run reaches the end of the file, so nothing is left to read ahead; the count restarts at
    // 1 for the current read.
    if (bu->file_end_seen) {
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
    }
    page_cnt = bu->block_span;
    if (!page_cnt)
        goto out_off;
    // A span made up entirely of holes has no branches. It needs neither buffer nor flash read,
    // and bulk_fill_page zeroes its pages.
    if (bu->branch_count) {
        if (allocate) {
            const zbranch *last = &bu->zbranch[bu->branch_count - 1];
            // The length runs from the start of the first node to the end of the last. Offsets
            // 8192 and 12288 with a last length of 2000 give 6096 bytes.
            bu->buf_len = last->offs + last->len - bu->zbranch[0].offs;
            ubifs_assert(c, bu->buf_len > 0);
            ubifs_assert(c, bu->buf_len <= c->leb_size);
            bu->buf = kmalloc(bu->buf_len, GFP_NOFS | __GFP_NOWARN);
            if (!bu->buf)
                goto out_off;
        }
        err = ubifs_tnc_bulk_fetch(c, bu);
        if (err)
            goto out_warn;
    }
    // Up to this point any failure returns 0 with pg1 still locked, so page_read_entry can read it
    // in the ordinary way.
    err = bulk_fill_page(c, pg1, bu, &n);
    if (err)
        goto out_warn;
    // From here pg1 is done and may no longer be touched as a locked page. Errors in the pages
    // ahead just end the loop and do not change the result of 1.
    unlock_page(pg1);
    ret = 1;
    if (in->i_size) {
        unsigned long end = static_cast<unsigned long>((in->i_size - 1) >> UBIFS_BLOCK_SHIFT);
        for (k = 1; k < static_cast<unsigned long>(page_cnt); k++) {
            if (offset + k > end)
                break;
            // Pages ahead are a bonus, so the lookup must not wait for a lock and the allocation
            // gives up quickly and quietly. A null page ends the run.
            page *pg = pagecache_get_page(
                mapping, offset + k, cache_get_lock | cache_get_accessed | cache_get_create | cache_get_nowait,
                ra_gfp);
            if (!pg)
                break;
            // A page already up to date is skipped, since it may hold newer data than flash. The
            // branch index catches up in the next call's scan.
            err = PageFlag(pg, PG_uptodate) ? 0 : bulk_fill_page(c, pg, bu, &n);
            unlock_page(pg);
            put_page(pg);
            if (err)
                break;
        }
        // The pages filled ahead count as read. Starting at page 10 with eight pages done, k is 8
        // and the value becomes 17, so a read of page 18 still looks sequential.
        ui->last_page_read = static_cast<u32>(offset + k - 1);
    }
    goto out_free;
out_warn:
    // This path leaves the bulk-read switch as it was, unlike the one below; the next sequential
    // page tries again.
    ubifs_warn(c, "ignoring error %d and skipping bulk-read", err);
    goto out_free;
out_off:
    // Off until three sequential reads again.
    ui->read_in_a_row = 0;
    ui->bulk_read = 0;
out_free:
    if (allocate) {
        kfree(bu->buf);
        bu->buf = nullptr;
    }
    return ret;
}

// Three sequential page reads of a file switch bulk reads on for it.
int bulk_read_try(page *pg)
{
    inode *in = host_of(pg);
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    // The position is recorded even when bulk reading is off or the mutex is busy, so the next
    // call compares against the true last page.
    unsigned long last = ui->last_page_read;
    ui->last_page_read = static_cast<u32>(pg->index);
    // The page lock is already held, so a busy ui_mutex is not waited for; the page then takes the
    // ordinary path.
    if (!c->bulk_read || !mutex_trylock(&ui->ui_mutex))
        return 0;
    int ret = 0;
    // A jump makes the current page the first of a new run. Reading 5, 6, 7 after some other page
    // counts 1, 2, 3, and bulk reading starts with page 7 itself.
    if (pg->index != last + 1) {
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
        goto out;
    }
    if (!ui->bulk_read) {
        if (++ui->read_in_a_row < 3)
            goto out;
        ui->bulk_read = 1;
    }
    {
        // The preallocated record serves one reader at a time. If it is missing or busy, a private
        // record is used with a null buffer, which makes bulk_read_run allocate one.
        const bool shared = c->bulk_read_rec && mutex_trylock(&c->bu_mutex);
        ubifs_bulk_read_info *bu = shared ? c->bulk_read_rec
                                          : static_cast<ubifs_bulk_read_info *>(
                                                kmalloc(sizeof(ubifs_bulk_read_info), GFP_NOFS | __GFP_NOWARN));
        if (!bu)
            goto out;
        bu->buf = shared ? c->bulk_read_buf : nullptr;
        bu->buf_len = c->bulk_read_buf_len;
        data_key_init(&bu->key, static_cast<u32>(in->i_ino), static_cast<u32>(pg->index));
        ret = bulk_read_run(c, bu, pg);
        if (shared)
            mutex_unlock(&c->bu_mutex);
        else
            kfree(bu);
    }
out:
    mutex_unlock(&ui->ui_mutex);
    return ret;
}

int page_read_entry(file *, page *pg)
{
    // A result of 1 means the page is already filled and unlocked, so unlocking it again here
    // would be wrong.
    if (bulk_read_try(pg))
        return 0;
    (void)page_read(pg);
    // A failed read is reported through the page flags that page_read sets, not through the return
    // value.
    unlock_page(pg);
    return 0;
}

// Charges a write while the page is locked. When appending, ui_mutex is held on return, even after
// a failure; page_write_end releases it, or page_write_begin if the budget was refused.
int write_budget_fast(ubifs_fs_info *c, inode *in, page *pg, bool appending)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_budget_request req{};
    // A fast request is made because of the held page lock. If it is refused, the caller drops its
    // locks and asks again without this flag.
    req.fast = 1;
    // A marked page is already dirty and has its budget, so at most the inode needs one. The inode
    // in turn needs none if it is dirty already, but the mutex is still kept for the size update.
    if (priv(pg)) {
        if (!appending)
            return 0;
        mutex_lock(&ui->ui_mutex);
        if (ui->dirty)
            return 0;
        req.dirtied_ino = 1;
    } else {
        if (checked(pg))
            req.new_page = 1;
        else
            req.dirtied_page = 1;
        if (appending) {
            mutex_lock(&ui->ui_mutex);
            if (!ui->dirty)
                req.dirtied_ino = 1;
        }
    }
    return ubifs_budget_acquire(c, &req);
}

// Takes the budget before locking the page, at the highest case of a new page plus a dirtied
// inode, and gives back the surplus once the page's real state is known. Success leaves the same
// locks held as the fast path does.
int write_slow_path(ubifs_fs_info *c, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep)
{
    inode *in = mapping->host;
    struct ubifs_inode *ui = ubifs_inode(in);
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    bool appending = pos + len > in->i_size;
    ubifs_budget_request req{};
    req.new_page = 1;
    req.dirtied_ino = appending ? 1 : 0;
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    page *pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg) {
        ubifs_budget_release(c, &req);
        return -ENOMEM;
    }
    if (!PageFlag(pg, PG_uptodate)) {
        if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
            set_checked(pg);
        } else {
            err = page_read(pg);
            if (err) {
                unlock_page(pg);
                put_page(pg);
                ubifs_budget_release(c, &req);
                return err;
            }
        }
    }
    // A page that was already dirty has its own budget, so the new one goes back whole. A clean
    // page with a data node behind it is converted to the cheaper dirtied-page charge, and a
    // checked page keeps what was taken.
    if (priv(pg))
        new_page_budget_release(c);
    else if (!checked(pg))
        ubifs_budget_convert_page(c);
    if (appending) {
        // The mutex stays held for page_write_end. An inode already dirty had paid, so the second
        // inode budget is returned.
        mutex_lock(&ui->ui_mutex);
        if (ui->dirty)
            ubifs_budget_release_dirty_inode(c, ui);
    }
    *pagep = pg;
    return 0;
}

// On success the page is returned locked and referenced, with its budget taken, and with ui_mutex
// held if the write goes past the file size. page_write_end repeats that size test to know what to
// undo.
int page_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **)
{
    inode *in = mapping->host;
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_assert(c, ui->ui_size == in->i_size);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    bool appending = pos + len > in->i_size;
    page *pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg)
        return -ENOMEM;
    bool skipped_read = false;
    if (!PageFlag(pg, PG_uptodate)) {
        // A write that covers the whole page needs none of the old contents, so the flash read is
        // skipped. The page is not marked up to date until the copy has succeeded.
        if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
            set_checked(pg);
            skipped_read = true;
        } else {
            int err = page_read(pg);
            if (err) {
                unlock_page(pg);
                put_page(pg);
                return err;
            }
        }
    }
    int err = write_budget_fast(c, in, pg, appending);
    if (err) {
        ubifs_assert(c, err == -ENOSPC);
        // The flag was set on the assumption that the write would go ahead; the page goes back to
        // the cache unread, and page_read asserts that the flag is clear.
        if (skipped_read)
            clear_checked(pg);
        if (appending) {
            ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
            mutex_unlock(&ui->ui_mutex);
        }
        // Lock and reference are dropped before the slow path, which acquires its budget with no
        // page locked and then looks the page up afresh.
        unlock_page(pg);
        put_page(pg);
        return write_slow_path(c, mapping, pos, len, flags, pagep);
    }
    *pagep = pg;
    return 0;
}

int page_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg, void *)
{
    inode *in = mapping->host;
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    loff_t end = pos + len;
    // i_size has not moved since page_write_begin, so this gives the same answer as there and the
    // mutex is released exactly when it was taken.
    bool appending = end > in->i_size;
    int ret = static_cast<int>(copied);
    if (copied < len && len == PAGE_SIZE && !PageFlag(pg, PG_uptodate)) {
        // A short copy into a page that was not read: give the budget back
        // and let the VFS repeat the write over the page's real contents.
        if (appending) {
            if (!ui->dirty) {
                ubifs_budget_request req{};
                req.dirtied_ino = 1;
                ubifs_budget_release(c, &req);
            }
            mutex_unlock(&ui->ui_mutex);
        }
        // A marked page was not charged for this write, so there is nothing to return for it. The
        // release has to come before clear_checked because it reads that flag.
        if (!priv(pg))
            page_budget_release(c, pg);
        clear_checked(pg);
        // Success gives 0, which the VFS takes as zero bytes copied.
        ret = page_read(pg);
        unlock_page(pg);
        put_page(pg);
        return ret;
    }
    if (len == PAGE_SIZE)
        SetPageFlag(pg, PG_uptodate);
    // The marker, the counter and the dirty state are set together on the first dirtying. Later
    // writes to the same dirty page change its bytes and nothing else here.
    if (!priv(pg)) {
        marker_attach(pg);
        atomic_inc(&c->dirty_pg_cnt);
        (void)__set_page_dirty_nobuffers(pg);
    }
    if (appending) {
        // Both sizes move together under ui_mutex; page_write_begin asserts that they agree.
        in->i_size = end;
        ui->ui_size = end;
        __mark_inode_dirty(in, ISTATE_DIRTY_DATASYNC);
        ubifs_assert(c, mutex_is_locked(&ui->ui_mutex));
        mutex_unlock(&ui->ui_mutex);
    }
    unlock_page(pg);
    put_page(pg);
    return ret;
}

// Budgeted paths dirty pages by calling the nobuffers helper directly. A page that arrives here
// must therefore be dirty already, and a result of 1 would mean a dirty page without a budget.
int page_set_dirty(page *pg)
{
    int ret = __set_page_dirty_nobuffers(pg);
    ubifs_assert(info_of(host_of(pg)), ret == 0);
    return ret;
}

// Writes the first len bytes as a data node and ends the page's dirty life. The page comes in
// locked with its dirty bit cleared, and leaves unlocked.
int page_write_out(page *pg, int len)
{
    inode *in = host_of(pg);
    ubifs_fs_info *c = info_of(in);
    (void)__test_set_page_writeback(pg, false);
    int err = 0;
    if (len > 0) {
        ubifs_key key;
        data_key_init(&key, static_cast<u32>(in->i_ino), static_cast<u32>(pg->index));
        err = ubifs_journal_write_data(c, in, &key, page_bytes(pg), len);
        // A failed journal write turns the file system read-only. The budget and marker are still
        // given back below, so the counters stay balanced.
        if (err) {
            SetPageFlag(pg, PG_error);
            ubifs_err(c, "cannot write page %lu of inode %lu, error %d", pg->index, in->i_ino, err);
            ubifs_enter_ro_mode(c, err);
        }
    }
    ubifs_assert(c, priv(pg));
    // The order matters: the release reads the checked flag, and all page state is settled before
    // the unlock lets a writer in. With the flag cleared, the next write is charged as replacing a
    // node.
    page_budget_release(c, pg);
    atomic_dec(&c->dirty_pg_cnt);
    marker_detach(pg);
    clear_checked(pg);
    unlock_page(pg);
    end_page_writeback(pg);
    return err;
}

int page_writeback(page *pg, writeback_control *wbc)
{
    inode *in = host_of(pg);
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    loff_t s = in->i_size;
    unsigned long end_index = static_cast<unsigned long>(s >> PAGE_SHIFT);
    int r = static_cast<int>(s & (PAGE_SIZE - 1));
    ubifs_assert(c, priv(pg));
    // Pages wholly outside the file are not written; marker and budget stay until the page is
    // invalidated. With a size of 8192, end_index is 2 and r is 0, so page 2 is dropped while page
    // 1 is written in full.
    if (pg->index > end_index || (pg->index == end_index && !r)) {
        unlock_page(pg);
        return 0;
    }
    loff_t synced = ui->synced_i_size;
    if (pg->index < end_index) {
        // If the page reaches past the size last written with the inode, the inode goes first, so
        // that flash does not hold data beyond the recorded size. With a synced size of 4096, page
        // 1 triggers this and page 0 does not.
        if (pg->index >= static_cast<unsigned long>(synced >> PAGE_SHIFT)) {
            int err = in->i_sb->s_op->write_inode(in, nullptr);
            if (err) {
                (void)redirty_page_for_writepage(wbc, pg);
                unlock_page(pg);
                return err;
            }
        }
        return page_write_out(pg, PAGE_SIZE);
    }
    // A shared mapping can store bytes past the end of the file in its last page. They are cleared
    // so they do not appear if the file grows later, and just r bytes are written.
    memset(page_bytes(pg) + r, 0, PAGE_SIZE - r);
    flush_dcache_page(pg);
    if (s > synced) {
        int err = in->i_sb->s_op->write_inode(in, nullptr);
        if (err) {
            (void)redirty_page_for_writepage(wbc, pg);
            unlock_page(pg);
            return err;
        }
    }
    return page_write_out(pg, r);
}

void page_invalidate(page *pg, unsigned offset, unsigned length)
{
    ubifs_fs_info *c = info_of(host_of(pg));
    ubifs_assert(c, priv(pg));
    // A partly invalidated page still has data to write, so it keeps its marker and budget.
    if (offset || length < PAGE_SIZE)
        return;
    page_budget_release(c, pg);
    atomic_dec(&c->dirty_pg_cnt);
    marker_detach(pg);
    clear_checked(pg);
}

int page_release(page *pg, gfp_t)
{
    if (PageFlag(pg, PG_writeback))
        return 0;
    ubifs_fs_info *c = info_of(host_of(pg));
    ubifs_assert(c, priv(pg));
    // A marked page is expected to leave through write-back or invalidation, so getting this far
    // trips the assertion.
    ubifs_assert(c, 0);
    marker_detach(pg);
    clear_checked(pg);
    return 1;
}

int page_migrate(address_space *mapping, page *newpage, page *pg, int mode)
{
    int err = migrate_page_move_mapping(mapping, newpage, pg, 0);
    if (err)
        return err;
    // The marker's reference moves to the new page. The dirty page count is unchanged, as one
    // marked page replaces another.
    if (priv(pg)) {
        marker_detach(pg);
        marker_attach(newpage);
    }
    if (mode != 3)
        migrate_page_copy(newpage, pg);
    else
        migrate_page_states(newpage, pg);
    return 0;
}

vm_fault_t page_mkwrite_fault(vm_fault *vmf)
{
    page *pg = vmf->page;
    inode *in = file_inode(vmf->vma->vm_file);
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    timespec64 now = current_time(in);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return VM_FAULT_SIGBUS;
    ubifs_budget_request req{};
    // The budget is taken before the page is locked, so the page's state is still unknown and the
    // new-page charge is assumed.
    req.new_page = 1;
    timespec64 mt = in->i_mtime, ct = in->i_ctime;
    bool update_time = mt.tv_sec != now.tv_sec || mt.tv_nsec != now.tv_nsec || ct.tv_sec != now.tv_sec ||
                       ct.tv_nsec != now.tv_nsec;
    if (update_time)
        req.dirtied_ino = 1;
    int err = ubifs_budget_acquire(c, &req);
    if (err) {
        if (err == -ENOSPC)
            ubifs_warn(c, "out of space for mmapped file (inode number %lu)", in->i_ino);
        return VM_FAULT_SIGBUS;
    }
    lock_page(pg);
    // The page was unlocked while the budget was acquired, so a truncation may have removed it
    // from the mapping meanwhile.
    if (pg->mapping != in->i_mapping || (static_cast<loff_t>(pg->index) << PAGE_SHIFT) > in->i_size) {
        unlock_page(pg);
        ubifs_budget_release(c, &req);
        return VM_FAULT_SIGBUS;
    }
    // This is the same settlement as in write_slow_path: surplus returned for a dirty page,
    // conversion for a page with a node behind it.
    if (priv(pg)) {
        new_page_budget_release(c);
    } else {
        if (!checked(pg))
            ubifs_budget_convert_page(c);
        marker_attach(pg);
        atomic_inc(&c->dirty_pg_cnt);
        (void)__set_page_dirty_nobuffers(pg);
    }
    if (update_time) {
        mutex_lock(&ui->ui_mutex);
        in->i_mtime = in->i_ctime = current_time(in);
        bool was_dirty = ui->dirty;
        mark_inode_dirty_sync(in);
        mutex_unlock(&ui->ui_mutex);
        // The inode had a budget from its earlier dirtying; otherwise the new one stays with it
        // until it is written.
        if (was_dirty)
            ubifs_budget_release_dirty_inode(c, ui);
    }
    // The page may be under write-back, and storing into it then could change data being written.
    // It is returned still locked, as VM_FAULT_LOCKED says.
    wait_for_stable_page(pg);
    return VM_FAULT_LOCKED;
}

const vm_operations_struct mapping_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = page_mkwrite_fault,
};

int mctime_refresh(inode *in)
{
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    timespec64 now = current_time(in);
    timespec64 mt = in->i_mtime, ct = in->i_ctime;
    if (mt.tv_sec == now.tv_sec && mt.tv_nsec == now.tv_nsec && ct.tv_sec == now.tv_sec && ct.tv_nsec == now.tv_nsec)
        return 0;
    ubifs_budget_request req{};
    req.dirtied_ino = 1;
    // Data stored inside the inode is rewritten along with it, rounded up to 8 bytes: a length of
    // 13 is charged as 16.
    req.dirtied_ino_d = static_cast<unsigned>(ALIGN(ui->data_len, 8));
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    mutex_lock(&ui->ui_mutex);
    in->i_mtime = in->i_ctime = current_time(in);
    bool was_dirty = ui->dirty;
    mark_inode_dirty_sync(in);
    mutex_unlock(&ui->ui_mutex);
    if (was_dirty)
        ubifs_budget_release(c, &req);
    return 0;
}

ssize_t file_write(kiocb *iocb, iov_iter *from)
{
    // The times are updated under their own budget first, so a lack of space for the inode stops
    // the write before any data is copied.
    int err = mctime_refresh(file_inode(iocb->ki_filp));
    if (err)
        return err;
    return generic_file_write_iter(iocb, from);
}

int file_map(file *f, vm_area_struct *vma)
{
    int err = generic_file_mmap(f, vma);
    if (err)
        return err;
    // This replaces the generic operations, so that the first store to a mapped page goes through
    // page_mkwrite_fault and is budgeted.
    vma->vm_ops = &mapping_vm_ops;
    return 0;
}

int file_open_check(inode *in, file *) { return encrypted(in) ? -EOPNOTSUPP : 0; }

void attr_copy(inode *in, const iattr *attr)
{
    u32 v = attr->ia_valid;
    if (v & CHG_UID)
        in->i_uid = attr->ia_uid;
    if (v & CHG_GID)
        in->i_gid = attr->ia_gid;
    if (v & CHG_ATIME)
        in->i_atime = attr->ia_atime;
    if (v & CHG_MTIME)
        in->i_mtime = attr->ia_mtime;
    if (v & CHG_CTIME)
        in->i_ctime = attr->ia_ctime;
    // The mode comes after the group because the membership test must use the new group. A caller
    // outside it and without CAP_FSETID loses the set-group-ID bit: 02755 becomes 0755.
    if (v & CHG_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_p(in->i_gid) && !capable(CAP_FSETID))
            mode &= static_cast<umode_t>(~S_ISGID);
        in->i_mode = mode;
    }
}

int size_shrink(inode *in, const iattr *attr)
{
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    loff_t old_size = in->i_size, new_size = attr->ia_size;
    // A nonzero offset means the new last block is cut and must be rewritten. Shrinking to 5000
    // gives offset 904 in page 1.
    int offset = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1));
    ubifs_budget_request req{};
    req.dirtied_page = offset ? 1 : 0;
    req.dirtied_ino = 1;
    req.dirtied_ino_d = UBIFS_TRUN_NODE_SZ;
    bool budgeted = true;
    int err = ubifs_budget_acquire(c, &req);
    if (err) {
        // Truncating to zero may go on without a budget, since it is a way to free space on a full
        // file system. Other sizes and other errors stop here, before anything has changed.
        if (new_size || err != -ENOSPC)
            return err;
        budgeted = false;
    }
    truncate_setsize(in, new_size);
    if (offset) {
        unsigned long index = static_cast<unsigned long>(new_size >> PAGE_SHIFT);
        page *pg = find_lock_page(in->i_mapping, index);
        if (pg) {
            // A dirty last page is written out now, cut to the new length, before the truncation
            // is journalled. page_write_out unlocks it; the reference from the lookup is dropped
            // separately.
            if (PageFlag(pg, PG_dirty)) {
                ubifs_assert(c, priv(pg));
                (void)clear_page_dirty_for_io(pg);
                err = page_write_out(pg, offset);
                put_page(pg);
                if (err)
                    goto out_budg;
            } else {
                unlock_page(pg);
                put_page(pg);
            }
        }
    }
    mutex_lock(&ui->ui_mutex);
    ui->ui_size = in->i_size;
    in->i_mtime = in->i_ctime = current_time(in);
    // Copied after the current time is set, so times given explicitly in the request win.
    attr_copy(in, attr);
    err = ubifs_journal_truncate(c, in, old_size, new_size);
    mutex_unlock(&ui->ui_mutex);
out_budg:
    if (budgeted) {
        ubifs_budget_release(c, &req);
    } else {
        // Nothing was charged, so nothing is released; the recorded lack of space is reset
        // instead, as the truncation may have made room.
        c->bi.nospace = 0;
        c->bi.nospace_rp = 0;
    }
    return err;
}

int attr_apply(inode *in, const iattr *attr)
{
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_budget_request req{};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(ALIGN(ui->data_len, 8));
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    if (attr->ia_valid & CHG_SIZE)
        truncate_setsize(in, attr->ia_size);
    mutex_lock(&ui->ui_mutex);
    if (attr->ia_valid & CHG_SIZE) {
        in->i_mtime = in->i_ctime = current_time(in);
        ui->ui_size = in->i_size;
    }
    attr_copy(in, attr);
    bool was_dirty = ui->dirty;
    // A size change is needed to read the data back, so it is marked for fdatasync too. Other
    // attributes are left to a full fsync.
    __mark_inode_dirty(in, (attr->ia_valid & CHG_SIZE) ? ISTATE_DIRTY_DATASYNC : ISTATE_DIRTY_SYNC);
    mutex_unlock(&ui->ui_mutex);
    if (was_dirty)
        ubifs_budget_release(c, &req);
    if (ubifs_inode_is_sync(c, in))
        return in->i_sb->s_op->write_inode(in, nullptr);
    return 0;
}

} // namespace

int ubifs_inode_setattr(dentry *d, iattr *attr)
{
    inode *in = d->d_inode;
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    err = ubifs_check_synced_size(info_of(in), in);
    if (err)
        return err;
    if ((attr->ia_valid & CHG_SIZE) && encrypted(in))
        return -EOPNOTSUPP;
    // An equal or larger size takes the plain path: growth writes no data, and the new range reads
    // as a hole.
    if ((attr->ia_valid & CHG_SIZE) && attr->ia_size < in->i_size)
        return size_shrink(in, attr);
    return attr_apply(in, attr);
}

// The generic update dirties the inode, which needs its budget and ui_mutex.
int ubifs_time_update(inode *in, timespec64 *time, int flags)
{
    ubifs_fs_info *c = info_of(in);
    struct ubifs_inode *ui = ubifs_inode(in);
    ubifs_budget_request req{};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(ALIGN(ui->data_len, 8));
    int err = ubifs_budget_acquire(c, &req);
    if (err)
        return err;
    mutex_lock(&ui->ui_mutex);
    bool was_dirty = ui->dirty;
    err = generic_update_time(in, time, flags);
    bool now_dirty = ui->dirty;
    mutex_unlock(&ui->ui_mutex);
    // The budget is surplus if the inode was dirty before, or if the update left it clean.
    // Otherwise it stays with the newly dirtied inode.
    if (was_dirty || !now_dirty)
        ubifs_budget_release(c, &req);
    return err;
}

int ubifs_file_sync(file *f, loff_t start, loff_t end, int datasync)
{
    inode *in = file_inode(f);
    ubifs_fs_info *c = info_of(in);
    if (c->ro_mount)
        return 0;
    // Pages go first, then the inode, then the write buffers, because the nodes written by the
    // first two steps may still be sitting in those buffers.
    int err = file_write_and_wait_range(f, start, end);
    if (err)
        return err;
    inode_lock(in);
    // With datasync, an inode dirty merely in its timestamps is skipped.
    if (!datasync || (in->i_state & ISTATE_DIRTY_DATASYNC)) {
        err = in->i_sb->s_op->write_inode(in, nullptr);
        if (err) {
            inode_unlock(in);
            return err;
        }
    }
    err = ubifs_wbufs_sync_inode(c, static_cast<u32>(in->i_ino));
    inode_unlock(in);
    return err;
}

const char *ubifs_symlink_target(dentry *d, inode *in, delayed_call *)
{
    // A null dentry means the lookup is running in RCU mode; -ECHILD makes the VFS retry with a
    // real dentry. The string returned otherwise belongs to the inode and must not be freed.
    if (encrypted(in))
        return ERR_PTR<const char>(d ? -EOPNOTSUPP : -ECHILD);
    return static_cast<const char *>(ubifs_inode(in)->inline_data);
}

int ubifs_symlink_stat(const path *p, stat_record *stat, u32 request_mask, unsigned int flags)
{
    int err = ubifs_inode_getattr(p, stat, request_mask, flags);
    if (err)
        return err;
    return encrypted(p->dentry->d_inode) ? -EOPNOTSUPP : 0;
}

const file_operations ubifs_regular_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = file_write,
    .ioctl_op = ubifs_file_ioctl,
    .mmap = file_map,
    .open = file_open_check,
    .fsync = ubifs_file_sync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

// A page's budget passes through these hooks: write_begin takes it, write_end attaches the marker,
// and writepage or invalidatepage gives it back. A change to one has to keep the others balanced.
const address_space_operations ubifs_page_cache_ops = {
    .writepage = page_writeback,
    .readpage = page_read_entry,
    .set_page_dirty = page_set_dirty,
    .write_begin = page_write_begin,
    .write_end = page_write_end,
    .invalidatepage = page_invalidate,
    .releasepage = page_release,
    .migratepage = page_migrate,
};
