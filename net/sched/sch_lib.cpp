// Services the kinds and the configuration messages share: size and rate
// tables, rate precomputation, the qdisc watchdog, the offload helpers, the
// tree guard, /proc/net/psched and the default kind.
#include <net/pkt_sched.h>
#include <net/act_api.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/rtnetlink.h>
#include <morvu/seq_file.h>
#include <morvu/proc_fs.h>
#include <morvu/hardirq.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/module.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <morvu/init.h>

// Keeps two reference-counted caches, size tables and rate tables, so that equal settings share
// one copy: a get finds or inserts a table and takes a reference, and the matching put drops it.
// The lists and counts take no lock of their own, so callers must serialise changes. A watchdog
// must be initialised before it is armed or cancelled, and its expiry only reschedules the queue's
// current discipline. At startup the scheduler core, filters and actions are set up in that order,
// the kinds register, and the default then moves from pfifo_fast to fq_codel.
static void set_msg(netlink_ack_info *ack, const char *msg)
{
    if (ack)
        ack->msg = msg;
}

// Size tables.

constinit static list_head qdisc_stab_list = {&qdisc_stab_list, &qdisc_stab_list};

// A min_len of zero sets no lower bound, so the code that uses such an attribute must check its
// length itself.
static constexpr nla_policy policy_binary(u16 min_len)
{
    nla_policy p{};
    p.type = NLA_TYPE_BINARY;
    if (min_len) {
        p.check = NLA_CHECK_MIN;
        p.len = min_len;
    }
    return p;
}
static constexpr nla_policy stab_policy[TC_STAB_ATTR_MAX + 1] = {
    {},
    policy_binary(sizeof(tc_size_spec)),
    policy_binary(0),
};

// Returns a table with one reference taken or an error pointer, never null. The reference goes
// back through qdisc_put_stab.
qdisc_size_table *qdisc_size_table_get(const netlink_attribute *opt, netlink_ack_info *ack)
{
    const netlink_attribute *tb[TC_STAB_ATTR_MAX + 1];
    int err = nla_parse_deprecated(tb, TC_STAB_ATTR_MAX, static_cast<const netlink_attribute *>(nla_data(opt)),
                                   nla_len(opt), stab_policy, ack);
    if (err < 0)
        return ERR_PTR<qdisc_size_table>(err);
    if (!tb[TC_STAB_ATTR_BASE]) {
        set_msg(ack, "Size table base attribute is missing");
        return ERR_PTR<qdisc_size_table>(-EINVAL);
    }
    if (nla_len(tb[TC_STAB_ATTR_BASE]) < (int)sizeof(tc_size_spec))
        return ERR_PTR<qdisc_size_table>(-EINVAL);
    tc_size_spec s;
    memcpy(&s, nla_data(tb[TC_STAB_ATTR_BASE]), sizeof(s));
    const u16 *tab = nullptr;
    // A tsize of zero is valid: the table then carries only its options, and tab stays null and is
    // not read.
    if (s.tsize > 0) {
        if (!tb[TC_STAB_ATTR_DATA]) {
            set_msg(ack, "Size table data attribute is missing");
            return ERR_PTR<qdisc_size_table>(-EINVAL);
        }
        // The lookup and the copy below read tsize entries, so the payload must hold that many. A
        // tsize of 512 needs 1024 bytes; the division drops an odd last byte.
        if (s.tsize != (u32)nla_len(tb[TC_STAB_ATTR_DATA]) / sizeof(u16)) {
            set_msg(ack, "Invalid size of size table");
            return ERR_PTR<qdisc_size_table>(-EINVAL);
        }
        tab = static_cast<const u16 *>(nla_data(tb[TC_STAB_ATTR_DATA]));
    }
    for (auto *stab : list_items(&qdisc_stab_list, &qdisc_size_table::list)) {
        if (memcmp(&stab->szopts, &s, sizeof(s)))
            continue;
        // The options already matched, tsize included, so this compare stays inside the cached
        // entries.
        if (s.tsize > 0 && memcmp(stab->data, tab, s.tsize * sizeof(u16)))
            continue;
        stab->refcnt++;
        return stab;
    }
    // Both values serve as shift counts on 32-bit numbers. Checking after the search is enough,
    // because a table with larger values never enters the list.
    if (s.size_log > 30 || s.cell_log > 30) {
        set_msg(ack, "Invalid logarithmic size of size table");
        return ERR_PTR<qdisc_size_table>(-EINVAL);
    }
    // Options and entries share one allocation, so a single kfree releases both.
    auto *stab = static_cast<qdisc_size_table *>(kmalloc(sizeof(qdisc_size_table) + s.tsize * sizeof(u16), GFP_KERNEL));
    if (!stab)
        return ERR_PTR<qdisc_size_table>(-ENOMEM);
    stab->refcnt = 1;
    stab->szopts = s;
    if (s.tsize > 0)
        memcpy(stab->data, tab, s.tsize * sizeof(u16));
    list_add_tail(&stab->list, &qdisc_stab_list);
    return stab;
}

