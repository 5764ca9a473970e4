// The receive road on the host: backlog limits and the backlog poll, the
// receive core's handler order and reference hand-over, drop accounting,
// tag handling and the forwarding length rule.
#include "path_test.h"

namespace {

struct dev_rx_test : path_env {
    // With the defaults this gives 14 + 46 = 60 bytes. The filler 0x45 also reads as the first
    // byte of an IPv4 header, version 4 with five words.
    bytes ip_frame(u8 dst_last = 1, size_t payload = 46) { return cat({eth_hdr(ETH_P_IP, dst_last), bytes(payload, 0x45)}); }
};

TEST_F(dev_rx_test, backlog_accepts_one_past_the_limit_then_drops_and_counts)
{
    net_device *dev = make_dev();
    // A packet is refused once the queue is already longer than the limit. With a limit of 2 the
    // packets arriving at lengths 0, 1 and 2 get in, and the one arriving at length 3 is dropped.
    netdev_max_backlog = 2;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(netif_rx(frame(dev, ip_frame())), NET_RX_SUCCESS) << i;
    EXPECT_EQ(netif_rx(frame(dev, ip_frame())), NET_RX_DROP);
    EXPECT_EQ(softnet.dropped, 1u);
    // The drop is counted twice, once for the CPU's queue and once for the device the packet came
    // from.
    EXPECT_EQ(atomic_read(&dev->rx_dropped), 1);
    EXPECT_EQ(softnet.input_pkt_queue.qlen, 3u);
    EXPECT_TRUE(irq_stat.__softirq_pending & (1u << NET_RX_SOFTIRQ)) << "backlog scheduled on the first packet";
    EXPECT_EQ(softnet.poll_list.next, &softnet.backlog.poll_list);
}

TEST_F(dev_rx_test, backlog_refuses_a_stopped_device_even_when_empty)
{
    net_device *dev = make_dev();
    // The queue is empty here, so the cleared start bit is the sole reason for the refusal.
    dev->state &= ~(1ul << __LINK_STATE_START);
    EXPECT_EQ(netif_rx(frame(dev, ip_frame())), NET_RX_DROP);
    EXPECT_EQ(softnet.dropped, 1u);
    EXPECT_EQ(atomic_read(&dev->rx_dropped), 1);
    // A refused packet must not schedule the poll, as there would be nothing for it to deliver.
    EXPECT_TRUE(list_empty(&softnet.poll_list));
}

TEST_F(dev_rx_test, backlog_poll_delivers_its_quota_and_stays_scheduled)
{
    net_device *dev = make_dev();
    record_handler ip;
    ip.add(ETH_P_IP);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(netif_rx(frame(dev, ip_frame())), NET_RX_SUCCESS);
    napi_context *b = &softnet.backlog;
    // The poll runs directly with a quota of 64. Using up the quota means more may wait, so the
    // backlog keeps its SCHED bit; the second call finds 100 - 64 = 36, less than the quota, and
    // completes.
    EXPECT_EQ(b->poll(b, 64), 64);
    EXPECT_TRUE(b->state & NAPIF(SCHED));
    EXPECT_EQ(ip.seen.size(), 64u);
    EXPECT_EQ(b->poll(b, 64), 36);
    EXPECT_EQ(b->state, 0ul) << "both queues empty: unscheduled";
    EXPECT_EQ(ip.seen.size(), 100u);
    EXPECT_EQ(softnet.processed, 100u);
    __dev_remove_pack(&ip.pt);
    // The recorder keeps a reference to what it was given, so its packets have to be released here
    // by hand.
    ip.drop_all();
}

TEST_F(dev_rx_test, taps_first_with_an_extra_reference_and_the_protocol_handler_last)
{
    net_device *dev = make_dev(), *other = make_dev(1, 9);
    record_handler ip, tap, dev_tap, other_tap;
    // The IP handler is registered first on purpose: its place at the end of the call order must
    // come from the kind of handler and not from the order of registration.
    ip.add(ETH_P_IP);
    tap.add(ETH_P_ALL);
    dev_tap.add(ETH_P_ALL, dev);
    other_tap.add(ETH_P_ALL, other);
    EXPECT_EQ(netif_receive_skb(frame(dev, ip_frame())), NET_RX_SUCCESS);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], &tap) << "global taps before the device's";
    EXPECT_EQ(order[1], &dev_tap);
    EXPECT_EQ(order[2], &ip);
    EXPECT_TRUE(other_tap.seen.empty()) << "a tap bound elsewhere sees nothing";
    // All three hold the same packet: two extra users, the last took the caller's.
    EXPECT_EQ(tap.users[0], 2);
    // The counts were noted during each call. The caller's reference and the first tap's make 2,
    // the second tap's makes 3, and the IP handler still reads 3 because nothing is added for the
    // last receiver.
    EXPECT_EQ(dev_tap.users[0], 3);
    EXPECT_EQ(ip.users[0], 3);
    for (record_handler *r : {&ip, &tap, &dev_tap, &other_tap})
        __dev_remove_pack(&r->pt);
    tap.drop_all();
    dev_tap.drop_all();
    ip.drop_all();
}

