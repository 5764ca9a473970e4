// Qdisc messages of routing netlink: creating, replacing, changing,
// grafting, deleting and reading qdiscs, their dump and notifications,
// automatic handles, and the scheduler's start-up.
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/module.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/err.h>

static void set_msg(netlink_ack_info *ack, const char *msg)
{
    // Callers pass their ack on unchecked, so a request without one simply loses the text; the
    // error code still reaches it.
    if (ack)
        ack->msg = msg;
}

static constexpr nla_policy tc_policy_of(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

// Indexed by attribute number; slot 0 is empty because numbering starts at 1. Entries of
// unspecified type get no type check from the parser, so whoever reads such an attribute must
// validate it: the options, for instance, go as they came to the kind's init or change. A new
// attribute needs its row at exactly its own number.
constexpr nla_policy tc_msg_policy[TC_ATTR_MAX + 1] = {
    {},
    tc_policy_of(NLA_TYPE_STRING),    // kind
    tc_policy_of(NLA_TYPE_UNSPEC),    // options
    tc_policy_of(NLA_TYPE_UNSPEC),    // stats
    tc_policy_of(NLA_TYPE_UNSPEC),    // xstats
    tc_policy_of(NLA_TYPE_BINARY, 2), // rate
    tc_policy_of(NLA_TYPE_UNSPEC),
    tc_policy_of(NLA_TYPE_UNSPEC),    // stats2
    tc_policy_of(NLA_TYPE_NESTED),    // size table
    tc_policy_of(NLA_TYPE_UNSPEC),    // pad
    tc_policy_of(NLA_TYPE_FLAG),      // dump invisible
    tc_policy_of(NLA_TYPE_U32),       // chain
    tc_policy_of(NLA_TYPE_UNSPEC),    // offloaded
    tc_policy_of(NLA_TYPE_U32),       // ingress block
    tc_policy_of(NLA_TYPE_U32),       // egress block
    tc_policy_of(NLA_TYPE_UNSPEC),    // dump flags
};

// Notifications are built in one buffer of this size.
static constexpr unsigned int TC_NOTIFY_SIZE = 3840;

// Shared by all devices, so automatic handles keep advancing across devices; uniqueness is checked
// per device at allocation. The low 16 bits stay zero, since a qdisc handle has no minor.
constinit u32 qdisc_autohandle_counter = 0x80000000u;

// Majors 0x8001..0xFFFE first, 0x8000 after the first wrap; 0 when every
// one is taken on this device.
u32 qdisc_alloc_handle(net_device *dev)
{
    // The range 0x8000..0xFFFE holds 0x7FFF majors, so 0x8000 steps visit each one wherever the
    // counter starts. From 0x80000000 the first candidate is 0x80010000; from 0xFFFE0000 the step
    // gives 0xFFFF0000, which is the ingress handle and therefore wraps to 0x80000000.
    for (int i = 0; i < 0x8000; i++) {
        qdisc_autohandle_counter += 0x10000u;
        if (qdisc_autohandle_counter == 0xFFFF0000u)
            qdisc_autohandle_counter = 0x80000000u;
        if (!qdisc_find_by_handle(dev, qdisc_autohandle_counter))
            return qdisc_autohandle_counter;
        cond_resched();
    }
    return 0;
}

static bool kind_differs(const netlink_attribute *kind, const Qdisc *q)
{
    // A request that names no kind matches any qdisc, so this is false when the attribute is
    // absent.
    return kind && nla_strcmp(kind, q->ops->id);
}

static bool qdisc_ignored(const Qdisc *q, bool dump_invisible)
{
    // Built-in qdiscs stay hidden even when the request asks for invisible ones; that option
    // uncovers only those flagged invisible.
    return (q->flags & QDISC_F_BUILTIN) || ((q->flags & QDISC_F_INVISIBLE) && !dump_invisible);
}

// Yields the run counter of the qdisc attached to the device queue, not that of q itself. A child
// deep in a tree therefore shares the counter of the qdisc at its queue.
static u32 *queue_running(Qdisc *q) { return &q->dev_queue->qdisc_sleeping->running; }

// Message building.

int qdisc_fill(skbuff *skb, Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event)
{
    cond_resched();
    // Start of this message. The buffer may already hold others, as in a dump or a replace
    // notification, so the length set at the end is measured from here, not from the start of the
    // buffer.
    u8 *const b = skb->tail;
    // The put below does not check for space itself, so room for the header must be proven first.
    // Nothing has been written yet, which is why this exit needs no cancel.
    if (skb_is_nonlinear(skb) || (int)skb_tailroom(skb) < nlmsg_total_size(sizeof(tc_msg_header)))
        return -1;
    nlmsg_header *nlh = __nlmsg_put(skb, portid, seq, event, sizeof(tc_msg_header), flags);
    // The payload is raw buffer memory, so it is cleared before the fields are filled; a field not
    // assigned below goes out as zero rather than as old memory.
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
    *tcm = {};
    tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
    tcm->tcm_parent = clid;
    tcm->tcm_handle = q->handle;
    tcm->tcm_info = (u32)refcount_read(&q->refcnt);
    gnet_dump_ctx d;
    const qdisc_size_table *stab;
    u32 qlen;
    if (nla_put(skb, TC_ATTR_KIND, (int)strlen(q->ops->id) + 1, q->ops->id))
        goto fail;
    if (q->ops->get_ingress_block) {
        const u32 block = q->ops->get_ingress_block(q);
        // Index 0 means that no block is bound, so the attribute is left out. Creation refuses 0
        // for the same reason.
        if (block && nla_put_u32(skb, TC_ATTR_INGRESS_BLOCK, block))
            goto fail;
    }
    if (q->ops->get_egress_block) {
        const u32 block = q->ops->get_egress_block(q);
        if (block && nla_put_u32(skb, TC_ATTR_EGRESS_BLOCK, block))
            goto fail;
    }
    if (q->ops->dump && q->ops->dump(q, skb) < 0)
        goto fail;
    if (nla_put_u8(skb, TC_ATTR_HW_OFFLOAD, (q->flags & QDISC_F_OFFLOADED) ? 1 : 0))
        goto fail;
    stab = q->size_table;
    if (stab) {
        netlink_attribute *nest = nla_nest_start(skb, TC_ATTR_STAB);
        if (!nest || nla_put(skb, TC_STAB_ATTR_BASE, sizeof(stab->szopts), &stab->szopts))
            goto fail;
        nla_nest_end(skb, nest);
    }
    if (gnet_stats_start_copy_compat(skb, TC_ATTR_STATS2, TC_ATTR_STATS, TC_ATTR_XSTATS, nullptr, &d, TC_ATTR_PAD) < 0)
        goto fail;
    if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
        goto fail;
    // The length reported is the sum of the count kept in the statistics and that of the live
    // queue, per-CPU or plain. With 2 in queue_stats and 5 in the plain queue, 7 is reported.
    qlen = q->queue_stats.qlen + (qdisc_is_percpu_stats(q) ? q->cpu_queue_stats->qlen : q->queue.qlen);
    if (gnet_stats_copy_basic(queue_running(q), &d, qdisc_is_percpu_stats(q) ? q->cpu_basic_stats : nullptr,
                              &q->basic_stats) < 0 ||
        gnet_stats_copy_rate_est(&d, &q->rate_est) < 0 ||
        gnet_stats_copy_queue(&d, qdisc_is_percpu_stats(q) ? q->cpu_queue_stats : nullptr, &q->queue_stats, qlen) < 0)
        goto fail;
    if (gnet_stats_finish_copy(&d) < 0)
        goto fail;
    nlh->nlmsg_len = (u32)(skb->tail - b);
    // This is the length of the whole buffer, including earlier messages, and is positive on
    // success. Callers may test for a negative value or for one not above zero.
    return (int)skb->len;
fail:
    // Cuts the buffer back to where this message began, half-written nests included, so earlier
    // messages stay intact and can still be sent.
    nlmsg_cancel(skb, nlh);
    return -1;
}

// Without a requesting buffer the port is 0, which in netlink stands for the kernel.
static u32 request_portid(skbuff *oskb) { return oskb ? netlink_cb(oskb)->portid : 0; }

void qdisc_change_notify(net_namespace *net, skbuff *oskb, nlmsg_header *n, u32 clid, Qdisc *old, Qdisc *new_q)
{
    skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
    if (!skb)
        return;
    const u32 portid = request_portid(oskb);
    // A replacement puts two messages in one buffer: the deletion of the old qdisc, then the new
    // one with the replace flag. If either does not fit, neither is sent. Passing null as old, as
    // the change and get paths do, gives a single new-qdisc message.
    if (old && !qdisc_ignored(old, false)) {
        if (qdisc_fill(skb, old, clid, portid, n->nlmsg_seq, 0, TC_MSG_DEL_QDISC) < 0)
            goto drop;
    }
    if (new_q && !qdisc_ignored(new_q, false)) {
        if (qdisc_fill(skb, new_q, clid, portid, n->nlmsg_seq, old ? NLM_F_REPLACE : 0, TC_MSG_NEW_QDISC) < 0)
            goto drop;
    }
    // The buffer is still empty when both qdiscs are absent or hidden; then nothing is sent and it
    // is freed below. Otherwise the send takes over the buffer, so this path must not free it.
    if (skb->len) {
        (void)rtnl_group_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
        return;
    }
drop:
    kfree_skb(skb);
}

static void notify_and_destroy(net_namespace *net, skbuff *skb, nlmsg_header *n, u32 clid, Qdisc *old, Qdisc *new_q)
{
    // The notification reads the old qdisc, so it has to come before the put, which may drop the
    // last reference.
    if (new_q || old)
        qdisc_change_notify(net, skb, n, clid, old, new_q);
    if (old)
        qdisc_put(old);
}

// Grafting.

static int graft_at_root(net_device *dev, skbuff *skb, nlmsg_header *n, u32 classid, Qdisc *new_q, Qdisc *old,
                         netlink_ack_info *ack)
{
    net_namespace *net = dev_net(dev);
    // On deletion there is only an old qdisc and on creation often only a new one, so either can
    // reveal the direction. Ingress has a single queue; the transmit side covers all
    // num_tx_queues, not just those in use.
    const bool ingress = (old && (old->flags & QDISC_F_INGRESS)) || (new_q && (new_q->flags & QDISC_F_INGRESS));
    const unsigned int num_q = ingress ? 1 : dev->num_tx_queues;
    if (ingress && !dev->ingress_queue) {
        set_msg(ack, "Device does not have an ingress queue");
        return -ENOENT;
    }
    const bool up = dev->flags & IFF_UP;
    // The device is stopped while its queues change qdisc and restarted at the end, only if it was
    // up; a device that was down stays down.
    if (up)
        dev_deactivate(dev);
    // Handle 0 tells the driver that the root is being removed with no successor.
    tc_root_qopt_offload offload = {.command = 0, .handle = new_q ? new_q->handle : 0, .ingress = ingress};
    qdisc_offload_graft_helper(dev, nullptr, new_q, old, TC_SETUP_ROOT_QDISC, &offload, ack);
    // A transmit root with an attach operation fills the queues itself, further down, once it has
    // become the device's root. All others are set on each queue here.
    if (!(new_q && new_q->ops->attach) || ingress) {
        for (unsigned int i = 0; i < num_q; i++) {
            netdev_queue *q = ingress ? dev->ingress_queue : netdev_get_tx_queue(dev, i);
            Qdisc *old_i = dev_graft_qdisc(q, new_q);
            // The reference brought by the caller covers queue 0, and each further queue takes its
            // own. With 4 transmit queues that makes 3 holds here, and the root pointer adds one
            // more below: 5 references in all for a new qdisc without attach.
            if (new_q && i > 0)
                qdisc_hold(new_q);
            if (!ingress)
                qdisc_put(old_i);
        }
    }
    if (!ingress) {
        // For transmit the displaced qdisc is whatever the root pointer holds now; the argument
        // served only for the direction and the offload call. The creation path passes null, so it
        // could not be relied on here.
        old = dev->root_qdisc;
        // The root pointer needs a reference of its own, since the queues have used up the
        // caller's. With an attach operation the loop was skipped, and the caller's reference goes
        // to the root pointer instead.
        if (new_q && !new_q->ops->attach)
            qdisc_hold(new_q);
        // The root pointer never becomes null: removal leaves noop_qdisc, so code that follows the
        // pointer needs no check.
        dev->root_qdisc = new_q ? new_q : &noop_qdisc;
        notify_and_destroy(net, skb, n, classid, old, new_q);
        if (new_q && new_q->ops->attach)
            new_q->ops->attach(new_q);
    } else {
        notify_and_destroy(net, skb, n, classid, old, new_q);
    }
    if (up)
        dev_activate(dev);
    return 0;
}

int qdisc_graft_into(net_device *dev, Qdisc *parent, skbuff *skb, nlmsg_header *n, u32 classid, Qdisc *new_q,
                     Qdisc *old, netlink_ack_info *ack)
{
    // No parent means that the target is the device itself, root or ingress, rather than a class.
    if (!parent)
        return graft_at_root(dev, skb, n, classid, new_q, old, ack);
    // A child that runs without a lock cannot keep that mode under a parent that takes one. Its
    // per-CPU counters go with the flag, and clearing QDISC_F_PERCPU_STATS makes qdisc_fill and
    // the estimators read the plain counters instead of the freed ones.
    if (new_q && (new_q->flags & QDISC_F_NOLOCK) && !(parent->flags & QDISC_F_NOLOCK)) {
        new_q->flags &= ~QDISC_F_NOLOCK;
        if (qdisc_is_percpu_stats(new_q)) {
            kfree(new_q->cpu_basic_stats);
            kfree(new_q->cpu_queue_stats);
            new_q->cpu_basic_stats = nullptr;
            new_q->cpu_queue_stats = nullptr;
            new_q->flags &= ~QDISC_F_PERCPU_STATS;
        }
    }
    const qdisc_class_ops *cops = parent->ops->class_ops;
    if (!cops || !cops->graft)
        return -EOPNOTSUPP;
    const unsigned long cl = cops->find(parent, classid);
    if (!cl) {
        set_msg(ack, "Specified class not found");
        return -ENOENT;
    }
    if (new_q && new_q->ops == &noqueue_qdisc_ops) {
        set_msg(ack, "Cannot assign noqueue to a class");
        return -EINVAL;
    }
    // The parent's operation stores the displaced qdisc in old, which is what gets announced and
    // released below. On an error nothing has been announced, and the caller still owns its
    // reference to new_q.
    int err = cops->graft(parent, cl, new_q, &old, ack);
    if (err)
        return err;
    notify_and_destroy(dev_net(dev), skb, n, classid, old, new_q);
    return 0;
}

// Creation.

Qdisc *qdisc_create_from_request(net_device *dev, netdev_queue *dev_queue, Qdisc *p, u32 parent, u32 handle,
                                 const netlink_attribute **tca, int *errp, netlink_ack_info *ack)
{
    // Returns the new qdisc carrying one reference for the caller to graft, or null with the
    // reason in *errp, which is left untouched on success. The error -EAGAIN is no failure: it
    // asks the caller to start the whole request again.
    const netlink_attribute *kind = tca[TC_ATTR_KIND];
    const qdisc_kind_ops *ops = qdisc_kind_find(kind);
    qdisc_size_table *stab = nullptr;
    Qdisc *sch;
    int err;
    if (!ops && kind) {
        char name[16];
        // The copy returns the full length of the name, so a result of 16 or more means it was
        // cut. A kind of 20 characters thus loads no module and ends as unknown, instead of
        // loading one for a shortened name.
        if (nla_strlcpy(name, kind, sizeof(name)) < sizeof(name)) {
            // The lock is dropped for the load: the request replays whole.
            rtnl_unlock();
            (void)request_module("sch_%s", name);
            rtnl_lock();
            ops = qdisc_kind_find(kind);
            // The module is present now, but the device and the qdiscs found earlier may have
            // changed while the lock was open. The reference from this lookup is given back,
            // because the replayed request will take its own.
            if (ops) {
                module_put(ops->owner);
                err = -EAGAIN;
                goto err_out;
            }
        }
    }
    if (!ops) {
        set_msg(ack, "Specified qdisc kind is unknown");
        err = -ENOENT;
        goto err_out;
    }
    sch = qdisc_instance_alloc(dev_queue, ops, ack);
    if (IS_ERR(sch)) {
        err = PTR_ERR(sch);
        module_put(ops->owner);
        goto err_out;
    }
    sch->parent = parent;
    // For ingress the caller passes the parent ID as handle too, so the handle in the request
    // plays no part. The kind must be an ingress one, and the qdisc always gets handle 0xFFFF0000.
    if (handle == QDISC_HANDLE_INGRESS) {
        if (!(sch->flags & QDISC_F_INGRESS)) {
            set_msg(ack, "Specified parent ID is reserved for ingress and clsact Qdiscs");
            err = -EINVAL;
            goto err_free;
        }
        handle = 0xFFFF0000u;
    } else {
        if (handle == 0) {
            handle = qdisc_alloc_handle(dev);
            if (!handle) {
                set_msg(ack, "Maximum number of qdisc handles was exceeded");
                err = -ENOSPC;
                goto err_free;
            }
        }
        if (dev->real_num_tx_queues <= 1)
            sch->flags |= QDISC_F_ONE_TXQUEUE;
    }
    sch->handle = handle;
    // This comes before init, so that a kind which takes its limit from the device's queue length
    // sees 1000 and not 0.
    if ((dev->priv_flags & IFF_NO_QUEUE) && dev->tx_queue_len == 0) {
        dev->tx_queue_len = 1000;
        netdev_info(dev, "Caught tx_queue_len zero misconfig\n");
    }
    if (tca[TC_ATTR_INGRESS_BLOCK]) {
        const u32 block = nla_get_u32(tca[TC_ATTR_INGRESS_BLOCK]);
        if (!block) {
            set_msg(ack, "Ingress block index cannot be 0");
            err = -EINVAL;
            goto err_free;
        }
        if (!ops->set_ingress_block) {
            set_msg(ack, "Ingress block sharing is not supported");
            err = -EOPNOTSUPP;
            goto err_free;
        }
        // The block indexes are handed over before init runs, so init can already use them.
        ops->set_ingress_block(sch, block);
    }
    if (tca[TC_ATTR_EGRESS_BLOCK]) {
        const u32 block = nla_get_u32(tca[TC_ATTR_EGRESS_BLOCK]);
        if (!block) {
            set_msg(ack, "Egress block index cannot be 0");
            err = -EINVAL;
            goto err_free;
        }
        if (!ops->set_egress_block) {
            set_msg(ack, "Egress block sharing is not supported");
            err = -EOPNOTSUPP;
            goto err_free;
        }
        ops->set_egress_block(sch, block);
    }
    if (ops->init) {
        // The kind's destroy runs even when its init failed, so each destroy must cope with a
        // half-initialised qdisc.
        err = ops->init(sch, tca[TC_ATTR_OPTIONS], ack);
        if (err) {
            if (ops->destroy)
                ops->destroy(sch);
            goto err_free;
        }
    }
    if (tca[TC_ATTR_STAB]) {
        // From here on init has succeeded, so a failure must leave through err_late, which undoes
        // it; err_free would skip the kind's destroy.
        stab = qdisc_size_table_get(tca[TC_ATTR_STAB], ack);
        if (IS_ERR(stab)) {
            err = PTR_ERR(stab);
            stab = nullptr;
            goto err_late;
        }
        sch->size_table = stab;
    }
    if (tca[TC_ATTR_RATE]) {
        if (sch->flags & QDISC_F_MQ_ROOT) {
            set_msg(ack, "Cannot attach rate estimator to a multi-queue root qdisc");
            err = -EOPNOTSUPP;
            goto err_late;
        }
        // The estimator must follow the counter that marks this qdisc as running. A root, an
        // ingress qdisc and a direct child of a multi-queue root use their own; a deeper child
        // runs as part of the qdisc at its device queue and uses that one's.
        u32 *running = (sch->parent == QDISC_HANDLE_ROOT || (sch->flags & QDISC_F_INGRESS) ||
                        (p && (p->flags & QDISC_F_MQ_ROOT)))
                           ? &sch->running
                           : queue_running(sch);
        err = gen_new_estimator(&sch->basic_stats, sch->cpu_basic_stats, &sch->rate_est, nullptr, running,
                                tca[TC_ATTR_RATE]);
        if (err) {
            set_msg(ack, "Failed to generate new estimator");
            goto err_late;
        }
    }
    // Kept as the last step: the qdisc is published only when complete, and none of the error
    // paths has to take it out of the hash again.
    qdisc_hash_add(sch, false);
    return sch;

// The labels fall through and undo the steps in reverse: size table and kind state, then the
// device reference and the instance, then the module reference. The module goes last because ops
// is used until then.
err_late:
    qdisc_put_stab(sch->size_table);
    sch->size_table = nullptr;
    if (ops->destroy)
        ops->destroy(sch);
err_free:
    dev_put(dev);
    qdisc_instance_free(sch);
    module_put(ops->owner);
err_out:
    *errp = err;
    return nullptr;
}

// Change of an existing qdisc; the caller notifies.
static int qdisc_apply_change(Qdisc *sch, const netlink_attribute **tca, netlink_ack_info *ack)
{
    if (tca[TC_ATTR_OPTIONS]) {
        if (!sch->ops->change) {
            set_msg(ack, "Change operation not supported by specified qdisc");
            return -EINVAL;
        }
        if (tca[TC_ATTR_INGRESS_BLOCK] || tca[TC_ATTR_EGRESS_BLOCK]) {
            set_msg(ack, "Change of blocks is not supported");
            return -EOPNOTSUPP;
        }
        int err = sch->ops->change(sch, tca[TC_ATTR_OPTIONS], ack);
        if (err)
            return err;
    }
    // Without a size table in the request this stays null and the present table is removed below.
    // A change that wants to keep the table must send it again.
    qdisc_size_table *stab = nullptr;
    if (tca[TC_ATTR_STAB]) {
        stab = qdisc_size_table_get(tca[TC_ATTR_STAB], ack);
        if (IS_ERR(stab))
            return PTR_ERR(stab);
    }
    qdisc_size_table *ostab = sch->size_table;
    // The release store makes the contents of the table visible before the pointer to it. The old
    // table is put only after it has been replaced.
    __atomic_store_n(&sch->size_table, stab, __ATOMIC_RELEASE);
    qdisc_put_stab(ostab);
    if (tca[TC_ATTR_RATE] && !(sch->flags & QDISC_F_MQ_ROOT)) {
        // The change cannot be undone any more: a failure here is ignored.
        (void)gen_replace_estimator(&sch->basic_stats, sch->cpu_basic_stats, &sch->rate_est, nullptr,
                                    queue_running(sch), tca[TC_ATTR_RATE]);
    }
    return 0;
}

// The prologue every request shares: header, attributes, device.
static int tc_request_prologue(skbuff *skb, nlmsg_header *n, const netlink_attribute **tca, net_device **devp,
                               netlink_ack_info *ack)
{
    // Both the attribute offset and the cast further down assume a full header, so its length is
    // checked first.
    if (nlmsg_len(n) < (int)sizeof(tc_msg_header)) {
        set_msg(ack, "Invalid header length");
        return -EINVAL;
    }
    int err = nla_parse_deprecated(tca, TC_ATTR_MAX, nlmsg_attrdata(n, sizeof(tc_msg_header)),
                                   nlmsg_attrlen(n, sizeof(tc_msg_header)), tc_msg_policy, ack);
    if (err < 0)
        return err;
    // The lookup takes no reference on the device; the pointer holds only while the RTNL lock is
    // held. That is why a module load, which drops the lock, forces a replay.
    const auto *tcm = static_cast<const tc_msg_header *>(nlmsg_data(n));
    *devp = __dev_get_by_index(sock_net(skb->sk), tcm->tcm_ifindex);
    return *devp ? 0 : -ENODEV;
}

int qdisc_modify_request(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    // The capability is checked in the user namespace that owns the network namespace, so the
    // administrator of a container can manage its own devices.
    if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
// Reached again after a module load. Everything is derived anew, device included, since no pointer
// obtained before the lock was dropped may be kept.
replay:
    const netlink_attribute *tca[TC_ATTR_MAX + 1];
    net_device *dev;
    int err = tc_request_prologue(skb, n, tca, &dev, ack);
    if (err)
        return err;
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(n));
    u32 clid = tcm->tcm_parent;
    Qdisc *q = nullptr, *p = nullptr;
    bool check_create = true;
    if (clid) {
        if (clid == QDISC_HANDLE_ROOT) {
            q = dev->root_qdisc;
        } else if (clid == QDISC_HANDLE_INGRESS) {
            // The ingress queue is created on demand. If that fails q stays null, and the creation
            // path reports the missing queue.
            netdev_queue *dev_queue = netdev_ingress_queue_get_or_create(dev);
            q = dev_queue ? dev_queue->qdisc_sleeping : nullptr;
        } else {
            p = qdisc_find_by_handle(dev, TC_H_MAJ(clid));
            if (!p) {
                set_msg(ack, "Failed to find specified qdisc");
                return -ENOENT;
            }
            q = qdisc_class_leaf(p, clid);
        }
        // Handle 0 marks a default qdisc that nobody configured. It counts as absent, so a request
        // can take its place without the replace flag.
        if (q && q->handle == 0)
            q = nullptr;
        // Skipped when the handle given is that of the qdisc already in place, which means a plain
        // change. With 1: at the root, a request for 1: changes it, while one for 2: enters here
        // and either moves an existing 2: or creates it.
        if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
            if (tcm->tcm_handle) {
                if (q && !(n->nlmsg_flags & NLM_F_REPLACE)) {
                    set_msg(ack, "NLM_F_REPLACE needed to override");
                    return -EEXIST;
                }
                if (TC_H_MIN(tcm->tcm_handle)) {
                    set_msg(ack, "Invalid minor handle");
                    return -EINVAL;
                }
                q = qdisc_find_by_handle(dev, tcm->tcm_handle);
                if (!q)
                    goto create_n_graft;
                if (n->nlmsg_flags & NLM_F_EXCL) {
                    set_msg(ack, "Exclusivity flag on, cannot override");
                    return -EEXIST;
                }
                if (kind_differs(tca[TC_ATTR_KIND], q)) {
                    set_msg(ack, "Invalid qdisc name");
                    return -EINVAL;
                }
                if (q->flags & QDISC_F_INGRESS) {
                    set_msg(ack, "Cannot regraft ingress or clsact Qdiscs");
                    return -EINVAL;
                }
                // Placing a qdisc beneath itself or one of its own descendants would close a cycle
                // in the tree.
                if (q == p || (p && qdisc_check_loop(q, p, 0))) {
                    set_msg(ack, "Qdisc parent/child loop detected");
                    return -ELOOP;
                }
                if (clid == QDISC_HANDLE_INGRESS) {
                    set_msg(ack, "Ingress cannot graft directly");
                    return -EINVAL;
                }
                // The qdisc is already in use elsewhere, and grafting uses up one reference, so
                // the new place needs its own. If the graft fails, the put at the end returns it.
                qdisc_hold(q);
                goto graft;
            }
            if (!q)
                goto create_n_graft;
            // No handle was given and the kind differs. Create with replace or exclusive builds a
            // new qdisc; none of the three flags does so too, without requiring the create flag.
            // Other mixes fall to the change path and fail there: exclusive alone as existing,
            // create alone or replace alone for the wrong name. With the same kind the qdisc in
            // place is changed, unless the exclusive flag forbids it.
            if (kind_differs(tca[TC_ATTR_KIND], q)) {
                const u16 f = n->nlmsg_flags;
                if ((f & NLM_F_CREATE) && (f & (NLM_F_REPLACE | NLM_F_EXCL)))
                    goto create_n_graft;
                if (!(f & (NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL))) {
                    check_create = false;
                    goto create_n_graft;
                }
            }
        }
    } else {
        if (!tcm->tcm_handle) {
            set_msg(ack, "Handle cannot be zero");
            return -EINVAL;
        }
        q = qdisc_find_by_handle(dev, tcm->tcm_handle);
    }

    // Change.
    if (!q) {
        set_msg(ack, "Specified qdisc not found");
        return -ENOENT;
    }
    if (n->nlmsg_flags & NLM_F_EXCL) {
        set_msg(ack, "Exclusivity flag on, cannot modify");
        return -EEXIST;
    }
    if (kind_differs(tca[TC_ATTR_KIND], q)) {
        set_msg(ack, "Invalid qdisc name");
        return -EINVAL;
    }
    err = qdisc_apply_change(q, tca, ack);
    if (err == 0)
        qdisc_change_notify(net, skb, n, clid, nullptr, q);
    return err;

