// XDP receive-queue registration and memory models: the registration
// states and their warnings, memory-model rules and errors, cyclic
// allocator ids, frame returns by memory type and zero-copy conversion.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "support/pa_fixture.h"
#include "seam/seam_workqueue.h"
#include <net/xdp.h>
#include <net/page_pool.h>
#include <net/filter_bpf.h>
#include <morvu/netdevice.h>
#include <morvu/mm.h>
#include <morvu/preempt.h>
#include <morvu/hardirq.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// Every test starts with freshly set up page memory, an empty log and cleared redirect flags, and
// many compare the page count at the end with the one taken here. The tests call the registration,
// return and conversion functions directly and judge them by return codes, log text, reference
// counts and the pool's own fields. TearDown runs deferred frees while mem still exists, since
// members are destroyed only after it returns.
class Xdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem.setup(32);
        pages_before = pa_pages_in_use();
        // Global state: a test that stops at a failed ASSERT after setting the flag would
        // otherwise steer the next test's returns away from the cache.
        bpf_redirect_state.kern_flags = 0;
        seam_log_clear();
    }
    void TearDown() override
    {
        for (int i = 0; i < 3; i++)
            seam_rcu_quiescent();
        seam_workqueue_run();
    }
    // The caller owns the reference that comes with a new pool and gives it up with
    // page_pool_destroy. A failed creation is only recorded, so the error pointer still reaches
    // the caller. A nid of -1 names no preferred NUMA node.
    static page_pool *pool(u32 ring = 16)
    {
        page_pool_params p{};
        p.pool_size = ring;
        p.nid = -1;
        page_pool *pp = page_pool_create(&p);
        EXPECT_FALSE(IS_ERR(pp));
        return pp;
    }
    // A frame over a page the way a driver builds one in place.
    static xdp_frame frame_on(page *pg, xdp_memory_ref m)
    {
        // The frame is a value outside the page, so one frame can be returned several times,
        // provided the page is allocated again in between.
        xdp_frame f{};
        // The data starts 256 bytes into the page, so a return has to find the page from an
        // address inside it.
        f.data = static_cast<u8 *>(page_address(pg)) + 256;
        f.len = 64;
        f.mem = m;
        return f;
    }
    // Compares every slot of the ring array and ignores the producer and consumer positions, so it
    // tells that the pointer is stored, not where it stands in line.
    static bool ring_holds(const page_pool *pp, const page *pg)
    {
        for (u32 i = 0; i < pp->ring.size; i++)
            if (pp->ring.queue[i] == pg)
                return true;
        return false;
    }
    pa_memory mem;
    long pages_before = 0;
    // There is no object behind this address, so it must not reach code that reads the device. The
    // device allocation test creates a real one.
    net_device *dev = reinterpret_cast<net_device *>(0x1000); // only stored
};

// Raises the preempt count so that the code under test believes it runs in softirq context. The
// destructor restores the count even when a failed ASSERT leaves the scope early.
struct softirq_scope {
    softirq_scope() { preempt_count_add(SOFTIRQ_OFFSET); }
    ~softirq_scope() { preempt_count_sub(SOFTIRQ_OFFSET); }
};

