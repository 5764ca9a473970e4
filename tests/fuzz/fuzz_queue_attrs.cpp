// Arbitrary text into every writable queue attribute and "scheduler" of a
// queue record with one hardware queue: only the refusals the files define
// come back, and afterwards the soft request size stays within the
// hardware limit, the discard size within the hardware discard size, and
// the request count at four or more.
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#include <morvu/backing-dev.h>
#include <morvu/blk-mq.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include "../../block/blk.h"

namespace {

// Counts up to the first zero byte, so fuzzed bytes with an embedded zero give a shorter text: the
// five bytes "12", 0, "34" count as 2. The same count is passed to the store and compared with its
// result.
size_t text_len(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

blk_status_code accept_all(blk_mq_hw_queue *, const queue_request_args *) { return blk_sts_ok; }
int poll_none(blk_mq_hw_queue *) { return 0; }

// The queue, tag set, tags and hardware queue point at one another inside this object, so it has
// to stay at one address once built.
struct fake_mq {
    request_queue q{};
    backing_dev_info bdi{};
    blk_mq_ops ops{};
    blk_mq_tag_set set{};
    blk_mq_tag_table tags{};
    blk_mq_hw_queue h{};
    blk_mq_hw_queue *hws[1];
    blk_mq_sw_queue ctx{};
    request *pool[64];

    fake_mq()
    {
        ops.queue_request = accept_all;
        ops.poll_completions = poll_none;
        set.ops = &ops;
        set.queue_depth = 64;
        set.nr_hw_queues = 1;
        q.mq_ops = &ops;
        q.tag_set = &set;
        q.backing_dev = &bdi;
        q.nr_requests = 64;
        q.nr_hw_queues = 1;
        hws[0] = &h;
        q.hw_queues = hws;
        q.sw_queues = &ctx;
        q.request_timeout = 3000;
        q.poll_delay_ns = -1;
        blk_set_default_limits(&q.limits);
        // Set after the defaults so that these values stand. Both discard limits start at 1024
        // sectors, so the check of one against the other holds before the first store.
        q.limits.max_hw_discard_sectors = q.limits.max_discard_sectors = 1024;
        q.limits.discard_granularity = 4096;
        mutex_init(&q.freeze_lock);
        mutex_init(&q.attr_mutex);
        init_waitqueue_head(&q.freeze_wait);
        // Needs the per-CPU areas, so memory() must have run before an object is built.
        if (percpu_ref_init(&q.usage_counter, queue_usage_released, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
            abort();
        blk_queue_flag_set(qflag_registered, &q);
        tags.nr_tags = 64;
        // The 64 bits agree with nr_tags, the set's queue_depth and the queue's nr_requests; there
        // are no reserved tags.
        if (sbitmap_queue_init_node(&tags.own_tag_bitmap, 64, -1, false, GFP_KERNEL, -1) ||
            sbitmap_queue_init_node(&tags.own_reserved_bitmap, 0, -1, false, GFP_KERNEL, -1))
            abort();
        tags.tag_bitmap = &tags.own_tag_bitmap;
        tags.reserved_bitmap = &tags.own_reserved_bitmap;
        tags.rq_by_tag = pool;
        tags.pool_rqs = pool;
        spin_lock_init(&tags.lock);
        h.tags = &tags;
        h.queue = &q;
        h.nr_ctx = 1;
        INIT_LIST_HEAD(&h.dispatch);
        if (sbitmap_init_node(&h.ctx_map, 1, 3, GFP_KERNEL, -1))
            abort();
    }
    ~fake_mq()
    {
        sbitmap_free(&h.ctx_map);
        sbitmap_queue_free(&tags.own_tag_bitmap);
        sbitmap_queue_free(&tags.own_reserved_bitmap);
        percpu_ref_exit(&q.usage_counter);
    }
};

// 64 MB of "physical" memory under the per-CPU areas and the page
// allocator: the queue's usage counter is a per-CPU count.
void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    // Physical address 0 now corresponds to the start of the mapping, which is why the range added
    // below begins at 0.
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    // Keeps the first megabyte, address 0 included, out of later allocations.
    memblock_reserve(0, 1 << 20);
    // The per-CPU areas are set up while memblock still owns the memory; what remains free goes to
    // the page allocator further down.
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One queue serves all inputs, so settings stored by one input are the starting state of the
    // next.
    static fake_mq *m = new fake_mq;
    request_queue *q = &m->q;
    static char text[4097];
    size_t pos = 0;
    while (pos + 2 <= size) {
        queue_attr_entry *e = queue_attrs[data[pos] % queue_attr_count];
        size_t len = data[pos + 1];
        pos += 2;
        // A record cut short by the end of input keeps what is there: length 5 with 2 bytes left
        // becomes 2.
        if (len > size - pos)
            len = size - pos;
        memcpy(text, data + pos, len);
        text[len] = 0;
        pos += len;
        // The record's bytes are already consumed, so skipping it leaves the next one aligned.
        if (!(e->attr.mode & 0200) || !e->store)
            continue;
        ssize_t ret = e->store(q, text, text_len(text));
        if (ret < 0 && ret != -EINVAL && ret != -ERANGE)
            abort();
        // A successful store must claim the whole text, not part of it.
        if (ret >= 0 && (size_t)ret != text_len(text))
            abort();
        // A device limit of 0 means none: 255 with 0 gives 255, 255 with 128 gives 128.
        u32 hw = q->limits.max_hw_sectors;
        if (q->limits.max_device_sectors && q->limits.max_device_sectors < hw)
            hw = q->limits.max_device_sectors;
        if (q->limits.max_sectors > hw)
            abort();
        if (q->limits.max_discard_sectors > q->limits.max_hw_discard_sectors)
            abort();
        if (q->nr_requests < 4)
            abort();
        // Whether the store succeeded or was refused, any freeze or quiesce it began must be
        // undone by now.
        if (q->freeze_depth != 0 || blk_queue_flag_test(qflag_quiesced, q))
            abort();
    }
    return 0;
}
