// Regular-file pages: the block holding a page found through the block
// list (with per-mount index points for long lists), decoded straight into
// all pages of the block; tails from fragments, holes as zeros.
#include "squashfs.h"
#include <morvu/file_rw.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/page_alloc.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// The reader already holds a locked page. Waiting for another could deadlock with a task that
// holds that one and wants ours, so a page that is not at once available is given up.
constexpr unsigned grab_flags = cache_get_lock | cache_get_create | cache_get_nowait | cache_get_nofs;

// Returns a locked page with a reference, or null. The caller must unlock and put it.
page *grab_nowait(address_space *mapping, unsigned long index)
{
    return pagecache_get_page(mapping, index, grab_flags, mapping->gfp_mask & ~(gfp_t)__GFP_FS);
}

// Finds the slot for this inode that starts nearest below index, and locks it. Offset and index
// count index points, not blocks. Null means no usable slot, which is not an error.
meta_index *locate_meta_index(inode *in, int offset, int index)
{
    meta_index *meta = nullptr;
    squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
    int i;

    mutex_lock(&msblk->meta_index_mutex);
    if (msblk->meta_slots == nullptr)
        goto not_allocated;
    for (i = 0; i < SQUASHFS_META_SLOTS; i++) {
        // Locked slots are passed over, since another task may be extending them.
        if (msblk->meta_slots[i].inode_number == in->i_ino && msblk->meta_slots[i].offset >= (unsigned)offset &&
            msblk->meta_slots[i].offset <= (unsigned)index && msblk->meta_slots[i].locked == 0) {
            meta = &msblk->meta_slots[i];
            // Raising the lower bound keeps the best match: for points 1 to 200, a slot starting
            // at 128 wins over one at 1.
            offset = (int)meta->offset;
        }
    }
    // Set under the mutex, so the slot stays ours after the mutex is dropped and can be filled
    // while reads sleep.
    if (meta)
        meta->locked = 1;

not_allocated:
    mutex_unlock(&msblk->meta_index_mutex);
    return meta;
}

// Takes over the next unlocked slot in turn and returns it locked and empty. The table is made on
// first use. Null, for no memory or no unlocked slot, makes the caller go on without an index.
meta_index *empty_meta_index(inode *in, int offset, int skip)
{
    squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
    meta_index *meta = nullptr;
    int i;

    mutex_lock(&msblk->meta_index_mutex);
    if (msblk->meta_slots == nullptr) {
        msblk->meta_slots =
            static_cast<meta_index *>(kcalloc(SQUASHFS_META_SLOTS, sizeof(meta_index), GFP_KERNEL));
        if (msblk->meta_slots == nullptr) {
            ERROR("Failed to allocate meta_index\n");
            goto failed;
        }
        msblk->next_meta_index = 0;
    }
    // i counts the tries, so 0 means a full turn found every slot locked.
    for (i = SQUASHFS_META_SLOTS; i && msblk->meta_slots[msblk->next_meta_index].locked; i--)
        msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
    if (i == 0)
        goto failed;

    meta = &msblk->meta_slots[msblk->next_meta_index];
    msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
    meta->inode_number = (unsigned)in->i_ino;
    meta->offset = (unsigned)offset;
    meta->skip = (unsigned short)skip;
    meta->entries = 0;
    meta->locked = 1;

failed:
    mutex_unlock(&msblk->meta_index_mutex);
    return meta;
}

// Drops the lock alone; the points stay for later lookups until the slot is taken over.
void release_meta_index(inode *in, meta_index *meta)
{
    squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
    mutex_lock(&msblk->meta_index_mutex);
    meta->locked = 0;
    mutex_unlock(&msblk->meta_index_mutex);
}

// Spaces the points wider for longer files, up to 7 times 2048 blocks. If SQUASHFS_META_ENTRIES is
// 127, the divisor is 262144, and 300000 blocks give a skip of 2.
inline int calculate_skip(u64 blocks)
{
    u64 skip = blocks / ((SQUASHFS_META_ENTRIES + 1) * 2048) + 1;
    return (int)(skip < 7 ? skip : 7);
}

