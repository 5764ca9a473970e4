// The transmit road on the host: queue selection, the direct path of
// queue-less devices with its loop guards, the transmit taps and software
// tag insertion before the driver.
#include "path_test.h"
#include <net/sock.h>
#include <morvu/crc32.h>
#include <net/sch_generic.h>

namespace {

// Tests that transmit hand the frame over and check it in sent. Tests that call a helper directly
// keep the frame and free it themselves.
struct dev_xmit_test : path_env {
    // len counts the whole frame with its Ethernet header, so it must be at least ETH_HLEN or the
    // unsigned subtraction wraps. The default 60 leaves 46 payload bytes. Each is 0x45, so the
    // first reads as IPv4 with a 20-byte header, while the rest is filler and no valid header.
    skbuff *ip_packet(net_device *dev, size_t len = 60)
    {
        skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IP, 9, 1), bytes(len - ETH_HLEN, 0x45)}));
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb_set_network_header(skb, ETH_HLEN);
        return skb;
    }
};

TEST_F(dev_xmit_test, recorded_receive_queue_picks_the_transmit_queue)
{
    net_device *dev = make_dev(4);
    skbuff *skb = ip_packet(dev);
    // The recorded value is one above the receive queue. Queue 6 does not exist among 4 transmit
    // queues and is folded back to 6 - 4 = 2.
    skb->queue_index = 7; // receive queue 6
    EXPECT_EQ(xmit_pick_queue(dev, skb, nullptr), netdev_get_tx_queue(dev, 2));
    EXPECT_EQ(skb->queue_index, 2);
    kfree_skb(skb);
}

TEST_F(dev_xmit_test, stale_socket_queue_is_rehashed_and_cached_again)
{
    net_device *dev = make_dev(4);
    dev->real_num_tx_queues = 2;
    static dst fake_route;
    sock sk{};
    // Queue 3 was valid while four queues were in use. With two left it is out of range, so the
    // cached choice must not be taken.
    sk.sk_tx_queue_mapping = 3;
    sk.sk_dst_cache = &fake_route;
    skbuff *skb = ip_packet(dev);
    skb->sk = &sk;
    // 0xC0000000 is three quarters of the 32-bit range. Scaled to 2 queues that is 1.5, cut to
    // queue 1.
    skb->hash = 0xC0000000u;
    skb->hash_l4 = 1;
    const u16 q = netdev_pick_tx(dev, skb, nullptr);
    EXPECT_EQ(q, 1) << "(hash * 2) >> 32";
    EXPECT_EQ(sk.sk_tx_queue_mapping, 1);
    // The socket lives on the stack and was attached without taking a reference, so it is detached
    // before the frame is freed.
    skb->sk = nullptr;
    kfree_skb(skb);
}

TEST_F(dev_xmit_test, empty_traffic_class_warns_and_uses_all_queues)
{
    net_device *dev = make_dev(4);
    ASSERT_EQ(netdev_set_num_tc(dev, 2), 0);
    // Setting the number of classes gives neither of them a queue range. Priority 0, which this
    // frame has, therefore leads to a class with a queue count of 0.
    dev->prio_tc_map[0] = 1; // class 1 has no queues
    skbuff *skb = ip_packet(dev);
    // Half of the hash range: spread over all 4 queues it gives 2. A pick confined to the empty
    // class could not give that.
    skb->hash = 0x80000000u;
    skb->hash_l4 = 1;
    EXPECT_EQ(netdev_pick_tx(dev, skb, nullptr), 2);
    EXPECT_NE(std::string(seam_log()).find("invalid qcount, qoffset 0 for tc 1"), std::string::npos);
    netdev_reset_tc(dev);
    kfree_skb(skb);
}

TEST_F(dev_xmit_test, queue_less_device_sends_straight_to_the_driver)
{
    net_device *dev = make_dev();
    ASSERT_EQ(dev_queue_xmit(ip_packet(dev)), NETDEV_TX_OK);
    ASSERT_EQ(sent.size(), 1u);
    // mac_hdr is an offset from head, not a pointer, hence the subtraction. ip_packet leaves it
    // unset, so the transmit path must have placed it at the frame's start.
    EXPECT_EQ(sent[0]->mac_hdr, sent[0]->data - sent[0]->head);
    EXPECT_EQ(netdev_get_tx_queue(dev, 0)->xmit_lock_owner, -1) << "lock released";
    EXPECT_EQ(softnet.xmit_recursion, 0);
}

