// Socket memory accounting against a fake protocol with limits, a pressure
// flag and per-sock minimum buffers.
#include "skb_test.h"
#include <morvu/errno.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <morvu/jump_label.h>
#include <morvu/mm.h>

namespace {

// The protocol table holds pointers to these variables, so they live at file level and outlast a
// single test. SetUp puts the counters and the flag back, which is why tests may leave them at odd
// values. The limit and buffer arrays stay as written here.
atomic_t fake_allocated;
atomic_t fake_sockets;
unsigned long fake_pressure;
// Counted in pages, as the minimum, the pressure level and the hard limit. A 4096-byte request
// adds one page, so 100 becomes 101 (pressure, still allowed) and 121 becomes 122 (over hard).
long fake_limits[3] = {50, 80, 120};
int fake_wmem[3] = {4096, 16384, 65536};
// The first entry is the floor: below the hard limit, a sock holding less than 4096 received bytes
// may still grow.
int fake_rmem[3] = {4096, 16384, 65536};
int enters, write_spaces;
unsigned int wmem_at_write_space;

// Sets the flag as well as counting. Apart from SetUp nothing here clears it, so a later 0 shows
// that the accounting code left pressure.
void fake_enter(sock *) { enters++, fake_pressure = 1; }
void count_write_space(sock *sk)
{
    write_spaces++;
    // Sampled inside the callback, because the count drops again once the callback returns.
    wmem_at_write_space = refcount_read(&sk->sk_wmem_alloc);
}

// Gives each test a fresh sock with one reference. TearDown drops that reference and then checks
// for leaks, so a test must free its packets and return any extra reference it takes.
struct SockMemTest : skb_env {
    proto prot{};
    sock *sk = nullptr;

    void SetUp() override
    {
        skb_env::SetUp();
        prot.obj_size = sizeof(sock);
        prot.memory_allocated = &fake_allocated;
        prot.sockets_allocated = &fake_sockets;
        prot.memory_pressure = &fake_pressure;
        prot.sysctl_mem = fake_limits;
        prot.sysctl_wmem = fake_wmem;
        prot.sysctl_rmem = fake_rmem;
        prot.enter_memory_pressure = fake_enter;
        atomic_set(&fake_allocated, 0);
        // With 1000 sockets even one page each exceeds the 120-page hard limit, so the fair-share
        // rule lets nothing through unless a test lowers this.
        atomic_set(&fake_sockets, 1000);
        fake_pressure = 0;
        enters = write_spaces = 0;
        sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
    }
    void TearDown() override
    {
        sock_put(sk);
        expect_no_leaks();
    }
    static skbuff *packet(unsigned int charge)
    {
        skbuff *skb = linear(10);
        // Replaces the real charge with a chosen one so that the expected sums are exact. It has
        // to happen before the packet is given to a sock, since the free returns whatever this
        // field then holds.
        skb->charged_size = charge;
        return skb;
    }
};

TEST_F(SockMemTest, below_minimum_receive_passes_and_enters_pressure)
{
    atomic_set(&fake_allocated, 100);
    EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_RECV), 1);
    EXPECT_EQ(atomic_read(&fake_allocated), 101);
    EXPECT_EQ(sk->sk_forward_alloc, 4096);
    EXPECT_EQ(enters, 1);
    EXPECT_EQ(fake_pressure, 1u);
    // Charged pages given back below the minimum leave pressure.
    atomic_set(&fake_allocated, 50);
    // One page goes back, 50 - 1 = 49, and that new count is what falls below the minimum of 50.
    __sk_mem_reclaim(sk, 4096);
    EXPECT_EQ(sk->sk_forward_alloc, 0);
    EXPECT_EQ(atomic_read(&fake_allocated), 49);
    EXPECT_EQ(fake_pressure, 0u);
}

