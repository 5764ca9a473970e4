// Socket-option ranges of netfilter modules: the IPv4 and IPv6 option calls
// pass what their own code refuses to the record whose range covers it.
#include <net/netfilter.h>
#include <net/sock.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/module.h>
#include <morvu/mutex.h>

namespace {

LIST_HEAD(nf_sockopts);
DEFINE_MUTEX(nf_sockopt_mutex);

// [a, b) and [c, d) share an option.
bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

// The record covering the option with its module pinned, or an error.
nf_sockopt_record *nf_sockopt_find(u8 pf, int val, bool get)
{
    nf_sockopt_record *found = ERR_PTR<nf_sockopt_record>(-ENOPROTOOPT);
    mutex_lock(&nf_sockopt_mutex);
    nf_sockopt_record *ops;
    list_for_each_entry(ops, &nf_sockopts, list) {
        if (ops->pf != pf)
            continue;
        if (!try_module_get(ops->owner))
            break;
        const bool in = get ? (val >= ops->get_optmin && val < ops->get_optmax)
                            : (val >= ops->set_optmin && val < ops->set_optmax);
        if (in) {
            found = ops;
            break;
        }
        module_put(ops->owner);
    }
    mutex_unlock(&nf_sockopt_mutex);
    return found;
}

} // namespace

int nf_register_sockopt(nf_sockopt_record *reg)
{
    int ret = 0;
    mutex_lock(&nf_sockopt_mutex);
    nf_sockopt_record *ops;
    list_for_each_entry(ops, &nf_sockopts, list) {
        if (ops->pf == reg->pf &&
            (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
             overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))) {
            ret = -EBUSY;
            break;
        }
    }
    if (!ret)
        list_add(&reg->list, &nf_sockopts);
    mutex_unlock(&nf_sockopt_mutex);
    return ret;
}

void nf_unregister_sockopt(nf_sockopt_record *reg)
{
    mutex_lock(&nf_sockopt_mutex);
    list_del(&reg->list);
    mutex_unlock(&nf_sockopt_mutex);
}

int nf_setsockopt(sock *sk, u8 pf, int val, sock_option_pointer opt, unsigned int len)
{
    nf_sockopt_record *ops = nf_sockopt_find(pf, val, false);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    const int ret = ops->set(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}

int nf_getsockopt(sock *sk, u8 pf, int val, void __user *opt, int *len)
{
    nf_sockopt_record *ops = nf_sockopt_find(pf, val, true);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    const int ret = ops->get(sk, val, opt, len);
    module_put(ops->owner);
    return ret;
}
