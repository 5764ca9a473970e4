// Filter extensions: a filter's actions parsed from its attributes, run,
// dumped, counted and released; and qevents, which run a shared block's
// chain 0 on a packet a qdisc is about to act on.
#include <net/cls_exts.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/module.h>
#include <morvu/errno.h>
#include <morvu/err.h>

// Turns a filter's action attributes into an array of actions and dumps, counts, swaps and frees
// that array; the second half ties a qdisc to a shared block and runs packets through the block's
// filter chain. An exts has to be initialised before it is validated, since validation writes into
// the array allocated there. A qevent keeps its own pointer to the chain head, which the block
// updates through a callback and the packet path reads without a lock. A block index of zero marks
// a qevent as unused, and the qevent calls test for it before they touch the block.
static void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

int tcf_exts_init(tcf_exts *exts, net_namespace *net, int action, int police)
{
    exts->type = 0;
    exts->nr_actions = 0;
    exts->net = net;
    exts->action = action;
    exts->police = police;
    // The array starts zeroed, so a walk such as the one in tcf_exts_num_actions can stop at the
    // first null slot.
    exts->actions = static_cast<tcf_action **>(kcalloc(TCA_ACT_MAX_PRIO, sizeof(tcf_action *), GFP_KERNEL));
    return exts->actions ? 0 : -ENOMEM;
}

int tcf_exts_validate(net_namespace *net, tcf_classifier *tp, const netlink_attribute **tb,
                      const netlink_attribute *rate_tlv, tcf_exts *exts, bool ovr, bool rtnl_held,
                      netlink_ack_info *ack)
{
    // An attribute number of zero means the kind has no such attribute, so it is tested before it
    // indexes tb. The police form wins if both are present.
    if (exts->police && tb[exts->police]) {
        const tcf_action_kind_ops *ops = tc_action_load_ops("police", nullptr, rtnl_held, ack);
        if (IS_ERR(ops))
            return PTR_ERR(ops);
        int init_res = 0;
        tcf_action *act = tcf_action_init_1(net, tp, tb[exts->police], rate_tlv, "police", ovr, true, ops,
                                            &init_res, rtnl_held, ack);
        // Placed before the error check so that the reference taken by the ops load is dropped on
        // success and failure alike.
        module_put(ops->owner);
        if (IS_ERR(act))
            return PTR_ERR(act);
        act->type = exts->type = TCA_OLD_COMPAT;
        exts->actions[0] = act;
        exts->nr_actions = 1;
        // One slot longer than the maximum, so the list handed over ends in a null.
        tcf_action *one[TCA_ACT_MAX_PRIO + 1] = {act};
        tcf_idr_insert_many(one);
    } else if (exts->action && tb[exts->action]) {
        int init_res[TCA_ACT_MAX_PRIO] = {};
        size_t attr_size = 0;
        int err = tcf_action_init(net, tp, tb[exts->action], rate_tlv, nullptr, ovr, true, exts->actions, init_res,
                                  &attr_size, rtnl_held, ack);
        if (err < 0)
            return err;
        // A non-negative result is the number of actions stored, which the dump calls later test
        // for zero.
        exts->nr_actions = err;
    }
    return 0;
}

void tcf_exts_destroy(tcf_exts *exts)
{
    if (exts->actions) {
        (void)tcf_action_destroy(exts->actions, true);
        kfree(exts->actions);
    }
    exts->nr_actions = 0;
}

// Moves src into dst, then frees what dst held. After the call both structs point to the same
// array, which now belongs to dst, so src must not be destroyed.
void tcf_exts_change(tcf_exts *dst, tcf_exts *src)
{
    tcf_exts old = *dst;
    *dst = *src;
    tcf_exts_destroy(&old);
}

static tcf_action *tcf_exts_first_act(tcf_exts *exts)
{
    return exts->nr_actions ? exts->actions[0] : nullptr;
}

int tcf_exts_dump(skbuff *skb, tcf_exts *exts)
{
    if (!exts->action || !exts->nr_actions)
        return 0;
    netlink_attribute *nest;
    if (exts->type == TCA_OLD_COMPAT) {
        // An exts parsed from the police form goes back out under the police attribute. A kind
        // without one dumps nothing and still succeeds.
        if (!exts->police)
            return 0;
        tcf_action *act = tcf_exts_first_act(exts);
        nest = nla_nest_start(skb, exts->police);
        if (!nest)
            return -1;
        // The old form: the kind's own attributes without the list wrapping.
        if (!act || act->ops->dump(skb, act, 0, 0) < 0)
            goto fail;
        nla_nest_end(skb, nest);
        return 0;
    }
    nest = nla_nest_start(skb, exts->action);
    if (!nest)
        return -1;
    if (tcf_action_dump(skb, exts->actions, 0, 0, false) < 0)
        goto fail;
    nla_nest_end(skb, nest);
    return 0;
fail:
    // Cancelling trims the half-written nest, so the caller gets its message back as it was before
    // the call.
    nla_nest_cancel(skb, nest);
    return -1;
}

