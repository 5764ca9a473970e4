// TCP over IPv6 on the fake TCP core: receive and demultiplexing with the
// reference counts of every socket it meets, resets and acknowledgements
// as the peer sees them, ICMPv6 errors and path MTU, connect, the request
// steps, the operation tables and /proc/net/tcp6.
#include "tcp6_test.h"
#include <net/tcp_ipv6.h>
#include <net/inet6_connection_sock.h>
#include <net/netns_ipv6.h>
#include <morvu/seq_file.h>
#include <uapi/in.h>

// Runs the IPv6 side of TCP against a fake core that counts calls and returns results chosen by
// the test. A segment built from a `seg_spec` enters through `tcp_v6_rcv`, or goes to a later step
// directly, and the test then looks at the fake's counters, the MIB counters, the replies
// collected in `sent()` and the reference counts of the sockets involved. A count back at its
// starting value shows that a path dropped what its lookup took. Settings, routes and hash entries
// are shared with the fixture or with later steps, so tests undo their changes, often before an
// assertion that could end them early.
void seam_jiffies_set(u32 value);

namespace {

using Tcp6Rcv = Tcp6Path;

TEST_F(Tcp6Rcv, short_data_offset_counts_in_segs_and_in_errs_without_reset)
{
    const u32 insegs = tcp_stat(TCP_MIB_INSEGS), inerrs = tcp_stat(TCP_MIB_INERRS);
    seg_spec s;
    // The field counts 32-bit words: 4 means 16 bytes, less than the 20 of the smallest TCP
    // header.
    s.doff = 4;
    // The receive path takes over the segment, so the test does not free it.
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    EXPECT_EQ(tcp_stat(TCP_MIB_INSEGS), insegs + 1);
    EXPECT_EQ(tcp_stat(TCP_MIB_INERRS), inerrs + 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Tcp6Rcv, short_bad_checksum_is_refused_before_the_lookup)
{
    // With a listener present, a segment that got past the checksum would show up in its drops or
    // in the fake's calls.
    sock *l = listener("::", 80);
    const u32 csum = tcp_stat(TCP_MIB_CSUMERRORS), inerrs = tcp_stat(TCP_MIB_INERRS);
    seg_spec s;
    s.bad_csum = true;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    EXPECT_EQ(tcp_stat(TCP_MIB_CSUMERRORS), csum + 1);
    EXPECT_EQ(tcp_stat(TCP_MIB_INERRS), inerrs + 1);
    EXPECT_EQ(tcp_fake().rcv_state_calls, 0);
    EXPECT_EQ(atomic_read(&l->sk_drops), 0) << "no socket was reached";
    // A longer one passes to the socket path, which completes and refuses it.
    s.payload = 100;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    // The second failure is counted too, only later, and 1 remaining reference on the listener
    // shows that this exit is balanced.
    EXPECT_EQ(tcp_stat(TCP_MIB_CSUMERRORS), csum + 2);
    EXPECT_EQ(tcp_fake().rcv_state_calls, 0);
    EXPECT_EQ(refcount_read(&l->sk_refcnt), 1u);
}

TEST_F(Tcp6Rcv, closed_port_resets_follow_the_ack_rule_and_rst_is_never_answered)
{
    const u32 rsts = tcp_stat(TCP_MIB_OUTRSTS);
    // A segment with ACK is answered with its own acknowledgement number as sequence and no ACK
    // flag. Without ACK the reply has sequence 0 and acknowledges what the segment occupied, with
    // SYN and FIN counting one each: the FIN row gives 5 + 3 + 1 = 9.
    struct {
        u8 flags;
        u32 seq, ack;
        unsigned payload;
        bool answered;
        u32 want_seq, want_ack;
        u8 want_flags;
    } rows[] = {
        {TCPHDR_SYN, 1000, 0, 0, true, 0, 1001, TCPHDR_RST | TCPHDR_ACK},
        {TCPHDR_ACK, 1000, 777, 10, true, 777, 0, TCPHDR_RST},
        {TCPHDR_FIN | TCPHDR_ACK, 5, 9, 0, true, 9, 0, TCPHDR_RST},
        {TCPHDR_FIN, 5, 0, 3, true, 0, 9, TCPHDR_RST | TCPHDR_ACK},
        {TCPHDR_RST, 5, 0, 0, false, 0, 0, 0},
        {TCPHDR_RST | TCPHDR_ACK, 5, 9, 0, false, 0, 0, 0},
    };
    for (auto &r : rows) {
        // Replies pile up in this list, so it is emptied before each row for `sent()[0]` to be the
        // present one.
        sent().clear();
        seg_spec s;
        s.flags = r.flags;
        s.seq = r.seq;
        s.ack = r.ack;
        s.payload = r.payload;
        EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
        ASSERT_EQ(sent().size(), r.answered ? 1u : 0u) << (int)r.flags;
        if (!r.answered)
            continue;
        const sent_reply &rep = sent()[0];
        EXPECT_EQ(be32_to_cpu(rep.th.seq), r.want_seq);
        EXPECT_EQ(be32_to_cpu(rep.th.ack_seq), r.want_ack);
        EXPECT_EQ(rep.th.flags, r.want_flags);
        EXPECT_EQ(rep.th.source, nport(80));
        EXPECT_EQ(rep.th.dest, nport(5000));
        EXPECT_EQ(rep.th.window, 0);
        // A bare header: a reset for a connection without a socket carries no options.
        EXPECT_EQ(rep.len, 20u);
        EXPECT_TRUE(rep.csum_ok);
        const in6_addr peer = a6("2001:db8::2");
        EXPECT_EQ(memcmp(rep.daddr, peer.s6_addr, 16), 0);
    }
    // Four of the six rows are answered; the two that carry RST must not be counted either.
    EXPECT_EQ(tcp_stat(TCP_MIB_OUTRSTS), rsts + 4);
}

TEST_F(Tcp6Rcv, no_reset_without_a_local_route)
{
    seg_spec s;
    // The second argument marks the destination as not local. The same SYN with a local route
    // would draw a reset, as the table test above shows.
    EXPECT_EQ(tcp_v6_rcv(seg(s, false)), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Tcp6Rcv, reply_to_link_local_leaves_on_the_arrival_interface_and_reflects_the_mark)
{
    seg_spec s;
    s.src = "fe80::2";
    skbuff *skb = seg(s);
    skb->mark = 7;
    EXPECT_EQ(tcp_v6_rcv(skb), 0);
    ASSERT_EQ(sent().size(), 1u);
    // A link-local address means nothing without an interface, so the reply is tied to device 2,
    // where the segment came in.
    EXPECT_EQ(sent()[0].oif, 2);
    EXPECT_EQ(sent()[0].mark, 0u) << "fwmark_reflect off";
    sent().clear();
    ipv6_net(&init_net)->fwmark_reflect = 1;
    s.src = "2001:db8::2";
    skb = seg(s);
    skb->mark = 7;
    EXPECT_EQ(tcp_v6_rcv(skb), 0);
    // Switched off before the assertions, since a failing ASSERT leaves the test and the setting
    // is global.
    ipv6_net(&init_net)->fwmark_reflect = 0;
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].mark, 7u);
    EXPECT_EQ(sent()[0].oif, 0) << "global sender: no interface forced";
}

TEST_F(Tcp6Rcv, established_segment_goes_to_the_socket_and_the_backlog_when_owned)
{
    tcp_sock *tp = full("2001:db8::1", 80, "2001:db8::2", 5000);
    sock *sk = &tp->inet.sk;
    seg_spec s;
    s.flags = TCPHDR_ACK;
    s.payload = 10;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    EXPECT_EQ(tcp_fake().rcv_established_calls, 1);
    EXPECT_EQ(tp->segs_in, 1u);
    EXPECT_EQ(tp->data_segs_in, 1u);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);