TEST_F(dev_rx_test, same_protocol_handlers_are_called_newest_first)
{
    net_device *dev = make_dev();
    record_handler first, second;
    first.add(ETH_P_IP);
    second.add(ETH_P_IP);
    (void)netif_receive_skb(frame(dev, ip_frame()));
    // Both records sit in one bucket, and a new one goes in at its front, so the walk meets second
    // before first.
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], &second);
    EXPECT_EQ(order[1], &first);
    __dev_remove_pack(&first.pt);
    __dev_remove_pack(&second.pt);
    first.drop_all();
    second.drop_all();
}

// Asks the core for exact delivery. A packet that nobody claims is then counted under rx_nohandler
// and not under rx_dropped.
int exact_handler(skbuff **) { return RX_HANDLER_EXACT; }

TEST_F(dev_rx_test, unclaimed_packet_counts_as_drop_or_no_handler_under_exact_delivery)
{
    net_device *dev = make_dev();
    // Nothing is registered for type 0x88B5, so the packet runs through the whole core and ends
    // there unclaimed.
    EXPECT_EQ(netif_receive_skb(frame(dev, cat({eth_hdr(0x88B5), bytes(46, 0)}))), NET_RX_DROP);
    EXPECT_EQ(atomic_read(&dev->rx_dropped), 1);
    dev->rx_handler = exact_handler;
    EXPECT_EQ(netif_receive_skb(frame(dev, cat({eth_hdr(0x88B5), bytes(46, 0)}))), NET_RX_DROP);
    // The return value is NET_RX_DROP in both cases, so the counters alone tell them apart: the
    // drop count stays at 1 while rx_nohandler goes from 0 to 1.
    EXPECT_EQ(atomic_read(&dev->rx_dropped), 1);
    EXPECT_EQ(atomic_read(&dev->rx_nohandler), 1);
    dev->rx_handler = nullptr;
    expect_no_leaks();
}

TEST_F(dev_rx_test, vlan_tags_mark_other_host_or_untag_twice)
{
    net_device *dev = make_dev();
    record_handler ip;
    ip.add(ETH_P_IP);
    (void)netif_receive_skb(frame(dev, cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, ETH_P_IP), bytes(46, 0)})));
    ASSERT_EQ(ip.seen.size(), 1u);
    EXPECT_EQ(ip.seen[0]->pkttype, PACKET_OTHERHOST) << "no VLAN device for id 5";
    // The packet is still delivered to the IP handler, but with the tag mark cleared, so the
    // handler sees the inner type without a pending tag.
    EXPECT_FALSE(ip.seen[0]->vlan_tag_present);
    (void)netif_receive_skb(
        frame(dev, cat({eth_hdr(ETH_P_8021Q), vlan_tag(0, ETH_P_8021Q), vlan_tag(0, ETH_P_IP), bytes(46, 0)})));
    ASSERT_EQ(ip.seen.size(), 2u);
    // An id of 0 carries a priority and no network number, so having no VLAN device for it does
    // not make the packet foreign.
    EXPECT_EQ(ip.seen[1]->pkttype, PACKET_HOST) << "priority tags are not foreign";
    EXPECT_EQ(ip.seen[1]->protocol, cpu_to_be16(ETH_P_IP)) << "both tags removed";
    __dev_remove_pack(&ip.pt);
    ip.drop_all();
}