int tcf_exts_terse_dump(skbuff *skb, tcf_exts *exts)
{
    if (!exts->action || !exts->nr_actions)
        return 0;
    netlink_attribute *nest = nla_nest_start(skb, exts->action);
    if (!nest)
        return -1;
    if (tcf_action_dump(skb, exts->actions, 0, 0, true) < 0) {
        nla_nest_cancel(skb, nest);
        return -1;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int tcf_exts_dump_stats(skbuff *skb, tcf_exts *exts)
{
    // Only the first action's statistics are copied. With no actions nothing is written and the
    // result is 0.
    tcf_action *a = tcf_exts_first_act(exts);
    if (a && tcf_action_copy_stats(skb, a, 1) < 0)
        return -1;
    return 0;
}

// Counts flow entries rather than actions, matching tc_setup_one, which fills one entry per
// header-edit key. A header edit with 3 keys followed by one drop gives 4.
unsigned int tcf_exts_num_actions(const tcf_exts *exts)
{
    unsigned int n = 0;
    for (int i = 0; i < TCA_ACT_MAX_PRIO && exts->actions && exts->actions[i]; i++) {
        tcf_action *a = exts->actions[i];
        if (a->ops->id == TCA_ID_HEADER_EDIT)
            n += tcf_action_priv<tcf_header_edit_params>(a)->nkeys;
        else
            n++;
    }
    return n;
}

// Qevents.

static void tcf_qevent_head_change(tcf_classifier *tp_head, void *priv)
{
    // The release store pairs with the acquire load in tcf_qevent_handle, so a reader that sees
    // the new head also sees its contents.
    __atomic_store_n(static_cast<tcf_classifier **>(priv), tp_head, __ATOMIC_RELEASE);
}

int tcf_qevent_init(tcf_qevent *qe, Qdisc *sch, u32 binder_type, const netlink_attribute *block_index_attr,
                    netlink_ack_info *ack)
{
    // Without the attribute nothing is written, so qe has to arrive zeroed for the other calls to
    // see it as unused.
    if (!block_index_attr)
        return 0;
    const u32 block_index = nla_get_u32(block_index_attr);
    if (!block_index) {
        set_msg(ack, "Block number may not be zero");
        return -EINVAL;
    }
    qe->info.binder_type = binder_type;
    qe->info.chain_head_change = tcf_qevent_head_change;
    // Set before the block is fetched, because the callback writes through this pointer.
    qe->info.chain_head_change_priv = &qe->filter_chain;
    qe->info.block_index = block_index;
    return tcf_block_get_ext(&qe->block, sch, &qe->info, ack);
}

void tcf_qevent_destroy(tcf_qevent *qe, Qdisc *sch)
{
    if (qe->info.block_index)
        tcf_block_put_ext(qe->block, sch, &qe->info);
}

int tcf_qevent_validate_change(tcf_qevent *qe, const netlink_attribute *block_index_attr, netlink_ack_info *ack)
{
    if (!block_index_attr)
        return 0;
    const u32 block_index = nla_get_u32(block_index_attr);
    if (!block_index) {
        set_msg(ack, "Block number may not be zero");
        return -EINVAL;
    }
    // A qevent that was set up without a block holds index 0, so adding one later is refused here
    // too.
    if (block_index != qe->info.block_index) {
        set_msg(ack, "Change of blocks is not supported");
        return -EINVAL;
    }
    return 0;
}

// Returns the packet if the qdisc should go on with it, leaving *ret alone. A null return means
// the packet is gone and *ret says how.
skbuff *tcf_qevent_handle(tcf_qevent *qe, Qdisc *sch, skbuff *skb, skbuff **to_free, int *ret)
{
    if (!qe->info.block_index)
        return skb;
    tcf_classify_result res{};
    const tcf_classifier *head = __atomic_load_n(&qe->filter_chain, __ATOMIC_ACQUIRE);
    switch (tcf_classify(skb, head, &res, false)) {
    case TC_ACT_SHOT:
        qdisc_qstats_drop(sch);
        qdisc_free_list_push(skb, to_free);
        *ret = XMIT_BYPASS_FLAG;
        return nullptr;
    case TC_ACT_STOLEN:
    case TC_ACT_QUEUED:
    case TC_ACT_TRAP:
        qdisc_free_list_push(skb, to_free);
        *ret = XMIT_STOLEN_FLAG;
        return nullptr;
    // The redirect takes over the packet, so unlike the cases above it is not pushed on the free
    // list.
    case TC_ACT_REDIRECT:
        (void)skb_bpf_redirect_apply(skb);
        *ret = XMIT_STOLEN_FLAG;
        return nullptr;
    default:
        return skb;
    }
}

int tcf_qevent_dump(skbuff *skb, int attr_name, tcf_qevent *qe)
{
    if (!qe->info.block_index)
        return 0;
    return nla_put_u32(skb, attr_name, qe->info.block_index);
}