// Walks the index points up to the one at or before block index; returns
// the block count it stands for, the cursor and data position at it.
int fill_meta_index(inode *in, int index, u64 *index_block, int *index_offset, u64 *data_block)
{
    squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
    int skip = calculate_skip((u64)(in->i_size >> msblk->block_log));
    int offset = 0;
    meta_index *meta;
    meta_entry *meta_entry;
    u64 cur_index_block = squashfs_i(in)->block_list_start;
    int cur_offset = squashfs_i(in)->offset;
    u64 cur_data_block = squashfs_i(in)->start;
    int err, i;

    // From block number to index point. With skip 1, block 5000 becomes point 2, so the function
    // returns 4096 and read_blocklist walks the other 904. Below the first point the loop does not
    // run and the inode's own start is used.
    index /= 2048 * skip;

    while (offset < index) {
        // Point 0 is the inode's own start and is not stored, so the search begins one past the
        // point reached.
        meta = locate_meta_index(in, offset + 1, index);
        if (meta == nullptr) {
            meta = empty_meta_index(in, offset + 1, skip);
            // Without a slot the position reached so far is still right; the caller just has more
            // size words to read.
            if (meta == nullptr)
                goto all_done;
        } else {
            // Jumps to the wanted point, or to the last one filled. A slot with points 1 to 3
            // gives 2 for index 2 and 3 for index 5.
            offset = index < (int)meta->offset + meta->entries ? index : (int)meta->offset + meta->entries - 1;
            meta_entry = &meta->entry[offset - (int)meta->offset];
            cur_index_block = meta_entry->index_block + msblk->inode_table;
            cur_offset = meta_entry->offset;
            cur_data_block = meta_entry->data_block;
        }

        // Adds the missing points up to index or the slot's capacity. The cursor stands at point i
        // - 1 here, so one call of read_indexes leads to point i.
        for (i = (int)meta->offset + meta->entries; i <= index && i < (int)meta->offset + SQUASHFS_META_ENTRIES; i++) {
            int blocks = skip * 2048;
            s64 sum;
            err = read_indexes(in->i_sb, blocks, &cur_index_block, &cur_offset, &sum);
            if (err < 0) {
                // A slot that got no points must not be found again: the lookup above would use
                // the entry before its first. Clearing the inode number prevents that, while
                // points already made stay usable.
                if (meta->entries == 0)
                    meta->inode_number = 0;
                release_meta_index(in, meta);
                return err;
            }
            // Blocks lie one after another on the device, so the sum of their stored sizes moves
            // the data position.
            cur_data_block += (u64)sum;
            meta_entry = &meta->entry[i - (int)meta->offset];
            // Kept relative to the inode table to fit the narrower field; the lookup adds the
            // table start back.
            meta_entry->index_block = (unsigned)(cur_index_block - msblk->inode_table);
            meta_entry->offset = (unsigned short)cur_offset;
            meta_entry->data_block = cur_data_block;
            meta->entries++;
            offset++;
        }
        // If the slot filled up before index was reached, the outer loop goes on with another that
        // starts at the next point.
        release_meta_index(in, meta);
    }

all_done:
    *index_block = cur_index_block;
    *index_offset = cur_offset;
    *data_block = cur_data_block;
    return offset * 2048 * skip;
}

// The data position and size word of block index of the file.
int read_blocklist(inode *in, int index, u64 *block)
{
    // Returns the size word with its flag, 0 for a hole, or a negative error.
    u64 start;
    int offset;
    u32 size;
    int res = fill_meta_index(in, index, &start, &offset, block);
    if (res < 0)
        return res;
    // The nearest point may lie before the block, so the sizes in between are read and summed. The
    // cursor then stands on the word for index itself.
    if (res < index) {
        s64 sum;
        int err = read_indexes(in->i_sb, index - res, &start, &offset, &sum);
        if (err < 0)
            return err;
        *block += (u64)sum;
    }
    int err = squashfs_metadata_read(in->i_sb, &size, &start, &offset, sizeof(size));
    if (err < 0)
        return err;
    size = le32_to_cpu(size);
    if (SQUASHFS_BLOCK_DAMAGED(size))
        return -EIO;
    return (int)size;
}

