// XDP redirect over the crossed ktnet pair with an XDP transmit slot:
// through a device map, frames received on one end go to the other end's
// device sixteen at a time and at the flush and come back to their memory
// model (whole pages, or the receive queue's page pool), and an
// unregistered device leaves the map; through a CPU map, the entry's
// thread turns frames into packets for the receive core.
#include <morvu/ktest.h>
#include <net/xdp_maps.h>
#include <net/page_pool.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/rtnetlink.h>
#include <morvu/bpf_map.h>
#include <morvu/hardirq.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr u16 TEST_PROTO = 0x88B5;

// Counts the packets that reach the stack and keeps the length of the latest, measured without the
// Ethernet header.
struct seen_handler {
    ptype_handler pt;
    int count;
    unsigned int len;
};

int seen_rx(skbuff *skb, net_device *, ptype_handler *pt, net_device *)
{
    seen_handler *h = container_of(pt, seen_handler, pt);
    h->count++;
    h->len = skb->len;
    // The handler owns the packet it is given and has to free it.
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// Opens both ends under the rtnl lock, which dev_open needs; a frame sent into a device that is
// down would not cross.
bool open_xdp_pair(net_device **a, net_device **b)
{
    if (!ktnet_xdp_pair(a, b))
        return false;
    rtnl_lock();
    int e1 = dev_open(*a, nullptr), e2 = dev_open(*b, nullptr);
    rtnl_unlock();
    return !e1 && !e2;
}

// Makes a two-slot device map with target's interface index in slot 0; slot 1 stays empty. The
// caller owns one user reference and returns it with bpf_map_put_user_ref. Null means failure,
// with the map already released if the update was refused.
bpf_map *devmap_of(net_device *target)
{
    bpf_cmd_attr attr = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&attr, map_type, BPF_MAP_TYPE_DEVMAP);
    bpf_attr_set_u32(&attr, key_size, 4);
    bpf_attr_set_u32(&attr, value_size, 4);
    bpf_attr_set_u32(&attr, max_entries, 2);
    int of = -1;
    bpf_map *map = bpf_map_new(&attr, &of);
    if (IS_ERR(map))
        return nullptr;
    u32 key = 0, ifindex = (u32)target->ifindex;
    if (map->ops->map_update(map, &key, &ifindex, 0)) {
        bpf_map_put_user_ref(map);
        return nullptr;
    }
    return map;
}

// A received frame in a page as a driver lays it out: 256 bytes of
// headroom, an Ethernet header from 'from' to 'to', the payload.
xdp_buffer received(page *pg, xdp_rxq_info *rxq, net_device *from, net_device *to, unsigned int payload)
{
    xdp_buffer b = {};
    b.data_hard_start = static_cast<u8 *>(page_address(pg));
    b.data = b.data_hard_start + 256;
    memcpy(b.data, to->dev_addr, 6);
    memcpy(b.data + 6, from->dev_addr, 6);
    b.data[12] = (u8)(TEST_PROTO >> 8);
    b.data[13] = (u8)TEST_PROTO;
    memset(b.data + 14, 0x5a, payload);
    // With a payload of 50 the data runs from offset 256 to 256 + 14 + 50 = 320 in the page.
    b.data_end = b.data + 14 + payload;
    // A metadata pointer beyond data is the XDP convention for a buffer that carries no metadata.
    b.data_meta = b.data + 1;
    // The size counts the whole page, headroom and tailroom included, not the length of the frame.
    b.frame_sz = PAGE_SIZE;
    b.rxq = rxq;
    return b;
}

// Enabling bottom halves runs pending softirqs here; the condition is then polled for about a
// second at most, and its final value is returned.
template <typename Done> bool run_softirqs(Done done)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 100 && !done(); i++)
        msleep(10);
    return done();
}

} // namespace

