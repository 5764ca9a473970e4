// Filter and chain messages of routing netlink: creating, changing,
// deleting and reading filters and classifier instances, flushing chains,
// chain requests with templates, the filter and chain dumps with their
// resume words, and the notifications to the tc group.
#include <net/pkt_cls.h>
#include <net/pkt_sched.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/module.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/err.h>

// Serves requests that create, delete or read filters and chains, dumps both, and tells listeners
// what changed. A request is parsed, then resolved from device to qdisc, class, block, chain and
// classifier instance; references taken on the way are dropped at a common exit in the reverse
// order. The message builders write into a socket buffer and remove a message that does not fit,
// so a dump can stop between whole messages. The dump callbacks keep their position in the
// context's args words and go on from there at the next call. Filter requests start without the
// configuration lock and take it when the qdisc or the classifier kind needs it, while chain
// requests and dumps expect it held on entry.
static void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

// Each notification is built in one buffer of this fixed size. A message that needs more fails to
// build, and the notifier returns -EINVAL.
static constexpr unsigned int TC_NOTIFY_SIZE = 3840;
// A device index with this value names no device: tcm_parent then carries a block index in place
// of a class handle, in requests and in replies alike.
static constexpr s32 TC_IFINDEX_BLOCK = -1;
// A qdisc kind whose class operations carry this flag serves filter
// requests without the configuration lock; no built-in kind does.
static constexpr u32 QDISC_CLASS_OPS_DOIT_UNLOCKED = 1;

// The filter dump knows only its flags.
static constexpr auto tcf_dump_policy_make()
{
    // A function cannot return a plain array, so the table travels inside a struct. The empty
    // braces zero every entry that is not set below.
    struct table {
        nla_policy p[TC_ATTR_MAX + 1];
    } t{};
    t.p[TC_ATTR_DUMP_FLAGS].type = NLA_TYPE_BITFIELD32;
    t.p[TC_ATTR_DUMP_FLAGS].bitfield32_valid = TCA_DUMP_FLAGS_TERSE;
    return t;
}
static constexpr auto tcf_dump_policy = tcf_dump_policy_make();

static u32 request_portid(skbuff *oskb) { return oskb ? netlink_cb(oskb)->portid : 0; }

// A chain attribute of a dump is read only when it holds a whole word.
static bool dump_chain_wanted(const netlink_attribute *attr, u32 *index)
{
    // The filter dump's policy has no rule for this attribute, so its length is checked here
    // before 4 bytes are read. On a false result *index stays unset and the dump is not limited to
    // one chain.
    if (!attr || nla_len(attr) < 4)
        return false;
    *index = nla_get_u32(attr);
    return true;
}

// Messages.

// The head of a filter message (the netlink header, the tc header, the
// kind and chain attributes) under one room check, with word stores; the
// kind's length is the caller's, so that a dump counts it once per
// instance. Nothing is written when the head does not fit, as a message
// cancelled at its first failed attribute leaves nothing.
[[gnu::always_inline]] static inline nlmsg_header *tcf_fill_head(skbuff *skb, const tcf_classifier *tp,
                                                               size_t kind_len, u32 portid, u32 seq, u16 flags,
                                                               int event)
{
    using word = u32 __attribute__((may_alias));
    constexpr unsigned int head = (unsigned int)nlmsg_total_size(sizeof(tc_msg_header));
    // Sizes include attribute headers and padding. A 6-letter kind takes 4 + 7 = 11 bytes, padded
    // to 12, and the chain index adds 4 + 4 = 8.
    const unsigned int kind_total = (unsigned int)nla_total_size((int)kind_len + 1);
    const unsigned int need = head + kind_total + (unsigned int)nla_total_size(sizeof(u32));
    // Bytes stored at the tail extend the message only when all of the data is in the linear area,
    // so a nonlinear buffer is refused like a full one. This single check covers all the stores
    // below.
    if (skb_is_nonlinear(skb) || skb_tailroom(skb) < need)
        return nullptr;
    u8 *at = skb->tail;
    skb->tail = at + need;
    skb->len += need;
    auto *nlh = reinterpret_cast<nlmsg_header *>(at);
    // The message length is not set here, as tcf_fill_msg knows it only after the classifier has
    // added its own attributes.
    nlh->nlmsg_type = (u16)event;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = portid;

    auto *kind = reinterpret_cast<netlink_attribute *>(at + head);
    // The length field leaves out the padding while kind_total includes it: for a 6-letter kind
    // the field says 11 and the next attribute starts 12 bytes on.
    kind->len = (u16)nla_attr_size((int)kind_len + 1);
    kind->type = TC_ATTR_KIND;
    // The name and its NUL by words from the 16-byte field, the padding
    // after the NUL cleared.
    word *d = reinterpret_cast<word *>(nla_data(kind));
    const word *src = reinterpret_cast<const word *>(tp->ops->kind);
    // For a 6-letter kind this copies (12 - 4) / 4 = 2 words. The caller takes this path only with
    // kind_len at most 15, so the padded payload is at most 16 bytes and the reads stay inside the
    // kind field.
    for (unsigned int i = 0; i < (kind_total - NLA_HDRLEN) / 4; i++)
        d[i] = src[i];
    u8 *name = static_cast<u8 *>(nla_data(kind));
    // With 6 letters the NUL sits at index 6 of an 8-byte payload, so index 7 alone is cleared.
    // With 7 letters the NUL is the last byte and the loop does not run.
    for (unsigned int i = (unsigned int)kind_len + 1; i < kind_total - NLA_HDRLEN; i++)
        name[i] = 0;

    auto *chain = reinterpret_cast<netlink_attribute *>(at + head + kind_total);
    chain->len = (u16)nla_attr_size(sizeof(u32));
    chain->type = TC_ATTR_CHAIN;
    *reinterpret_cast<word *>(nla_data(chain)) = tp->chain->index;
    return nlh;
}

// A kind name fills at most its 16-byte field, NUL included; a longer
// one (no NUL in the field) takes the attribute calls.
static constexpr size_t TCF_KIND_FIELD = sizeof(tcf_classifier_ops::kind);

static noinline nlmsg_header *tcf_fill_head_general(skbuff *skb, const tcf_classifier *tp, size_t kind_len,
                                                    u32 portid, u32 seq, u16 flags, int event)
{
    u8 *const b = skb->tail;
    if (skb_is_nonlinear(skb) || (int)skb_tailroom(skb) < nlmsg_total_size(sizeof(tc_msg_header)))
        return nullptr;
    nlmsg_header *nlh = __nlmsg_put(skb, portid, seq, event, sizeof(tc_msg_header), flags);
    if (nla_put(skb, TC_ATTR_KIND, (int)kind_len + 1, tp->ops->kind) ||
        nla_put_u32(skb, TC_ATTR_CHAIN, tp->chain->index)) {
        // The header or the kind attribute may already be in the buffer, so it is cut back to its
        // length on entry. The caller then sees the same result as from a failed tcf_fill_head:
        // null and no trace of the message.
        skb_trim(skb, (unsigned int)(b - skb->data));
        return nullptr;
    }
    return nlh;
}