TEST_F(dev_xmit_test, route_release_before_the_driver_drops_only_counted_references)
{
    net_device *dev = make_dev();
    dev->priv_flags |= IFF_XMIT_DST_RELEASE;
    static dst route;
    // A forwarded packet borrows its route: nothing is released.
    atomic_set(&route.__refcnt, 1);
    skbuff *skb = ip_packet(dev);
    // Bit 0 of dst_ref marks a borrowed route, one the frame holds no count on. The alignment of
    // the structure keeps that bit free in a real address.
    skb->dst_ref = reinterpret_cast<unsigned long>(&route) | 1ul;
    const int releases = seam_dst_releases;
    ASSERT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    EXPECT_EQ(seam_dst_releases, releases);
    EXPECT_EQ(atomic_read(&route.__refcnt), 1);
    // The field is emptied even though no count was dropped, so the driver sees no route in either
    // case.
    EXPECT_EQ(sent.back()->dst_ref, 0ul);
    // A local packet holds one, which goes.
    atomic_set(&route.__refcnt, 2);
    skb = ip_packet(dev);
    // Without bit 0 the frame owns one of the two counts. Releasing it brings the count from 2 to
    // 1 and raises seam_dst_releases by one.
    skb->dst_ref = reinterpret_cast<unsigned long>(&route);
    ASSERT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    EXPECT_EQ(seam_dst_releases, releases + 1);
    EXPECT_EQ(atomic_read(&route.__refcnt), 1);
}

TEST_F(dev_xmit_test, down_device_refuses_and_counts)
{
    net_device *dev = make_dev();
    dev->flags &= ~IFF_UP;
    // The refused frame is not freed here, because dev_queue_xmit consumes it on failure as well.
    EXPECT_EQ(dev_queue_xmit(ip_packet(dev)), -ENETDOWN);
    EXPECT_EQ(atomic_read(&dev->tx_dropped), 1);
    EXPECT_TRUE(sent.empty());
}

TEST_F(dev_xmit_test, device_sending_into_itself_is_a_dead_loop)
{
    net_device *dev = make_dev();
    // The driver now transmits on the very device it is called for, whose transmit lock is still
    // held. The inner call finds its own CPU as the owner and drops the frame instead of waiting
    // for itself.
    forward_to = dev;
    EXPECT_EQ(dev_queue_xmit(ip_packet(dev)), NETDEV_TX_OK) << "the outer call's driver consumed it";
    // The %d is searched for literally. Numbers in other messages are filled in, so it belongs to
    // the device's name, which still holds its pattern.
    EXPECT_NE(std::string(seam_log()).find("Dead loop on virtual device pt%d, fix it urgently!"), std::string::npos);
    EXPECT_EQ(atomic_read(&dev->tx_dropped), 1);
}