TEST_F(Xdp, memory_model_rules_and_errors)
{
    xdp_memory_ref m{};
    EXPECT_EQ(xdp_reg_mem_model(&m, MEM_TYPE_PAGE_POOL, nullptr), -EINVAL);
    EXPECT_EQ(m.type, MEM_TYPE_PAGE_POOL) << "the type stays set";
    EXPECT_EQ(m.id, 0u);
    // The refused call above left its type behind, so the record is cleared before the next case.
    m = {};
    // Here the type itself is refused, and unlike the null allocator case nothing is stored: the
    // type is still 0 afterwards.
    EXPECT_EQ(xdp_reg_mem_model(&m, 4, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(m.type, 0u);
    EXPECT_EQ(xdp_reg_mem_model(&m, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
    EXPECT_EQ(m.type, MEM_TYPE_PAGE_ORDER0);
    EXPECT_EQ(m.id, 0u) << "no allocator, no id";

    xdp_rxq_info rxq{};
    seam_log_clear();
    // A zeroed queue record has not been registered, so it cannot take a memory model, even one
    // that needs no allocator.
    EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_ORDER0, nullptr), -EFAULT);
    EXPECT_TRUE(log_has("Missing register, driver bug"));
}

TEST_F(Xdp, registration_states_and_their_warnings)
{
    xdp_rxq_info rxq{};
    // A new record unregistered: both warnings, ends unregistered.
    xdp_rxq_info_unreg(&rxq);
    EXPECT_TRUE(log_has("Driver BUG"));
    EXPECT_TRUE(log_has("Missing register, driver bug"));
    EXPECT_EQ(rxq.reg_state, REG_STATE_UNREGISTERED);

    seam_log_clear();
    EXPECT_EQ(xdp_rxq_info_reg(&rxq, nullptr, 0), -ENODEV);
    EXPECT_TRUE(log_has("Missing net_device from driver"));

    // The refused attempt without a device leaves the record usable: the same record registers
    // normally now.
    EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 3), 0);
    EXPECT_TRUE(xdp_rxq_info_is_reg(&rxq));
    EXPECT_EQ(rxq.queue_index, 3u);
    // Gives the record a memory model, so that the second registration has something to discard.
    EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_ORDER0, nullptr), 0);

    // Twice: one warning, registered again with the memory model reset.
    seam_log_clear();
    EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 5), 0);
    EXPECT_EQ(log_count("Missing unregister, handled but fix driver"), 1);
    // The implied unregister starts from a registered record, so the complaint about unregistering
    // an unregistered one must not appear.
    EXPECT_FALSE(log_has("Driver BUG"));
    EXPECT_TRUE(xdp_rxq_info_is_reg(&rxq));
    EXPECT_EQ(rxq.queue_index, 5u);
    EXPECT_EQ(rxq.mem.type, 0u);
    xdp_rxq_info_unreg(&rxq);
    EXPECT_EQ(rxq.dev, nullptr);

    // Unused: unregistering is silent, registering refused.
    xdp_rxq_info_unused(&rxq);
    seam_log_clear();
    xdp_rxq_info_unreg(&rxq);
    EXPECT_EQ(std::string(seam_log()), "");
    EXPECT_EQ(rxq.reg_state, REG_STATE_UNUSED);
    EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 0), -EINVAL);
    EXPECT_TRUE(log_has("Driver promised not to register this"));
    EXPECT_FALSE(xdp_rxq_info_is_reg(&rxq));
}

// The callback that alloc_netdev_mqs runs to fill in a new device; a queue length is all it sets.
void no_setup(net_device *d) { d->tx_queue_len = 1000; }

