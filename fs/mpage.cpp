// Whole pages of block-mapped files in as few bios as possible: pages whose
// blocks lie consecutively on the device share one bio; any other layout
// goes to the block-by-block path of the buffer heads.
#include <morvu/buffer_head.h>
#include <morvu/bio.h>
#include <morvu/page_alloc.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/writeback.h>

namespace {

// Builds read and write bios for page cache pages by asking a get_block callback where each block
// lies, and appends a page to the pending bio while its device blocks continue the previous
// page's. One state record travels over a run of pages, so the pending bio, its last block and,
// for reads, the last mapping carry over from page to page. A page that breaks the pattern jumps
// to confused, which sends the pending bio before the page takes the slower path. The public
// functions own the state and must send the bio left at the end; mpage_bio_done then finishes the
// pages.
constexpr unsigned max_blocks_per_page = PAGE_SIZE / 512;

struct mpage_read_state {
    bio *b;
    page *pg;
    unsigned nr_pages;
    bool is_readahead;
    // Meaningful while b is set: a page may join the bio when its first device block is this value
    // plus one.
    u64 last_block_in_bio;
    // The latest answer of get_block, kept between pages. It may reach past the page that asked
    // for it, and the next page then uses the rest without another call.
    buffer_head map_bh;
    // File block at which map_bh starts; the offset of a later page into that mapping is counted
    // from here.
    u32 first_logical_block;
    get_block_fn get_block;
};

struct mpage_write_state {
    bio *b;
    u64 last_block_in_bio;
    get_block_fn get_block;
    // Chooses the way out for a page that cannot go into a bio: the mapping's writepage operation
    // when true, -EAGAIN to the caller when false.
    bool use_writepage;
};

// Every page the bio was built with: its iterator has been consumed by the
// time it completes, so the vectors are walked themselves.
void mpage_bio_done(bio *b)
{
    const int err = blk_status_to_errno(b->status);
    const bool is_write = op_is_write(b->opf);
    for (unsigned i = 0; i < b->vcnt; i++) {
        const bio_vector mv = b->vecs[i];
        page *pg = mv.page + (mv.offset >> PAGE_SHIFT);
        // The last byte decides the last page, hence the minus one: with 4096-byte pages, offset 0
        // and length 8192 give 8191 >> 12 = 1, two pages, where 8192 would reach into a third.
        page *last = mv.page + ((mv.offset + mv.len - 1) >> PAGE_SHIFT);
        for (; pg <= last; pg++)
            page_endio(pg, is_write, err);
    }
    bio_put(b);
}

// Returns null so that callers overwrite their pointer in the same statement: once submitted, the
// bio belongs to its completion, which may already have dropped it. The completion hook and the
// operation must be set before the submission.
bio *mpage_bio_send(unsigned op, unsigned op_flags, bio *b)
{
    b->end_io = mpage_bio_done;
    b->opf = op | op_flags;
    bio_clamp_to_device_end(b);
    (void)submit_bio(b);
    return nullptr;
}

bio *mpage_bio_alloc(block_device *bdev, u64 first_sector, unsigned nr_vecs, gfp_t gfp)
{
    gfp &= GFP_KERNEL;
    bio *b = bio_alloc(gfp, nr_vecs);
    // A reclaiming task may not wait for memory: it tries smaller bios.
    if (!b && (get_current()->flags & PF_MEMALLOC)) {
        // Halves the request until one succeeds or it reaches zero: 256, 128 and so on down to 1.
        // A smaller bio merely fills up sooner, which the callers handle by sending it and
        // starting another.
        while (!b && (nr_vecs /= 2))
            b = bio_alloc(gfp, nr_vecs);
    }
    if (b) {
        bio_set_device(b, bdev);
        b->iter.sector = first_sector;
    }
    return b;
}

// Records one block that get_block has already filled, so that the buffer path finds that buffer
// up to date and need not read it again. Buffers are created on demand, and the ring is walked to
// the page_block-th one.
void map_buffer_to_page(page *pg, buffer_head *bh, int page_block)
{
    inode *in = static_cast<address_space *>(pg->mapping)->host;
    if (!page_has_buffers(pg)) {
        // A page of one block needs no buffers to say it is up to date.
        if (in->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
            SetPageFlag(pg, PG_uptodate);
            return;
        }
        create_empty_buffers(pg, 1ul << in->i_blkbits, 0);
    }
    buffer_head *head = page_buffers(pg), *page_bh = head;
    int block = 0;
    do {
        if (block == page_block) {
            page_bh->b_state = bh->b_state;
            page_bh->b_bdev = bh->b_bdev;
            page_bh->b_blocknr = bh->b_blocknr;
            break;
        }
        page_bh = page_bh->b_this_page;
        block++;
    } while (page_bh != head);
}

// Collects the device block of every block in the page, then adds the page to the pending bio or
// starts a new one. Returns the bio still open for the next page, or null when there is none. The
// page arrives locked; it is unlocked here if it needs no I/O, otherwise by whoever finishes the
// read.
bio *mpage_map_and_read_page(mpage_read_state *args)
{
    page *pg = args->pg;
    inode *in = static_cast<address_space *>(pg->mapping)->host;
    const unsigned blkbits = in->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1u << blkbits;
    buffer_head *map_bh = &args->map_bh;
    u64 blocks[max_blocks_per_page];
    unsigned first_hole = blocks_per_page;
    block_device *bdev = nullptr;
    bool fully_mapped = true;
    unsigned op_flags;
    gfp_t gfp;
    if (args->is_readahead) {
        op_flags = op_readahead;
        gfp = pg->mapping ? static_cast<address_space *>(pg->mapping)->gfp_mask | __GFP_NORETRY | __GFP_NOWARN
                          : GFP_KERNEL;
    } else {
        op_flags = 0;
        gfp = static_cast<address_space *>(pg->mapping)->gfp_mask & GFP_KERNEL;
    }
    // Existing buffers carry a state of their own for each block, which a single bio for the page
    // would pass over.
    if (page_has_buffers(pg))
        goto confused;
    {
        u64 block_in_file = (u64)pg->index << (PAGE_SHIFT - blkbits);
        u64 last_block = block_in_file + (u64)args->nr_pages * blocks_per_page;
        // Rounded up, so that a partial last block counts: 5000 bytes in 1024-byte blocks give
        // 6023 >> 10 = 5, blocks 0 to 4.
        const u64 last_block_in_file = ((u64)in->i_size + blocksize - 1) >> blkbits;
        if (last_block > last_block_in_file)
            last_block = last_block_in_file;
        unsigned page_block = 0;
        const unsigned nblocks = map_bh->b_size >> blkbits;
        if (buffer_mapped(map_bh) && block_in_file > args->first_logical_block &&
            block_in_file < args->first_logical_block + nblocks) {
            // With a mapping of 8 blocks from file block 8 at device block 100, a page starting at
            // file block 12 has offset 4 and 4 blocks left, and takes device blocks 104 to 107.
            const unsigned map_offset = (unsigned)(block_in_file - args->first_logical_block);
            const unsigned last = nblocks - map_offset;
            for (unsigned relative_block = 0;; relative_block++) {
                if (relative_block == last) {
                    clear_buffer_mapped(map_bh);
                    break;
                }
                if (page_block == blocks_per_page)
                    break;
                blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
                page_block++;
                block_in_file++;
            }
            bdev = map_bh->b_bdev;
        }
        map_bh->b_page = pg;
        while (page_block < blocks_per_page) {
            map_bh->b_state = 0;
            map_bh->b_size = 0;
            if (block_in_file < last_block) {
                // Asks for the whole rest of the window, not just this page, so that one call can
                // serve several pages. Blocks at or past last_block skip the call, stay unmapped
                // and count as a hole.
                map_bh->b_size = (u32)((last_block - block_in_file) << blkbits);
                if (args->get_block(in, block_in_file, map_bh, 0))
                    goto confused;
                args->first_logical_block = (u32)block_in_file;
            }
            if (!buffer_mapped(map_bh)) {
                fully_mapped = false;
                if (first_hole == blocks_per_page)
                    first_hole = page_block;
                page_block++;
                block_in_file++;
                continue;
            }
            // The callback filled the data itself.
            if (buffer_uptodate(map_bh)) {
                map_buffer_to_page(pg, map_bh, (int)page_block);
                goto confused;
            }
            // Data after a hole cannot be read in one piece: the bio takes a single run from the
            // start of the page.
            if (first_hole != blocks_per_page)
                goto confused;
            if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
                goto confused;
            const unsigned n = map_bh->b_size >> blkbits;
            for (unsigned relative_block = 0;; relative_block++) {
                if (relative_block == n) {
                    clear_buffer_mapped(map_bh);
                    break;
                }
                if (page_block == blocks_per_page)
                    break;
                blocks[page_block] = map_bh->b_blocknr + relative_block;
                page_block++;
                block_in_file++;
            }
            bdev = map_bh->b_bdev;
        }
        if (first_hole != blocks_per_page) {
            // The tail from the first hole on is not read from the device, so it must be zeroed
            // here before the page can count as up to date.
            memset(static_cast<char *>(page_address(pg)) + (first_hole << blkbits), 0,
                   PAGE_SIZE - (first_hole << blkbits));
            flush_dcache_page(pg);
            // The whole page is a hole: no I/O will complete it, so it is marked and unlocked
            // here, and the pending bio stays open.
            if (first_hole == 0) {
                SetPageFlag(pg, PG_uptodate);
                unlock_page(pg);
                return args->b;
            }
        } else if (fully_mapped) {
            SetPageFlag(pg, PG_mappedtodisk);
        }
        if (args->b && args->last_block_in_bio != blocks[0] - 1)
            args->b = mpage_bio_send(req_op_read, op_flags, args->b);
    alloc_new:
        if (!args->b) {
            if (first_hole == blocks_per_page &&
                !bdev_page_read_direct(bdev, blocks[0] << (blkbits - 9), pg))
                return nullptr;
            args->b = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), min<unsigned>(args->nr_pages, 256), gfp);
            if (!args->b)
                goto confused;
        }
        // Covers the blocks before the hole: a first hole at block 3 of 1024 bytes gives 3072
        // bytes.
        const unsigned length = first_hole << blkbits;
        // A short add means the bio is full. It is sent, and the page is tried again with a fresh
        // one.
        if (bio_add_page(args->b, pg, length, 0) < (int)length) {
            args->b = mpage_bio_send(req_op_read, op_flags, args->b);
            goto alloc_new;
        }
        const u64 relative_block = block_in_file - args->first_logical_block;
        const u64 nblocks2 = map_bh->b_size >> blkbits;
        // Sends at once when the page used up a mapping marked as a boundary, or when it ends in a
        // hole, since the next page could not continue it on the device. For a mapping of 4 blocks
        // from file block 8, the boundary is reached when block_in_file is 12.
        if ((buffer_boundary(map_bh) && relative_block == nblocks2) || first_hole != blocks_per_page)
            args->b = mpage_bio_send(req_op_read, op_flags, args->b);
        else
            args->last_block_in_bio = blocks[blocks_per_page - 1];
        return args->b;
    }
