// Buffer heads: the block pieces of page-cache pages, the block lookups of
// the device cache with its LRU, single-buffer I/O, dirtying and the lists
// of metadata buffers an inode keeps, and the page operations built on them.
#include <morvu/buffer_head.h>
#include <morvu/bio.h>
#include <morvu/bitops.h>
#include <morvu/mm_util.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/cpuhotplug.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/mmap.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/wait.h>
#include <morvu/writeback.h>

namespace {

// Ties blocks of block devices to pieces of page-cache pages and moves them between memory and
// disk. A page's buffers form a ring through b_this_page, reached from the page's private word. A
// block lookup tries the LRU, then the device's page cache, and then puts new buffers on the page
// and looks again. For I/O a buffer is locked, given a b_end_io and submitted, and that handler
// unlocks it. The page operations mark all their buffers async before submitting, so that the last
// completion ends the read or the write-back of the whole page.
constinit kmem_cache *bh_cachep;
constinit unsigned long bh_limit;
constinit unsigned long bh_live;   // one processor: the per-CPU count is one word
constinit unsigned bh_events;

constexpr unsigned bh_lru_size = 16;
// Empty slots of the LRU hold this record, which names no device, so no
// lookup matches it and the scan needs no test for an empty slot.
constexpr buffer_head bh_lru_none_record()
{
    buffer_head bh{};
    bh.b_blocknr = ~0ull;
    return bh;
}
// Insert, drop and the non-empty test compare a slot with this address before they release
// anything, so the record's count is left alone.
constinit buffer_head bh_lru_none = bh_lru_none_record();
struct bh_lru_slots {
    buffer_head *slot[bh_lru_size];
    constexpr bh_lru_slots() : slot{}
    {
        for (buffer_head *&s : slot)
            s = &bh_lru_none;
    }
};
constinit bh_lru_slots bh_lru;

void bh_count_event()
{
    // Events that find the counter at 0 to 4095 only step it. The one that finds 4096 resets it
    // and compares, so bh_over_limit can lag behind bh_live by 4096 allocations and frees.
    if (bh_events <= 4095) {
        bh_events++;
        return;
    }
    bh_events = 0;
    bh_over_limit = bh_live > bh_limit;
}

inline void *page_private_ptr(const page *pg) { return reinterpret_cast<void *>(pg->private_); }

void attach_page_buffers(page *pg, buffer_head *head)
{
    // The private pointer holds a page reference of its own, which detach_page_buffers gives back.
    // The flag is set last, when the pointer is already in place.
    get_page(pg);
    pg->private_ = reinterpret_cast<unsigned long>(head);
    SetPageFlag(pg, PG_private);
}

void detach_page_buffers(page *pg)
{
    ClearPageFlag(pg, PG_private);
    pg->private_ = 0;
    put_page(pg);
}

inline unsigned bh_offset(const buffer_head *bh)
{
    // b_data points into the page, so its low bits are the offset: with 4096-byte pages an address
    // ending in 0xc00 gives 3072.
    return (unsigned)(reinterpret_cast<unsigned long>(bh->b_data) & (PAGE_SIZE - 1));
}

} // namespace

constinit bool bh_over_limit;

bool page_has_buffers(const page *pg) { return PageFlag(pg, PG_private); }
buffer_head *page_buffers(page *pg)
{
    BUG_ON(!page_has_buffers(pg));
    return static_cast<buffer_head *>(page_private_ptr(pg));
}

// Records.

buffer_head *alloc_buffer_head(gfp_t gfp)
{
    auto *bh = static_cast<buffer_head *>(kmem_cache_alloc(bh_cachep, gfp | __GFP_ZERO));
    if (bh) {
        // A zeroed list head is not an empty one: it must point to itself, or the list_empty check
        // in free_buffer_head fails.
        INIT_LIST_HEAD(&bh->b_assoc_buffers);
        bh_live++;
        bh_count_event();
    }
    return bh;
}

void free_buffer_head(buffer_head *bh)
{
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kmem_cache_free(bh_cachep, bh);
    bh_live--;
    bh_count_event();
}

void set_bh_page(buffer_head *bh, page *pg, unsigned long offset)
{
    BUG_ON(offset >= PAGE_SIZE);
    bh->b_page = pg;
    bh->b_data = static_cast<char *>(page_address(pg)) + offset;
}

buffer_head *alloc_page_buffers(page *pg, unsigned long size, bool retry)
{
    gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT;
    if (retry)
        gfp |= __GFP_NOFAIL;
    buffer_head *head = nullptr;
    // Runs from the page's end to its start and pushes each buffer on the front, so the chain
    // comes out in rising offsets. In a 4096-byte page, size 1024 makes 3072, 2048, 1024 and 0,
    // and head is the one at 0. The chain ends in null; a caller that attaches it must close the
    // ring.
    long offset = (long)PAGE_SIZE;
    while ((offset -= (long)size) >= 0) {
        buffer_head *bh = alloc_buffer_head(gfp);
        if (!bh) {
            // Reached only when an allocation fails: the buffers made so far are freed, and the
            // page has not been changed.
            while (head) {
                buffer_head *next = head->b_this_page;
                free_buffer_head(head);
                head = next;
            }
            return nullptr;
        }
        bh->b_this_page = head;
        bh->b_blocknr = ~0ull;
        head = bh;
        bh->b_size = (u32)size;
        set_bh_page(bh, pg, (unsigned long)offset);
    }
    return head;
}