TEST_F(SockMemTest, over_the_hard_limit_only_a_stream_send_at_its_buffer_passes)
{
    atomic_set(&fake_allocated, 121);
    atomic_set(&sk->sk_rmem_alloc, 0);
    EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_RECV), 0) << "over hard: the minimum does not help";
    EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_SEND), 0) << "a datagram send";
    EXPECT_EQ(sk->sk_forward_alloc, 0) << "refusal takes the forward allocation back";
    EXPECT_EQ(atomic_read(&fake_allocated), 121);

    sk->sk_type = SOCK_STREAM;
    sk->sk_wmem_queued = 2000;
    // Half of the 2000 queued bytes is 1000, which is raised to the smallest buffer, 4480. The
    // send is then measured against that: 2000 + 100 falls short, while 2000 + 2480 reaches it
    // exactly.
    EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_SEND), 0) << "under its moderated buffer";
    EXPECT_EQ(sk->sk_sndbuf, 4480) << "moderated to the smallest buffer";
    EXPECT_EQ(__sk_mem_schedule(sk, 2480, SK_MEM_SEND), 1) << "reaches its buffer";
    EXPECT_EQ(atomic_read(&fake_allocated), 122);
    EXPECT_EQ(sk->sk_forward_alloc, 4096);
    sk->sk_wmem_queued = 40000;
    sk->sk_sndbuf = 30000;
    // Half of 40000 is 20000, below the 30000 set, so the buffer shrinks. The queue already
    // exceeds it and the send passes.
    EXPECT_EQ(__sk_mem_schedule(sk, 1, SK_MEM_SEND), 1);
    EXPECT_EQ(sk->sk_sndbuf, 20000) << "moderated to half of write queued";
    sk->sk_wmem_queued = 0;
    // Hands back the pages from both successful sends, so the next request again starts from 121.
    __sk_mem_reclaim(sk, sk->sk_forward_alloc);
    // A user-set buffer is not moderated.
    sk->sk_userlocks = SOCK_SNDBUF_LOCK;
    sk->sk_sndbuf = 180224;
    // With nothing queued, an unlocked buffer would have been cut to 4480 here.
    EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_SEND), 0);
    EXPECT_EQ(sk->sk_sndbuf, 180224);
    sk->sk_type = SOCK_DGRAM;
}

TEST_F(SockMemTest, under_pressure_a_sock_below_its_fair_share_grows)
{
    atomic_set(&fake_allocated, 90);
    fake_pressure = 1;
    atomic_set(&sk->sk_rmem_alloc, 8192); // above the read minimum
    atomic_set(&fake_sockets, 10);
    // The sum covers 8192 received plus the 4096 just requested, 3 pages. Ten such socks need 30
    // pages, under 120; a thousand would need 3000, so the same request fails below.
    EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_RECV), 1) << "120 > 10 x 3 pages";
    // Undoes the first grant so that only the socket count differs between the two requests.
    __sk_mem_reclaim(sk, sk->sk_forward_alloc);
    atomic_set(&fake_sockets, 1000);
    EXPECT_EQ(__sk_mem_schedule(sk, 4096, SK_MEM_RECV), 0);
    // This was set by hand with no packet behind it, so no destructor will take it back.
    atomic_set(&sk->sk_rmem_alloc, 0);
}

TEST_F(SockMemTest, queued_packet_draws_on_the_forward_allocation)
{
    skbuff *skb = packet(768);
    ASSERT_EQ(sock_queue_rcv_skb(sk, skb), 0);
    EXPECT_EQ(atomic_read(&fake_allocated), 1);
    EXPECT_EQ(sk->sk_forward_alloc, 3328) << "4096 scheduled, 768 used";
    EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 768);
    skb_queue_purge(&sk->sk_receive_queue);
    EXPECT_EQ(sk->sk_forward_alloc, 4096);
    EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
    // A refused charge drops the packet and leaves the counters.
    atomic_set(&fake_allocated, 121);
    // The 4096 bytes left over would cover 768 without asking for a page, and the refusal would
    // never be reached.
    sk->sk_forward_alloc = 0;
    skbuff *refused = packet(768);
    EXPECT_EQ(sock_queue_rcv_skb(sk, refused), -ENOBUFS);
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    EXPECT_EQ(atomic_read(&fake_allocated), 121);
    EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
    // A refused packet still belongs to the caller.
    kfree_skb(refused);
    // A reserve packet is let in all the same on a sock that frees memory
    // (ordinary socks refuse it before charging).
    skbuff *reserve = packet(768);
    reserve->pfmemalloc = 1;
    sock_set_flag(sk, SOCK_MEMALLOC);
    // The page count is still 121, so scheduling fails as it did for the previous packet; the
    // reserve mark gets this one in.
    EXPECT_EQ(sock_queue_rcv_skb(sk, reserve), 0);
    sock_reset_flag(sk, SOCK_MEMALLOC);
    skb_queue_purge(&sk->sk_receive_queue);
    sk->sk_forward_alloc = 0;
}

