// Filter charging at the option-memory limit: the sum must stay below it,
// and a refused attach leaves the previous filter and the charge alone.
#include "skb_test.h"
#include "classic_asm.h"
#include <net/sock_filter.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <vector>

namespace {

struct SockFilterTest : skb_env {
    proto prot = [] {
        proto p{};
        p.obj_size = sizeof(sock);
        return p;
    }();
};

TEST_F(SockFilterTest, programs_are_charged_up_to_just_below_optmem_max)
{
    sock *sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    const int saved = sysctl_optmem_max;
    sysctl_optmem_max = 10240;
    // n instructions that all fall through to the last, which keeps 1 byte;
    // translated, they run as n + 4 (the prologue's 3, the return's 2).
    auto program = [](unsigned int n) {
        std::vector<sock_filter> v(n, sock_filter{BPF_LD | BPF_IMM, 0, 0, 0});
        v.back() = {BPF_RET | BPF_K, 0, 0, 1};
        return v;
    };
    std::vector<sock_filter> small = program(1266), big = program(1271);
    sock_fprog fits{1266, small.data()}, over{1271, big.data()};
    ASSERT_EQ(sk_attach_filter(&fits, sk), 0);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 10200) << "1270 instructions as it runs";
    const sk_filter *kept = sk->sk_filter;
    // Replacing must fit beside the old charge too; 10240 alone never fits.
    EXPECT_EQ(sk_attach_filter(&over, sk), -ENOMEM);
    EXPECT_EQ(sk->sk_filter, kept);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 10200);
    ASSERT_EQ(sk_detach_filter(sk), 0);
    EXPECT_EQ(sk_attach_filter(&over, sk), -ENOMEM) << "10240 is not below 10240";
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    EXPECT_EQ(sk_detach_filter(sk), -ENOENT);

    // The kept byte: a datagram is cut to one byte, never below the cap.
    ASSERT_EQ(sk_attach_filter(&fits, sk), 0);
    skbuff *skb = linear(20);
    EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0);
    EXPECT_EQ(skb->len, 1u);
    kfree_skb(skb);
    skb = linear(20);
    EXPECT_EQ(sk_filter_trim_cap(sk, skb, 8), 0);
    EXPECT_EQ(skb->len, 8u);
    kfree_skb(skb);
    EXPECT_EQ(sk_filter_copy_out(sk, nullptr, 0), 1266) << "the classic count";
    EXPECT_EQ(sk_filter_copy_out(sk, nullptr, 10), -EINVAL);
    sock_set_flag(sk, SOCK_FILTER_LOCKED);
    EXPECT_EQ(sk_detach_filter(sk), -EPERM);
    EXPECT_EQ(sk_attach_bpf_fd(3, sk), -EPERM);
    sock_reset_flag(sk, SOCK_FILTER_LOCKED);
    sysctl_optmem_max = saved;
    sock_put(sk);
    rcu_barrier();
    expect_no_leaks();
}

} // namespace