void create_empty_buffers(page *pg, unsigned long blocksize, unsigned long b_state)
{
    buffer_head *head = alloc_page_buffers(pg, blocksize, true);
    buffer_head *bh = head, *tail = nullptr;
    do {
        bh->b_state |= b_state;
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    // The ring is closed only here, since the loop above finds the tail by its null link.
    tail->b_this_page = head;
    // What the page knew as a whole must now stand in each buffer, or later walks would skip data
    // that needs writing or read the disk over valid data. It is done before the attach, so
    // whoever finds the ring finds it complete.
    if (PageFlag(pg, PG_uptodate) || PageFlag(pg, PG_dirty)) {
        bh = head;
        do {
            if (PageFlag(pg, PG_dirty))
                set_buffer_dirty(bh);
            if (PageFlag(pg, PG_uptodate))
                set_buffer_uptodate(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    attach_page_buffers(pg, head);
}

// b_state applies only to buffers made here; a ring already present keeps its states. The page
// lock keeps two tasks from each building a ring for the same page.
buffer_head *page_buffers_ensure(page *pg, inode *in, unsigned long b_state)
{
    BUG_ON(!PageLocked(pg));
    if (!page_has_buffers(pg))
        create_empty_buffers(pg, 1ul << in->i_blkbits, b_state);
    return page_buffers(pg);
}

// A page already referenced and active is where a touch would leave it:
// the repeat hit of a hot block skips the atomic update and the call.
void touch_buffer(buffer_head *bh)
{
    page *p = compound_head(bh->b_page);
    constexpr unsigned long hot = (1ul << PG_referenced) | (1ul << PG_active);
    if ((READ_ONCE(p->flags) & hot) == hot)
        return;
    mark_page_accessed(p);
}

// Locking and references.

void __lock_buffer(buffer_head *bh)
{
    (void)out_of_line_wait_on_bit_lock(&bh->b_state, bh_locked, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head *bh)
{
    clear_buffer_locked(bh);
    // Orders the cleared lock bit before the wake-up's look for waiters. Without it a task just
    // going to sleep could be missed and sleep on.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_bit(&bh->b_state, bh_locked);
}

void __wait_on_buffer(buffer_head *bh)
{
    (void)out_of_line_wait_on_bit(&bh->b_state, bh_locked, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void __brelse(buffer_head *bh)
{
    // A count of zero is reported and left as it is, so it does not fall below zero.
    if (atomic_read(&bh->b_count)) {
        put_bh(bh);
        return;
    }
    printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

void __bforget(buffer_head *bh)
{
    // Clearing the dirty bit drops contents that no one wants written. The buffer then leaves its
    // inode's list, and the caller's reference goes last.
    clear_buffer_dirty(bh);
    if (bh->b_assoc_map) {
        list_del_init(&bh->b_assoc_buffers);
        bh->b_assoc_map = nullptr;
    }
    __brelse(bh);
}

// The LRU of recently used buffers.

namespace {

// Puts bh in front and shifts the rest down. If bh was listed already, the shift ends at its old
// slot: inserting B into A B C gives B A C, and the list's one reference to B stays. Otherwise the
// last entry falls out and loses the list's reference.
void bh_lru_insert(buffer_head *bh)
{
    BUG_ON(irqs_disabled());
    buffer_head *evictee = bh;
    for (buffer_head *&slot : bh_lru.slot) {
        buffer_head *prev = slot;
        slot = evictee;
        evictee = prev;
        if (evictee == bh)
            return;
    }
    get_bh(bh);
    if (evictee != &bh_lru_none)
        __brelse(evictee);
}

// A hit moves to the front. The low word of the block number tells most
// buffers apart, so it is compared first.
inline buffer_head *bh_lru_find(block_device *bdev, u64 block, unsigned size)
{
    BUG_ON(irqs_disabled());
    buffer_head **slot = bh_lru.slot;
    buffer_head *bh;
    unsigned i;
#pragma GCC unroll 16
    for (i = 0; i < bh_lru_size; i++) {
        bh = slot[i];
        // Size and device count as much as the number: block 8 of 512 bytes and block 8 of 4096
        // bytes lie in different places on the disk.
        if ((u32)bh->b_blocknr == (u32)block && bh->b_bdev == bdev && bh->b_size == size &&
            bh->b_blocknr == block)
            goto hit;
    }
    return nullptr;
hit:
    // The slots before the hit move down one. The list's own reference moves along with the
    // buffer, so the get_bh below is for the caller alone.
    for (; i; i--)
        slot[i] = slot[i - 1];
    slot[0] = bh;
    get_bh(bh);
    return bh;
}

bool bh_lru_nonempty()
{
    for (buffer_head *bh : bh_lru.slot)
        if (bh != &bh_lru_none)
            return true;
    return false;
}

void bh_lru_drop_all()
{
    for (buffer_head *&bh : bh_lru.slot) {
        if (bh != &bh_lru_none)
            __brelse(bh);
        bh = &bh_lru_none;
    }
}

u64 bdev_end_block(block_device *bdev, unsigned size)
{
    // A size of zero gives the largest number, which in practice sets no end. Otherwise only whole
    // blocks count: 10000 bytes in blocks of 4096 give 2.
    const loff_t sz = bdev->bd_inode->i_size;
    if (!sz)
        return ~0ull;
    return (u64)sz >> __builtin_ctz(size);
}

buffer_head *__find_get_block_slow(block_device *bdev, u64 block)
{
    inode *bd_inode = bdev->bd_inode;
    address_space *mapping = bd_inode->i_mapping;
    // With 4096-byte pages and i_blkbits 10 there are four blocks to a page, so block 13 is looked
    // for on page 3.
    const unsigned long index = (unsigned long)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
    page *pg = pagecache_get_page(mapping, index, cache_get_accessed, 0);
    if (!pg)
        return nullptr;
    buffer_head *ret = nullptr;
    if (page_has_buffers(pg)) {
        buffer_head *head = page_buffers(pg), *bh = head;
        bool all_mapped = true;
        do {
            if (!buffer_mapped(bh))
                all_mapped = false;
            else if (bh->b_blocknr == block) {
                ret = bh;
                // Taken before put_page below: page_buffers_drop refuses a ring with a held
                // buffer, so this reference keeps the buffer once the page's is gone.
                get_bh(bh);
                break;
            }
            bh = bh->b_this_page;
        } while (bh != head);
        // An unmapped buffer on the page explains a miss. Only a page whose buffers are all
        // mapped, none of them to this block, is worth a message.
        if (!ret && all_mapped) {
            static ratelimit_state rs = RATELIMIT_STATE_INIT(100, 1);
            rs.flags |= RATELIMIT_MSG_ON_RELEASE;
            if (__ratelimit(&rs)) {
                char name[disk_name_len];
                printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, b_size=%zu, "
                       "device %s blocksize: %d\n",
                       (unsigned long long)block, (unsigned long long)head->b_blocknr, head->b_state,
                       (size_t)head->b_size, bdevname(bdev, name), 1 << bd_inode->i_blkbits);
            }
        }
    }
    put_page(pg);
    return ret;
}

// Numbers the unmapped buffers upward from the page's first block; mapped ones are passed over.
// Buffers at or past the device's end get a number but stay unmapped, so a lookup does not find
// them. The end is returned so that the caller can judge its own block.
u64 bh_init_page(page *pg, block_device *bdev, u64 block, unsigned size)
{
    buffer_head *head = page_buffers(pg), *bh = head;
    const bool uptodate = PageFlag(pg, PG_uptodate);
    const u64 end_block = bdev_end_block(bdev, size);
    do {
        if (!buffer_mapped(bh)) {
            bh->b_end_io = nullptr;
            bh->b_private = 0;
            bh->b_bdev = bdev;
            bh->b_blocknr = block;
            if (uptodate)
                set_buffer_uptodate(bh);
            if (block < end_block)
                set_buffer_mapped(bh);
        }
        block++;
        bh = bh->b_this_page;
    } while (bh != head);
    return end_block;
}

// Returns 1 when the page has buffers of this size and the block is on the device, -ENXIO when the
// block lies past the end, and 0 when buffers of another size could not be freed. The 0 tells
// getblk_slow to wait and try again.
int bh_grow_page(block_device *bdev, u64 block, unsigned long index, unsigned size, int sizebits, gfp_t gfp)
{
    inode *bd_inode = bdev->bd_inode;
    const gfp_t gfp_mask = (bd_inode->i_mapping->gfp_mask & ~__GFP_FS) | gfp | __GFP_NOFAIL;
    page *pg = pagecache_get_page(bd_inode->i_mapping, index, cache_get_lock | cache_get_accessed | cache_get_create,
                                  gfp_mask);
    BUG_ON(!pg || !PageLocked(pg));
    int ret = 0;
    if (page_has_buffers(pg)) {
        buffer_head *bh = page_buffers(pg);
        if (bh->b_size == size) {
            // Buffers of the right size can still be unmapped, for example after
            // block_invalidatepage, so they are set up again before the next lookup.
            const u64 end = bh_init_page(pg, bdev, (u64)index << sizebits, size);
            ret = block < end ? 1 : -ENXIO;
            goto done;
        }
        if (!try_to_free_buffers(pg))
            goto done;
    }
    {
        buffer_head *head = alloc_page_buffers(pg, size, true), *bh = head, *tail = head;
        while (bh) {
            tail = bh;
            bh = bh->b_this_page;
        }
        tail->b_this_page = head;
        attach_page_buffers(pg, head);
        const u64 end = bh_init_page(pg, bdev, (u64)index << sizebits, size);
        ret = block < end ? 1 : -ENXIO;
    }
done:
    unlock_page(pg);
    put_page(pg);
    return ret;
}

// Buffers of another size on the page are still held: the holder runs
// only if this task sleeps, so it waits a tick before looking again. The
// LRU's own references would keep them held after the holder lets go.
void bh_grow_wait()
{
    bh_lru_drop_all();
    set_current_state(TASK_UNINTERRUPTIBLE);
    (void)io_schedule_timeout(1);
}

int grow_buffers(block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
    int sizebits = 0;
    // Finds the blocks per page as a shift. Blocks of 512 bytes in a 4096-byte page give 3, so
    // block 100 is on page 12, whose first block is 96.
    while ((size << sizebits) < PAGE_SIZE)
        sizebits++;
    const u64 index = block >> sizebits;
    if (index >> 32) {
        char name[disk_name_len];
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", "grow_buffers",
               (unsigned long long)block, bdevname(bdev, name));
        return -EIO;
    }
    return bh_grow_page(bdev, block, (unsigned long)index, size, sizebits, gfp);
}

} // namespace

void invalidate_bh_lrus()
{
    if (bh_lru_nonempty())
        bh_lru_drop_all();
}

// The page-cache lookup behind an LRU miss, kept out of the hit's path.
static noinline buffer_head *find_get_block_miss(block_device *bdev, u64 block)
{
    buffer_head *bh = __find_get_block_slow(bdev, block);
    if (bh) {
        // The list takes its own reference, so the one from the slow lookup still belongs to the
        // caller.
        bh_lru_insert(bh);
        touch_buffer(bh);
    }
    return bh;
}

// Returns a buffer with a reference that the caller must drop, or null if the block is not cached.
// Nothing is read here, so the caller must still test uptodate before using the data.
__unguarded buffer_head *__find_get_block(block_device *bdev, u64 block, unsigned size)
{
    buffer_head *bh = bh_lru_find(bdev, block, size);
    if (unlikely(!bh))
        return find_get_block_miss(bdev, block);
    touch_buffer(bh);
    return bh;
}

static noinline buffer_head *getblk_slow(block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
    buffer_head *bh;
    // Valid sizes are powers of two from 512 to PAGE_SIZE that are also multiples of the logical
    // block size. With a logical size of 4096, a request for 1024 leaves 1024 & 4095 = 1024 and is
    // refused.
    const unsigned lbs = bdev_logical_block_size(bdev);
    // A size that is no power of two cannot tile a page.
    if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE || (size & (size - 1))) {
        printk(KERN_ERR "getblk(): invalid block size %d requested\n", (int)size);
        printk(KERN_ERR "logical block size: %d\n", (int)lbs);
        dump_stack();
        return nullptr;
    }
    // grow_buffers gives back no buffer and no reference, and the page can lose its new buffers
    // before they are looked up. So even after a 1 the loop searches again; it ends with a buffer
    // in hand or on a negative result.
    for (;;) {
        bh = __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        const int ret = grow_buffers(bdev, block, size, gfp);
        if (ret < 0)
            return nullptr;
        if (ret == 0)
            bh_grow_wait();
    }
}

buffer_head *__getblk_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
    buffer_head *bh = __find_get_block(bdev, block, size);
    if (likely(bh))
        return bh;
    return getblk_slow(bdev, block, size, gfp);
}

// Single-buffer I/O.

void buffer_io_error(buffer_head *bh, const char *msg)
{
    static ratelimit_state rs = RATELIMIT_STATE_INIT(500, 10);
    // The quiet test comes first, so buffers that print nothing do not use up the rate limit.
    if (buffer_quiet(bh) || !__ratelimit(&rs))
        return;
    char name[disk_name_len];
    printk(KERN_ERR "Buffer I/O error on dev %s, logical block %llu%s\n", bdevname(bh->b_bdev, name),
           (unsigned long long)bh->b_blocknr, msg);
}

// Leaves -EIO where a later sync may ask for it: in the page's mapping, in the mapping of the
// inode that listed the buffer, and in the device's super block. A file whose metadata sits in the
// device's cache would not learn of the loss from the first alone.
void mark_buffer_write_io_error(buffer_head *bh)
{
    set_buffer_write_io_error(bh);
    if (bh->b_page && bh->b_page->mapping) {
        auto *mapping = static_cast<address_space *>(bh->b_page->mapping);
        mapping_record_error(mapping, -EIO);
    }
    if (bh->b_assoc_map)
        mapping_record_error(bh->b_assoc_map, -EIO);
    if (bh->b_bdev && bh->b_bdev->bd_super)
        (void)errseq_set(&bh->b_bdev->bd_super->s_wb_err, -EIO);
}

// Needs a locked buffer and a reference taken for the I/O, and gives both back. The uptodate bit
// is settled before the unlock, because a waiter reads it as the result once it wakes.
void end_buffer_read_sync(buffer_head *bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
    put_bh(bh);
}

void end_buffer_write_sync(buffer_head *bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost sync page write");
        mark_buffer_write_io_error(bh);
        // This is how a failed write reaches __sync_dirty_buffer and sync_mapping_buffers: they
        // see no status, only the missing uptodate bit after their wait.
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

// Leaves the count alone, unlike end_buffer_read_sync, because nobh_write_begin takes no reference
// for the reads it submits on its private chain.
void bh_read_done_plain(buffer_head *bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

static void bh_end_bio(bio *b)
{
    auto *bh = static_cast<buffer_head *>(b->private_data);
    // Passed on before the handler runs, since buffer_io_error tests the quiet bit. The handler
    // wants 1 for success, so a bio status of zero is turned round.
    if (bio_flagged(b, bio_flag_quiet))
        set_buffer_quiet(bh);
    bh->b_end_io(bh, !b->status);
    bio_put(b);
}

// The buffer must come in locked; its completion handler does the unlock, and waiters take that as
// the end of the I/O. The 0 returned says only that the bio was handed over, and errors arrive
// through b_end_io.
int buffer_submit_wbc(unsigned op, unsigned op_flags, buffer_head *bh, u16 write_hint, writeback_control *)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_end_io);
    BUG_ON(buffer_delay(bh));
    BUG_ON(buffer_unwritten(bh));
    // Only a rewrite clears an earlier write error.
    if (test_set_buffer_req(bh) && op == req_op_write)
        clear_buffer_write_io_error(bh);
    bio *b = bio_alloc(GFP_NOIO, 1);
    // Sectors are 512 bytes: block 10 with a b_size of 4096 starts at sector 10 * 8 = 80.
    b->iter.sector = bh->b_blocknr * (bh->b_size >> 9);
    bio_set_device(b, bh->b_bdev);
    b->write_hint = write_hint;
    __bio_add_page(b, bh->b_page, bh->b_size, bh_offset(bh));
    BUG_ON(b->iter.size != bh->b_size);
    b->end_io = bh_end_bio;
    b->private_data = bh;
    u32 opf = op | op_flags;
    if (buffer_meta(bh))
        opf |= op_meta;
    if (buffer_prio(bh))
        opf |= op_prio;
    b->opf = opf;
    bio_clamp_to_device_end(b);
    (void)submit_bio(b);
    return 0;
}

int submit_bh(unsigned op, unsigned op_flags, buffer_head *bh) { return buffer_submit_wbc(op, op_flags, bh, 0, nullptr); }

// Passes over buffers that someone else has locked, clean ones on a write and up-to-date ones on a
// read. It neither waits nor reports, so a caller that needs the result must wait on the buffer
// and test uptodate itself.
void ll_rw_block(unsigned op, unsigned op_flags, int nr, buffer_head *bhs[])
{
    for (int i = 0; i < nr; i++) {
        buffer_head *bh = bhs[i];
        if (!trylock_buffer(bh))
            continue;
        if (op == req_op_write) {
            if (test_clear_buffer_dirty(bh)) {
                bh->b_end_io = end_buffer_write_sync;
                // The handler drops this reference, which lets the caller release its own while
                // the write is still running.
                get_bh(bh);
                (void)submit_bh(op, op_flags, bh);
                continue;
            }
        } else if (!buffer_uptodate(bh)) {
            bh->b_end_io = end_buffer_read_sync;
            get_bh(bh);
            (void)submit_bh(op, op_flags, bh);
            continue;
        }
        unlock_buffer(bh);
    }
}

buffer_head *__bread_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
    buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
    if (!bh || buffer_uptodate(bh))
        return bh;
    lock_buffer(bh);
    // Another task may have read the block while this one waited for the lock, so the test is made
    // again before a read is started.
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    // This one is for end_buffer_read_sync to drop. The caller's reference from the lookup stays,
    // and is released below only when the read failed.
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    (void)submit_bh(req_op_read, 0, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    __brelse(bh);
    return nullptr;
}

void __breadahead_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp)
{
    buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
    if (bh) {
        ll_rw_block(req_op_read, op_readahead, 1, &bh);
        __brelse(bh);
    }
}

void __breadahead(block_device *bdev, u64 block, unsigned size) { __breadahead_gfp(bdev, block, size, __GFP_MOVABLE); }

int bh_submit_read(buffer_head *bh)
{
    // Takes over the caller's lock: it is released on each way out, here or by the read handler.
    // The caller's reference is not touched.
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    (void)submit_bh(req_op_read, 0, bh);
    wait_on_buffer(bh);
    return buffer_uptodate(bh) ? 0 : -EIO;
}

// A return of 1 means valid contents and a buffer this call has not left locked. A return of 0
// leaves it locked, ready for the caller to start a read.
int bh_uptodate_or_lock(buffer_head *bh)
{
    if (buffer_uptodate(bh))
        return 1;
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 1;
    }
    return 0;
}

u64 generic_block_bmap(address_space *mapping, u64 block, get_block_fn get_block)
{
    inode *in = mapping->host;
    // A buffer on the stack receives the mapping. The result of get_block is dropped, so a hole or
    // an error that leaves b_blocknr alone comes back as block 0.
    buffer_head tmp = {};
    tmp.b_size = 1u << in->i_blkbits;
    INIT_LIST_HEAD(&tmp.b_assoc_buffers);
    (void)get_block(in, block, &tmp, 0);
    return tmp.b_blocknr;
}

// Called for blocks newly given to a file. The device's own cache may still hold dirty buffers for
// them from an earlier use, and a late write of those would land on top of the file's new data. So
// their dirty bits are cleared and any I/O in progress is waited for.
void clean_bdev_aliases(block_device *bdev, u64 block, u64 len)
{
    inode *bd_inode = bdev->bd_inode;
    address_space *bd_mapping = bd_inode->i_mapping;
    const unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
    unsigned long index = (unsigned long)(block >> shift);
    // The last page counts too: with four blocks to a page, block 6 and len 3 cover blocks 6 to 8,
    // which lie on pages 1 and 2.
    const unsigned long end = (unsigned long)((block + len - 1) >> shift);
    page *pages[16];
    while (index <= end) {
        const unsigned n = page_cache_pages_gather_range(bd_mapping, &index, end, 16, pages);
        if (!n)
            break;
        for (unsigned i = 0; i < n; i++) {
            page *pg = pages[i];
            // Looked at first without the lock, to pass bare pages cheaply, and again under it,
            // since the buffers can be freed in between.
            if (!page_has_buffers(pg))
                continue;
            lock_page(pg);
            if (page_has_buffers(pg)) {
                buffer_head *head = page_buffers(pg), *bh = head;
                do {
                    if (buffer_mapped(bh) && bh->b_blocknr >= block) {
                        if (bh->b_blocknr >= block + len)
                            break;
                        // The order matters: with the dirty bit gone first, no new write can start
                        // from it after the wait has ended.
                        clear_buffer_dirty(bh);
                        wait_on_buffer(bh);
                        clear_buffer_req(bh);
                    }
                    bh = bh->b_this_page;
                } while (bh != head);
            }
            unlock_page(pg);
        }
        for (unsigned i = 0; i < n; i++)
            put_page(pages[i]);
        cond_resched();
        // An index that has run over to zero would send the loop back to the first page.
        if (!index)
            break;
    }
}

void bdev_write_next_block(block_device *bdev, u64 block, unsigned size)
{
    buffer_head *bh = __find_get_block(bdev, block + 1, size);
    if (bh) {
        if (buffer_dirty(bh))
            ll_rw_block(req_op_write, 0, 1, &bh);
        put_bh(bh);
    }
}

// Dirtying.

void __set_page_dirty(page *pg, address_space *mapping, int warn)
{
    irq_save_guard irq;
    if (pg->mapping) {
        // mark_buffer_dirty passes 0, since one dirty block on a page not yet wholly read is
        // normal. A page dirtied as a whole ought to be up to date.
        WARN_ON_ONCE(warn && !PageFlag(pg, PG_uptodate));
        page_dirty_account(pg, mapping);
        XA_STATE(xas, &mapping->i_pages, pg->index);
        (void)xas_load(&xas);
        xas_set_mark(&xas, cache_tag_dirty);
    }
}

void mark_buffer_dirty(buffer_head *bh)
{
    WARN_ON_ONCE(!buffer_uptodate(bh));
    if (buffer_dirty(bh)) {
        // Puts the caller's change to the data before the second look at the bit. If the bit is
        // still set then, the write-back that later clears it also sees the new data, and nothing
        // more need be done.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (buffer_dirty(bh))
            return;
    }
    // Dirtiness travels upward once: only the task that sets the buffer's bit goes on to the page,
    // and only the one that sets the page's bit goes on to the mapping's tag and the inode.
    if (test_set_buffer_dirty(bh))
        return;
    page *pg = bh->b_page;
    address_space *mapping = nullptr;
    if (!test_and_set_bit(PG_dirty, &pg->flags)) {
        mapping = page_mapping(pg);
        if (mapping)
            __set_page_dirty(pg, mapping, 0);
    }
    if (mapping && mapping->host)
        __mark_inode_dirty(mapping->host, (int)ISTATE_DIRTY_PAGES);
}

int __set_page_dirty_buffers(page *pg)
{
    address_space *mapping = page_mapping(pg);
    if (unlikely(!mapping))
        return !test_and_set_bit(PG_dirty, &pg->flags);
    if (page_has_buffers(pg)) {
        buffer_head *head = page_buffers(pg), *bh = head;
        // Buffers first, then the page. __block_write_full_page writes only dirty buffers, so a
        // page marked ahead of them could be written back with nothing submitted, and the change
        // would be left behind on a clean page.
        do {
            set_buffer_dirty(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    const bool newly_dirty = !test_and_set_bit(PG_dirty, &pg->flags);
    if (newly_dirty) {
        __set_page_dirty(pg, mapping, 1);
        if (mapping->host)
            __mark_inode_dirty(mapping->host, (int)ISTATE_DIRTY_PAGES);
    }
    return newly_dirty;
}

void mark_buffer_dirty_inode(buffer_head *bh, inode *in)
{
    address_space *mapping = in->i_mapping;
    address_space *buffer_mapping = static_cast<address_space *>(bh->b_page->mapping);
    mark_buffer_dirty(bh);
    // The first buffer settles which mapping the inode's listed buffers live in; one from another
    // mapping is a BUG.
    if (!mapping->private_data)
        mapping->private_data = buffer_mapping;
    else
        BUG_ON(mapping->private_data != buffer_mapping);
    // b_assoc_map is set while the buffer is on a list, so a buffer dirtied again keeps its place
    // and is not listed twice.
    if (!bh->b_assoc_map) {
        list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
        bh->b_assoc_map = mapping;
    }
}

void bh_assoc_remove(buffer_head *bh)
{
    list_del_init(&bh->b_assoc_buffers);
    WARN_ON(!bh->b_assoc_map);
    bh->b_assoc_map = nullptr;
}

bool inode_buffers_listed(inode *in) { return !list_empty(&in->i_data.private_list); }

// Only takes the buffers off the list. Dirty ones stay dirty and are neither written nor freed
// here.
void invalidate_inode_buffers(inode *in)
{
    if (!inode_buffers_listed(in))
        return;
    list_head *list = &in->i_data.private_list;
    while (!list_empty(list))
        bh_assoc_remove(list_first_entry(list, buffer_head, b_assoc_buffers));
}

// Returns 1 once the list is empty, or 0 at the first dirty buffer; the clean ones ahead of it
// have then already left the list.
int inode_buffers_release(inode *in)
{
    if (!inode_buffers_listed(in))
        return 1;
    list_head *list = &in->i_data.private_list;
    while (!list_empty(list)) {
        buffer_head *bh = list_first_entry(list, buffer_head, b_assoc_buffers);
        if (buffer_dirty(bh))
            return 0;
        bh_assoc_remove(bh);
    }
    return 1;
}

void write_dirty_buffer(buffer_head *bh, unsigned op_flags)
{
    lock_buffer(bh);
    // The bit is tested and cleared under the buffer lock, so of two tasks that want to write the
    // same contents only one does. The write is not waited for, and its handler gives up the lock
    // and the reference.
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    (void)submit_bh(req_op_write, op_flags, bh);
}

int __sync_dirty_buffer(buffer_head *bh, unsigned op_flags)
{
    WARN_ON(atomic_read(&bh->b_count) < 1);
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    // The device may have gone: its buffers lost their mapping.
    if (!buffer_mapped(bh)) {
        unlock_buffer(bh);
        return -EIO;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    int ret = submit_bh(req_op_write, op_flags, bh);
    wait_on_buffer(bh);
    if (!ret && !buffer_uptodate(bh))
        ret = -EIO;
    return ret;
}

int sync_dirty_buffer(buffer_head *bh) { return __sync_dirty_buffer(bh, op_sync); }

static int bh_list_wait_locked(list_head *list)
{
    int err = 0;
// The wait can sleep and the list can change meanwhile, so the scan starts over from the tail
// after each one. No write is started here, and the buffers stay on the list.
again:
    list_head *p;
    for (p = list->prev; p != list; p = p->prev) {
        buffer_head *bh = list_entry(p, buffer_head, b_assoc_buffers);
        if (buffer_locked(bh)) {
            get_bh(bh);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                err = -EIO;
            __brelse(bh);
            goto again;
        }
    }
    return err;
}

int sync_mapping_buffers(address_space *mapping)
{
    if (!mapping->private_data || list_empty(&mapping->private_list))
        return 0;
    list_head *list = &mapping->private_list;
    // Works in two passes: the first moves dirty or locked buffers here and starts their writes,
    // the second waits for them. Buffers dirtied during the second pass go to the inode's list and
    // not to tmp, so they cannot prolong it.
    LIST_HEAD(tmp);
    task_plug plug;
    blk_start_plug(&plug);
    while (!list_empty(list)) {
        buffer_head *bh = list_first_entry(list, buffer_head, b_assoc_buffers);
        address_space *assoc = bh->b_assoc_map;
        bh_assoc_remove(bh);
        // Orders the cleared b_assoc_map before the look at the dirty bit. mark_buffer_dirty_inode
        // goes the other way, setting dirty and then reading the map, so at least one side sees
        // the other and a buffer dirtied just now is not lost from both lists.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_add(&bh->b_assoc_buffers, &tmp);
            bh->b_assoc_map = assoc;
            if (buffer_dirty(bh)) {
                get_bh(bh);
                write_dirty_buffer(bh, op_sync);
                __brelse(bh);
            }
        }
    }
    // Sends the gathered writes on their way before the second pass starts waiting for them.
    blk_finish_plug(&plug);
    int err = 0;
    while (!list_empty(&tmp)) {
        buffer_head *bh = list_entry(tmp.prev, buffer_head, b_assoc_buffers);
        get_bh(bh);
        address_space *assoc = bh->b_assoc_map;
        bh_assoc_remove(bh);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // Dirtied again while its write was under way: it returns to its inode's list, so that a
        // later sync still finds it.
        if (buffer_dirty(bh)) {
            list_add(&bh->b_assoc_buffers, &assoc->private_list);
            bh->b_assoc_map = assoc;
        }
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        __brelse(bh);
    }
    // Buffers put back or added meanwhile may be under a write started elsewhere, so those are
    // waited for too. An error from the second pass goes before one found here.
    const int err2 = bh_list_wait_locked(list);
    return err ? err : err2;
}

// Page completions.

void bh_async_read_done(buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_read(bh));
    page *pg = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        buffer_io_error(bh, ", async page read");
        SetPageFlag(pg, PG_error);
    }
    bool page_uptodate = true;
    {
        // Clearing this buffer's mark and scanning the ring must be one step. If two completions
        // ran into each other, both could find the ring finished and unlock the page twice.
        irq_save_guard irq;
        clear_buffer_async_read(bh);
        unlock_buffer(bh);
        buffer_head *tmp = bh;
        do {
            if (!buffer_uptodate(tmp))
                page_uptodate = false;
            if (buffer_async_read(tmp)) {
                BUG_ON(!buffer_locked(tmp));
                return;
            }
            tmp = tmp->b_this_page;
        } while (tmp != bh);
    }
    // Only the completion that finds no async mark left gets here, and by then each buffer's
    // uptodate bit is settled. An error on any of them has set PG_error, which keeps the page from
    // being marked up to date.
    if (page_uptodate && !PageFlag(pg, PG_error))
        SetPageFlag(pg, PG_uptodate);
    unlock_page(pg);
}

static void bh_async_read_done_io(buffer_head *bh, int uptodate) { bh_async_read_done(bh, uptodate); }

void end_buffer_async_write(buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_write(bh));
    page *pg = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost async page write");
        mark_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        SetPageFlag(pg, PG_error);
    }
    {
        irq_save_guard irq;
        clear_buffer_async_write(bh);
        unlock_buffer(bh);
        for (buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
            if (buffer_async_write(tmp)) {
                BUG_ON(!buffer_locked(tmp));
                return;
            }
        }
    }
    // The page lock plays no part here: __block_write_full_page gave it up after submitting, and
    // until now only PG_writeback has covered the page.
    end_page_writeback(pg);
}

static void bh_mark_async_write_with(buffer_head *bh, bh_end_io_t handler)
{
    bh->b_end_io = handler;
    set_buffer_async_write(bh);
}

void mark_buffer_async_write(buffer_head *bh)
{
    if (!buffer_async_write(bh))
        bh_mark_async_write_with(bh, end_buffer_async_write);
}

// Page reads and writes.

int block_read_full_page(page *pg, get_block_fn get_block)
{
    inode *in = static_cast<address_space *>(pg->mapping)->host;
    buffer_head *head = page_buffers_ensure(pg, in, 0);
    const unsigned blocksize = head->b_size;
    const unsigned bbits = (unsigned)__builtin_ctz(blocksize);
    u64 iblock = (u64)pg->index << (PAGE_SHIFT - bbits);
    // Rounded up to whole blocks: an i_size of 5000 with 1024-byte blocks gives 5. Page 1 holds
    // blocks 4 to 7, so block 4 is looked up and blocks 5 to 7 are filled with zeros.
    const u64 lblock = ((u64)in->i_size + blocksize - 1) >> bbits;
    buffer_head *arr[PAGE_SIZE / 512];
    int nr = 0, i = 0;
    bool fully_mapped = true;
    buffer_head *bh = head;
    do {
        // A continue in this loop still runs the loop's condition, which steps i, iblock and bh
        // together.
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = false;
            if (iblock < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(in, iblock, bh, 0);
                if (err)
                    SetPageFlag(pg, PG_error);
            }
            if (!buffer_mapped(bh)) {
                // A hole or a block past the end reads as zeros. After a failed get_block the
                // bytes are cleared as well, but the buffer is not marked up to date.
                memset(static_cast<char *>(page_address(pg)) + i * blocksize, 0, blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                continue;
            }
            // get_block may supply the data along with the mapping, and then there is nothing left
            // to read.
            if (buffer_uptodate(bh))
                continue;
        }
        arr[nr++] = bh;
    } while (i++, iblock++, (bh = bh->b_this_page) != head);
    if (fully_mapped)
        SetPageFlag(pg, PG_mappedtodisk);
    // With nothing submitted no completion will come, so the page is finished and unlocked here.
    if (!nr) {
        if (!PageFlag(pg, PG_error))
            SetPageFlag(pg, PG_uptodate);
        unlock_page(pg);
        return 0;
    }
    // Every buffer is locked and marked before the first is submitted. Otherwise a quick
    // completion would find no other mark in the ring and unlock the page with reads still to
    // come.
    for (int k = 0; k < nr; k++) {
        lock_buffer(arr[k]);
        arr[k]->b_end_io = bh_async_read_done_io;
        set_buffer_async_read(arr[k]);
    }
    for (int k = 0; k < nr; k++) {
        // Someone else may have filled the buffer before its lock was taken here. Its completion
        // is run by hand, since its async mark would otherwise hold the page locked for good.
        if (buffer_uptodate(arr[k]))
            bh_async_read_done(arr[k], 1);
        else
            (void)submit_bh(req_op_read, 0, arr[k]);
    }
    return 0;
}

int __block_write_full_page(inode *in, page *pg, get_block_fn get_block, writeback_control *wbc, bh_end_io_t handler)
{
    unsigned write_flags = 0;
    if (wbc->sync_mode == WB_SYNC_ALL)
        write_flags = op_sync;
    else if (wbc->for_kupdate || wbc->for_background)
        write_flags = op_background;
    if (wbc->punt_to_cgroup)
        write_flags |= op_cgroup_punt;
    // A dirty page without buffers was dirtied as a whole, so buffers made now start out dirty and
    // up to date.
    buffer_head *head = page_buffers_ensure(pg, in, (1ul << bh_dirty) | (1ul << bh_uptodate));
    const unsigned blocksize = head->b_size;
    const unsigned bbits = (unsigned)__builtin_ctz(blocksize);
    u64 block = (u64)pg->index << (PAGE_SHIFT - bbits);
    // An i_size of 5000 with 1024-byte blocks gives 4999 >> 10 = 4. On page 1 only block 4 can be
    // written; the buffers of blocks 5 to 7 are cleaned, and get_block is not asked to allocate
    // for them.
    const u64 last_block = ((u64)in->i_size - 1) >> bbits;
    buffer_head *bh = head;
    int err = 0, nr_underway = 0;
    do {
        if (block > last_block) {
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(in, block, bh, 1);
            if (err)
                goto recover;
            clear_buffer_delay(bh);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
            }
        }
        bh = bh->b_this_page;
        block++;
    } while (bh != head);
    do {
        if (!buffer_mapped(bh))
            continue;
        // Write-back for a sync must not miss a buffer, so it waits for the lock. Otherwise a busy
        // buffer is skipped, and the page is made dirty again for a later pass.
        if (wbc->sync_mode != WB_SYNC_NONE) {
            lock_buffer(bh);
        } else if (!trylock_buffer(bh)) {
            (void)redirty_page_for_writepage(wbc, pg);
            continue;
        }
        if (test_clear_buffer_dirty(bh))
            bh_mark_async_write_with(bh, handler);
        else
            unlock_buffer(bh);
    } while ((bh = bh->b_this_page) != head);
    BUG_ON(PageFlag(pg, PG_writeback));
    // Set before the first submit, because a completion may come at once and end the write-back.
    set_page_writeback(pg);
    do {
        buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            (void)buffer_submit_wbc(req_op_write, write_flags, bh, in->i_write_hint, wbc);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(pg);
    // No completion will come for a page whose buffers were all clean or skipped, so the
    // write-back is ended here.
    if (!nr_underway)
        end_page_writeback(pg);
    return 0;

recover:
    // get_block failed partway. Dirty blocks that are already mapped are still written, as some
    // may be newly allocated and would otherwise show old disk contents in the file. The others
    // lose their dirty bit, and the error is recorded on the mapping and returned.
    bh = head;
    do {
        if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
            lock_buffer(bh);
            bh_mark_async_write_with(bh, handler);
        } else {
            clear_buffer_dirty(bh);
        }
    } while ((bh = bh->b_this_page) != head);
    SetPageFlag(pg, PG_error);
    BUG_ON(PageFlag(pg, PG_writeback));
    mapping_record_error(static_cast<address_space *>(pg->mapping), err);
    set_page_writeback(pg);
    do {
        buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            clear_buffer_dirty(bh);
            (void)buffer_submit_wbc(req_op_write, write_flags, bh, in->i_write_hint, wbc);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(pg);
    if (!nr_underway)
        end_page_writeback(pg);
    return err;
}

// The end of file decides: pages past it are dropped, the straddling one
// has its tail zeroed first.
static int eof_page_check(page *pg, inode *in, bool *write)
{
    const loff_t i_size = in->i_size;
    // An i_size of 5000 gives end_index 1 and offset 904: page 0 passes whole, page 1 has bytes
    // 904 to 4095 zeroed, and page 2 is dropped. An i_size of 8192 gives index 2 and offset 0, so
    // page 2 holds no file data and is dropped too.
    const unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
    const unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
    *write = true;
    if (pg->index < end_index)
        return 0;
    if (pg->index >= end_index + 1 || !offset) {
        // A dropped page is unlocked here, so a caller that sees write false must return without
        // touching it.
        unlock_page(pg);
        *write = false;
        return 0;
    }
    // A program can store past the end of the file through a mapping, and those bytes must not
    // reach the disk.
    memset(static_cast<char *>(page_address(pg)) + offset, 0, PAGE_SIZE - offset);
    flush_dcache_page(pg);
    return 0;
}

int block_write_full_page(page *pg, get_block_fn get_block, writeback_control *wbc)
{
    inode *in = static_cast<address_space *>(pg->mapping)->host;
    bool write;
    (void)eof_page_check(pg, in, &write);
    if (!write)
        return 0;
    return __block_write_full_page(in, pg, get_block, wbc, end_buffer_async_write);
}

int nobh_writepage(page *pg, get_block_fn get_block, writeback_control *wbc)
{
    inode *in = static_cast<address_space *>(pg->mapping)->host;
    bool write;
    (void)eof_page_check(pg, in, &write);
    if (!write)
        return 0;
    int ret = mpage_writepage(pg, get_block, wbc);
    // mpage_writepage leaves the page to the buffer path by returning -EAGAIN; other results go
    // straight to the caller.
    if (ret == -EAGAIN)
        ret = __block_write_full_page(in, pg, get_block, wbc, end_buffer_async_write);
    return ret;
}

void page_zero_segments(page *pg, unsigned start1, unsigned end1, unsigned start2, unsigned end2)
{
    BUG_ON(end1 > PAGE_SIZE || end2 > PAGE_SIZE);
    char *kaddr = static_cast<char *>(page_address(pg));
    // An empty or reversed range is skipped. block_write_begin_common relies on this: it passes
    // both sides of a write without testing which of them exists.
    if (end1 > start1)
        memset(kaddr + start1, 0, end1 - start1);
    if (end2 > start2)
        memset(kaddr + start2, 0, end2 - start2);
    flush_dcache_page(pg);
}

// Cleans up after a failed or short write. A new buffer's disk block still holds what its former
// user left there, so the part within [from, to) is zeroed and the buffer dirtied, which keeps the
// old contents out of the file.
void page_zero_new_buffers(page *pg, unsigned from, unsigned to)
{
    BUG_ON(!PageLocked(pg));
    if (!page_has_buffers(pg))
        return;
    buffer_head *head = page_buffers(pg), *bh = head;
    unsigned block_start = 0;
    do {
        const unsigned block_end = block_start + bh->b_size;
        if (buffer_new(bh) && block_end > from && block_start < to) {
            if (!PageFlag(pg, PG_uptodate)) {
                // Clears only where the block and the range overlap: for a block at 1024 to 2048
                // and a range of 1500 to 4096 that is bytes 1500 to 2047.
                const unsigned start = max(from, block_start);
                const unsigned size = min(to, block_end) - start;
                memset(static_cast<char *>(page_address(pg)) + start, 0, size);
                set_buffer_uptodate(bh);
            }
            clear_buffer_new(bh);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
}

int block_write_begin_common(page *pg, loff_t pos, unsigned len, get_block_fn get_block, const iomap_mapping *extent)
{
    const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    const unsigned to = from + len;
    inode *in = static_cast<address_space *>(pg->mapping)->host;
    BUG_ON(!PageLocked(pg));
    BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
    // Extents come with iomap, which no file system here uses yet.
    WARN_ON_ONCE(extent && !get_block);
    buffer_head *head = page_buffers_ensure(pg, in, 0);
    const unsigned blocksize = head->b_size;
    const unsigned bbits = (unsigned)__builtin_ctz(blocksize);
    u64 block = (u64)pg->index << (PAGE_SHIFT - bbits);
    // Only the first and the last block of a write can be partly covered, so two reads are the
    // most it can need.
    buffer_head *wait[2];
    int nr_wait = 0, err = 0;
    unsigned block_start = 0;
    buffer_head *bh = head;
    do {
        const unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (PageFlag(pg, PG_uptodate) && !buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            goto next;
        }
        // A new bit left from an earlier write would let the clean-up after an error zero valid
        // data.
        clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            if (get_block) {
                err = get_block(in, block, bh, 1);
                if (err)
                    break;
            }
            if (buffer_new(bh)) {
                clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
                if (PageFlag(pg, PG_uptodate)) {
                    clear_buffer_new(bh);
                    set_buffer_uptodate(bh);
                    mark_buffer_dirty(bh);
                    goto next;
                }
                // A new block has nothing worth reading, so the bytes around the write are zeroed
                // instead. For a 4096-byte block with from 1000 and to 3000 that clears 3000 to
                // 4095 and 0 to 999. The new bit stays on until bh_commit_range or the clean-up
                // takes it off.
                if (block_end > to || block_start < from)
                    page_zero_segments(pg, to, block_end, block_start, from);
                goto next;
            }
        }
        if (PageFlag(pg, PG_uptodate)) {
            if (!buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            goto next;
        }
        // Old contents are needed only where the write covers part of the block; a block that is
        // overwritten whole is not read.
        if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            ll_rw_block(req_op_read, 0, 1, &bh);
            wait[nr_wait++] = bh;
        }
    next:
        block++;
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    // Runs after a get_block error too, so the reads started here have ended before
    // page_zero_new_buffers changes the page.
    while (nr_wait-- > 0) {
        wait_on_buffer(wait[nr_wait]);
        if (!buffer_uptodate(wait[nr_wait]))
            err = -EIO;
    }
    if (unlikely(err))
        page_zero_new_buffers(pg, from, to);
    return err;
}

int __block_write_begin(page *pg, loff_t pos, unsigned len, get_block_fn get_block)
{
    return block_write_begin_common(pg, pos, len, get_block, nullptr);
}

int block_write_begin(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                      get_block_fn get_block)
{
    page *pg = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
    if (!pg)
        return -ENOMEM;
    int status = __block_write_begin(pg, pos, len, get_block);
    // On failure the lock and the reference are given back and *pagep becomes null, so the caller
    // has nothing to release.
    if (unlikely(status)) {
        unlock_page(pg);
        put_page(pg);
        pg = nullptr;
    }
    *pagep = pg;
    return status;
}

void bh_commit_range(page *pg, unsigned from, unsigned to)
{
    buffer_head *head = page_buffers(pg), *bh = head;
    unsigned block_start = 0;
    bool partial = false;
    do {
        const unsigned block_end = block_start + bh->b_size;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else {
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        clear_buffer_new(bh);
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    // Small writes can complete a page without a read: once the buffers outside the range are up
    // to date as well, the page is.
    if (!partial)
        SetPageFlag(pg, PG_uptodate);
}

int block_commit_write(page *pg, unsigned from, unsigned to)
{
    bh_commit_range(pg, from, to);
    return 0;
}

int block_write_end(file *, address_space *, loff_t pos, unsigned len, unsigned copied, page *pg, void *)
{
    const unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));
    if (unlikely(copied < len)) {
        // A page that was not read whole cannot keep a partial copy: the
        // caller writes it all again.
        if (!PageFlag(pg, PG_uptodate))
            copied = 0;
        // Take start 0, len 4096 and copied 1000 on a page not up to date: copied falls to 0, new
        // blocks across the whole range are zeroed, and 0 is returned. On an up-to-date page
        // copied stays 1000.
        page_zero_new_buffers(pg, start + copied, start + len);
    }
    flush_dcache_page(pg);
    bh_commit_range(pg, start, start + copied);
    return (int)copied;
}

int generic_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                      void *fsdata)
{
    inode *in = mapping->host;
    const loff_t old_size = in->i_size;
    bool size_changed = false;
    copied = (unsigned)block_write_end(filp, mapping, pos, len, copied, pg, fsdata);
    // i_size grows while the page is still locked. Write-back checks it under the same lock, so it
    // cannot take the new data for bytes past the end and zero them.
    if (pos + copied > in->i_size) {
        in->i_size = pos + copied;
        size_changed = true;
    }
    unlock_page(pg);
    put_page(pg);
    if (old_size < pos)
        pagecache_isize_extended(in, old_size, pos);
    if (size_changed)
        __mark_inode_dirty(in, (int)(ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES));
    return (int)copied;
}

int block_truncate_page(address_space *mapping, loff_t from, get_block_fn get_block)
{
    inode *in = mapping->host;
    const unsigned blocksize = 1u << in->i_blkbits;
    unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
    // For from 5000 and 1024-byte blocks, offset and length are both 904 and keep is 120, so bytes
    // 904 to 1023 of page 1, in block 4, are zeroed. A cut on a block boundary needs nothing.
    const unsigned length = offset & (blocksize - 1);
    if (!length)
        return 0;
    const unsigned keep = blocksize - length;
    u64 iblock = (u64)(from >> PAGE_SHIFT) << (PAGE_SHIFT - in->i_blkbits);
    page *pg = pagecache_get_page(mapping, (unsigned long)(from >> PAGE_SHIFT),
                                  cache_get_lock | cache_get_accessed | cache_get_create, mapping->gfp_mask);
    if (!pg)
        return -ENOMEM;
    if (!page_has_buffers(pg))
        create_empty_buffers(pg, blocksize, 0);
    buffer_head *bh = page_buffers(pg);
    unsigned pos = blocksize;
    while (offset >= pos) {
        bh = bh->b_this_page;
        iblock++;
        pos += blocksize;
    }
    int err = 0;
    if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(in, iblock, bh, 0);
        // A hole already reads as zeros, so err is 0 and the page is left alone.
        if (err || !buffer_mapped(bh))
            goto unlock;
    }
    if (PageFlag(pg, PG_uptodate))
        set_buffer_uptodate(bh);
    // The front of the block is still file data. It must be in memory before the tail is cleared,
    // because the block is written back whole.
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
        ll_rw_block(req_op_read, 0, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            err = -EIO;
            goto unlock;
        }
    }
    memset(static_cast<char *>(page_address(pg)) + offset, 0, keep > PAGE_SIZE - offset ? PAGE_SIZE - offset : keep);
    mark_buffer_dirty(bh);
unlock:
    unlock_page(pg);
    put_page(pg);
    return err;
}