// Shared between send_to_next and the test below, which must fill the chain and zero depth before
// the first send. The highest index reached is 9, so twelve entries leave a small margin.
net_device *chain[12];
int depth;
// The result of the nested call is dropped on purpose. The frame has been passed on and consumed
// whatever came of it, so this driver must report it as taken.
int send_to_next(skbuff *skb, net_device *)
{
    skb->dev = chain[++depth];
    (void)dev_queue_xmit(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops next_ops = {.ndo_start_xmit = send_to_next};

TEST_F(dev_xmit_test, tenth_nested_transmission_is_refused)
{
    // Each device's driver sends into the next one; the lock-free feature
    // keeps the owner check out of the way.
    for (net_device *&d : chain) {
        d = make_dev();
        d->features |= NETIF_F_LLTX;
        d->dev_ops = &next_ops;
    }
    depth = 0;
    (void)dev_queue_xmit(ip_packet(chain[0]));
    // depth is raised before each nested call. The driver of device 8 sets it to 9 and makes the
    // tenth call, which is refused before device 9's driver could raise it again.
    EXPECT_EQ(depth, 9) << "devices 0 to 8 transmitted, the tenth call was refused";
    EXPECT_EQ(atomic_read(&chain[9]->tx_dropped), 1);
    EXPECT_NE(std::string(seam_log()).find("Dead loop on virtual device"), std::string::npos);
}

TEST_F(dev_xmit_test, taps_see_transmits_but_not_their_own_socket)
{
    net_device *dev = make_dev();
    record_handler own, other;
    sock sk{};
    // The tap names the socket it belongs to. A frame sent by that same socket is not shown to it,
    // while the other tap, with no such owner, gets its clone.
    own.pt.af_packet_priv = &sk;
    own.add(ETH_P_ALL);
    other.add(ETH_P_ALL, dev);
    skbuff *skb = ip_packet(dev);
    skb->sk = &sk;
    ASSERT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    EXPECT_TRUE(own.seen.empty());
    ASSERT_EQ(other.seen.size(), 1u);
    EXPECT_EQ(other.seen[0]->pkttype, PACKET_OUTGOING);
    EXPECT_NE(other.seen[0], sent[0]) << "a clone";
    // The sent frame stays in the fixture after this function returns, but sk does not, so the
    // link must be cut here.
    sent[0]->sk = nullptr;
    // Both handlers are local objects linked into the tap lists. They must be unlinked before they
    // go out of scope, or the lists would point at dead stack memory.
    __dev_remove_pack(&own.pt);
    __dev_remove_pack(&other.pt);
    other.drop_all();
}

// A list handed to the driver shows each of its frames to the taps, as
// lone frames are; with no tap, none is cloned.
TEST_F(dev_xmit_test, taps_see_every_frame_of_a_list)
{
    net_device *dev = make_dev();
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    for (bool tapped : {false, true}) {
        SCOPED_TRACE(tapped);
        record_handler tap;
        if (tapped)
            tap.add(ETH_P_ALL, dev);
        // The first pass leaves its three frames in sent. They are freed and the list emptied so
        // that the count below covers this pass alone.
        for (skbuff *s : sent)
            kfree_skb(s);
        sent.clear();
        skbuff *a = ip_packet(dev), *b = ip_packet(dev), *c = ip_packet(dev);
        a->next = b;
        b->next = c;
        int rc = -1;
        // Called directly, without dev_queue_xmit, so that a ready-made list reaches the hand-off
        // as one. A null result means that no frame was left over.
        EXPECT_EQ(dev_hard_xmit_chain(a, dev, txq, &rc), nullptr);
        EXPECT_EQ(rc, NETDEV_TX_OK);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(tap.seen.size(), tapped ? 3u : 0u);
        if (tapped) {
            __dev_remove_pack(&tap.pt);
            tap.drop_all();
        }
    }
}

TEST_F(dev_xmit_test, tap_clone_with_a_bad_network_header_is_reported_and_delivered)
{
    net_device *dev = make_dev();
    record_handler tap;
    tap.add(ETH_P_ALL);
    skbuff *skb = ip_packet(dev);
    skb->net_hdr = SKB_HDR_UNSET;
    ASSERT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    EXPECT_NE(std::string(seam_log()).find("protocol 0800 is buggy, dev pt%d"), std::string::npos);
    ASSERT_EQ(tap.seen.size(), 1u);
    // The clone's network header has been set to the start of its data, so a tap gets a usable
    // offset in spite of the report.
    EXPECT_EQ(tap.seen[0]->net_hdr, tap.seen[0]->data - tap.seen[0]->head);
    __dev_remove_pack(&tap.pt);
    tap.drop_all();
}

TEST_F(dev_xmit_test, tag_is_written_into_the_data_without_hardware_insertion)
{
    net_device *dev = make_dev();
    skbuff *skb = ip_packet(dev);
    skb->vlan_tag_present = 1;
    skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    skb->vlan_tci = 5;
    ASSERT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    ASSERT_EQ(sent.size(), 1u);
    const bytes out = skb_bytes(sent[0]);
    // 14 bytes of Ethernet header and 4 of tag. Bytes 12 and 13 hold the tag's type, 14 and 15 the
    // tag value with its high byte first, 16 and 17 the former type.
    ASSERT_GE(out.size(), 18u);
    EXPECT_EQ(out[12], 0x81);
    EXPECT_EQ(out[13], 0x00);
    EXPECT_EQ(out[15], 5);
    EXPECT_EQ(out[16], 0x08) << "the original type behind the tag";
    EXPECT_FALSE(sent[0]->vlan_tag_present);
}

// Runs through validation: frames that go out as they are keep their place,
// a tagged one gets its tag written in, one whose checksum cannot be made is
// dropped and counted, and the run stays linked in order.
TEST_F(dev_xmit_test, validated_runs_keep_their_order_and_links)
{
    enum kind { as_is, tagged, bad_sum };
    const std::vector<std::vector<kind>> runs = {
        {as_is},
        {as_is, as_is, as_is},
        {as_is, as_is, tagged, as_is},
        {tagged, as_is},
        {as_is, bad_sum, as_is},
        {as_is, as_is, bad_sum},
        {bad_sum, as_is},
        {bad_sum},
    };
    for (const auto &run : runs) {
        net_device *dev = make_dev();
        std::vector<skbuff *> kept;
        skbuff *head = nullptr, *tail = nullptr;
        long drops = 0;
        for (kind k : run) {
            skbuff *skb = ip_packet(dev);
            if (k == tagged) {
                skb->vlan_tag_present = 1;
                skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
                skb->vlan_tci = 5;
            } else if (k == bad_sum) {
                // A checksum to be made past the frame's end: refused.
                skb->ip_summed = ip_summed_partial;
                // csum_start counts from head, so the headroom is added. Start 50 plus offset 16
                // puts the checksum at byte 66 of a 60-byte frame.
                skb->csum_start = (u16)(skb_headroom(skb) + 50);
                skb->csum_offset = 16;
                drops++;
            }
            if (k != bad_sum)
                kept.push_back(skb);
            (head ? tail->next : head) = skb;
            tail = skb;
        }
        bool again = false;
        skbuff *out = validate_xmit_skb_list(head, dev, &again);
        std::vector<skbuff *> got;
        for (skbuff *skb = out; skb; skb = skb->next) {
            // A frame that was not split has prev pointing at itself. The run is held together by
            // next alone.
            EXPECT_EQ(skb->prev, skb);
            EXPECT_FALSE(skb->vlan_tag_present);
            got.push_back(skb);
        }
        // This compares pointers, so it proves order and identity: writing a tag in must leave the
        // same skbuff in the list.
        EXPECT_EQ(got, kept) << "run of " << run.size();
        EXPECT_EQ(atomic_read(&dev->tx_dropped), drops);
        for (size_t i = 0; i < run.size(); i++) {
            // kept[i] matches run[i] only as long as no dropped frame comes before it. No run
            // mixes tagged and bad_sum, and a new run that does needs another index here.
            if (run[i] == tagged) {
                EXPECT_EQ(skb_bytes(kept[i])[12], 0x81) << "tag written in";
            }
        }
        kfree_skb_list(out);
    }
}

// A feature's bit found by the name ethtool shows for it, not by its constant.
netdev_features_t feature_named(const char *name)
{
    // The index in the name table is the bit's position in the mask. The cast comes before the
    // shift because a plain int could not hold the higher bits.
    for (unsigned int bit = 0; bit < NETDEV_FEATURE_COUNT; bit++)
        if (!strcmp(netdev_feature_names[bit], name))
            return (netdev_features_t)1 << bit;
    // The test is marked as failed but goes on with an empty mask, as if the device lacked the
    // feature.
    ADD_FAILURE() << "no feature " << name;
    return 0;
}

TEST_F(dev_xmit_test, service_provider_tag_is_left_to_the_device_only_with_its_insertion)
{
    struct {
        const char *feature;
        bool device_inserts;
    } cases[] = {
        {"tx-vlan-stag-hw-insert", true},
        {"tx-vlan-hw-insert", false}, // 802.1Q insertion only
        {"hw-tc-offload", false},
    };
    for (const auto &c : cases) {
        net_device *dev = make_dev();
        dev->features |= feature_named(c.feature);
        skbuff *skb = ip_packet(dev);
        skb->vlan_tag_present = 1;
        skb->vlan_proto = cpu_to_be16(ETH_P_8021AD);
        skb->vlan_tci = 5;
        ASSERT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK) << c.feature;
        ASSERT_EQ(sent.size(), 1u) << c.feature;
        const bytes out = skb_bytes(sent[0]);
        ASSERT_GE(out.size(), 18u);
        // A tag left to the device stays in the skbuff's fields and the data is untouched.
        // Otherwise the fields are cleared and 0x88a8 stands at bytes 12 and 13.
        EXPECT_EQ(sent[0]->vlan_tag_present, c.device_inserts) << c.feature;
        if (c.device_inserts) {
            EXPECT_EQ(sent[0]->vlan_tci, 5) << c.feature;
            EXPECT_EQ(out[12], 0x08) << c.feature << ": the data keeps its own type";
        } else {
            EXPECT_EQ(out[12], 0x88) << c.feature;
            EXPECT_EQ(out[13], 0xa8) << c.feature;
            EXPECT_EQ(out[15], 5) << c.feature;
        }
        kfree_skb(sent[0]);
        sent.clear();
    }
}

TEST_F(dev_xmit_test, sctp_checksum_is_left_to_the_device_only_with_its_offload)
{
    struct {
        const char *feature;
        bool device_sums;
    } cases[] = {
        {"tx-checksum-sctp", true},
        {"tx-ipxip6-segmentation", false},
        {"tx-checksum-fcoe-crc", false},
    };
    // SCTP starts at 14 + 20 = 34, and its checksum field lies 8 bytes into its header, at 42.
    constexpr unsigned int sctp_at = ETH_HLEN + 20, crc_at = sctp_at + 8;
    for (const auto &c : cases) {
        net_device *dev = make_dev();
        // The generic checksum lets the packet keep its checksum features.
        dev->features |= NETIF_F_HW_CSUM | feature_named(c.feature);
        skbuff *skb = ip_packet(dev, 96);
        skb->ip_summed = ip_summed_partial;
        // Asks for SCTP's CRC32c instead of the Internet checksum. csum_offset is not set: the
        // result is expected at 8 bytes past csum_start regardless.
        skb->csum_not_inet = 1;
        skb->csum_start = (u16)(skb_headroom(skb) + sctp_at);
        const bytes before = skb_bytes(skb);
        ASSERT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK) << c.feature;
        ASSERT_EQ(sent.size(), 1u) << c.feature;
        const bytes out = skb_bytes(sent[0]);
        if (c.device_sums) {
            EXPECT_EQ(sent[0]->ip_summed, ip_summed_partial) << c.feature;
            EXPECT_EQ(out, before) << c.feature;
        } else {
            EXPECT_EQ(sent[0]->ip_summed, ip_summed_none) << c.feature;
            bytes sctp(before.begin() + sctp_at, before.end());
            // The CRC is defined over a zeroed checksum field, and the filler has 0x45 bytes
            // there.
            memset(sctp.data() + 8, 0, 4);
            const u32 crc = ~__crc32c_le(0xFFFFFFFFu, sctp.data(), sctp.size());
            ASSERT_GE(out.size(), crc_at + 4);
            EXPECT_EQ(out[crc_at], (u8)crc) << c.feature;
            EXPECT_EQ(out[crc_at + 3], (u8)(crc >> 24)) << c.feature;
        }
        kfree_skb(sent[0]);
        sent.clear();
    }
}

