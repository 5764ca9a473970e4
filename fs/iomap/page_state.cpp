// Block-level up-to-date state of page-cache pages that hold several file
// blocks, the narrowing of a read to the blocks still missing, and the
// merging of adjacent writeback extents.
#include <morvu/iomap.h>
#include <morvu/bug.h>
#include <morvu/fs.h>
#include <morvu/list_sort.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/slab.h>

namespace {

// Tracks which blocks of a page hold valid data, in a bitmap attached to the page's private field,
// and joins neighbouring writeback extents. iomap_page_state_create attaches the state,
// iomap_set_range_uptodate fills in bits until the page flag can be set, and iomap_page_release
// detaches and frees it. The read helpers consult the bits to find blocks that need no I/O.
// Separately, iomap_sort_ioends puts extents in file order, so that iomap_ioend_try_merge meets
// adjacent ones one after the other.
unsigned blocks_per_page(const inode *in) { return PAGE_SIZE >> in->i_blkbits; }

bool bitmap_full(const iomap_page_state *iop, unsigned nr)
{
    // Eight blocks give the mask 0xff. Shifting by the full word width is undefined, so that case
    // uses ~0ul.
    const unsigned long all = nr >= 8 * sizeof(unsigned long) ? ~0ul : (1ul << nr) - 1;
    return (iop->uptodate[0] & all) == all;
}

bool block_uptodate(const iomap_page_state *iop, unsigned i) { return (iop->uptodate[0] >> i) & 1; }

inode *page_host(page *pg) { return static_cast<address_space *>(pg->mapping)->host; }

} // namespace

iomap_page_state *iomap_page_state_of(page *pg)
{
    return PageFlag(pg, PG_private) ? reinterpret_cast<iomap_page_state *>(pg->private_) : nullptr;
}

// Pages of one block need no state: the page flag stands for the block.
iomap_page_state *iomap_page_state_create(inode *in, page *pg)
{
    iomap_page_state *iop = iomap_page_state_of(pg);
    const unsigned nr = blocks_per_page(in);
    if (iop || nr <= 1)
        return iop;
    // GFP_NOFS keeps the allocation from re-entering the file system, and __GFP_NOFAIL is why the
    // result isn't checked.
    iop = static_cast<iomap_page_state *>(kzalloc(sizeof(*iop), GFP_NOFS | __GFP_NOFAIL));
    atomic_set(&iop->read_bytes_pending, 0);
    atomic_set(&iop->write_bytes_pending, 0);
    spin_lock_init(&iop->uptodate_lock);
    // The page flag already vouches for the whole page; with empty bits, iomap_page_release would
    // warn that the two disagree.
    if (PageFlag(pg, PG_uptodate))
        iop->uptodate[0] = nr >= 8 * sizeof(unsigned long) ? ~0ul : (1ul << nr) - 1;
    // The attached state holds a page reference, which iomap_page_release gives back.
    get_page(pg);
    pg->private_ = reinterpret_cast<unsigned long>(iop);
    SetPageFlag(pg, PG_private);
    return iop;
}

void iomap_page_release(page *pg)
{
    iomap_page_state *iop = iomap_page_state_of(pg);
    if (!iop)
        return;
    const unsigned nr = blocks_per_page(page_host(pg));
    // Bytes still pending would mean that I/O in progress may yet use the state freed below.
    WARN_ON_ONCE(atomic_read(&iop->read_bytes_pending));
    WARN_ON_ONCE(atomic_read(&iop->write_bytes_pending));
    WARN_ON_ONCE(bitmap_full(iop, nr) != PageFlag(pg, PG_uptodate));
    ClearPageFlag(pg, PG_private);
    pg->private_ = 0;
    put_page(pg);
    kfree(iop);
}

void iomap_set_range_uptodate(page *pg, unsigned off, unsigned len)
{
    // A zero length has to leave here, because off + len - 1 would wrap at offset 0.
    if (PageFlag(pg, PG_error) || !len)
        return;
    iomap_page_state *iop = iomap_page_state_of(pg);
    if (!iop) {
        SetPageFlag(pg, PG_uptodate);
        return;
    }
    inode *in = page_host(pg);
    const unsigned first = off >> in->i_blkbits, last = (off + len - 1) >> in->i_blkbits;
    bool full;
    {
        // Reads of different blocks may finish together and share this word. Setting and testing
        // under one lock ensures that the update which completes it sees it full.
        spin_lock_irqsave_guard g(&iop->uptodate_lock);
        for (unsigned i = first; i <= last; i++)
            iop->uptodate[0] |= 1ul << i;
        full = bitmap_full(iop, blocks_per_page(in));
    }
    if (full)
        SetPageFlag(pg, PG_uptodate);
}