confused:
    if (args->b)
        args->b = mpage_bio_send(req_op_read, op_flags, args->b);
    // The page can be up to date already if map_buffer_to_page marked it; then there is nothing to
    // read and just the lock to give back.
    if (!PageFlag(pg, PG_uptodate))
        (void)block_read_full_page(pg, args->get_block);
    else
        unlock_page(pg);
    return args->b;
}

// Clears the dirty bit of the buffers ahead of first_unmapped, those the write covers: a value of
// 2 cleans buffers 0 and 1. The page must have buffers and still be locked.
void mpage_clean_buffers(page *pg, unsigned first_unmapped)
{
    BUG_ON(!page_has_buffers(pg));
    buffer_head *head = page_buffers(pg), *bh = head;
    unsigned buffer_counter = 0;
    do {
        if (buffer_counter++ == first_unmapped)
            break;
        clear_buffer_dirty(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    if (bh_over_limit && PageFlag(pg, PG_uptodate))
        (void)try_to_free_buffers(pg);
}

// Writes one locked, dirty page, taking its block numbers from its buffers if it has them and from
// get_block otherwise. Until the page is in a bio nothing about its state has changed, so each
// earlier check may still fall back to confused.
int mpage_write_one_page(page *pg, writeback_control *wbc, void *data)
{
    auto *mpd = static_cast<mpage_write_state *>(data);
    bio *b = mpd->b;
    address_space *mapping = static_cast<address_space *>(pg->mapping);
    inode *in = mapping->host;
    const unsigned blkbits = in->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    u64 blocks[max_blocks_per_page];
    unsigned page_block;
    unsigned first_unmapped = blocks_per_page;
    block_device *bdev = nullptr;
    bool boundary = false;
    u64 boundary_block = 0;
    block_device *boundary_bdev = nullptr;
    buffer_head map_bh;
    unsigned op_flags = 0;
    int ret = 0;
    if (wbc->punt_to_cgroup)
        op_flags |= op_cgroup_punt;
    if (wbc->sync_mode == WB_SYNC_ALL)
        op_flags |= op_sync;
    else if (wbc->for_kupdate || wbc->for_background)
        op_flags |= op_background;
    if (page_has_buffers(pg)) {
        buffer_head *head = page_buffers(pg), *bh = head;
        page_block = 0;
        do {
            BUG_ON(buffer_locked(bh));
            if (!buffer_mapped(bh)) {
                if (buffer_dirty(bh))
                    goto confused;
                if (first_unmapped == blocks_per_page)
                    first_unmapped = page_block;
                // In this loop, continue still evaluates the condition and so moves to the next
                // buffer; page_block stays put and keeps counting mapped blocks alone.
                continue;
            }
            if (first_unmapped != blocks_per_page)
                goto confused;
            if (!buffer_dirty(bh) || !buffer_uptodate(bh))
                goto confused;
            if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_boundary(bh);
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_bdev;
            }
            bdev = bh->b_bdev;
        } while ((bh = bh->b_this_page) != head);
        // Zero means that the first buffer is unmapped, which leaves no leading run to write.
        if (first_unmapped)
            goto page_is_mapped;
        goto confused;
    }
    {
        BUG_ON(!PageFlag(pg, PG_uptodate));
        u64 block_in_file = (u64)pg->index << (PAGE_SHIFT - blkbits);
        // Index of the block holding the last byte: 5000 bytes in 1024-byte blocks give 4999 >> 10
        // = 4. On the second 4096-byte page the loop stops after one block, and first_unmapped
        // becomes 1.
        const u64 last_block = ((u64)in->i_size - 1) >> blkbits;
        map_bh.b_page = pg;
        for (page_block = 0; page_block < blocks_per_page;) {
            map_bh.b_state = 0;
            map_bh.b_size = 1u << blkbits;
            if (mpd->get_block(in, block_in_file, &map_bh, 1))
                goto confused;
            // A freshly allocated block may still have old buffers in the device's own cache; left
            // there, their later write-back could overwrite the new data.
            if (buffer_new(&map_bh))
                clean_bdev_aliases(map_bh.b_bdev, map_bh.b_blocknr, 1);
            if (buffer_boundary(&map_bh)) {
                boundary_block = map_bh.b_blocknr;
                boundary_bdev = map_bh.b_bdev;
            }
            if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = map_bh.b_blocknr;
            boundary = buffer_boundary(&map_bh);
            bdev = map_bh.b_bdev;
            if (block_in_file == last_block)
                break;
            block_in_file++;
        }
        BUG_ON(page_block == 0);
        first_unmapped = page_block;
    }
page_is_mapped:
    {
        const unsigned long end_index = (unsigned long)(in->i_size >> PAGE_SHIFT);
        if (pg->index >= end_index) {
            const unsigned offset = (unsigned)(in->i_size & (PAGE_SIZE - 1));
            if (pg->index > end_index || !offset)
                goto confused;
            // Bytes past the end of the file may hold anything a memory mapping stored there, and
            // must reach the device as zeros. A size of 5000 clears the second page from byte 904
            // on.
            memset(static_cast<char *>(page_address(pg)) + offset, 0, PAGE_SIZE - offset);
            flush_dcache_page(pg);
        }
    }
    if (b && mpd->last_block_in_bio != blocks[0] - 1)
        b = mpage_bio_send(req_op_write, op_flags, b);
alloc_new:
    if (!b) {
        if (first_unmapped == blocks_per_page &&
            !bdev_page_write_direct(bdev, blocks[0] << (blkbits - 9), pg, wbc))
            goto out;
        b = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), 256, GFP_NOFS | __GFP_HIGH);
        if (!b)
            goto confused;
        b->write_hint = in->i_write_hint;
    }
    {
        const unsigned length = first_unmapped << blkbits;
        if (bio_add_page(b, pg, length, 0) < (int)length) {
            b = mpage_bio_send(req_op_write, op_flags, b);
            goto alloc_new;
        }
    }
    // Done after the page has joined the bio, because the fallback would find nothing to write in
    // buffers already marked clean.
    if (page_has_buffers(pg))
        mpage_clean_buffers(pg, first_unmapped);
    BUG_ON(PageFlag(pg, PG_writeback));
    // Set before the unlock, so that whoever locks the page next sees the write in progress, and
    // before the bio is sent, so that completion cannot come first.
    set_page_writeback(pg);
    unlock_page(pg);
    if (boundary || first_unmapped != blocks_per_page) {
        b = mpage_bio_send(req_op_write, op_flags, b);
        if (boundary_block)
            bdev_write_next_block(boundary_bdev, boundary_block, 1u << blkbits);
    } else {
        mpd->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    goto out;
// The pending bio goes first, keeping the earlier pages ahead of this one. With use_writepage
// false the page goes back to the caller still locked.
confused:
    if (b)
        b = mpage_bio_send(req_op_write, op_flags, b);
    if (mpd->use_writepage) {
        ret = mapping->a_ops->writepage(pg, wbc);
        if (ret < 0)
            mapping_record_error(mapping, ret);
    } else {
        ret = -EAGAIN;
    }
out:
    // Stored on each way out, since the bio may have been sent or replaced above.
    mpd->b = b;
    return ret;
}

} // namespace