TEST_F(SockMemTest, receive_destructor_reclaims_past_two_megabytes)
{
    sk->sk_rcvbuf = 1 << 22;
    atomic_set(&fake_allocated, 1000);
    sk->sk_forward_alloc = 0x200000;
    skbuff *skb = packet(1000);
    skb_set_owner_r(skb, sk);
    EXPECT_EQ(sk->sk_forward_alloc, 0x200000 - 1000);
    // The free returns the 1000 bytes, bringing the sock back to two megabytes. That triggers a
    // reclaim of one megabyte, 256 pages.
    kfree_skb(skb);
    EXPECT_EQ(sk->sk_forward_alloc, 0x100000);
    EXPECT_EQ(atomic_read(&fake_allocated), 1000 - 256);
    sk->sk_forward_alloc = 0;
}

TEST_F(SockMemTest, option_memory_stays_below_optmem_max)
{
    // The figures in this test assume a limit of 10240, which it does not set itself.
    EXPECT_EQ(sock_kmalloc(sk, 10240, GFP_KERNEL), nullptr);
    EXPECT_EQ(sock_kmalloc(sk, -1, GFP_KERNEL), nullptr) << "taken as unsigned";
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    void *m = sock_kmalloc(sk, 10000, GFP_KERNEL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 10000);
    // 10000 + 240 equals the limit and is refused; 10000 + 239 = 10239 is the largest sum that
    // fits.
    EXPECT_EQ(sock_kmalloc(sk, 240, GFP_KERNEL), nullptr);
    void *n = sock_kmalloc(sk, 239, GFP_KERNEL);
    ASSERT_NE(n, nullptr);
    // The charge returned is the size passed in, so it must match the allocation.
    sock_kfree_s(sk, m, 10000);
    sock_kzfree_s(sk, n, 239);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    // A failing allocation takes its charge back.
    seam_fail_allocations_after(0);
    EXPECT_EQ(sock_kmalloc(sk, 100, GFP_KERNEL), nullptr);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
}

TEST_F(SockMemTest, write_memory_release_keeps_the_sock_across_write_space)
{
    sk->sk_write_space = count_write_space;
    skbuff *skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    unsigned int charge = skb->charged_size;
    // The count starts at 1, the sock's own unit, which keeps it from reaching zero while the sock
    // lives.
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1 + charge);
    sk->sk_txhash = 0x1234;
    skbuff *hashed = sock_wmalloc(sk, 10, 0, GFP_KERNEL);
    EXPECT_EQ(hashed->hash, 0x1234u);
    EXPECT_EQ(hashed->hash_l4, 1);
    kfree_skb(hashed);
    // Freeing the hashed packet also ran the callback.
    write_spaces = 0;
    kfree_skb(skb);
    EXPECT_EQ(write_spaces, 1);
    // The sock's own unit plus the last unit of the packet's charge, which is subtracted only
    // after the callback.
    EXPECT_EQ(wmem_at_write_space, 2u) << "one unit held across the callback";
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
    // Forced allocation ignores the send buffer; plain does not.
    sk->sk_sndbuf = 1;
    // The idle count of 1 is not below a buffer of 1, so even the first packet is refused.
    EXPECT_EQ(sock_wmalloc(sk, 100, 0, GFP_KERNEL), nullptr);
    skbuff *forced = sock_wmalloc(sk, 100, 1, GFP_KERNEL);
    ASSERT_NE(forced, nullptr);
    // Write-queue mode subtracts at once, without the callback.
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    write_spaces = 0;
    kfree_skb(forced);
    EXPECT_EQ(write_spaces, 0);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
}

TEST_F(SockMemTest, orphan_partial_trades_write_memory_for_a_reference)
{
    sk->sk_write_space = count_write_space;
    skbuff *skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
    skb_orphan_partial(skb);
    EXPECT_EQ(skb->sk, sk);
    EXPECT_EQ(skb->destructor, sock_efree);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);
    kfree_skb(skb);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
    skbuff *ack = sock_wmalloc(sk, 0, 1, GFP_KERNEL);
    unsigned int charge = ack->charged_size;
    // A charge of 2 marks a pure acknowledgement. The difference is subtracted by hand, leaving 1
    // + 2, so that the later free brings the count back to 1.
    ack->charged_size = 2;
    EXPECT_FALSE(refcount_sub_and_test((int)charge - 2, &sk->sk_wmem_alloc));
    skb_orphan_partial(ack);
    EXPECT_EQ(ack->destructor, sock_wfree) << "a pure acknowledgement stays";
    kfree_skb(ack);
    skbuff *other = packet(10);
    skb_set_owner_r(other, sk);
    // A receive packet is not write memory, so it is orphaned outright and its read charge
    // returned.
    skb_orphan_partial(other);
    EXPECT_EQ(other->sk, nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0);
    kfree_skb(other);
}