TEST_F(Xdp, device_allocation_registers_every_receive_queue)
{
    net_device *d = alloc_netdev_mqs(0, "xq%d", NET_NAME_USER, no_setup, 1, 4);
    ASSERT_NE(d, nullptr);
    for (u32 i = 0; i < 4; i++) {
        EXPECT_TRUE(xdp_rxq_info_is_reg(&d->_rx[i].xdp_rxq)) << i;
        EXPECT_EQ(d->_rx[i].xdp_rxq.dev, d);
        EXPECT_EQ(d->_rx[i].xdp_rxq.queue_index, i);
    }
    // A driver's page pool on queue 2 goes away with the device.
    page_pool *pp = pool();
    ASSERT_EQ(xdp_rxq_info_reg_mem_model(&d->_rx[2].xdp_rxq, MEM_TYPE_PAGE_POOL, pp), 0);
    // The registration holds its own reference, so the pool outlives this call and free_netdev
    // drops the last one.
    page_pool_destroy(pp); // the driver's reference
    seam_log_clear();
    free_netdev(d);
    EXPECT_FALSE(log_has("WARNING")) << seam_log();
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(Xdp, page_pool_frames_return_to_their_pool)
{
    page_pool *pp = pool();
    xdp_rxq_info rxq{};
    ASSERT_EQ(xdp_rxq_info_reg(&rxq, dev, 0), 0);
    ASSERT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_POOL, pp), 0);
    EXPECT_NE(rxq.mem.id, 0u);
    EXPECT_EQ(refcount_read(&pp->user_cnt), 2u) << "the registry holds the pool";

    page *a = page_pool_alloc_pages(pp, GFP_KERNEL);
    // The frame carries only the type and id from the queue, not a pool pointer; a return has to
    // look the pool up by that id.
    xdp_frame f = frame_on(a, rxq.mem);
    xdp_return_frame(&f);
    EXPECT_TRUE(ring_holds(pp, a)) << "outside NAPI: the ring";
    // Taking the same page back out makes the frame describe a live page again for the next
    // return. The later allocations do the same.
    ASSERT_EQ(page_pool_alloc_pages(pp, GFP_KERNEL), a);
    {
        softirq_scope s;
        xdp_return_frame_rx_napi(&f);
        EXPECT_EQ(pp->alloc.count, 1u) << "NAPI: straight into the cache";
        ASSERT_EQ(page_pool_alloc_pages(pp, GFP_ATOMIC), a);
        bpf_redirect_state.kern_flags = BPF_RI_F_RF_NO_DIRECT;
        xdp_return_frame_rx_napi(&f);
        EXPECT_EQ(pp->alloc.count, 0u) << "the redirect state forbids the cache";
        bpf_redirect_state.kern_flags = 0;
        ASSERT_EQ(page_pool_alloc_pages(pp, GFP_ATOMIC), a);
        // The buffer form takes the queue's memory info.
        xdp_buffer b{};
        b.data = static_cast<u8 *>(f.data);
        b.rxq = &rxq;
        xdp_return_buff(&b);
        EXPECT_EQ(pp->alloc.count, 1u);
        ASSERT_EQ(page_pool_alloc_pages(pp, GFP_ATOMIC), a);
    }
    // Handed to the stack: leaves the pool's books, the page stays.
    __xdp_release_frame(f.data, &rxq.mem);
    // The release drops the page from the pool's count without dropping its reference, so nothing
    // is in flight, one reference remains, and put_page has to free it.
    EXPECT_EQ(page_pool_inflight(pp), 0);
    EXPECT_EQ(page_ref_count(a), 1);
    put_page(a);

    xdp_rxq_info_unreg(&rxq);
    // The pool's user count goes from 1 at creation to 2 with the registration and back to 1 here,
    // which leaves only the test's own reference.
    EXPECT_EQ(refcount_read(&pp->user_cnt), 1u);
    EXPECT_EQ(rxq.mem.id, 0u);
    page_pool_destroy(pp); // last reference: freed, its registration gone
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(Xdp, other_memory_types_by_their_own_release)
{
    page *pg = alloc_pages(GFP_KERNEL, 0);
    // A second reference keeps the page alive after the return drops one, so its count can still
    // be read.
    get_page(pg);
    xdp_frame f = frame_on(pg, {MEM_TYPE_PAGE_ORDER0, 0});
    xdp_return_frame(&f);
    EXPECT_EQ(page_ref_count(pg), 1) << "order-0: one reference dropped";

    f.mem = {MEM_TYPE_XSK_BUFF_POOL, 0};
    xdp_return_frame(&f);
    EXPECT_EQ(page_ref_count(pg), 1) << "zero-copy: nothing";

    // No release belongs to type 7: the call logs the type and leaves the page's count alone, so
    // the page would stay allocated without the put_page below.
    f.mem = {7, 0};
    xdp_return_frame(&f);
    EXPECT_TRUE(log_has("Incorrect XDP memory type (7) usage"));
    EXPECT_EQ(page_ref_count(pg), 1);
    put_page(pg);

    frag_cache nc{};
    void *frag = page_frag_alloc(&nc, 512, GFP_KERNEL);
    ASSERT_NE(frag, nullptr);
    page *head = virt_to_head_page(frag);
    // The cache takes many references on its page in advance, so the check compares with the count
    // before the return and not with a fixed number.
    int refs = page_ref_count(head);
    xdp_frame sf{};
    sf.data = frag;
    sf.mem = {MEM_TYPE_PAGE_SHARED, 0};
    xdp_return_frame(&sf);
    EXPECT_EQ(page_ref_count(head), refs - 1) << "the fragment was freed";
    // With the fragment's reference gone, the references still counted in pagecnt_bias are all
    // that remain, and dropping exactly that many frees the page.
    __page_frag_cache_drain(head, nc.pagecnt_bias);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(Xdp, allocator_ids_are_cyclic_and_wrap_to_the_lowest_free)
{
    // Only the address matters: a non-null allocator is what earns an id, even for a page type
    // that needs none. The same address is registered under many ids.
    int marker;
    std::vector<xdp_memory_ref> refs;
    // A few ids handed out and given back: the next search still starts
    // after them.
    for (int i = 0; i < 3; i++) {
        refs.push_back({});
        ASSERT_EQ(xdp_reg_mem_model(&refs.back(), MEM_TYPE_PAGE_ORDER0, &marker), 0);
    }
    u32 first = refs[0].id;
    EXPECT_EQ(refs[1].id, first + 1);
    EXPECT_EQ(refs[2].id, first + 2);
    for (auto &r : refs)
        xdp_unreg_mem_model(&r);
    EXPECT_EQ(refs[0].id, 0u);
    EXPECT_EQ(refs[0].type, 0u);
    // Lets the removed entries be freed before the search goes on. If first is 10, ids 10 to 12
    // are free again here, yet the next one must be 13.
    seam_rcu_quiescent();
    refs.clear();

    // Up to the top of the range.
    xdp_memory_ref r{};
    ASSERT_EQ(xdp_reg_mem_model(&r, MEM_TYPE_PAGE_ORDER0, &marker), 0);
    EXPECT_EQ(r.id, first + 3) << "not one of the ids just freed";
    refs.push_back(r);
    while (refs.back().id < 65533) {
        xdp_memory_ref n{};
        ASSERT_EQ(xdp_reg_mem_model(&n, MEM_TYPE_PAGE_ORDER0, &marker), 0) << refs.size();
        ASSERT_EQ(n.id, refs.back().id + 1);
        refs.push_back(n);
        seam_workqueue_run(); // the table grows in the background
    }
    // The range above is used up: the search starts again at the bottom.
    xdp_memory_ref w{};
    ASSERT_EQ(xdp_reg_mem_model(&w, MEM_TYPE_PAGE_ORDER0, &marker), 0);
    EXPECT_GE(w.id, 1u);
    // Only a bound can be checked, because first depends on how many ids earlier tests in this
    // process have used.
    EXPECT_LE(w.id, first) << "the lowest free id";
    refs.push_back(w);
    int err = 0;
    // 70000 is more than the whole range of 65533 ids, so the loop ends through the error and not
    // by running out of turns.
    for (int i = 0; i < 70000 && !err; i++) {
        xdp_memory_ref n{};
        err = xdp_reg_mem_model(&n, MEM_TYPE_PAGE_ORDER0, &marker);
        if (!err)
            refs.push_back(n);
    }
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_EQ(refs.size(), 65533u) << "every id of 1 to 65533 once";
    for (auto &x : refs)
        xdp_unreg_mem_model(&x);
    seam_rcu_quiescent();
    seam_workqueue_run();
    xdp_memory_ref again{};
    EXPECT_EQ(xdp_reg_mem_model(&again, MEM_TYPE_PAGE_ORDER0, &marker), 0) << "the ids came back";
    xdp_unreg_mem_model(&again);
}

TEST_F(Xdp, zero_copy_buffer_becomes_a_page_frame)
{
    static u8 area[8192];
    // The new frame's header shares one page with the data. Where the assertion applies, 4072
    // bytes of room with 4096-byte pages means a 24-byte header.
    const unsigned int room = PAGE_SIZE - sizeof(xdp_frame);
    static_assert(sizeof(long) != 4 || PAGE_SIZE - sizeof(xdp_frame) == 4072);
    xdp_buffer b{};
    b.data_hard_start = area;
    b.data = area + 256;
    // A metadata pointer beyond the data marks a buffer without metadata, and the conversion must
    // turn that into a size of 0, not a negative difference.
    b.data_meta = b.data + 1; // no metadata
    b.data_end = b.data + room + 1;
    EXPECT_EQ(xdp_convert_zc_to_xdp_frame(&b), nullptr) << "one byte too many";
    EXPECT_EQ(pa_pages_in_use(), pages_before);

    b.data_end = b.data + room;
    xdp_frame *f = xdp_convert_zc_to_xdp_frame(&b);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->len, room);
    EXPECT_EQ(f->metasize, 0u);
    // The frame header lies inside the page that this frees, so f must not be read afterwards.
    xdp_return_frame(f);
    EXPECT_EQ(pa_pages_in_use(), pages_before);

    // Writes 0 to 99 from 8 bytes before the data: 8 bytes of metadata and 92 of packet, which the
    // comparison below checks as one run of 100.
    for (unsigned int i = 0; i < 100; i++)
        (b.data - 8)[i] = (u8)i;
    b.data_meta = b.data - 8;
    b.data_end = b.data + 92;
    f = xdp_convert_zc_to_xdp_frame(&b);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->metasize, 8u);
    EXPECT_EQ(f->len, 92u);
    EXPECT_EQ(f->headroom, 0u);
    EXPECT_EQ(f->frame_sz, PAGE_SIZE);
    EXPECT_EQ(f->mem.type, MEM_TYPE_PAGE_ORDER0);
    EXPECT_EQ(f->data, reinterpret_cast<u8 *>(f) + sizeof(xdp_frame) + 8) << "behind the header and metadata";
    EXPECT_EQ(memcmp(static_cast<u8 *>(f->data) - 8, b.data - 8, 100), 0);
    xdp_return_frame(f);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(Xdp, warning_names_function_and_line)
{
    xdp_warn("map slot gone", "dev_map_thing", 42);
    EXPECT_TRUE(log_has("XDP_WARN: dev_map_thing(line:42): map slot gone"));
}

} // namespace