// --- Writes through a mapping, page faults and file systems without holes ---

int block_page_mkwrite(vm_area_struct *vma, vm_fault *vmf, get_block_fn get_block)
{
    page *pg = vmf->page;
    inode *in = file_inode(vma->vm_file);
    lock_page(pg);
    const loff_t size = in->i_size;
    // The page may have been truncated or left the mapping before its lock was taken. Errors
    // unlock it; a return of 0 leaves it locked for the caller.
    if (pg->mapping != in->i_mapping || (loff_t)pg->index << PAGE_SHIFT > size) {
        unlock_page(pg);
        return -EFAULT;
    }
    // The page that straddles the end of the file is written to the end.
    const unsigned end = ((loff_t)pg->index + 1) << PAGE_SHIFT > size ? (unsigned)(size & (PAGE_SIZE - 1))
                                                                      : (unsigned)PAGE_SIZE;
    int ret = __block_write_begin(pg, 0, end, get_block);
    if (!ret)
        bh_commit_range(pg, 0, end);
    if (ret < 0) {
        unlock_page(pg);
        return ret;
    }
    (void)set_page_dirty(pg);
    wait_for_stable_page(pg);
    return 0;
}

// Zeroes [*bytes, pos) page by page through the mapping's own write path,
// which advances *bytes; a fatal signal between pages ends it.
static int cont_zero_range(file *filp, address_space *mapping, loff_t at, unsigned len)
{
    page *pg;
    void *fsdata;
    const address_space_operations *aops = mapping->a_ops;
    int err = aops->write_begin(filp, mapping, at, len, 0, &pg, &fsdata);
    if (err)
        return err;
    memset(static_cast<char *>(page_address(pg)) + (at & (PAGE_SIZE - 1)), 0, len);
    flush_dcache_page(pg);
    err = aops->write_end(filp, mapping, at, len, len, pg, fsdata);
    if (err < 0)
        return err;
    // The zeros are already in the page, so there is no short copy to report: write_end returns an
    // error or the full len.
    BUG_ON((unsigned)err != len);
    return 0;
}

