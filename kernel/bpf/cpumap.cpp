// CPU maps: an XDP program moves received frames to a processor's queue,
// where the entry's kernel thread turns them into packet buffers and hands
// them to the receive core. One processor here: key 0, one entry at most.
// Frames wait in a bulk queue of 8 and move to the entry's ring at the
// flush that ends the receive poll.
#include <net/xdp_maps.h>
#include <net/dev_xdp.h>
#include <net/filter_bpf.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>

// Carries redirected XDP frames from the receive path to a kernel thread per map entry.
// cpumap_enqueue_frame puts a frame in the entry's bulk queue and links that queue on
// cpu_flush_list; cpumap_flush_pending later moves it into the ring and wakes the thread, which
// runs the entry's optional program and delivers what passed. Map updates build a complete entry,
// then swap it in with one atomic exchange. An entry swapped out is retired in order: grace
// period, bulk queue freed, thread stopped.
static constinit LIST_HEAD(cpu_flush_list);

static bpf_cpu_map *cmap_of(bpf_map *map) { return reinterpret_cast<bpf_cpu_map *>(map); }

// ---- the frame ring ----

static bool ring_empty(const frame_ring *r)
{
    return !r->size || !__atomic_load_n(&r->queue[r->consumer_head], __ATOMIC_ACQUIRE);
}

// Producer lock held.
static int ring_produce(frame_ring *r, xdp_frame *f)
{
    // Non-null means the consumer has not cleared the slot yet. As ring_consume clears in batches,
    // the ring can report full with up to batch - 1 slots already consumed: 15 for a batch of 16.
    if (!r->size || __atomic_load_n(&r->queue[r->producer], __ATOMIC_RELAXED))
        return -ENOSPC;
    // Release pairs with the consumer's acquire loads, so the frame's contents are visible before
    // its pointer.
    __atomic_store_n(&r->queue[r->producer], f, __ATOMIC_RELEASE);
    if (++r->producer >= r->size)
        r->producer = 0;
    return 0;
}

// The one consumer: cleared newest first, in batches.
static xdp_frame *ring_consume(frame_ring *r)
{
    if (ring_empty(r))
        return nullptr;
    xdp_frame *f = __atomic_load_n(&r->queue[r->consumer_head], __ATOMIC_ACQUIRE);
    // With size 32 and batch 16, the 16th call has head 15 and raises consumer_head to 16, so
    // slots 15 down to 0 are cleared together. Reaching the end of the ring also forces the
    // clearing, so no consumed pointer remains when the indexes return to 0.
    u32 head = r->consumer_head++;
    if (r->consumer_head - r->consumer_tail >= r->batch || r->consumer_head >= r->size) {
        for (u32 i = head + 1; i-- > r->consumer_tail;)
            __atomic_store_n(&r->queue[i], (xdp_frame *)nullptr, __ATOMIC_RELAXED);
        r->consumer_tail = r->consumer_head;
    }
    if (r->consumer_head >= r->size)
        r->consumer_head = r->consumer_tail = 0;
    return f;
}

// ---- entries ----

static void cpumap_entry_put(cpu_map_entry *rcpu)
{
    // Two references exist: the map side drops one in cpumap_entry_free_rcu, the thread the other
    // at the end of cpumap_thread_run. Whichever is last frees the ring.
    if (!atomic_dec_and_test(&rcpu->refcnt))
        return;
    if (rcpu->prog)
        bpf_prog_put(rcpu->prog);
    // The thread drained the ring; anything left is a fault, returned.
    while (xdp_frame *f = ring_consume(rcpu->queue)) {
        WARN_ON_ONCE(true);
        xdp_return_frame(f);
    }
    kfree(rcpu->queue->queue);
    kfree(rcpu->queue);
    kfree(rcpu);
}

// Runs after a grace period, when readers that fetched the entry before the exchange are done with
// it. The bulk queue serves the redirect path alone and can go now; the ring must outlive the
// thread's last read.
static void cpumap_entry_free_rcu(rcu_callback_node *rcu)
{
    cpu_map_entry *rcpu = container_of(rcu, cpu_map_entry, rcu);
    kfree(rcpu->bulkq);
    cpumap_entry_put(rcpu);
}

// Runs as work because kthread_stop sleeps until the thread has ended, while cpumap_update swaps
// entries under the RCU read lock.
static void cpumap_thread_stop(work_item *work)
{
    cpu_map_entry *rcpu = container_of(work, cpu_map_entry, kthread_stop_wq);
    // The grace-period callback (and the flush it follows) ran first.
    rcu_barrier();
    (void)kthread_stop(rcpu->kthread);
}

