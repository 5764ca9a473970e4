// Shared part of the filter and chain message targets: a test classifier
// kind with filters, walk, dump and chain templates, an fq_codel root with
// handle 1: on the first fuzz device for each input, and the checks that
// every instance and template is gone once that root is.
#pragma once
#include <cstdio>
#include "fuzz_tc.h"
#include <morvu/slab.h>
#include <morvu/err.h>

namespace fuzz_tc_filter {

struct kt_filter {
    kt_filter *next;
    u32 handle;
};
struct kt_state {
    kt_filter *head;
    u32 next_handle;
};
inline int live_instances, live_filters, live_templates;

inline kt_state *st(const tcf_classifier *tp) { return static_cast<kt_state *>(tp->root); }
inline int kt_classify(skbuff *, const tcf_classifier *, tcf_classify_result *) { return -1; }
inline int kt_init(tcf_classifier *tp)
{
    tp->root = kzalloc(sizeof(kt_state), GFP_KERNEL);
    if (!tp->root)
        return -ENOMEM;
    st(tp)->next_handle = 1;
    live_instances++;
    return 0;
}
inline void kt_destroy(tcf_classifier *tp, bool, netlink_ack_info *)
{
    for (kt_filter *f = st(tp)->head, *n; f; f = n) {
        n = f->next;
        kfree(f);
        live_filters--;
    }
    kfree(tp->root);
    live_instances--;
}
inline void *kt_get(tcf_classifier *tp, u32 handle)
{
    for (kt_filter *f = st(tp)->head; f; f = f->next)
        if (f->handle == handle)
            return f;
    return nullptr;
}
// Options of 4 bytes with the value 1 are refused, as a kind's own check.
inline int kt_change(net_namespace *, skbuff *, tcf_classifier *tp, unsigned long, u32 handle,
                     const netlink_attribute **tca, void **arg, bool, bool, netlink_ack_info *)
{
    if (tca[TC_ATTR_OPTIONS] && nla_len(tca[TC_ATTR_OPTIONS]) >= 4 && nla_get_u32(tca[TC_ATTR_OPTIONS]) == 1)
        return -EINVAL;
    if (*arg)
        return 0;
    auto *f = static_cast<kt_filter *>(kzalloc(sizeof(kt_filter), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    f->handle = handle ? handle : st(tp)->next_handle++;
    f->next = st(tp)->head;
    st(tp)->head = f;
    live_filters++;
    *arg = f;
    return 0;
}
inline int kt_delete(tcf_classifier *tp, void *arg, bool *last, bool, netlink_ack_info *)
{
    for (kt_filter **pp = &st(tp)->head; *pp; pp = &(*pp)->next) {
        if (*pp == arg) {
            *pp = (*pp)->next;
            kfree(arg);
            live_filters--;
            break;
        }
    }
    *last = !st(tp)->head;
    return 0;
}
inline void kt_walk(tcf_classifier *tp, tcf_filter_walker *w, bool)
{
    for (kt_filter *f = st(tp)->head; f; f = f->next) {
        if (w->count >= w->skip && w->fn(tp, f, w) < 0) {
            w->stop = 1;
            return;
        }
        w->count++;
    }
}
inline int kt_dump(net_namespace *, tcf_classifier *, void *arg, skbuff *skb, tc_msg_header *t, bool)
{
    t->tcm_handle = static_cast<kt_filter *>(arg)->handle;
    return nla_put_u32(skb, TC_ATTR_OPTIONS, t->tcm_handle);
}
inline void *kt_tmplt_create(net_namespace *, tcf_chain *, const netlink_attribute **tca, netlink_ack_info *)
{
    if (tca[TC_ATTR_OPTIONS])
        return ERR_PTR<void>(-EINVAL);
    live_templates++;
    return kzalloc(4, GFP_KERNEL);
}
inline void kt_tmplt_destroy(void *p)
{
    live_templates--;
    kfree(p);
}
inline int kt_tmplt_dump(skbuff *skb, net_namespace *, void *) { return nla_put_u32(skb, TC_ATTR_OPTIONS, 0); }

inline tcf_classifier_ops kt_ops = [] {
    tcf_classifier_ops o;
    memcpy(o.kind, "ktcls", 6);
    o.classify = kt_classify;
    o.init = kt_init;
    o.destroy = kt_destroy;
    o.get = kt_get;
    o.change = kt_change;
    o.del = kt_delete;
    o.walk = kt_walk;
    o.dump = kt_dump;
    o.tmplt_create = kt_tmplt_create;
    o.tmplt_destroy = kt_tmplt_destroy;
    o.tmplt_dump = kt_tmplt_dump;
    return o;
}();

inline void start()
{
    fuzz_tc::start();
    static bool started;
    if (started)
        return;
    started = true;
    if (register_tcf_proto_ops(&kt_ops))
        __builtin_trap();
}

// fq_codel with handle 1: at the root of the first device.
inline void add_root()
{
    static uint32_t buf[32];
    memset(buf, 0, sizeof(buf));
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    auto *tcm = reinterpret_cast<tc_msg_header *>(nlh + 1);
    tcm->tcm_ifindex = fuzz_netdev::devs[0]->ifindex;
    tcm->tcm_parent = QDISC_HANDLE_ROOT;
    tcm->tcm_handle = 0x10000;
    auto *kind = reinterpret_cast<netlink_attribute *>(tcm + 1);
    kind->type = TC_ATTR_KIND;
    kind->len = NLA_HDRLEN + 9;
    memcpy(kind + 1, "fq_codel", 9);
    nlh->nlmsg_len = (u32)(NLMSG_HDRLEN + sizeof(*tcm) + NLA_ALIGN(kind->len));
    nlh->nlmsg_type = TC_MSG_NEW_QDISC;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_ack_info ack{};
    // The last input may have left the sender without the right.
    seam_rtnl_sender_capable = true;
    rtnl_lock();
    const int err = qdisc_modify_request(req, nlh, &ack);
    rtnl_unlock();
    req->sk = nullptr;
    kfree_skb(req);
    if (err) {
        fprintf(stderr, "add_root: %d %s\n", err, ack.msg ? ack.msg : "");
        __builtin_trap();
    }
}

// After the root went: nothing of the kind is left.
inline void check_released()
{
    rcu_barrier();
    if (live_instances || live_filters || live_templates)
        abort();
}

// Requests name either a block index or the device with the root, so that
// every object they make goes with that root.
inline int one(const uint8_t *data, size_t size, int type_base, rtnl_dumpit_func dumpit)
{
    start();
    if (size < 2 || size > 2048)
        return 0;
    static uint8_t copy[2048];
    memcpy(copy, data, size);
    constexpr size_t ifindex_at = 1 + sizeof(nlmsghdr) + 4;
    if (size >= ifindex_at + 4) {
        s32 ifindex;
        memcpy(&ifindex, copy + ifindex_at, 4);
        if (ifindex != -1)
            ifindex = fuzz_netdev::devs[0]->ifindex;
        memcpy(copy + ifindex_at, &ifindex, 4);
    }
    add_root();
    fuzz_tc::run(copy, size, type_base, 3, dumpit);
    fuzz_tc::reset();
    check_released();
    return 0;
}

} // namespace fuzz_tc_filter
