// The scheduler library: size tables, rate tables and precomputed rates,
// the qdisc watchdog, the tree guard, the offload helpers and the default
// kind.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/hrtimer.h>
#include <morvu/rcupdate.h>
#include <net/sch_generic.h>
#include <net/sch_default.h>
#include <net/netlink.h>

struct net_namespace;

// The size-table description, the payload of TC_STAB_ATTR_BASE.
struct tc_size_spec {
    u8 cell_log;
    u8 size_log;
    s16 cell_align;
    s32 overhead;
    u32 linklayer;
    u32 mpu;
    u32 mtu;
    u32 tsize;
};
static_assert(sizeof(tc_size_spec) == 24);
enum : int { TC_STAB_ATTR_UNSPEC, TC_STAB_ATTR_BASE, TC_STAB_ATTR_DATA, TC_STAB_ATTR_MAX = TC_STAB_ATTR_DATA };

struct qdisc_size_table {
    rcu_callback_node rcu;
    list_head list;
    tc_size_spec szopts;
    int refcnt;
    u16 data[];
};

constexpr u8 LINK_LAYER_UNSPEC = 0;
constexpr u8 LINK_LAYER_ETHERNET = 1;
constexpr u8 LINK_LAYER_ATM = 2;

struct tc_rate_spec {
    u8 cell_log;
    u8 linklayer;
    u16 overhead;
    s16 cell_align;
    u16 mpu;
    u32 rate;
};
static_assert(sizeof(tc_rate_spec) == 12);
constexpr int TC_RTAB_SIZE = 1024;

struct qdisc_rate_table {
    tc_rate_spec rate;
    u32 data[256];
    qdisc_rate_table *next;
    int refcnt;
};

struct qdisc_ratecfg {
    u64 rate_bytes_ps;
    u32 mult;
    u16 overhead;
    u16 mpu;
    u8 linklayer;
    u8 shift;
};

struct qdisc_watchdog {
    u64 last_expires;
    hr_timer timer;
    Qdisc *qdisc;
};

qdisc_size_table *qdisc_size_table_get(const netlink_attribute *opt, netlink_ack_info *ack);
void qdisc_put_stab(qdisc_size_table *tab);
void __qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab);

qdisc_rate_table *qdisc_get_rtab(tc_rate_spec *r, const netlink_attribute *tab, netlink_ack_info *ack);
void qdisc_put_rtab(qdisc_rate_table *tab);
void psched_ratecfg_precompute(qdisc_ratecfg *r, const tc_rate_spec *conf, u64 rate64);

void qdisc_watchdog_init_clockid(qdisc_watchdog *wd, Qdisc *q, s32 clockid);
void qdisc_watchdog_init(qdisc_watchdog *wd, Qdisc *q);
void qdisc_watchdog_schedule_range_ns(qdisc_watchdog *wd, u64 expires, u64 delta_ns);
void qdisc_watchdog_cancel(qdisc_watchdog *wd);
hrtimer_restart qdisc_watchdog_expired(hr_timer *timer);
void qdisc_warn_nonwc(const char *txt, Qdisc *q);

[[nodiscard]] int qdisc_offload_dump_helper(Qdisc *q, int type, void *type_data);
void qdisc_offload_graft_helper(net_device *dev, Qdisc *sch, Qdisc *new_q, Qdisc *old, int type, void *type_data,
                                netlink_ack_info *ack);

// Configuration changes to queues the transmit path also reads.
void qdisc_tree_guard(Qdisc *q);
void qdisc_tree_guard_release(Qdisc *q);

int psched_proc_init(net_namespace *net);
void psched_proc_exit(net_namespace *net);

// Qdisc and class messages of routing netlink.
constexpr int TC_MSG_NEW_QDISC = 36;
constexpr int TC_MSG_DEL_QDISC = 37;
constexpr int TC_MSG_GET_QDISC = 38;
constexpr int TC_MSG_NEW_CLASS = 40;
constexpr int TC_MSG_DEL_CLASS = 41;
constexpr int TC_MSG_GET_CLASS = 42;
constexpr unsigned int RTNLGRP_TC = 4;
constexpr int TC_SETUP_ROOT_QDISC = 11;

// What a root graft offers the driver.
struct tc_root_qopt_offload {
    u32 command; // 0: graft
    u32 handle;
    bool ingress;
};

// The attribute policy of every traffic-control message.
extern const nla_policy tc_msg_policy[TC_ATTR_MAX + 1];

[[nodiscard]] int qdisc_modify_request(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack);
[[nodiscard]] int qdisc_get_or_delete_request(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack);
int qdisc_dump_all(skbuff *skb, netlink_dump_context *cb);
Qdisc *qdisc_create_from_request(net_device *dev, netdev_queue *dev_queue, Qdisc *p, u32 parent, u32 handle,
                                 const netlink_attribute **tca, int *errp, netlink_ack_info *ack);
[[nodiscard]] int qdisc_graft_into(net_device *dev, Qdisc *parent, skbuff *skb, nlmsg_header *n, u32 classid,
                                   Qdisc *new_q, Qdisc *old, netlink_ack_info *ack);
int qdisc_fill(skbuff *skb, Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event);
int qdisc_tree_dump(Qdisc *root, skbuff *skb, netlink_dump_context *cb, int *q_idx_p, int s_q_idx, bool recur,
                    bool dump_invisible);
void qdisc_change_notify(net_namespace *net, skbuff *oskb, nlmsg_header *n, u32 clid, Qdisc *old, Qdisc *new_q);
// The next automatic handle's counter; tests read and set it.
extern u32 qdisc_autohandle_counter;
u32 qdisc_alloc_handle(net_device *dev);

// Classes.
struct qdisc_class_common {
    u32 classid;
    hlist_node hnode;
};
struct qdisc_class_hash {
    hlist_head *hash;
    u32 hashsize;
    u32 hashmask;
    u32 hashelems;
};
[[nodiscard]] int qdisc_class_request(skbuff *skb, nlmsg_header *n, netlink_ack_info *ack);
int qdisc_classes_dump(skbuff *skb, netlink_dump_context *cb);
int qdisc_class_fill(skbuff *skb, Qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event);
int qdisc_class_notify(net_namespace *net, skbuff *oskb, nlmsg_header *n, Qdisc *q, unsigned long cl);
[[nodiscard]] int qdisc_check_loop(Qdisc *q, Qdisc *p, int depth);
void qdisc_class_rebind_filters(Qdisc *q, u32 portid, u32 clid, unsigned long new_cl);
[[nodiscard]] int qdisc_class_hash_init(qdisc_class_hash *h);
void qdisc_class_hash_insert(qdisc_class_hash *h, qdisc_class_common *cl);
void qdisc_class_hash_remove(qdisc_class_hash *h, qdisc_class_common *cl);
void qdisc_class_hash_grow(Qdisc *q, qdisc_class_hash *h);
void qdisc_class_hash_destroy(qdisc_class_hash *h);
inline unsigned int qdisc_class_hash_bucket(u32 id, u32 mask)
{
    id ^= id >> 8;
    id ^= id >> 4;
    return id & mask;
}
