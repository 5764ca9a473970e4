// 802.1Q on the host: the VLAN id lists' reference counts and hardware
// filter calls with their rollbacks, delivery of tagged frames through the
// receive core over tables of frames, tag reinsertion and ingress priority,
// the egress and ingress maps, the flag word, the naming schemes, the
// tagging header builder and transmit to the lower device.
#include "path_test.h"
#include <net/if_vlan.h>
#include <net/gro.h>
#include <net/rtnetlink.h>
#include <morvu/rcupdate.h>
#include <string>

namespace {

constexpr u16 TEST_PROTO = 0x88B6;
// Kept in network byte order, as the id lists and the packet's protocol field take them; the frame
// builders take the plain ETH_P values.
const u16 Q = cpu_to_be16(ETH_P_8021Q), AD = cpu_to_be16(ETH_P_8021AD);

// Driver filter slots that count and refuse on command.
struct filter_calls {
    int adds = 0, kills = 0;
    int fail_add_at = 0; // the n-th add fails (1-based), 0 never
    int kill_error = 0;
    std::vector<std::pair<u16, u16>> live; // programmed (proto, vid)
};
// The driver slots are plain functions without an object to keep state in, so they share this
// record. It is not split by device, and SetUp clears it for each test.
filter_calls calls;

// The call is counted before the comparison, so a refused add counts too but leaves nothing in
// live. A test that wants the n-th call from some point on first sets adds back to 0.
int f_add(net_device *, u16 proto, u16 vid)
{
    if (++calls.adds == calls.fail_add_at)
        return -EIO;
    calls.live.push_back({proto, vid});
    return 0;
}

// Takes out one matching entry even when it then reports kill_error, so a failing kill still shows
// as removed in live. An id programmed by two devices has two entries, and each kill takes one.
int f_kill(net_device *, u16 proto, u16 vid)
{
    calls.kills++;
    for (size_t i = 0; i < calls.live.size(); i++)
        if (calls.live[i] == std::make_pair(proto, vid)) {
            calls.live.erase(calls.live.begin() + (long)i);
            break;
        }
    return calls.kill_error;
}

// The rtnl lock is held from SetUp to TearDown, so tests call the VLAN functions directly and must
// not take it themselves. Devices from make_vlan are listed in vlans and dropped at tear-down.
struct vlan_test : path_env {
    static constexpr netdev_ops filter_ops = {
        .ndo_start_xmit = t_xmit, .ndo_vlan_rx_add_vid = f_add, .ndo_vlan_rx_kill_vid = f_kill};
    std::vector<net_device *> vlans;

    void SetUp() override
    {
        path_env::SetUp();
        calls = {};
        rtnl_lock();
    }
    void TearDown() override
    {
        // The VLAN devices go first, while the lock is held and their lower devices still exist.
        // rcu_barrier then waits for the deferred frees before the base fixture tears down what is
        // left.
        for (net_device *v : vlans)
            drop_vlan(v);
        vlans.clear();
        rtnl_unlock();
        rcu_barrier();
        path_env::TearDown();
    }

    // Makes a device whose driver takes filter calls. The present bit matters: without it
    // vlan_vid_add returns -ENODEV. Only the C-tag filter is on by default, so 802.1ad ids are not
    // programmed.
    net_device *filtering_dev(netdev_features_t which = NETIF_F_HW_VLAN_CTAG_FILTER)
    {
        net_device *dev = make_dev();
        dev->dev_ops = &filter_ops;
        dev->features |= which;
        dev->state |= 1ul << __LINK_STATE_PRESENT;
        return dev;
    }