create_n_graft:
    if (check_create && !(n->nlmsg_flags & NLM_F_CREATE)) {
        set_msg(ack, "Qdisc not found. To create specify NLM_F_CREATE flag");
        return -ENOENT;
    }
    if (clid == QDISC_HANDLE_INGRESS) {
        if (!dev->ingress_queue) {
            set_msg(ack, "Cannot find ingress queue for specified device");
            return -ENOENT;
        }
        q = qdisc_create_from_request(dev, dev->ingress_queue, p, tcm->tcm_parent, tcm->tcm_parent, tca, &err, ack);
    } else {
        netdev_queue *dev_queue;
        // A parent whose classes stand for different device queues picks the queue for the class;
        // otherwise a child shares its parent's queue. A new root starts on transmit queue 0 and
        // is spread over the others when grafted.
        if (p && p->ops->class_ops && p->ops->class_ops->select_queue)
            dev_queue = p->ops->class_ops->select_queue(p, tcm);
        else if (p)
            dev_queue = p->dev_queue;
        else
            dev_queue = netdev_get_tx_queue(dev, 0);
        q = qdisc_create_from_request(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err, ack);
    }
    if (!q) {
        if (err == -EAGAIN)
            goto replay;
        return err;
    }

graft:
    err = qdisc_graft_into(dev, p, skb, n, clid, q, nullptr, ack);
    if (err) {
        qdisc_put(q);
        return err;
    }
    return 0;
}