TEST_F(dev_rx_test, runt_frame_is_dropped_before_any_tap)
{
    net_device *dev = make_dev();
    record_handler tap;
    tap.add(ETH_P_ALL);
    // Ten bytes are fewer than the 14 of an Ethernet header, so there is no header to take off.
    skbuff *skb = from_bytes(bytes(10, 0xff));
    skb->protocol = eth_type_trans(skb, dev);
    EXPECT_EQ(skb->len, 10u) << "nothing pulled";
    EXPECT_EQ(netif_receive_skb(skb), NET_RX_DROP);
    EXPECT_TRUE(tap.seen.empty());
    EXPECT_EQ(atomic_read(&dev->rx_dropped), 1);
    // A tag type with no tag behind it is dropped and counted too.
    EXPECT_EQ(netif_receive_skb(frame(dev, eth_hdr(ETH_P_8021Q))), NET_RX_DROP);
    EXPECT_TRUE(tap.seen.empty());
    EXPECT_EQ(atomic_read(&dev->rx_dropped), 2);
    __dev_remove_pack(&tap.pt);
}

TEST_F(dev_rx_test, forwardable_up_to_mtu_header_and_one_tag)
{
    net_device *dev = make_dev();
    // The limit is 1500 bytes of MTU, 14 of link header and 4 for one tag, 1518 in all. One byte
    // more is refused.
    skbuff *skb = linear(1518);
    EXPECT_TRUE(is_skb_forwardable(dev, skb));
    kfree_skb(skb);
    skb = linear(1519);
    EXPECT_FALSE(is_skb_forwardable(dev, skb));
    // With a segment size set, the packet will be cut up before it is sent, so its total length of
    // 1519 no longer counts against it.
    skb_sinfo(skb)->gso_size = 1000;
    EXPECT_TRUE(is_skb_forwardable(dev, skb)) << "segmentation packets pass";
    skb_sinfo(skb)->gso_size = 0;
    dev->flags &= ~IFF_UP;
    EXPECT_FALSE(is_skb_forwardable(dev, skb));
    kfree_skb(skb);
}

TEST_F(dev_rx_test, list_receive_hands_runs_to_the_list_function)
{
    net_device *dev = make_dev();
    // The list function is a lambda turned into a plain function pointer, so it can capture
    // nothing. The counters have to be static for it to reach them.
    static int list_calls, list_len;
    record_handler ip;
    ip.pt.list_func = [](list_head *head, ptype_handler *, net_device *) {
        list_calls++;
        while (!list_empty(head)) {
            // The cast relies on the list links being the first member of skbuff, so a link and
            // its packet share one address.
            skbuff *s = reinterpret_cast<skbuff *>(head->next);
            // Unlink before freeing: the loop reads head->next again, and a packet still on the
            // list would be read after its release.
            list_del(reinterpret_cast<list_head *>(s));
            list_len++;
            kfree_skb(s);
        }
    };
    // Statics keep their values when the test is repeated in one process, so they are zeroed
    // before use.
    list_calls = list_len = 0;
    ip.add(ETH_P_IP);
    LIST_HEAD(batch);
    for (int i = 0; i < 3; i++)
        list_add_tail(reinterpret_cast<list_head *>(frame(dev, ip_frame())), &batch);
    netif_receive_skb_list(&batch);
    // Three packets with the same device and type make up a single run, handed over in one call.
    // The list function then owns them and frees them.
    EXPECT_EQ(list_calls, 1);
    EXPECT_EQ(list_len, 3);
    __dev_remove_pack(&ip.pt);
    expect_no_leaks();
}