static xdp_frame *frame_from_buffer_update(xdp_frame *f, const xdp_buffer *xdp)
{
    const long headroom = xdp->data - xdp->data_hard_start;
    const long metasize = xdp_data_meta_unsupported(xdp) ? 0 : xdp->data - xdp->data_meta;
    // The frame header sits at data_hard_start. With a header of, say, 40 bytes, a headroom of 64
    // and metadata of 32 leave 32, so the two would overlap.
    if (headroom - metasize < (long)sizeof(xdp_frame))
        return nullptr;
    // cpu_map_build_skb reuses this memory for a packet buffer, whose shared info needs the room
    // at the end.
    if (xdp->data_end > xdp->data_hard_start + xdp->frame_sz - XDP_SHINFO_ROOM) {
        xdp_warn("Driver BUG: missing reserved tailroom", __func__, __LINE__);
        return nullptr;
    }
    f->data = xdp->data;
    f->len = (u16)(xdp->data_end - xdp->data);
    f->headroom = (u16)(headroom - sizeof(xdp_frame));
    f->metasize = (u32)metasize;
    f->frame_sz = xdp->frame_sz;
    return f;
}

// Runs the entry's program on the batch; returns how many frames passed,
// packed at the front.
static int cpumap_run_program(cpu_map_entry *rcpu, xdp_frame **frames, int n)
{
    if (!rcpu->prog)
        return n;
    int kept = 0;
    bool redirected = false;
    local_bh_disable();
    bpf_redirect_state.kern_flags |= BPF_RI_F_RF_NO_DIRECT;
    for (int i = 0; i < n; i++) {
        xdp_frame *f = frames[i];
        xdp_rxq_info rxq = {};
        rxq.dev = f->dev_rx;
        rxq.mem = f->mem;
        xdp_buffer b = {};
        b.data = static_cast<u8 *>(f->data);
        b.data_hard_start = b.data - f->headroom - sizeof(xdp_frame);
        b.data_end = b.data + f->len;
        b.data_meta = f->metasize ? b.data - f->metasize : b.data + 1;
        b.frame_sz = f->frame_sz;
        b.rxq = &rxq;
        u32 act = bpf_prog_run_xdp(rcpu->prog, &b);
        switch (act) {
        case XDP_PASS:
            if (frame_from_buffer_update(f, &b)) {
                // kept never passes i, so packing in place cannot overwrite a frame still to be
                // read.
                frames[kept++] = f;
                continue;
            }
            break;
        case XDP_REDIRECT:
            if (!xdp_do_redirect(f->dev_rx, &b, rcpu->prog)) {
                redirected = true;
                continue;
            }
            break;
        default:
            bpf_warn_invalid_xdp_action(act);
            [[fallthrough]];
        case XDP_DROP:
            break;
        }
        xdp_return_frame(f);
    }
    // Redirected frames wait in bulk queues, and the thread runs outside a receive poll, so it
    // must flush them itself.
    if (redirected)
        xdp_do_flush();
    bpf_redirect_state.kern_flags &= ~BPF_RI_F_RF_NO_DIRECT;
    local_bh_enable();
    return kept;
}

static skbuff *cpu_map_build_skb(xdp_frame *f, skbuff *skb)
{
    const unsigned int hard_start_headroom = sizeof(xdp_frame) + f->headroom;
    skb = build_skb_around(skb, static_cast<u8 *>(f->data) - hard_start_headroom, f->frame_sz);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)hard_start_headroom);
    (void)skb_put(skb, f->len);
    if (f->metasize)
        skb_sinfo(skb)->metadata_len = (u8)f->metasize;
    skb->protocol = eth_type_trans(skb, f->dev_rx);
    // The page leaves its pool's books before the stack owns it.
    if (f->mem.type == MEM_TYPE_PAGE_POOL)
        __xdp_release_frame(f->data, &f->mem);
    f->data = nullptr;
    f->dev_rx = nullptr;
    return skb;
}

