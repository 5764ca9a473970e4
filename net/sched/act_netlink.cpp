// Action messages of routing netlink: actions made from attributes and
// written back, create, get, delete and flush requests, and the dump of a
// kind's table. Everything runs under the configuration lock; a module
// load drops and retakes it.
#include <net/act_api.h>
#include <net/gen_stats.h>
#include <net/pkt_sched.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/module.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>

// Turns routing netlink requests into work on actions. tc_action_request checks rights and header,
// then branches: creation goes through tcf_action_init, which finds the kinds, lets them build the
// actions and publishes the batch at once; get and delete look actions up by kind and index;
// delete with the root flag flushes a table. Replies and notices share one chain of writers, from
// tca_get_fill down to tcf_action_dump_1. Dumps enter at tc_action_dump, which passes flags and a
// time limit to the walker in cb->args and gets position and count back the same way.
static void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

static constexpr unsigned int TC_NOTIFY_SIZE = 3840;
static constexpr size_t TC_ACT_BASE_SIZE = 148;
static constexpr size_t TC_ACT_LIST_HDR_SIZE = 24;

// Builds one policy entry at compile time. valid is kept just for bitfields, where it names the
// bits a sender may set.
static constexpr nla_policy act_policy_of(u8 type, u16 len = 0, u32 valid = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    if (type == NLA_TYPE_BITFIELD32)
        p.bitfield32_valid = valid;
    return p;
}

// The position in the array is the attribute number, so entries cannot be moved or left out; an
// empty entry sets no type for its attribute.
static constexpr nla_policy tcf_action_policy[TCA_ACT_MAX + 1] = {
    {},
    act_policy_of(NLA_TYPE_STRING),
    act_policy_of(NLA_TYPE_NESTED),
    act_policy_of(NLA_TYPE_U32),
    {},
    {},
    act_policy_of(NLA_TYPE_BINARY, TCA_ACT_COOKIE_MAX),
    act_policy_of(NLA_TYPE_BITFIELD32, 0, TCA_ACT_FLAGS_NO_PERCPU_STATS),
    act_policy_of(NLA_TYPE_BITFIELD32, 0, TCA_ACT_HW_STATS_ANY),
    {},
    {},
};

// Finding an action by index: the index's length is checked by the finder,
// which names the fault.
static constexpr nla_policy tcf_action_find_policy[TCA_ACT_MAX + 1] = {
    {},
    act_policy_of(NLA_TYPE_STRING),
    act_policy_of(NLA_TYPE_NESTED),
    {},
    {},
    {},
    act_policy_of(NLA_TYPE_BINARY, TCA_ACT_COOKIE_MAX),
    act_policy_of(NLA_TYPE_BITFIELD32, 0, TCA_ACT_FLAGS_NO_PERCPU_STATS),
    act_policy_of(NLA_TYPE_BITFIELD32, 0, TCA_ACT_HW_STATS_ANY),
    {},
    {},
};

// Used by the dump alone; tc_action_request parses the same root attributes without a policy.
static constexpr nla_policy tcaa_policy[TCA_ROOT_MAX + 1] = {
    {},
    {},
    act_policy_of(NLA_TYPE_BITFIELD32, 0, TCA_FLAG_LARGE_DUMP_ON),
    {},
    act_policy_of(NLA_TYPE_U32),
};

static void module_put_ops(const tcf_action_kind_ops *ops) { module_put(ops->owner); }

// The members of a nest, without strict checks.
static int nla_parse_nested_any(const netlink_attribute **tb, int maxtype, const netlink_attribute *nla,
                                const nla_policy *policy, netlink_ack_info *ack)
{
    return nla_parse_deprecated(tb, maxtype, static_cast<const netlink_attribute *>(nla_data(nla)), nla_len(nla),
                                policy, ack);
}

// Sizes.

size_t tcf_action_fill_size(const tcf_action *a)
{
    // The cookie takes its bytes plus a 4-byte attribute header, rounded up to a multiple of 4: 5
    // bytes need 9 and so take 12. The sum sizes the notice buffer, and a figure that is too small
    // can make the later fill fail.
    size_t sz = TC_ACT_BASE_SIZE;
    const tcf_action_cookie *c = a->act_cookie;
    if (c)
        sz += (c->len + 4 + 3) & ~3u;
    if (a->ops->get_fill_size)
        sz += a->ops->get_fill_size(a);
    return sz;
}

// Writing.

