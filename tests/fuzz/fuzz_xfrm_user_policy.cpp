// Socket-policy option bytes through the test key manager's compiler, on
// either option family: every answer is 0 or a clean refusal, a success
// fills exactly the slot the bytes name with what they say, and clearing
// leaves nothing counted or allocated.
#include <cstdlib>
#include "fuzz_skb.h"
#include "../kernel/xfrm_ktkm.h"
#include <net/xfrm.h>
#include <net/sock.h>
#include <net/ip.h>
#include <net/ipv6_sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/dev_path.h>
#include <morvu/hrtimer.h>
#include <morvu/interrupt.h>
#include <morvu/rcupdate.h>
#include <morvu/errno.h>

namespace {

// Gives each input a new socket, hands the bytes after the first to xfrm_user_policy() as the
// option's value, and aborts when the answer or the socket's state does not fit them. start() runs
// once per process and registers km, whose compile_policy hook turns the bytes into a policy. The
// namespace's policy counts carry over from one input to the next, so each run has to bring them
// back to zero.
xfrm_key_manager km = {};

int no_acquire(xfrm_state *, xfrm_tmpl *, xfrm_policy *) { return -EINVAL; }

void start()
{
    fuzz_skb_memory();
    hrtimer_boot_init();
    net_defaults_init();
    net_namespace_init();
    (void)net_sysctl_init();
    softnet_start();
    softirq_boot_init();
    xfrm_subsys_init();
    km.acquire = no_acquire;
    km.compile_policy = ktkm::compile;
    if (xfrm_register_km(&km))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started;
    if (!started) {
        start();
        started = true;
    }
    if (size < 1)
        return 0;
    static const int opts[] = {IP_IPSEC_POLICY, IP_XFRM_POLICY, IPV6_IPSEC_POLICY, IPV6_XFRM_POLICY};
    // The low two bits pick the option: a first byte of 6 gives index 2, IPV6_IPSEC_POLICY.
    const int opt = opts[data[0] & 3];
    data++;
    size--;
    static proto prot = [] {
        proto p{};
        p.obj_size = sizeof(inet_sock);
        return p;
    }();
    sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    xfrm_ns_state *xn = xfrm_ns(&init_net);

    const int err = xfrm_user_policy(sk, opt, sockopt_kernel(data), (unsigned int)size);
    if (err && err != -EINVAL && err != -EMSGSIZE)
        abort();
    if (!err) {
        ktkm::opt_head h;
        memcpy(&h, data, sizeof h);
        const xfrm_policy *p = sk->sk_policy[h.dir];
        // Socket policies are counted after the ordinary directions, at XFRM_POLICY_MAX + dir. The
        // count must be exactly 1 because the previous input left it at 0.
        if (h.dir > 1 || !p || sk->sk_policy[!h.dir] || p->action != h.action || p->xfrm_nr != h.nr ||
            p->family != h.family || xn->policy_count[XFRM_POLICY_MAX + h.dir] != 1)
            abort();
        for (unsigned int i = 0; i < h.nr; i++) {
            ktkm::opt_tmpl t;
            memcpy(&t, data + sizeof h + i * sizeof t, sizeof t);
            const xfrm_tmpl &x = p->xfrm_vec[i];
            if (x.id.proto != t.proto || x.mode != t.mode || x.reqid != t.reqid || x.id.spi != t.spi ||
                memcmp(x.id.daddr.bytes, t.daddr, 16) || x.encap_family != h.family)
                abort();
        }
    } else if (sk->sk_policy[0] || sk->sk_policy[1]) {
        abort();
    }
    // A null value of length 0 asks for clearing, and has to succeed whether or not a policy was
    // set above.
    if (xfrm_user_policy(sk, opt, sockopt_kernel(nullptr), 0) || sk->sk_policy[0] || sk->sk_policy[1])
        abort();
    sk_common_release(sk);
    // Waits for the RCU callbacks already queued, so no deferred free of this input runs during
    // the next one.
    rcu_barrier();
    if (xn->policy_count[3] || xn->policy_count[4])
        abort();
    return 0;
}