static int cont_zero_gap(file *filp, address_space *mapping, loff_t pos, loff_t *bytes)
{
    const unsigned blocksize = 1u << mapping->host->i_blkbits;
    // With *bytes at 5000 and pos at 13000, the loop zeroes page 1 from byte 904 and all of page
    // 2, and the part below does the first 712 bytes of page 3.
    const unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    // Whole pages up to pos's, each from where the zeroed part ends.
    loff_t cur;
    while (index > (unsigned long)((cur = *bytes) >> PAGE_SHIFT)) {
        const unsigned zerofrom = (unsigned)(cur & (PAGE_SIZE - 1));
        // A zeroed part that ends inside a block is moved up to the block's end: 5000 with
        // 1024-byte blocks becomes (5000 | 1023) + 1 = 5120. cur keeps the old value, so the
        // zeroing still starts at 5000.
        if (zerofrom & (blocksize - 1))
            *bytes = (*bytes | (blocksize - 1)) + 1;
        if (const int err = cont_zero_range(filp, mapping, cur, (unsigned)PAGE_SIZE - zerofrom))
            return err;
        balance_dirty_pages_ratelimited(mapping);
        if (fatal_signal_pending(get_current()))
            return -EINTR;
    }
    // The part of pos's own page before pos.
    if (index == (unsigned long)((cur = *bytes) >> PAGE_SHIFT)) {
        const unsigned zerofrom = (unsigned)(cur & (PAGE_SIZE - 1));
        const unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
        if (offset <= zerofrom)
            return 0;
        if (zerofrom & (blocksize - 1))
            *bytes = (*bytes | (blocksize - 1)) + 1;
        return cont_zero_range(filp, mapping, cur, offset - zerofrom);
    }
    return 0;
}