int tcf_action_copy_stats(skbuff *skb, tcf_action *p, int compat_mode)
{
    // Compat mode writes the older attributes, and just for actions of type TCA_OLD_COMPAT; for
    // others it returns 0 with nothing written. Otherwise the figures go under TCA_ACT_STATS. A
    // failure gives -1.
    if (!p)
        return -1;
    gnet_dump_ctx d;
    int err;
    if (compat_mode) {
        if (p->type != TCA_OLD_COMPAT)
            return 0;
        err = gnet_stats_start_copy_compat(skb, 0, TC_ATTR_STATS, TC_ATTR_XSTATS, nullptr, &d, TC_ATTR_PAD);
    } else {
        err = gnet_stats_start_copy(skb, TCA_ACT_STATS, nullptr, &d, TCA_ACT_PAD);
    }
    if (err < 0)
        return -1;
    if (gnet_stats_copy_basic(nullptr, &d, p->cpu_bstats, &p->tcfa_bstats) < 0 ||
        gnet_stats_copy_basic_hw(nullptr, &d, p->cpu_bstats_hw, &p->tcfa_bstats_hw) < 0 ||
        gnet_stats_copy_rate_est(&d, &p->tcfa_rate_est) < 0 ||
        gnet_stats_copy_queue(&d, p->cpu_qstats, &p->tcfa_qstats, p->tcfa_qstats.qlen) < 0)
        return -1;
    if (gnet_stats_finish_copy(&d) < 0)
        return -1;
    return 0;
}

static int tcf_action_dump_terse(skbuff *skb, tcf_action *a, bool from_act)
{
    (void)from_act;
    if (nla_put(skb, TCA_ACT_KIND, (int)strlen(a->ops->kind) + 1, a->ops->kind))
        return -1;
    if (tcf_action_copy_stats(skb, a, 0))
        return -1;
    const tcf_action_cookie *c = a->act_cookie;
    if (c && nla_put(skb, TCA_ACT_COOKIE, (int)c->len, c->data))
        return -1;
    return 0;
}

int tcf_action_dump_1(skbuff *skb, tcf_action *a, int bind, int ref)
{
    // Remembered so that a failure below trims off the half-written action and leaves skb as it
    // was. The kind's dump must return more than 0 for success; 0 and negative values both end at
    // fail. A hw_stats of TCA_ACT_HW_STATS_ANY and flags of 0 are left out of the message.
    const unsigned int at = skb->len;
    netlink_attribute *nest;
    int err;
    if (tcf_action_dump_terse(skb, a, false))
        goto fail;
    if (a->hw_stats != TCA_ACT_HW_STATS_ANY) {
        const nla_bitfield32 bf = {a->hw_stats, TCA_ACT_HW_STATS_ANY};
        if (nla_put(skb, TCA_ACT_HW_STATS, sizeof(bf), &bf))
            goto fail;
    }
    if (a->used_hw_stats_valid) {
        const nla_bitfield32 bf = {a->used_hw_stats, TCA_ACT_HW_STATS_ANY};
        if (nla_put(skb, TCA_ACT_USED_HW_STATS, sizeof(bf), &bf))
            goto fail;
    }
    if (a->tcfa_flags) {
        const nla_bitfield32 bf = {a->tcfa_flags, a->tcfa_flags};
        if (nla_put(skb, TCA_ACT_FLAGS, sizeof(bf), &bf))
            goto fail;
    }
    nest = nla_nest_start(skb, TCA_ACT_OPTIONS);
    if (!nest)
        goto fail;
    err = a->ops->dump(skb, a, bind, ref);
    if (err > 0) {
        nla_nest_end(skb, nest);
        return err;
    }
fail:
    skb_trim(skb, at);
    return -1;
}

