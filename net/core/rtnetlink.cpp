// Routing netlink: the network configuration mutex, the registry of
// per-(family, type) handlers, the dispatcher behind protocol 0's kernel
// socket, and the send helpers every network subsystem uses.
#include <net/rtnetlink.h>
#include <net/netlink_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/tcp_cong.h>
#include <morvu/netdevice.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/module.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/panic.h>

DEFINE_MUTEX(rtnl_config_mutex);

namespace {
// Buffers whose freeing waits for the mutex's release; only touched with
// the mutex held.
skbuff *rtnl_deferred_skbs;

using rtnl_family_table = rtnl_handler_record *[RTM_NR_MSGTYPES];
// Published under the mutex, read under RCU.
rtnl_family_table *rtnl_handler_tables[RTNL_FAMILY_MAX + 1];

void rtnl_record_free_rcu(rcu_callback_node *head) { kfree(container_of(head, rtnl_handler_record, rcu)); }

void rtnl_record_retire(rtnl_handler_record *rec)
{
    if (rec)
        call_rcu(&rec->rcu, rtnl_record_free_rcu);
}
} // namespace

void rtnl_lock() { mutex_lock(&rtnl_config_mutex); }
int rtnl_lock_killable() { return mutex_lock_killable(&rtnl_config_mutex); }
int rtnl_trylock() { return mutex_trylock(&rtnl_config_mutex); }
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_config_mutex); }
bool refcount_dec_and_rtnl_lock(refcount_t *r) { return refcount_dec_and_mutex_lock(r, &rtnl_config_mutex); }

void rtnl_kfree_skbs(skbuff *head, skbuff *tail)
{
    if (head && tail) {
        tail->next = rtnl_deferred_skbs;
        rtnl_deferred_skbs = head;
    }
}

void rtnl_unlock_and_free_deferred()
{
    skbuff *head = rtnl_deferred_skbs;
    rtnl_deferred_skbs = nullptr;
    mutex_unlock(&rtnl_config_mutex);
    while (head) {
        skbuff *next = head->next;
        kfree_skb(head);
        head = next;
        cond_resched();
    }
}

// The device layer's to-do processing releases the mutex and finishes the
// unregistrations queued under it.
void rtnl_unlock() { netdev_process_todo(); }

// ---------------------------------------------------------------------------
// Registry.

const rtnl_handler_record *rtnl_handler_lookup(int family, int msgtype)
{
    if (family < 0 || family > RTNL_FAMILY_MAX || msgtype < RTM_BASE || msgtype > RTM_MAX)
        return nullptr;
    rtnl_family_table *tab = rcu_dereference(rtnl_handler_tables[family]);
    if (!tab)
        return nullptr;
    return rcu_dereference((*tab)[msgtype - RTM_BASE]);
}

namespace {
int rtnl_register_core(struct module *owner, int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                       unsigned int flags)
{
    BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
    BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
    const int idx = msgtype - RTM_BASE;
    rtnl_lock();
    rtnl_family_table *tab = rtnl_handler_tables[family];
    if (!tab) {
        tab = static_cast<rtnl_family_table *>(kzalloc(sizeof(*tab), GFP_KERNEL));
        if (!tab) {
            rtnl_unlock();
            return -ENOBUFS;
        }
        rcu_assign_pointer(rtnl_handler_tables[family], tab);
    }
    rtnl_handler_record *old = (*tab)[idx];
    auto *rec = static_cast<rtnl_handler_record *>(kmalloc(sizeof(rtnl_handler_record), GFP_KERNEL));
    if (!rec) {
        rtnl_unlock();
        return -ENOBUFS;
    }
    if (old)
        *rec = *old;
    else
        memset(rec, 0, sizeof(*rec));
    WARN_ON(rec->owner && rec->owner != owner);
    rec->owner = owner;
    WARN_ON(doit && rec->doit && rec->doit != doit);
    if (doit)
        rec->doit = doit;
    WARN_ON(dumpit && rec->dumpit && rec->dumpit != dumpit);
    if (dumpit)
        rec->dumpit = dumpit;
    rec->flags |= flags;
    rcu_assign_pointer((*tab)[idx], rec);
    rtnl_record_retire(old);
    rtnl_unlock();
    return 0;
}
} // namespace

int rtnl_register_module(struct module *owner, int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                         unsigned int flags)
{
    return rtnl_register_core(owner, family, msgtype, doit, dumpit, flags);
}

void rtnl_register_builtin(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
    if (rtnl_register_core(nullptr, family, msgtype, doit, dumpit, flags) < 0)
        pr_err("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", family, msgtype);
}