    // Marks the socket as in use by a process. Segments must then wait in the backlog and not be
    // processed at once, so the established counter stays at 1.
    sk->sk_lock.owned = 1;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    EXPECT_EQ(tcp_fake().backlog_calls, 1);
    // A backlog without room drops the segment; the drop is charged to the socket, and the
    // lookup's reference must still be released.
    tcp_fake().backlog_refuse = true;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    sk->sk_lock.owned = 0;
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);

    // Minimum hop count 255: only hop limit 255 passes.
    tp->min_hopcount = 255;
    s.hop_limit = 254;
    const u32 minttl = net_stat(NET_MIB_TCP_MIN_TTL_DROP);
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    EXPECT_EQ(net_stat(NET_MIB_TCP_MIN_TTL_DROP), minttl + 1);
    s.hop_limit = 255;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    // The total of 2 is the first segment and this last one: neither the backlogged segments nor
    // the one with hop limit 254 got here.
    EXPECT_EQ(tcp_fake().rcv_established_calls, 2);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
}

TEST_F(Tcp6Rcv, syn_on_a_reusable_time_wait_pair_goes_to_the_listener)
{
    sock *l = listener("::", 80);
    // Both sockets fit the segment, but the exact pair is found before the listener, so the
    // time-wait entry decides first.
    tcp_timewait_sock *tw = timewait("2001:db8::1", 80, "2001:db8::2", 5000);
    // The fake gives the verdict that the core would reach from sequence numbers and timestamps.
    tcp_fake().tw_status = TCP_TW_SYN;
    seg_spec s;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    EXPECT_EQ(tcp_fake().tw_deschedule_puts, 1);
    EXPECT_EQ(refcount_read(&tw->tw_common.sk_refcnt), 0u) << "lookup and chain references dropped";
    EXPECT_TRUE(hlist_unhashed(&tw->tw_common.sk_node));
    EXPECT_EQ(tcp_fake().rcv_state_calls, 1) << "the listener processed the SYN";
    EXPECT_EQ(refcount_read(&l->sk_refcnt), 1u);
}