// Writes one nest per action, numbered from 1 in array order, the same numbering tcf_action_init
// reads. After an error the earlier nests are still in skb, so the caller has to cancel the
// message around them.
int tcf_action_dump(skbuff *skb, tcf_action **actions, int bind, int ref, bool terse)
{
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tcf_action *a = actions[i];
        netlink_attribute *nest = nla_nest_start(skb, i + 1);
        if (!nest)
            return -EINVAL;
        const int err = terse ? tcf_action_dump_terse(skb, a, false) : tcf_action_dump_1(skb, a, bind, ref);
        if (err < 0) {
            nla_nest_cancel(skb, nest);
            return err;
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

// Kinds and creation.

const tcf_action_kind_ops *tc_action_load_ops(const char *name, const netlink_attribute *nla, bool rtnl_held,
                                              netlink_ack_info *ack)
{
    // Holds 15 characters and the terminator. A longer name is refused and not cut, since a
    // shortened one could match another kind.
    char act_name[16];
    if (name) {
        if (strlcpy(act_name, name, sizeof(act_name)) >= sizeof(act_name)) {
            set_msg(ack, "TC action name too long");
            return ERR_PTR<const tcf_action_kind_ops>(-EINVAL);
        }
    } else {
        const netlink_attribute *tb[TCA_ACT_MAX + 1];
        int err = nla_parse_nested_any(tb, TCA_ACT_MAX, nla, tcf_action_policy, ack);
        if (err < 0)
            return ERR_PTR<const tcf_action_kind_ops>(err);
        if (!tb[TCA_ACT_KIND]) {
            set_msg(ack, "TC action kind must be specified");
            return ERR_PTR<const tcf_action_kind_ops>(-EINVAL);
        }
        if (nla_strlcpy(act_name, tb[TCA_ACT_KIND], sizeof(act_name)) >= sizeof(act_name)) {
            set_msg(ack, "TC action name too long");
            return ERR_PTR<const tcf_action_kind_ops>(-EINVAL);
        }
    }
    // A hit passes its module reference on to the caller.
    const tcf_action_kind_ops *ops = tc_lookup_action_n(act_name);
    if (ops)
        return ops;
    // The lock is dropped because loading a module may itself need it. State checked earlier can
    // change in that time, so even a successful load returns -EAGAIN, and the replay then finds
    // the kind without a load.
    if (rtnl_held)
        rtnl_unlock();
    (void)request_module("act_%s", act_name);
    if (rtnl_held)
        rtnl_lock();
    ops = tc_lookup_action_n(act_name);
    if (ops) {
        // Loaded meanwhile: the whole batch replays.
        module_put_ops(ops);
        return ERR_PTR<const tcf_action_kind_ops>(-EAGAIN);
    }
    set_msg(ack, "Failed to load TC action module");
    return ERR_PTR<const tcf_action_kind_ops>(-ENOENT);
}

static tcf_action_cookie *nla_memdup_cookie(const netlink_attribute **tb)
{
    auto *c = static_cast<tcf_action_cookie *>(kzalloc(sizeof(tcf_action_cookie), GFP_KERNEL));
    if (!c)
        return nullptr;
    const int len = nla_len(tb[TCA_ACT_COOKIE]);
    // A cookie of length 0 still gets one byte, so a null pointer here means a failed allocation.
    c->data = static_cast<u8 *>(kmalloc(len > 0 ? (size_t)len : 1, GFP_KERNEL));
    if (!c->data) {
        kfree(c);
        return nullptr;
    }
    memcpy(c->data, nla_data(tb[TCA_ACT_COOKIE]), (size_t)len);
    c->len = (u32)len;
    return c;
}

static void free_cookie(tcf_action_cookie *c)
{
    if (c) {
        kfree(c->data);
        kfree(c);
    }
}

// Gets one action from the kind's init. With a name, nla goes to init as it is; without one, nla
// is a nest from which options, cookie, flags and hardware setting are taken. Returns the action
// or an error pointer. *init_res is written on success, and 1 there means the action is new, which
// later decides who keeps its reference.
tcf_action *tcf_action_init_1(net_namespace *net, tcf_classifier *tp, const netlink_attribute *nla,
                              const netlink_attribute *est, const char *name, bool ovr, bool bind,
                              const tcf_action_kind_ops *ops, int *init_res, bool rtnl_held, netlink_ack_info *ack)
{
    tcf_action *a = nullptr;
    tcf_action_cookie *cookie = nullptr;
    u8 hw_stats = TCA_ACT_HW_STATS_ANY;
    int err;
    if (name) {
        err = ops->init(net, nla, est, &a, ovr, bind, rtnl_held, tp, 0, ack);
    } else {
        const netlink_attribute *tb[TCA_ACT_MAX + 1];
        err = nla_parse_nested_any(tb, TCA_ACT_MAX, nla, tcf_action_policy, ack);
        if (err < 0)
            return ERR_PTR<tcf_action>(err);
        if (tb[TCA_ACT_COOKIE]) {
            cookie = nla_memdup_cookie(tb);
            if (!cookie) {
                set_msg(ack, "No memory to generate TC cookie");
                return ERR_PTR<tcf_action>(-ENOMEM);
            }
        }
        u32 flags = 0;
        if (tb[TCA_ACT_HW_STATS]) {
            nla_bitfield32 bf;
            memcpy(&bf, nla_data(tb[TCA_ACT_HW_STATS]), sizeof(bf));
            hw_stats = (u8)bf.value;
        }
        if (tb[TCA_ACT_FLAGS]) {
            nla_bitfield32 bf;
            memcpy(&bf, nla_data(tb[TCA_ACT_FLAGS]), sizeof(bf));
            flags = bf.value;
        }
        err = ops->init(net, tb[TCA_ACT_OPTIONS], est, &a, ovr, bind, rtnl_held, tp, flags, ack);
    }
    // The cookie still belongs to this function, as it goes to the action after init has
    // succeeded.
    if (err < 0) {
        free_cookie(cookie);
        return ERR_PTR<tcf_action>(err);
    }
    *init_res = err;
    if (!name) {
        tcf_set_action_cookie(&a->act_cookie, cookie);
        a->hw_stats = hw_stats;
    }
    return a;
}

// Works in two passes: the first finds the kinds, where a module load can force a replay while no
// action exists yet, the second builds the actions. Returns how many were built, 0 for an empty
// nest, or a negative error. *attr_size is written on success alone.
int tcf_action_init(net_namespace *net, tcf_classifier *tp, const netlink_attribute *nla,
                    const netlink_attribute *est, const char *name, bool ovr, bool bind, tcf_action **actions,
                    int init_res[], size_t *attr_size, bool rtnl_held, netlink_ack_info *ack)
{
    const tcf_action_kind_ops *ops[TCA_ACT_MAX_PRIO] = {};
    const netlink_attribute *tb[TCA_ACT_MAX_PRIO + 1];
    size_t sz = 0;
    int err = nla_parse_nested_any(tb, TCA_ACT_MAX_PRIO, nla, nullptr, ack);
    if (err < 0)
        return err;
    int i;
    for (i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        const tcf_action_kind_ops *o = tc_action_load_ops(name, tb[i], rtnl_held, ack);
        if (IS_ERR(o)) {
            err = PTR_ERR(o);
            goto err_mod;
        }
        ops[i - 1] = o;
    }
    for (i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        tcf_action *act = tcf_action_init_1(net, tp, tb[i], est, name, ovr, bind, ops[i - 1], &init_res[i - 1],
                                            rtnl_held, ack);
        if (IS_ERR(act)) {
            err = PTR_ERR(act);
            goto err;
        }
        sz += tcf_action_fill_size(act);
        actions[i - 1] = act;
    }
    // Published together after the last one was built. Until now the new actions' indexes hold
    // placeholders, so a failure in the middle can be rolled back before a lookup could find one
    // of them.
    tcf_idr_insert_many(actions);
    *attr_size = TC_ACT_LIST_HDR_SIZE + sz;
    // i stopped one past the last attribute: after three actions it is 4, and the result is 3.
    err = i - 1;
    goto err_mod;
err:
    (void)tcf_action_destroy(actions, bind);
err_mod:
    // Runs on success as well, since these references were needed just while the actions were
    // being built. ops starts all null, so an early stop puts exactly what was taken.
    for (i = 0; i < TCA_ACT_MAX_PRIO; i++)
        if (ops[i])
            module_put_ops(ops[i]);
    return err;
}

// Messages.

static int tca_get_fill(skbuff *skb, tcf_action **actions, u32 portid, u32 seq, u16 flags, int event, int bind,
                        int ref)
{
    // The message length is known at the end, as the distance from this point to the new tail.
    // Returns the buffer's length, or -1 with the message taken out again. bind and ref are passed
    // through to the kind's dump.
    u8 *const b = skb->tail;
    nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tc_action_msg_header), flags);
    if (!nlh)
        return -1;
    auto *t = static_cast<tc_action_msg_header *>(nlmsg_data(nlh));
    *t = {};
    netlink_attribute *nest = nla_nest_start(skb, TCA_ACT_TAB);
    if (!nest || tcf_action_dump(skb, actions, bind, ref, false) < 0)
        goto out;
    nla_nest_end(skb, nest);
    nlh->nlmsg_len = (u32)(skb->tail - b);
    return (int)skb->len;
out:
    nlmsg_cancel(skb, nlh);
    return -1;
}