    // A VLAN device on real, up and in real's table, as registration leaves it.
    net_device *make_vlan(net_device *real, u16 vid, u16 flags = VLAN_FLAG_REORDER_HDR, u16 proto = Q)
    {
        net_device *dev = alloc_netdev((int)sizeof(vlan_dev_info), "v%d", NET_NAME_ENUM, vlan_dev_setup);
        EXPECT_NE(dev, nullptr);
        // The private fields are filled in before ndo_init runs, so that it finds the lower
        // device, id and flags in place.
        vlan_dev_info *v = vlan_dev_priv(dev);
        v->vlan_proto = proto;
        v->vlan_id = vid;
        v->real_dev = real;
        v->flags = flags;
        EXPECT_EQ(dev->dev_ops->ndo_init(dev), 0);
        dev->flags |= IFF_UP;
        dev->state |= 1ul << __LINK_STATE_START;
        // The first id added to a device creates its vlan_info, so this comes before the calls
        // that use vlan_info_of(real). The part of the table for this id is then allocated before
        // the device is stored in it.
        EXPECT_EQ(vlan_vid_add(real, proto, vid), 0);
        EXPECT_EQ(vlan_group_prealloc_vid(vlan_info_of(real), proto, vid), 0);
        vlan_group_set_device(vlan_info_of(real), proto, vid, dev);
        vlans.push_back(dev);
        // The device and its lists go at tear-down, after the leak checks.
        live_before = seam_live_objects();
        return dev;
    }