int rtnl_unregister(int family, int msgtype)
{
    BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
    BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
    rtnl_lock();
    rtnl_family_table *tab = rtnl_handler_tables[family];
    if (!tab) {
        rtnl_unlock();
        return -ENOENT;
    }
    rtnl_handler_record *old = (*tab)[msgtype - RTM_BASE];
    rcu_assign_pointer((*tab)[msgtype - RTM_BASE], nullptr);
    rtnl_unlock();
    rtnl_record_retire(old);
    return 0;
}

void rtnl_unregister_all(int family)
{
    BUG_ON(family < 0 || family > RTNL_FAMILY_MAX);
    rtnl_lock();
    rtnl_family_table *tab = rtnl_handler_tables[family];
    if (!tab) {
        rtnl_unlock();
        return;
    }
    rcu_assign_pointer(rtnl_handler_tables[family], nullptr);
    for (int i = 0; i < RTM_NR_MSGTYPES; i++) {
        rtnl_handler_record *old = (*tab)[i];
        rcu_assign_pointer((*tab)[i], nullptr);
        rtnl_record_retire(old);
    }
    rtnl_unlock();
    synchronize_net();
    kfree(tab);
}

// ---------------------------------------------------------------------------
// Dispatch.

namespace {
sock *rtnl_sock(net_namespace *ns) { return ns->rtnl; }

// The record of (family, type) with a handler of the wanted kind, falling
// back to family 0; *family becomes the family that served.
const rtnl_handler_record *rtnl_pick(int *family, int msgtype, bool dump)
{
    const rtnl_handler_record *rec = rtnl_handler_lookup(*family, msgtype);
    if (!rec || !(dump ? (void *)rec->dumpit : (void *)rec->doit)) {
        *family = 0;
        rec = rtnl_handler_lookup(0, msgtype);
        if (!rec || !(dump ? (void *)rec->dumpit : (void *)rec->doit))
            return nullptr;
    }
    return rec;
}
} // namespace

int rtnl_dispatch_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    net_namespace *ns = sock_net(skb->sk);
    const int type = nlh->nlmsg_type;
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    // Header only, no family byte: nothing to do.
    if (nlh->nlmsg_len == (u32)NLMSG_HDRLEN)
        return 0;
    int family = *static_cast<const u8 *>(nlmsg_data(nlh));
    const int kind = rtnl_request_kind(type);
    if (kind != RTNL_KIND_GET && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if (family > RTNL_FAMILY_MAX)
        family = 0;

    if (kind == RTNL_KIND_GET && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rcu_read_lock();
        const rtnl_handler_record *rec = rtnl_pick(&family, type, true);
        if (!rec) {
            rcu_read_unlock();
            return -EOPNOTSUPP;
        }
        rtnl_dumpit_func dumpit = rec->dumpit;
        struct module *owner = rec->owner;
        rcu_read_unlock();
        const u32 min_dump_alloc = type == RTM_GETLINK ? (u32)rtnl_dump_buffer_hint(ns, nlh) : 0;
        if (!try_module_get(owner))
            return -EPROTONOSUPPORT;
        netlink_dump_request c = {};
        c.dump = dumpit;
        c.module = owner;
        c.min_dump_alloc = min_dump_alloc;
        const int err = __netlink_dump_start(rtnl_sock(ns), skb, nlh, &c);
        module_put(owner);
        return err;
    }

    rcu_read_lock();
    const rtnl_handler_record *rec = rtnl_pick(&family, type, false);
    if (!rec) {
        rcu_read_unlock();
        return -EOPNOTSUPP;
    }
    struct module *owner = rec->owner;
    const u32 flags = rec->flags;
    rtnl_doit_func doit = rec->doit;
    if (!try_module_get(owner)) {
        rcu_read_unlock();
        return -EPROTONOSUPPORT;
    }
    rcu_read_unlock();

    int err;
    if (flags & RTNL_HANDLER_LOCKLESS) {
        err = doit(skb, nlh, ack);
    } else {
        rtnl_lock();
        // The registry may have changed while the mutex was awaited.
        rec = rtnl_pick(&family, type, false);
        err = rec ? rec->doit(skb, nlh, ack) : -EOPNOTSUPP;
        rtnl_unlock();
    }
    module_put(owner);
    return err;
}

void rtnl_socket_input(skbuff *skb) { netlink_rcv_skb(skb, rtnl_dispatch_request); }