static u32 request_portid(skbuff *skb) { return netlink_cb(skb)->portid; }

static int tcf_add_notify(net_namespace *net, nlmsg_header *n, tcf_action **actions, u32 portid, size_t attr_size,
                          netlink_ack_info *ack)
{
    // The larger of the two sizes is taken, so that a long batch with big options gets the room
    // tcf_action_fill_size asked for.
    skbuff *skb = alloc_skb((unsigned int)(attr_size > TC_NOTIFY_SIZE ? attr_size : TC_NOTIFY_SIZE), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, n->nlmsg_flags, TC_MSG_NEW_ACTION, 0, 0) <= 0) {
        set_msg(ack, "Failed to fill netlink attributes while adding TC action");
        kfree_skb(skb);
        return -EINVAL;
    }
    const int err = rtnl_group_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    // A positive result of the send is success too, and a request answers 0.
    return err > 0 ? 0 : err;
}

static int tcf_action_add(net_namespace *net, const netlink_attribute *nla, nlmsg_header *n, u32 portid, bool ovr,
                          netlink_ack_info *ack)
{
    tcf_action *actions[TCA_ACT_MAX_PRIO] = {};
    int init_res[TCA_ACT_MAX_PRIO] = {};
    size_t attr_size = 0;
    int ret = 0;
    // -EAGAIN means that a module was loaded or that an index was busy in another request; the
    // same attributes are then worked through from the start. After TCA_ACT_MAX_REPLAY rounds the
    // error goes back to the sender.
    for (int loop = 0; loop < TCA_ACT_MAX_REPLAY; loop++) {
        ret = tcf_action_init(net, nullptr, nla, nullptr, nullptr, ovr, false, actions, init_res, &attr_size, true,
                              ack);
        if (ret != -EAGAIN)
            break;
    }
    if (ret < 0)
        return ret;
    ret = tcf_add_notify(net, n, actions, portid, attr_size, ack);
    // New actions keep their creation reference as the table's.
    for (int i = 0; i < TCA_ACT_MAX_PRIO; i++) {
        // For an action that existed before, init took an extra reference that ends here. With
        // init_res 1 and 0, the first action keeps its single reference for the table, while the
        // second goes back to the count it had before the request.
        if (actions[i] && init_res[i] != 1)
            (void)tcf_idr_release(actions[i], false);
    }
    return ret;
}