int qdisc_get_or_delete_request(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    // Reading needs no privilege; only deletion does.
    if (n->nlmsg_type == TC_MSG_DEL_QDISC && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    const netlink_attribute *tca[TC_ATTR_MAX + 1];
    net_device *dev;
    int err = tc_request_prologue(skb, n, tca, &dev, ack);
    if (err)
        return err;
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(n));
    const u32 clid = tcm->tcm_parent;
    Qdisc *q = nullptr, *p = nullptr;
    if (clid) {
        if (clid == QDISC_HANDLE_ROOT) {
            q = dev->root_qdisc;
        } else if (TC_H_MAJ(clid) == 0xFFFF0000u) {
            // Unlike the modify path this creates no ingress queue; a device without one reports
            // that the qdisc was not found.
            q = dev->ingress_queue ? dev->ingress_queue->qdisc_sleeping : nullptr;
        } else {
            p = qdisc_find_by_handle(dev, TC_H_MAJ(clid));
            if (!p) {
                set_msg(ack, "Failed to find qdisc with specified classid");
                return -ENOENT;
            }
            q = qdisc_class_leaf(p, clid);
        }
        if (!q) {
            set_msg(ack, "Cannot find specified qdisc on specified device");
            return -ENOENT;
        }
        // The handle is optional here. If given, it guards against acting on a qdisc that has
        // meanwhile been replaced by another.
        if (tcm->tcm_handle && q->handle != tcm->tcm_handle) {
            set_msg(ack, "Invalid handle");
            return -EINVAL;
        }
    } else {
        q = qdisc_find_by_handle(dev, tcm->tcm_handle);
        if (!q) {
            set_msg(ack, "Failed to find qdisc with specified handle");
            return -ENOENT;
        }
    }
    if (kind_differs(tca[TC_ATTR_KIND], q)) {
        set_msg(ack, "Invalid qdisc name");
        return -EINVAL;
    }
    if (n->nlmsg_type == TC_MSG_DEL_QDISC) {
        if (!clid) {
            set_msg(ack, "Classid cannot be zero");
            return -EINVAL;
        }
        // Handle 0 is a default qdisc, which cannot be removed by request.
        if (q->handle == 0) {
            set_msg(ack, "Cannot delete qdisc with handle of zero");
            return -ENOENT;
        }
        // Deletion is a graft of nothing over the old qdisc, so it shares the notification and
        // release of a replacement.
        return qdisc_graft_into(dev, p, skb, n, clid, nullptr, q, ack);
    }
    // The answer uses the notification path, with the qdisc as the new one. For a built-in or
    // invisible qdisc nothing is sent, yet the request succeeds.
    qdisc_change_notify(net, skb, n, clid, nullptr, q);
    return 0;
}