TEST_F(dev_xmit_test, segmentation_packet_at_the_device_maximum_is_left_to_software)
{
    net_device *dev = make_dev();
    dev->features |= NETIF_F_SG | NETIF_F_TSO;
    dev->gso_max_size = 65536;
    // One byte below the maximum keeps segmentation in the device, while a length equal to it
    // already loses the feature. The limit is thus exclusive.
    for (size_t len : {65535u, 65536u}) {
        skbuff *skb = ip_packet(dev, len);
        skb_sinfo(skb)->gso_size = 1448;
        // 65535 bytes in pieces of 1448 come to 45.3, so 46 segments.
        skb_sinfo(skb)->gso_segs = 46;
        skb_sinfo(skb)->gso_type = SKB_GSO_TCPV4;
        const netdev_features_t f = netif_skb_features(skb);
        EXPECT_EQ((f & NETIF_F_TSO) != 0, len < 65536) << len;
        kfree_skb(skb);
    }
}

TEST_F(dev_xmit_test, checksum_past_the_linear_part_is_refused_unchanged)
{
    skbuff *skb = linear(40);
    skb->ip_summed = ip_summed_partial;
    skb->csum_start = (u16)skb_headroom(skb) + 30;
    // 30 + 16 = 46 lies beyond the 40 linear bytes. The refusal has to come before any write, and
    // the frame keeps its pending checksum request.
    skb->csum_offset = 16;
    const bytes before = skb_bytes(skb);
    EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
    EXPECT_EQ(skb_bytes(skb), before);
    EXPECT_EQ(skb->ip_summed, ip_summed_partial);
    kfree_skb(skb);
}