// Returns the action with the reference its kind's lookup took, or an error pointer. Note that
// lookup answers 0 for not found. The index length is tested by hand because nla_get_u32 reads
// four bytes whatever the attribute holds.
static tcf_action *tcf_action_get_1(net_namespace *net, const netlink_attribute *nla, netlink_ack_info *ack)
{
    const netlink_attribute *tb[TCA_ACT_MAX + 1];
    int err = nla_parse_nested_any(tb, TCA_ACT_MAX, nla, tcf_action_find_policy, ack);
    if (err < 0)
        return ERR_PTR<tcf_action>(err);
    if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < 4) {
        set_msg(ack, "Invalid TC action index value");
        return ERR_PTR<tcf_action>(-EINVAL);
    }
    const u32 index = nla_get_u32(tb[TCA_ACT_INDEX]);
    const tcf_action_kind_ops *ops = tc_lookup_action(tb[TCA_ACT_KIND]);
    if (!ops) {
        set_msg(ack, "Specified TC action kind not found");
        return ERR_PTR<tcf_action>(-EINVAL);
    }
    tcf_action *a = nullptr;
    if (ops->lookup(net, &a, index) == 0) {
        module_put_ops(ops);
        set_msg(ack, "TC action with specified index not found");
        return ERR_PTR<tcf_action>(-ENOENT);
    }
    // The kind can be let go here, as a found action has a module reference of its own, put when
    // the action is freed.
    module_put_ops(ops);
    return a;
}

// Two references per action matter: the one the lookup took, held by the array, and the table's
// own. The first is dropped by __tcf_action_put, the second under the table lock. Actions are
// handled one by one, so those ahead of a failing one stay deleted.
static int tcf_del_notify_and_delete(net_namespace *net, nlmsg_header *n, tcf_action **actions, u32 portid,
                                     size_t attr_size, netlink_ack_info *ack)
{
    const size_t want = TC_ACT_LIST_HDR_SIZE + attr_size;
    skbuff *skb = alloc_skb((unsigned int)(want > TC_NOTIFY_SIZE ? want : TC_NOTIFY_SIZE), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // Written before the deletion, because afterwards there may be no action left to describe, and
    // sent after the deletion has succeeded.
    if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, TC_MSG_DEL_ACTION, 0, 2) <= 0) {
        set_msg(ack, "Failed to fill netlink TC action attributes");
        kfree_skb(skb);
        return -EINVAL;
    }
    for (int i = 0; i < TCA_ACT_MAX_PRIO && actions[i]; i++) {
        tcf_action *a = actions[i];
        // Saved because the put below may free a; the action is then looked up again by its index.
        const tcf_action_kind_ops *ops = a->ops;
        tcf_idrinfo *idrinfo = a->idrinfo;
        const u32 index = a->tcfa_index;
        actions[i] = nullptr;
        int err = 0;
        // A result of 1 means the table's reference had already been dropped elsewhere and this
        // was the last one, so nothing is left to delete.
        if (__tcf_action_put(a, false)) {
            module_put_ops(ops);
        } else {
            mutex_lock(&idrinfo->lock);
            auto *p = static_cast<tcf_action *>(idr_find(&idrinfo->action_idr, index));
            // Between the put and this lock the index may have been emptied or claimed by a new
            // creation, which gives -ENOENT, or the action bound to a filter, which gives -EPERM.
            // If other holders remain, their last put takes the action out of the table.
            if (IS_ERR_OR_NULL(p)) {
                err = -ENOENT;
            } else if (atomic_read(&p->tcfa_bindcnt) > 0) {
                err = -EPERM;
            } else if (refcount_dec_and_test(&p->tcfa_refcnt)) {
                // The last reference went under the lock.
                void *gone = idr_remove(&idrinfo->action_idr, p->tcfa_index);
                WARN_ON(gone != p);
                mutex_unlock(&idrinfo->lock);
                tcf_action_free(p);
                module_put_ops(ops);
                continue;
            }
            mutex_unlock(&idrinfo->lock);
        }
        if (err) {
            set_msg(ack, "Failed to delete TC action");
            kfree_skb(skb);
            // Slots up to this one are null already, so this returns the lookup references of the
            // actions not yet reached.
            tcf_action_put_many(actions);
            return err;
        }
    }
    const int err = rtnl_group_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

// Empties one kind's table. The message is begun before the walk because the walker deletes and
// writes its count into it in one go. If the walk returns 0 or an error, no notice is sent and
// that value is the answer.
static int tca_action_flush(net_namespace *net, const netlink_attribute *nla, nlmsg_header *n, u32 portid,
                            netlink_ack_info *ack)
{
    skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    const netlink_attribute *tb[TCA_ACT_MAX + 1];
    int err = nla_parse_nested_any(tb, TCA_ACT_MAX, nla, tcf_action_policy, ack);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    const tcf_action_kind_ops *ops = tc_lookup_action(tb[TCA_ACT_KIND]);
    if (!ops) {
        set_msg(ack, "Cannot flush unknown TC action");
        kfree_skb(skb);
        return -EINVAL;
    }
    u8 *const b = skb->tail;
    nlmsg_header *nlh = nlmsg_put(skb, portid, n->nlmsg_seq, TC_MSG_DEL_ACTION, sizeof(tc_action_msg_header), 0);
    netlink_attribute *nest;
    netlink_dump_context dcb{};
    if (!nlh) {
        set_msg(ack, "Failed to create TC action flush notification");
        err = -EINVAL;
        goto out;
    }
    *static_cast<tc_action_msg_header *>(nlmsg_data(nlh)) = {};
    nest = nla_nest_start(skb, TCA_ACT_TAB);
    if (!nest) {
        set_msg(ack, "Failed to add new netlink message");
        err = -EINVAL;
        goto out;
    }
    err = ops->walk(net, skb, &dcb, TC_MSG_DEL_ACTION, ops, ack);
    if (err <= 0) {
        nla_nest_cancel(skb, nest);
        goto out;
    }
    nla_nest_end(skb, nest);
    nlh->nlmsg_len = (u32)(skb->tail - b);
    nlh->nlmsg_flags |= NLM_F_ROOT;
    module_put_ops(ops);
    err = rtnl_group_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    if (err > 0)
        err = 0;
    // The actions are gone by now, so an error here concerns the notice and not the flush.
    if (err < 0)
        set_msg(ack, "Failed to send TC action flush notification");
    return err;
out:
    module_put_ops(ops);
    kfree_skb(skb);
    return err;
}

