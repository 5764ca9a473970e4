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