// Builds one filter message: the head, the address of the qdisc or block, then the classifier's
// own attributes when fh is given. A null fh describes the instance as a whole. Success returns
// the length of the whole buffer, which is above zero; failure returns -1 with the message
// removed. kind_len must be the length of tp's own kind name.
[[gnu::always_inline]] static inline int tcf_fill_msg(net_namespace *net, skbuff *skb, tcf_classifier *tp,
                                                      size_t kind_len, tcf_block *block, Qdisc *q, u32 parent,
                                                      void *fh, u32 portid, u32 seq, u16 flags, int event,
                                                      bool terse_dump, bool rtnl_held)
{
    u8 *const b = skb->tail;
    nlmsg_header *nlh = likely(kind_len < TCF_KIND_FIELD)
                            ? tcf_fill_head(skb, tp, kind_len, portid, seq, flags, event)
                            : tcf_fill_head_general(skb, tp, kind_len, portid, seq, flags, event);
    if (!nlh)
        return -1;
    // The head builders do not fill in the tc header. Without the clearing, fields that are not
    // set below, such as the handle, could carry old buffer bytes to user space.
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
    *tcm = {};
    if (q) {
        tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
        tcm->tcm_parent = parent;
    } else {
        tcm->tcm_ifindex = TC_IFINDEX_BLOCK;
        tcm->tcm_parent = block->index;
    }
    // Priority sits in the upper 16 bits and protocol in the lower 16: priority 0x00010000 with
    // protocol 0x0008 gives 0x00010008. The request handlers split the word the same way.
    tcm->tcm_info = TC_H_MAJ(tp->prio) | tp->protocol;
    if (fh) {
        // In the full form a kind without a dump operation is accepted, and its message ends after
        // the tc header and the two head attributes.
        if (terse_dump) {
            // A kind without a terse form cannot take part in a terse dump.
            if (!tp->ops->terse_dump || tp->ops->terse_dump(net, tp, fh, skb, tcm, rtnl_held) < 0)
                goto fail;
        } else if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm, rtnl_held) < 0) {
            goto fail;
        }
    }
    // Measured from the tail saved on entry, because a dump puts several messages into one buffer
    // and skb->len would count them all.
    nlh->nlmsg_len = (u32)(skb->tail - b);
    return (int)skb->len;
fail:
    nlmsg_cancel(skb, nlh);
    return -1;
}

int tcf_fill_node(net_namespace *net, skbuff *skb, tcf_classifier *tp, tcf_block *block, Qdisc *q, u32 parent,
                  void *fh, u32 portid, u32 seq, u16 flags, int event, bool terse_dump, bool rtnl_held)
{
    return tcf_fill_msg(net, skb, tp, strlen(tp->ops->kind), block, q, parent, fh, portid, seq, flags, event,
                        terse_dump, rtnl_held);
}