TEST_F(Tcp6Rcv, time_wait_ack_carries_the_saved_label_class_and_timestamps_only_when_seen)
{
    tcp_timewait_sock *tw = timewait("2001:db8::1", 80, "2001:db8::2", 5000);
    // The connection's full socket is gone by now, so label, class, numbers and window must come
    // from the values saved in the time-wait entry.
    tw->tw_flowlabel = cpu_to_be32(0x12345);
    tw->tw_tclass = 0x28;
    tw->tw_snd_nxt = 111;
    tw->tw_rcv_nxt = 222;
    tw->tw_rcv_wnd = 4096;
    tw->tw_rcv_wscale = 2;
    tcp_fake().tw_status = TCP_TW_ACK;
    seg_spec s;
    s.flags = TCPHDR_ACK;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].flowlabel, 0x12345u);
    EXPECT_EQ(sent()[0].tclass, 0x28);
    EXPECT_EQ(be32_to_cpu(sent()[0].th.seq), 111u);
    EXPECT_EQ(be32_to_cpu(sent()[0].th.ack_seq), 222u);
    // The window goes out scaled down: 4096 >> 2 = 1024.
    EXPECT_EQ(be16_to_cpu(sent()[0].th.window), 1024);
    EXPECT_EQ(sent()[0].th.flags, TCPHDR_ACK);
    EXPECT_EQ(sent()[0].len, 20u) << "no peer timestamp: no option";
    EXPECT_EQ(refcount_read(&tw->tw_common.sk_refcnt), 1u);

    sent().clear();
    tw->tw_ts_recent = 0xabcdef;
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    ASSERT_EQ(sent().size(), 1u);
    // 20 bytes of header plus 12 of options: two padding bytes, then the timestamp option with
    // kind 8 and length 10.
    EXPECT_EQ(sent()[0].len, 32u);
    const u8 head[4] = {1, 1, 8, 10};
    EXPECT_EQ(memcmp(sent()[0].opt, head, 4), 0);
    // Offset 8 skips the 4 leading bytes and our own 4-byte timestamp, and reaches the echo of the
    // peer's last one.
    EXPECT_EQ(get_unaligned_be32(sent()[0].opt + 8), 0xabcdefu);
    EXPECT_TRUE(sent()[0].csum_ok);
    EXPECT_EQ(refcount_read(&tw->tw_common.sk_refcnt), 1u) << "the lookup's reference dropped again";
}

TEST_F(Tcp6Rcv, request_of_a_closed_listener_is_removed_and_the_lookup_repeated)
{
    // The listening socket has closed, but its request is still in the hash, so an ACK of the
    // handshake finds the request first.
    sock *l = &full("::", 80, "::", 0, TCP_CLOSE)->inet.sk;
    tcp_request_sock *rq = request(l, "2001:db8::1", 80, "2001:db8::2", 5000);
    seg_spec s;
    s.flags = TCPHDR_ACK;
    // The receive path must look again after removing the request, because another socket could
    // now own the address and port. Here none does, and the ACK is answered like one to a closed
    // port.
    EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
    EXPECT_EQ(tcp_fake().reqsk_drop_calls, 1);
    EXPECT_EQ(refcount_read(&rq->req_common.sk_refcnt), 1u) << "the lookup's reference went with the drop";
    EXPECT_EQ(sent().size(), 1u) << "the repeated lookup found nothing: reset";
    EXPECT_EQ(refcount_read(&l->sk_refcnt), 1u);
}

TEST_F(Tcp6Rcv, request_paths_balance_listener_and_request_references)
{
    sock *l = listener("::", 80);
    tcp_request_sock *rq = request(l, "2001:db8::1", 80, "2001:db8::2", 5000);
    seg_spec s;
    s.flags = TCPHDR_ACK;
    // `result` is what the request check returns: null ends the segment, the listener itself means
    // it is processed there, and any other socket is a new child. A nonzero `child_rc` says that
    // the child refused the segment, which must draw a reset.
    struct {
        sock *result;
        int child_rc;
        int want_child_calls, want_state_calls, want_resets;
    } rows[] = {
        {nullptr, 0, 0, 0, 0},           // refused: discard
        {l, 0, 0, 1, 0},                 // the listener itself
        {&full("2001:db8::1", 80, "2001:db8::2", 5000, TCP_SYN_RECV)->inet.sk, 0, 1, 0, 0},
        {&full("2001:db8::1", 80, "2001:db8::2", 5001, TCP_SYN_RECV)->inet.sk, 1, 1, 0, 1},
    };
    for (auto &r : rows) {
        // The reset clears the counters, so each row can expect exact values. The request is
        // hashed again afterwards because the segment has to find it, and the results are set
        // after the reset too.
        tcp_fake_reset();
        tcp_fake_ehash_insert(&rq->req_common);
        // The earlier rows' listener stays hashed in its bucket.
        ASSERT_EQ(inet6_hash(l), 0);
        // Starts each row from a known count, so an imbalance in one row does not spill into the
        // next.
        refcount_set(&rq->req_common.sk_refcnt, 1);
        sent().clear();
        tcp_fake().check_req_result = r.result;
        tcp_fake().child_process_result = r.child_rc;
        EXPECT_EQ(tcp_v6_rcv(seg(s)), 0);
        EXPECT_EQ(tcp_fake().check_req_calls, 1);
        EXPECT_EQ(tcp_fake().child_process_calls, r.want_child_calls);
        EXPECT_EQ(tcp_fake().rcv_state_calls, r.want_state_calls);
        EXPECT_EQ((int)sent().size(), r.want_resets);
        EXPECT_EQ(refcount_read(&rq->req_common.sk_refcnt), 1u);
        EXPECT_EQ(refcount_read(&l->sk_refcnt), 1u);
        // Pairs with the insert at the top of the loop; a second insert without it would put the
        // same node in the chain twice.
        tcp_fake_ehash_remove(&rq->req_common);
    }
}

TEST_F(Tcp6Rcv, early_demux_attaches_the_established_socket_until_the_packet_goes)
{
    sock *sk = &full("2001:db8::1", 80, "2001:db8::2", 5000)->inet.sk;
    seg_spec s;
    s.flags = TCPHDR_ACK;
    // Early demultiplexing runs before routing, so the segment has no route yet.
    skbuff *skb = seg(s, false);
    tcp_v6_early_socket_demux(skb);
    ASSERT_EQ(skb->sk, sk);
    EXPECT_EQ(skb->destructor, sock_edemux);
    // One reference belongs to the hash entry's owner and one to the packet. The destructor set on
    // the packet gives the second back when it is freed.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);
    kfree_skb(skb);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
    // No connection has this port, so the packet must be left without a socket and goes through
    // the normal lookup later.
    s.sport = 5001;
    skb = seg(s, false);
    tcp_v6_early_socket_demux(skb);
    EXPECT_EQ(skb->sk, nullptr);
    kfree_skb(skb);
}

