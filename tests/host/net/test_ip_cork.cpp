// Datagram corking: buffers cut at fragment boundaries, the bytes past a
// boundary moved to the next buffer, the page-fragment limit, the size
// limits with their local error, and the header written at finish.
#include "ip_out_test.h"

namespace {

// Byte i is pattern_byte(i), so a test can tell from a byte's value which source offset it was
// copied from.
std::vector<u8> source_bytes(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = pattern_byte(i);
    return v;
}

// Each test gets a UDP socket and a device of MTU 1500. Packets sent through a route() land in
// out, where the test inspects them.
struct IpCork : ip_out_env {
    net_device *dev = nullptr;
    proto prot{};
    sock *sk = nullptr;
    // Longer than the largest length a test passes (65516), so no copy runs past its end.
    std::vector<u8> src = source_bytes(70000);
    ipv4_flow_key fl4{};
    // Stays without a page unless a test appends page fragments, hence the check before put_page
    // in TearDown.
    page_frag pfrag{};

    void SetUp() override
    {
        ip_out_env::SetUp();
        dev = make_dev();
        dev->mtu = 1500;
        prot.obj_size = sizeof(inet_sock);
        sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_protocol = IPPROTO_UDP;
        inet_sock *inet = inet_sk(sk);
        inet->uc_ttl = -1;
        inet->mc_ttl = 1;
        inet->pmtudisc = IP_PMTUDISC_WANT;
        fl4.saddr = cpu_to_be32(0xc0000201);
        fl4.daddr = cpu_to_be32(0xc0000202);
    }

    void TearDown() override
    {
        // A test that stopped early may leave buffers queued and a route in the cork; both go
        // while the socket still exists.
        ip_flush_pending(sk);
        skb_queue_purge(&sk->sk_error_queue);
        sock_put(sk);
        if (pfrag.frag_page)
            put_page(pfrag.frag_page);
        ip_out_env::TearDown();
    }

    // A route for one send: the cork takes it over.
    dst *route(unsigned int mtu = 0)
    {
        ipv4_route *rt = make_route(dev, mtu);
        rt->dst.output = record_out;
        dst_hold(&rt->dst);
        return &rt->dst;
    }

    // Appends length bytes, transport header included, with the data read from src at from. Only
    // the first append of a datagram brings a route; later ones pass null because the cork already
    // holds it.
    int append(int length, int transhdrlen, unsigned int flags, int from = 0)
    {
        ip_send_params ipc;
        ipcm_init(&ipc);
        dst *rt = skb_queue_empty(&sk->sk_write_queue) ? route() : nullptr;
        int err = ip_append_data_sock(sk, &fl4, ip_reply_copy_csum, src.data() + from, length, transhdrlen, &ipc,
                                      &rt, flags);
        // A route the cork took over comes back as null. One still set was refused, and its
        // reference is ours to drop.
        if (rt)
            dst_release(rt);
        return err;
    }

