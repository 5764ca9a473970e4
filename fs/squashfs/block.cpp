// Reading metadata and data blocks from the device: the bio over the
// device blocks that cover a range, and the copy or decode into a sink.
#include "squashfs.h"
#include <morvu/bio.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Walks a bio's bytes page by page, vectors that span pages included.
struct bio_page_walk {
    // The walk borrows the bio: it takes no reference, so bio_release must come after the last
    // piece has been used.
    bio *b;
    unsigned idx = 0;
    unsigned done = 0;
    // The next piece: false when the bio has no more.
    bool next(u8 **addr, int *len)
    {
        // Steps over vectors that are used up or empty, so a piece is at least one byte long.
        while (idx < b->vcnt && done >= b->vecs[idx].len) {
            idx++;
            done = 0;
        }
        if (idx >= b->vcnt)
            return false;
        const bio_vector &v = b->vecs[idx];
        // A vector may start past its first page and run over several. With 4096-byte pages,
        // offset 5000 and length 4000 give page 1, off 904 and a piece of 3192 bytes; the next
        // call returns the other 808.
        unsigned off = v.offset + done;
        page *pg = v.page + (off >> PAGE_SHIFT);
        off &= PAGE_SIZE - 1;
        unsigned n = min((unsigned)PAGE_SIZE - off, v.len - done);
        *addr = static_cast<u8 *>(page_address(pg)) + off;
        *len = (int)n;
        done += n;
        return true;
    }
};

void bio_release(bio *b)
{
    // The pages go first because the list of them lives in the bio.
    bio_free_pages(b);
    bio_put(b);
}

} // namespace

// Size in bytes, from counts of 512-byte sectors: the partition's when one is mounted, else the
// whole disk's, and 0 without a disk.
u64 squashfs_device_size(super_block *sb)
{
    block_device *bdev = sb->s_bdev;
    if (bdev->bd_part && bdev->bd_partno)
        return bdev->bd_part->nr_sects << 9;
    return bdev->bd_disk ? get_capacity(bdev->bd_disk) << 9 : 0;
}

// Reads the range widened to whole device blocks and waits for it. On success the caller owns the
// bio and must release it; on failure neither output is written.
int squashfs_device_range_read(super_block *sb, u64 index, int length, bio **biop, int *block_offset)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    const u64 bsize = (u64)msblk->devblksize;
    // The masks need a power-of-two block size. With 1024-byte blocks and 4096-byte pages, index
    // 7000 and length 3000 read bytes 6144 to 10240: blk is 6, offset 2048, two pages, and
    // *block_offset becomes 856.
    const u64 read_start = index & ~(bsize - 1);
    const u64 read_end = (index + (u64)length + bsize - 1) & ~(bsize - 1);
    const u64 blk = read_start >> msblk->devblksize_log2;
    int offset = (int)(read_start - (index & ~(u64)(PAGE_SIZE - 1)));
    int total_len = (int)(read_end - read_start);
    const int page_count = (int)(((unsigned)total_len + (unsigned)offset + PAGE_SIZE - 1) >> PAGE_SHIFT);

    // The shared set serves sizes up to bio_max_vecs; a larger bio is allocated without it.
    bio *b = bio_alloc_bioset(GFP_NOIO, (unsigned)page_count, page_count <= (int)bio_max_vecs ? &fs_bio_set : nullptr);
    if (!b)
        return -ENOMEM;
    bio_set_device(b, sb->s_bdev);
    b->opf = req_op_read;
    b->iter.sector = blk * (bsize >> 9);

    int err = 0;
    for (int i = 0; i < page_count; i++) {
        unsigned len = min((unsigned)total_len, (unsigned)(PAGE_SIZE - (unsigned)offset));
        page *pg = alloc_page(GFP_NOIO);
        if (!pg) {
            err = -ENOMEM;
            break;
        }
        // A page that was not added is not in the bio's list, so bio_release would miss it and it
        // is put here.
        if (!bio_add_page(b, pg, len, (unsigned)offset)) {
            put_page(pg);
            err = -EIO;
            break;
        }
        // The first page alone may start inside the page; later ones are filled from byte 0.
        offset = 0;
        total_len -= (int)len;
    }
    if (!err)
        err = submit_bio_wait(b);
    if (err) {
        bio_release(b);
        return err;
    }
    *block_offset = (int)(index & (bsize - 1));
    *biop = b;
    return 0;
}