TEST_F(Tcp6Rcv, mapped_socket_backlog_segment_of_ipv4_goes_to_the_ipv4_receive)
{
    sock *sk = &full("::ffff:10.0.0.1", 80, "::ffff:10.0.0.2", 5000)->inet.sk;
    seg_spec s;
    skbuff *skb = seg(s);
    // The packet's protocol decides, not the socket's family: an IPv6 socket bound to mapped
    // addresses can be handed IPv4 segments from its backlog.
    skb->protocol = cpu_to_be16(ETH_P_IP);
    EXPECT_EQ(tcp_v6_do_rcv(sk, skb), 0);
    EXPECT_EQ(tcp_fake().v4_do_rcv_calls, 1);
}

TEST_F(Tcp6Rcv, packet_info_latching_takes_only_in_order_segments)
{
    tcp_sock *tp = full("2001:db8::1", 80, "2001:db8::2", 5000, TCP_SYN_RECV);
    sock *sk = &tp->inet.sk;
    sk->sk_rcvbuf = 1 << 20;
    tp->inet6.rxopt = IPV6_RXOPT_PKTINFO | IPV6_RXOPT_HOPLIMIT;
    // The segment covers 2000 to 2009, so its end equals `rcv_nxt` and it counts as the latest in
    // order. The second one ends at 3010 and does not match.
    tp->rcv_nxt = 2010;
    seg_spec s;
    s.flags = TCPHDR_ACK;
    s.seq = 2000;
    s.payload = 10;
    s.hop_limit = 33;
    skbuff *skb = seg(s);
    skb->csum_valid = 1; // as the receive path's early check left it
    // `tcp_v6_do_rcv` reads the sequence numbers from the control block. `tcp_v6_rcv` normally
    // fills it, so a test that calls the later step directly must do it first.
    tcp_v6_fill_cb(skb, ipv6_hdr(skb), tcp_hdr(skb));
    EXPECT_EQ(tcp_v6_do_rcv(sk, skb), 0);
    ASSERT_NE(tp->inet6.pktoptions, nullptr);
    EXPECT_EQ(tp->inet6.mcast_hops, 33);
    EXPECT_EQ(tp->inet6.mcast_oif, 2);
    // Kept for comparison: the out-of-order segment must neither replace the saved packet nor
    // change the hop limit taken from it.
    skbuff *latched = tp->inet6.pktoptions;
    s.seq = 3000; // out of order
    s.hop_limit = 9;
    skb = seg(s);
    skb->csum_valid = 1;
    tcp_v6_fill_cb(skb, ipv6_hdr(skb), tcp_hdr(skb));
    EXPECT_EQ(tcp_v6_do_rcv(sk, skb), 0);
    EXPECT_EQ(tp->inet6.pktoptions, latched);
    EXPECT_EQ(tp->inet6.mcast_hops, 33);
    // The socket owns the saved packet, so it is freed and the pointer cleared before the fixture
    // goes down.
    kfree_skb(tp->inet6.pktoptions);
    tp->inet6.pktoptions = nullptr;
}

using Tcp6Err = Tcp6Path;

// An ICMPv6 error quoting a segment 2001:db8::1.80 -> 2001:db8::2.5000.
skbuff *icmp_quote(net_device *dev, u32 seq, u8 hop_limit = 64)
{
    // The quote is a segment that we sent, so our address and port are the source, the reverse of
    // a received segment.
    seg_spec q;
    q.src = "2001:db8::1";
    q.sport = 80;
    q.dst = "2001:db8::2";
    q.dport = 5000;
    q.seq = seq;
    q.hop_limit = hop_limit;
    skbuff *skb = make_segment(q, dev, nullptr);
    // Moves the data pointer back over the 40-byte IPv6 header, which is why `tcp_v6_err` is given
    // 40 as the offset of the TCP header.
    skb_push(skb, 40); // data at the quoted IPv6 header
    return skb;
}

TEST_F(Tcp6Err, packet_too_big_lowers_the_mss_from_1280_and_never_raises_it)
{
    tcp_sock *tp = full("2001:db8::1", 80, "2001:db8::2", 5000);
    sock *sk = &tp->inet.sk;
    // The quoted sequence 150 must lie between these two, or the error is put down as out of
    // window and changes nothing.
    tp->snd_una = 100;
    tp->snd_nxt = 200;
    tp->mss_cache = 1440;
    tp->icsk_pmtu_cookie = 1500;
    // The socket's route: MTU 1280 after the update.
    static dst_family_ops ops;
    ops.mtu = [](const dst *) { return 1280u; };
    ops.check = [](dst *d, u32) { return d; };
    out->dst.ops = &ops;
    // The cache borrows the fixture's route without taking a reference, so it is cleared again at
    // the end of the test; a release through the socket would drop a reference it does not hold.
    sk->sk_dst_cache = &out->dst;
    struct {
        u32 mtu;
        bool lowered;
    } rows[] = {{1279, false}, {1280, true}};
    for (auto &r : rows) {
        tcp_fake().sync_mss_calls = 0;
        skbuff *skb = icmp_quote(dev, 150);
        // Type 2 is Packet Too Big, with the MTU in network order. 1279 is under the IPv6 minimum
        // link MTU of 1280 and is ignored; 1280 itself is accepted.
        EXPECT_EQ(tcp_v6_err(skb, nullptr, 2, 0, 40, cpu_to_be32(r.mtu)), 0);
        // The error handler only looks at the quote, so the caller still frees it.
        kfree_skb(skb);
        EXPECT_EQ(tcp_fake().sync_mss_calls, r.lowered ? 1 : 0) << r.mtu;
    }
    EXPECT_EQ(tcp_fake().sync_mss_pmtu, 1280u);
    EXPECT_EQ(tcp_fake().simple_retransmit_calls, 1);
    // Raising: MSS of 1500 is above the cached one.
    tcp_fake().sync_mss_calls = 0;
    // `tcp_v6_mtu_reduced` finds the reported size in this field, so it is set by hand before the
    // direct call.
    tp->mtu_info = 9000;
    tcp_v6_mtu_reduced(sk);
    EXPECT_EQ(tcp_fake().sync_mss_calls, 0);
    sk->sk_dst_cache = nullptr;
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
}