    // Each buffer's running sum covers its data: the bytes after the
    // header room, past the transport header in the first buffer.
    static void expect_sums_match(const skb_queue *q, size_t transhdrlen)
    {
        // The list is circular and ends at the queue head itself, hence the cast.
        for (skbuff *b = q->next; b != reinterpret_cast<const skbuff *>(q); b = b->next) {
            std::vector<u8> v = skb_bytes(b);
            size_t from = (size_t)(skb_transport_header(b) - b->data);
            if (b == q->next)
                from += transhdrlen;
            // With a 20-byte IP header and an 8-byte transport header, the sum starts at byte 28
            // in the first buffer and at byte 20 in the others.
            EXPECT_TRUE(csum_same(b->csum, flat_sum(v, from)));
        }
    }
};

TEST_F(IpCork, two_corked_sends_of_1000_bytes_cut_the_first_buffer_at_1480)
{
    // The first length counts the 8-byte transport header, as UDP passes it.
    ASSERT_EQ(append(1008, 8, MSG_MORE_FLAG), 0);
    // The first call used up source bytes 0 to 999 (1008 less the 8 of the header), so this one
    // reads on from 1000.
    ASSERT_EQ(append(1000, 0, 0, 1000), 0);
    ASSERT_EQ(skb_queue_len(&sk->sk_write_queue), 2u);
    skbuff *first = skb_peek(&sk->sk_write_queue);
    skbuff *second = skb_peek_tail(&sk->sk_write_queue);
    // MTU 1500 leaves 1480 bytes after the IP header, already a multiple of 8. Of the 2008 bytes
    // in all, 528 go to the second buffer. Each buffer has its own 20 bytes of header room.
    EXPECT_EQ(first->len - 20, 1480u);
    EXPECT_EQ(second->len - 20, 528u);
    EXPECT_EQ(inet_sk(sk)->cork.base.length, 2008);
    expect_sums_match(&sk->sk_write_queue, 8);

    ASSERT_EQ(ip_push_pending(sk, &fl4), 0);
    ASSERT_EQ(out.size(), 1u);
    skbuff *skb = out[0];
    out.clear();
    // 20 + 2008: the second buffer's header room is gone once the two are joined.
    EXPECT_EQ(skb->len, 2028u);
    EXPECT_EQ(be16_to_cpu(ip_hdr(skb)->tot_len), 2028u);
    EXPECT_TRUE(header_checksum_ok(skb));
    // The bytes follow each other across the buffer boundary.
    std::vector<u8> v = skb_bytes(skb);
    for (size_t i = 28; i < v.size(); i++)
        ASSERT_EQ(v[i], pattern_byte(i - 28)) << i;

    // The joined datagram leaves as two fragments without a copy.
    skbuff *member = skb_sinfo(skb)->fraglist;
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->next, nullptr);
    // The same count after fragmenting shows that no buffer was allocated; the two fragments are
    // the very buffers that were corked.
    const long live = seam_live_objects();
    ASSERT_EQ(ip_do_fragment(&init_net, sk, skb, record_out), 0);
    EXPECT_EQ(seam_live_objects(), live);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], skb);
    EXPECT_EQ(out[1], member);
    // The offset is in units of 8 bytes: 1480 / 8 = 185.
    EXPECT_EQ(ip_frag_word(ip_hdr(out[1])) & IP_OFFSET, 185u);
}

TEST_F(IpCork, bytes_past_the_boundary_move_to_the_next_buffer)
{
    // 1006 leaves 986 data bytes, 984 of them on the 8-byte boundary.
    dev->mtu = 1006;
    // As the last fragment this buffer may fill the MTU: 20 + 986 = 1006. Once more data follows,
    // it must end on a multiple of 8 and shrinks to 20 + 984 = 1004.
    ASSERT_EQ(append(986, 0, MSG_MORE_FLAG), 0);
    skbuff *first = skb_peek(&sk->sk_write_queue);
    EXPECT_EQ(first->len, 1006u);
    ASSERT_EQ(append(100, 0, 0, 986), 0);
    ASSERT_EQ(skb_queue_len(&sk->sk_write_queue), 2u);
    skbuff *second = skb_peek_tail(&sk->sk_write_queue);
    EXPECT_EQ(first->len, 1004u);
    EXPECT_EQ(second->len, 20u + 2u + 100u);
    std::vector<u8> b = skb_bytes(second);
    EXPECT_EQ(b[20], pattern_byte(984));
    EXPECT_EQ(b[21], pattern_byte(985));
    EXPECT_EQ(b[22], pattern_byte(986));
    // Moving the two bytes must also move their share of the checksum from the first buffer to the
    // second.
    expect_sums_match(&sk->sk_write_queue, 0);
}

