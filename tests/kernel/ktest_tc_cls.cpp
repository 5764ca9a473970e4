// The test image's classifier kind "ktcls", so that the user tier's `tc`
// can drive filter and chain requests end to end: each filter matches
// every packet of its instance's protocol and drops it, counting hits;
// filters dump their handle and hit count; chains may take it as their
// template. It never enters the product image.
#include <net/pkt_cls.h>
#include <net/sch_generic.h>
#include <net/netlink.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/err.h>

namespace {

// Keeps each classifier instance's filters in a singly linked list under tp->root, newest first.
// Classification reads the list without a lock while filters come and go, so they are published
// with release stores, and a published filter is freed only after an RCU grace period. Adding,
// deleting and reoffloading also pass filters to the block's setup callbacks, which get each
// filter's flags and in_hw. Nothing here locks out a second writer, so callers must not let
// changes to one instance overlap.
struct ktcls_filter {
    ktcls_filter *next;
    u32 handle;
    u32 hits;
    u32 flags;
    unsigned int in_hw;
};

struct ktcls_head {
    ktcls_filter *filters; // published for classification
    u32 next_handle;
};

ktcls_head *head_of(const tcf_classifier *tp) { return static_cast<ktcls_head *>(tp->root); }

int ktcls_classify(skbuff *, const tcf_classifier *tp, tcf_classify_result *res)
{
    // Only the front filter takes the hit: after adding handles 1 and 2 the list is 2, 1, and
    // packets count on 2 until it is deleted. An empty list gives no verdict.
    ktcls_filter *f = __atomic_load_n(&head_of(tp)->filters, __ATOMIC_ACQUIRE);
    if (!f)
        return TC_ACT_UNSPEC;
    // Packets may be classified on several CPUs at once, so the add must be atomic; relaxed order
    // is enough for a plain counter.
    __atomic_add_fetch(&f->hits, 1, __ATOMIC_RELAXED);
    res->class_cookie = 0;
    res->classid = 0;
    return TC_ACT_SHOT;
}

int ktcls_init(tcf_classifier *tp)
{
    auto *h = static_cast<ktcls_head *>(kzalloc(sizeof(ktcls_head), GFP_KERNEL));
    if (!h)
        return -ENOBUFS;
    // Numbering starts at 1 because ktcls_change reads handle 0 as "none chosen".
    h->next_handle = 1;
    tp->root = h;
    return 0;
}

void ktcls_destroy(tcf_classifier *tp, bool, netlink_ack_info *)
{
    // The instance is freed a grace period after this; so are its filters.
    synchronize_rcu();
    for (ktcls_filter *f = head_of(tp)->filters, *n; f; f = n) {
        n = f->next;
        kfree(f);
    }
    kfree(tp->root);
}

void *ktcls_get(tcf_classifier *tp, u32 handle)
{
    for (ktcls_filter *f = head_of(tp)->filters; f; f = f->next)
        if (f->handle == handle)
            return f;
    return nullptr;
}

int ktcls_change(net_namespace *, skbuff *, tcf_classifier *tp, unsigned long, u32 handle,
                 const netlink_attribute **, void **arg, bool, bool rtnl_held, netlink_ack_info *)
{
    // A filter that already exists is accepted unchanged, and its hit count is kept.
    if (*arg)
        return 0;
    auto *f = static_cast<ktcls_filter *>(kzalloc(sizeof(ktcls_filter), GFP_KERNEL));
    if (!f)
        return -ENOBUFS;
    ktcls_head *h = head_of(tp);
    // Two requests with handle 0 on a new instance get 1 and 2. The counter moves on even if the
    // setup call below fails.
    f->handle = handle ? handle : h->next_handle++;
    const int err = tc_setup_cb_add(tp->chain->block, tp, TC_SETUP_BLOCK + 100, f, false, &f->flags, &f->in_hw,
                                    rtnl_held);
    if (err) {
        // No reader has seen this filter yet, so it can be freed without a grace period.
        kfree(f);
        return err;
    }
    // The link must be set before the release store, or a reader could reach the new filter and
    // lose the rest of the list.
    f->next = h->filters;
    __atomic_store_n(&h->filters, f, __ATOMIC_RELEASE);
    *arg = f;
    return 0;
}

int ktcls_delete(tcf_classifier *tp, void *arg, bool *last, bool rtnl_held, netlink_ack_info *)
{
    ktcls_head *h = head_of(tp);
    auto *f = static_cast<ktcls_filter *>(arg);
    // Walking the links rather than the filters lets the front one be unlinked like any other. A
    // filter not on the list is left alone and the call still returns 0.
    for (ktcls_filter **pp = &h->filters; *pp; pp = &(*pp)->next) {
        if (*pp == f) {
            __atomic_store_n(pp, f->next, __ATOMIC_RELEASE);
            (void)tc_setup_cb_destroy(tp->chain->block, tp, TC_SETUP_BLOCK + 100, f, false, &f->flags, &f->in_hw,
                                      rtnl_held);
            // A reader may still be on f, whose own next pointer is left intact so that it can go
            // on; freeing has to wait for such readers.
            synchronize_rcu();
            kfree(f);
            break;
        }
    }
    *last = !h->filters;
    return 0;
}

void ktcls_walk(tcf_classifier *tp, tcf_filter_walker *w, bool)
{
    for (ktcls_filter *f = head_of(tp)->filters; f; f = f->next) {
        // Filters below skip are only counted. The one that stops the walk is not: with skip 2 and
        // a failure on the third filter, count stays 2, so a walk resumed from there starts at
        // that filter again.
        if (w->count >= w->skip && w->fn(tp, f, w) < 0) {
            w->stop = 1;
            return;
        }
        w->count++;
    }
}

int ktcls_dump(net_namespace *, tcf_classifier *, void *arg, skbuff *skb, tc_msg_header *t, bool)
{
    auto *f = static_cast<ktcls_filter *>(arg);
    t->tcm_handle = f->handle;
    return nla_put_u32(skb, TC_ATTR_OPTIONS, __atomic_load_n(&f->hits, __ATOMIC_RELAXED));
}

int ktcls_terse_dump(net_namespace *, tcf_classifier *, void *arg, skbuff *, tc_msg_header *t, bool)
{
    t->tcm_handle = static_cast<ktcls_filter *>(arg)->handle;
    return 0;
}

int ktcls_reoffload(tcf_classifier *tp, bool add, flow_setup_cb_t cb, void *cb_priv, netlink_ack_info *)
{
    for (ktcls_filter *f = head_of(tp)->filters; f; f = f->next) {
        const int err = tc_setup_cb_reoffload(tp->chain->block, tp, add, cb, TC_SETUP_BLOCK + 100, f, cb_priv,
                                              &f->flags, &f->in_hw);
        // The first error ends the pass; filters handled before it are not rolled back.
        if (err)
            return err;
    }
    return 0;
}

constinit int ktcls_template;
void *ktcls_tmplt_create(net_namespace *, tcf_chain *, const netlink_attribute **, netlink_ack_info *)
{
    // Templates hold no data, so all chains share this one address as a non-null marker and
    // destroying one frees nothing.
    return &ktcls_template;
}
void ktcls_tmplt_destroy(void *) {}
int ktcls_tmplt_dump(skbuff *, net_namespace *, void *) { return 0; }

constinit tcf_classifier_ops ktcls_ops = {.kind = "ktcls",
                                          .classify = ktcls_classify,
                                          .init = ktcls_init,
                                          .destroy = ktcls_destroy,
                                          .get = ktcls_get,
                                          .change = ktcls_change,
                                          .del = ktcls_delete,
                                          .walk = ktcls_walk,
                                          .reoffload = ktcls_reoffload,
                                          .tmplt_create = ktcls_tmplt_create,
                                          .tmplt_destroy = ktcls_tmplt_destroy,
                                          .dump = ktcls_dump,
                                          .terse_dump = ktcls_terse_dump,
                                          .tmplt_dump = ktcls_tmplt_dump};

} // namespace

static int __init ktcls_register()
{
    // A failure is only logged, since the startup call returns 0 either way.
    if (register_tcf_proto_ops(&ktcls_ops))
        pr_err("ktcls: the test classifier did not register\n");
    return 0;
}
device_startup_call(ktcls_register);