    // Undoes make_vlan. The table slot is cleared before the id is released, because releasing the
    // last id takes vlan_info away. The lower device is read out first, as the private data goes
    // with free_netdev at the end.
    static void drop_vlan(net_device *dev)
    {
        vlan_dev_info *v = vlan_dev_priv(dev);
        net_device *real = v->real_dev;
        vlan_group_set_device(vlan_info_of(real), v->vlan_proto, v->vlan_id, nullptr);
        vlan_vid_del(real, v->vlan_proto, v->vlan_id);
        dev->dev_ops->ndo_uninit(dev);
        dev->priv_destructor(dev);
        free_netdev(dev);
    }
};

TEST_F(vlan_test, id_list_counts_uses_and_calls_the_driver_for_the_first_and_last)
{
    net_device *dev = filtering_dev();
    ASSERT_EQ(vlan_vid_add(dev, Q, 5), 0);
    ASSERT_EQ(vlan_vid_add(dev, Q, 5), 0);
    EXPECT_EQ(calls.adds, 1);
    vlan_vid_del(dev, Q, 5);
    EXPECT_EQ(calls.kills, 0);
    ASSERT_NE(vlan_info_of(dev), nullptr);
    // One of two uses is gone and the id is still listed. id_count is the number of listed ids,
    // not of uses.
    EXPECT_EQ(vlan_info_of(dev)->id_count, 1u);
    vlan_vid_del(dev, Q, 5);
    EXPECT_EQ(calls.kills, 1);
    // The last id takes the whole list with it, so a device without VLANs has a null vlan_info.
    EXPECT_EQ(dev->vlan_info, nullptr);
    vlan_vid_del(dev, Q, 5); // nothing left: no call
    EXPECT_EQ(calls.kills, 1);

    // 802.1ad ids without the S-tag filter: listed, never programmed.
    ASSERT_EQ(vlan_vid_add(dev, AD, 5), 0);
    EXPECT_EQ(calls.adds, 1);
    vlan_vid_del(dev, AD, 5);
    EXPECT_EQ(calls.kills, 1);

    // A refused add records nothing; a refused kill still removes.
    calls.fail_add_at = 2;
    // The 802.1ad id made no driver call, so the count is still 1 and this add is the second, the
    // one to be refused.
    EXPECT_EQ(vlan_vid_add(dev, Q, 6), -EIO);
    EXPECT_EQ(dev->vlan_info, nullptr);
    calls.fail_add_at = 0;
    ASSERT_EQ(vlan_vid_add(dev, Q, 6), 0);
    calls.kill_error = -EIO;
    seam_log_clear();
    vlan_vid_del(dev, Q, 6);
    // The log prints the protocol in host order and hex, 8100, although the call took it in
    // network order.
    EXPECT_NE(std::string(seam_log()).find("failed to kill vid 8100/6"), std::string::npos) << seam_log();
    EXPECT_EQ(dev->vlan_info, nullptr);

    // Absent hardware: -ENODEV, nothing recorded.
    dev->state &= ~(1ul << __LINK_STATE_PRESENT);
    EXPECT_EQ(vlan_vid_add(dev, Q, 7), -ENODEV);
    EXPECT_EQ(dev->vlan_info, nullptr);
}

// Follows the ids through drop, push and copy. A failure part way must leave the hardware as it
// was before the call, which live shows.
TEST_F(vlan_test, filter_push_undoes_what_it_programmed_on_failure)
{
    net_device *dev = filtering_dev(NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_FILTER);
    for (u16 vid : {1, 2, 3, 4})
        ASSERT_EQ(vlan_vid_add(dev, Q, vid), 0);
    ASSERT_EQ(vlan_vid_add(dev, AD, 9), 0);
    // Takes the 802.1Q ids out of the hardware but keeps them listed, so that the push below has
    // something to program.
    vlan_filter_drop_vids(vlan_info_of(dev), Q);
    ASSERT_EQ(calls.live.size(), 1u); // only the 802.1ad id stays programmed
    // Restarts the count, so that fail_add_at refers to the calls of the push alone.
    calls.adds = 0;
    calls.fail_add_at = 3; // newest first: 4, 3 succeed, 2 fails
    EXPECT_EQ(vlan_filter_push_vids(vlan_info_of(dev), Q), -EIO);
    // Ids 4 and 3 had been programmed before 2 was refused, and both were taken out again.
    EXPECT_EQ(calls.live.size(), 1u);
    calls.fail_add_at = 0;
    EXPECT_EQ(vlan_filter_push_vids(vlan_info_of(dev), Q), 0);
    EXPECT_EQ(calls.live.size(), 5u);

    // Copying to another device, with the same rollback.
    net_device *upper = filtering_dev();
    calls.adds = 0;
    // The upper device has no S-tag filter, so the 802.1ad id makes no driver call and the refusal
    // falls on the second 802.1Q id. The ids added up to then must be released again, which leaves
    // vlan_info null.
    calls.fail_add_at = 2;
    EXPECT_EQ(vlan_vids_add_by_dev(upper, dev), -EIO);
    EXPECT_EQ(upper->vlan_info, nullptr);
    calls.fail_add_at = 0;
    EXPECT_EQ(vlan_vids_add_by_dev(upper, dev), 0);
    // The four 802.1Q ids and the 802.1ad one: an id is copied even where the hardware does not
    // filter it.
    EXPECT_EQ(vlan_info_of(upper)->id_count, 5u);
    vlan_vids_del_by_dev(upper, dev);
    EXPECT_EQ(upper->vlan_info, nullptr);
    for (u16 vid : {1, 2, 3, 4})
        vlan_vid_del(dev, Q, vid);
    vlan_vid_del(dev, AD, 9);
    // The record covers both devices, so it is empty only once each has released its ids.
    EXPECT_TRUE(calls.live.empty());
}

TEST_F(vlan_test, tagged_frames_go_to_their_device_by_protocol_and_id)
{
    net_device *low = make_dev();
    net_device *v10 = make_vlan(low, 10);
    // The same id as v10 under the other protocol, so a lookup by id alone would pick the wrong
    // device.
    net_device *ad10 = make_vlan(low, 10, VLAN_FLAG_REORDER_HDR, AD);
    net_device *v600 = make_vlan(low, 600); // another part of the table
    // The arguments are priority, then PCP: a frame with PCP 5 gets priority 3. The first row's
    // tag, (5 << 13) | 10, takes this path.
    vlan_dev_set_ingress_map(v10, 3, 5);
    record_handler h;
    h.add(TEST_PROTO);
    struct {
        unsigned tpid, tci;
        net_device *want;
        u8 pkttype;
        u32 priority;
    } cases[] = {
        {ETH_P_8021Q, (5 << 13) | 10, v10, PACKET_HOST, 3},
        {ETH_P_8021Q, (4 << 13) | 10, v10, PACKET_HOST, 0}, // PCP 4 unmapped
        {ETH_P_8021AD, 10, ad10, PACKET_HOST, 0},
        {ETH_P_8021Q, 600, v600, PACKET_HOST, 0},
        {ETH_P_8021Q, 11, low, PACKET_OTHERHOST, 0},
        {ETH_P_8021Q, 0, low, PACKET_HOST, 0}, // priority tag: stays below
    };
    // The rows share one handler, so frames kept from the row before are dropped first. An id
    // without a device leaves the frame on the lower device marked as for another host, while id 0
    // carries only a priority and stays an ordinary frame there.
    for (const auto &c : cases) {
        h.drop_all();
        (void)netif_receive_skb(frame(low, cat({eth_hdr(c.tpid), vlan_tag(c.tci, TEST_PROTO), bytes(46, 0)})));
        ASSERT_EQ(h.seen.size(), 1u) << c.tci;
        EXPECT_EQ(h.seen[0]->dev, c.want) << c.tci;
        EXPECT_EQ(h.seen[0]->pkttype, c.pkttype) << c.tci;
        EXPECT_EQ(h.seen[0]->priority, c.priority) << c.tci;
        EXPECT_FALSE(h.seen[0]->vlan_tag_present);
        EXPECT_EQ(get_unaligned_be16(skb_mac_header(h.seen[0]) + 12), TEST_PROTO) << "the tag is out of the frame";
    }
    // Two of the rows go to v10. The byte count holds the 46 bytes of payload of each, without
    // Ethernet header or tag.
    EXPECT_EQ(vlan_dev_priv(v10)->counters->rx_packets, 2u);
    EXPECT_EQ(vlan_dev_priv(v10)->counters->rx_bytes, 2u * 46);
    h.drop_all();

    // Broadcast is not counted as multicast; multicast is.
    bytes bc = cat({eth_hdr(ETH_P_8021Q), vlan_tag(10, TEST_PROTO), bytes(46, 0)});
    // All ones in the destination make a broadcast. Changing the last byte below leaves the group
    // bit set in the first, which makes the second frame multicast.
    std::fill(bc.begin(), bc.begin() + 6, 0xff);
    (void)netif_receive_skb(frame(low, bc));
    bc[5] = 0x01;
    (void)netif_receive_skb(frame(low, bc));
    EXPECT_EQ(vlan_dev_priv(v10)->counters->rx_multicast, 1u);
    h.drop_all();
    // The handler belongs to this function's stack, so it has to be unregistered before the test
    // returns.
    __dev_remove_pack(&h.pt);
    expect_no_leaks();
}

TEST_F(vlan_test, down_device_frees_and_foreign_mac_of_its_own_becomes_host)
{
    net_device *low = make_dev();
    net_device *v5 = make_vlan(low, 5);
    record_handler h;
    h.add(TEST_PROTO);
    const u8 own[6] = {0x02, 0, 0, 0, 0, 0x77};
    // With an address of its own, the VLAN device can own a frame that the lower device takes for
    // another host's. The match on this address is what turns the packet type back into
    // PACKET_HOST.
    memcpy(v5->dev_addr, own, 6);
    (void)netif_receive_skb(frame(low, cat({eth_hdr(ETH_P_8021Q, 0x77), vlan_tag(5, TEST_PROTO), bytes(46, 0)})));
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0]->pkttype, PACKET_HOST);
    h.drop_all();

    v5->flags &= ~IFF_UP;
    (void)netif_receive_skb(frame(low, cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, TEST_PROTO), bytes(46, 0)})));
    EXPECT_TRUE(h.seen.empty());
    // Still 1, from the first frame: a frame for a device that is down is not counted as received.
    EXPECT_EQ(vlan_dev_priv(v5)->counters->rx_packets, 1u);
    v5->flags |= IFF_UP;

    // Called directly: false with the packet gone.
    skbuff *skb = frame(low, cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, TEST_PROTO), bytes(46, 0)}));
    // Delivery works from the tag kept beside the packet, so it is first taken out of the frame.
    // The returned pointer replaces the old one.
    skb = skb_vlan_untag(skb);
    ASSERT_NE(skb, nullptr);
    v5->flags &= ~IFF_UP;
    EXPECT_FALSE(vlan_rx_deliver(&skb));
    // The packet is consumed and the caller's pointer cleared, so the caller must not free it. The
    // leak check at the end shows that it was freed.
    EXPECT_EQ(skb, nullptr);
    v5->flags |= IFF_UP;
    __dev_remove_pack(&h.pt);
    expect_no_leaks();
}

