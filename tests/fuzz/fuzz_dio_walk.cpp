// Random run tables, extent tables and requests of any offset and
// alignment through the legacy block walk and the iomap bio actor, into a
// sink that records every bio and ends it at once. No two bios of a
// request cover one sector; the bytes done are the bytes sent plus those
// zeroed (cut at the size for reads), laid out from the buffer's start; a
// write sends zeros only to blocks the mapping called new or unwritten
// (and, for extents, to the rest of a last block past the end of file);
// every error is one the walks may give.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include "seam.h"
#undef EDEADLOCK
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/percpu.h>
#include <morvu/vmstat.h>
#include <morvu/backing-dev.h>
#include <morvu/bio.h>
#include <morvu/blkdev.h>
#include <morvu/blk-mq.h>
#include <morvu/direct-io.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/iomap.h>
#include <morvu/slab.h>
#include <morvu/uio.h>
#include <morvu/wait.h>
#include "../../block/blk.h"

struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}
void mark_zero_ok_checked(u64 disk_block, u64 count);
// A broken rule: which one, then the crash libFuzzer reports.
[[noreturn]] void broken(int line)
{
    fprintf(stderr, "fuzz_dio_walk: rule of line %d broken\n", line);
    abort();
}
#define BROKEN() broken(__LINE__)
// The buffer cache is not here: the walk's call for the blocks it was given
// new is checked instead.
void clean_bdev_aliases(block_device *, u64 block, u64 len) { mark_zero_ok_checked(block, len); }
extern unsigned long zero_pfn;

namespace {

void memory()
{
    constexpr size_t size = 32ul << 20;
    void *buf = aligned_alloc(1 << 22, size);
    if (!buf)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}

struct input {
    const uint8_t *p;
    size_t left;
    u32 byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    u32 word() { return byte() | byte() << 8; }
};

// --- The device and the sink -------------------------------------------------

request_queue queue;
backing_dev_info queue_bdi;
gendisk disk;
block_device bdev;
super_block sb;
inode file_inode_rec;
file filp;

constexpr unsigned max_sectors = 4096; // the device: 2 MiB
struct sink_state {
    bool covered[max_sectors];
    bool zero_ok[max_sectors]; // sectors of blocks new or unwritten in this request
    u64 data_bytes;
    bool write;
} sink;

void note_sectors(u64 sector, u32 len, bool zeros)
{
    // Every segment is whole sectors.
    if (len % 512)
        BROKEN();
    for (u32 s = 0; s < len / 512; s++) {
        const u64 at = sector + s;
        if (at >= max_sectors || sink.covered[at])
            BROKEN();
        sink.covered[at] = true;
        if (zeros && !sink.zero_ok[at])
            BROKEN();
    }
}

void record(bio *b)
{
    const bool write = op_is_write(b->opf);
    if (write != sink.write)
        BROKEN();
    const page *zero = pfn_to_page(zero_pfn);
    u64 sector = b->iter.sector;
    bio_vector bv;
    bio_iter it;
    bio_for_each_segment(bv, b, it) {
        const bool zeros = bv.page == zero;
        if (zeros && !write)
            BROKEN();
        note_sectors(sector, bv.len, zeros);
        if (!zeros) {
            sink.data_bytes += bv.len;
            if (!write)
                memset(static_cast<u8 *>(page_address(bv.page)) + bv.offset, 0x5a, bv.len);
        }
        sector += bv.len / 512;
    }
    b->status = blk_sts_ok;
    bio_endio(b);
}

void legacy_submit(bio *b, inode *, loff_t) { record(b); }

unsigned iomap_submit(inode *, iomap_mapping *, bio *b, loff_t)
{
    record(b);
    return 0;
}

constexpr iomap_dio_fs_ops dio_ops = {.end_io = nullptr, .submit_io = iomap_submit};

// --- The tables ---------------------------------------------------------------

constexpr unsigned max_rows = 12;
enum kind : u8 { k_mapped, k_hole, k_fresh, k_unwritten, k_new };

struct row {
    u64 first, count; // file blocks
    u64 disk;         // device blocks of the file's size
    kind k;
};
row rows[max_rows];
unsigned nrows;
unsigned blkbits;

void mark_zero_ok(u64 disk_block, u64 count)
{
    const u64 spb = 1ull << (blkbits - 9);
    for (u64 s = disk_block * spb; s < (disk_block + count) * spb && s < max_sectors; s++)
        sink.zero_ok[s] = true;
}

} // namespace

