// Device maps: creation checks, the array and hash kinds' element
// operations, frame conversion and the bulk queue that sends 16 frames at
// a time, and the removal of a device's entries when it unregisters. With
// the network tests: it starts the device core, which the suites linked
// before them expect not to be running.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "bpf/map_fixture.h"
#include "net/net_start.h"
#include "base/device_fixture_bus.h"
#include <net/xdp_maps.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>

using namespace bpf_maps_test;

namespace {

// One record per call into the driver, so the size of the vector counts batches and n counts the
// frames in one.
struct xmit_call {
    int n;
    u32 flags;
};
std::vector<xmit_call> xmits;
// Frames the fake driver accepted. They belong to the test from then on, which must hand them back
// with xdp_return_frame or their pages stay in use.
std::vector<xdp_frame *> sent_frames;
int xmit_answer; // below 0: refuse everything; else the number sent

// A negative xmit_answer refuses the whole batch: the call is recorded, but no frame is kept and
// the caller still owns them all. Any other value accepts all n frames.
int rec_xdp_xmit(net_device *, int n, void **frames, u32 flags)
{
    xmits.push_back({n, flags});
    if (xmit_answer < 0)
        return xmit_answer;
    for (int i = 0; i < n; i++)
        sent_frames.push_back(static_cast<xdp_frame *>(frames[i]));
    return n;
}
// The two tables differ in the transmit slot alone. A device with plain_ops is the one that cannot
// take frames and must be refused with -EOPNOTSUPP.
constexpr netdev_ops xdp_ops = {.ndo_xdp_xmit = rec_xdp_xmit};
constexpr netdev_ops plain_ops = {};

void xdp_setup(net_device *dev)
{
    ether_setup(dev);
    // Set after ether_setup, so this assignment has the last word on the device's operations.
    dev->dev_ops = &xdp_ops;
}
void plain_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &plain_ops;
}

class DevMap : public map_env {
protected:
    void SetUp() override
    {
        map_env::SetUp();
        // The device core and the map code are started once per process, not once per test. The
        // flag is set before the work, so a failed start is not tried again by the next test.
        static bool started;
        if (!started) {
            started = true;
            dm_start_once();
            net_host_start();
            // Another suite in the same program may have started the core already, and then this
            // part is skipped.
            if (dev_boot_phase) {
                proc_netdir_init();
                ASSERT_EQ(netdev_core_start(), 0);
            }
            ASSERT_EQ(devmap_init(), 0);
        }
        xmits.clear();
        sent_frames.clear();
        xmit_answer = 0;
        // Taken last, so pages allocated by the start-up do not count against a test.
        pages_before = pa_pages_in_use();
    }
    void TearDown() override
    {
        // Devices still listed are removed here, so a test that removes one itself must take it
        // out of devs first.
        for (net_device *d : devs)
            remove(d);
        devs.clear();
        map_env::TearDown();
    }

    // Returns a registered device that the fixture owns. A "%d" in the name is filled in by the
    // registration, which has to run under the rtnl lock.
    net_device *add(const char *name, void (*setup)(net_device *) = xdp_setup)
    {
        net_device *d = alloc_netdev_mqs(0, name, NET_NAME_USER, setup, 1, 1);
        EXPECT_NE(d, nullptr);
        rtnl_lock();
        EXPECT_EQ(register_netdevice(d), 0);
        rtnl_unlock();
        // The flag is set directly, without opening the device. Enqueueing to a device without it
        // fails with -ENETDOWN.
        d->flags |= IFF_UP;
        devs.push_back(d);
        return d;
    }
    static void remove(net_device *d)
    {
        rtnl_lock();
        unregister_netdevice(d);
        free_netdev(d);
        rtnl_unlock();
    }