TEST_F(SockMemTest, dont_wait_send_on_a_full_socket_is_eagain_with_no_space)
{
    socket so{};
    sk->sk_socket = &so;
    sk->sk_sndbuf = 0;
    int err = 0;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_TRUE(so.flags & (1ul << SOCK_NOSPACE));
    sk->sk_shutdown = 2;
    // The buffer is still full, yet shutdown is reported first; below, a pending error comes
    // before both.
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
    EXPECT_EQ(err, -EPIPE);
    sk->sk_err = 111;
    EXPECT_EQ(sock_alloc_send_skb(sk, 100, 1, &err), nullptr);
    EXPECT_EQ(err, -111);
    EXPECT_EQ(sk->sk_err, 0) << "the pending error is taken";
    sk->sk_shutdown = 0;
    sk->sk_sndbuf = 180224;
    skbuff *skb = sock_alloc_send_pskb(sk, 100, 5000, 1, &err, 0);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_sinfo(skb)->nr_frags, 2) << "5000 bytes in order-0 pages";
    EXPECT_EQ(skb->sk, sk);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1 + skb->charged_size);
    // A head alone, as a datagram send asks: the same charge and owner as
    // a plain allocation of that size given to the sock.
    skbuff *head = sock_alloc_send_pskb(sk, 100, 0, 1, &err, 0);
    ASSERT_NE(head, nullptr);
    skbuff *plain = alloc_skb(100, GFP_KERNEL);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(skb_sinfo(head)->nr_frags, 0);
    EXPECT_EQ(head->charged_size, plain->charged_size);
    EXPECT_EQ(skb_tailroom(head), skb_tailroom(plain));
    EXPECT_EQ(head->sk, sk);
    EXPECT_EQ(head->destructor, sock_wfree);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1 + skb->charged_size + head->charged_size);
    kfree_skb(plain);
    kfree_skb(head);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1 + skb->charged_size) << "the free returns the charge";
    // The socket is a local of this test, while the sock lives until TearDown.
    sk->sk_socket = nullptr;
    kfree_skb(skb);
}

TEST_F(SockMemTest, page_fragment_refill_reuses_keeps_or_replaces_the_page)
{
    page_frag *pf = &sk->sk_frag;
    ASSERT_TRUE(sk_page_frag_refill(sk, pf));
    EXPECT_EQ(pf->size, 32768u) << "a high-order page first";
    struct page *first = pf->frag_page;
    pf->offset = 30000;
    ASSERT_TRUE(sk_page_frag_refill(sk, pf));
    EXPECT_EQ(pf->frag_page, first);
    EXPECT_EQ(pf->offset, 0u) << "used only by the fragment: restarted";
    get_page(first); // someone else holds the page now
    pf->offset = 32000;
    // 32000 + 32 = 32032 fits in 32768, so the shared page stays, but its offset cannot restart.
    // From 32750 the same 32 bytes would end at 32782, which forces a new page.
    ASSERT_TRUE(sk_page_frag_refill(sk, pf));
    EXPECT_EQ(pf->offset, 32000u) << "32 bytes still fit";
    pf->offset = 32750;
    static_key_enable(&net_high_order_alloc_disable_key);
    ASSERT_TRUE(sk_page_frag_refill(sk, pf));
    // The key is global, so it is switched back at once for later tests.
    static_key_disable(&net_high_order_alloc_disable_key);
    EXPECT_NE(pf->frag_page, first);
    EXPECT_EQ(pf->size, 4096u) << "high-order pages switched off";
    EXPECT_EQ(pf->offset, 0u);
    // Drops the reference taken above; the fragment gave up its own when the page was replaced.
    put_page(first);
    EXPECT_EQ(enters, 0);
    // The sock's page goes with the sock.
}

} // namespace