// A nonzero length is a data block's size word, flag included; zero means metadata, whose size
// stands in the two bytes at index. Returns the bytes put into the sink or a negative error.
int squashfs_block_read(super_block *sb, u64 index, int length, u64 *next_index, squashfs_page_sink *sink)
{
    squashfs_sb_info *msblk = squashfs_sb(sb);
    bio *b = nullptr;
    int compressed, res, offset;

    if (length) {
        // The flag has to be taken before the next line strips it from length.
        compressed = SQUASHFS_COMPRESSED_BLOCK((u32)length);
        length = (int)SQUASHFS_COMPRESSED_SIZE_BLOCK((u32)length);
        if (length < 0)
            return -EIO;
    } else {
        // Metadata: the length word first, which may straddle a page.
        if (index + 2 > (u64)msblk->bytes_used) {
            res = -EIO;
            goto out;
        }
        res = squashfs_device_range_read(sb, index, 2, &b, &offset);
        if (res)
            goto out;
        u8 word[2];
        int got = 0;
        {
            bio_page_walk w{b};
            u8 *addr;
            int n, skip = offset;
            while (got < 2 && w.next(&addr, &n)) {
                // skip counts from the start of the bio, so whole pieces before the word are
                // passed over. If the word's first byte ends a page, got is 1 after that piece and
                // the next one supplies the second byte.
                if (skip >= n) {
                    skip -= n;
                    continue;
                }
                while (skip < n && got < 2)
                    word[got++] = addr[skip++];
                skip = 0;
            }
        }
        bio_release(b);
        b = nullptr;
        if (got < 2) {
            WARN_ONCE(1, "squashfs: length word past the bio\n");
            res = -EIO;
            goto out;
        }
        // Low byte first: 0x34 and 0x12 make 0x1234. The flag is again read before it is stripped.
        length = word[0] | word[1] << 8;
        compressed = SQUASHFS_COMPRESSED((u32)length);
        length = (int)SQUASHFS_COMPRESSED_SIZE((u32)length);
        index += 2;
    }
    // Checked before the read, so a damaged size can neither overrun the sink nor reach past the
    // image.
    if (length > sink->length || index + (u64)length > (u64)msblk->bytes_used) {
        res = -EIO;
        goto out;
    }
    if (next_index)
        *next_index = index + (u64)length;

    res = squashfs_device_range_read(sb, index, length, &b, &offset);
    if (res)
        goto out;

    if (compressed) {
        // Until the mount has made its stream, stored blocks are the only ones that can be read.
        if (!msblk->stream) {
            res = -EIO;
            goto out_free_bio;
        }
        res = squashfs_decompress_block(msblk, b, offset, length, sink);
    } else {
        bio_page_walk w{b};
        u8 *in;
        int avail;
        int copied = 0, sink_off = 0;
        u8 *out = static_cast<u8 *>(sink_first(sink));
        if (!w.next(&in, &avail)) {
            sink_finish(sink);
            WARN_ONCE(1, "squashfs: stored block without pages\n");
            res = 0;
            goto out_free_bio;
        }
        // Skip to the block's first byte.
        while (offset >= avail) {
            offset -= avail;
            if (!w.next(&in, &avail)) {
                // The subtraction below then leaves avail at zero or less, so the copy loop does
                // not run.
                avail = 0;
                break;
            }
        }
        in += offset;
        avail -= offset;
        while (copied < length && out && avail > 0) {
            // A run ends with the input piece, the output page or the block, whichever comes
            // first. In the 7000/3000 example the first piece has 2048 - 856 = 1192 bytes left,
            // and the second gives the remaining 1808.
            int n = min(min(avail, (int)PAGE_SIZE - sink_off), length - copied);
            memcpy(out + sink_off, in, (size_t)n);
            copied += n;
            sink_off += n;
            in += n;
            avail -= n;
            if (sink_off == (int)PAGE_SIZE) {
                out = static_cast<u8 *>(sink_next(sink));
                sink_off = 0;
            }
            if (!avail && !w.next(&in, &avail))
                break;
        }
        sink_finish(sink);
        // May be less than length if the sink or the bio ran out; callers that need the full size
        // compare it.
        res = copied;
    }

out_free_bio:
    bio_release(b);
out:
    if (res < 0)
        ERROR("Failed to read block 0x%llx: %d\n", (unsigned long long)index, res);
    return res;
}