// Ends only once a stop is requested and the ring is empty, so frames still in the ring at the
// stop are handled first.
static int cpumap_thread_run(void *data)
{
    auto *rcpu = static_cast<cpu_map_entry *>(data);
    unsigned long last_qs = jiffies;
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop() || !ring_empty(rcpu->queue)) {
        if (ring_empty(rcpu->queue)) {
            // The state is set before the second look at the ring. A producer that adds a frame
            // after that look also wakes the thread, which makes it runnable again, so schedule()
            // does not sleep through the frame.
            set_current_state(TASK_INTERRUPTIBLE);
            if (ring_empty(rcpu->queue))
                schedule();
            else
                set_current_state(TASK_RUNNING);
            last_qs = jiffies;
        } else {
            // A ring that stays busy keeps the thread from sleeping, which could hold up grace
            // periods. So it reports a quiescent state after 10 jiffies: last report at 100, next
            // at 110 or later.
            if (time_after_eq(jiffies, last_qs + 10)) {
                rcu_note_quiescent();
                last_qs = jiffies;
            }
            (void)cond_resched();
        }
        xdp_frame *frames[CPU_MAP_BULK_SIZE];
        int n = 0;
        while (n < (int)CPU_MAP_BULK_SIZE)
            if (xdp_frame *f = ring_consume(rcpu->queue))
                frames[n++] = f;
            else
                break;
        if (!n)
            continue;
        int m = cpumap_run_program(rcpu, frames, n);
        // All heads or none: a batch short of one is treated as none.
        void *heads[CPU_MAP_BULK_SIZE];
        int got = 0;
        while (got < m && (heads[got] = kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC | __GFP_ZERO)))
            got++;
        // With m = 5 and the fourth allocation failing, got is 3: three heads are freed, got
        // becomes 0, and the loop below returns the five frames.
        if (got < m) {
            for (int i = 0; i < got; i++)
                kmem_cache_free(skbuff_head_cache, heads[i]);
            got = 0;
        }
        local_bh_disable();
        for (int i = 0; i < m; i++) {
            skbuff *skb = got ? cpu_map_build_skb(frames[i], static_cast<skbuff *>(heads[i])) : nullptr;
            if (!skb) {
                if (got)
                    kmem_cache_free(skbuff_head_cache, heads[i]);
                xdp_return_frame(frames[i]);
                continue;
            }
            (void)netif_receive_skb_core(skb);
        }
        local_bh_enable();
    }
    set_current_state(TASK_RUNNING);
    cpumap_entry_put(rcpu);
    return 0;
}

// Returns a complete entry with its thread started, or null after undoing the steps taken;
// cpumap_update reports null as -ENOMEM whatever the cause.
static cpu_map_entry *cpumap_entry_create(const cpumap_val *value, int prog_fd, u32 cpu, int map_id)
{
    auto *rcpu = static_cast<cpu_map_entry *>(kzalloc(sizeof(cpu_map_entry), GFP_KERNEL | __GFP_NOWARN));
    if (!rcpu)
        return nullptr;
    rcpu->bulkq = static_cast<cpu_bulk_queue *>(kzalloc(sizeof(cpu_bulk_queue) * BPF_NR_CPUS, GFP_KERNEL | __GFP_NOWARN));
    if (!rcpu->bulkq)
        goto free_rcpu;
    for (u32 i = 0; i < BPF_NR_CPUS; i++) {
        INIT_LIST_HEAD(&rcpu->bulkq[i].flush_node);
        rcpu->bulkq[i].obj = rcpu;
    }
    rcpu->queue = static_cast<frame_ring *>(kzalloc(sizeof(frame_ring), GFP_KERNEL | __GFP_NOWARN));
    if (!rcpu->queue)
        goto free_bulkq;
    rcpu->queue->queue =
        static_cast<xdp_frame **>(kcalloc(value->qsize, sizeof(xdp_frame *), GFP_KERNEL | __GFP_NOWARN));
    if (!rcpu->queue->queue)
        goto free_queue;
    rcpu->queue->size = value->qsize;
    // A 16-slot ring with a batch of 16 would show the producer no room until fully drained, so
    // rings under 32 slots clear one slot at a time.
    rcpu->queue->batch = value->qsize >= 32 ? 16 : 1;
    spin_lock_init(&rcpu->queue->producer_lock);
    rcpu->cpu = cpu;
    rcpu->map_id = map_id;
    rcpu->value.qsize = value->qsize;
    if (prog_fd > 0) {
        bpf_prog *prog = bpf_prog_get_type_dev(prog_fd, BPF_PROG_TYPE_XDP, false);
        if (IS_ERR(prog))
            goto free_ring;
        if (prog->expected_attach != BPF_XDP_CPUMAP) {
            bpf_prog_put(prog);
            goto free_ring;
        }
        rcpu->prog = prog;
        rcpu->value.prog_id = prog->aux->prog_id;
    }
    rcpu->kthread = kthread_create_on_node(cpumap_thread_run, rcpu, -1, "cpumap/%d/map:%d", (int)cpu, map_id);
    if (IS_ERR_OR_NULL(rcpu->kthread))
        goto free_prog;
    atomic_set(&rcpu->refcnt, 2);
    kthread_bind_to_mask(rcpu->kthread, 1ul << cpu);
    wake_up_process(rcpu->kthread);
    return rcpu;

// The labels fall through and release in reverse order of allocation, so a new step needs its
// label in the matching place.
free_prog:
    if (rcpu->prog)
        bpf_prog_put(rcpu->prog);
free_ring:
    kfree(rcpu->queue->queue);
free_queue:
    kfree(rcpu->queue);
free_bulkq:
    kfree(rcpu->bulkq);
free_rcpu:
    kfree(rcpu);
    return nullptr;
}