// Sends to the requester alone, or to the tc group, where NLM_F_ECHO also gives the requester a
// copy. The buffer is handed over in either case and callers must not free it afterwards. A
// positive result becomes 0, so any nonzero value is an error.
static int tc_send(skbuff *skb, net_namespace *net, u32 portid, u16 flags, bool unicast)
{
    const int err = unicast ? rtnl_unicast(skb, net, portid)
                            : rtnl_group_send(skb, net, portid, RTNLGRP_TC, flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

// Builds and sends one message about the instance, or about filter fh when it is not null. The
// sequence number and flags come from the request, so the requester can match the message to it.
// The allocation may sleep, which rules out calls from an RCU read section or under a spinlock.
static int tfilter_notify(net_namespace *net, skbuff *oskb, nlmsg_header *n, tcf_classifier *tp, tcf_block *block,
                          Qdisc *q, u32 parent, void *fh, int event, bool unicast, bool rtnl_held)
{
    skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    const u32 portid = request_portid(oskb);
    if (tcf_fill_node(net, skb, tp, block, q, parent, fh, portid, n->nlmsg_seq, n->nlmsg_flags, event, false,
                      rtnl_held) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return tc_send(skb, net, portid, n->nlmsg_flags, unicast);
}

// Deletes one filter and announces it. The message is built first, because the classifier has to
// read fh for it and fh may be gone once del returns. It is sent only after del succeeds, so
// listeners do not hear of a delete that failed.
static int tfilter_del_notify(net_namespace *net, skbuff *oskb, nlmsg_header *n, tcf_classifier *tp,
                              tcf_block *block, Qdisc *q, u32 parent, void *fh, bool *last, bool rtnl_held,
                              netlink_ack_info *ack)
{
    skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    const u32 portid = request_portid(oskb);
    if (tcf_fill_node(net, skb, tp, block, q, parent, fh, portid, n->nlmsg_seq, n->nlmsg_flags, TC_MSG_DEL_FILTER,
                      false, rtnl_held) <= 0) {
        set_msg(ack, "Failed to build del event notification");
        kfree_skb(skb);
        return -EINVAL;
    }
    int err = tp->ops->del(tp, fh, last, rtnl_held, ack);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    // The filter is already gone here, so an error tells of the notice alone and not of the
    // delete.
    err = tc_send(skb, net, portid, n->nlmsg_flags, false);
    if (err < 0)
        set_msg(ack, "Failed to send filter delete notification");
    return err;
}

// Sends one message per instance, not one per filter. tcf_get_next_proto drops the reference on
// the instance it is given and returns the next one with its own, so a loop that leaves early has
// to put the instance it holds, as tcf_chain_dump does. Failed sends do not stop the walk.
static void tfilter_notify_chain(net_namespace *net, skbuff *oskb, tcf_block *block, Qdisc *q, u32 parent,
                                 nlmsg_header *n, tcf_chain *chain, int event, bool rtnl_held)
{
    for (tcf_classifier *tp = tcf_get_next_proto(chain, nullptr, rtnl_held); tp;
         tp = tcf_get_next_proto(chain, tp, rtnl_held))
        (void)tfilter_notify(net, oskb, n, tp, block, q, parent, nullptr, event, false, rtnl_held);
}

// Gives back what the get operation returned. The operation is optional for a kind, and fh is null
// when a create request is refused before any filter exists.
static void tfilter_put(tcf_classifier *tp, void *fh)
{
    if (tp->ops->put && fh)
        tp->ops->put(tp, fh);
}

// Takes the template and index as separate values, so a notice can be built without the chain
// itself. Returns the length of the whole buffer, or -EMSGSIZE with the message removed.
static int tc_chain_fill_node(const tcf_classifier_ops *tmplt_ops, void *tmplt_priv, u32 chain_index,
                              net_namespace *net, skbuff *skb, tcf_block *block, u32 portid, u32 seq, u16 flags,
                              int event)
{
    u8 *const b = skb->tail;
    // __nlmsg_put does not check for room itself, so this test has to come first; its result is
    // then used without a null check.
    if (skb_is_nonlinear(skb) || (int)skb_tailroom(skb) < nlmsg_total_size(sizeof(tc_msg_header)))
        return -EMSGSIZE;
    nlmsg_header *nlh = __nlmsg_put(skb, portid, seq, event, sizeof(tc_msg_header), flags);
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
    *tcm = {};
    if (block->q) {
        tcm->tcm_ifindex = qdisc_dev(block->q)->ifindex;
        tcm->tcm_parent = block->q->handle;
    } else {
        tcm->tcm_ifindex = TC_IFINDEX_BLOCK;
        tcm->tcm_parent = block->index;
    }
    if (nla_put_u32(skb, TC_ATTR_CHAIN, chain_index))
        goto fail;
    // A chain without a template is described by its index alone. tmplt_dump is called untested
    // because tc_chain_tmplt_add refuses a kind that lacks any of the template operations.
    if (tmplt_ops) {
        if (nla_put(skb, TC_ATTR_KIND, (int)strlen(tmplt_ops->kind) + 1, tmplt_ops->kind) ||
            tmplt_ops->tmplt_dump(skb, net, tmplt_priv) < 0)
            goto fail;
    }
    nlh->nlmsg_len = (u32)(skb->tail - b);
    return (int)skb->len;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int tc_chain_notify(tcf_chain *chain, skbuff *oskb, u32 seq, u16 flags, int event, bool unicast,
                    netlink_ack_info *)
{
    tcf_block *block = chain->block;
    net_namespace *net = block->net;
    skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    const u32 portid = request_portid(oskb);
    if (tc_chain_fill_node(chain->tmplt_ops, chain->tmplt_priv, chain->index, net, skb, block, portid, seq, flags,
                           event) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return tc_send(skb, net, portid, flags, unicast);
}

// Announces a deleted chain from values saved out of it. The block must still be alive, as it
// supplies the namespace and the address in the message.
int tc_chain_notify_delete(const tcf_classifier_ops *tmplt_ops, void *tmplt_priv, u32 chain_index,
                           tcf_block *block, skbuff *oskb, u32 seq, u16 flags, bool unicast)
{
    net_namespace *net = block->net;
    skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    const u32 portid = request_portid(oskb);
    if (tc_chain_fill_node(tmplt_ops, tmplt_priv, chain_index, net, skb, block, portid, seq, flags,
                           TC_MSG_DEL_CHAIN) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return tc_send(skb, net, portid, flags, unicast);
}

// The common steps of the requests: qdisc, class, block.

static Qdisc *qdisc_hold_unless_zero(Qdisc *q)
{
    // Built-in qdiscs are not counted, so they are returned as they are. For others a count of
    // zero means that destruction has begun, and a new reference would not stop it, so null is
    // returned.
    if (q->flags & QDISC_F_BUILTIN)
        return q;
    return refcount_inc_not_zero(&q->refcnt) ? q : nullptr;
}

// Accepts null, so an error path can call it for a request that names a block and has no qdisc.
// rtnl_held must tell the truth at the moment of the call, since the two put variants differ in
// whether the caller holds the configuration lock.
static void tc_qdisc_release(Qdisc *q, bool rtnl_held)
{
    if (!q)
        return;
    if (rtnl_held)
        qdisc_put(q);
    else
        qdisc_put_unlocked(q);
}

// Returns the qdisc in *q with a reference. For a block index it returns 0 and leaves *q alone, so
// the caller must have set it to null. A parent of 0 means the root qdisc, and *parent is
// rewritten to that qdisc's handle. On an error no reference is left behind.
static int tcf_qdisc_find(net_namespace *net, Qdisc **q, u32 *parent, int ifindex, bool rtnl_held,
                          netlink_ack_info *ack)
{
    if (ifindex == TC_IFINDEX_BLOCK)
        return 0;
    // RCU lets the lookup run without the configuration lock. The qdisc may be freed after the
    // read section ends, so the reference has to be taken inside it.
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (!dev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    Qdisc *found;
    if (!*parent) {
        found = rcu_dereference(dev->root_qdisc);
        *parent = found->handle;
    } else {
        // The handle's upper half names the qdisc: parent 0x00010002 looks up 0x00010000, and the
        // lower half is left for the class lookup.
        found = qdisc_find_by_handle_rcu(dev, TC_H_MAJ(*parent));
    }
    if (found)
        found = qdisc_hold_unless_zero(found);
    rcu_read_unlock();
    if (!found) {
        set_msg(ack, "Parent Qdisc doesn't exists");
        return -EINVAL;
    }
    // Checked once here, because tcf_qdisc_cl_find, tcf_block_find and tc_needs_rtnl go through
    // class_ops without testing it.
    const qdisc_class_ops *cops = found->ops->class_ops;
    int err = 0;
    if (!cops) {
        set_msg(ack, "Qdisc not classful");
        err = -EINVAL;
    } else if (!cops->filter_block) {
        set_msg(ack, "Class doesn't support blocks");
        err = -EOPNOTSUPP;
    }
    if (err) {
        tc_qdisc_release(found, rtnl_held);
        return err;
    }
    *q = found;
    return 0;
}

// A parent with a zero lower half names the qdisc itself, and a null q means a block index was
// given. Both succeed and leave *cl as the caller set it, which is 0 here. In other cases a 0 from
// find means that the class does not exist.
static int tcf_qdisc_cl_find(Qdisc *q, u32 parent, unsigned long *cl, netlink_ack_info *ack)
{
    if (!q || !TC_H_MIN(parent))
        return 0;
    *cl = q->ops->class_ops->find(q, parent);
    if (*cl == 0) {
        set_msg(ack, "Specified class doesn't exist");
        return -ENOENT;
    }
    return 0;
}

// Returns a block with a reference, or an error pointer, but not null. With the block index form,
// parent is that index and q is not used; otherwise q must be the qdisc found by tcf_qdisc_find.
static tcf_block *tcf_block_find(net_namespace *net, Qdisc *q, u32 parent, unsigned long cl, int ifindex,
                                 netlink_ack_info *ack)
{
    if (ifindex == TC_IFINDEX_BLOCK) {
        tcf_block *block = tcf_block_refcnt_get(net, parent);
        if (!block) {
            set_msg(ack, "Block of given index was not found");
            return ERR_PTR<tcf_block>(-EINVAL);
        }
        return block;
    }
    tcf_block *block = q->ops->class_ops->filter_block(q, cl, ack);
    if (!block)
        return ERR_PTR<tcf_block>(-EINVAL);
    // A nonzero index marks a shared block. A change made through one qdisc would affect the
    // others as well, so the request has to name the block by its index.
    if (block->index) {
        set_msg(ack, "This filter block is shared. Please use the block index to manipulate the filters");
        return ERR_PTR<tcf_block>(-EOPNOTSUPP);
    }
    // filter_block hands out the block without a reference for the caller. Adding one lets
    // tcf_block_release treat both ways of finding a block alike.
    refcount_inc(&block->refcnt);
    return block;
}

// Cleans up after a lookup that stopped at any point: block may be null, an error pointer or a
// real block, and q may be null. The block is dropped before the qdisc it was found through.
static void tcf_block_release(Qdisc *q, tcf_block *block, bool rtnl_held)
{
    if (block && !IS_ERR(block))
        tcf_block_release_ref(block, rtnl_held);
    tc_qdisc_release(q, rtnl_held);
}

// The header length must be checked before the attribute helpers compute positions behind it.
// Entries for absent attributes are null; the others point into the request and are valid only as
// long as it is.
static int tc_parse_request(nlmsg_header *n, const netlink_attribute **tca, netlink_ack_info *ack)
{
    if (nlmsg_len(n) < (int)sizeof(tc_msg_header)) {
        set_msg(ack, "Invalid header length");
        return -EINVAL;
    }
    return nla_parse_deprecated(tca, TC_ATTR_MAX, nlmsg_attrdata(n, sizeof(tc_msg_header)),
                                nlmsg_attrlen(n, sizeof(tc_msg_header)), tc_msg_policy, ack);
}

// An absent kind gives an empty name. nla_strlcpy returns the length of the source, so 15 letters
// pass, while 16 leave no room for the NUL and are refused.
static int tc_kind_name(const netlink_attribute *kind, char name[16], netlink_ack_info *ack)
{
    memset(name, 0, 16);
    if (kind && nla_strlcpy(name, kind, 16) >= 16) {
        set_msg(ack, "Specified TC filter name too long");
        return -EINVAL;
    }
    return 0;
}

static int tc_chain_index(const netlink_attribute *attr, u32 *index, netlink_ack_info *ack)
{
    *index = attr ? nla_get_u32(attr) : 0;
    if (*index > TC_CHAIN_INDEX_MAX) {
        set_msg(ack, "Specified chain index exceeds upper limit");
        return -EINVAL;
    }
    return 0;
}

// Either side can demand the lock: the qdisc's class operations or the classifier kind. With a
// null q, as for a block index, the kind alone decides.
static bool tc_needs_rtnl(Qdisc *q, const char *name)
{
    return (q && !(q->ops->class_ops->flags & QDISC_CLASS_OPS_DOIT_UNLOCKED)) || !tcf_proto_is_unlocked(name);
}

// Just below the lowest priority above the automatic range in use.
static u32 tcf_auto_prio(const tcf_classifier *tp)
{
    // With no instance at the insertion point the result is 0xC0000000. With one at priority
    // 0xC0000000, subtracting 1 gives 0xBFFFFFFF and the mask leaves 0xBFFF0000, the next priority
    // below.
    u32 first = 0xC0000000u;
    if (tp)
        first = tp->prio - 1;
    return TC_H_MAJ(first);
}

// Filter requests.

int tc_new_tfilter(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    bool rtnl_held = false;
    int err;
// Each pass starts again from the raw request, and the pointers are declared inside the block, so
// nothing found in an earlier pass is used after its reference was dropped.
replay:
    {
        const netlink_attribute *tca[TC_ATTR_MAX + 1];
        err = tc_parse_request(n, tca, ack);
        if (err < 0)
            return err;
        auto *t = static_cast<tc_msg_header *>(nlmsg_data(n));
        const u16 protocol = (u16)TC_H_MIN(t->tcm_info);
        u32 prio = TC_H_MAJ(t->tcm_info);
        bool prio_allocate = false;
        u32 parent = t->tcm_parent;
        Qdisc *q = nullptr;
        tcf_block *block = nullptr;
        tcf_chain *chain = nullptr;
        tcf_classifier *tp = nullptr;
        bool tp_created = false;
        unsigned long cl = 0;
        void *fh = nullptr;
        char name[16];
        u32 chain_index;
        tcf_classifier **pprev;

        if (prio == 0) {
            if (!(n->nlmsg_flags & NLM_F_CREATE)) {
                set_msg(ack, "Invalid filter command with priority of zero");
                return -ENOENT;
            }
            // Serves as the search key until the place in the list is known; tcf_auto_prio then
            // works out the real priority.
            prio = 0x80000000u;
            prio_allocate = true;
        }
        // A replay holds the lock from the start.
        if (rtnl_held)
            rtnl_lock();
        err = tcf_qdisc_find(net, &q, &parent, t->tcm_ifindex, rtnl_held, ack);
        if (err)
            goto errout_unlocked;
        err = tc_kind_name(tca[TC_ATTR_KIND], name, ack);
        if (err) {
            // errout_unlocked undoes the lock and nothing else, so the qdisc reference has to be
            // dropped here.
            tc_qdisc_release(q, rtnl_held);
            goto errout_unlocked;
        }
        // The decision needs both the qdisc and the kind name, so it can only be made here. The
        // qdisc reference is already held and keeps q valid while rtnl_lock waits.
        if (!rtnl_held && tc_needs_rtnl(q, name)) {
            rtnl_held = true;
            rtnl_lock();
        }
        err = tcf_qdisc_cl_find(q, parent, &cl, ack);
        if (err)
            goto errout;
        block = tcf_block_find(net, q, parent, cl, t->tcm_ifindex, ack);
        if (IS_ERR(block)) {
            err = PTR_ERR(block);
            goto errout;
        }
        // Remembered for the filter dump, where tc_dump_block reads it back as the parent to
        // report.
        block->classid = parent;
        err = tc_chain_index(tca[TC_ATTR_CHAIN], &chain_index, ack);
        if (err)
            goto errout;
        chain = tcf_chain_get(block, chain_index, true);
        if (!chain) {
            set_msg(ack, "Cannot create specified filter chain");
            err = -ENOMEM;
            goto errout;
        }
        // Covers the search and everything that depends on its result. pprev points into the list
        // and must not be used once this lock is dropped.
        mutex_lock(&chain->filter_chain_lock);
        tp = tcf_chain_tp_find(chain, &pprev, protocol, prio, prio_allocate);
        if (IS_ERR(tp)) {
            set_msg(ack, "Filter with specified priority/protocol not found");
            err = PTR_ERR(tp);
            goto unlock;
        }
        if (!tp) {
            // The chain is being emptied, so a new instance must not enter it now. -EAGAIN leads
            // to a replay that holds the configuration lock from the start.
            if (chain->flushing) {
                err = -EAGAIN;
                goto unlock;
            }
            if (!tca[TC_ATTR_KIND] || !protocol) {
                set_msg(ack, "Filter kind and protocol must be specified");
                err = -EINVAL;
                goto unlock;
            }
            if (!(n->nlmsg_flags & NLM_F_CREATE)) {
                set_msg(ack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
                err = -ENOENT;
                goto unlock;
            }
            if (prio_allocate)
                prio = tcf_auto_prio(*pprev);
            // Creating an instance happens outside the list lock, so the list may change in the
            // meantime. That is why the insert gets protocol and priority again, and why its
            // result, not tp_new, is used afterwards.
            mutex_unlock(&chain->filter_chain_lock);
            tcf_classifier *tp_new = tcf_proto_create(name, protocol, prio, chain, rtnl_held, ack);
            if (IS_ERR(tp_new)) {
                err = PTR_ERR(tp_new);
                tp = nullptr;
                goto errout_tp;
            }
            // From here the instance holds the chain reference.
            tp_created = true;
            tp = tcf_chain_tp_insert_unique(chain, tp_new, protocol, prio, rtnl_held);
            if (IS_ERR(tp)) {
                err = PTR_ERR(tp);
                goto errout_tp;
            }
        } else {
            mutex_unlock(&chain->filter_chain_lock);
        }
        if (tca[TC_ATTR_KIND] && nla_strcmp(tca[TC_ATTR_KIND], tp->ops->kind)) {
            set_msg(ack, "Specified filter kind does not match existing one");
            err = -EINVAL;
            goto errout;
        }
        fh = tp->ops->get(tp, t->tcm_handle);
        if (!fh) {
            if (!(n->nlmsg_flags & NLM_F_CREATE)) {
                set_msg(ack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
                err = -ENOENT;
                goto errout;
            }
        } else if (n->nlmsg_flags & NLM_F_EXCL) {
            tfilter_put(tp, fh);
            set_msg(ack, "Filter already exists");
            err = -EEXIST;
            goto errout;
        }
        // A template ties the chain to one classifier kind. If the instance was created by this
        // very request, errout takes it out again.
        if (chain->tmplt_ops && chain->tmplt_ops != tp->ops) {
            tfilter_put(tp, fh);
            set_msg(ack, "Chain template is set to a different filter kind");
            err = -EINVAL;
            goto errout;
        }
        // One operation serves both creation and change: fh goes in as the filter found, or null,
        // and comes back as the resulting filter. The flag after it is true when NLM_F_CREATE is
        // absent, that is, when the request can only change an existing filter.
        err = tp->ops->change(net, skb, tp, cl, t->tcm_handle, tca, &fh, !(n->nlmsg_flags & NLM_F_CREATE), rtnl_held,
                              ack);
        if (err == 0) {
            (void)tfilter_notify(net, skb, n, tp, block, q, parent, fh, TC_MSG_NEW_FILTER, false, rtnl_held);
            tfilter_put(tp, fh);
            // A packet that bypasses the qdisc would not be classified, so the shortcut ends once
            // a filter has been set. A request by block index has no qdisc here.
            if (q)
                q->flags &= ~QDISC_F_CAN_BYPASS;
        }
    errout:
        // An instance made for a request that then failed must not stay in the list without
        // filters. This runs before the put below, while the request's own reference still keeps
        // tp valid.
        if (err && tp_created)
            tcf_chain_tp_delete_empty(chain, tp, rtnl_held, nullptr);
    errout_tp:
        if (chain) {
            if (tp && !IS_ERR(tp))
                tcf_proto_put(tp, rtnl_held, nullptr);
            // Once the instance exists it owns the chain reference taken above, and putting it
            // here as well would drop it twice.
            if (!tp_created)
                tcf_chain_put(chain);
        }
        tcf_block_release(q, block, rtnl_held);
        if (rtnl_held)
            rtnl_unlock();
        // All references and the lock have been given back by now, so the next pass begins with
        // nothing held. The flag then only tells it to take the lock first.
        if (err == -EAGAIN) {
            // Replays take the lock from the start.
            rtnl_held = true;
            goto replay;
        }
        return err;
    unlock:
        mutex_unlock(&chain->filter_chain_lock);
        // tp is null or an error pointer on this path. Clearing it keeps the error pointer away
        // from the exit code.
        tp = nullptr;
        goto errout;
    errout_unlocked:
        if (rtnl_held)
            rtnl_unlock();
        return err;
    }
}

// Deletes at three sizes: priority 0 flushes the whole chain, a priority with handle 0 removes an
// instance with all its filters, and a nonzero handle removes one filter. Unlike creation, it does
// not replay; -EAGAIN goes back to the caller.
int tc_del_tfilter(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    const netlink_attribute *tca[TC_ATTR_MAX + 1];
    int err = tc_parse_request(n, tca, ack);
    if (err < 0)
        return err;
    auto *t = static_cast<tc_msg_header *>(nlmsg_data(n));
    const u16 protocol = (u16)TC_H_MIN(t->tcm_info);
    const u32 prio = TC_H_MAJ(t->tcm_info);
    u32 parent = t->tcm_parent;
    Qdisc *q = nullptr;
    tcf_block *block = nullptr;
    tcf_chain *chain = nullptr;
    tcf_classifier *tp = nullptr;
    unsigned long cl = 0;
    bool rtnl_held = false;
    char name[16];
    u32 chain_index;
    tcf_classifier **pprev;
    void *fh;

    // These fields would ask for something narrower than the flush that priority 0 stands for, so
    // the mix is refused before anything is looked up.
    if (prio == 0 && (protocol || t->tcm_handle || tca[TC_ATTR_KIND])) {
        set_msg(ack, "Cannot flush filters with protocol, handle or kind set");
        return -ENOENT;
    }
    err = tcf_qdisc_find(net, &q, &parent, t->tcm_ifindex, false, ack);
    if (err)
        return err;
    err = tc_kind_name(tca[TC_ATTR_KIND], name, ack);
    if (err) {
        tc_qdisc_release(q, false);
        return err;
    }
    // A flush can meet instances of any kind, so it takes the lock without asking about one.
    if (prio == 0 || tc_needs_rtnl(q, name)) {
        rtnl_held = true;
        rtnl_lock();
    }
    err = tcf_qdisc_cl_find(q, parent, &cl, ack);
    if (err)
        goto errout;
    block = tcf_block_find(net, q, parent, cl, t->tcm_ifindex, ack);
    if (IS_ERR(block)) {
        err = PTR_ERR(block);
        goto errout;
    }
    err = tc_chain_index(tca[TC_ATTR_CHAIN], &chain_index, ack);
    if (err)
        goto errout;
    chain = tcf_chain_get(block, chain_index, false);
    if (!chain) {
        // Nothing to flush is no failure.
        if (prio == 0) {
            err = 0;
            goto errout;
        }
        set_msg(ack, "Cannot find specified filter chain");
        err = -ENOENT;
        goto errout;
    }
    if (prio == 0) {
        // The notices come first because they are made by walking the instances, which the flush
        // takes off the chain.
        tfilter_notify_chain(net, skb, block, q, parent, n, chain, TC_MSG_DEL_FILTER, rtnl_held);
        tcf_chain_flush(chain, rtnl_held);
        err = 0;
        goto errout;
    }
    mutex_lock(&chain->filter_chain_lock);
    tp = tcf_chain_tp_find(chain, &pprev, protocol, prio, false);
    if (!tp || IS_ERR(tp)) {
        set_msg(ack, "Filter with specified priority/protocol not found");
        err = tp ? PTR_ERR(tp) : -ENOENT;
        mutex_unlock(&chain->filter_chain_lock);
        tp = nullptr;
        goto errout;
    }
    // Compared while the list lock is still held, because a handle of 0 unlinks through pprev
    // next, and pprev is good only as long as the list does not change.
    if (tca[TC_ATTR_KIND] && nla_strcmp(tca[TC_ATTR_KIND], tp->ops->kind)) {
        set_msg(ack, "Specified filter kind does not match existing one");
        err = -EINVAL;
        mutex_unlock(&chain->filter_chain_lock);
        goto errout;
    }
    if (t->tcm_handle == 0) {
        // After this, new searches no longer find the instance. The reference from
        // tcf_chain_tp_find keeps tp readable for the notice, which is sent after the list's
        // reference has been dropped.
        tcf_chain_tp_unlink(chain, pprev, tp);
        mutex_unlock(&chain->filter_chain_lock);
        // The list's reference; the request's own goes below.
        tcf_proto_put(tp, rtnl_held, nullptr);
        (void)tfilter_notify(net, skb, n, tp, block, q, parent, nullptr, TC_MSG_DEL_FILTER, false, rtnl_held);
        err = 0;
        goto errout;
    }
    mutex_unlock(&chain->filter_chain_lock);
    fh = tp->ops->get(tp, t->tcm_handle);
    if (!fh) {
        set_msg(ack, "Specified filter handle not found");
        err = -ENOENT;
    } else {
        // The classifier sets this when no filter remains, and the empty instance is then removed
        // as well.
        bool last = false;
        err = tfilter_del_notify(net, skb, n, tp, block, q, parent, fh, &last, rtnl_held, ack);
        if (err)
            goto errout;
        if (last)
            tcf_chain_tp_delete_empty(chain, tp, rtnl_held, ack);
    }
errout:
    if (chain) {
        if (tp && !IS_ERR(tp))
            tcf_proto_put(tp, rtnl_held, nullptr);
        tcf_chain_put(chain);
    }
    tcf_block_release(q, block, rtnl_held);
    if (rtnl_held)
        rtnl_unlock();
    return err;
}

// Sends one filter to the requester alone, in the same message type that announces a new filter.
// The lookup follows that of a delete, but priority 0 is refused because there is no single
// instance it could mean.
int tc_get_tfilter(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    const netlink_attribute *tca[TC_ATTR_MAX + 1];
    int err = tc_parse_request(n, tca, ack);
    if (err < 0)
        return err;
    auto *t = static_cast<tc_msg_header *>(nlmsg_data(n));
    const u16 protocol = (u16)TC_H_MIN(t->tcm_info);
    const u32 prio = TC_H_MAJ(t->tcm_info);
    u32 parent = t->tcm_parent;
    Qdisc *q = nullptr;
    tcf_block *block = nullptr;
    tcf_chain *chain = nullptr;
    tcf_classifier *tp = nullptr;
    unsigned long cl = 0;
    bool rtnl_held = false;
    char name[16];
    u32 chain_index;
    tcf_classifier **pprev;
    void *fh;

    if (prio == 0) {
        set_msg(ack, "Invalid filter command with priority of zero");
        return -ENOENT;
    }
    err = tcf_qdisc_find(net, &q, &parent, t->tcm_ifindex, false, ack);
    if (err)
        return err;
    err = tc_kind_name(tca[TC_ATTR_KIND], name, ack);
    if (err) {
        tc_qdisc_release(q, false);
        return err;
    }
    if (tc_needs_rtnl(q, name)) {
        rtnl_held = true;
        rtnl_lock();
    }
    err = tcf_qdisc_cl_find(q, parent, &cl, ack);
    if (err)
        goto errout;
    block = tcf_block_find(net, q, parent, cl, t->tcm_ifindex, ack);
    if (IS_ERR(block)) {
        err = PTR_ERR(block);
        goto errout;
    }
    err = tc_chain_index(tca[TC_ATTR_CHAIN], &chain_index, ack);
    if (err)
        goto errout;
    chain = tcf_chain_get(block, chain_index, false);
    if (!chain) {
        set_msg(ack, "Cannot find specified filter chain");
        err = -EINVAL;
        goto errout;
    }
    mutex_lock(&chain->filter_chain_lock);
    tp = tcf_chain_tp_find(chain, &pprev, protocol, prio, false);
    // The lock can go right after the search: the instance comes with its own reference, and pprev
    // is not used here.
    mutex_unlock(&chain->filter_chain_lock);
    if (!tp || IS_ERR(tp)) {
        set_msg(ack, "Filter with specified priority/protocol not found");
        err = tp ? PTR_ERR(tp) : -ENOENT;
        tp = nullptr;
        goto errout;
    }
    if (tca[TC_ATTR_KIND] && nla_strcmp(tca[TC_ATTR_KIND], tp->ops->kind)) {
        set_msg(ack, "Specified filter kind does not match existing one");
        err = -EINVAL;
        goto errout;
    }
    fh = tp->ops->get(tp, t->tcm_handle);
    if (!fh) {
        set_msg(ack, "Specified filter handle not found");
        err = -ENOENT;
    } else {
        err = tfilter_notify(net, skb, n, tp, block, q, parent, fh, TC_MSG_NEW_FILTER, true, rtnl_held);
        if (err < 0)
            set_msg(ack, "Failed to send filter notify message");
        tfilter_put(tp, fh);
    }
errout:
    if (chain) {
        if (tp)
            tcf_proto_put(tp, rtnl_held, nullptr);
        tcf_chain_put(chain);
    }
    tcf_block_release(q, block, rtnl_held);
    if (rtnl_held)
        rtnl_unlock();
    return err;
}

// Dumps.

struct tcf_dump_args {
    // Must stay the first member. The classifier is handed only the walker, and tcf_node_dump
    // casts its address back to the whole struct.
    tcf_filter_walker w;
    skbuff *skb;
    netlink_dump_context *cb;
    tcf_block *block;
    Qdisc *q;
    u32 parent;
    bool terse_dump;
    size_t kind_len; // of the instance walked
};

// Called by a classifier's walk for each filter. A negative result means that the filter was not
// written; tcf_chain_dump learns through w.stop that the walk ended early.
static int tcf_node_dump(tcf_classifier *tp, void *n, tcf_filter_walker *w)
{
    auto *a = reinterpret_cast<tcf_dump_args *>(w);
    net_namespace *net = sock_net(a->skb->sk);
    return tcf_fill_msg(net, a->skb, tp, a->kind_len, a->block, a->q, a->parent, n, netlink_cb(a->cb->skb)->portid,
                        a->cb->nlh->nlmsg_seq, NLM_F_MULTI, TC_MSG_NEW_FILTER, a->terse_dump, true);
}

// Dumps one chain; false means that it stopped early, with the position left in cb. args[0] is the
// index of the instance to resume at, args[1] is 0 until that instance's own message is out and
// then the walker's count plus 1, and args[2] is the walker's cookie.
static bool tcf_chain_dump(tcf_chain *chain, Qdisc *q, u32 parent, skbuff *skb, netlink_dump_context *cb,
                           long index_start, long *p_index, bool terse)
{
    net_namespace *net = sock_net(skb->sk);
    tcf_block *block = chain->block;
    const auto *tcm = static_cast<const tc_msg_header *>(nlmsg_data(cb->nlh));
    for (tcf_classifier *tp = tcf_get_next_proto(chain, nullptr, true); tp;
         tp = tcf_get_next_proto(chain, tp, true), (*p_index)++) {
        // The index runs on across the chains of one dump. Instances dropped by the priority and
        // protocol tests below are counted too, so the numbers stay the same from call to call
        // while the list does not change.
        if (*p_index < index_start)
            continue;
        if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
            continue;
        if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
            continue;
        // The later args words describe the instance at index_start, where the last call stopped.
        // Kept for a later instance, they would make its walk skip filters that were not sent.
        if (*p_index > index_start)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        // The instance's own message goes out before its filters. Setting args[1] to 1 records
        // that, so a resumed dump does not send it again.
        if (cb->args[1] == 0) {
            if (tcf_fill_node(net, skb, tp, block, q, parent, nullptr, netlink_cb(cb->skb)->portid,
                              cb->nlh->nlmsg_seq, NLM_F_MULTI, TC_MSG_NEW_FILTER, false, true) <= 0) {
                tcf_proto_put(tp, true, nullptr);
                return false;
            }
            cb->args[1] = 1;
        }
        if (!tp->ops->walk)
            continue;
        tcf_dump_args arg = {};
        arg.w.fn = tcf_node_dump;
        // Unsigned: a cursor at the top of its range wraps, never overflows.
        arg.w.skip = (int)((unsigned long)cb->args[1] - 1);
        arg.w.cookie = (unsigned long)cb->args[2];
        arg.skb = skb;
        arg.cb = cb;
        arg.block = block;
        arg.q = q;
        arg.parent = parent;
        arg.terse_dump = terse;
        arg.kind_len = strlen(tp->ops->kind);
        tp->ops->walk(tp, &arg.w, true);
        cb->args[2] = (long)arg.w.cookie;
        // A count of 3 is stored as 4, and the next call skips 4 - 1 = 3. A count of 0 is stored
        // as 1, which still marks the instance's own message as sent.
        cb->args[1] = arg.w.count + 1;
        if (arg.w.stop) {
            tcf_proto_put(tp, true, nullptr);
            return false;
        }
    }
    return true;
}

// The block a dump names, with a reference when named by index; q is left
// none for a shared block.
static tcf_block *tc_dump_block(net_namespace *net, const tc_msg_header *tcm, Qdisc **qp, u32 *parentp,
                                bool *by_index)
{
    *qp = nullptr;
    *by_index = false;
    if (tcm->tcm_ifindex == TC_IFINDEX_BLOCK) {
        tcf_block *block = tcf_block_refcnt_get(net, tcm->tcm_parent);
        *by_index = block != nullptr;
        return block;
    }
    // The device and qdisc are used without references. The configuration lock, which both dumps
    // assert, keeps them in place.
    net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
    if (!dev)
        return nullptr;
    const u32 parent = tcm->tcm_parent;
    Qdisc *q = parent ? qdisc_find_by_handle(dev, TC_H_MAJ(parent)) : dev->root_qdisc;
    if (!q)
        return nullptr;
    const qdisc_class_ops *cops = q->ops->class_ops;
    if (!cops || !cops->filter_block)
        return nullptr;
    unsigned long cl = 0;
    if (TC_H_MIN(parent)) {
        cl = cops->find(q, parent);
        if (cl == 0)
            return nullptr;
    }
    tcf_block *block = cops->filter_block(q, cl, nullptr);
    if (!block)
        return nullptr;
    *parentp = block->classid;
    // For a shared block q stays null, which makes the filter messages carry the block index
    // instead of a device and parent.
    if (!block->index)
        *qp = q;
    return block;
}

// Fills one buffer per call and is called again for the rest. A short header or an unknown block
// returns the present length, so the requester gets an empty dump and not an error.
int tc_dump_tfilter(skbuff *skb, netlink_dump_context *cb)
{
    ASSERT_RTNL();
    const nlmsg_header *nlh = cb->nlh;
    if (nlmsg_len(nlh) < (int)sizeof(tc_msg_header))
        return (int)skb->len;
    const netlink_attribute *tca[TC_ATTR_MAX + 1];
    int err = nla_parse_deprecated(tca, TC_ATTR_MAX, nlmsg_attrdata(nlh, sizeof(tc_msg_header)),
                                   nlmsg_attrlen(nlh, sizeof(tc_msg_header)), tcf_dump_policy.p, cb->extack);
    if (err)
        return err;
    bool terse = false;
    if (tca[TC_ATTR_DUMP_FLAGS]) {
        nla_bitfield32 bf;
        memcpy(&bf, nla_data(tca[TC_ATTR_DUMP_FLAGS]), sizeof(bf));
        terse = bf.value & TCA_DUMP_FLAGS_TERSE;
    }
    net_namespace *net = sock_net(skb->sk);
    const auto *tcm = static_cast<const tc_msg_header *>(nlmsg_data(nlh));
    Qdisc *q;
    u32 parent = 0;
    bool by_index;
    tcf_block *block = tc_dump_block(net, tcm, &q, &parent, &by_index);
    if (!block)
        return (int)skb->len;
    u32 wanted;
    const bool one_chain = dump_chain_wanted(tca[TC_ATTR_CHAIN], &wanted);
    const long index_start = cb->args[0];
    // Counts from 0 in each call and is advanced by tcf_chain_dump. If instances 0 to 2 are done
    // and instance 3 does not fit, it stops at 3, which is then the next call's index_start.
    long index = 0;
    err = 0;
    for (tcf_chain *chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        if (one_chain && wanted != chain->index)
            continue;
        if (!tcf_chain_dump(chain, q, parent, skb, cb, index_start, &index, terse)) {
            // tcf_get_next_chain would drop this reference on its next step, but the loop is left
            // before that.
            tcf_chain_put(chain);
            err = -EMSGSIZE;
            break;
        }
    }
    if (by_index)
        tcf_block_release_ref(block, true);
    // After a complete pass this equals the number of instances visited, so the next call passes
    // over them all, adds nothing and thereby ends the dump.
    cb->args[0] = index;
    // With an empty buffer not even one message fitted, and a length of 0 would look like a
    // finished dump. With data in the buffer a stop is normal and the next call goes on.
    if (skb->len == 0 && err)
        return err;
    return (int)skb->len;
}

// Chain requests.

static int tc_chain_tmplt_add(tcf_chain *chain, net_namespace *net, const netlink_attribute **tca,
                              netlink_ack_info *ack)
{
    if (!tca[TC_ATTR_KIND])
        return 0;
    char name[16] = {};
    if (nla_strlcpy(name, tca[TC_ATTR_KIND], sizeof(name)) >= sizeof(name)) {
        set_msg(ack, "Specified TC chain template name too long");
        return -EINVAL;
    }
    // A successful lookup holds the classifier's module. The chain keeps that reference together
    // with the template, so the failures after this point give it back with module_put.
    const tcf_classifier_ops *ops = tcf_proto_lookup_ops(name, true, ack);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    if (!ops->tmplt_create || !ops->tmplt_destroy || !ops->tmplt_dump) {
        set_msg(ack, "Chain templates are not supported with specified classifier");
        module_put(ops->owner);
        return -EOPNOTSUPP;
    }
    void *tmplt_priv = ops->tmplt_create(net, chain, tca, ack);
    if (IS_ERR(tmplt_priv)) {
        module_put(ops->owner);
        return (int)PTR_ERR(tmplt_priv);
    }
    chain->tmplt_ops = ops;
    chain->tmplt_priv = tmplt_priv;
    return 0;
}

// Creates, deletes or reads one chain. Under block->lock it decides whether the chain may be used
// and takes a reference; the rest runs after that lock is dropped and relies on the reference. The
// caller holds the configuration lock, hence the true passed to the helpers.
int tc_ctl_chain(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    if (n->nlmsg_type != TC_MSG_GET_CHAIN && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    int err;
replay:
    {
        const netlink_attribute *tca[TC_ATTR_MAX + 1];
        err = tc_parse_request(n, tca, ack);
        if (err < 0)
            return err;
        ASSERT_RTNL();
        auto *t = static_cast<tc_msg_header *>(nlmsg_data(n));
        u32 parent = t->tcm_parent;
        Qdisc *q = nullptr;
        tcf_block *block = nullptr;
        tcf_chain *chain;
        unsigned long cl = 0;
        u32 chain_index;

        err = tcf_qdisc_find(net, &q, &parent, t->tcm_ifindex, true, ack);
        if (err)
            return err;
        err = tcf_qdisc_cl_find(q, parent, &cl, ack);
        if (err)
            goto errout_block;
        block = tcf_block_find(net, q, parent, cl, t->tcm_ifindex, ack);
        if (IS_ERR(block)) {
            err = PTR_ERR(block);
            goto errout_block;
        }
        err = tc_chain_index(tca[TC_ATTR_CHAIN], &chain_index, ack);
        if (err)
            goto errout_block;

        // Makes the lookup, the checks and the change of refcnt one step, so the chain cannot
        // disappear or be created twice in between.
        mutex_lock(&block->lock);
        chain = tcf_chain_lookup(block, chain_index);
        if (n->nlmsg_type == TC_MSG_NEW_CHAIN) {
            if (chain) {
                // A chain that only actions refer to counts as absent for the user: a create
                // request takes it over, and the other requests report it as not found.
                if (!tcf_chain_held_by_acts_only(chain)) {
                    set_msg(ack, "Filter chain already exists");
                    err = -EEXIST;
                    goto errout_block_locked;
                }
                // A found chain needs a reference for this request. A chain from tcf_chain_create
                // already comes with the one that errout puts.
                chain->refcnt++;
            } else {
                if (!(n->nlmsg_flags & NLM_F_CREATE)) {
                    set_msg(ack, "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain");
                    err = -ENOENT;
                    goto errout_block_locked;
                }
                chain = tcf_chain_create(block, chain_index);
                if (!chain) {
                    set_msg(ack, "Failed to create filter chain");
                    err = -ENOMEM;
                    goto errout_block_locked;
                }
            }
            // The explicit reference.
            chain->refcnt++;
            // The extra reference keeps the chain alive without filters after errout has put the
            // request's own. tcf_chain_put_explicitly_created drops it.
            chain->explicitly_created = true;
        } else {
            if (!chain || tcf_chain_held_by_acts_only(chain)) {
                set_msg(ack, "Cannot find specified filter chain");
                err = -EINVAL;
                goto errout_block_locked;
            }
            chain->refcnt++;
        }
        mutex_unlock(&block->lock);

        switch (n->nlmsg_type) {
        case TC_MSG_NEW_CHAIN:
            err = tc_chain_tmplt_add(chain, net, tca, ack);
            if (err) {
                // Drops the explicit reference; errout then drops the request's own, so a chain
                // created just now does not outlive the failure.
                tcf_chain_put_explicitly_created(chain);
                goto errout;
            }
            (void)tc_chain_notify(chain, nullptr, 0, NLM_F_CREATE | NLM_F_EXCL, TC_MSG_NEW_CHAIN, false, ack);
            break;
        case TC_MSG_DEL_CHAIN:
            // The filters are announced while still in the chain, then flushed, and the explicit
            // reference goes last. The request's own reference keeps the chain valid until errout.
            tfilter_notify_chain(net, skb, block, q, parent, n, chain, TC_MSG_DEL_FILTER, true);
            tcf_chain_flush(chain, true);
            tcf_chain_put_explicitly_created(chain);
            break;
        case TC_MSG_GET_CHAIN:
            err = tc_chain_notify(chain, skb, n->nlmsg_seq, n->nlmsg_flags, n->nlmsg_type, true, ack);
            if (err < 0)
                set_msg(ack, "Failed to send chain notify message");
            break;
        default:
            set_msg(ack, "Unsupported message type");
            err = -EOPNOTSUPP;
            goto errout;
        }
    errout:
        tcf_chain_put(chain);
    errout_block:
        tcf_block_release(q, block, true);
        if (err == -EAGAIN)
            goto replay;
        return err;
    errout_block_locked:
        // Failures found under block->lock have taken no chain reference, so this path joins
        // behind the chain put.
        mutex_unlock(&block->lock);
        goto errout_block;
    }
}

// Writes one message per chain, with its template if it has one, and needs args[0] alone to
// resume. block->lock is held over the whole walk, which keeps the chains in the list without a
// reference on each.
int tc_dump_chain(skbuff *skb, netlink_dump_context *cb)
{
    ASSERT_RTNL();
    const nlmsg_header *nlh = cb->nlh;
    if (nlmsg_len(nlh) < (int)sizeof(tc_msg_header))
        return (int)skb->len;
    const netlink_attribute *tca[TC_ATTR_MAX + 1];
    int err = nla_parse_deprecated(tca, TC_ATTR_MAX, nlmsg_attrdata(nlh, sizeof(tc_msg_header)),
                                   nlmsg_attrlen(nlh, sizeof(tc_msg_header)), tc_msg_policy, cb->extack);
    if (err)
        return err;
    net_namespace *net = sock_net(skb->sk);
    const auto *tcm = static_cast<const tc_msg_header *>(nlmsg_data(nlh));
    Qdisc *q;
    u32 parent = 0;
    bool by_index;
    tcf_block *block = tc_dump_block(net, tcm, &q, &parent, &by_index);
    if (!block)
        return (int)skb->len;
    u32 wanted;
    const bool one_chain = dump_chain_wanted(tca[TC_ATTR_CHAIN], &wanted);
    const long index_start = cb->args[0];
    long index = 0;
    err = 0;
    mutex_lock(&block->lock);
    for (auto *chain : list_items(&block->chain_list, &tcf_chain::list)) {
        if (one_chain && wanted != chain->index)
            continue;
        if (index < index_start) {
            index++;
            continue;
        }
        if (tcf_chain_held_by_acts_only(chain))
            continue;
        err = tc_chain_fill_node(chain->tmplt_ops, chain->tmplt_priv, chain->index, net, skb, block,
                                 netlink_cb(cb->skb)->portid, nlh->nlmsg_seq, NLM_F_MULTI, TC_MSG_NEW_CHAIN);
        if (err <= 0)
            break;
        index++;
    }
    mutex_unlock(&block->lock);
    if (by_index)
        tcf_block_release_ref(block, true);
    cb->args[0] = index;
    // After a successful fill err holds a positive length, so only a negative value counts as a
    // failure here.
    if (skb->len == 0 && err < 0)
        return err;
    return (int)skb->len;
}