TEST_F(Tcp6Err, out_of_window_quotes_are_counted_and_no_match_is_enoent)
{
    tcp_sock *tp = full("2001:db8::1", 80, "2001:db8::2", 5000);
    tp->snd_una = 100;
    tp->snd_nxt = 200;
    const u32 oow = net_stat(NET_MIB_OUT_OF_WINDOW_ICMPS);
    // Both ends of the window are included: 100 and 200 are taken, 99 and 201 are one step
    // outside, hence the counter grows by 2.
    for (u32 seq : {99u, 201u, 100u, 200u}) {
        skbuff *skb = icmp_quote(dev, seq);
        EXPECT_EQ(tcp_v6_err(skb, nullptr, 1, 4, 40, 0), 0);
        kfree_skb(skb);
    }
    EXPECT_EQ(net_stat(NET_MIB_OUT_OF_WINDOW_ICMPS), oow + 2);
    // Type 1, code 4 is port unreachable. An established connection records it as a soft error and
    // lives on.
    EXPECT_EQ(tp->inet.sk.sk_err_soft, ECONNREFUSED);
    // With the socket out of the hash the same kind of quote matches nothing, and the sender of
    // the error learns this from -ENOENT.
    tcp_fake_ehash_remove(&tp->inet.sk);
    skbuff *skb = icmp_quote(dev, 150);
    EXPECT_EQ(tcp_v6_err(skb, nullptr, 1, 4, 40, 0), -ENOENT);
    kfree_skb(skb);
    EXPECT_EQ(refcount_read(&tp->inet.sk.sk_refcnt), 1u);
}

TEST_F(Tcp6Err, no_route_aborts_a_connect_and_reverts_back_off_when_established)
{
    tcp_sock *tp = full("2001:db8::1", 80, "2001:db8::2", 5000, TCP_SYN_SENT);
    tcp_fake_ehash_insert(&tp->inet.sk);
    // Only the SYN is outstanding: it occupies sequence 100, so the next number is 101 and a quote
    // of 100 is in the window.
    tp->snd_una = 100;
    tp->snd_nxt = 101;
    skbuff *skb = icmp_quote(dev, 100);
    EXPECT_EQ(tcp_v6_err(skb, nullptr, 1, 0, 40, 0), 0);
    kfree_skb(skb);
    EXPECT_EQ(tcp_fake().done_calls, 1);
    // Type 1, code 0 is no route. While connecting, it becomes the socket's hard error and ends
    // the attempt; the established socket below gets it as a soft error only.
    EXPECT_EQ(tp->inet.sk.sk_err, ENETUNREACH);
    // The next socket uses the same address pair, so this one must leave the hash or the quote
    // could still find it.
    tcp_fake_ehash_remove(&tp->inet.sk);

    tcp_sock *est = full("2001:db8::1", 80, "2001:db8::2", 5000);
    est->snd_una = 100;
    est->snd_nxt = 200;
    skb = icmp_quote(dev, 150);
    EXPECT_EQ(tcp_v6_err(skb, nullptr, 1, 0, 40, 0), 0);
    kfree_skb(skb);
    // A router's no-route answer shows that the timeouts came from the path and not from
    // congestion, so the retransmission back-off may be undone.
    EXPECT_EQ(tcp_fake().rto_revert_calls, 1);
    EXPECT_EQ(est->inet.sk.sk_err, 0);
    EXPECT_EQ(est->inet.sk.sk_err_soft, ENETUNREACH);

    // A pending request goes to the core with the quoted sequence and
    // whether the error is fatal; the lookup's reference goes with it.
    sock *l = listener("::", 80);
    tcp_request_sock *rq = request(l, "2001:db8::1", 80, "2001:db8::2", 5001);
    skb = icmp_quote(dev, 4242);
    // The quoted TCP header starts 40 bytes into the data. Port 5001 leads the lookup to the
    // request; 5000 would find the established socket.
    reinterpret_cast<tcphdr *>(skb->data + 40)->dest = nport(5001);
    EXPECT_EQ(tcp_v6_err(skb, nullptr, 1, 4, 40, 0), 0);
    kfree_skb(skb);
    EXPECT_EQ(tcp_fake().req_err_calls, 1);
    EXPECT_EQ(tcp_fake().req_err_seq, 4242u);
    EXPECT_TRUE(tcp_fake().req_err_abort) << "port unreachable is fatal";
    EXPECT_EQ(refcount_read(&rq->req_common.sk_refcnt), 1u);

    // A time-wait connection ignores errors.
    tcp_fake_ehash_remove(&est->inet.sk);
    tcp_timewait_sock *tw = timewait("2001:db8::1", 80, "2001:db8::2", 5000);
    skb = icmp_quote(dev, 150);
    EXPECT_EQ(tcp_v6_err(skb, nullptr, 1, 0, 40, 0), 0);
    kfree_skb(skb);
    // The handler took a reference in its lookup even though it then ignores the error.
    EXPECT_EQ(refcount_read(&tw->tw_common.sk_refcnt), 1u);
}

