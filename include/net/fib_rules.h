// Policy routing rules: the family-independent core that keeps each
// family's ordered rule list, walks it for lookups and serves the
// routing-netlink rule requests.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/notifier.h>
#include <net/netlink.h>
#include <net/fib_notifier.h>
#include <uapi/route_msg.h>

struct net_namespace;
struct module;
struct skbuff;

// The selectors every family's flow description starts with.
struct flowi_common {
    int flowic_oif;
    int flowic_iif;
    u32 flowic_mark;
    u8 flowic_tos;
    u8 flowic_scope;
    u8 flowic_proto;
    u8 flowic_flags;
    u32 flowic_secid;
    u32 flowic_uid; // kernel user id
    u64 flowic_tun_key; // tunnel id, network order
};

struct fib_kuid_range {
    u32 start;
    u32 end;
};

struct fib_rule_port_range {
    u16 start;
    u16 end;
};

struct policy_rule {
    list_head list;
    int iifindex;
    int oifindex;
    u32 mark;
    u32 mark_mask;
    u32 flags;
    u32 table;
    u8 action;
    u8 l3mdev;
    u8 proto;
    u8 ip_proto;
    u32 target;
    u64 tun_id; // network order
    policy_rule *ctarget;
    net_namespace *fr_net;
    refcount_t refcnt;
    u32 pref;
    int suppress_ifgroup;
    int suppress_prefixlen;
    char iifname[16];
    char oifname[16];
    fib_kuid_range uid_range;
    fib_rule_port_range sport_range;
    fib_rule_port_range dport_range;
    rcu_callback_node rcu;
};

// policy_rule.flags
constexpr u32 FIB_RULE_PERMANENT = 0x1;
constexpr u32 FIB_RULE_INVERT = 0x2;
constexpr u32 FIB_RULE_UNRESOLVED = 0x4;
constexpr u32 FIB_RULE_IIF_DETACHED = 0x8;
constexpr u32 FIB_RULE_OIF_DETACHED = 0x10;

// Actions.
enum : u8 {
    FR_ACT_UNSPEC,
    FR_ACT_TO_TBL,
    FR_ACT_GOTO,
    FR_ACT_NOP,
    FR_ACT_RES3,
    FR_ACT_RES4,
    FR_ACT_BLACKHOLE,
    FR_ACT_UNREACHABLE,
    FR_ACT_PROHIBIT,
};

// The 12-byte rule header of rule messages.
struct fib_rule_hdr {
    u8 family;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u8 table;
    u8 res1;
    u8 res2;
    u8 action;
    u32 flags;
};
static_assert(sizeof(fib_rule_hdr) == 12);

enum {
    FRA_UNSPEC,
    FRA_DST,
    FRA_SRC,
    FRA_IIFNAME,
    FRA_GOTO,
    FRA_UNUSED2,
    FRA_PRIORITY,
    FRA_UNUSED3,
    FRA_UNUSED4,
    FRA_UNUSED5,
    FRA_FWMARK,
    FRA_FLOW,
    FRA_TUN_ID,
    FRA_SUPPRESS_IFGROUP,
    FRA_SUPPRESS_PREFIXLEN,
    FRA_TABLE,
    FRA_FWMASK,
    FRA_OIFNAME,
    FRA_PAD,
    FRA_L3MDEV,
    FRA_UID_RANGE,
    FRA_PROTOCOL,
    FRA_IP_PROTO,
    FRA_SPORT_RANGE,
    FRA_DPORT_RANGE,
    FRA_MAX = FRA_DPORT_RANGE,
};

constexpr int RTM_GETRULE = 34;

struct rule_lookup_arg {
    void *lookup_ptr;
    const void *lookup_data;
    void *result;
    policy_rule *rule;
    u32 table;
    int flags;
};
constexpr int FIB_LOOKUP_NOREF = 1;

struct rule_family_ops {
    int family;
    list_head list;
    int rule_size;
    int addr_size;
    int unresolved_rules;
    int nr_goto_rules;
    unsigned int fib_rules_seq;

    int (*action)(policy_rule *rule, flowi_common *flp, int flags, rule_lookup_arg *arg);
    bool (*suppress)(policy_rule *rule, int flags, rule_lookup_arg *arg);
    int (*match)(policy_rule *rule, flowi_common *flp, int flags);
    int (*configure)(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh, const netlink_attribute **tb,
                     netlink_ack_info *extack);
    int (*del)(policy_rule *rule);
    int (*compare)(policy_rule *rule, fib_rule_hdr *frh, const netlink_attribute **tb);
    int (*fill)(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh);
    size_t (*nlmsg_payload)(policy_rule *rule);
    void (*flush_cache)(rule_family_ops *ops);

    int nlgroup;
    const nla_policy *policy;
    list_head rules_list;
    module *owner;
    net_namespace *fro_net;
    rcu_callback_node rcu;
};

// Layer-3 master matching belongs to the l3mdev layer; none here.
struct fib_rule_notifier_info {
    fib_notifier_info info; // must be first
    policy_rule *rule;
};

rule_family_ops *fib_rules_register(const rule_family_ops *tmpl, net_namespace *net);
void fib_rules_unregister(rule_family_ops *ops);
[[nodiscard]] int fib_default_rule_add(rule_family_ops *ops, u32 pref, u32 table, u32 flags);
int fib_rules_lookup(rule_family_ops *ops, flowi_common *fl, int flags, rule_lookup_arg *arg);
bool fib_rule_matchall(const policy_rule *rule);
int fib_rules_dump(net_namespace *net, notifier_entry *nb, int family, netlink_ack_info *extack);
unsigned int fib_rules_seq_read(net_namespace *net, int family);
int fib_nl_newrule(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack);
int fib_nl_delrule(skbuff *skb, nlmsg_header *nlh, netlink_ack_info *extack);

inline void fib_rule_get(policy_rule *rule) { refcount_inc(&rule->refcnt); }
void fib_rule_put(policy_rule *rule);
inline u32 frh_get_table(const fib_rule_hdr *frh, const netlink_attribute **nla)
{
    if (nla[FRA_TABLE])
        return nla_get_u32(nla[FRA_TABLE]);
    return frh->table;
}
// Start-up: the rule handlers, per-namespace lists and device listener.
[[nodiscard]] int fib_rules_init();