TEST_F(IpCork, a_buffer_takes_at_most_17_page_fragments)
{
    // With scatter-gather, data appended to an existing buffer goes into page fragments. The first
    // 8 bytes below take none, so the count starts at 0.
    dev->features |= NETIF_F_SG;
    ip_cork cork{};
    skb_queue q;
    skb_queue_head_init(&q);
    ip_send_params ipc;
    ipcm_init(&ipc);
    dst *rt = route();
    ASSERT_EQ(ip_cork_setup(sk, &cork, &ipc, &rt), 0);
    EXPECT_EQ(rt, nullptr);
    ASSERT_EQ(ip_append_data_core(sk, &fl4, &q, &cork, &pfrag, ip_reply_copy_csum, src.data(), 8, 0, 0), 0);
    const u64 discards = stat(IPSTATS_MIB_OUTDISCARDS);
    int err = 0, n = 0;
    for (; n < 20 && !err; n++) {
        // A used-up page makes the next byte start a new fragment.
        pfrag.offset = pfrag.size;
        err = ip_append_data_core(sk, &fl4, &q, &cork, &pfrag, ip_reply_copy_csum, src.data(), 1, 0, 0);
    }
    EXPECT_EQ(err, -EMSGSIZE);
    // The failing call is counted too: MAX_SKB_FRAGS appends succeed and the next one fails. The
    // bound of 20 only ends the loop should the limit not hold.
    EXPECT_EQ(n, MAX_SKB_FRAGS + 1);
    EXPECT_EQ(skb_sinfo(skb_peek(&q))->nr_frags, MAX_SKB_FRAGS);
    // The refused byte is not left in the length.
    EXPECT_EQ(cork.length, 8 + MAX_SKB_FRAGS);
    EXPECT_EQ(stat(IPSTATS_MIB_OUTDISCARDS) - discards, 1u);
    // This queue and cork are the test's own, so TearDown does not flush them.
    ip_cork_flush_queue(sk, &q, &cork);
    EXPECT_EQ(cork.route, nullptr);
}

TEST_F(IpCork, size_limits_by_path_mtu_mode)
{
    struct row {
        const char *what;
        u8 pmtudisc;
        int length;
        int err;
    };
    const row rows[] = {
        {"want: up to 65535 in all", IP_PMTUDISC_WANT, 65535 - 20, 0},
        {"want: one more", IP_PMTUDISC_WANT, 65535 - 20 + 1, -EMSGSIZE},
        {"do: the MTU", IP_PMTUDISC_DO, 1480, 0},
        {"do: above the MTU", IP_PMTUDISC_DO, 1481, -EMSGSIZE},
        {"omit: like want", IP_PMTUDISC_OMIT, 65535 - 20 + 1, -EMSGSIZE},
    };
    // Without this the socket would not queue the local errors checked below.
    inet_sk(sk)->recverr = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        inet_sk(sk)->pmtudisc = r.pmtudisc;
        EXPECT_EQ(append(r.length, 0, 0), r.err);
        skbuff *e = skb_peek(&sk->sk_error_queue);
        if (r.err) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(skb_err(e)->ee.ee_errno, (u32)EMSGSIZE);
            EXPECT_EQ(skb_err(e)->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
            // The MTU is reported even where the 65535 limit was the one exceeded.
            EXPECT_EQ(skb_err(e)->ee.ee_info, 1500u);
            EXPECT_EQ(inet_sk(sk)->cork.base.length, 0);
        } else {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(inet_sk(sk)->cork.base.length, r.length);
        }
        // Each row needs both queues empty: a leftover error would fail a row that expects none,
        // and a leftover buffer would keep append() from bringing a route.
        skb_queue_purge(&sk->sk_error_queue);
        ip_flush_pending(sk);
    }
}