void page_zero(page *pg)
{
    pagefault_disable();
    memset(page_address(pg), 0, PAGE_SIZE);
    pagefault_enable();
}

} // namespace

// Reads n size words at the cursor, leaves the cursor behind them and gives the sum of the stored
// sizes. *sum is written on success alone.
int read_indexes(super_block *sb, int n, u64 *start_block, int *offset, s64 *sum)
{
    int err, i;
    s64 block = 0;
    u32 *blist = static_cast<u32 *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (blist == nullptr) {
        ERROR("read_indexes: Failed to allocate block_list\n");
        return -ENOMEM;
    }
    while (n) {
        // One buffer page at a time: with 4096-byte pages it holds 1024 words, so 2048 blocks take
        // two rounds.
        int blocks = min(n, (int)(PAGE_SIZE >> 2));
        err = squashfs_metadata_read(sb, blist, start_block, offset, blocks << 2);
        if (err < 0) {
            ERROR("read_indexes: reading block [%llx:%x]\n", (unsigned long long)*start_block, *offset);
            goto failure;
        }
        for (i = 0; i < blocks; i++) {
            u32 size = le32_to_cpu(blist[i]);
            if (SQUASHFS_BLOCK_DAMAGED(size)) {
                err = -EIO;
                goto failure;
            }
            // The flag is not part of the size, and a hole adds 0.
            block += SQUASHFS_COMPRESSED_SIZE_BLOCK(size);
        }
        n -= blocks;
    }
    kfree(blist);
    *sum = block;
    return 0;

failure:
    kfree(blist);
    return err;
}

// Fills a locked page with avail bytes and zeros after them, and leaves unlocking to the caller.
// With avail 0 the buffer may be null, because squashfs_entry_copy_out returns before touching it.
void squashfs_page_fill(page *pg, squashfs_cache_entry *buffer, int offset, int avail)
{
    int copied;
    pagefault_disable();
    void *pageaddr = page_address(pg);
    copied = squashfs_entry_copy_out(pageaddr, buffer, offset, avail);
    memset(static_cast<u8 *>(pageaddr) + copied, 0, PAGE_SIZE - (size_t)copied);
    pagefault_enable();
    flush_dcache_page(pg);
    // A copy shorter than promised means the entry ended early, so the page is marked as failed.
    if (copied == avail)
        SetPageFlag(pg, PG_uptodate);
    else
        SetPageFlag(pg, PG_error);
}

// Spreads a cached block, or zeros for a null buffer, over the pages of the block that holds pg.
// It unlocks pg, so the caller must not touch the page's state afterwards.
void squashfs_block_to_pages(page *pg, squashfs_cache_entry *buffer, int bytes, int offset)
{
    inode *in = page_file_mapping_of(pg->mapping)->host;
    squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
    // With 128 KiB blocks and 4 KiB pages the mask is 31, so page 40 belongs to pages 32 to 63.
    int i, mask = (1 << (msblk->block_log - PAGE_SHIFT)) - 1;
    int start_index = (int)(pg->index & ~(unsigned long)mask), end_index = start_index | mask;

    for (i = start_index; i <= end_index && bytes > 0; i++, bytes -= (int)PAGE_SIZE, offset += (int)PAGE_SIZE) {
        page *push_page;
        int avail = buffer ? min(bytes, (int)PAGE_SIZE) : 0;
        push_page = (i == (int)pg->index) ? pg : grab_nowait(page_file_mapping_of(pg->mapping), (unsigned long)i);
        // The neighbours are filled as a bonus; one that cannot be had now is read when someone
        // asks for it.
        if (!push_page)
            continue;
        if (!PageFlag(push_page, PG_uptodate))
            squashfs_page_fill(push_page, buffer, offset, avail);
        unlock_page(push_page);
        // The reference on pg belongs to the caller, those on the other pages were taken here.
        if (i != (int)pg->index)
            put_page(push_page);
    }
}