TEST_F(vlan_test, without_reorder_header_the_tag_comes_back_in_band)
{
    net_device *low = make_dev();
    // Flags of 0 turn header reordering off, so the receiver is to see the frame as it was on the
    // wire.
    net_device *v7 = make_vlan(low, 7, 0);
    record_handler h;
    h.add(TEST_PROTO);
    // Little head room forces the head to grow.
    for (unsigned headroom : {64u, 0u}) {
        bytes f = cat({eth_hdr(ETH_P_8021Q), vlan_tag((6 << 13) | 7, TEST_PROTO), bytes(46, 0xab)});
        skbuff *skb = from_bytes(f, headroom);
        // Sets the MAC header and moves data past the 14 bytes of Ethernet header, which is the
        // state the receive core expects.
        skb->protocol = eth_type_trans(skb, low);
        (void)netif_receive_skb(skb);
        ASSERT_EQ(h.seen.size(), 1u);
        skbuff *got = h.seen[0];
        EXPECT_EQ(got->dev, v7);
        EXPECT_EQ(got->link_hdr_len, ETH_HLEN + VLAN_HLEN);
        // 18 bytes are the 14-byte Ethernet header and the 4-byte tag. They must equal the bytes
        // sent, including PCP 6 in the tag.
        EXPECT_EQ(bytes(skb_mac_header(got), skb_mac_header(got) + 18), bytes(f.begin(), f.begin() + 18));
        EXPECT_EQ(got->len, 46u);
        // The tag is put back in front of data, so readers of the payload still start at the same
        // place.
        EXPECT_EQ(got->data, skb_mac_header(got) + 18);
        h.drop_all();
    }
    __dev_remove_pack(&h.pt);
    expect_no_leaks();
}