// What a receive left behind: the handlers that got the packet and the
// packet as the last of them saw it, with the counters it moved.
struct rx_outcome {
    // Handlers are kept as pointers to name literals, since the records themselves live at other
    // places in each pass. The comparison is of those pointers, not of the text.
    std::vector<const void *> handlers;
    std::vector<int> users;
    // The value -1 stays when no handler got the packet, which sets that case apart from a field
    // that was really zero.
    int pkttype = -1, vlan_tag_present = -1, redirected = -1, iif = -1;
    unsigned int net_hdr = 0, trans_hdr = 0, link_hdr_len = 0, len = 0, protocol = 0;
    unsigned long processed = 0;
    int dropped = 0, nohandler = 0;
    // The defaulted comparison covers each member, so a field added to the struct is compared
    // without further work, provided the test fills it in both passes.
    bool operator==(const rx_outcome &) const = default;
};

// Lets the packet go on as if no handler were set, so this case differs from the plain one just in
// the device having an rx_handler.
int pass_handler(skbuff **) { return RX_HANDLER_PASS; }

// The list receive takes the usual frame by a way of its own; the single
// receive always goes through the general core. Both must leave the same.
TEST_F(dev_rx_test, list_receive_matches_single_receive_on_usual_and_unusual_frames)
{
    struct rx_case {
        const char *name;
        bytes frame;
        // The table below fills these flags by position. They are all of one type, so changing
        // their order here would silently change what the cases do.
        bool tap, exact, pass, two_handlers, bound_handler, stamp_in_core, transport_set;
    };
    const bytes ip = ip_frame();
    const bytes tagged = cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, ETH_P_IP), bytes(46, 0)});
    const bytes other = cat({eth_hdr(0x88B5), bytes(46, 0)});
    const rx_case cases[] = {
        {"plain", ip, false, false, false, false, false, false, false},
        {"no handler", other, false, false, false, false, false, false, false},
        {"two handlers", ip, false, false, false, true, false, false, false},
        {"handler bound to the device", ip, false, false, false, false, true, false, false},
        {"transport header already set", ip, false, false, false, false, false, false, true},
        {"tagged", tagged, false, false, false, false, false, false, false},
        {"tap", ip, true, false, false, false, false, false, false},
        {"exact handler", other, false, true, false, false, false, false, false},
        {"passing handler", ip, false, false, true, false, false, false, false},
        {"stamped in the core", ip, false, false, false, false, false, true, false},
        {"runt", bytes(10, 0xff), false, false, false, false, false, false, false},
    };
    for (const rx_case &c : cases) {
        rx_outcome got[2];
        // Pass 0 uses the single receive and pass 1 the list receive. Each gets a new device and
        // new handler records, so device counters and recorded users start afresh.
        for (int way = 0; way < 2; way++) {
            net_device *dev = make_dev();
            dev->ifindex = 7; // unregistered devices have none
            record_handler h1, h2, bound, tap;
            // Registered in the "no handler" case as well; that frame has type 0x88B5, which this
            // handler does not match.
            h1.add(ETH_P_IP);
            if (c.two_handlers)
                h2.add(ETH_P_IP);
            if (c.bound_handler)
                bound.add(ETH_P_IP, dev);
            if (c.tap)
                tap.add(ETH_P_ALL);
            if (c.exact)
                dev->rx_handler = exact_handler;
            if (c.pass)
                dev->rx_handler = pass_handler;
            // The setting is global, so it is put back right after the receive. Otherwise the
            // second pass and the later cases would run with another setting than the first.
            const int saved_prequeue = netdev_tstamp_prequeue;
            if (c.stamp_in_core)
                netdev_tstamp_prequeue = 0;
            skbuff *skb = from_bytes(c.frame);
            skb->protocol = eth_type_trans(skb, dev);
            if (c.transport_set)
                skb->trans_hdr = 40;
            // The call order is shared by the whole fixture; entries of the earlier pass point to
            // records that have gone out of scope.
            order.clear();
            // This counter runs on through all cases, so the difference is taken and not the value
            // itself.
            const unsigned long before = softnet.processed;
            if (way == 0) {
                (void)netif_receive_skb(skb);
            } else {
                LIST_HEAD(batch);
                list_add_tail(reinterpret_cast<list_head *>(skb), &batch);
                netif_receive_skb_list(&batch);
            }
            netdev_tstamp_prequeue = saved_prequeue;
            rx_outcome &o = got[way];
            for (record_handler *r : order)
                o.handlers.push_back(r == &h1 ? "h1" : r == &h2 ? "h2" : r == &bound ? "bound" : "tap");
            // The user counts are joined in a fixed order of records, not in call order. Records
            // that saw nothing add no entries.
            for (record_handler *r : {&h1, &h2, &bound, &tap})
                o.users.insert(o.users.end(), r->users.begin(), r->users.end());
            if (!order.empty()) {
                // Reading the packet after the receive is possible because the handlers hold their
                // references until drop_all further down.
                const skbuff *s = order.back()->seen.back();
                o.pkttype = s->pkttype;
                o.vlan_tag_present = s->vlan_tag_present;
                o.redirected = s->redirected;
                o.iif = s->iif;
                o.net_hdr = s->net_hdr;
                o.trans_hdr = s->trans_hdr;
                o.link_hdr_len = s->link_hdr_len;
                o.len = s->len;
                o.protocol = s->protocol;
            }
            o.processed = softnet.processed - before;
            o.dropped = atomic_read(&dev->rx_dropped);
            o.nohandler = atomic_read(&dev->rx_nohandler);
            dev->rx_handler = nullptr;
            for (record_handler *r : {&h1, &h2, &bound, &tap}) {
                // A record that was not added in this case has no function set. Removing it would
                // log a warning, as it is on no list.
                if (r->pt.func)
                    __dev_remove_pack(&r->pt);
            }
            // A packet several handlers hold is freed once by each.
            for (record_handler *r : {&h1, &h2, &bound, &tap})
                r->drop_all();
        }
        EXPECT_TRUE(got[0] == got[1]) << c.name;
        // The comparison above already covers these fields. They are checked again one by one so
        // that a failure shows which of them differs, with its values.
        EXPECT_EQ(got[0].handlers.size(), got[1].handlers.size()) << c.name;
        EXPECT_EQ(got[0].dropped, got[1].dropped) << c.name;
        EXPECT_EQ(got[0].processed, got[1].processed) << c.name;
        EXPECT_EQ(got[0].trans_hdr, got[1].trans_hdr) << c.name;
    }
    expect_no_leaks();
}

} // namespace