// The atomic exchange hands an old entry to exactly one caller, so it is retired once even if
// updates and deletes race. A null rcpu clears the slot.
static void cpumap_entry_replace(bpf_cpu_map *cmap, u32 key, cpu_map_entry *rcpu)
{
    cpu_map_entry *old = xchg(&cmap->cpu_map[key], rcpu);
    if (old) {
        // Queued before the stop work, so that the rcu_barrier in cpumap_thread_stop waits for
        // this callback.
        call_rcu(&old->rcu, cpumap_entry_free_rcu);
        INIT_WORK(&old->kthread_stop_wq, cpumap_thread_stop);
        queue_work(system_wq, &old->kthread_stop_wq);
    }
}

// ---- map operations ----

static bpf_map *cpumap_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    const u32 vs = bpf_attr_u32(attr, value_size);
    const u32 max = bpf_attr_u32(attr, max_entries);
    // A value of 4 bytes is the queue size alone; 8 bytes add a program descriptor.
    if (!max || bpf_attr_u32(attr, key_size) != 4 || (vs != 4 && vs != 8) ||
        (bpf_attr_u32(attr, map_flags) & ~BPF_F_NUMA_NODE))
        return ERR_PTR<bpf_map>(-EINVAL);
    const int node = (bpf_attr_u32(attr, map_flags) & BPF_F_NUMA_NODE) ? (int)bpf_attr_u32(attr, numa_node) : -1;
    auto *cmap = static_cast<bpf_cpu_map *>(bpf_map_mem_alloc(sizeof(bpf_cpu_map), node));
    if (!cmap)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_create_attr(&cmap->map, attr);
    if (max > BPF_NR_CPUS) {
        bpf_map_mem_free(cmap);
        return ERR_PTR<bpf_map>(-E2BIG);
    }
    const u64 size = (u64)max * sizeof(cpu_map_entry *);
    bpf_map_charge charge = {};
    int err = bpf_map_charge_setup(&charge, size);
    if (err) {
        bpf_map_mem_free(cmap);
        return ERR_PTR<bpf_map>(err);
    }
    cmap->cpu_map = static_cast<cpu_map_entry **>(bpf_map_mem_alloc(size, node));
    if (!cmap->cpu_map) {
        bpf_map_charge_release(&charge);
        bpf_map_mem_free(cmap);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    bpf_map_charge_transfer(&cmap->map.charge, &charge);
    return &cmap->map;
}

static void cpumap_destroy(bpf_map *map)
{
    bpf_cpu_map *cmap = cmap_of(map);
    // Redirects must lose sight of the map before its entries go. Retiring an entry touches the
    // array at the exchange alone, so the array can be freed while threads are still stopping.
    xdp_redirect_map_forget(map);
    synchronize_rcu();
    for (u32 i = 0; i < map->max_entries; i++)
        if (cmap->cpu_map[i])
            cpumap_entry_replace(cmap, i, nullptr);
    bpf_map_mem_free(cmap->cpu_map);
    bpf_map_mem_free(cmap);
}

static u32 key_of(const void *key)
{
    u32 k;
    memcpy(&k, key, sizeof(k));
    return k;
}

// The acquire load sees a fully built entry. The pointer holds only inside the caller's RCU read
// section, as a replaced entry is retired after a grace period.
cpu_map_entry *cpumap_lookup_fast(bpf_map *map, u32 key)
{
    if (key >= map->max_entries)
        return nullptr;
    return __atomic_load_n(&cmap_of(map)->cpu_map[key], __ATOMIC_ACQUIRE);
}

static void *cpumap_lookup(bpf_map *map, const void *key)
{
    cpu_map_entry *rcpu = cpumap_lookup_fast(map, key_of(key));
    return rcpu ? &rcpu->value : nullptr;
}

