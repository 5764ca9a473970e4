// Filter extensions (the actions a classifier kind gives one filter) and
// qevents (a shared block run on a qdisc's own events).
#pragma once
#include <net/act_api.h>

struct tcf_exts {
    u32 type; // TCA_OLD_COMPAT for an old-style police action
    int nr_actions;
    tcf_action **actions; // TCA_ACT_MAX_PRIO slots, filled from 0
    net_namespace *net;
    int action;  // attribute type of the action list in the kind's options; 0 = none
    int police;  // attribute type of the old-style police configuration; 0 = none
};

[[nodiscard]] int tcf_exts_init(tcf_exts *exts, net_namespace *net, int action, int police);
[[nodiscard]] int tcf_exts_validate(net_namespace *net, tcf_classifier *tp, const netlink_attribute **tb,
                                    const netlink_attribute *rate_tlv, tcf_exts *exts, bool ovr, bool rtnl_held,
                                    netlink_ack_info *ack);
void tcf_exts_destroy(tcf_exts *exts);
void tcf_exts_change(tcf_exts *dst, tcf_exts *src);
int tcf_exts_dump(skbuff *skb, tcf_exts *exts);
int tcf_exts_terse_dump(skbuff *skb, tcf_exts *exts);
int tcf_exts_dump_stats(skbuff *skb, tcf_exts *exts);
unsigned int tcf_exts_num_actions(const tcf_exts *exts);
inline int tcf_exts_exec(skbuff *skb, tcf_exts *exts, tcf_classify_result *res)
{
    return exts->nr_actions ? tcf_action_exec(skb, exts->actions, exts->nr_actions, res) : TC_ACT_OK;
}

struct tcf_qevent {
    tcf_block *block;
    tcf_block_binding info;
    tcf_classifier *filter_chain; // RCU
};

[[nodiscard]] int tcf_qevent_init(tcf_qevent *qe, Qdisc *sch, u32 binder_type, const netlink_attribute *block_index_attr,
                                  netlink_ack_info *ack);
void tcf_qevent_destroy(tcf_qevent *qe, Qdisc *sch);
[[nodiscard]] int tcf_qevent_validate_change(tcf_qevent *qe, const netlink_attribute *block_index_attr,
                                             netlink_ack_info *ack);
skbuff *tcf_qevent_handle(tcf_qevent *qe, Qdisc *sch, skbuff *skb, skbuff **to_free, int *ret);
int tcf_qevent_dump(skbuff *skb, int attr_name, tcf_qevent *qe);

// Carries out the redirect recorded for the packet; consumes it.
int skb_bpf_redirect_apply(skbuff *skb);