int cont_write_begin(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata, get_block_fn get_block, loff_t *bytes)
{
    inode *in = mapping->host;
    const unsigned blocksize = 1u << in->i_blkbits;
    int err = cont_zero_gap(filp, mapping, pos, bytes);
    if (err)
        return err;
    *fsdata = nullptr;
    const unsigned zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
    if (pos + len > *bytes && (zerofrom & (blocksize - 1)))
        *bytes = (*bytes | (blocksize - 1)) + 1;
    return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(inode *in, loff_t size)
{
    address_space *mapping = in->i_mapping;
    int err = inode_newsize_ok(in, size);
    if (err)
        return err;
    page *pg;
    void *fsdata;
    // An empty write at the new size: where write_begin leads to cont_write_begin, it zeroes the
    // gap up to size. Nothing is copied, so write_end must return 0 or an error.
    err = mapping->a_ops->write_begin(nullptr, mapping, size, 0, write_begin_cont_expand, &pg, &fsdata);
    if (err)
        return err;
    err = mapping->a_ops->write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
    BUG_ON(err > 0);
    return err;
}

void nobh_attach_buffers(page *pg, buffer_head *head)
{
    BUG_ON(!PageLocked(pg));
    buffer_head *bh = head, *tail = nullptr;
    do {
        if (PageFlag(pg, PG_dirty))
            set_buffer_dirty(bh);
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    // The chain from alloc_page_buffers ends in null, but walks over a page's buffers stop when
    // they are back at head, so it is closed before the attach.
    tail->b_this_page = head;
    attach_page_buffers(pg, head);
}

// Prepares a write without leaving buffers on the page. A private chain carries the block mappings
// and goes through *fsdata to nobh_write_end, which frees it. *fsdata stays null when the page has
// buffers already or is marked as wholly mapped.
int nobh_write_begin(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep, void **fsdata,
                     get_block_fn get_block)
{
    inode *in = mapping->host;
    const unsigned blkbits = in->i_blkbits, blocksize = 1u << blkbits;
    const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1)), to = from + len;
    page *pg = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
    if (!pg)
        return -ENOMEM;
    *pagep = pg;
    *fsdata = nullptr;
    if (page_has_buffers(pg)) {
        const int err = __block_write_begin(pg, pos, len, get_block);
        if (unlikely(err)) {
            unlock_page(pg);
            put_page(pg);
            *pagep = nullptr;
        }
        return err;
    }
    if (PageFlag(pg, PG_mappedtodisk))
        return 0;
    // A chain, not a ring, until it is attached; nothing may wait for it.
    buffer_head *head = alloc_page_buffers(pg, blocksize, false);
    if (!head) {
        unlock_page(pg);
        put_page(pg);
        *pagep = nullptr;
        return -ENOMEM;
    }
    int err = 0, nr_reads = 0;
    bool fully_mapped = true;
    u64 block = (u64)pg->index << (PAGE_SHIFT - blkbits);
    unsigned block_start = 0;
    for (buffer_head *bh = head; bh; bh = bh->b_this_page, block++, block_start += blocksize) {
        const unsigned block_end = block_start + blocksize;
        bh->b_state = 0;
        // Blocks that start at or past the end of the write are only looked up, not allocated.
        err = get_block(in, block, bh, block_start < to ? 1 : 0);
        if (err)
            break;
        if (!buffer_mapped(bh))
            fully_mapped = false;
        if (buffer_new(bh))
            clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
        if (PageFlag(pg, PG_uptodate)) {
            set_buffer_uptodate(bh);
            continue;
        }
        if (buffer_new(bh) || !buffer_mapped(bh)) {
            // Only this block's parts outside the write: the others may
            // already have been read.
            page_zero_segments(pg, block_start, min(from, block_end), max(to, block_start), block_end);
            continue;
        }
        if (buffer_uptodate(bh))
            continue;
        if (block_start < from || block_end > to) {
            lock_buffer(bh);
            bh->b_end_io = bh_read_done_plain;
            (void)submit_bh(req_op_read, 0, bh);
            nr_reads++;
        }
    }
    if (!err && nr_reads) {
        for (buffer_head *bh = head; bh; bh = bh->b_this_page) {
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                err = -EIO;
        }
    }
    if (err) {
        // The buffers stay with the page, new ones zeroed where the
        // write will not come.
        nobh_attach_buffers(pg, head);
        page_zero_new_buffers(pg, from, to);
        unlock_page(pg);
        put_page(pg);
        *pagep = nullptr;
        return err;
    }
    if (fully_mapped)
        SetPageFlag(pg, PG_mappedtodisk);
    *fsdata = head;
    return 0;
}