namespace {

struct dev_rx_unreg_test : path_env {};

TEST_F(dev_rx_unreg_test, unregistering_device_leaves_no_packet_in_the_backlog)
{
    net_device *gone = make_dev(), *stays = make_dev(1, 2);
    const bytes f = cat({eth_hdr(ETH_P_IP), bytes(46, 0)});
    // The packets go in alternately, gone, stays, gone, stays, so a flush has to take some from
    // between others it must keep.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(netif_rx(frame(gone, f)), NET_RX_SUCCESS);
        ASSERT_EQ(netif_rx(frame(stays, f)), NET_RX_SUCCESS);
    }
    // One of each already moved on to the process queue.
    skbuff *moved = __skb_dequeue(&softnet.input_pkt_queue);
    __skb_queue_tail(&softnet.process_queue, moved);
    // The flush picks packets by the registration state of their device, so the state must be set
    // after queueing and before the flush.
    gone->reg_state = NETREG_UNREGISTERING;
    // Nothing else may drain the backlog meanwhile.
    irq_stat.__softirq_pending = 0;
    backlog_flush_unregistering(nullptr);
    gone->reg_state = NETREG_UNINITIALIZED;
    // Four packets were queued and the two of gone are removed, one from each queue.
    EXPECT_EQ(softnet.input_pkt_queue.qlen + softnet.process_queue.qlen, 2u);
    // The queues are circular with the queue itself as the end mark, so the walk stops when the
    // link leads back to q.
    for (skb_queue *q : {&softnet.input_pkt_queue, &softnet.process_queue})
        for (skbuff *s = q->next; s != reinterpret_cast<skbuff *>(q); s = s->next)
            EXPECT_EQ(s->dev, stays);
}

} // namespace