TEST_F(dev_xmit_test, sctp_crc_is_stored_little_endian)
{
    skbuff *skb = linear(64);
    skb->ip_summed = ip_summed_partial;
    skb->csum_not_inet = 1;
    skb->csum_start = (u16)skb_headroom(skb) + 20;
    const bytes before = skb_bytes(skb);
    // With no device features given, the CRC must be made in software. It covers bytes 20 to 63
    // and lands at 20 + 8 = 28, lowest byte first.
    ASSERT_EQ(skb_csum_hwoffload_help(skb, 0), 0);
    bytes data(before.begin() + 20, before.end());
    memset(data.data() + 8, 0, 4);
    const u32 crc = ~__crc32c_le(0xFFFFFFFFu, data.data(), data.size());
    const bytes out = skb_bytes(skb);
    EXPECT_EQ(out[28], (u8)crc);
    EXPECT_EQ(out[31], (u8)(crc >> 24));
    EXPECT_EQ(skb->ip_summed, ip_summed_none);
    EXPECT_FALSE(skb->csum_not_inet);
    kfree_skb(skb);
}

TEST_F(dev_xmit_test, network_protocol_found_below_tags_up_to_seven)
{
    struct row {
        int tags;
        unsigned want;
    };
    for (row r : {row{1, ETH_P_IP}, row{3, ETH_P_IP}, row{7, ETH_P_IP}, row{8, 0}}) {
        // The Ethernet header announces the first tag, and each tag names the type of what follows
        // it. Only the last one names IPv4.
        bytes b = eth_hdr(ETH_P_8021Q);
        for (int i = 0; i < r.tags; i++)
            b = cat({b, vlan_tag(1, i + 1 < r.tags ? ETH_P_8021Q : ETH_P_IP)});
        b = cat({b, bytes(20, 0)});
        skbuff *skb = from_bytes(b);
        skb->protocol = cpu_to_be16(ETH_P_8021Q);
        skb_reset_mac_header(skb);
        // With no link header length recorded, the walk starts right behind the Ethernet header.
        // Three tags then give a depth of 14 + 12 = 26.
        skb->link_hdr_len = 0;
        int depth = -1;
        EXPECT_EQ(be16_to_cpu(packet_network_protocol(skb, &depth)), r.want) << r.tags;
        if (r.want) {
            EXPECT_EQ(depth, ETH_HLEN + 4 * r.tags);
        }
        kfree_skb(skb);
    }
}