// Get and delete share the lookup: every action has to be found before anything is written or
// removed. Delete with NLM_F_ROOT takes the flush path instead and reads just the first nest, for
// its kind.
static int tca_action_gd(net_namespace *net, const netlink_attribute *nla, nlmsg_header *n, u32 portid, int event,
                         netlink_ack_info *ack)
{
    const netlink_attribute *tb[TCA_ACT_MAX_PRIO + 1];
    int ret = nla_parse_nested_any(tb, TCA_ACT_MAX_PRIO, nla, nullptr, ack);
    if (ret < 0)
        return ret;
    if (event == TC_MSG_DEL_ACTION && (n->nlmsg_flags & NLM_F_ROOT)) {
        if (tb[1])
            return tca_action_flush(net, tb[1], n, portid, ack);
        set_msg(ack, "Invalid netlink attributes while flushing TC action");
        return -EINVAL;
    }
    tcf_action *actions[TCA_ACT_MAX_PRIO] = {};
    size_t attr_size = 0;
    for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        tcf_action *a = tcf_action_get_1(net, tb[i], ack);
        if (IS_ERR(a)) {
            ret = PTR_ERR(a);
            // One miss fails the whole request, so the actions found so far are given back.
            tcf_action_put_many(actions);
            return ret;
        }
        actions[i - 1] = a;
        attr_size += tcf_action_fill_size(a);
    }
    if (event == TC_MSG_GET_ACTION) {
        skbuff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
        if (!skb) {
            tcf_action_put_many(actions);
            return -ENOBUFS;
        }
        if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, event, 0, 1) <= 0) {
            set_msg(ack, "Failed to fill netlink attributes while adding TC action");
            kfree_skb(skb);
            tcf_action_put_many(actions);
            return -EINVAL;
        }
        ret = rtnl_unicast(skb, net, portid);
        tcf_action_put_many(actions);
        return ret;
    }
    return tcf_del_notify_and_delete(net, n, actions, portid, attr_size, ack);
}

// Handles the three action messages. Reading needs no privilege, while creating and deleting need
// CAP_NET_ADMIN. The header length is tested before parsing, since the attributes are located by
// skipping that header.
int tc_action_request(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    if (n->nlmsg_type != TC_MSG_GET_ACTION && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if (nlmsg_len(n) < (int)sizeof(tc_action_msg_header)) {
        set_msg(ack, "Invalid header length");
        return -EINVAL;
    }
    const netlink_attribute *tca[TCA_ROOT_MAX + 1];
    int ret = nla_parse_deprecated(tca, TCA_ROOT_MAX, nlmsg_attrdata(n, sizeof(tc_action_msg_header)),
                                   nlmsg_attrlen(n, sizeof(tc_action_msg_header)), nullptr, ack);
    if (ret < 0)
        return ret;
    if (!tca[TCA_ACT_TAB]) {
        set_msg(ack, "Netlink action attributes missing");
        return -EINVAL;
    }
    const u32 portid = request_portid(skb);
    switch (n->nlmsg_type) {
    case TC_MSG_NEW_ACTION:
        return tcf_action_add(net, tca[TCA_ACT_TAB], n, portid, n->nlmsg_flags & NLM_F_REPLACE, ack);
    case TC_MSG_DEL_ACTION:
    case TC_MSG_GET_ACTION:
        return tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, n->nlmsg_type, ack);
    default:
        return -EINVAL;
    }
}

// The dump of one kind's table.

static const netlink_attribute *find_dump_kind(const netlink_attribute **tca)
{
    // The kind sits two nests down: the action table, its first entry, then the kind attribute. A
    // level that is absent or does not parse gives null. The result points into the request, so it
    // is good for as long as that message is.
    const netlink_attribute *tb1 = tca[TCA_ACT_TAB];
    if (!tb1)
        return nullptr;
    const netlink_attribute *tb[TCA_ACT_MAX_PRIO + 1];
    if (nla_parse_nested_any(tb, TCA_ACT_MAX_PRIO, tb1, nullptr, nullptr) < 0 || !tb[1])
        return nullptr;
    const netlink_attribute *tb2[TCA_ACT_MAX + 1];
    if (nla_parse_nested_any(tb2, TCA_ACT_MAX, tb[1], tcf_action_policy, nullptr) < 0)
        return nullptr;
    return tb2[TCA_ACT_KIND];
}