int nobh_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                   void *fsdata)
{
    inode *in = mapping->host;
    auto *head = static_cast<buffer_head *>(fsdata);
    // The two exclude each other: nobh_write_begin makes a chain only for a page without buffers.
    BUG_ON(fsdata && page_has_buffers(pg));
    // A short copy keeps the buffers: the generic path finishes the page.
    if (unlikely(copied < len) && head)
        nobh_attach_buffers(pg, head);
    if (page_has_buffers(pg))
        return generic_write_end(filp, mapping, pos, len, copied, pg, fsdata);
    // After a full copy the whole page is valid, because nobh_write_begin read or zeroed what the
    // write does not cover.
    SetPageFlag(pg, PG_uptodate);
    (void)set_page_dirty(pg);
    if (pos + copied > in->i_size) {
        in->i_size = pos + copied;
        __mark_inode_dirty(in, (int)(ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES));
    }
    unlock_page(pg);
    put_page(pg);
    while (head) {
        buffer_head *next = head->b_this_page;
        free_buffer_head(head);
        head = next;
    }
    return (int)copied;
}

int nobh_truncate_page(address_space *mapping, loff_t from, get_block_fn get_block)
{
    inode *in = mapping->host;
    const unsigned blocksize = 1u << in->i_blkbits;
    const unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
    const unsigned length = offset & (blocksize - 1);
    if (!length)
        return 0;
    const unsigned long index = (unsigned long)(from >> PAGE_SHIFT);
    // For from 7000 and 1024-byte blocks, index is 1, offset 2904 and iblock 4 + 2 = 6. length is
    // 856, so the 168 bytes from 2904 on are zeroed.
    u64 iblock = ((u64)index << (PAGE_SHIFT - in->i_blkbits)) + (offset >> in->i_blkbits);
    page *pg = pagecache_get_page(mapping, index, cache_get_lock | cache_get_accessed | cache_get_create,
                                  mapping->gfp_mask);
    if (!pg)
        return -ENOMEM;
    int err = 0;
    if (page_has_buffers(pg))
        goto has_buffers;
    {
        // Is the block there at all? A hole needs nothing zeroed.
        buffer_head map_bh{};
        map_bh.b_size = blocksize;
        map_bh.b_state = 0;
        err = get_block(in, iblock, &map_bh, 0);
        if (err || !buffer_mapped(&map_bh))
            goto unlock;
    }
    if (!PageFlag(pg, PG_uptodate)) {
        // readpage takes over the page lock. After an error only the reference is left to drop;
        // otherwise the lock is taken again before the page is judged, and the read may have given
        // it buffers.
        err = mapping->a_ops->readpage(nullptr, pg);
        if (err) {
            put_page(pg);
            return err;
        }
        lock_page(pg);
        if (!PageFlag(pg, PG_uptodate)) {
            err = -EIO;
            goto unlock;
        }
        if (page_has_buffers(pg))
            goto has_buffers;
    }
    memset(static_cast<char *>(page_address(pg)) + offset, 0, blocksize - length);
    flush_dcache_page(pg);
    (void)set_page_dirty(pg);
    err = 0;
unlock:
    unlock_page(pg);
    put_page(pg);
    return err;
has_buffers:
    // block_truncate_page finds and locks the page itself, so it would wait for ever on a lock
    // still held here.
    unlock_page(pg);
    put_page(pg);
    return block_truncate_page(mapping, from, get_block);
}

