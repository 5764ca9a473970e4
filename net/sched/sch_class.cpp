// Class messages of routing netlink, the class dump, the graft loop check,
// filter rebinding after a class changes, and the growable class hash
// offered to classful kinds. Everything here runs under the configuration
// lock.
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

// Creates, changes, deletes and shows traffic classes through the class operations of the qdisc
// that owns them. A request's parent and handle are resolved to a qdisc and then to a class value,
// where 0 means no such class; the kind does the work and a common fill routine writes the
// message. Walks share one pattern: a struct embeds qdisc_walker, the callback recovers it with
// container_of, and a negative return ends the walk. New or deleted classes are then passed on to
// the filters. The hash at the end links nodes embedded in the caller's classes.
static constexpr unsigned int TC_NOTIFY_SIZE = 3840;

static void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

// Returns the buffer's whole length, or -1 with the partial message cancelled, so messages that
// were already in the buffer stay intact during a dump.
int qdisc_class_fill(skbuff *skb, Qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event)
{
    cond_resched();
    const qdisc_class_ops *cops = q->ops->class_ops;
    u8 *const b = skb->tail;
    if (skb_is_nonlinear(skb) || (int)skb_tailroom(skb) < nlmsg_total_size(sizeof(tc_msg_header)))
        return -1;
    nlmsg_header *nlh = __nlmsg_put(skb, portid, seq, event, sizeof(tc_msg_header), flags);
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
    *tcm = {};
    tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
    tcm->tcm_parent = q->handle;
    // Starts as the qdisc's own handle so that the kind's dump can add the class's minor number,
    // as fq_codel_dump_class does with an OR.
    tcm->tcm_handle = q->handle;
    tcm->tcm_info = 0;
    gnet_dump_ctx d;
    if (nla_put(skb, TC_ATTR_KIND, (int)strlen(q->ops->id) + 1, q->ops->id))
        goto fail;
    if (cops->dump && cops->dump(q, cl, skb, tcm) < 0)
        goto fail;
    if (gnet_stats_start_copy_compat(skb, TC_ATTR_STATS2, TC_ATTR_STATS, TC_ATTR_XSTATS, nullptr, &d, TC_ATTR_PAD) < 0)
        goto fail;
    if (cops->dump_stats && cops->dump_stats(q, cl, &d) < 0)
        goto fail;
    if (gnet_stats_finish_copy(&d) < 0)
        goto fail;
    // The attributes have no fixed size, so the length is patched in once they are all written,
    // measured from the tail saved on entry.
    nlh->nlmsg_len = (u32)(skb->tail - b);
    return (int)skb->len;
fail:
    nlmsg_cancel(skb, nlh);
    return -1;
}

static u32 request_portid(skbuff *oskb) { return oskb ? netlink_cb(oskb)->portid : 0; }