using Tcp6Req = Tcp6Path;

TEST_F(Tcp6Req, syn_from_a_mapped_source_counts_ip6_in_hdr_errors)
{
    sock *l = listener("::", 80);
    seg_spec s;
    s.src = "::ffff:192.0.2.1";
    skbuff *skb = seg(s);
    // The counter is kept per name space and can hold counts from earlier tests, so only the
    // difference is checked.
    const u64 before = ipv6_net(&init_net)->ip_stats[IPSTATS_MIB_INHDRERRORS];
    // Mapped addresses must not appear on the wire as IPv6 sources, so the SYN is refused before
    // the core sees it. The return value is 0 nevertheless: a nonzero one would ask the caller for
    // a reset.
    EXPECT_EQ(tcp_v6_conn_request(l, skb), 0);
    EXPECT_EQ(ipv6_net(&init_net)->ip_stats[IPSTATS_MIB_INHDRERRORS], before + 1);
    EXPECT_EQ(tcp_fake().conn_request_calls, 0);
    kfree_skb(skb);
    // A non-local route is a listener drop; a good SYN goes to TCP.
    skb = seg(seg_spec{}, false);
    EXPECT_EQ(tcp_v6_conn_request(l, skb), 0);
    EXPECT_EQ(atomic_read(&l->sk_drops), 1);
    kfree_skb(skb);
    skb = seg(seg_spec{});
    EXPECT_EQ(tcp_v6_conn_request(l, skb), 0);
    EXPECT_EQ(tcp_fake().conn_request_calls, 1);
    kfree_skb(skb);
}

TEST_F(Tcp6Req, synack_reflects_label_and_class)
{
    tcp_sock *lt = full("::", 80, "::", 0, TCP_LISTEN);
    sock *l = &lt->inet.sk;
    lt->inet6.tclass = 0x02;
    lt->inet6.repflow = 1;
    tcp_request_sock *rq = request(l, "2001:db8::1", 80, "2001:db8::2", 5000);
    seg_spec s;
    s.flowinfo = (0xB9u << 20) | 0xabcde;
    skbuff *syn = seg(s);
    // `tcp_v6_init_req` depends on the control block, which the receive path would have filled by
    // now.
    tcp_v6_fill_cb(syn, ipv6_hdr(syn), tcp_hdr(syn));
    tcp_v6_init_req(&rq->req, l, syn);
    ASSERT_EQ(rq->pktopts, syn) << "reflection keeps the SYN";
    // The core records the SYN's class in the request; the test does it itself because the core is
    // a fake.
    rq->syn_tos = 0xB9;
    tcp_settings(&init_net)->sysctl_tcp_reflect_tos = 1;
    EXPECT_EQ(tcp_v6_send_synack(l, nullptr, nullptr, &rq->req, nullptr, 0, syn), 0);
    tcp_settings(&init_net)->sysctl_tcp_reflect_tos = 0;
    ASSERT_EQ(sent().size(), 1u);
    // The upper six bits come from the SYN and the two ECN bits from the listener: (0xB9 & 0xFC) |
    // 0x02 = 0xBA.
    EXPECT_EQ(sent()[0].tclass, 0xBA);
    EXPECT_EQ(sent()[0].flowlabel & 0xfffff, 0xabcdeu);
    EXPECT_TRUE(sent()[0].csum_ok);
    // The request holds its own reference to the SYN. The destructor drops that one, and
    // `kfree_skb` then drops the test's.
    tcp_v6_reqsk_destructor(&rq->req);
    EXPECT_EQ(rq->pktopts, nullptr);
    kfree_skb(syn);
}