int block_is_partially_uptodate(page *pg, unsigned long from, unsigned long count)
{
    if (!page_has_buffers(pg))
        return 0;
    buffer_head *head = page_buffers(pg);
    const unsigned blocksize = head->b_size;
    const unsigned long to = from + min(PAGE_SIZE - from, count);
    // A range that touches both the first and the last block needs the whole page, so it is
    // refused without a scan. With 1024-byte blocks in a 4096-byte page, from 1000 and to 3500 do
    // so, as 3500 is above 3072.
    if (from < blocksize && to > PAGE_SIZE - blocksize)
        return 0;
    buffer_head *bh = head;
    unsigned long block_start = 0;
    int ret = 1;
    do {
        const unsigned long block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh)) {
                ret = 0;
                break;
            }
            if (block_end >= to)
                break;
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return ret;
}

void buffer_check_dirty_writeback(page *pg, bool *dirty, bool *writeback)
{
    *dirty = false;
    *writeback = false;
    BUG_ON(!PageLocked(pg));
    if (!page_has_buffers(pg))
        return;
    if (PageFlag(pg, PG_writeback))
        *writeback = true;
    buffer_head *head = page_buffers(pg), *bh = head;
    do {
        // I/O can be started on one buffer without PG_writeback, as ll_rw_block does, so a locked
        // buffer counts as write-back too.
        if (buffer_locked(bh))
            *writeback = true;
        if (buffer_dirty(bh))
            *dirty = true;
        bh = bh->b_this_page;
    } while (bh != head);
}