// Decodes a block into its pages. On 0 the pages held, target included, are filled and unlocked.
// On an error the target stays locked, for squashfs_file_readpage to mark and unlock.
int squashfs_block_direct_read(page *target_page, u64 block, int bsize, int expected)
{
    inode *in = page_file_mapping_of(target_page->mapping)->host;
    address_space *mapping = page_file_mapping_of(target_page->mapping);
    squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
    int file_end = (int)((in->i_size - 1) >> PAGE_SHIFT);
    int mask = (1 << (msblk->block_log - PAGE_SHIFT)) - 1;
    int start_index = (int)(target_page->index & ~(unsigned long)mask);
    int end_index = start_index | mask;
    int i, n, pages, bytes, res = -ENOMEM, missing_pages = 0;
    page **page_array;
    squashfs_page_sink *sink;
    void *pageaddr;

    // Pages past the end of the file are neither created nor filled.
    if (end_index > file_end)
        end_index = file_end;
    pages = end_index - start_index + 1;

    page_array = static_cast<page **>(kcalloc((size_t)pages, sizeof(void *), GFP_KERNEL));
    if (page_array == nullptr)
        return res;
    sink = squashfs_sink_pages(page_array, pages, 0);
    if (sink == nullptr)
        goto out;

    for (i = 0, n = start_index; n <= end_index; n++) {
        page_array[i] = (n == (int)target_page->index) ? target_page : grab_nowait(mapping, (unsigned long)n);
        if (page_array[i] == nullptr) {
            missing_pages++;
            i++;
            continue;
        }
        // A page that is already valid may be in use by readers, so it is left alone and its place
        // counted as missing.
        if (PageFlag(page_array[i], PG_uptodate)) {
            unlock_page(page_array[i]);
            put_page(page_array[i]);
            page_array[i] = nullptr;
            missing_pages++;
        }
        i++;
    }

    if (missing_pages) {
        // Someone else holds a page of this block: decode into the cache
        // and copy into the pages that were had.
        squashfs_cache_entry *buffer = squashfs_datablock_fetch(in->i_sb, block, bsize);
        res = buffer->error;
        if (res) {
            ERROR("Unable to read page, block %llx, size %x\n", (unsigned long long)block, bsize);
            squashfs_cache_release(buffer);
            goto mark_errored;
        }
        int offset = 0, left = expected;
        for (i = 0; i < pages; i++, left -= (int)PAGE_SIZE, offset += (int)PAGE_SIZE) {
            if (!page_array[i])
                continue;
            // Pages past the block's bytes get zeros: with expected 5000, the first gets 4096
            // bytes, the second 904 and later ones 0.
            squashfs_page_fill(page_array[i], buffer, offset, left > 0 ? min(left, (int)PAGE_SIZE) : 0);
            unlock_page(page_array[i]);
            if (page_array[i] != target_page)
                put_page(page_array[i]);
        }
        squashfs_cache_release(buffer);
        res = 0;
        goto out_sink;
    }

    res = squashfs_block_read(in->i_sb, block, bsize, nullptr, sink);
    if (res < 0)
        goto mark_errored;
    // The decoded size must match what the file size calls for; otherwise the pages would hold a
    // wrong tail.
    if (res != expected) {
        res = -EIO;
        goto mark_errored;
    }

    // The page may hold old memory past the data. For 5000 bytes, 904 belong to the last page and
    // its other 3192 are cleared.
    bytes = res % (int)PAGE_SIZE;
    if (bytes) {
        pageaddr = page_address(page_array[pages - 1]);
        memset(static_cast<u8 *>(pageaddr) + bytes, 0, PAGE_SIZE - (size_t)bytes);
    }
    // A block of fewer bytes than pages: the pages past it are zeros.
    for (i = (res + (int)PAGE_SIZE - 1) >> PAGE_SHIFT; i < pages; i++)
        memset(page_address(page_array[i]), 0, PAGE_SIZE);

    for (i = 0; i < pages; i++) {
        flush_dcache_page(page_array[i]);
        // Set before the unlock, since tasks waiting for the lock then test this flag.
        SetPageFlag(page_array[i], PG_uptodate);
        unlock_page(page_array[i]);
        if (page_array[i] != target_page)
            put_page(page_array[i]);
    }
    res = 0;
    goto out_sink;

mark_errored:
    for (i = 0; i < pages; i++) {
        // The target is skipped because the caller still has to finish it.
        if (page_array[i] == nullptr || page_array[i] == target_page)
            continue;
        flush_dcache_page(page_array[i]);
        SetPageFlag(page_array[i], PG_error);
        unlock_page(page_array[i]);
        put_page(page_array[i]);
    }

out_sink:
    squashfs_sink_free(sink);
out:
    kfree(page_array);
    return res;
}

