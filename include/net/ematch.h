// Extended matches: a classifier's expression tree of match kinds,
// validated from netlink, evaluated with an explicit stack, dumped back.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <net/netlink.h>
#include <net/pkt_cls.h>

struct net_namespace;
struct tcf_em_entry;
struct tcf_pkt_info;

struct tcf_em_kind_ops {
    int kind = 0;
    int datalen = 0;
    int (*change)(net_namespace *net, void *data, int len, tcf_em_entry *m) = nullptr;
    int (*match)(skbuff *skb, tcf_em_entry *m, tcf_pkt_info *info) = nullptr;
    void (*destroy)(tcf_em_entry *m) = nullptr;
    int (*dump)(skbuff *skb, tcf_em_entry *m) = nullptr;
    module *owner = nullptr;
    list_head link = {nullptr, nullptr};
};

struct tcf_em_entry {
    const tcf_em_kind_ops *ops;
    unsigned long data;
    int datalen;
    u16 matchid;
    u16 flags;
    net_namespace *net;
};

// The wire records, host byte order.
struct tcf_em_tree_hdr {
    u16 nmatches;
    u16 progid;
};
static_assert(sizeof(tcf_em_tree_hdr) == 4);
struct tcf_em_hdr {
    u16 matchid;
    u16 kind;
    u16 flags;
    u16 pad;
};
static_assert(sizeof(tcf_em_hdr) == 8);

struct tcf_em_tree {
    tcf_em_tree_hdr hdr;
    tcf_em_entry *matches;
};

enum : int { TCA_EMATCH_TREE_UNSPEC, TCA_EMATCH_TREE_HDR, TCA_EMATCH_TREE_LIST, TCA_EMATCH_TREE_MAX = TCA_EMATCH_TREE_LIST };
constexpr u16 TCF_EM_REL_END = 0;
constexpr u16 TCF_EM_REL_AND = 1;
constexpr u16 TCF_EM_REL_OR = 2;
constexpr u16 TCF_EM_REL_MASK = 3;
constexpr u16 TCF_EM_INVERT = 4;
constexpr u16 TCF_EM_SIMPLE = 8;
constexpr int TCF_EM_CONTAINER = 0;
constexpr int CONFIG_NET_EMATCH_STACK = 32;

inline bool tcf_em_is_container(const tcf_em_entry *m) { return !m->ops; }
inline bool tcf_em_is_simple(const tcf_em_entry *m) { return m->flags & TCF_EM_SIMPLE; }
inline bool tcf_em_is_inverted(const tcf_em_entry *m) { return m->flags & TCF_EM_INVERT; }
inline bool tcf_em_last_match(const tcf_em_entry *m) { return (m->flags & TCF_EM_REL_MASK) == TCF_EM_REL_END; }
inline bool tcf_em_early_end(const tcf_em_entry *m, int r)
{
    if (tcf_em_last_match(m))
        return true;
    if (!r && (m->flags & TCF_EM_REL_MASK) == TCF_EM_REL_AND)
        return true;
    if (r && (m->flags & TCF_EM_REL_MASK) == TCF_EM_REL_OR)
        return true;
    return false;
}

[[nodiscard]] int tcf_em_register(tcf_em_kind_ops *ops);
void tcf_em_unregister(tcf_em_kind_ops *ops);
[[nodiscard]] int tcf_em_tree_validate(tcf_classifier *tp, const netlink_attribute *nla, tcf_em_tree *tree);
void tcf_em_tree_destroy(tcf_em_tree *tree);
int tcf_em_tree_dump(skbuff *skb, tcf_em_tree *tree, int tlv);
int __tcf_em_tree_match(skbuff *skb, tcf_em_tree *tree, tcf_pkt_info *info);