TEST_F(Tcp6Req, child_takes_the_request_and_never_advertises_above_the_user_mss)
{
    tcp_sock *lt = full("::", 80, "::", 0, TCP_LISTEN);
    sock *l = &lt->inet.sk;
    l->sk_max_ack_backlog = 8;
    tcp_request_sock *rq = request(l, "2001:db8::1", 80, "2001:db8::2", 5000);
    rq->ir_iif = 2;
    static dst_family_ops ops;
    ops.mtu = [](const dst *) { return 1500u; };
    ops.default_advmss = [](const dst *) { return 1440u; };
    out->dst.ops = &ops;
    seg_spec s;
    s.flags = TCPHDR_ACK;
    s.hop_limit = 61;
    skbuff *skb = seg(s);
    tcp_v6_fill_cb(skb, ipv6_hdr(skb), tcp_hdr(skb));
    // The route offers 1440. A user value only lowers it, so 1000 wins and 2000 does not; 0 means
    // that none was set.
    struct {
        u16 user_mss;
        u16 want;
    } rows[] = {{0, 1440}, {1000, 1000}, {2000, 1440}};
    for (auto &r : rows) {
        tcp_sock *child = full("::", 0, "::", 0, TCP_SYN_RECV);
        tcp_fake_ehash_remove(&child->inet.sk);
        // The fake core returns this prepared socket as the new child, and the function under test
        // then fills in its IPv6 part.
        tcp_fake().openreq_child = &child->inet.sk;
        tcp_fake().own_req = true;
        lt->user_mss = r.user_mss;
        bool own = false;
        // Each call takes over one reference to the route, so the test takes one beforehand. This
        // goes for the refused call further down as well.
        dst_hold(&out->dst);
        sock *got = tcp_v6_syn_recv_sock(l, skb, &rq->req, &out->dst, nullptr, &own);
        ASSERT_EQ(got, &child->inet.sk);
        EXPECT_TRUE(own);
        EXPECT_EQ(child->advmss, r.want) << r.user_mss;
        // The copied pointer would still lead to the listener's IPv6 state; it has to be turned to
        // the child's own.
        EXPECT_EQ(child->inet.pinet6, &child->inet6);
        EXPECT_EQ(memcmp(got->sk_v6_daddr, rq->req_common.sk_v6_daddr, 16), 0);
        EXPECT_EQ(got->sk_bound_dev_if, 2);
        // The hop limit of the ACK that completed the handshake, 61, is remembered for the child.
        EXPECT_EQ(child->inet6.mcast_hops, 61);
        EXPECT_EQ(tcp_fake().sync_mss_pmtu, 1500u);
        // Breaks the link to the fixture's route before the next row builds another child.
        got->sk_dst_cache = nullptr;
    }
    // A full accept queue: counted, no child.
    l->sk_ack_backlog = 9;
    const u32 over = net_stat(NET_MIB_LISTEN_OVERFLOWS);
    bool own = false;
    dst_hold(&out->dst);
    EXPECT_EQ(tcp_v6_syn_recv_sock(l, skb, &rq->req, &out->dst, nullptr, &own), nullptr);
    EXPECT_EQ(net_stat(NET_MIB_LISTEN_OVERFLOWS), over + 1);
    EXPECT_EQ(atomic_read(&l->sk_drops), 1);
    kfree_skb(skb);
    out->dst.ops = nullptr;
}

using Tcp6Connect = Tcp6Path;

TEST_F(Tcp6Connect, destination_checks)
{
    // The mapped local address is what makes `::` mean the IPv4 loopback below; the second socket
    // has no such address.
    tcp_sock *tp = full("::ffff:10.0.0.1", 0, "::", 0, TCP_CLOSE);
    sock *sk = &tp->inet.sk;
    tp->icsk_af_ops = &tcpv6_af_ops;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = nport(80);
    // :: on a mapped-bound socket: ::ffff:127.0.0.1 over IPv4.
    EXPECT_EQ(tcp_v6_connect(sk, &a, sizeof(a)), 0);
    EXPECT_EQ(tcp_fake().v4_connect_calls, 1);
    const in6_addr lo4 = a6("::ffff:127.0.0.1");
    EXPECT_EQ(memcmp(sk->sk_v6_daddr, lo4.s6_addr, 16), 0);
    // Once connected to a mapped address the socket works over IPv4, so its operation table must
    // be the mapped one.
    EXPECT_EQ(tp->icsk_af_ops, &tcpv6_mapped_af_ops);

    // A failed mapped connect restores the native tables.
    tcp_fake().hash_result = -ECONNREFUSED;
    EXPECT_EQ(tcp_v6_connect(sk, &a, sizeof(a)), -ECONNREFUSED);
    EXPECT_EQ(tp->icsk_af_ops, &tcpv6_af_ops);
    EXPECT_EQ(sk->sk_backlog_rcv, tcp_v6_do_rcv);
    // The port has to be cleared too, or the failed socket would look as if it had a peer.
    EXPECT_EQ(sk->skc_dport, 0);
    tcp_fake().hash_result = 0;

    // Mapped on an IPv6-only socket.
    sk->sk_ipv6only = 1;
    a.sin6_addr = a6("::ffff:192.0.2.1");
    EXPECT_EQ(tcp_v6_connect(sk, &a, sizeof(a)), -ENETUNREACH);
    sk->sk_ipv6only = 0;

    // Link-local: a scope is needed and must agree with the bound device.
    tcp_sock *t2 = full("::", 0, "::", 0, TCP_CLOSE);
    sock *s2 = &t2->inet.sk;
    a.sin6_addr = a6("fe80::5");
    a.sin6_scope_id = 0;
    // Neither the address nor the socket names an interface, so the link is unknown. Next, device
    // 4 against scope 3 is a contradiction and fails likewise; only 3 with 3 goes through.
    EXPECT_EQ(tcp_v6_connect(s2, &a, sizeof(a)), -EINVAL);
    s2->sk_bound_dev_if = 4;
    a.sin6_scope_id = 3;
    EXPECT_EQ(tcp_v6_connect(s2, &a, sizeof(a)), -EINVAL);
    s2->sk_bound_dev_if = 3;
    EXPECT_EQ(tcp_v6_connect(s2, &a, sizeof(a)), 0);
    EXPECT_EQ(s2->sk_state, TCP_SYN_SENT);
    EXPECT_EQ(t2->mss_clamp, 1220);
    // The socket must be in the hash by the time the SYN leaves, or the answer would find no
    // owner.
    EXPECT_FALSE(hlist_unhashed(&s2->sk_node));
    // Short address and wrong family.
    EXPECT_EQ(tcp_v6_connect(s2, &a, 23), -EINVAL);
    a.sin6_family = AF_INET;
    EXPECT_EQ(tcp_v6_connect(s2, &a, sizeof(a)), -EAFNOSUPPORT);
    a.sin6_family = AF_INET6;
    // A multicast group cannot be the peer of a TCP connection.
    a.sin6_addr = a6("ff02::1");
    EXPECT_EQ(tcp_v6_connect(s2, &a, sizeof(a)), -ENETUNREACH);
    sock_gen_put(s2);
}

