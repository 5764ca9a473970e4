// Sticky extension headers of an IPv6 socket (options 54, 55, 57, 59):
// each set replaces one header of the socket's option set, which every
// send without its own ancillary headers then carries.
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// Senders may still be taking a reference on the old set: free it only
// after they are past the pointer.
void opt_set_free_rcu(rcu_callback_node *head) { kfree(container_of(head, ipv6_opt_set, rcu)); }

void opt_set_put(sock *sk, ipv6_opt_set *opt)
{
    if (opt && refcount_dec_and_test(&opt->refcnt)) {
        atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
        call_rcu(&opt->rcu, opt_set_free_rcu);
    }
}

bool optval_is_null(sock_option_pointer p) { return p.is_kernel ? !p.kernel : !p.user; }

ipv6_opt_hdr *sticky_slot(const ipv6_opt_set *opt, int optname)
{
    if (!opt)
        return nullptr;
    switch (optname) {
    case IPV6_HOPOPTS:
        return opt->hopopt;
    case IPV6_RTHDRDSTOPTS:
        return opt->dst0opt;
    case IPV6_RTHDR:
        return reinterpret_cast<ipv6_opt_hdr *>(opt->srcrt);
    case IPV6_DSTOPTS:
        return opt->dst1opt;
    default:
        return nullptr;
    }
}

} // namespace

bool ipv6_is_sticky_option(int optname)
{
    return optname == IPV6_HOPOPTS || optname == IPV6_RTHDRDSTOPTS || optname == IPV6_RTHDR ||
           optname == IPV6_DSTOPTS;
}

int ipv6_set_opt_hdr(sock *sk, int optname, sock_option_pointer optval, unsigned int optlen)
{
    net_namespace *net = sock_net(sk);
    // Options headers reach every router and host on the path.
    if (optname != IPV6_RTHDR && !ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    ipv6_opt_hdr *newhdr = nullptr;
    // A zero length removes the header.
    if (optlen > 0) {
        if (optval_is_null(optval))
            return -EINVAL;
        if (optlen < sizeof(ipv6_opt_hdr) || (optlen & 7) || optlen > 8 * 255)
            return -EINVAL;
        newhdr = static_cast<ipv6_opt_hdr *>(kmalloc(optlen, GFP_KERNEL));
        if (!newhdr)
            return -ENOMEM;
        if (sockopt_copy_in(newhdr, optval, optlen)) {
            kfree(newhdr);
            return -EFAULT;
        }
        // The header may not claim more than was given.
        if (ipv6_optlen(newhdr) > optlen) {
            kfree(newhdr);
            return -EINVAL;
        }
        // As with ancillary data, no routing-header type is sent.
        if (optname == IPV6_RTHDR) {
            kfree(newhdr);
            return -EINVAL;
        }
    }
    lock_sock(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    ipv6_opt_set *old = np->opt;
    ipv6_opt_set *opt = ipv6_option_set_renew(sk, old, optname, newhdr);
    kfree(newhdr);
    if (IS_ERR(opt)) {
        release_sock(sk);
        return (int)PTR_ERR(opt);
    }
    WRITE_ONCE(np->opt, opt);
    opt_set_put(sk, old);
    // A cached route may have been chosen for the old first hop.
    if (sk->sk_dst_cache) {
        dst *d = sk->sk_dst_cache;
        sk->sk_dst_cache = nullptr;
        dst_release(d);
    }
    release_sock(sk);
    return 0;
}

int ipv6_get_opt_hdr(sock *sk, int optname, char __user *optval, int len)
{
    lock_sock(sk);
    const ipv6_opt_hdr *hdr = sticky_slot(inet6_sk(sk)->opt, optname);
    int n = 0;
    if (hdr) {
        const int full = (int)ipv6_optlen(hdr);
        n = len < full ? len : full;
        if (_copy_to_user(optval, hdr, (unsigned long)n))
            n = -EFAULT;
    }
    release_sock(sk);
    return n;
}