TEST_F(IpCork, probe_queues_nothing_and_keeps_the_route)
{
    ip_send_params ipc;
    ipcm_init(&ipc);
    dst *rt = route();
    EXPECT_EQ(ip_append_data_sock(sk, &fl4, ip_reply_copy_csum, src.data(), 100, 8, &ipc, &rt, MSG_PROBE_FLAG), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
    EXPECT_NE(rt, nullptr);
    // The probe ends before the cork takes the route, so the reference is still the caller's.
    dst_release(rt);
}

TEST_F(IpCork, setup_refuses_no_route_and_a_tiny_mtu)
{
    ip_cork cork{};
    ip_send_params ipc;
    ipcm_init(&ipc);
    dst *none = nullptr;
    EXPECT_EQ(ip_cork_setup(sk, &cork, &ipc, &none), -EFAULT);
    dst *rt = route(60);
    EXPECT_EQ(ip_cork_setup(sk, &cork, &ipc, &rt), -ENETUNREACH);
    // A failed setup leaves the route with the caller, who must release it.
    EXPECT_NE(rt, nullptr);
    dst_release(rt);
}

TEST_F(IpCork, header_rules_at_finish)
{
    // The cork_ fields go into the send parameters, the last three are what the header must show.
    // A cork_tos of -1 means the socket's TOS (0x10), and a cork_ttl of 0 means the default TTL.
    struct row {
        const char *what;
        u8 pmtudisc;
        bool connected;
        int length;
        s16 cork_tos;
        u8 cork_ttl;
        bool df;
        u8 ttl;
        u8 tos;
    };
    const row rows[] = {
        {"do, fits: DF, id 0", IP_PMTUDISC_DO, false, 100, -1, 0, true, 64, 0x10},
        // The socket ignores DF for its own fragments: the generator's id.
        {"want, fits: DF", IP_PMTUDISC_WANT, false, 100, -1, 0, true, 64, 0x10},
        {"want, too big: no DF", IP_PMTUDISC_WANT, false, 3000, -1, 0, false, 64, 0x10},
        {"dont: no DF", IP_PMTUDISC_DONT, false, 100, -1, 0, false, 64, 0x10},
        {"probe: DF", IP_PMTUDISC_PROBE, false, 100, 0x08, 7, true, 7, 0x08},
        {"connected: the socket's counter", IP_PMTUDISC_WANT, true, 100, -1, 0, true, 64, 0x10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        inet_sock *inet = inet_sk(sk);
        inet->pmtudisc = r.pmtudisc;
        inet->tos = 0x10;
        // Set again for each row, as a connected send advances it.
        inet->inet_id = 77;
        // A non-zero peer address is what makes the socket count as connected here.
        sk->skc_daddr = r.connected ? fl4.daddr : 0;
        ip_send_params ipc;
        ipcm_init(&ipc);
        ipc.tos = r.cork_tos;
        ipc.ttl = r.cork_ttl;
        dst *rt = route();
        ASSERT_EQ(ip_append_data_sock(sk, &fl4, ip_reply_copy_csum, src.data(), r.length, 8, &ipc, &rt, 0), 0);
        ASSERT_EQ(ip_push_pending(sk, &fl4), 0);
        ASSERT_EQ(out.size(), 1u);
        const iphdr *iph = ip_hdr(out[0]);
        EXPECT_EQ((ip_frag_word(iph) & IP_DF) != 0, r.df);
        EXPECT_EQ(iph->ttl, r.ttl);
        EXPECT_EQ(iph->tos, r.tos);
        EXPECT_EQ(iph->protocol, IPPROTO_UDP);
        EXPECT_EQ(iph->saddr, fl4.saddr);
        EXPECT_EQ(iph->daddr, fl4.daddr);
        EXPECT_TRUE(header_checksum_ok(out[0]));
        if (r.connected) {
            // The packet takes the counter's old value, and the counter moves on by one.
            EXPECT_EQ(be16_to_cpu(iph->id), 77u);
            EXPECT_EQ(inet->inet_id, 78u);
        } else if (r.pmtudisc == IP_PMTUDISC_DO) {
            EXPECT_EQ(iph->id, 0u);
        }
        // The route went from the cork to the packet.
        EXPECT_EQ(inet->cork.base.route, nullptr);
        EXPECT_NE(skb_dst(out[0]), nullptr);
        // Freed and cleared here so that the next row again finds exactly one packet.
        kfree_skb(out[0]);
        out.clear();
    }
}

} // namespace