TEST_F(dev_xmit_test, byte_limit_stops_the_stack_until_completion_reschedules_the_qdisc)
{
    net_device *dev = make_dev();
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    Qdisc q{};
    txq->qdisc_current = &q;
    const unsigned long stack_off = 1ul << __QUEUE_STATE_STACK_XOFF;

    // A fresh queue has no budget: the first frame takes it over the limit.
    netdev_tx_sent_queue(txq, 1000);
    EXPECT_EQ(txq->state, stack_off);
    EXPECT_TRUE(netif_xmit_stopped(txq));
    netdev_tx_completed_queue(txq, 0, 0);
    EXPECT_EQ(txq->state, stack_off) << "a completion of nothing changes nothing";
    EXPECT_EQ(softnet.output_queue, nullptr);

    netdev_tx_completed_queue(txq, 1, 1000);
    EXPECT_EQ(txq->state, 0ul);
    EXPECT_EQ(softnet.output_queue, &q) << "the stopped queue's qdisc runs again";
    EXPECT_TRUE(qdisc_state_test(&q, QDISC_STATE_SCHEDULED));
    // The scheduled qdisc is a local object, so the output queue must forget it. Wiping softnet
    // also wipes its set-up, which softnet_start makes again.
    softnet = {};
    softnet_start();
    // If the bit stayed set, the qdisc would count as already scheduled, and a wrong second
    // scheduling could pass unseen by the null check below.
    qdisc_state_clear(&q, QDISC_STATE_SCHEDULED);

    // Completion past a raised limit of a running queue schedules nothing.
    netdev_tx_sent_queue(txq, 500);
    EXPECT_EQ(txq->state, 0ul) << "the limit grew with the completion";
    netdev_tx_completed_queue(txq, 1, 500);
    EXPECT_EQ(softnet.output_queue, nullptr);

    // Tear-down forgets what was in flight and lets the stack in again.
    netdev_tx_sent_queue(txq, 60000);
    EXPECT_EQ(txq->state, stack_off);
    netdev_tx_reset_queue(txq);
    EXPECT_EQ(txq->state, 0ul);
    // Equal counters mean nothing is in flight. The 60000 bytes are written off without a
    // completion, and so without waking the qdisc.
    EXPECT_EQ(txq->dql.num_queued, txq->dql.num_completed);
    EXPECT_EQ(softnet.output_queue, nullptr);
    txq->qdisc_current = nullptr;
}