// Only blocks handed out new have stale buffers dropped.
void mark_zero_ok_checked(u64 disk_block, u64 count)
{
    const u64 spb = 1ull << (blkbits - 9);
    for (u64 s = disk_block * spb; s < (disk_block + count) * spb && s < max_sectors; s++)
        if (!sink.zero_ok[s])
            BROKEN();
}

namespace {

int get_block(inode *, u64 block, buffer_head *bh, int create)
{
    bh->b_bdev = &bdev;
    for (unsigned i = 0; i < nrows; i++) {
        row &r = rows[i];
        if (block < r.first || block >= r.first + r.count)
            continue;
        if (r.k == k_hole || (r.k == k_fresh && !create))
            return 0;
        if (r.k == k_fresh) {
            r.k = k_mapped;
            bh->b_state |= 1ul << bh_new;
            mark_zero_ok(r.disk, r.count);
        }
        bh->b_blocknr = r.disk + (block - r.first);
        bh->b_size = (u32)std::min<u64>(bh->b_size, (r.first + r.count - block) << blkbits);
        bh->b_state |= 1ul << bh_mapped;
        if (i & 1)
            bh->b_state |= 1ul << bh_boundary;
        return 0;
    }
    return 0;
}

int extent_begin(inode *, loff_t pos, loff_t length, unsigned flags, iomap_mapping *map, iomap_mapping *)
{
    map->bdev = &bdev;
    const u64 block = (u64)pos >> blkbits;
    for (unsigned i = 0; i < nrows; i++) {
        const row &r = rows[i];
        if (block < r.first || block >= r.first + r.count)
            continue;
        map->offset = (loff_t)(r.first << blkbits);
        map->length = r.count << blkbits;
        map->addr = r.disk << blkbits;
        switch (r.k) {
        case k_hole:
        case k_fresh:
            map->type = IOMAP_HOLE;
            map->addr = IOMAP_NULL_ADDR;
            break;
        case k_unwritten:
            map->type = IOMAP_UNWRITTEN;
            break;
        case k_new: // allocated for this write; a read sees it mapped
            map->type = IOMAP_MAPPED;
            if (flags & IOMAP_WRITE)
                map->flags = IOMAP_F_NEW;
            break;
        default:
            map->type = IOMAP_MAPPED;
        }
        return 0;
    }
    map->offset = pos;
    map->length = (u64)length;
    map->type = IOMAP_HOLE;
    map->addr = IOMAP_NULL_ADDR;
    return 0;
}

constexpr iomap_fs_ops extent_ops = {.iomap_begin = extent_begin, .iomap_end = nullptr};

// Rows cover file blocks 0 to the end one after another; their device
// blocks never overlap.
void build_rows(input &in, bool extents)
{
    blkbits = 9 + in.byte() % 4;
    nrows = 1 + in.byte() % max_rows;
    u64 block = 0, disk_at = 1 + in.byte() % 8;
    const u64 disk_blocks = (max_sectors * 512ull) >> blkbits;
    for (unsigned i = 0; i < nrows; i++) {
        row &r = rows[i];
        r.first = block;
        r.count = 1 + in.byte() % 6;
        const u32 k = in.byte() % (extents ? 5 : 3);
        r.k = extents ? (kind[]){k_mapped, k_hole, k_unwritten, k_new, k_mapped}[k]
                      : (kind[]){k_mapped, k_hole, k_fresh}[k];
        r.disk = disk_at;
        disk_at += r.count + in.byte() % 3;
        if (disk_at > disk_blocks)
            r.k = k_hole;
        if (extents && (r.k == k_unwritten || r.k == k_new))
            mark_zero_ok(r.disk, r.count);
        block += r.count;
    }
}

// --- One request ----------------------------------------------------------------

constexpr unsigned max_pages = 6;
page *pages[max_pages];

ssize_t run(input &in, bool extents)
{
    memset(&sink, 0, sizeof(sink));
    build_rows(in, extents);
    const u64 file_bytes = (rows[nrows - 1].first + rows[nrows - 1].count) << blkbits;
    file_inode_rec.i_blkbits = blkbits;
    file_inode_rec.i_size = (loff_t)(in.word() % (file_bytes + 1024));
    sink.write = in.byte() & 1;
    // Offsets in sectors mostly, now and then anything.
    const u32 how = in.byte();
    loff_t pos = (loff_t)(in.word() % (file_bytes + 2048));
    if (how & 1)
        pos &= ~(loff_t)511;
    if (how & 2)
        pos &= ~(((loff_t)1 << blkbits) - 1);
    bvec vec[max_pages];
    unsigned nvec = 1 + in.byte() % max_pages;
    size_t count = 0;
    for (unsigned i = 0; i < nvec; i++) {
        u32 off = in.word() % 4096, len = in.word() % 4097;
        if (how & 4) {
            off &= ~511u;
            len &= ~511u;
        }
        if (off + len > 4096)
            len = 4096 - off;
        if (!len)
            len = 4096 - off;
        vec[i] = {pages[i], len, off};
        memset(page_address(pages[i]), 0xa5, 4096);
        count += len;
    }
    iov_iter it;
    iov_iter_bvec(&it, sink.write ? ITER_SOURCE : ITER_DEST, vec, nvec, count);
    kiocb iocb{};
    iocb.ki_filp = &filp;
    iocb.ki_pos = pos;
    iocb.ki_flags = iocb_direct | (sink.write ? iocb_write : 0);
    // An extent write that ends at or past the size zeroes the rest of its
    // last block, whatever the extent: those bytes lie past the end of file.
    const loff_t end = pos + (loff_t)count;
    const u64 bmask = (1ull << blkbits) - 1;
    if (extents && sink.write && end >= file_inode_rec.i_size && ((u64)end & bmask)) {
        const u64 blk = (u64)end >> blkbits;
        for (unsigned i = 0; i < nrows; i++)
            if (blk >= rows[i].first && blk < rows[i].first + rows[i].count) {
                const u64 block_at = (rows[i].disk + blk - rows[i].first) << blkbits;
                for (u64 sct = (block_at + ((u64)end & bmask)) >> 9; sct < (block_at + bmask + 1) >> 9; sct++)
                    if (sct < max_sectors)
                        sink.zero_ok[sct] = true;
            }
    }
    ssize_t got;
    if (extents)
        got = iomap_dio_rw(&iocb, &it, &extent_ops, &dio_ops, true);
    else
        got = __blockdev_direct_IO(&iocb, &file_inode_rec, &bdev, &it, get_block, nullptr, legacy_submit,
                                   (in.byte() & 1) ? dio_flag_locking : 0);
    if (got < 0) {
        static const int allowed[] = {-EINVAL, -EIO, -ENOMEM};
        bool ok = false;
        for (int e : allowed)
            ok |= got == e;
        if (!ok)
            BROKEN();
        return got;
    }
    if ((size_t)got > count)
        BROKEN();
    // What the request's buffer shows: data from the sink, zeros the walk
    // wrote itself, untouched bytes.
    u64 sent = 0, zeroed = 0, prefix = 0;
    bool touched_end = false;
    for (unsigned i = 0; i < nvec; i++) {
        const u8 *p = static_cast<const u8 *>(page_address(vec[i].page)) + vec[i].offset;
        for (u32 j = 0; j < vec[i].len; j++) {
            const u8 c = p[j];
            if (sink.write) {
                if (c != 0xa5)
                    BROKEN(); // a write never changes its source
                continue;
            }
            if (c == 0xa5) {
                touched_end = true;
                continue;
            }
            if (touched_end)
                BROKEN(); // the walk fills the buffer from its start, without gaps
            if (c == 0x5a)
                sent++;
            else if (c == 0)
                zeroed++;
            else
                BROKEN();
            prefix++;
        }
    }
    if (sink.write) {
        if ((u64)got != sink.data_bytes)
            BROKEN();
        return got;
    }
    if (sent != sink.data_bytes)
        BROKEN();
    const u64 left = file_inode_rec.i_size > pos ? (u64)(file_inode_rec.i_size - pos) : 0;
    if ((u64)got != std::min<u64>(prefix, left))
        BROKEN();
    (void)zeroed;
    return got;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory();
    bit_wait_table_init();
    if (bio_init_caches() || dio_cache_init())
        abort();
    page *zero = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!zero)
        abort();
    zero_pfn = page_to_pfn(zero);
    for (page *&pg : pages) {
        pg = alloc_page(GFP_KERNEL);
        if (!pg)
            abort();
    }
    blk_set_default_limits(&queue.limits);
    queue.backing_dev = &queue_bdi;
    disk.queue = &queue;
    bdev.bd_disk = &disk;
    sb.s_bdev = &bdev;
    file_inode_rec.i_sb = &sb;
    file_inode_rec.i_mapping = &file_inode_rec.i_data;
    file_inode_rec.i_data.host = &file_inode_rec;
    xa_init(&file_inode_rec.i_data.i_pages);
    init_rwsem(&file_inode_rec.i_rwsem);
    atomic_set(&file_inode_rec.i_dio_count, 0);
    filp.f_inode = &file_inode_rec;
    filp.f_pagecache = &file_inode_rec.i_data;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in = {data, size};
    const bool extents = in.byte() & 1;
    (void)run(in, extents);
    return 0;
}
