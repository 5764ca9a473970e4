// The ring-buffer map: records from programs to one consumer through
// shared pages. The data pages are mapped twice in a row, so a record that
// wraps past the end is contiguous for the kernel and for user space.
#include <morvu/bpf_maps.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/errno.h>
#include <morvu/irq_work.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/poll.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>
#include <morvu/wait.h>

namespace {

// Programs reserve a record, fill it and commit it, while user space reads through mmap and moves
// consumer_pos. A reservation marks the header busy and advances producer_pos under the lock;
// commit clears the mark without the lock, so records may be finished out of order. Both positions
// are running u32 byte counts, and mask turns one into an offset in the data. Commit finds its
// ring from the record alone, through the page offset saved in the header. Wake-ups go through
// irq_work to the queue that poll waits on.
constexpr u32 RINGBUF_CREATE_FLAG_MASK = BPF_F_NUMA_NODE;
constexpr u32 RINGBUF_META_PAGES = 3;
constexpr u32 RINGBUF_HDR_SZ = 8;
constexpr u32 RINGBUF_MAX_RECORD = 0x3fffffff;

// The control pages are split by who may write them, because mmap protection works on whole pages.
// The asserts below pin the layout that ringbuf_map_mmap counts on.
struct ringbuf_area {
    // page 0: the kernel's own
    wait_queue waitq;
    irq_work work;
    u64 mask;
    page **pages;
    u32 nr_pages;
    spinlock_t lock;
    // page 1: written by the consumer
    alignas(PAGE_SIZE) u32 consumer_pos;
    // page 2: written by the kernel only
    alignas(PAGE_SIZE) u32 producer_pos;
    alignas(PAGE_SIZE) u8 data[];
};
static_assert(offsetof(ringbuf_area, consumer_pos) == PAGE_SIZE);
static_assert(offsetof(ringbuf_area, producer_pos) == 2 * PAGE_SIZE);
static_assert(offsetof(ringbuf_area, data) == RINGBUF_META_PAGES * PAGE_SIZE);

struct bpf_ringbuf_map {
    bpf_map map;
    ringbuf_area *rb;
};

bpf_ringbuf_map *rb_map_of(bpf_map *map) { return reinterpret_cast<bpf_ringbuf_map *>(map); }

// Runs from irq_work because a program may commit in a context where waking sleepers directly
// isn't allowed.
void ringbuf_notify(irq_work *work)
{
    ringbuf_area *rb = container_of(work, ringbuf_area, work);
    wake_up_all(&rb->waitq);
}

u32 load_acquire(const u32 *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

int ringbuf_map_check_attr(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const u32 size = bpf_attr_u32(attr, max_entries);
    if ((bpf_attr_u32(attr, map_flags) & ~RINGBUF_CREATE_FLAG_MASK) || bpf_attr_u32(attr, key_size) ||
        bpf_attr_u32(attr, value_size))
        return -EINVAL;
    // A power of two makes mask work, and whole pages are needed for the double mapping. With
    // 4096-byte pages, 12288 fails the first rule and 2048 the second.
    if (!size || (size & (size - 1)) || (size & (PAGE_SIZE - 1)))
        return -EINVAL;
    return 0;
}

void ringbuf_area_free(ringbuf_area *rb)
{
    // Both fields live inside the mapping, so they must be read before vunmap takes it away.
    page **pages = rb->pages;
    const u32 n = rb->nr_pages;
    vunmap(rb);
    for (u32 i = 0; i < n; i++)
        __free_page(pages[i]);
    kvfree(pages);
}

ringbuf_area *ringbuf_area_alloc(u32 data_size)
{
    const u32 data_pages = data_size >> PAGE_SHIFT;
    const u32 distinct = RINGBUF_META_PAGES + data_pages;
    // For 16384 bytes of data on 4096-byte pages this gives 4 data pages, 7 distinct and 11
    // mapped. Entries 3 to 6 appear again as 7 to 10, which is why freeing walks the distinct ones
    // only.
    const u32 mapped = RINGBUF_META_PAGES + 2 * data_pages;
    const size_t array = (size_t)mapped * sizeof(page *);
    page **pages = static_cast<page **>(array > PAGE_SIZE ? vzalloc(array) : kzalloc(array, GFP_KERNEL));
    if (!pages)
        return nullptr;
    u32 i = 0;
    for (; i < distinct; i++) {
        pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO | __GFP_RETRY_MAYFAIL | __GFP_NOWARN);
        if (!pages[i])
            break;
        if (i >= RINGBUF_META_PAGES)
            pages[i + data_pages] = pages[i];
    }
    ringbuf_area *rb = nullptr;
    if (i == distinct)
        rb = static_cast<ringbuf_area *>(vmap(pages, mapped, AREA_VMAP | AREA_USER, VMALLOC_PROT));
    // Here i is the number of pages really allocated, whether a page or the vmap failed.
    if (!rb) {
        while (i)
            __free_page(pages[--i]);
        kvfree(pages);
        return nullptr;
    }
    rb->pages = pages;
    rb->nr_pages = distinct;
    return rb;
}

bpf_map *ringbuf_map_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const u32 size = bpf_attr_u32(attr, max_entries);
    bpf_map_charge charge = {};
    // The data is charged once although it is mapped twice.
    int r = bpf_map_charge_setup(&charge, sizeof(bpf_ringbuf_map) + RINGBUF_META_PAGES * PAGE_SIZE + (u64)size);
    if (r)
        return ERR_PTR<bpf_map>(r);
    bpf_ringbuf_map *m = static_cast<bpf_ringbuf_map *>(kzalloc(sizeof(bpf_ringbuf_map), GFP_USER));
    if (!m) {
        bpf_map_charge_release(&charge);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    bpf_map_init_from_create_attr(&m->map, attr);
    ringbuf_area *rb = ringbuf_area_alloc(size);
    if (!rb) {
        kfree(m);
        bpf_map_charge_release(&charge);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    init_waitqueue_head(&rb->waitq);
    rb->work = IRQ_WORK_INIT(ringbuf_notify);
    rb->mask = (u64)size - 1;
    spin_lock_init(&rb->lock);
    rb->consumer_pos = 0;
    rb->producer_pos = 0;
    m->rb = rb;
    bpf_map_charge_transfer(&m->map.charge, &charge);
    return &m->map;
}

void ringbuf_map_destroy(bpf_map *map)
{
    bpf_ringbuf_map *m = rb_map_of(map);
    // A wake-up still queued would touch the wait queue being freed.
    irq_work_sync(&m->rb->work);
    ringbuf_area_free(m->rb);
    kfree(m);
}

void *ringbuf_map_lookup(bpf_map *, const void *) { return ERR_PTR(-ENOTSUPP); }
int ringbuf_map_update(bpf_map *, const void *, const void *, u64) { return -ENOTSUPP; }
int ringbuf_map_delete(bpf_map *, const void *) { return -ENOTSUPP; }
int ringbuf_map_next_key(bpf_map *, const void *, void *) { return -ENOTSUPP; }

int ringbuf_map_mmap(bpf_map *map, vm_area_struct *vma)
{
    ringbuf_area *rb = rb_map_of(map)->rb;
    if (vma->vm_flags & VM_WRITE) {
        // Only the consumer page may be written by user space.
        if (vma->vm_pgoff != 0 || vma->vm_end - vma->vm_start != PAGE_SIZE)
            return -EPERM;
    } else {
        // Without this, a read-only mapping could later be made writable with mprotect.
        vma->vm_flags &= ~VM_MAYWRITE;
    }
    // Offset 0 of the map's file is the consumer page, 1 the producer page and 2 onward the data;
    // the + 1 steps over the kernel's own page.
    return remap_vmalloc_range(vma, rb, vma->vm_pgoff + 1);
}

unsigned int ringbuf_map_poll(bpf_map *map, file *f, poll_request *req)
{
    ringbuf_area *rb = rb_map_of(map)->rb;
    // Registering comes before comparing, so a commit that lands after the comparison finds the
    // poller on the queue. Differing positions count as readable even while the next record is
    // still busy.
    poll_wait(f, &rb->waitq, req);
    return load_acquire(&rb->producer_pos) != load_acquire(&rb->consumer_pos) ? POLLIN | POLLRDNORM : 0;
}

struct ringbuf_record_header {
    u32 len;
    u32 pg_off;
};

} // namespace

// Returns the payload's address, or null if the record is too large or there is no room now.
// Positions move in multiples of 8, so a header never crosses a page edge, which commit relies on.
void *ringbuf_reserve_space(void *area, u64 size)
{
    ringbuf_area *rb = static_cast<ringbuf_area *>(area);
    if (size > RINGBUF_MAX_RECORD)
        return nullptr;
    // Adds the header and rounds up to 8: a size of 13 takes 24 bytes and a size of 0 takes 8.
    const u64 len = (size + RINGBUF_HDR_SZ + 7) & ~7ull;
    if (len > rb->mask + 1)
        return nullptr;
    const u32 cons = load_acquire(&rb->consumer_pos);
    unsigned long flags;
    spin_lock_irqsave(&rb->lock, flags);
    const u32 prod = rb->producer_pos;
    const u32 next = prod + (u32)len;
    // The u32 difference survives the counters' wrap: cons 0xfffffff0 and next 0x20 are 0x30
    // apart. An exact fill is refused: with mask 4095 and both positions 0, a len of 4096 fails
    // while 4088 fits.
    if ((u64)(u32)(next - cons) > rb->mask) {
        spin_unlock_irqrestore(&rb->lock, flags);
        return nullptr;
    }
    auto *hdr = reinterpret_cast<ringbuf_record_header *>(rb->data + (prod & rb->mask));
    // The busy bit goes in before the position is published, so a consumer can tell that the
    // payload isn't ready yet.
    hdr->len = (u32)size | BPF_RINGBUF_BUSY_BIT;
    hdr->pg_off = (u32)((reinterpret_cast<unsigned long>(hdr) - reinterpret_cast<unsigned long>(rb)) >> PAGE_SHIFT);
    // A consumer that sees the new position sees the header too.
    __atomic_store_n(&rb->producer_pos, next, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&rb->lock, flags);
    return hdr + 1;
}

namespace {

void ringbuf_commit(void *sample, u64 flags, bool discard)
{
    auto *hdr = static_cast<ringbuf_record_header *>(sample) - 1;
    // With 4096-byte pages, a header at data offset 0x1010 lies in page 4 of the area, counting
    // the 3 control pages. Its pg_off is 4, and its page address less 4 pages is rb.
    const unsigned long hdr_page = reinterpret_cast<unsigned long>(hdr) & ~(unsigned long)(PAGE_SIZE - 1);
    auto *rb = reinterpret_cast<ringbuf_area *>(hdr_page - ((unsigned long)hdr->pg_off << PAGE_SHIFT));
    u32 word = hdr->len & ~BPF_RINGBUF_BUSY_BIT;
    if (discard)
        word |= BPF_RINGBUF_DISCARD_BIT;
    // The payload becomes visible no later than the cleared busy bit, and the full ordering keeps
    // the consumer_pos read below after it. Were that read to move ahead, a consumer could see the
    // record busy and go to sleep while this side sees an old position and skips the wake-up.
    __atomic_exchange_n(&hdr->len, word, __ATOMIC_SEQ_CST);
    const u64 rec_off = (u64)(reinterpret_cast<u8 *>(hdr) - rb->data) & rb->mask;
    const u64 cons_off = load_acquire(&rb->consumer_pos) & rb->mask;
    // Without a forcing flag, a wake-up is queued only if the consumer stands at this very record;
    // one further back still has earlier records to get through.
    if (flags & BPF_RB_FORCE_WAKEUP)
        irq_work_queue(&rb->work);
    else if (cons_off == rec_off && !(flags & BPF_RB_NO_WAKEUP))
        irq_work_queue(&rb->work);
}

ringbuf_area *area_of(u64 map) { return rb_map_of(reinterpret_cast<bpf_map *>((unsigned long)map))->rb; }

} // namespace

u64 bpf_ringbuf_reserve(u64 map, u64 size, u64 flags, u64, u64)
{
    if (flags)
        return 0;
    return reinterpret_cast<unsigned long>(ringbuf_reserve_space(area_of(map), size));
}

u64 bpf_ringbuf_submit(u64 sample, u64 flags, u64, u64, u64)
{
    ringbuf_commit(reinterpret_cast<void *>((unsigned long)sample), flags, false);
    return 0;
}

u64 bpf_ringbuf_discard(u64 sample, u64 flags, u64, u64, u64)
{
    ringbuf_commit(reinterpret_cast<void *>((unsigned long)sample), flags, true);
    return 0;
}

u64 bpf_ringbuf_output(u64 map, u64 data, u64 size, u64 flags, u64)
{
    // Checked before reserving, because a return after that point would leave a busy record that
    // nobody commits.
    if (flags & ~(u64)(BPF_RB_NO_WAKEUP | BPF_RB_FORCE_WAKEUP))
        return (u64)(s64)-EINVAL;
    void *rec = ringbuf_reserve_space(area_of(map), size);
    if (!rec)
        return (u64)(s64)-EAGAIN;
    memcpy(rec, reinterpret_cast<const void *>((unsigned long)data), (size_t)size);
    ringbuf_commit(rec, flags, false);
    return 0;
}

u64 bpf_ringbuf_query(u64 map, u64 selector, u64, u64, u64)
{
    if (selector >> 32)
        return 0;
    ringbuf_area *rb = area_of(map);
    switch (selector) {
    case BPF_RB_AVAIL_DATA:
        // Counts headers and padding too, along with records that are still busy or were
        // discarded.
        return (u32)(load_acquire(&rb->producer_pos) - load_acquire(&rb->consumer_pos));
    case BPF_RB_RING_SIZE:
        return rb->mask + 1;
    case BPF_RB_CONS_POS:
        return load_acquire(&rb->consumer_pos);
    case BPF_RB_PROD_POS:
        return load_acquire(&rb->producer_pos);
    default:
        return 0;
    }
}

void *bpf_ringbuf_area(bpf_map *map) { return rb_map_of(map)->rb; }

constexpr bpf_map_operations ringbuf_map_ops = {
    .map_check_attr = ringbuf_map_check_attr,
    .map_create = ringbuf_map_create,
    .map_free = ringbuf_map_destroy,
    .map_next_key = ringbuf_map_next_key,
    .map_lookup = ringbuf_map_lookup,
    .map_update = ringbuf_map_update,
    .map_delete = ringbuf_map_delete,
    .map_mmap = ringbuf_map_mmap,
    .map_poll = ringbuf_map_poll,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_ringbuf_map",
};

// A reserved record is a reference the program must submit or discard.
constinit const bpf_helper_proto bpf_ringbuf_helper_protos[5] = {
    {bpf_ringbuf_output, 0, HR_INT, {HA_MAP, HA_MEM, HA_SIZE_OR_ZERO, HA_ANY, HA_NONE}, {}, nullptr, nullptr},
    {bpf_ringbuf_reserve, 0, HR_ALLOC_MEM_OR_NULL, {HA_MAP, HA_ALLOC_SIZE_OR_ZERO, HA_ANY, HA_NONE, HA_NONE}, {},
     nullptr, nullptr},
    {bpf_ringbuf_submit, 0, HR_VOID, {HA_ALLOC_MEM, HA_ANY, HA_NONE, HA_NONE, HA_NONE}, {}, nullptr, nullptr},
    {bpf_ringbuf_discard, 0, HR_VOID, {HA_ALLOC_MEM, HA_ANY, HA_NONE, HA_NONE, HA_NONE}, {}, nullptr, nullptr},
    {bpf_ringbuf_query, 0, HR_INT, {HA_MAP, HA_ANY, HA_NONE, HA_NONE, HA_NONE}, {}, nullptr, nullptr},
};