    // A receive buffer over a fresh page: 256 bytes of headroom, len
    // bytes of data, the whole page as its frame.
    xdp_buffer buffer(unsigned int len, xdp_rxq_info *rxq)
    {
        page *pg = alloc_pages(GFP_KERNEL, 0);
        EXPECT_NE(pg, nullptr);
        xdp_buffer b{};
        b.data_hard_start = static_cast<u8 *>(page_address(pg));
        b.data = b.data_hard_start + 256;
        // One past data is the mark for a buffer without metadata; the frame made from it must
        // then report a metasize of 0.
        b.data_meta = b.data + 1;
        b.data_end = b.data + len;
        b.frame_sz = PAGE_SIZE;
        b.rxq = rxq;
        return b;
    }

    std::vector<net_device *> devs;
    long pages_before = 0;
};

constexpr u32 ARRAY = BPF_MAP_TYPE_DEVMAP, HASH = BPF_MAP_TYPE_DEVMAP_HASH;

TEST_F(DevMap, creation_checks)
{
    // The capability switch is global, so it is turned back on right after the one creation that
    // must be refused.
    seam_capable = false;
    EXPECT_EQ(create_err(create_rec(ARRAY, 4, 4, 8)), -EPERM);
    seam_capable = true;
    struct row {
        u32 type, ks, vs, max, flags;
        long err;
    } rows[] = {
        {ARRAY, 8, 4, 8, 0, -EINVAL},  {ARRAY, 4, 6, 8, 0, -EINVAL},  {ARRAY, 4, 4, 0, 0, -EINVAL},
        {HASH, 4, 8, 8, 0x1, -EINVAL}, {HASH, 4, 8, 0x80000001u, 0, -EINVAL},
        {ARRAY, 4, 8, 8, 0x8, 0},     {HASH, 4, 4, 5, 0x4, 0},
    };
    // The first three rows break the key size, the value size and the entry count. The entry count
    // 0x80000001 fails for the hash because its buckets are rounded up to a power of two, which
    // would be 2^32 and not fit in 32 bits. The last two rows show both value sizes accepted.
    for (const row &r : rows)
        EXPECT_EQ(create_err(create_rec(r.type, r.ks, r.vs, r.max, r.flags)), r.err) << r.type << " " << r.vs;
    bpf_map *m = make(create_rec(HASH, 4, 8, 5));
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_TRUE(m->map_flags & BPF_F_RDONLY_PROG) << "lookups hand out the entry's value";
    // Five entries round up to eight buckets.
    EXPECT_EQ(reinterpret_cast<bpf_dtab *>(m)->n_buckets, 8u);
    EXPECT_TRUE(devmap_allows_program(m));
    drop(m);
    m = make(create_rec(ARRAY, 4, 4, 5));
    EXPECT_FALSE(devmap_allows_program(m)) << "a 4-byte value has no program";
    drop(m);
}