// Priorities 1, 17, 33 and 49 lie 16 apart and share a chain, so a lookup has to compare the whole
// priority: 49 has no entry and gives 0, although its chain is not empty.
TEST_F(vlan_test, egress_map_gives_pcp_by_priority_chain_newest_first)
{
    net_device *low = make_dev();
    net_device *v = make_vlan(low, 3);
    vlan_dev_info *vi = vlan_dev_priv(v);
    ASSERT_EQ(vlan_dev_set_egress_map(v, 17, 5), 0);
    EXPECT_EQ(vi->egress_map_count, 1u);
    ASSERT_EQ(vlan_dev_set_egress_map(v, 1, 0), 0);
    EXPECT_EQ(vi->egress_map_count, 1u); // PCP 0: recorded, not counted
    ASSERT_EQ(vlan_dev_set_egress_map(v, 1, 3), 0);
    EXPECT_EQ(vi->egress_map_count, 2u);
    // 9 & 7 is 1, which brings the count to 3. Setting 17 to PCP 0 on the next line takes it back
    // to 2.
    ASSERT_EQ(vlan_dev_set_egress_map(v, 33, 9), 0); // PCP cut to 3 bits
    ASSERT_EQ(vlan_dev_set_egress_map(v, 17, 0), 0);
    EXPECT_EQ(vi->egress_map_count, 2u);
    struct {
        u32 priority;
        u16 bits;
    } cases[] = {{17, 0}, {1, 3 << 13}, {33, 1 << 13}, {49, 0}, {2, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(vlan_dev_get_egress_qos_mask(v, c.priority), c.bits) << c.priority;
    // 17 was changed after 33 was added, yet 33 is still at the head: a change updates the entry
    // in place.
    EXPECT_EQ(vi->egress_map[1]->priority, 33u) << "newest first in chain 1";

    vlan_dev_set_ingress_map(v, 4, 2);
    // Replaces the 4 stored for PCP 2. The count is of PCPs with a priority other than 0, so it
    // stays 1, and storing 0 below brings it down to 0.
    vlan_dev_set_ingress_map(v, 6, 10); // PCP 10 & 7 = 2
    EXPECT_EQ(vi->ingress_map[2], 6u);
    EXPECT_EQ(vi->ingress_map_count, 1u);
    vlan_dev_set_ingress_map(v, 0, 2);
    EXPECT_EQ(vi->ingress_map_count, 0u);
}

// The new word is (old & ~mask) | (flags & mask), and each row starts from the result of the one
// before. From 0x6, flags 0xff under mask 0x1 give 0x7. Only the mask is checked for unknown bits,
// so that row passes although its flags hold some, while mask 0x20 is refused and changes nothing.
TEST_F(vlan_test, flags_take_the_masked_bits_and_refuse_unknown_ones)
{
    net_device *v = make_vlan(make_dev(), 3);
    vlan_dev_info *vi = vlan_dev_priv(v);
    struct {
        u32 flags, mask;
        int err;
        u16 after;
    } cases[] = {
        {0, VLAN_FLAG_REORDER_HDR, 0, 0},
        {0x1f, 0x6, 0, 0x6},
        {0x20, 0x20, -EINVAL, 0x6},
        {0xff, 0x1, 0, 0x7},
        {0, 0x1f, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vlan_dev_set_flags(v, c.flags, c.mask), c.err);
        EXPECT_EQ(vi->flags, c.after);
    }
}

// The padded schemes write the id with at least four digits. The long name needs 19 characters, so
// the 16 bytes keep 15 of them and the NUL, and the id is lost altogether.
TEST(vlan_names, schemes_format_like_the_config_file_names_them)
{
    struct {
        u16 type;
        const char *lower;
        u16 vid;
        const char *want;
    } cases[] = {
        {VLAN_NAME_TYPE_PLUS_VID, "eth0", 5, "vlan0005"},
        {VLAN_NAME_TYPE_RAW_PLUS_VID, "eth0", 5, "eth0.0005"},
        {VLAN_NAME_TYPE_PLUS_VID_NO_PAD, "eth0", 5, "vlan5"},
        {VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD, "eth0", 5, "eth0.5"},
        {VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD, "eth0", 4094, "eth0.4094"},
        {7, "eth0", 12, "vlan0012"},                                    // any other value: scheme 0
        {VLAN_NAME_TYPE_RAW_PLUS_VID, "averylongname0", 100, "averylongname0."}, // cut to 16 bytes
    };
    for (const auto &c : cases) {
        char out[IFNAMSIZ];
        vlan_format_name(out, c.type, c.lower, c.vid);
        EXPECT_STREQ(out, c.want);
    }
}

TEST_F(vlan_test, header_builder_tags_in_band_and_transmit_adds_no_second_tag)
{
    net_device *low = make_dev();
    net_device *v = make_vlan(low, 9, 0);
    ASSERT_EQ(vlan_dev_set_egress_map(v, 17, 5), 0);
    // The egress entry just added lives until the device is dropped, so the baseline of the leak
    // check is taken again.
    live_before = seam_live_objects();
    EXPECT_EQ(v->hard_header_len, ETH_HLEN + VLAN_HLEN);
    const auto *ops = static_cast<const link_header_ops *>(v->header_ops);
    const u8 dst[6] = {0x02, 0, 0, 0, 0, 0x42};
    // For the two 802.3 types the field behind the tag holds the length of the payload, 46,
    // instead of a protocol.
    struct {
        u16 type;
        u16 after_tag; // the 2 bytes behind the tag
    } cases[] = {{TEST_PROTO, TEST_PROTO}, {ETH_P_802_2, 46}, {ETH_P_802_3, 46}};
    for (const auto &c : cases) {
        skbuff *skb = linear(46, 64);
        skb->priority = 17;
        skb->dev = v;
        // No source address is passed, so the builder uses the device's own, as checked below. It
        // pushes the header, after which data points at the destination address.
        EXPECT_EQ(ops->create(skb, v, c.type, dst, nullptr, skb->len), ETH_HLEN + VLAN_HLEN);
        EXPECT_EQ(skb->protocol, Q);
        EXPECT_EQ(get_unaligned_be16(skb->data + 12), ETH_P_8021Q);
        // Priority 17 maps to PCP 5, so the tag is 0xA009. The id comes from the device.
        EXPECT_EQ(get_unaligned_be16(skb->data + 14), (5 << 13) | 9);
        EXPECT_EQ(get_unaligned_be16(skb->data + 16), c.after_tag);
        EXPECT_EQ(bytes(skb->data + 6, skb->data + 12), bytes(v->dev_addr, v->dev_addr + 6));
        skb_reset_mac_header(skb);
        EXPECT_EQ(v->dev_ops->ndo_start_xmit(skb, v), NET_XMIT_SUCCESS);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_FALSE(sent[0]->vlan_tag_present) << "no out-of-band tag on an in-band tagged frame";
        EXPECT_EQ(get_unaligned_be16(sent[0]->data + 16), c.after_tag) << "one tag only";
        // Transmitted packets are kept in sent and belong to the test. They are freed in each
        // round, so the size check starts from an empty list.
        kfree_skb(sent[0]);
        sent.clear();
    }
    EXPECT_EQ(vlan_dev_priv(v)->counters->tx_packets, 3u);

    // With reorder_hdr the lower device's header, and the tag goes out of
    // band into the lower device's software insertion.
    ASSERT_EQ(vlan_dev_set_flags(v, VLAN_FLAG_REORDER_HDR, VLAN_FLAG_REORDER_HDR), 0);
    skbuff *skb = linear(46, 64);
    skb->priority = 1; // unmapped: PCP 0
    skb->dev = v;
    EXPECT_EQ(ops->create(skb, v, TEST_PROTO, dst, nullptr, skb->len), ETH_HLEN);
    skb_reset_mac_header(skb);
    EXPECT_EQ(v->dev_ops->ndo_start_xmit(skb, v), NET_XMIT_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->dev, low);
    EXPECT_EQ(get_unaligned_be16(sent[0]->data + 12), ETH_P_8021Q);
    // PCP 0 and id 9. This tag was not written by the header builder but inserted below the VLAN
    // device.
    EXPECT_EQ(get_unaligned_be16(sent[0]->data + 14), 9);
    EXPECT_EQ(get_unaligned_be16(sent[0]->data + 16), TEST_PROTO);
    kfree_skb(sent[0]);
    sent.clear();
    // The first three frames were counted with the tag in their header, 64 bytes each. The last
    // had its tag still out of band when counted, so it adds 60, for 252 in all.
    EXPECT_EQ(vlan_dev_priv(v)->counters->tx_bytes, 3u * (46 + 18) + 46 + 14);
    EXPECT_EQ(vlan_dev_priv(v)->counters->tx_dropped, 0u);
    expect_no_leaks();
}

TEST_F(vlan_test, fix_features_keeps_what_the_lower_device_offers)
{
    net_device *low = make_dev();
    low->features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO;
    // Leaves out TSO, which the device has for untagged frames only, so that keeping it for the
    // VLAN cannot come from here.
    low->vlan_features = NETIF_F_SG | NETIF_F_IP_CSUM;
    net_device *v = make_vlan(low, 4);
    const netdev_features_t got =
        v->dev_ops->ndo_fix_features(v, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_GRO | NETIF_F_FRAGLIST);
    EXPECT_TRUE(got & NETIF_F_SG);
    EXPECT_TRUE(got & NETIF_F_HW_CSUM) << "IPv4 checksumming below stands for the generic one";
    EXPECT_FALSE(got & NETIF_F_FRAGLIST);
    EXPECT_TRUE(got & NETIF_F_TSO) << "software segmentation is always kept";
    EXPECT_TRUE(got & NETIF_F_GRO);
    // Neither asked for nor offered by the lower device: the VLAN device adds it itself.
    EXPECT_TRUE(got & NETIF_F_LLTX);
}

} // namespace

namespace {

// Receive offload: one pass per tag, the inner protocol's handler called
// with the tag behind it, flows split by their tag control word.
struct vlan_gro_test : path_env {
    // Static because the offload callbacks are plain functions; they outlive a test, so SetUp
    // clears both lists.
    static inline std::vector<int> offsets; // the offload offset each inner call saw
    static inline std::vector<int> completes;
    // A minimal protocol handler: a packet joins the first held one that the earlier layers still
    // mark as the same flow. The held packet's count goes up, and the new one is marked for the
    // core to free; its payload is not attached. Without a match same_flow is left unset and the
    // core holds the packet as a new flow. Null means that no held packet has to be flushed.
    static skbuff *inner_receive(list_head *head, skbuff *skb)
    {
        offsets.push_back(skb_gro_cb(skb)->data_offset);
        for (list_head *pos = head->next; pos != head; pos = pos->next) {
            // The cast works only while the list node is the first member of skbuff.
            skbuff *p = reinterpret_cast<skbuff *>(pos);
            if (!skb_gro_cb(p)->same_flow)
                continue;
            skb_gro_cb(p)->count++;
            skb_gro_cb(skb)->same_flow = 1;
            skb_gro_cb(skb)->free = GRO_FREE_SKB;
            return nullptr;
        }
        return nullptr;
    }
    static int inner_complete(skbuff *, int nhoff)
    {
        completes.push_back(nhoff);
        return 0;
    }
    offload_handler inner{};
    napi_context napi{};
    net_device *dev = nullptr;
    record_handler rx;
    static int no_poll(napi_context *, int) { return 0; }

    void SetUp() override
    {
        path_env::SetUp();
        // The VLAN offload stays registered from test to test, so it is looked up first and not
        // added to the list twice.
        if (!gro_find_receive_by_type(cpu_to_be16(ETH_P_8021Q)))
            (void)vlan_gro_register();
        offsets.clear();
        completes.clear();
        inner.type = cpu_to_be16(TEST_PROTO);
        inner.gro_receive = inner_receive;
        inner.gro_complete = inner_complete;
        dev_add_offload(&inner);
        dev = make_dev();
        dev->features |= NETIF_F_GRO;
        netif_napi_add(dev, &napi, no_poll, 64);
        rx.add(TEST_PROTO);
    }
    void TearDown() override
    {
        // Flushing comes first, since it can still deliver packets to the rx handler. The frames
        // collected there are dropped before the base fixture tears down.
        gro_pending_flush(&napi);
        __netif_napi_del(&napi);
        dev_remove_offload(&inner);
        __dev_remove_pack(&rx.pt);
        rx.drop_all();
        path_env::TearDown();
    }
    // Builds a frame from (TPID, TCI) pairs, outermost first; at least one is needed. Each tag
    // ends with the type of what follows: {AD, 20}, {Q, 10} gives the 802.1ad type, tag 20 with
    // the 802.1Q type, then tag 10 with TEST_PROTO.
    skbuff *pkt(std::initializer_list<std::pair<unsigned, unsigned>> tags)
    {
        bytes b = eth_hdr(tags.begin()->first);
        for (auto it = tags.begin(); it != tags.end(); ++it) {
            auto next = it + 1;
            b = cat({b, vlan_tag(it->second, next == tags.end() ? TEST_PROTO : next->first)});
        }
        skbuff *skb = frame(dev, cat({b, bytes(46, 0x5a)}));
        // One hash for every packet, so that the hash cannot separate the flows and a split has to
        // come from the tags.
        skb->hash = 7;
        return skb;
    }
};

TEST_F(vlan_gro_test, same_tag_merges_other_tci_splits_and_each_tag_is_a_pass)
{
    EXPECT_EQ(napi_gro_receive(&napi, pkt({{ETH_P_8021Q, 10}})), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&napi, pkt({{ETH_P_8021Q, 10}})), GRO_MERGED_FREE);
    EXPECT_EQ(napi_gro_receive(&napi, pkt({{ETH_P_8021Q, (1 << 13) | 10}})), GRO_HELD) << "another PCP";
    EXPECT_EQ(offsets, (std::vector<int>{4, 4, 4}));
    // Two tags: two passes, the inner handler behind both.
    EXPECT_EQ(napi_gro_receive(&napi, pkt({{ETH_P_8021AD, 20}, {ETH_P_8021Q, 10}})), GRO_HELD);
    // Each pass moves the offset by the 4 bytes of one tag, so the inner handler is called at 8.
    EXPECT_EQ(offsets.back(), 8);
    napi_gro_flush(&napi, false);
    gro_pending_flush(&napi);
    // Delivered to the receive core: the two single-tag flows reach the
    // handler untagged; the double-tagged one stays an 802.1Q frame.
    EXPECT_EQ(rx.seen.size(), 2u);
    // The other two flows hold a single packet, and with nothing merged there are no headers to
    // complete.
    EXPECT_EQ(completes, (std::vector<int>{4})) << "only the merged one completes, behind its tag";
}

TEST_F(vlan_gro_test, unknown_inner_protocol_or_short_tag_is_not_held)
{
    // The inner type is one the fixture registers no offload for, so the packet goes up the normal
    // way.
    skbuff *skb = frame(dev, cat({eth_hdr(ETH_P_8021Q), vlan_tag(10, ETH_P_IP), bytes(46, 0)}));
    EXPECT_EQ(napi_gro_receive(&napi, skb), GRO_NORMAL);
    // Two bytes behind the Ethernet header are less than the 4 of a tag, so the inner type cannot
    // be read.
    skb = frame(dev, cat({eth_hdr(ETH_P_8021Q), bytes(2, 0)}));
    EXPECT_EQ(napi_gro_receive(&napi, skb), GRO_NORMAL);
    EXPECT_TRUE(offsets.empty());
    gro_pending_flush(&napi);
}

} // namespace