// Dumps.

int qdisc_tree_dump(Qdisc *root, skbuff *skb, netlink_dump_context *cb, int *q_idx_p, int s_q_idx, bool recur,
                    bool dump_invisible)
{
    if (!root)
        return 0;
    int q_idx = *q_idx_p;
    int ret = 0;
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    Qdisc *q = root;
    // Hidden qdiscs are counted although not written, so that an index means the same position in
    // each call of a dump. On a full buffer the index is not advanced, and the next call retries
    // the one that did not fit.
    if (q_idx >= s_q_idx && !qdisc_ignored(q, dump_invisible) &&
        qdisc_fill(skb, q, q->parent, portid, seq, NLM_F_MULTI, TC_MSG_NEW_QDISC) <= 0) {
        ret = -1;
        goto out;
    }
    q_idx++;
    // A built-in qdisc may belong to no device and then has no hash to walk. The ingress call
    // passes recur as false, because the hash belongs to the device and was already walked for the
    // root.
    if (!root->dev_queue->dev || !recur)
        goto out;
    for (unsigned int b = 0; b < 16; b++) {
        hlist_for_each_entry(q, &qdisc_dev(root)->qdisc_hash[b], hash_link)
        {
            if (q_idx < s_q_idx) {
                q_idx++;
                continue;
            }
            if (!qdisc_ignored(q, dump_invisible) &&
                qdisc_fill(skb, q, q->parent, portid, seq, NLM_F_MULTI, TC_MSG_NEW_QDISC) <= 0) {
                ret = -1;
                goto out;
            }
            q_idx++;
        }
    }
out:
    *q_idx_p = q_idx;
    return ret;
}