KTEST(xdp, devmap_redirect_crosses_the_pair_in_bulks)
{
    net_device *a, *b;
    KT_ASSERT(open_xdp_pair(&a, &b));
    bpf_map *map = devmap_of(a);
    KT_ASSERT(map);
    xdp_rxq_info *rxq = &b->_rx[0].xdp_rxq;
    KT_EXPECT(xdp_rxq_info_is_reg(rxq));
    // Order-0 pages with no allocator behind them: a frame that is finished with goes back as a
    // plain page.
    KT_EXPECT_EQ(xdp_rxq_info_reg_mem_model(rxq, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
    seen_handler rx = {};
    rx.pt.type = cpu_to_be16(TEST_PROTO);
    rx.pt.dev = b;
    rx.pt.func = seen_rx;
    dev_add_pack(&rx.pt);

    // Received on a's peer, redirected to a, whose wire leads back to b.
    int queued = 0;
    // One frame more than a bulk of sixteen, so that both ways of sending are seen: a full bulk
    // during the loop, the single frame left over at the flush.
    page *pgs[17];
    for (page *&pg : pgs) {
        // Allocated ahead of the loop below, because GFP_KERNEL may sleep and that is not allowed
        // with bottom halves off.
        pg = alloc_page(GFP_KERNEL);
        KT_ASSERT(pg);
    }
    // Bottom halves stay off from the first lookup to the flush, as in a driver's poll: queued
    // frames wait on this CPU and must be flushed before it does other work.
    local_bh_disable();
    for (page *pg : pgs) {
        xdp_buffer buf = received(pg, rxq, b, a, 50);
        dtab_entry *e = devmap_lookup_fast(map, 0);
        if (e && devmap_enqueue_frame(e, &buf, b) == 0)
            queued++;
    }
    // Sampled before the flush: 1 call has sent sixteen frames by now. The flush adds the second
    // call, for the seventeenth frame, and is the one that asks the driver to flush.
    const int calls_before_flush = ktnet_of(a)->xdp_xmit_calls;
    devmap_flush_pending();
    local_bh_enable();
    KT_EXPECT_EQ(queued, 17);
    KT_EXPECT_EQ(calls_before_flush, 1);
    KT_EXPECT_EQ(ktnet_of(a)->xdp_xmit_calls, 2);
    KT_EXPECT_EQ(ktnet_of(a)->xdp_flushes, 1);
    KT_EXPECT_EQ(ktnet_of(a)->xdp_frames, 17);
    KT_EXPECT(run_softirqs([&] { return rx.count == 17; }));
    KT_EXPECT_EQ(rx.count, 17);
    KT_EXPECT_EQ(rx.len, 50u);

    // The handler is on this stack and names b, so it is taken out before the devices go.
    dev_remove_pack(&rx.pt);
    bpf_map_put_user_ref(map);
    ktnet_unregister(a);
    ktnet_unregister(b);
}

KTEST(xdp, page_pool_frames_recycle_after_redirect)
{
    net_device *a, *b;
    KT_ASSERT(open_xdp_pair(&a, &b));
    bpf_map *map = devmap_of(a);
    KT_ASSERT(map);
    page_pool_params pp = {};
    // Room for 64 pages, well above the eight used here, so recycled pages are not turned away for
    // lack of space.
    pp.pool_size = 64;
    pp.nid = -1;
    page_pool *pool = page_pool_create(&pp);
    KT_ASSERT(!IS_ERR(pool));
    xdp_rxq_info *rxq = &b->_rx[0].xdp_rxq;
    // Ties the queue's frames to the pool. The nonzero id checked next is how a returned frame
    // finds its way back to it.
    KT_ASSERT(xdp_rxq_info_reg_mem_model(rxq, MEM_TYPE_PAGE_POOL, pool) == 0);
    KT_EXPECT(rxq->mem.id != 0);

    page *pages[8];
    local_bh_disable();
    for (page *&pg : pages)
        pg = page_pool_dev_alloc_pages(pool);
    // Eight frames do not fill a bulk of sixteen, so they are all sent by the flush.
    for (page *pg : pages) {
        xdp_buffer buf = received(pg, rxq, b, a, 40);
        dtab_entry *e = devmap_lookup_fast(map, 0);
        KT_EXPECT(e && devmap_enqueue_frame(e, &buf, b) == 0);
    }
    devmap_flush_pending();
    local_bh_enable();
    KT_EXPECT_EQ(ktnet_of(a)->xdp_frames, 8);
    KT_EXPECT_EQ(page_pool_inflight(pool), 8); // recycled pages stay the pool's
    // The same pages serve the next allocations.
    int reused = 0;
    local_bh_disable();
    for (int i = 0; i < 8; i++) {
        page *pg = page_pool_dev_alloc_pages(pool);
        // Counts allocations served by one of the eight original pages. Each page is given back at
        // once, so the same page may be counted more than once.
        for (page *p : pages)
            reused += pg == p;
        page_pool_recycle_direct(pool, pg);
    }
    local_bh_enable();
    KT_EXPECT_EQ(reused, 8);
    // The pool has taken on eight pages in its life, the first eight; a fresh page in the loop
    // above would have raised this.
    KT_EXPECT_EQ(pool->pages_state_hold_cnt, 8u);

    // The queue lets go of the pool before the pool is destroyed, and its id returns to 0.
    xdp_rxq_info_unreg_mem_model(rxq);
    KT_EXPECT_EQ(rxq->mem.id, 0u);
    page_pool_destroy(pool); // nothing in flight: freed here
    bpf_map_put_user_ref(map);
    ktnet_unregister(a);
    ktnet_unregister(b);
}

KTEST(xdp, unregistered_device_leaves_the_device_map)
{
    net_device *a, *b;
    KT_ASSERT(open_xdp_pair(&a, &b));
    bpf_map *map = devmap_of(a);
    KT_ASSERT(map);
    // The entry is just compared with null, not used, so this lookup can do without bottom halves
    // off.
    KT_EXPECT(devmap_lookup_fast(map, 0) != nullptr);
    ktnet_unregister(a);
    // Unregistering emptied the slot while the map itself is still held; otherwise the map would
    // keep pointing at a device that is gone.
    KT_EXPECT(devmap_lookup_fast(map, 0) == nullptr);
    bpf_map_put_user_ref(map);
    ktnet_unregister(b);
}

namespace {

// Makes a CPU map with the single key 0, whose value is the ring size in frames; storing it
// creates the entry with its thread. Ownership and failure are as in devmap_of.
bpf_map *cpumap_with_ring(u32 qsize)
{
    bpf_cmd_attr attr = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&attr, map_type, BPF_MAP_TYPE_CPUMAP);
    bpf_attr_set_u32(&attr, key_size, 4);
    bpf_attr_set_u32(&attr, value_size, 4);
    bpf_attr_set_u32(&attr, max_entries, 1);
    int of = -1;
    bpf_map *map = bpf_map_new(&attr, &of);
    if (IS_ERR(map))
        return nullptr;
    u32 key = 0;
    if (map->ops->map_update(map, &key, &qsize, 0)) {
        bpf_map_put_user_ref(map);
        return nullptr;
    }
    return map;
}

} // namespace

KTEST(xdp, cpumap_thread_delivers_frames_to_the_receive_core)
{
    net_device *a, *b;
    KT_ASSERT(open_xdp_pair(&a, &b));
    bpf_map *map = cpumap_with_ring(4);
    KT_ASSERT(map);
    // Borrowed from the map: rcpu is valid until the map's reference is put at the end.
    cpu_map_entry *rcpu = cpumap_lookup_fast(map, 0);
    KT_ASSERT(rcpu);
    // The 13 characters compared are the fixed part of the name, with the CPU number 0; what
    // follows the colon is left out.
    KT_EXPECT(strncmp(rcpu->kthread->comm, "cpumap/0/map:", 13) == 0);
    xdp_rxq_info *rxq = &b->_rx[0].xdp_rxq;
    KT_EXPECT_EQ(xdp_rxq_info_reg_mem_model(rxq, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
    seen_handler rx = {};
    rx.pt.type = cpu_to_be16(TEST_PROTO);
    rx.pt.dev = b;
    rx.pt.func = seen_rx;
    dev_add_pack(&rx.pt);

    // Two rounds of three frames: the ring of 4 takes each round whole.
    for (int round = 0; round < 2; round++) {
        page *pgs[3];
        for (page *&pg : pgs) {
            pg = alloc_page(GFP_KERNEL);
            KT_ASSERT(pg);
        }
        local_bh_disable();
        for (page *pg : pgs) {
            xdp_buffer buf = received(pg, rxq, a, b, 30);
            KT_EXPECT_EQ(cpumap_enqueue_frame(rcpu, &buf, b), 0);
        }
        // Moves the frames gathered on this CPU into the entry's ring, where the thread finds
        // them.
        cpumap_flush_pending();
        local_bh_enable();
        // The counter runs on across rounds: 3 after the first, 6 after the second. Waiting for it
        // also empties the ring for the next round.
        const int want = 3 * (round + 1);
        for (int i = 0; i < 100 && rx.count < want; i++)
            msleep(10);
        KT_EXPECT_EQ(rx.count, want);
    }
    KT_EXPECT_EQ(rx.len, 30u);

    // Nine frames in one round: the ring of 4 keeps four, the rest drop.
    page *pgs[9];
    for (page *&pg : pgs) {
        pg = alloc_page(GFP_KERNEL);
        KT_ASSERT(pg);
    }
    local_bh_disable();
    for (page *pg : pgs) {
        xdp_buffer buf = received(pg, rxq, a, b, 30);
        // Enqueueing succeeds for all nine, because a full ring shows when a bulk is moved into it
        // and not in this result. The count of four depends on the thread taking nothing out
        // between the first move and the last.
        KT_EXPECT_EQ(cpumap_enqueue_frame(rcpu, &buf, b), 0);
    }
    cpumap_flush_pending();
    local_bh_enable();
    for (int i = 0; i < 100 && rx.count < 6 + 4; i++)
        msleep(10);
    // The loop above ends at the tenth packet; the extra wait gives a surplus one time to arrive
    // and fail the check.
    msleep(50);
    KT_EXPECT_EQ(rx.count, 6 + 4);

    bpf_map_put_user_ref(map); // the thread drains its ring and ends
    dev_remove_pack(&rx.pt);
    ktnet_unregister(a);
    ktnet_unregister(b);
}

KTEST(xdp, bench_devmap_and_cpumap_enqueue)
{
    net_device *a, *b;
    KT_ASSERT(open_xdp_pair(&a, &b));
    // The far end down: a's XDP transmit only gives the frames back.
    rtnl_lock();
    dev_close(b);
    rtnl_unlock();
    bpf_map *dmap = devmap_of(a);
    // Sixteen frames a round fit easily in 64, so the timing does not include drops.
    bpf_map *cmap = cpumap_with_ring(64);
    KT_ASSERT(dmap && cmap);
    xdp_rxq_info *rxq = &b->_rx[0].xdp_rxq;
    KT_EXPECT_EQ(xdp_rxq_info_reg_mem_model(rxq, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
    // Starting from the largest value lets the first round set each minimum. The best of eight
    // rounds is reported, which leaves out rounds disturbed by interrupts.
    unsigned long best_enq = ~0ul, best_flush = ~0ul, best_cpu = ~0ul;
    for (int round = 0; round < 8; round++) {
        // Buffers are built before the clock starts, so page allocation and header writing stay
        // out of the figures. Sixteen is one full device-map bulk, which leaves the sending to the
        // separately timed flush.
        xdp_buffer bufs[16];
        for (xdp_buffer &buf : bufs) {
            page *pg = alloc_page(GFP_KERNEL);
            KT_ASSERT(pg);
            buf = received(pg, rxq, b, a, 50);
        }
        local_bh_disable();
        dtab_entry *e = devmap_lookup_fast(dmap, 0);
        unsigned long t = ktest::tb();
        for (xdp_buffer &buf : bufs)
            KT_EXPECT_EQ(devmap_enqueue_frame(e, &buf, b), 0);
        const unsigned long enq = ktest::tb() - t;
        t = ktest::tb();
        devmap_flush_pending();
        const unsigned long flush = ktest::tb() - t;
        local_bh_enable();
        best_enq = enq < best_enq ? enq : best_enq;
        best_flush = flush < best_flush ? flush : best_flush;

        // The first sixteen pages went away with the redirected frames, so the CPU map needs new
        // ones.
        for (xdp_buffer &buf : bufs) {
            page *pg = alloc_page(GFP_KERNEL);
            KT_ASSERT(pg);
            buf = received(pg, rxq, b, a, 50);
        }
        local_bh_disable();
        cpu_map_entry *rcpu = cpumap_lookup_fast(cmap, 0);
        t = ktest::tb();
        for (xdp_buffer &buf : bufs)
            KT_EXPECT_EQ(cpumap_enqueue_frame(rcpu, &buf, b), 0);
        // Sixteen frames are two bulks of 8, so this time also holds a move of a bulk into the
        // ring.
        const unsigned long cpu = ktest::tb() - t;
        cpumap_flush_pending();
        local_bh_enable();
        best_cpu = cpu < best_cpu ? cpu : best_cpu;
        msleep(20); // the thread empties the ring
    }
    // The enqueue time is divided by its 16 frames, while the flush is reported whole.
    printk("bench: xdp: devmap enqueue %lu instructions, flush of 16 with the driver %lu instructions\n",
           ktest::per_op(best_enq, 16), ktest::per_op(best_flush, 1));
    printk("bench: xdp: cpumap enqueue %lu instructions\n", ktest::per_op(best_cpu, 16));
    bpf_map_put_user_ref(cmap);
    bpf_map_put_user_ref(dmap);
    ktnet_unregister(a);
    ktnet_unregister(b);
}

namespace {

// Stamps each packet's arrival at the handler, in the CPU-map thread.
unsigned long arrivals[16];
// Index of the next free stamp, written by the CPU-map thread and polled by the test. At 16
// stamping stops, which also keeps the array from being overrun.
int arrived;
int stamp_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    if (arrived < 16)
        arrivals[arrived++] = ktest::tb();
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

} // namespace

KTEST(xdp, bench_cpumap_thread_per_frame)
{
    net_device *a, *b;
    KT_ASSERT(open_xdp_pair(&a, &b));
    bpf_map *map = cpumap_with_ring(64);
    KT_ASSERT(map);
    cpu_map_entry *rcpu = cpumap_lookup_fast(map, 0);
    KT_ASSERT(rcpu);
    xdp_rxq_info *rxq = &b->_rx[0].xdp_rxq;
    KT_EXPECT_EQ(xdp_rxq_info_reg_mem_model(rxq, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
    static ptype_handler pt;
    pt = {};
    pt.type = cpu_to_be16(TEST_PROTO);
    pt.dev = b;
    pt.func = stamp_rx;
    dev_add_pack(&pt);

    // The receive core to the handler on its own, for a like packet.
    unsigned long core = ~0ul;
    for (int i = 0; i < 8; i++) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        KT_ASSERT(skb);
        u8 *h = static_cast<u8 *>(skb_put_zero(skb, 64));
        // With b's own address as destination, eth_type_trans treats the packet as meant for this
        // host, like those of the thread.
        memcpy(h, b->dev_addr, 6);
        h[12] = TEST_PROTO >> 8;
        h[13] = TEST_PROTO & 0xff;
        skb->protocol = eth_type_trans(skb, b);
        arrived = 16; // not stamped
        local_bh_disable();
        const unsigned long t = ktest::tb();
        (void)netif_receive_skb_core(skb);
        const unsigned long d = ktest::tb() - t;
        local_bh_enable();
        core = d < core ? d : core;
    }

    // Sixteen frames, two bulks of 8: the second bulk's span is the
    // thread's whole cost for 8 frames.
    unsigned long best = ~0ul;
    for (int round = 0; round < 4; round++) {
        page *pgs[16];
        for (page *&pg : pgs) {
            pg = alloc_page(GFP_KERNEL);
            KT_ASSERT(pg);
        }
        // Reset while the thread is idle: the previous round has ended with all sixteen stamps
        // taken.
        arrived = 0;
        local_bh_disable();
        for (page *pg : pgs) {
            xdp_buffer buf = received(pg, rxq, a, b, 50);
            KT_EXPECT_EQ(cpumap_enqueue_frame(rcpu, &buf, b), 0);
        }
        cpumap_flush_pending();
        local_bh_enable();
        for (int i = 0; i < 100 && arrived < 16; i++)
            msleep(10);
        // With fewer arrivals the span below would mix in stamps left from an earlier round.
        KT_ASSERT_EQ(arrived, 16);
        // From the last packet of the first bulk to the last of the second, so it covers eight
        // frames together with fetching them from the ring.
        const unsigned long span = arrivals[15] - arrivals[7];
        best = span < best ? span : best;
    }
    // The receive core's share is subtracted for the printed figure. The values are unsigned, so a
    // core cost above the thread's prints 0 instead of wrapping: 900 and 400 give 500, 300 and 400
    // give 0.
    const unsigned long per_frame = ktest::per_op(best, 8), core_per = ktest::per_op(core, 1);
    printk("bench: xdp: cpumap thread per frame to netif_receive_skb_core %lu instructions (with the receive core "
           "%lu, the receive core alone %lu)\n",
           per_frame > core_per ? per_frame - core_per : 0, per_frame, core_per);
    dev_remove_pack(&pt);
    bpf_map_put_user_ref(map);
    ktnet_unregister(a);
    ktnet_unregister(b);
}
