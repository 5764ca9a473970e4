// Action requests of arbitrary bytes (types 48 to 50) and action dumps,
// with one action kind "fzact" that keeps its actions in its table: every
// answer is 0 or an error, dumps hold whole messages only, and after each
// input the table holds no creation placeholder and every action left has
// exactly the table's reference.
#include "fuzz_tc.h"
#include <net/act_api.h>

namespace {

unsigned int fz_net_id;
tcf_action_kind_ops fz_ops;

tcf_action_net *fz_tn(net_namespace *net) { return static_cast<tcf_action_net *>(net_generic(net, fz_net_id)); }

int fz_act(skbuff *, const tcf_action *a, tcf_classify_result *) { return a->tcfa_action; }
int fz_dump(skbuff *skb, tcf_action *a, int, int)
{
    if (nla_put_u32(skb, 1, (u32)a->tcfa_action) || nla_put_u32(skb, 2, a->tcfa_index))
        return -1;
    return (int)skb->len;
}
int fz_lookup(net_namespace *net, tcf_action **a, u32 index) { return tcf_idr_search(fz_tn(net), a, index); }
// Options: 1 = control value, 2 = index.
int fz_init(net_namespace *net, const netlink_attribute *nla, const netlink_attribute *est, tcf_action **a,
            bool ovr, bool bind, bool, tcf_classifier *tp, u32 flags, netlink_ack_info *ack)
{
    tcf_action_net *tn = fz_tn(net);
    int verdict = TC_ACT_OK;
    u32 index = 0;
    if (nla) {
        const netlink_attribute *tb[3];
        int err = nla_parse_deprecated(tb, 2, static_cast<const netlink_attribute *>(nla_data(nla)), nla_len(nla),
                                       nullptr, ack);
        if (err < 0)
            return err;
        if (tb[1] && nla_len(tb[1]) >= 4)
            verdict = (int)nla_get_u32(tb[1]);
        if (tb[2] && nla_len(tb[2]) >= 4)
            index = nla_get_u32(tb[2]);
    }
    tcf_chain *chain = nullptr;
    int err = tcf_action_check_ctrlact(verdict, tp, &chain, ack);
    if (err)
        return err;
    int ret = tcf_idr_check_alloc(tn, &index, a, bind);
    if (ret < 0)
        return ret;
    if (ret == 1) {
        if (bind)
            return 0;
        if (!ovr) {
            (void)tcf_idr_release(*a, bind);
            return -EEXIST;
        }
    } else {
        ret = tcf_idr_create_from_flags(tn, index, est, a, &fz_ops, bind, flags);
        if (ret) {
            tcf_idr_cleanup(tn, index);
            return ret;
        }
        ret = 1;
    }
    tcf_chain *old = tcf_action_set_ctrlact(*a, verdict, chain);
    if (old)
        tcf_chain_put_by_act(old);
    return ret == 1 ? 1 : 0;
}
int fz_walk(net_namespace *net, skbuff *skb, netlink_dump_context *cb, int type, const tcf_action_kind_ops *ops,
            netlink_ack_info *ack)
{
    return tcf_generic_walker(fz_tn(net), skb, cb, type, ops, ack);
}
int fz_net_init(net_namespace *net) { return tcf_idrinfo_init(fz_tn(net), &fz_ops, net); }
void fz_net_exit(net_namespace *net) { tcf_idrinfo_destroy(&fz_ops, fz_tn(net)->idrinfo); }
pernet_ops fz_net_ops = {.init = fz_net_init, .exit = fz_net_exit, .id = &fz_net_id, .size = sizeof(tcf_action_net)};

void start_kind()
{
    static bool started;
    if (started)
        return;
    started = true;
    strcpy(fz_ops.kind, "fzact");
    fz_ops.id = 77;
    fz_ops.size = sizeof(tcf_action);
    fz_ops.act = fz_act;
    fz_ops.dump = fz_dump;
    fz_ops.lookup = fz_lookup;
    fz_ops.init = fz_init;
    fz_ops.walk = fz_walk;
    if (tcf_register_action(&fz_ops, &fz_net_ops))
        __builtin_trap();
}

// Every action left is the table's alone; then the table is emptied.
void check_and_empty()
{
    tcf_idrinfo *t = fz_tn(&init_net)->idrinfo;
    unsigned long id = 0;
    mutex_lock(&t->lock);
    for (;;) {
        auto *p = static_cast<tcf_action *>(idr_get_next_ul(&t->action_idr, &id));
        if (!p)
            break;
        if (IS_ERR(p) || refcount_read(&p->tcfa_refcnt) != 1 || atomic_read(&p->tcfa_bindcnt) != 0)
            abort();
        id++;
    }
    mutex_unlock(&t->lock);
    id = 0;
    for (;;) {
        auto *p = static_cast<tcf_action *>(idr_get_next_ul(&t->action_idr, &id));
        if (!p)
            break;
        if (!tcf_idr_release(p, false))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_tc::start();
    start_kind();
    fuzz_tc::run(data, size, TC_MSG_NEW_ACTION, 3, tc_action_dump);
    check_and_empty();
    return 0;
}