static void bh_discard(buffer_head *bh)
{
    // Lets I/O in progress end before the buffer loses its device and its mapping.
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    bh->b_bdev = nullptr;
    __atomic_fetch_and(&bh->b_state,
                       ~((1ul << bh_requested) | (1ul << bh_mapped) | (1ul << bh_new) | (1ul << bh_delayed) |
                         (1ul << bh_unwritten)),
                       __ATOMIC_ACQ_REL);
    unlock_buffer(bh);
}

void block_invalidatepage(page *pg, unsigned offset, unsigned length)
{
    BUG_ON(!PageLocked(pg));
    if (!page_has_buffers(pg))
        return;
    const unsigned stop = length + offset;
    // The second test catches a sum that has wrapped round.
    BUG_ON(stop > PAGE_SIZE || stop < length);
    buffer_head *head = page_buffers(pg), *bh = head;
    unsigned curr_off = 0;
    do {
        const unsigned next_off = curr_off + bh->b_size;
        buffer_head *next = bh->b_this_page;
        // Only buffers wholly inside the range are discarded. With 1024-byte buffers, offset 1500
        // and length 2596, the one at 1024 is cut by the start and kept, while those at 2048 and
        // 3072 go.
        if (next_off > stop)
            break;
        if (offset <= curr_off)
            bh_discard(bh);
        curr_off = next_off;
        bh = next;
    } while (bh != head);
    if (length == PAGE_SIZE)
        (void)try_to_release_page(pg, 0);
}

int page_buffers_drop(page *pg, buffer_head **buffers_to_free)
{
    buffer_head *head = page_buffers(pg), *bh = head;
    do {
        // The whole ring is checked before anything is changed: one held, dirty or locked buffer
        // keeps all of them on the page.
        if (atomic_read(&bh->b_count) || (bh->b_state & ((1ul << bh_dirty) | (1ul << bh_locked))))
            return 0;
        bh = bh->b_this_page;
    } while (bh != head);
    do {
        buffer_head *next = bh->b_this_page;
        if (bh->b_assoc_map)
            bh_assoc_remove(bh);
        bh = next;
    } while (bh != head);
    *buffers_to_free = head;
    detach_page_buffers(pg);
    return 1;
}

int try_to_free_buffers(page *pg)
{
    BUG_ON(!PageLocked(pg));
    if (PageFlag(pg, PG_writeback))
        return 0;
    address_space *mapping = static_cast<address_space *>(pg->mapping);
    buffer_head *buffers_to_free = nullptr;
    int ret;
    if (!page_has_buffers(pg))
        return 1;
    ret = page_buffers_drop(pg, &buffers_to_free);
    // Buffers can be written one by one, which cleans them but not the page's dirty bit. Once they
    // have all proved clean and are gone, that bit stands for nothing and is cancelled.
    if (ret && mapping && PageFlag(pg, PG_dirty))
        __cancel_dirty_page(pg);
    if (buffers_to_free) {
        buffer_head *bh = buffers_to_free;
        do {
            buffer_head *next = bh->b_this_page;
            free_buffer_head(bh);
            bh = next;
        } while (bh != buffers_to_free);
    }
    return ret;
}

// Start-up.

static int bh_cpu_dead(unsigned)
{
    // Gives back the list's references, which would otherwise keep its buffers from being freed.
    bh_lru_drop_all();
    return 0;
}

void __init buffer_head_init()
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | KMC_SPREAD, nullptr);
    // A tenth of the pages, times 64: 100000 pages give a limit of 640000 records.
    bh_limit = (nr_free_buffer_pages() * 10 / 100) * 64;
    if (cpuhp_setup_state_nocalls(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", nullptr, bh_cpu_dead) < 0)
        WARN_ON(1);
}