// A queue is charged the headers of every further segment: the transport
// header's length for TCP, 8 bytes for UDP, the segment count taken again
// for an untrusted source; a plain frame its length alone.
u32 charged_len;
int charge_recorder(skbuff *skb, Qdisc *, skbuff **to_free)
{
    charged_len = qdisc_pkt_len(skb);
    // The frame goes onto the caller's list of frames to free, so this qdisc accepts each one and
    // holds none.
    skb->next = *to_free;
    *to_free = skb;
    return NET_XMIT_SUCCESS;
}
skbuff *nothing_queued(Qdisc *) { return nullptr; }

TEST_F(dev_xmit_test, queue_charge_counts_the_headers_of_every_segment)
{
    net_device *dev = make_dev();
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    Qdisc q{};
    q.enqueue = charge_recorder;
    q.dequeue = nothing_queued;
    // An empty list head points at itself, so the zeroed Qdisc does not yet have valid empty
    // lists.
    skb_queue_head_init(&q.requeued);
    skb_queue_head_init(&q.bad_txq);
    txq->qdisc_current = &q;
    struct {
        unsigned gso_type;
        bytes l4;
        // Three segments mean two further sets of headers. TCP with a data offset of 8 words has
        // 32 bytes, giving 2 * 66 = 132. UDP gives 2 * 42 = 84.
        u32 extra; // over the length
    } cases[] = {
        {0, tcp_hdr(1, 2), 0},
        {SKB_GSO_TCPV4, tcp_hdr(1, 2, 0x10, 8), 2 * (ETH_HLEN + 20 + 32)},
        {SKB_GSO_UDP_L4, udp_hdr(1, 2, 8), 2 * (ETH_HLEN + 20 + 8)},
        // 3000 bytes less 42 of headers in 1000-byte segments: 3 of them.
        {SKB_GSO_UDP_L4 | SKB_GSO_DODGY, udp_hdr(1, 2, 8), 2 * (ETH_HLEN + 20 + 8)},
    };
    for (auto &c : cases) {
        // The IP header says TCP in the UDP rows too. What is charged follows from gso_type, not
        // from this field.
        skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IP, 9, 1), ipv4_hdr(IPPROTO_TCP, 1, 2, 0), c.l4,
                                      bytes(3000 - ETH_HLEN - 20 - c.l4.size(), 0)}));
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb_set_network_header(skb, ETH_HLEN);
        skb_set_transport_header(skb, ETH_HLEN + 20);
        if (c.gso_type) {
            skb_sinfo(skb)->gso_size = 1000;
            // The untrusted row claims 9 segments. Believing it would charge 8 * 42 = 336 extra
            // bytes instead of 84.
            skb_sinfo(skb)->gso_segs = c.gso_type & SKB_GSO_DODGY ? 9 : 3;
            skb_sinfo(skb)->gso_type = c.gso_type;
        }
        charged_len = 0;
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
        EXPECT_EQ(charged_len, 3000u + c.extra) << c.gso_type;
    }
    txq->qdisc_current = nullptr;
}

} // namespace

namespace {

// The driver's view of each hand-off: the frame, the "more coming" hint,
// and an answer per call.
struct chain_driver {
    static inline std::vector<std::pair<skbuff *, bool>> calls;
    static inline std::vector<int> answers;
    // Only NETDEV_TX_BUSY leaves the frame with the caller. With any other answer it is freed
    // here, so the pointers kept in calls may be compared but not followed.
    static int xmit(skbuff *skb, net_device *)
    {
        // Read before the call is recorded, so the size is this call's index. Calls beyond the
        // prepared answers succeed.
        const int rc = calls.size() < answers.size() ? answers[calls.size()] : NETDEV_TX_OK;
        calls.push_back({skb, softnet.xmit_more != 0});
        if (rc != NETDEV_TX_BUSY)
            kfree_skb(skb); // taken, sent or dropped
        return rc;
    }
    static inline int mangled;
    // Returning null tells the hand-off that the hook has taken the frame, which it must then have
    // freed. The count in mangled is static, so a test has to zero it first.
    static skbuff *drop_second(net_device *, skbuff *skb)
    {
        if (++mangled % 2 == 0) {
            kfree_skb(skb);
            return nullptr;
        }
        return skb;
    }
    static constexpr netdev_ops ops = {.ndo_start_xmit = xmit};
};

} // namespace

