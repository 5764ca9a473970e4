// The test image's action kind "ktact", so that action requests reach a
// kind end to end: its options give the verdict (attribute 1) and the
// index (attribute 2); it keeps its actions in its own table and walks it
// with the common walker. It never enters the product image.
#include <net/act_api.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <morvu/init.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

namespace {

// Turns action requests into stored verdicts: whatever a packet holds, the action returns the
// verdict it was given. Actions live in one table per network namespace, which ktact_tn finds
// through ktact_net_id, so the kind must be registered before a table is looked up. A request has
// its options parsed, its verdict checked and its index found or reserved; only then is an action
// created or an existing one given the new verdict.
constinit unsigned int ktact_net_id = 0;
constinit tcf_action_kind_ops ktact_ops;

tcf_action_net *ktact_tn(net_namespace *net) { return static_cast<tcf_action_net *>(net_generic(net, ktact_net_id)); }

int ktact_act(skbuff *, const tcf_action *a, tcf_classify_result *) { return a->tcfa_action; }

int ktact_dump(skbuff *skb, tcf_action *a, int, int)
{
    // ktact_init reads the same attribute numbers and widths, so both must change together.
    if (nla_put_u32(skb, 1, (u32)a->tcfa_action) || nla_put_u32(skb, 2, a->tcfa_index))
        return -1;
    return (int)skb->len;
}

int ktact_lookup(net_namespace *net, tcf_action **a, u32 index) { return tcf_idr_search(ktact_tn(net), a, index); }

int ktact_init(net_namespace *net, const netlink_attribute *nla, const netlink_attribute *est, tcf_action **a,
               bool ovr, bool bind, bool, tcf_classifier *tp, u32 flags, netlink_ack_info *ack)
{
    int verdict = TC_ACT_OK;
    u32 index = 0;
    if (nla) {
        const netlink_attribute *tb[3];
        const int err = nla_parse_deprecated(tb, 2, static_cast<const netlink_attribute *>(nla_data(nla)),
                                             nla_len(nla), nullptr, ack);
        if (err < 0)
            return err;
        // A value shorter than four bytes is ignored, leaving the verdict at TC_ACT_OK; the index
        // below likewise stays 0.
        if (tb[1] && nla_len(tb[1]) >= 4)
            verdict = (int)nla_get_u32(tb[1]);
        if (tb[2] && nla_len(tb[2]) >= 4)
            index = nla_get_u32(tb[2]);
    }
    tcf_chain *chain = nullptr;
    // A verdict that jumps to a chain yields a chain reference here. Once this succeeds, each exit
    // either hands chain to the action or drops it at put_chain.
    int err = tcf_action_check_ctrlact(verdict, tp, &chain, ack);
    if (err)
        return err;
    tcf_action_net *tn = ktact_tn(net);
    int ret = tcf_idr_check_alloc(tn, &index, a, bind);
    if (ret < 0)
        goto put_chain;
    if (ret == 1) {
        if (bind)
            goto put_chain;
        // The search took a reference on the action it found, which has to be given back when
        // replacing was not asked for.
        if (!ovr) {
            (void)tcf_idr_release(*a, bind);
            ret = -EEXIST;
            goto put_chain;
        }
        ret = 0;
    } else {
        ret = tcf_idr_create_from_flags(tn, index, est, a, &ktact_ops, bind, flags);
        if (ret) {
            // The index is only reserved at this point; without the cleanup it would stay taken
            // with no action behind it.
            tcf_idr_cleanup(tn, index);
            goto put_chain;
        }
        ret = 1;
    }
    // The action takes over chain and gives back the one it held before, if any, whose reference
    // is dropped here.
    if (tcf_chain *old = tcf_action_set_ctrlact(*a, verdict, chain))
        tcf_chain_put_by_act(old);
    return ret;
put_chain:
    if (chain)
        tcf_chain_put_by_act(chain);
    return ret;
}

int ktact_walk(net_namespace *net, skbuff *skb, netlink_dump_context *cb, int type, const tcf_action_kind_ops *ops,
               netlink_ack_info *ack)
{
    return tcf_generic_walker(ktact_tn(net), skb, cb, type, ops, ack);
}

int ktact_net_init(net_namespace *net) { return tcf_idrinfo_init(ktact_tn(net), &ktact_ops, net); }
void ktact_net_exit(net_namespace *net) { tcf_idrinfo_destroy(&ktact_ops, ktact_tn(net)->idrinfo); }
constinit pernet_ops ktact_net_ops = {
    .init = ktact_net_init, .exit = ktact_net_exit, .id = &ktact_net_id, .size = sizeof(tcf_action_net)};

} // namespace

// Binds index as a filter would; none when there is no such action.
tcf_action *ktact_bind(u32 index)
{
    tcf_action *a = nullptr;
    return tcf_idr_check_alloc(ktact_tn(&init_net), &index, &a, 1) == 1 ? a : nullptr;
}

static int __init ktact_register()
{
    strcpy(ktact_ops.kind, "ktact");
    ktact_ops.id = 901;
    ktact_ops.size = sizeof(tcf_action);
    ktact_ops.act = ktact_act;
    ktact_ops.dump = ktact_dump;
    ktact_ops.lookup = ktact_lookup;
    ktact_ops.init = ktact_init;
    ktact_ops.walk = ktact_walk;
    // The operations table starts out zeroed, so it is filled in before registration makes it
    // reachable.
    if (tcf_register_action(&ktact_ops, &ktact_net_ops))
        pr_err("ktact: the test action kind did not register\n");
    return 0;
}
device_startup_call(ktact_register);