TEST(Tcp6Tables, records_and_names)
{
    EXPECT_STREQ(tcpv6_prot.name, "TCPv6");
    // Other code reaches these functions through the records only, so a wrong entry would compile
    // and fail at run time. This one is also what a failed mapped connect puts back.
    EXPECT_EQ(tcpv6_prot.backlog_rcv, tcp_v6_do_rcv);
    EXPECT_EQ(tcpv6_prot.hash, inet6_hash);
    EXPECT_EQ(tcpv6_prot.max_header, 320);
    EXPECT_EQ(tcpv6_request_af_ops.mss_clamp, 1220);
    EXPECT_EQ(tcpv6_request_sock_ops.base.family, AF_INET6);
    EXPECT_EQ(tcpv6_protocol.flags, 3u);
    EXPECT_EQ(tcpv6_protocol.handler, tcp_v6_rcv);
}

TEST(Tcp6Startup, a_taken_next_header_slot_fails_start_up_and_registers_nothing)
{
    tcp6_host_start();
    // Static, because the protocol table stores the pointer and not a copy.
    static const inet6_protocol other = {nullptr, nullptr, 0};
    // This works only while the TCP slot is empty, so the host start-up must not have registered
    // TCP there.
    ASSERT_EQ(inet6_add_protocol(&other, IPPROTO_TCP), 0);
    EXPECT_NE(tcpv6_subsys_init(), 0);
    EXPECT_EQ(inet6_protos[IPPROTO_TCP], &other) << "nothing replaced";
    // Frees the slot again, so a later registration in the same process can succeed.
    EXPECT_EQ(inet6_del_protocol(&other, IPPROTO_TCP), 0);
}

TEST(Tcp6StreamMemory, not_sent_bytes_against_the_low_water_mark)
{
    tcp6_host_start();
    static tcp_sock tp;
    // The object is static and keeps its contents between runs, so it is cleared first.
    tp = tcp_sock{};
    tp.inet.sk.sk_net = &init_net;
    tp.write_seq = 1100;
    tp.snd_nxt = 1000;
    tp.notsent_lowat = 150;
    // 1100 - 1000 = 100 bytes are not sent yet, and 100 is under 150. With the wake argument 1 the
    // amount is doubled, which keeps a writer asleep until a good part has drained.
    EXPECT_TRUE(tcp_v6_stream_memory_free(&tp.inet.sk, 0));
    EXPECT_FALSE(tcp_v6_stream_memory_free(&tp.inet.sk, 1)) << "200 against 150 when waking";
    // A socket value of 0 falls back to the name space setting. There 100 stands against 100, and
    // the comparison is strict, so no memory is free.
    tp.notsent_lowat = 0;
    tcp_settings(&init_net)->sysctl_tcp_notsent_lowat = 100;
    EXPECT_FALSE(tcp_v6_stream_memory_free(&tp.inet.sk, 0));
    tcp_settings(&init_net)->sysctl_tcp_notsent_lowat = 0xffffffff;
}

using Tcp6Proc = Tcp6Socks;

std::string show(void *v, int num)
{
    char buf[512];
    seq_file seq{};
    // The seq_file is set up by hand over a local buffer, and one record must fit in its 512
    // bytes; `count` gives the length printed.
    seq.buf = buf;
    seq.size = sizeof(buf);
    tcp_iter_state st{};
    // The number printed in the first column comes from the iterator state and not from the
    // socket.
    st.num = num;
    seq.private_data = &st;
    tcp6_seq_show(&seq, v);
    return std::string(buf, seq.count);
}

TEST_F(Tcp6Proc, header_listener_time_wait_and_infinite_ssthresh)
{
    EXPECT_EQ(show(SEQ_START_TOKEN, 0),
              "  sl  local_address                         remote_address                        st tx_queue "
              "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
    tcp_sock *l = full("::", 80, "::", 0, TCP_LISTEN);
    // For a listener the receive queue column shows the connections waiting to be accepted, hence
    // the 00000003 in the line.
    l->inet.sk.sk_ack_backlog = 3;
    const std::string line = show(&l->inet.sk, 0);
    // 6 characters of line number, then 38 for the address: 32 hex digits, a colon, four port
    // digits and a space. Port 80 is 0050 in hex.
    EXPECT_EQ(line.substr(0, 6 + 38), "   0: 00000000000000000000000000000000:0050 ");
    EXPECT_NE(line.find(" 0A 00000000:00000003 00:"), std::string::npos) << line;

    tcp_timewait_sock *tw = timewait("::", 80, "::", 99);
    // The state column of a time-wait entry comes from this field. 06 is TIME_WAIT, and the 03
    // after the queues marks its timer.
    tw->tw_substate = TCP_TIME_WAIT;
    const std::string twline = show(&tw->tw_common, 1);
    EXPECT_NE(twline.find(" 06 00000000:00000000 03:"), std::string::npos) << twline;
    EXPECT_NE(twline.find(" 00000000     0        0 0 1 "), std::string::npos) << twline;

    tcp_sock *e = full("::", 81, "::", 99);
    // The infinite threshold is an internal marker and is printed as -1; an ordinary one such as
    // 20 is printed as it is.
    e->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    const std::string eline = show(&e->inet.sk, 2);
    EXPECT_EQ(eline.substr(eline.size() - 4), " -1\n") << eline;
    e->snd_ssthresh = 20;
    const std::string e2 = show(&e->inet.sk, 2);
    EXPECT_EQ(e2.substr(e2.size() - 4), " 20\n") << e2;
}

} // namespace