int rtnl_dump_buffer_hint(net_namespace *ns, const nlmsghdr *nlh)
{
    const int hdrlen = nlmsg_len(nlh) < (int)sizeof(ifinfomsg) ? 1 : (int)sizeof(ifinfomsg);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
        return RTNL_DUMP_DEFAULT_HINT;
    const netlink_attribute *tb[IFLA_MAX + 1];
    if (__nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rtnl_link_policy, 0,
                    nullptr) < 0)
        return RTNL_DUMP_DEFAULT_HINT;
    if (!tb[IFLA_EXT_MASK])
        return RTNL_DUMP_DEFAULT_HINT;
    const u32 mask = nla_get_u32(tb[IFLA_EXT_MASK]);
    if (!mask)
        return RTNL_DUMP_DEFAULT_HINT;
    // The dispatcher calls this before the dump, outside the mutex; the
    // device list and each device's master change only under it.
    size_t max = 0;
    net_device *dev;
    rtnl_lock();
    list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
        const size_t sz = rtnl_link_msg_size(dev, mask);
        if (sz > max)
            max = sz;
    }
    rtnl_unlock();
    return nlmsg_align(NLMSG_HDRLEN + (int)max);
}

int rtnl_dump_every_family(skbuff *skb, netlink_callback *cb)
{
    const unsigned int len_at_entry = skb->len;
    int start = cb->family ? cb->family : 1;
    const int idx = cb->nlh->nlmsg_type - RTM_BASE;
    int ret = 0;
    int fam;
    for (fam = 1; fam <= RTNL_FAMILY_MAX; fam++) {
        if (fam < start || fam == 17 || idx >= RTM_NR_MSGTYPES)
            continue;
        rtnl_family_table *tab = rcu_dereference(rtnl_handler_tables[fam]);
        if (!tab)
            continue;
        const rtnl_handler_record *rec = rcu_dereference((*tab)[idx]);
        if (!rec || !rec->dumpit)
            continue;
        if (fam > start) {
            memset(cb->args, 0, sizeof(cb->args));
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        ret = rec->dumpit(skb, cb);
        if (ret)
            break;
    }
    cb->family = (u16)fam;
    return skb->len != len_at_entry ? (int)skb->len : ret;
}

// ---------------------------------------------------------------------------
// Helpers of route messages.

namespace {
struct rta_cacheinfo {
    u32 rta_clntref;
    u32 rta_lastuse;
    s32 rta_expires;
    u32 rta_error;
    u32 rta_used;
    u32 rta_id;
    u32 rta_ts;
    u32 rta_tsage;
};
static_assert(sizeof(rta_cacheinfo) == 32);
constexpr int RTA_CACHEINFO = 12;
constexpr int RTA_METRICS = 8;
constexpr int RTAX_CC_ALGO_SLOT = 15;
constexpr int RTAX_FEATURES_SLOT = 11;
constexpr u32 RTAX_FEATURE_MASK = 0xf;
} // namespace

int rtnl_put_cacheinfo(skbuff *skb, dst *d, u32 id, long expires, u32 error)
{
    rta_cacheinfo ci = {};
    if (d) {
        ci.rta_clntref = (u32)atomic_read(&d->__refcnt);
        long age = (long)(jiffies - d->lastuse);
        ci.rta_lastuse = jiffies_to_clock_t((u32)(age < 0 ? 0 : age));
        ci.rta_used = (u32)d->__use;
    }
    if (expires) {
        const unsigned long mag = expires < 0 ? 0ul - (unsigned long)expires : (unsigned long)expires;
        u32 clock = jiffies_to_clock_t((u32)(mag > 0xffffffffu ? 0xffffffffu : mag));
        if (clock > 2147483647u)
            clock = 2147483647u;
        ci.rta_expires = expires < 0 ? -(s32)clock : (s32)clock;
    }
    ci.rta_error = error;
    ci.rta_id = id;
    return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

int rtnetlink_put_metrics(skbuff *skb, const u32 *metrics)
{
    if (metrics == dst_default_metrics.metrics)
        return 0;
    // Without the nested flag: clients read attribute 8 by its bare type.
    auto *mx = reinterpret_cast<netlink_attribute *>(skb->tail);
    if (nla_put(skb, RTA_METRICS, 0, nullptr))
        return -ENOBUFS;
    bool wrote = false;
    for (int i = 0; i < RTAX_MAX; i++) {
        u32 val = metrics[i];
        if (!val)
            continue;
        int err;
        if (i == RTAX_CC_ALGO_SLOT) {
            const char *name = tcp_ca_get_name_by_key(val);
            if (!name)
                continue;
            err = nla_put(skb, i + 1, (int)strlen(name) + 1, name);
        } else {
            if (i == RTAX_FEATURES_SLOT) {
                val &= RTAX_FEATURE_MASK;
                if (!val)
                    continue;
            }
            err = nla_put_u32(skb, i + 1, val);
        }
        if (err) {
            nla_nest_cancel(skb, mx);
            return -EMSGSIZE;
        }
        wrote = true;
    }
    if (!wrote) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
}