int squashfs_file_readpage(file *, page *pg)
{
    inode *in = page_file_mapping_of(pg->mapping)->host;
    squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
    // With 128 KiB blocks and a file of 300000 bytes, blocks 0 and 1 are full, file_end is 2 and
    // the expected size there is 37856.
    int index = (int)(pg->index >> (msblk->block_log - PAGE_SHIFT));
    int file_end = (int)(in->i_size >> msblk->block_log);
    int expected = index == file_end ? (int)(in->i_size & (msblk->block_size - 1)) : (int)msblk->block_size;
    int res = 0;

    // A page wholly past the end of the file becomes a valid page of zeros.
    if ((s64)pg->index >= ((in->i_size + (s64)PAGE_SIZE - 1) >> PAGE_SHIFT))
        goto out;

    // A last partial block is in the block list when the inode has no fragment; otherwise the tail
    // shares a fragment block with others and is found by its offset there.
    if (index < file_end || squashfs_i(in)->fragment_block == SQUASHFS_INVALID_BLK) {
        u64 block = 0;
        res = read_blocklist(in, index, &block);
        if (res < 0)
            goto error_out;
        // A size word of 0 is a hole, with nothing on the device to read.
        if (res == 0)
            squashfs_block_to_pages(pg, nullptr, expected, 0);
        else
            res = squashfs_block_direct_read(pg, block, res, expected);
    } else {
        squashfs_cache_entry *buffer =
            squashfs_fragment_fetch(in->i_sb, squashfs_i(in)->fragment_block, squashfs_i(in)->fragment_size);
        res = buffer->error;
        if (res)
            ERROR("Unable to read page, block %llx, size %x\n", (unsigned long long)squashfs_i(in)->fragment_block,
                  squashfs_i(in)->fragment_size);
        else
            squashfs_block_to_pages(pg, buffer, expected, squashfs_i(in)->fragment_offset);
        squashfs_cache_release(buffer);
    }

    // The helpers have already unlocked the page, so it must not be touched here.
    if (!res)
        return 0;

error_out:
    // The failure is told through the page flag, not the return value. The page is still cleared,
    // so no old memory shows, and the set flag keeps it from being marked valid below.
    SetPageFlag(pg, PG_error);
out:
    page_zero(pg);
    flush_dcache_page(pg);
    if (!PageFlag(pg, PG_error))
        SetPageFlag(pg, PG_uptodate);
    unlock_page(pg);
    return 0;
}

const address_space_operations squashfs_aops = {
    .readpage = squashfs_file_readpage,
};

// Reads and mappings both go through the page cache, whose missing pages squashfs_file_readpage
// fills.
const file_operations squashfs_file_ops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_mmap,
};