// A lone frame takes its own road through the hand-off: each outcome must
// match what the same frame at the head of a list gets.
TEST_F(dev_xmit_test, lone_frame_hand_off_matches_the_list_for_each_driver_answer)
{
    net_device *dev = make_dev();
    dev->dev_ops = &chain_driver::ops;
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    const struct {
        int answer;
        int owner; // the transmit lock's holder during the call
        int want_rc;
        bool returned; // the frame comes back to the caller
        bool stamped;  // trans_timeout moves to jiffies
    } cases[] = {
        {NETDEV_TX_OK, 0, NETDEV_TX_OK, false, true},
        {NETDEV_TX_OK, -1, NETDEV_TX_OK, false, false},
        {NETDEV_TX_BUSY, 0, NETDEV_TX_BUSY, true, false},
        {NET_XMIT_DROP, 0, NET_XMIT_DROP, false, false},
    };
    for (const auto &c : cases) {
        for (const unsigned frames : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << c.answer << " owner " << c.owner << " frames " << frames);
            chain_driver::calls.clear();
            chain_driver::answers = {c.answer, NETDEV_TX_OK};
            skbuff *first = ip_packet(dev), *second = frames == 2 ? ip_packet(dev) : nullptr;
            first->next = second;
            txq->xmit_lock_owner = c.owner;
            // An old stamp makes a fresh one visible. The comparison with jiffies below needs the
            // clock to stand still in between.
            txq->trans_timeout = jiffies - 77;
            // Set beforehand, so that a hand-off that fails to clear the hint is noticed.
            softnet.xmit_more = 1;
            int rc = 12345;
            skbuff *left = dev_hard_xmit_chain(first, dev, txq, &rc);
            ASSERT_FALSE(chain_driver::calls.empty());
            EXPECT_EQ(chain_driver::calls[0].first, first);
            EXPECT_EQ(chain_driver::calls[0].second, frames == 2) << "the hint names a following frame";
            // A second frame, always sent, stamps too.
            const bool second_sent = frames == 2 && !c.returned;
            // With owner -1 neither frame stamps. With a dropped first frame the list still
            // stamps, through its second frame, while the lone frame does not.
            EXPECT_EQ(txq->trans_timeout == jiffies, c.stamped || (second_sent && c.owner != -1));
            if (c.returned) {
                EXPECT_EQ(rc, c.want_rc);
                ASSERT_EQ(left, first);
                EXPECT_EQ(left->next, second) << "the rest stays linked behind it";
                EXPECT_EQ(chain_driver::calls.size(), 1u);
                kfree_skb(first);
                if (second)
                    kfree_skb(second);
                continue;
            }
            EXPECT_EQ(left, nullptr);
            EXPECT_EQ(softnet.xmit_more, 0);
            // A dropped frame does not stop the list: only a busy answer does. The second frame is
            // still handed over, and its code replaces the first one's.
            EXPECT_EQ(chain_driver::calls.size(), frames);
            // The list's code is its last frame's.
            EXPECT_EQ(rc, frames == 2 ? NETDEV_TX_OK : c.want_rc);
        }
    }
    txq->xmit_lock_owner = -1;
}

TEST_F(dev_xmit_test, lone_frame_taken_by_the_mangle_hook_ends_the_hand_off_sent)
{
    net_device *dev = make_dev();
    dev->dev_ops = &chain_driver::ops;
    dev->tx_mangle = chain_driver::drop_second;
    chain_driver::mangled = 0;
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    chain_driver::calls.clear();
    // Busy is prepared for both calls, so a taken frame that reached the driver anyway would show
    // up as a busy result instead of the expected OK.
    chain_driver::answers = {NETDEV_TX_BUSY, NETDEV_TX_BUSY};
    // The hook lets its first frame by, then takes each second one.
    int rc = 12345;
    skbuff *kept = ip_packet(dev);
    // The first frame passes the hook, the driver refuses it, and it comes back still owned by the
    // test.
    EXPECT_EQ(dev_hard_xmit_chain(kept, dev, txq, &rc), kept);
    EXPECT_EQ(rc, NETDEV_TX_BUSY);
    kfree_skb(kept);
    softnet.xmit_more = 1;
    rc = 12345;
    EXPECT_EQ(dev_hard_xmit_chain(ip_packet(dev), dev, txq, &rc), nullptr);
    EXPECT_EQ(rc, NETDEV_TX_OK);
    EXPECT_EQ(softnet.xmit_more, 0);
    EXPECT_EQ(chain_driver::calls.size(), 1u) << "the taken frame never reaches the driver";
    rc = 12345;
    // An empty list counts as sent: rc is overwritten with OK and the driver is not called.
    EXPECT_EQ(dev_hard_xmit_chain(nullptr, dev, txq, &rc), nullptr);
    EXPECT_EQ(rc, NETDEV_TX_OK);
    dev->tx_mangle = nullptr;
}