static void stab_free_rcu(rcu_callback_node *head) { kfree(container_of(head, qdisc_size_table, rcu)); }

void qdisc_put_stab(qdisc_size_table *tab)
{
    if (!tab)
        return;
    if (--tab->refcnt == 0) {
        // Unlinking first keeps new lookups from finding the table. The memory waits for a grace
        // period, because RCU readers may still hold the pointer.
        list_del(&tab->list);
        call_rcu(&tab->rcu, stab_free_rcu);
    }
}

// Adds the overhead, maps the sum to a table slot and scales the entry. With len 100, overhead 4,
// cell_align 0 and cell_log 3 the slot is 104 >> 3 = 13; if data[13] is 14 and size_log is 3, the
// result is 14 << 3 = 112.
void __qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab)
{
    const tc_size_spec &s = stab->szopts;
    // The user's overhead and alignment may be anything: the sums wrap in
    // 32 bits instead of overflowing.
    int pkt_len = (int)(skb->len + (u32)s.overhead);
    if (s.tsize > 0) {
        int slot = (int)((u32)pkt_len + (u32)(s32)s.cell_align);
        // A negative cell_align can push a small packet below zero; it then uses the first entry.
        if (slot < 0)
            slot = 0;
        slot >>= s.cell_log;
        // Past the end, the last entry is charged once for each full table length and the rest is
        // looked up. With tsize 16, slot 35 gives data[15] * 2 + data[3].
        if ((u32)slot < s.tsize)
            pkt_len = stab->data[slot];
        else
            pkt_len = (int)(stab->data[s.tsize - 1] * ((u32)slot / s.tsize) + stab->data[(u32)slot % s.tsize]);
        pkt_len = (int)((u32)pkt_len << s.size_log);
    }
    // A negative overhead, a zero entry or wrapping can leave nothing, so the stored length is at
    // least 1.
    if (pkt_len < 1)
        pkt_len = 1;
    qdisc_cb(skb)->pkt_len = (u32)pkt_len;
}

// Rate tables.

constinit static qdisc_rate_table *qdisc_rtab_list = nullptr;

// Infers the link layer from the table's shape. ATM carries payload in 48-byte cells, so sizes
// within one cell cost the same. With mpu 0 and cell_log 3, entries 0 and 5 are compared, and
// equal values mean ATM.
static u8 rtab_linklayer_detect(const tc_rate_spec *r, const u32 *rtab)
{
    if (r->rate > 12500000 || rtab[0] == 0)
        return LINK_LAYER_ETHERNET;
    const unsigned int low = roundup((unsigned int)r->mpu, 48u);
    const unsigned int high = low + 48;
    const unsigned int cell_low = low >> r->cell_log;
    // With mpu 0 and cell_log 6 the shift gives 0 and the subtraction wraps to a huge value; the
    // limit of 255 below then rejects it before the table is read.
    const unsigned int cell_high = (high >> r->cell_log) - 1;
    if (cell_low < cell_high && cell_high <= 255 && rtab[cell_low] == rtab[cell_high])
        return LINK_LAYER_ATM;
    return LINK_LAYER_ETHERNET;
}

// Returns a shared table with a reference taken, or null with the reason in ack. It may also write
// to r: an unspecified link layer is filled in when a new table is built.
qdisc_rate_table *qdisc_get_rtab(tc_rate_spec *r, const netlink_attribute *tab, netlink_ack_info *ack)
{
    // cell_log is a shift count on 32-bit values, and the compare and copy below read exactly
    // TC_RTAB_SIZE bytes, so both must be checked first.
    if (!tab || r->rate == 0 || r->cell_log == 0 || r->cell_log >= 32 || nla_len(tab) != TC_RTAB_SIZE) {
        set_msg(ack, "Invalid rate table parameters for searching");
        return nullptr;
    }
    for (qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
        if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(rtab->data, nla_data(tab), TC_RTAB_SIZE)) {
            rtab->refcnt++;
            return rtab;
        }
    }
    auto *rtab = static_cast<qdisc_rate_table *>(kmalloc(sizeof(qdisc_rate_table), GFP_KERNEL));
    if (!rtab) {
        set_msg(ack, "Failed to allocate new qdisc rate table");
        return nullptr;
    }
    // Stored before the link layer is detected, so the same request sent again still matches byte
    // for byte.
    rtab->rate = *r;
    rtab->refcnt = 1;
    memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
    if (r->linklayer == LINK_LAYER_UNSPEC)
        r->linklayer = rtab_linklayer_detect(r, rtab->data);
    rtab->next = qdisc_rtab_list;
    qdisc_rtab_list = rtab;
    return rtab;
}