// Netlink calls this again until a round adds nothing. A round parses the request anew and sets
// args[2] to the flags and args[3] to the oldest time of use wanted. args[0], the walker's
// position, is kept from the round before, and args[1] brings back the count. A missing or unknown
// kind ends the dump with 0 and no error.
int tc_action_dump(skbuff *skb, netlink_dump_context *cb)
{
    net_namespace *net = sock_net(skb->sk);
    const nlmsg_header *rn = cb->nlh;
    if (nlmsg_len(rn) < (int)sizeof(tc_action_msg_header)) {
        set_msg(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    const netlink_attribute *tb[TCA_ROOT_MAX + 1];
    int ret = nla_parse_deprecated(tb, TCA_ROOT_MAX, nlmsg_attrdata(rn, sizeof(tc_action_msg_header)),
                                   nlmsg_attrlen(rn, sizeof(tc_action_msg_header)), tcaa_policy, cb->extack);
    if (ret < 0)
        return ret;
    const netlink_attribute *kind = find_dump_kind(tb);
    if (!kind) {
        pr_info("tc_dump_action: action bad kind\n");
        return 0;
    }
    const tcf_action_kind_ops *a_o = tc_lookup_action(kind);
    if (!a_o)
        return 0;
    cb->args[2] = 0;
    if (tb[TCA_ROOT_FLAGS]) {
        nla_bitfield32 bf;
        memcpy(&bf, nla_data(tb[TCA_ROOT_FLAGS]), sizeof(bf));
        cb->args[2] = (long)bf.value;
    }
    cb->args[3] = 0;
    if (tb[TCA_ROOT_TIME_DELTA]) {
        const u32 msecs = nla_get_u32(tb[TCA_ROOT_TIME_DELTA]);
        // Turns an age into a point in time: at jiffies 10000 with 1000 ticks per second, 2000 ms
        // gives 8000, and the walker passes over actions last used before that.
        cb->args[3] = (long)(jiffies - msecs_to_jiffies(msecs));
    }
    u8 *const b = skb->tail;
    nlmsg_header *nlh = nlmsg_put(skb, netlink_cb(cb->skb)->portid, rn->nlmsg_seq, rn->nlmsg_type,
                                  sizeof(tc_action_msg_header), 0);
    netlink_attribute *count_attr, *nest;
    if (!nlh)
        goto out_module_put;
    *static_cast<tc_action_msg_header *>(nlmsg_data(nlh)) = {};
    // Keeps a place ahead of the table for a count that is known after the walk.
    count_attr = nla_reserve(skb, TCA_ROOT_COUNT, sizeof(u32));
    if (!count_attr)
        goto out_module_put;
    nest = nla_nest_start(skb, TCA_ACT_TAB);
    if (!nest)
        goto out_module_put;
    ret = a_o->walk(net, skb, cb, TC_MSG_GET_ACTION, a_o, nullptr);
    if (ret < 0)
        goto out_module_put;
    if (ret > 0) {
        nla_nest_end(skb, nest);
        ret = (int)skb->len;
        const u32 count = (u32)cb->args[1];
        memcpy(nla_data(count_attr), &count, sizeof(count));
        cb->args[1] = 0;
    } else {
        // An empty round takes its header out again, so skb goes back to its earlier length. For a
        // fresh buffer that is 0, which tells netlink that the dump is finished.
        skb_trim(skb, (unsigned int)(b - skb->data));
    }
    nlh->nlmsg_len = (u32)(skb->tail - b);
    if (netlink_cb(cb->skb)->portid && ret)
        nlh->nlmsg_flags |= NLM_F_MULTI;
    module_put_ops(a_o);
    return (int)skb->len;
out_module_put:
    module_put_ops(a_o);
    skb_trim(skb, (unsigned int)(b - skb->data));
    return (int)skb->len;
}

// The standard walk of kinds that keep their actions in a table.

static int tcf_dump_walker(tcf_idrinfo *idrinfo, skbuff *skb, netlink_dump_context *cb)
{
    // Returns the number of actions written. index is a position in the table, not an action's own
    // index: it also counts placeholders and entries filtered out by time, so that the next round
    // can skip the same stretch. n_i counts nests. The table lock is held for the whole round,
    // which keeps entries from being removed while they are written.
    int err = 0, index = -1, s_i = 0, n_i = 0;
    const u32 act_flags = (u32)cb->args[2];
    const unsigned long jiffy_since = (unsigned long)cb->args[3];
    mutex_lock(&idrinfo->lock);
    s_i = (int)cb->args[0];
    unsigned long id = 0;
    for (;;) {
        auto *p = static_cast<tcf_action *>(idr_get_next_ul(&idrinfo->action_idr, &id));
        if (!p)
            break;
        // Stepped on before the continue statements, or the search would return the same entry for
        // ever.
        id++;
        index++;
        if (IS_ERR(p))
            continue;
        if (index < s_i)
            continue;
        if (jiffy_since && time_after((unsigned long)jiffy_since, (unsigned long)p->tcfa_tm.lastuse))
            continue;
        netlink_attribute *nest = nla_nest_start(skb, n_i);
        if (!nest) {
            // The entry did not fit, so it is taken out of the count and the next round starts
            // with it: if position 5 fails, index falls to 4 and args[0] becomes 5. A failure at
            // position 0 leaves index at -1 and args[0] untouched.
            index--;
            goto nla_put_failure;
        }
        err = tcf_action_dump_1(skb, p, 0, 0);
        if (err < 0) {
            index--;
            nla_nest_cancel(skb, nest);
            goto done;
        }
        nla_nest_end(skb, nest);
        n_i++;
        // Without the large-dump flag a round ends after TCA_ACT_MAX_PRIO actions. With it, a
        // round goes on until skb is full, and args[1] reports how many there are.
        if (!(act_flags & TCA_FLAG_LARGE_DUMP_ON) && n_i >= TCA_ACT_MAX_PRIO)
            goto done;
    }
done:
    if (index >= 0)
        cb->args[0] = index + 1;
    mutex_unlock(&idrinfo->lock);
    if (n_i && (act_flags & TCA_FLAG_LARGE_DUMP_ON))
        cb->args[1] = n_i;
    return n_i;
nla_put_failure:
    goto done;
}

static int tcf_del_walker(tcf_idrinfo *idrinfo, skbuff *skb, const tcf_action_kind_ops *ops,
                          netlink_ack_info *ack)
{
    // Drops the table's reference on one action after another and writes the kind and their number
    // to skb. An action with other holders is counted too, but leaves the table when the last of
    // them lets go.
    netlink_attribute *nest = nla_nest_start(skb, 0);
    if (!nest)
        return -EINVAL;
    if (nla_put(skb, TCA_ACT_KIND, (int)strlen(ops->kind) + 1, ops->kind)) {
        nla_nest_cancel(skb, nest);
        return -EINVAL;
    }
    int n_i = 0;
    bool bound_seen = false;
    // Held over the whole walk, which is why counts are dropped by hand below: __tcf_action_put
    // would try to take this lock again for the last reference.
    mutex_lock(&idrinfo->lock);
    unsigned long id = 0;
    for (;;) {
        auto *p = static_cast<tcf_action *>(idr_get_next_ul(&idrinfo->action_idr, &id));
        if (!p)
            break;
        id++;
        if (IS_ERR(p))
            continue;
        if (atomic_read(&p->tcfa_bindcnt) > 0) {
            bound_seen = true;
            break;
        }
        // The table lock is held: the last reference frees in place.
        if (refcount_dec_and_test(&p->tcfa_refcnt)) {
            (void)idr_remove(&idrinfo->action_idr, p->tcfa_index);
            tcf_action_free(p);
            // tca_action_flush holds a module reference of its own during the walk, so the kind's
            // code stays in place.
            module_put_ops(ops);
        }
        n_i++;
    }
    mutex_unlock(&idrinfo->lock);
    if (bound_seen) {
        // A partial flush is a success with a message: if the fourth of five actions is bound,
        // three are let go and the count says 3. If the first is bound, nothing was done and the
        // answer is -EPERM.
        if (n_i) {
            set_msg(ack, "Unable to flush all TC actions");
        } else {
            nla_nest_cancel(skb, nest);
            return -EPERM;
        }
    }
    if (nla_put_u32(skb, TCA_FCNT, (u32)n_i)) {
        nla_nest_cancel(skb, nest);
        return -EINVAL;
    }
    nla_nest_end(skb, nest);
    return n_i;
}

int tcf_generic_walker(tcf_action_net *tn, skbuff *skb, netlink_dump_context *cb, int type,
                       const tcf_action_kind_ops *ops, netlink_ack_info *ack)
{
    // type picks flush or dump. tc_action_dump passes a null ack, which set_msg accepts.
    tcf_idrinfo *idrinfo = tn->idrinfo;
    if (type == TC_MSG_DEL_ACTION)
        return tcf_del_walker(idrinfo, skb, ops, ack);
    if (type == TC_MSG_GET_ACTION)
        return tcf_dump_walker(idrinfo, skb, cb);
    pr_warn("tcf_generic_walker: unknown command %d\n", type);
    set_msg(ack, "tcf_generic_walker: unknown command");
    return -EINVAL;
}

int tc_action_init()
{
    // One handler serves the three types. Get alone also has a dump function, for requests that
    // ask for a whole table instead of single actions.
    rtnl_register_builtin(0, TC_MSG_NEW_ACTION, tc_action_request, nullptr, 0);
    rtnl_register_builtin(0, TC_MSG_DEL_ACTION, tc_action_request, nullptr, 0);
    rtnl_register_builtin(0, TC_MSG_GET_ACTION, tc_action_request, tc_action_dump, 0);
    return 0;
}