int qdisc_dump_all(skbuff *skb, netlink_dump_context *cb)
{
    ASSERT_RTNL();
    const nlmsg_header *nlh = cb->nlh;
    if (nlmsg_len(nlh) < (int)sizeof(tc_msg_header)) {
        set_msg(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    const netlink_attribute *tca[TC_ATTR_MAX + 1];
    int err = nla_parse_deprecated(tca, TC_ATTR_MAX, nlmsg_attrdata(nlh, sizeof(tc_msg_header)),
                                   nlmsg_attrlen(nlh, sizeof(tc_msg_header)), tc_msg_policy, cb->extack);
    if (err < 0)
        return err;
    const bool dump_invisible = tca[TC_ATTR_DUMP_INVISIBLE] != nullptr;
    net_namespace *net = sock_net(skb->sk);
    const int s_idx = (int)cb->args[0];
    int s_q_idx = (int)cb->args[1];
    int idx = 0, q_idx = 0;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
    {
        if (idx < s_idx)
            goto cont;
        // The saved qdisc index applies only to the device where the last call stopped. With args
        // 2 and 5, device 2 resumes at its qdisc 5, while device 3 starts from 0.
        if (idx > s_idx)
            s_q_idx = 0;
        q_idx = 0;
        if (qdisc_tree_dump(dev->root_qdisc, skb, cb, &q_idx, s_q_idx, true, dump_invisible) < 0)
            goto done;
        // The count runs on from the root's tree, so one saved index covers both. If the root's
        // part took indexes 0 to 3, the ingress qdisc is number 4.
        if (dev->ingress_queue &&
            qdisc_tree_dump(dev->ingress_queue->qdisc_sleeping, skb, cb, &q_idx, s_q_idx, false, dump_invisible) < 0)
            goto done;
    cont:
        idx++;
    }
done:
    // On a full buffer these name the device and qdisc to resume at. After a complete walk idx
    // equals the number of devices, so the next call skips them all and returns an empty buffer,
    // which ends the dump.
    cb->args[0] = idx;
    cb->args[1] = q_idx;
    return (int)skb->len;
}

// Start-up.

static pernet_ops psched_net_ops = {
    .init = psched_proc_init,
    .exit = psched_proc_exit,
};

int pktsched_init()
{
    // Done first, so a failure returns before any kind or message handler has been registered.
    int err = register_pernet_subsys(&psched_net_ops);
    if (err) {
        pr_err("pktsched_init: cannot initialize per netns operations\n");
        return err;
    }
    (void)register_qdisc(&pfifo_fast_ops);
    (void)register_qdisc(&pfifo_qdisc_ops);
    (void)register_qdisc(&bfifo_qdisc_ops);
    (void)register_qdisc(&pfifo_head_drop_qdisc_ops);
    (void)register_qdisc(&mq_qdisc_ops);
    (void)register_qdisc(&noqueue_qdisc_ops);
    // The handlers come after the built-in kinds, so the first request can already find them. Only
    // the get messages have a dump function; single gets share their handler with deletion, which
    // tells them apart by message type.
    rtnl_register_builtin(0, TC_MSG_NEW_QDISC, qdisc_modify_request, nullptr, 0);
    rtnl_register_builtin(0, TC_MSG_DEL_QDISC, qdisc_get_or_delete_request, nullptr, 0);
    rtnl_register_builtin(0, TC_MSG_GET_QDISC, qdisc_get_or_delete_request, qdisc_dump_all, 0);
    rtnl_register_builtin(0, TC_MSG_NEW_CLASS, qdisc_class_request, nullptr, 0);
    rtnl_register_builtin(0, TC_MSG_DEL_CLASS, qdisc_class_request, nullptr, 0);
    rtnl_register_builtin(0, TC_MSG_GET_CLASS, qdisc_class_request, qdisc_classes_dump, 0);
    return 0;
}