void mpage_readahead(readahead_request *rac, get_block_fn get_block)
{
    // Zeroed, so map_bh starts out unmapped and the first page has to ask get_block.
    mpage_read_state args = {};
    args.get_block = get_block;
    args.is_readahead = true;
    while (page *pg = readahead_page(rac)) {
        args.pg = pg;
        args.nr_pages = rac->nr_pages + 1;
        args.b = mpage_map_and_read_page(&args);
        // Drops the reference that came with the page; the lock is left to the read.
        put_page(pg);
    }
    if (args.b)
        (void)mpage_bio_send(req_op_read, op_readahead, args.b);
}

// Returns 0 even if the read fails: errors show in the page's state once the I/O completes.
int mpage_readpage(page *pg, get_block_fn get_block)
{
    mpage_read_state args = {};
    args.pg = pg;
    args.nr_pages = 1;
    args.get_block = get_block;
    args.b = mpage_map_and_read_page(&args);
    if (args.b)
        (void)mpage_bio_send(req_op_read, 0, args.b);
    return 0;
}

// Plugs the queue around the whole run, so that the block layer can gather the bios; the last one
// is sent before the plug is released. Without a get_block the pages go one by one through the
// generic path.
int mpage_writepages(address_space *mapping, writeback_control *wbc, get_block_fn get_block)
{
    task_plug plug;
    blk_start_plug(&plug);
    int ret;
    if (!get_block) {
        ret = generic_writepages(mapping, wbc);
    } else {
        mpage_write_state mpd = {nullptr, 0, get_block, true};
        ret = write_cache_pages(mapping, wbc, mpage_write_one_page, &mpd);
        if (mpd.b)
            (void)mpage_bio_send(req_op_write, wbc->sync_mode == WB_SYNC_ALL ? op_sync : 0, mpd.b);
    }
    blk_finish_plug(&plug);
    return ret;
}

// Passes false for use_writepage: a writepage operation that calls this function would otherwise
// be entered again through the fallback.
int mpage_writepage(page *pg, get_block_fn get_block, writeback_control *wbc)
{
    mpage_write_state mpd = {nullptr, 0, get_block, false};
    const int ret = mpage_write_one_page(pg, wbc, &mpd);
    if (mpd.b)
        (void)mpage_bio_send(req_op_write, wbc->sync_mode == WB_SYNC_ALL ? op_sync : 0, mpd.b);
    return ret;
}

void page_buffers_clean(page *pg)
{
    if (page_has_buffers(pg))
        mpage_clean_buffers(pg, PAGE_SIZE);
}