// Narrows [*pos, *pos + length) inside one page to the blocks that still
// need reading: leading up-to-date blocks are skipped (and *pos moves past
// them), the count stops before the next up-to-date block, and blocks wholly
// after the one holding the file's last byte are left out.
void iomap_adjust_read_range(inode *in, iomap_page_state *iop, loff_t *pos, loff_t length, unsigned *offp,
                             unsigned *lenp)
{
    const unsigned block_bits = in->i_blkbits;
    const unsigned block_size = 1u << block_bits;
    unsigned poff = (unsigned)(*pos & (PAGE_SIZE - 1));
    unsigned plen = (unsigned)min<loff_t>((loff_t)(PAGE_SIZE - poff), length);
    unsigned first = poff >> block_bits;
    unsigned last = (poff + plen - 1) >> block_bits;
    if (iop) {
        for (unsigned i = first; i <= last; i++) {
            if (!block_uptodate(iop, i))
                break;
            *pos += block_size;
            poff += block_size;
            plen = plen > block_size ? plen - block_size : 0;
            first++;
        }
        // Take 1024-byte blocks, a 4096-byte read from the page start, and blocks 0 and 3 up to
        // date. The first loop leaves poff 1024 and plen 3072; this one stops at i = 3 and cuts
        // plen to 3072 - 1024 = 2048.
        for (unsigned i = first; plen && i <= last; i++) {
            if (block_uptodate(iop, i)) {
                plen = (i << block_bits) - poff;
                last = i - 1;
                break;
            }
        }
    }
    const loff_t isize = in->i_size;
    if (plen && *pos <= isize && *pos + plen > isize) {
        // With 1024-byte blocks and isize 1500, end is block 1, so a 4096-byte read from 0 shrinks
        // to 2048. A range that starts after that block keeps its length.
        const unsigned end = (unsigned)((isize - 1) & (PAGE_SIZE - 1)) >> block_bits;
        if (first <= end && last > end)
            plen = ((end + 1) << block_bits) - poff;
    }
    *offp = poff;
    *lenp = plen;
}

int iomap_is_partially_uptodate(page *pg, unsigned long from, unsigned long count)
{
    iomap_page_state *iop = iomap_page_state_of(pg);
    // Without per-block state there is nothing finer than the page flag to go by, so the answer is
    // no.
    if (!iop || !count || from >= PAGE_SIZE)
        return 0;
    inode *in = page_host(pg);
    const unsigned long len = min(PAGE_SIZE - from, count);
    const unsigned first = (unsigned)(from >> in->i_blkbits);
    const unsigned last = (unsigned)((from + len - 1) >> in->i_blkbits);
    for (unsigned i = first; i <= last; i++) {
        if (!block_uptodate(iop, i))
            return 0;
    }
    return 1;
}

int iomap_releasepage(page *pg, gfp_t)
{
    // Such a page still has data to write or a write under way, so its state must stay.
    if (PageFlag(pg, PG_dirty) || PageFlag(pg, PG_writeback))
        return 0;
    iomap_page_release(pg);
    return 1;
}

// --- Writeback extents ----------------------------------------------------------

bool iomap_ioend_can_merge(iomap_wb_extent *ioend, iomap_wb_extent *next)
{
    if (ioend->io_bio->status != next->io_bio->status)
        return false;
    if ((ioend->io_flags & IOMAP_F_SHARED) != (next->io_flags & IOMAP_F_SHARED))
        return false;
    if ((ioend->io_type == IOMAP_UNWRITTEN) != (next->io_type == IOMAP_UNWRITTEN))
        return false;
    // An extent at 8192 of size 4096 accepts just a successor at 12288; a gap or an overlap
    // prevents the merge.
    return ioend->io_offset + (loff_t)ioend->io_size == next->io_offset;
}

void iomap_ioend_try_merge(iomap_wb_extent *ioend, list_head *more_ioends,
                           void (*merge_private)(iomap_wb_extent *ioend, list_head *more_ioends))
{
    // io_list becomes the head of the merged extents. It is reinitialised without being unlinked,
    // so the caller must have taken ioend off its list before.
    INIT_LIST_HEAD(&ioend->io_list);
    while (!list_empty(more_ioends)) {
        iomap_wb_extent *next = list_first_entry(more_ioends, iomap_wb_extent, io_list);
        // Stops at the first mismatch rather than searching on, so more_ioends should be sorted by
        // offset. The size grows with each merge, which lets the next neighbour match in turn.
        if (!iomap_ioend_can_merge(ioend, next))
            break;
        list_move_tail(&next->io_list, &ioend->io_list);
        ioend->io_size += next->io_size;
        if (next->io_private && merge_private)
            merge_private(ioend, &ioend->io_list);
    }
}

static int ioend_compare(void *, const list_head *a, const list_head *b)
{
    const loff_t oa = container_of(a, iomap_wb_extent, io_list)->io_offset;
    const loff_t ob = container_of(b, iomap_wb_extent, io_list)->io_offset;
    // Compared instead of subtracted, since a 64-bit difference could lose its sign when narrowed
    // to int.
    return oa < ob ? -1 : oa > ob ? 1 : 0;
}

void iomap_sort_ioends(list_head *ioend_list) { list_sort(nullptr, ioend_list, ioend_compare); }