int qdisc_class_notify(net_namespace *net, skbuff *oskb, nlmsg_header *n, Qdisc *q, unsigned long cl)
{
    skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    const u32 portid = request_portid(oskb);
    if (qdisc_class_fill(skb, q, cl, portid, n->nlmsg_seq, 0, TC_MSG_NEW_CLASS) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    const int err = rtnl_group_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    // A positive result of the send is not an error, and callers expect 0 for success.
    return err > 0 ? 0 : err;
}

static int qdisc_class_delete(net_namespace *net, skbuff *oskb, nlmsg_header *n, Qdisc *q, unsigned long cl)
{
    const qdisc_class_ops *cops = q->ops->class_ops;
    if (!cops->del)
        return -EOPNOTSUPP;
    skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    const u32 portid = request_portid(oskb);
    // The message must be built while the class still exists, since del may free what cl refers
    // to. It is sent after del succeeds, so a refused deletion is not announced.
    if (qdisc_class_fill(skb, q, cl, portid, n->nlmsg_seq, 0, TC_MSG_DEL_CLASS) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    int err = cops->del(q, cl);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    err = rtnl_group_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

// Filter rebinding.

struct tcf_bind_walker {
    tcf_filter_walker w;
    // The class whose filter block is being walked; cl below is the one handed to the filters.
    unsigned long base;
    unsigned long cl;
    u32 classid;
};

static int qdisc_filter_bind_node(tcf_classifier *tp, void *n, tcf_filter_walker *arg)
{
    auto *a = container_of(arg, tcf_bind_walker, w);
    if (tp->ops->bind_class) {
        tcf_block *block = tp->chain->block;
        Qdisc *q = block->q;
        WARN_ON_ONCE(block->index != 0);
        // Taken and released around each single filter, not around the whole walk.
        qdisc_tree_guard(q);
        tp->ops->bind_class(n, a->classid, a->cl, q, a->base);
        qdisc_tree_guard_release(q);
    }
    return 0;
}

struct qdisc_rebind_walker {
    qdisc_walker w;
    unsigned long new_cl;
    u32 portid;
    u32 clid;
};

// Called for each class the kind's walk reports, because the filters naming clid may sit in the
// block of a different class. A class without a block is passed over with 0, which keeps the walk
// going.
static int qdisc_class_rebind_one(Qdisc *q, unsigned long cl, qdisc_walker *w)
{
    auto *a = container_of(w, qdisc_rebind_walker, w);
    tcf_block *block = q->ops->class_ops->filter_block(q, cl, nullptr);
    if (!block)
        return 0;
    for (tcf_chain *chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        for (tcf_classifier *tp = tcf_get_next_proto(chain, nullptr, true); tp;
             tp = tcf_get_next_proto(chain, tp, true)) {
            if (!tp->ops->walk)
                continue;
            tcf_bind_walker bw = {};
            bw.w.fn = qdisc_filter_bind_node;
            bw.base = cl;
            bw.cl = a->new_cl;
            bw.classid = a->clid;
            tp->ops->walk(tp, &bw.w, true);
        }
    }
    return 0;
}

// Hands new_cl to the filters under q so that they can update what they hold for clid. After a
// deletion new_cl is 0. Kinds without filter blocks have nothing to rebind.
void qdisc_class_rebind_filters(Qdisc *q, u32 portid, u32 clid, unsigned long new_cl)
{
    const qdisc_class_ops *cops = q->ops->class_ops;
    if (!cops || !cops->filter_block)
        return;
    qdisc_rebind_walker a = {};
    a.w.fn = qdisc_class_rebind_one;
    a.new_cl = new_cl;
    a.portid = portid;
    a.clid = clid;
    cops->walk(q, &a.w);
}

// Loop check.

struct qdisc_loop_walker {
    qdisc_walker w;
    Qdisc *p;
    int depth;
};

static int qdisc_check_loop_one(Qdisc *q, unsigned long cl, qdisc_walker *w)
{
    auto *a = container_of(w, qdisc_loop_walker, w);
    Qdisc *leaf = q->ops->class_ops->leaf(q, cl);
    if (leaf) {
        // Counting from depth 0, leaves found at depths 0 to 7 are followed and any leaf found at
        // depth 8 is refused. This also bounds the recursion if the tree already holds a cycle
        // that does not pass through p.
        if (leaf == a->p || a->depth > 7)
            return -ELOOP;
        if (qdisc_check_loop(leaf, a->p, a->depth + 1))
            return -ELOOP;
    }
    return 0;
}

// Searches for p among the leaves below q, at any level; q itself is not compared with p. A
// classless q has no leaves and passes.
int qdisc_check_loop(Qdisc *q, Qdisc *p, int depth)
{
    const qdisc_class_ops *cops = q->ops->class_ops;
    if (!cops)
        return 0;
    qdisc_loop_walker a = {};
    a.w.fn = qdisc_check_loop_one;
    a.p = p;
    a.depth = depth;
    cops->walk(q, &a.w);
    // walk returns no value, so the verdict travels in stop. This relies on the kind's walk
    // setting stop when the callback returns a negative number, as fq_codel_walk does.
    return a.w.stop ? -ELOOP : 0;
}

// Requests.

int qdisc_class_request(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    if (n->nlmsg_type != TC_MSG_GET_CLASS && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (nlmsg_len(n) < (int)sizeof(tc_msg_header)) {
        set_msg(ack, "Invalid header length");
        return -EINVAL;
    }
    const netlink_attribute *tca[TC_ATTR_MAX + 1];
    int err = nla_parse_deprecated(tca, TC_ATTR_MAX, nlmsg_attrdata(n, sizeof(tc_msg_header)),
                                   nlmsg_attrlen(n, sizeof(tc_msg_header)), tc_msg_policy, ack);
    if (err < 0)
        return err;
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(n));
    net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
    if (!dev)
        return -ENODEV;

    u32 portid = tcm->tcm_parent;
    u32 clid = tcm->tcm_handle;
    // The owning qdisc may be named by the major part of the handle, of the parent, or of both.
    // Parent 0x00010000 with handle 0x00000010 gives qid 0x00010000 and, further down, clid
    // 0x00010010. Two different majors are refused, and with no major at all the device's root
    // qdisc is meant.
    u32 qid = TC_H_MAJ(clid);
    if (portid != QDISC_HANDLE_ROOT) {
        const u32 qid1 = TC_H_MAJ(portid);
        if (qid && qid1) {
            if (qid != qid1)
                return -EINVAL;
        } else if (qid1) {
            qid = qid1;
        } else if (qid == 0) {
            qid = dev->root_qdisc->handle;
        }
        if (portid)
            portid = TC_H_MAKE(qid, portid);
    } else if (qid == 0) {
        qid = dev->root_qdisc->handle;
    }
    Qdisc *q = qdisc_find_by_handle(dev, qid);
    if (!q)
        return -ENOENT;
    const qdisc_class_ops *cops = q->ops->class_ops;
    if (!cops)
        return -EINVAL;
    // Handle 0 under the root parent names the qdisc's own handle. Under another parent it stays
    // 0: no lookup is made, and on creation the kind's change operation receives 0 as the id.
    if (clid == 0) {
        if (portid == QDISC_HANDLE_ROOT)
            clid = qid;
    } else {
        clid = TC_H_MAKE(qid, clid);
    }
    const unsigned long cl = clid ? cops->find(q, clid) : 0;
    if (cl == 0) {
        // A missing class is acceptable just for a new-class message that also asks for creation;
        // any other request ends here.
        if (n->nlmsg_type != TC_MSG_NEW_CLASS || !(n->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
    } else {
        switch (n->nlmsg_type) {
        case TC_MSG_NEW_CLASS:
            if (n->nlmsg_flags & NLM_F_EXCL)
                return -EEXIST;
            break;
        case TC_MSG_DEL_CLASS:
            err = qdisc_class_delete(net, skb, n, q, cl);
            // A class the kind kept still carries its filters.
            if (err == 0)
                qdisc_class_rebind_filters(q, portid, clid, 0);
            return err;
        case TC_MSG_GET_CLASS:
            return qdisc_class_notify(net, skb, n, q, cl);
        default:
            return -EINVAL;
        }
    }
    if (tca[TC_ATTR_INGRESS_BLOCK] || tca[TC_ATTR_EGRESS_BLOCK]) {
        set_msg(ack, "Shared blocks are not supported for classes");
        return -EOPNOTSUPP;
    }
    unsigned long new_cl = cl;
    err = -EOPNOTSUPP;
    if (cops->change)
        err = cops->change(q, clid, portid, tca, &new_cl, ack);
    if (err == 0) {
        (void)qdisc_class_notify(net, skb, n, q, new_cl);
        // A plain change keeps the value that filters already hold. A different one, as after a
        // creation, must be handed to filters that named clid beforehand.
        if (cl != new_cl)
            qdisc_class_rebind_filters(q, portid, clid, new_cl);
    }
    return err;
}

// Class dump.

struct qdisc_dump_walker {
    qdisc_walker w;
    skbuff *skb;
    netlink_dump_context *cb;
};

static int qdisc_class_dump_one(Qdisc *q, unsigned long cl, qdisc_walker *w)
{
    auto *a = container_of(w, qdisc_dump_walker, w);
    return qdisc_class_fill(a->skb, q, cl, netlink_cb(a->cb->skb)->portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
                            TC_MSG_NEW_CLASS);
}

static int qdisc_classes_dump_one(Qdisc *q, skbuff *skb, const tc_msg_header *tcm, netlink_dump_context *cb,
                                  int *t_p, int s_t)
{
    // t_p numbers the qdiscs in walk order and s_t is where the previous call stopped. Skipped
    // qdiscs must be counted too, or the next call would resume at the wrong one. Stopping in
    // qdisc 3 after 20 classes saves args[0] = 3 and args[1] = 20; the next call passes qdiscs 0
    // to 2 and skips 20 classes in qdisc 3.
    if ((q->flags & (QDISC_F_BUILTIN | QDISC_F_INVISIBLE)) || *t_p < s_t || !q->ops->class_ops ||
        (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
        (*t_p)++;
        return 0;
    }
    // Past the resume point the saved class position belongs to an earlier qdisc and would hide
    // the first classes of this one.
    if (*t_p > s_t)
        memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
    qdisc_dump_walker a = {};
    a.w.fn = qdisc_class_dump_one;
    a.w.skip = (int)cb->args[1];
    a.skb = skb;
    a.cb = cb;
    q->ops->class_ops->walk(q, &a.w);
    cb->args[1] = a.w.count;
    // The buffer is full. t_p is not advanced, so the next call returns to this qdisc and goes on
    // from args[1].
    if (a.w.stop)
        return -1;
    (*t_p)++;
    return 0;
}

static int qdisc_classes_dump_tree(Qdisc *root, skbuff *skb, const tc_msg_header *tcm, netlink_dump_context *cb,
                                   int *t_p, int s_t, bool recur)
{
    if (!root)
        return 0;
    if (qdisc_classes_dump_one(root, skb, tcm, cb, t_p, s_t) < 0)
        return -1;
    if (!root->dev_queue->dev || !recur)
        return 0;
    if (tcm->tcm_parent) {
        // The root was handled above and may be what this lookup finds, hence the test against
        // dumping it twice.
        Qdisc *q = qdisc_find_in_tree(root, TC_H_MAJ(tcm->tcm_parent));
        if (q && q != root && qdisc_classes_dump_one(q, skb, tcm, cb, t_p, s_t) < 0)
            return -1;
        return 0;
    }
    for (unsigned int b = 0; b < 16; b++) {
        Qdisc *q;
        hlist_for_each_entry(q, &qdisc_dev(root)->qdisc_hash[b], hash_link)
        {
            if (qdisc_classes_dump_one(q, skb, tcm, cb, t_p, s_t) < 0)
                return -1;
        }
    }
    return 0;
}

int qdisc_classes_dump(skbuff *skb, netlink_dump_context *cb)
{
    const nlmsg_header *nlh = cb->nlh;
    if (nlmsg_len(nlh) < (int)sizeof(tc_msg_header))
        return 0;
    const auto *tcm = static_cast<const tc_msg_header *>(nlmsg_data(nlh));
    net_device *dev = dev_get_by_index(sock_net(skb->sk), tcm->tcm_ifindex);
    if (!dev)
        return 0;
    const int s_t = (int)cb->args[0];
    int t = 0;
    // The hash belongs to the device, not to either tree. The first call has walked it, so the
    // ingress call passes recur as false to avoid listing those classes again.
    if (qdisc_classes_dump_tree(dev->root_qdisc, skb, tcm, cb, &t, s_t, true) >= 0 && dev->ingress_queue)
        (void)qdisc_classes_dump_tree(dev->ingress_queue->qdisc_sleeping, skb, tcm, cb, &t, s_t, false);
    cb->args[0] = t;
    dev_put(dev);
    return (int)skb->len;
}

// Class hash.

static hlist_head *class_hash_alloc(u32 n)
{
    // Caps the request so that the multiplication below stays well within size_t.
    if (n > 0x10000000u)
        return nullptr;
    return static_cast<hlist_head *>(kzalloc(n * sizeof(hlist_head), GFP_KERNEL));
}

int qdisc_class_hash_init(qdisc_class_hash *h)
{
    constexpr u32 size = 4;
    h->hash = class_hash_alloc(size);
    if (!h->hash)
        return -ENOMEM;
    h->hashsize = size;
    h->hashmask = size - 1;
    h->hashelems = 0;
    return 0;
}

// Does not resize the table. The caller runs qdisc_class_hash_grow separately and not under the
// tree guard, since that function allocates with GFP_KERNEL and takes the guard itself.
void qdisc_class_hash_insert(qdisc_class_hash *h, qdisc_class_common *cl)
{
    INIT_HLIST_NODE(&cl->hnode);
    hlist_add_head(&cl->hnode, &h->hash[qdisc_class_hash_bucket(cl->classid, h->hashmask)]);
    h->hashelems++;
}

void qdisc_class_hash_remove(qdisc_class_hash *h, qdisc_class_common *cl)
{
    hlist_del(&cl->hnode);
    h->hashelems--;
}

// Failing to grow is not reported: the old table keeps working, with longer chains.
void qdisc_class_hash_grow(Qdisc *q, qdisc_class_hash *h)
{
    // Grows above three quarters full. With 4 buckets, 3 classes give 12 <= 12 and stay; the
    // fourth gives 16 > 12 and doubles the table to 8.
    if (h->hashelems * 4 <= h->hashsize * 3)
        return;
    const u32 nsize = h->hashsize * 2;
    // Doubling 0x80000000 wraps to 0, which this catches.
    if (nsize < h->hashsize)
        return;
    const u32 nmask = nsize - 1;
    hlist_head *nhash = class_hash_alloc(nsize);
    if (!nhash)
        return;
    hlist_head *ohash = h->hash;
    const u32 osize = h->hashsize;
    qdisc_tree_guard(q);
    for (u32 i = 0; i < osize; i++) {
        hlist_node *pos = ohash[i].first;
        while (pos) {
            // Saved first because hlist_add_head overwrites the node's next pointer when it joins
            // the new chain.
            hlist_node *next = pos->next;
            auto *cl = container_of(pos, qdisc_class_common, hnode);
            hlist_add_head(&cl->hnode, &nhash[qdisc_class_hash_bucket(cl->classid, nmask)]);
            pos = next;
        }
    }
    h->hash = nhash;
    h->hashsize = nsize;
    h->hashmask = nmask;
    qdisc_tree_guard_release(q);
    kfree(ohash);
}

// Frees the bucket array alone. The classes belong to the kind, which has to release them itself.
void qdisc_class_hash_destroy(qdisc_class_hash *h)
{
    kfree(h->hash);
    h->hash = nullptr;
}