void qdisc_put_rtab(qdisc_rate_table *tab)
{
    if (!tab || --tab->refcnt)
        return;
    // Walking the links rather than the tables makes removing the first table the same assignment
    // as removing a later one.
    for (qdisc_rate_table **pp = &qdisc_rtab_list; *pp; pp = &(*pp)->next) {
        if (*pp == tab) {
            *pp = tab->next;
            kfree(tab);
            return;
        }
    }
}

// Finds mult and shift so that length * mult >> shift is the sending time in nanoseconds. A rate
// of zero leaves mult 1 and shift 0 and avoids the division.
void psched_ratecfg_precompute(qdisc_ratecfg *r, const tc_rate_spec *conf, u64 rate64)
{
    *r = {};
    r->overhead = conf->overhead;
    r->mpu = conf->mpu;
    r->linklayer = conf->linklayer & 0xF;
    r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
    r->mult = 1;
    if (!r->rate_bytes_ps)
        return;
    u64 factor = 1000000000ull;
    for (;;) {
        r->mult = (u32)(factor / r->rate_bytes_ps);
        // Stops when mult uses all 32 bits, for the best precision, or when factor cannot double
        // without overflow. At 125000000 bytes a second mult grows from 8 to 2147483648 with shift
        // 28, so 1000 bytes take 8000 ns.
        if ((r->mult & (1u << 31)) || (factor & (1ull << 63)))
            break;
        factor <<= 1;
        r->shift++;
    }
}

// Qdisc watchdog.

hrtimer_restart qdisc_watchdog_expired(hr_timer *timer)
{
    qdisc_watchdog *wd = container_of(timer, qdisc_watchdog, timer);
    // Wakes the queue's current discipline, since wd->qdisc may sit below it in the tree. The
    // timer is one-shot, so a later wakeup has to be scheduled again.
    __netif_schedule(wd->qdisc->dev_queue->qdisc_current);
    return HRTIMER_NORESTART;
}

// Expiry times are absolute, so callers must take them from the same clock as clockid.
void qdisc_watchdog_init_clockid(qdisc_watchdog *wd, Qdisc *q, s32 clockid)
{
    hrtimer_init(&wd->timer, clockid, HRM_ABS | HRM_PINNED);
    wd->timer.function = qdisc_watchdog_expired;
    wd->qdisc = q;
}

void qdisc_watchdog_init(qdisc_watchdog *wd, Qdisc *q) { qdisc_watchdog_init_clockid(wd, q, CLOCK_MONOTONIC); }

void qdisc_watchdog_schedule_range_ns(qdisc_watchdog *wd, u64 expires, u64 delta_ns)
{
    // A deactivated discipline must not be woken again, so the timer is left unarmed.
    if (qdisc_state_test(wd->qdisc->dev_queue->qdisc_sleeping, QDISC_STATE_DEACTIVATED))
        return;
    // Keeps a timer that already fires within the allowed window. Armed for 1050, a request for
    // 1000 with delta 100 differs by 50 and is kept; armed for 990, the unsigned difference wraps
    // to a huge value and the timer is set anew.
    if (hrtimer_is_queued(&wd->timer) && wd->last_expires - expires <= delta_ns)
        return;
    wd->last_expires = expires;
    hrtimer_start_range_ns(&wd->timer, (ktime_t)expires, delta_ns, HRM_ABS | HRM_PINNED);
}

void qdisc_watchdog_cancel(qdisc_watchdog *wd) { (void)hrtimer_cancel(&wd->timer); }

void qdisc_warn_nonwc(const char *txt, Qdisc *q)
{
    // The flag limits the log to one warning per qdisc.
    if (!(q->flags & QDISC_F_WARNED_NONWC)) {
        pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, q->ops->id, q->handle >> 16);
        q->flags |= QDISC_F_WARNED_NONWC;
    }
}

// Offload helpers.

static bool dev_can_offload_tc(const net_device *dev)
{
    return (dev->features & NETIF_F_HW_TC) && dev->dev_ops && dev->dev_ops->ndo_setup_tc;
}