static int cpumap_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    bpf_cpu_map *cmap = cmap_of(map);
    // Zero-filled, so a 4-byte value leaves prog_fd at 0, which means no program.
    u8 buf[8] = {};
    memcpy(buf, value, map->value_size);
    cpumap_val val;
    memcpy(&val.qsize, buf, 4);
    s32 prog_fd;
    memcpy(&prog_fd, buf + 4, 4);
    const u32 cpu = key_of(key);
    if (flags > BPF_EXIST)
        return -EINVAL;
    if (cpu >= map->max_entries)
        return -E2BIG;
    if (flags == BPF_NOEXIST)
        return -EEXIST;
    if (val.qsize > CPU_MAP_RING_MAX)
        return -EOVERFLOW;
    if (cpu >= BPF_NR_CPUS)
        return -ENODEV;
    cpu_map_entry *rcpu = nullptr;
    // A queue size of 0 removes the entry: rcpu stays null and the exchange empties the slot.
    if (val.qsize) {
        rcpu = cpumap_entry_create(&val, prog_fd, cpu, (int)map->id);
        if (!rcpu)
            return -ENOMEM;
        rcpu->cmap = cmap;
    }
    rcu_read_lock();
    cpumap_entry_replace(cmap, cpu, rcpu);
    rcu_read_unlock();
    return 0;
}

static int cpumap_delete(bpf_map *map, const void *key)
{
    const u32 cpu = key_of(key);
    if (cpu >= map->max_entries)
        return -EINVAL;
    cpumap_entry_replace(cmap_of(map), cpu, nullptr);
    return 0;
}

// A null or out-of-range key restarts at 0. With one entry: null gives 0, key 0 gives -ENOENT, key
// 7 gives 0.
static int cpumap_next_key(bpf_map *map, const void *key, void *next_key)
{
    u32 next = 0;
    if (key) {
        const u32 i = key_of(key);
        if (i < map->max_entries) {
            if (i == map->max_entries - 1)
                return -ENOENT;
            next = i + 1;
        }
    }
    memcpy(next_key, &next, 4);
    return 0;
}

bool cpumap_allows_program(const bpf_map *map)
{
    return map->map_type == BPF_MAP_TYPE_CPUMAP && map->value_size != 4;
}

// ---- the redirect path ----

static void cpu_bulk_to_ring(cpu_bulk_queue *bq)
{
    frame_ring *r = bq->obj->queue;
    spin_lock(&r->producer_lock);
    for (unsigned int i = 0; i < bq->count; i++)
        if (ring_produce(r, bq->q[i]))
            xdp_return_frame_rx_napi(bq->q[i]); // a full ring drops
    spin_unlock(&r->producer_lock);
    bq->count = 0;
    // Unlinked and self-linked again, so list_empty in cpumap_enqueue_frame lets the next frame
    // put the queue back on the list.
    list_del_init(&bq->flush_node);
}

int cpumap_enqueue_frame(cpu_map_entry *rcpu, xdp_buffer *xdp, net_device *dev_rx)
{
    xdp_frame *f = xdp_convert_buff_to_frame(xdp);
    if (!f)
        return -EOVERFLOW;
    f->dev_rx = dev_rx;
    cpu_bulk_queue *bq = &rcpu->bulkq[0];
    // On the ninth frame the eight waiting go to the ring, then the frame lands in q[0] and the
    // queue is listed again. The thread is not woken here; the pending flush does that.
    if (bq->count == CPU_MAP_BULK_SIZE)
        cpu_bulk_to_ring(bq);
    bq->q[bq->count++] = f;
    if (list_empty(&bq->flush_node))
        list_add(&bq->flush_node, &cpu_flush_list);
    return 0;
}

void cpumap_flush_pending()
{
    cpu_bulk_queue *bq, *tmp;
    list_for_each_entry_safe(bq, tmp, &cpu_flush_list, flush_node) {
        cpu_map_entry *rcpu = bq->obj;
        cpu_bulk_to_ring(bq);
        wake_up_process(rcpu->kthread);
    }
}

int cpumap_init()
{
    INIT_LIST_HEAD(&cpu_flush_list);
    return 0;
}

constexpr bpf_map_operations cpu_map_ops = {
    .map_create = cpumap_create,
    .map_free = cpumap_destroy,
    .map_next_key = cpumap_next_key,
    .map_lookup = cpumap_lookup,
    .map_update = cpumap_update,
    .map_delete = cpumap_delete,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_cpu_map",
};