TEST_F(DevMap, array_updates_lookups_and_keys)
{
    net_device *d = add("dma%d");
    // The baseline for the reference checks below: a filled slot holds one reference on its
    // device.
    int refs = netdev_refcnt_read(d);
    bpf_map *m = make(create_rec(ARRAY, 4, 8, 4));
    ASSERT_FALSE(IS_ERR(m));
    u32 k = 1;
    devmap_val v = {(u32)d->ifindex, 0}, got{};
    EXPECT_EQ(update(m, &k, &v), 0);
    EXPECT_EQ(netdev_refcnt_read(d), refs + 1) << "the entry holds the device";
    EXPECT_EQ(lookup(m, &k, &got), 0);
    EXPECT_EQ(got.ifindex, (u32)d->ifindex);
    EXPECT_EQ(got.prog_id, 0u);
    EXPECT_EQ(devmap_lookup_fast(m, 1)->dev, d);
    EXPECT_EQ(update(m, &k, &v, BPF_NOEXIST), -EEXIST) << "every slot exists";
    EXPECT_EQ(update(m, &k, &v, 3), -EINVAL);
    // Four slots have the keys 0 to 3, so 4 is the first key out of range.
    u32 far = 4;
    EXPECT_EQ(update(m, &far, &v), -E2BIG);
    devmap_val missing = {999, 0};
    EXPECT_EQ(update(m, &k, &missing), -EINVAL);
    devmap_val empty_with_prog = {0, 5};
    EXPECT_EQ(update(m, &k, &empty_with_prog), -EINVAL);
    EXPECT_NE(devmap_lookup_fast(m, 1), nullptr) << "refused updates leave the slot";

    u32 next = 77;
    EXPECT_EQ(next_key(m, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    // A key outside the array restarts the walk at 0, whereas the last valid key, 3, ends it with
    // -ENOENT.
    EXPECT_EQ(next_key(m, &far, &next), 0);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(next_key(m, &k, &next), 0);
    EXPECT_EQ(next, 2u);
    u32 last = 3;
    EXPECT_EQ(next_key(m, &last, &next), -ENOENT);

    devmap_val zero = {0, 0};
    EXPECT_EQ(update(m, &k, &zero), 0);
    EXPECT_EQ(devmap_lookup_fast(m, 1), nullptr) << "interface 0 empties the slot";
    EXPECT_EQ(lookup(m, &k, &got), -ENOENT);
    // An out-of-range key is -EINVAL for deletion but -E2BIG for an update.
    EXPECT_EQ(del(m, &far), -EINVAL);
    EXPECT_EQ(update(m, &k, &v), 0);
    EXPECT_EQ(del(m, &k), 0);
    // Two entries are waiting at this point, the one emptied with interface 0 and the one just
    // deleted. Their device references are dropped after a grace period, so the count is read
    // after it.
    seam_rcu_quiescent();
    EXPECT_EQ(netdev_refcnt_read(d), refs) << "freed after a grace period";
    EXPECT_EQ(update(m, &k, &v), 0);
    drop(m);
    EXPECT_EQ(netdev_refcnt_read(d), refs) << "destruction frees the entries left";
}

TEST_F(DevMap, hash_full_refuses_new_keys_but_replaces)
{
    net_device *a = add("dmh%d"), *b = add("dmh%d");
    // Room for two keys: 100 and 7 fill it, so 9 is refused until one of them is deleted.
    bpf_map *m = make(create_rec(HASH, 4, 4, 2));
    ASSERT_FALSE(IS_ERR(m));
    u32 k1 = 100, k2 = 7, k3 = 9;
    u32 va = (u32)a->ifindex, vb = (u32)b->ifindex, zero = 0;
    EXPECT_EQ(update(m, &k1, &va), 0);
    EXPECT_EQ(update(m, &k2, &va, BPF_EXIST), 0) << "exist does not require the key";
    EXPECT_EQ(update(m, &k3, &va), -E2BIG);
    EXPECT_EQ(update(m, &k1, &vb), 0) << "replacing needs no room";
    EXPECT_EQ(devmap_hash_lookup_fast(m, 100)->dev, b);
    EXPECT_EQ(update(m, &k1, &va, BPF_NOEXIST), -EEXIST);
    // Interface 0 does not empty a hash entry as it does an array slot. The map is full here, yet
    // the answer is -EINVAL, so the value is checked before the room.
    EXPECT_EQ(update(m, &k3, &zero), -EINVAL);
    EXPECT_EQ(devmap_hash_lookup_fast(m, 9), nullptr);

    // The walk: every key once, then ENOENT.
    std::vector<u32> seen;
    u32 cur = 0, next = 0;
    // A null key asks for the first one. The key is copied to cur because next is overwritten by
    // the following call. The size check in the loop stops a walk that would go round for ever.
    for (const void *kp = nullptr; next_key(m, kp, &next) == 0; kp = &cur) {
        seen.push_back(next);
        cur = next;
        ASSERT_LE(seen.size(), 2u);
    }
    ASSERT_EQ(seen.size(), 2u);
    // The order follows the buckets and not the insertions, so either one is accepted.
    EXPECT_TRUE((seen[0] == 7 && seen[1] == 100) || (seen[0] == 100 && seen[1] == 7));
    EXPECT_EQ(next_key(m, &k3, &next), 0) << "a missing key starts over";

    EXPECT_EQ(del(m, &k3), -ENOENT);
    EXPECT_EQ(del(m, &k2), 0);
    EXPECT_EQ(update(m, &k3, &va), 0) << "room again";
    drop(m);
}

TEST_F(DevMap, frames_go_out_sixteen_at_a_time_and_at_flush)
{
    net_device *out = add("dmx%d");
    bpf_map *m = make(create_rec(ARRAY, 4, 4, 1));
    u32 k = 0, v = (u32)out->ifindex;
    ASSERT_EQ(update(m, &k, &v), 0);
    dtab_entry *e = devmap_lookup_fast(m, 0);
    ASSERT_NE(e, nullptr);
    xdp_rxq_info rxq{};
    // The memory type is copied into the frame and decides how its page is given back.
    rxq.mem.type = MEM_TYPE_PAGE_ORDER0;

    std::vector<xdp_buffer> bufs;
    for (int i = 0; i < 17; i++) {
        // The vector may move its buffers as it grows. That does no harm, because the queue holds
        // frames built inside the pages and not pointers to these buffers.
        bufs.push_back(buffer(64, &rxq));
        ASSERT_EQ(devmap_enqueue_frame(e, &bufs.back(), out), 0);
    }
    // Sixteen frames fill the queue without sending. The next one finds it full, sends the batch
    // and then takes the first place, so one frame is left for the flush.
    ASSERT_EQ(xmits.size(), 1u) << "the seventeenth sent the first sixteen";
    EXPECT_EQ(xmits[0].n, 16);
    EXPECT_EQ(xmits[0].flags, 0u);
    devmap_flush_pending();
    ASSERT_EQ(xmits.size(), 2u);
    EXPECT_EQ(xmits[1].n, 1);
    EXPECT_EQ(xmits[1].flags, 1u) << "the flush flag";
    devmap_flush_pending();
    EXPECT_EQ(xmits.size(), 2u) << "an idle queue sends nothing";

    ASSERT_EQ(sent_frames.size(), 17u);
    xdp_frame *f = sent_frames[0];
    EXPECT_EQ(static_cast<void *>(f), bufs[0].data_hard_start) << "in the buffer's own headroom";
    EXPECT_EQ(f->data, bufs[0].data);
    EXPECT_EQ(f->len, 64u);
    // The frame record sits at the start of the 256 bytes of headroom, so its own size is taken
    // off what remains.
    EXPECT_EQ(f->headroom, 256u - sizeof(xdp_frame));
    EXPECT_EQ(f->metasize, 0u);
    EXPECT_EQ(f->frame_sz, PAGE_SIZE);
    EXPECT_EQ(f->mem.type, MEM_TYPE_PAGE_ORDER0);
    for (xdp_frame *s : sent_frames)
        xdp_return_frame(s); // as the driver does after sending
    drop(m);
    EXPECT_EQ(pa_pages_in_use(), pages_before);
}

TEST_F(DevMap, refused_transmit_returns_every_frame)
{
    net_device *out = add("dmr%d");
    xdp_rxq_info rxq{};
    rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
    xmit_answer = -EIO;
    for (int i = 0; i < 3; i++) {
        xdp_buffer b = buffer(100, &rxq);
        // Each enqueue succeeds, because the driver is first called at the flush. The refusal does
        // not come back to the caller; the queue returns the three frames itself.
        ASSERT_EQ(xdp_enqueue_to_device(out, &b, out), 0);
    }
    devmap_flush_pending();
    ASSERT_EQ(xmits.size(), 1u);
    EXPECT_EQ(xmits[0].n, 3);
    EXPECT_EQ(pa_pages_in_use(), pages_before) << "the pages went back by their memory model";
}

TEST_F(DevMap, enqueue_refusals)
{
    net_device *out = add("dme%d");
    net_device *plain = add("dmp%d", plain_setup);
    xdp_rxq_info rxq{};
    rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
    // 1518 is the largest length accepted: an MTU of 1500, 14 bytes of Ethernet header and 4 for
    // one tag. One byte more gives -EMSGSIZE.
    xdp_buffer b = buffer(1518, &rxq);
    EXPECT_EQ(xdp_enqueue_to_device(plain, &b, out), -EOPNOTSUPP);
    b.data_end++;
    EXPECT_EQ(xdp_enqueue_to_device(out, &b, out), -EMSGSIZE) << "MTU + header + one tag";
    b.data_end--;
    out->flags &= ~IFF_UP;
    EXPECT_EQ(xdp_enqueue_to_device(out, &b, out), -ENETDOWN);
    out->flags |= IFF_UP;

    xdp_buffer tight = b;
    // The room before data is the record plus 3 bytes. Four bytes of metadata leave it one byte
    // short of the record.
    tight.data = tight.data_hard_start + sizeof(xdp_frame) + 3;
    tight.data_meta = tight.data - 4; // metadata eats into the frame record's room
    tight.data_end = tight.data + 60;
    EXPECT_EQ(xdp_enqueue_to_device(out, &tight, out), -EOVERFLOW);

    xdp_buffer notail = b;
    // The data ends one byte beyond the last position that leaves XDP_SHINFO_ROOM free at the end
    // of the page.
    notail.data_end = notail.data_hard_start + PAGE_SIZE - XDP_SHINFO_ROOM + 1;
    notail.data = notail.data_end - 100;
    seam_log_clear();
    EXPECT_EQ(xdp_enqueue_to_device(out, &notail, out), -EOVERFLOW);
    EXPECT_TRUE(log_has("Driver BUG: missing reserved tailroom"));
    EXPECT_TRUE(xmits.empty());
    devmap_flush_pending();
    EXPECT_TRUE(xmits.empty()) << "nothing was queued";
    // All the buffers in this test share one page and none was accepted, so the test puts it once.
    put_page(virt_to_page(b.data_hard_start));
}

TEST_F(DevMap, unregistering_a_device_empties_its_entries)
{
    net_device *keep = add("dmk%d");
    net_device *gone = add("dmg%d");
    bpf_map *arr = make(create_rec(ARRAY, 4, 4, 3));
    bpf_map *hash = make(create_rec(HASH, 4, 4, 4));
    u32 vk = (u32)keep->ifindex, vg = (u32)gone->ifindex;
    u32 k0 = 0, k1 = 1, k2 = 2, h1 = 11, h2 = 22, h3 = 33;
    ASSERT_EQ(update(arr, &k0, &vg), 0);
    ASSERT_EQ(update(arr, &k1, &vk), 0);
    ASSERT_EQ(update(arr, &k2, &vg), 0);
    ASSERT_EQ(update(hash, &h1, &vg), 0);
    ASSERT_EQ(update(hash, &h2, &vk), 0);
    ASSERT_EQ(update(hash, &h3, &vg), 0);
    // gone was added last, so this takes it off the list before TearDown could remove it a second
    // time.
    devs.pop_back();
    remove(gone); // waits for the entries' references, dropped after a grace period
    EXPECT_EQ(devmap_lookup_fast(arr, 0), nullptr);
    EXPECT_EQ(devmap_lookup_fast(arr, 2), nullptr);
    EXPECT_EQ(devmap_lookup_fast(arr, 1)->dev, keep);
    EXPECT_EQ(devmap_hash_lookup_fast(hash, 11), nullptr);
    EXPECT_EQ(devmap_hash_lookup_fast(hash, 33), nullptr);
    EXPECT_EQ(devmap_hash_lookup_fast(hash, 22)->dev, keep);
    // The hash's item count drops with the removed entries too; otherwise the map would refuse new
    // keys while it has room.
    EXPECT_EQ(reinterpret_cast<bpf_dtab *>(hash)->items, 1u);
    drop(arr);
    drop(hash);
}

} // namespace