int qdisc_offload_dump_helper(Qdisc *q, int type, void *type_data)
{
    net_device *dev = qdisc_dev(q);
    // The flag is worked out afresh at each call, so it ends up set only if the driver accepted
    // this request. -EOPNOTSUPP counts as running in software, not as a failure.
    q->flags &= ~QDISC_F_OFFLOADED;
    if (!dev_can_offload_tc(dev))
        return 0;
    int err = dev->dev_ops->ndo_setup_tc(dev, type, type_data);
    if (err == -EOPNOTSUPP)
        return 0;
    if (!err)
        q->flags |= QDISC_F_OFFLOADED;
    return err;
}

void qdisc_offload_graft_helper(net_device *dev, Qdisc *sch, Qdisc *new_q, Qdisc *old, int type, void *type_data,
                                netlink_ack_info *ack)
{
    if (!dev_can_offload_tc(dev))
        return;
    int err = dev->dev_ops->ndo_setup_tc(dev, type, type_data);
    if (!err || !new_q || new_q == &noop_qdisc)
        return;
    // The error is not returned, only reported, and only if the parent, the old or the new qdisc
    // was offloaded. Removals stay silent.
    const bool any_offloaded = (new_q->flags & QDISC_F_OFFLOADED) || (sch && (sch->flags & QDISC_F_OFFLOADED)) ||
                               (old && (old->flags & QDISC_F_OFFLOADED));
    if (any_offloaded)
        set_msg(ack, "Offloading graft operation failed.");
}

// Tree guard: on one processor, keeping NET_TX out is the whole lock.

void qdisc_tree_guard(Qdisc *)
{
    // The caller must hold RTNL across both calls, and each guard needs its release, or bottom
    // halves stay disabled.
    ASSERT_RTNL();
    local_bh_disable();
}

void qdisc_tree_guard_release(Qdisc *)
{
    ASSERT_RTNL();
    local_bh_enable();
}

// /proc/net/psched.

static int psched_proc_show(seq_file *m, void *)
{
    // The values print in hex: 1000 reads 000003e8, and a resolution of 1 ns makes the last field
    // 3b9aca00.
    seq_printf(m, "%08x %08x %08x %08x\n", 1000u, 64u, 1000000u, (u32)(1000000000u / hrtimer_resolution));
    return 0;
}

int psched_proc_init(net_namespace *net)
{
    if (!proc_create_net_single("psched", 0444, net->proc_net, psched_proc_show, nullptr))
        return -ENOMEM;
    return 0;
}

void psched_proc_exit(net_namespace *net) { remove_proc_entry("psched", net->proc_net); }

// The default kind.

constinit qdisc_kind_ops *default_qdisc_ops = &pfifo_fast_ops;

void qdisc_default_get(char *buf, size_t len)
{
    if (len)
        (void)strscpy(buf, default_qdisc_ops->id, len); // truncation is what the caller asked for
}

// A hit carries a module reference that the caller must keep or drop. A kind whose module cannot
// be pinned counts as not found.
static qdisc_kind_ops *qdisc_kind_lookup_default(const char *name)
{
    for (qdisc_kind_ops *q = qdisc_kind_list; q; q = q->next)
        if (!strcmp(q->id, name))
            return try_module_get(q->owner) ? q : nullptr;
    return nullptr;
}

int qdisc_default_set(const char *name)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    qdisc_kind_ops *ops = qdisc_kind_lookup_default(name);
    if (!ops) {
        (void)__request_module(true, "sch_%s", name);
        // Loading the module may have registered the kind, so the list is searched once more.
        ops = qdisc_kind_lookup_default(name);
    }
    if (!ops)
        return -ENOENT;
    // The lookup already pinned the new kind, so the old one can be released. Setting the same
    // kind again takes one reference and drops one.
    module_put(default_qdisc_ops->owner);
    default_qdisc_ops = ops;
    return 0;
}

int qdisc_default_init() { return qdisc_default_set("fq_codel"); }

int blackhole_kind_init() { return register_qdisc(&blackhole_qdisc_ops); }
int fq_codel_kind_init() { return register_qdisc(&fq_codel_qdisc_ops); }

static int __init pktsched_startup()
{
    int err = pktsched_init();
    if (err)
        return err;
    err = tc_filter_init();
    if (err)
        return err;
    return tc_action_init();
}
subsys_startup_call(pktsched_startup);

static int __init blackhole_startup() { return blackhole_kind_init(); }
device_startup_call(blackhole_startup);
static int __init fq_codel_startup() { return fq_codel_kind_init(); }
device_startup_call(fq_codel_startup);
static int __init qdisc_default_startup() { return qdisc_default_init(); }
// The lookup needs fq_codel in the kind list, so this has to follow its registration. On failure
// the earlier default stays.
late_startup_call(qdisc_default_startup);
