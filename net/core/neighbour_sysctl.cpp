// The neighbour tables' /proc views: the statistics file of each table and
// the iterator the entry listings are built on.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/sysctl.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <net/dst.h>
#include <morvu/hardirq.h>

// Publishes a neighbour table's counters in /proc, its tunables as sysctl files and its entries
// through an iterator for listings. A sysctl access enters through the handler named in the slot
// table, which lets a generic proc parser convert the value; after a good write, neigh_proc_update
// marks it as set and spreads a default to the device sets. Handlers find their set by stepping
// back from the entry to the enclosing table, so they need the registered entry, not a copy. The
// iterator keeps its place in neigh_seq_state, and its start and stop must be paired.
static neigh_table *neigh_stat_table(seq_file *m) { return static_cast<neigh_table *>(pde_data_of(m)); }

// One processor: the header, then one line.
static void *neigh_stat_seq_start(seq_file *, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    // The 2 is just a non-null marker for the data line; show tests for the header token and does
    // not dereference it.
    return *pos == 1 ? reinterpret_cast<void *>(2) : nullptr;
}

static void *neigh_stat_seq_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    // After the header the position becomes 1 and the data line follows; after that line it
    // becomes 2, and null ends the file.
    return *pos == 1 ? reinterpret_cast<void *>(2) : nullptr;
}

static void neigh_stat_seq_stop(seq_file *, void *) {}

static int neigh_stat_seq_show(seq_file *seq, void *v)
{
    neigh_table *tbl = neigh_stat_table(seq);
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
                      "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
        return 0;
    }
    const neigh_statistics *st = tbl->stats;
    // The thirteen values must stay in the order of the header. They print in hex, so 255 entries
    // show as 000000ff.
    seq_printf(seq,
               "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx %08lx\n",
               (unsigned int)atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups,
               st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
               st->forced_gc_runs, st->unres_discards, st->table_fulls);
    return 0;
}

static constexpr seq_operations neigh_stat_seq_ops = {
    .start = neigh_stat_seq_start,
    .stop = neigh_stat_seq_stop,
    .next = neigh_stat_seq_next,
    .show = neigh_stat_seq_show,
};

int neigh_stat_proc_create(neigh_table *tbl)
{
    // The statistics directory belongs to the /proc/net set-up; without it
    // there is nowhere to put the file.
    if (!init_net.proc_net_stat)
        return 0;
    // The table itself is the file's private data, which neigh_stat_table fetches back on a read,
    // so the file has to be removed before the table goes away.
    return proc_create_seq_private(tbl->id, 0, init_net.proc_net_stat, &neigh_stat_seq_ops, 0, tbl) ? 0 : -ENOMEM;
}

void neigh_stat_proc_remove(neigh_table *tbl)
{
    if (init_net.proc_net_stat)
        remove_proc_entry(tbl->id, init_net.proc_net_stat);
}

// --- Parameter files under /proc/sys/net/ipv4|ipv6/neigh/<dev|default> ---

namespace {

constexpr int NEIGH_SYSCTL_ENTRIES = 20;
// Slots below this index point into one parameter set. The four from here on belong to the whole
// table and are offered in the default directory alone.
constexpr int NEIGH_SYSCTL_PER_SET = 16;
// The true size of a buffer holding a full Ethernet frame's payload.
constexpr int SKB_TRUESIZE_ETH = 1962;
// The largest packet count whose byte value still fits an int: 1094538 * 1962 = 2147483556, and
// one packet more would overflow.
constexpr int UNRES_QLEN_MAX = 0x7fffffff / SKB_TRUESIZE_ETH;

// One allocation per registered directory. The entries are embedded, so the parameter set can be
// recovered from the address of an entry, and the memory must outlive the registration.
struct neigh_sysctl_table {
    sysctl_table_header *sysctl_header;
    // The extra element stays zeroed and ends the list.
    sysctl_entry neigh_vars[NEIGH_SYSCTL_ENTRIES + 1];
    neigh_parms *parms;
};

int neigh_proc_dointvec_zero_intmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_unres_qlen(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int neigh_proc_base_reachable_time(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_userhz_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);

// File names and the value each one shows, in table order.
struct neigh_sysctl_slot {
    const char *name;
    int var; // parameter index, or -1 for the table-wide four
    sysctl_handler handler;
};

// The order is fixed, because registration addresses slots 4, 5, 14, 15 and 16 to 19 by number.
// Three values appear under two names with different units, such as unres_qlen and
// unres_qlen_bytes, and both names share one parameter index. The last four receive their data and
// handler at registration.
constexpr neigh_sysctl_slot neigh_sysctl_slots[NEIGH_SYSCTL_ENTRIES] = {
    {"mcast_solicit", NEIGH_VAR_MCAST_PROBES, neigh_proc_dointvec_zero_intmax},
    {"ucast_solicit", NEIGH_VAR_UCAST_PROBES, neigh_proc_dointvec_zero_intmax},
    {"app_solicit", NEIGH_VAR_APP_PROBES, neigh_proc_dointvec_zero_intmax},
    {"mcast_resolicit", NEIGH_VAR_MCAST_REPROBES, neigh_proc_dointvec_zero_intmax},
    {"retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_userhz_jiffies},
    {"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_jiffies},
    {"delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_proc_dointvec_jiffies},
    {"gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_proc_dointvec_jiffies},
    {"unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_zero_intmax},
    {"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_dointvec_zero_intmax},
    {"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_proc_dointvec_userhz_jiffies},
    {"proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_proc_dointvec_userhz_jiffies},
    {"locktime", NEIGH_VAR_LOCKTIME, neigh_proc_dointvec_userhz_jiffies},
    {"unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_unres_qlen},
    {"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_ms_jiffies},
    {"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_ms_jiffies},
    {"gc_interval", -1, nullptr},
    {"gc_thresh1", -1, nullptr},
    {"gc_thresh2", -1, nullptr},
    {"gc_thresh3", -1, nullptr},
};

// Searches the per-set names only, so gc_interval and the thresholds give -1 and are treated as
// having no parameter set.
int neigh_slot_of(const sysctl_entry *e)
{
    for (int i = 0; i < NEIGH_SYSCTL_PER_SET; i++)
        if (!strcmp(e->name, neigh_sysctl_slots[i].name))
            return i;
    return -1;
}

// The set an entry of a per-set slot belongs to.
neigh_parms *neigh_parms_of(const sysctl_entry *e)
{
    const int slot = neigh_slot_of(e);
    if (slot < 0)
        return nullptr;
    // Entry i lies i elements after neigh_vars[0]: from retrans_time, slot 4, four steps back
    // reach the start of the array and so the enclosing table. A stack copy of an entry would lead
    // to unrelated memory.
    const sysctl_entry *base = e - slot;
    return container_of(base, neigh_sysctl_table, neigh_vars[0])->parms;
}

// A write to a default value reaches every device set of the family in
// the namespace that has not set its own.
void neigh_copy_dflt_parms(neigh_parms *p, int index)
{
    neigh_table *tbl = p->tbl;
    neigh_parms *dp;
    list_for_each_entry(dp, &tbl->parms_list, list)
    {
        // Passes over the source itself, default sets (they have no device) and sets of other
        // namespaces.
        if (dp == p || !dp->dev || dp->net != p->net)
            continue;
        // A set bit means the device has a value of its own, which a new default must not replace.
        if (!(dp->data_state & (1ul << index)))
            dp->data[index] = p->data[index];
    }
}

// Runs after a handler has stored the value. Reads and entries without a parameter set have no
// effect here.
void neigh_proc_update(const sysctl_entry *e, int write)
{
    neigh_parms *p = neigh_parms_of(e);
    if (!write || !p)
        return;
    const int index = neigh_sysctl_slots[neigh_slot_of(e)].var;
    // Set even if the new value equals the old one; from then on a write to the default leaves
    // this set alone.
    p->data_state |= 1ul << index;
    // Listeners are told once the value is stored. The copies made below for device sets raise no
    // notification of their own.
    if (index == NEIGH_VAR_DELAY_PROBE_TIME)
        call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
    if (!p->dev)
        neigh_copy_dflt_parms(p, index);
}

int neigh_proc_dointvec_zero_intmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    // The limits go into a copy because the registered entry is const. The copy has the same data
    // pointer, so the parser still writes the real value. The update gets e, not &tmp, since the
    // set is found from the entry's address.
    sysctl_entry tmp = *e;
    tmp.handler_arg1 = SYSCTL_ZERO;
    tmp.handler_arg2 = SYSCTL_INT_MAX;
    const int ret = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
    if (!ret)
        neigh_proc_update(e, write);
    return ret;
}

int neigh_proc_dointvec_unres_qlen(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int *bytes = static_cast<int *>(e->data);
    // Stored in bytes but shown in packets, rounded down: 5000 bytes read as 2, and writing 3
    // stores 5886.
    int packets = *bytes / SKB_TRUESIZE_ETH;
    static constexpr int zero = 0, max = UNRES_QLEN_MAX;
    sysctl_entry tmp = *e;
    // The parser works on the local count, so the stored bytes stay untouched unless a write
    // passes the range check. That check also keeps the multiplication below within an int.
    tmp.data = &packets;
    tmp.handler_arg1 = const_cast<int *>(&zero);
    tmp.handler_arg2 = const_cast<int *>(&max);
    const int ret = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
    if (write && !ret) {
        *bytes = packets * SKB_TRUESIZE_ETH;
        neigh_proc_update(e, write);
    }
    return ret;
}

// The file speaks in user clock ticks while the stored value is in jiffies; the generic parser
// converts in both directions.
int neigh_proc_dointvec_userhz_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int ret = proc_dointvec_userhz_jiffies(e, write, buf, lenp, ppos);
    if (!ret)
        neigh_proc_update(e, write);
    return ret;
}

// Serves both names of the base reachable time and picks the unit from the entry's name.
int neigh_proc_base_reachable_time(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int ret;
    if (!strcmp(e->name, "base_reachable_time"))
        ret = neigh_proc_dointvec_jiffies(e, write, buf, lenp, ppos);
    else if (!strcmp(e->name, "base_reachable_time_ms"))
        ret = neigh_proc_dointvec_ms_jiffies(e, write, buf, lenp, ppos);
    else
        ret = -1;
    neigh_parms *p = neigh_parms_of(e);
    // The reachable time in use is drawn at random from the base, so it is drawn again once the
    // base has changed. This has to follow the handler above, which stores the new base.
    if (write && !ret && p)
        p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
    return ret;
}

} // namespace

int neigh_proc_dointvec(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int ret = proc_dointvec(e, write, buf, lenp, ppos);
    if (!ret)
        neigh_proc_update(e, write);
    return ret;
}

int neigh_proc_dointvec_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int ret = proc_dointvec_jiffies(e, write, buf, lenp, ppos);
    if (!ret)
        neigh_proc_update(e, write);
    return ret;
}

int neigh_proc_dointvec_ms_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int ret = proc_dointvec_ms_jiffies(e, write, buf, lenp, ppos);
    if (!ret)
        neigh_proc_update(e, write);
    return ret;
}

// Builds and registers one directory. A null dev selects the default directory, and a non-null
// handler takes over the four retransmit and reachable time files. Returns 0, or -ENOBUFS with
// nothing left allocated.
int neigh_sysctl_register(net_device *dev, neigh_parms *p, sysctl_handler handler)
{
    auto *t = static_cast<neigh_sysctl_table *>(kzalloc(sizeof(neigh_sysctl_table), GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    t->parms = p;
    for (int i = 0; i < NEIGH_SYSCTL_ENTRIES; i++) {
        sysctl_entry &v = t->neigh_vars[i];
        v.name = neigh_sysctl_slots[i].name;
        v.maxlen = sizeof(int);
        v.mode = 0644;
        v.proc_handler = neigh_sysctl_slots[i].handler;
        // The remaining slots have index -1, which must not be used on p->data.
        if (i < NEIGH_SYSCTL_PER_SET)
            v.data = &p->data[neigh_sysctl_slots[i].var];
    }
    const char *dev_name_source;
    if (dev) {
        dev_name_source = dev->name;
        // An empty entry at slot 16 ends the list, so a device's directory holds the sixteen
        // per-set files.
        t->neigh_vars[NEIGH_SYSCTL_PER_SET] = {};
    } else {
        neigh_table *tbl = p->tbl;
        dev_name_source = "default";
        t->neigh_vars[16].data = &tbl->gc_interval;
        t->neigh_vars[16].proc_handler = proc_dointvec_jiffies;
        int *threshes[3] = {&tbl->gc_thresh1, &tbl->gc_thresh2, &tbl->gc_thresh3};
        for (int i = 0; i < 3; i++) {
            t->neigh_vars[17 + i].data = threshes[i];
            t->neigh_vars[17 + i].proc_handler = proc_dointvec_minmax;
            t->neigh_vars[17 + i].handler_arg1 = SYSCTL_ZERO;
            t->neigh_vars[17 + i].handler_arg2 = SYSCTL_INT_MAX;
        }
    }
    if (handler) {
        static constexpr int time_files[] = {4, 5, 14, 15};
        for (int i : time_files)
            t->neigh_vars[i].proc_handler = handler;
    } else {
        // These two need the handler that also redraws reachable_time; the ones from the slot
        // table would store the base alone.
        t->neigh_vars[5].proc_handler = neigh_proc_base_reachable_time;
        t->neigh_vars[15].proc_handler = neigh_proc_base_reachable_time;
    }
    // Namespaces of other user namespaces see an empty directory.
    if (p->net->user_ns != &init_user_ns)
        t->neigh_vars[0] = {};

    const char *p_name = p->tbl->family == 10 ? "ipv6" : "ipv4";
    char neigh_path[44];
    // For an IPv4 table, the device eth0 gives net/ipv4/neigh/eth0.
    snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev_name_source);
    t->sysctl_header = register_net_sysctl(p->net, neigh_path, t->neigh_vars);
    if (!t->sysctl_header) {
        kfree(t);
        return -ENOBUFS;
    }
    // Recorded only after success, so a failed registration leaves no pointer to the freed table
    // for unregister to find.
    p->sysctl_table = t;
    return 0;
}

void neigh_sysctl_unregister(neigh_parms *p)
{
    // A set without a table is skipped, which makes a second call harmless to the first. The files
    // are unregistered before the memory that holds their entries is freed.
    if (auto *t = static_cast<neigh_sysctl_table *>(p->sysctl_table)) {
        p->sysctl_table = nullptr;
        unregister_net_sysctl_table(t->sysctl_header);
        kfree(t);
    }
}

// ---- the entry iterator ----

static neigh_seq_state *seq_state(seq_file *seq) { return static_cast<neigh_seq_state *>(seq->private_data); }

// Decides whether an entry takes up a position in the listing: namespace first, then the optional
// filter of the listing's owner, then the no-ARP rule.
static bool neigh_listed(neigh_seq_state *state, neighbour *n, loff_t *pos)
{
    if (!net_eq(dev_net(n->dev), state->net))
        return false;
    if (state->neigh_sub_iter && !state->neigh_sub_iter(state, n, pos))
        return false;
    // An entry that is only no-ARP has nothing to show.
    return !(state->flags & NEIGH_SEQ_SKIP_NOARP) || (n->nud_state & ~NUD_NOARP);
}

// The first listed entry from this bucket on, after n when n is given.
static neighbour *neigh_from(neigh_seq_state *state, neighbour *n, loff_t *pos)
{
    neigh_hash_table *nht = state->nht;
    // With n given, the walk resumes inside the current bucket; clearing n on the way to the next
    // bucket makes that one start at its head. A hash_shift of 3 means buckets 0 to 7.
    for (; state->bucket < (1u << nht->hash_shift); state->bucket++, n = nullptr) {
        for (n = n ? READ_ONCE(n->next) : READ_ONCE(nht->hash_buckets[state->bucket]); n; n = READ_ONCE(n->next))
            if (neigh_listed(state, n, pos))
                return n;
    }
    return nullptr;
}

// The same walk for proxy entries, filtered by namespace alone. The bound is inclusive because the
// mask is itself the highest bucket index.
static pneigh_record *pneigh_from(neigh_seq_state *state, pneigh_record *p)
{
    neigh_table *tbl = state->tbl;
    for (; state->bucket <= (unsigned int)PNEIGH_HASHMASK; state->bucket++, p = nullptr) {
        for (p = p ? p->next : tbl->phash_buckets[state->bucket]; p; p = p->next)
            if (net_eq(p->net, state->net))
                return p;
    }
    return nullptr;
}

// Moves one step through the header, the neighbour entries and then the proxy entries.
// NEIGH_SEQ_IS_PNEIGH records which kind v is, and the casts depend on it.
static void *neigh_seq_after(seq_file *seq, void *v, loff_t *pos)
{
    neigh_seq_state *state = seq_state(seq);
    if (v == SEQ_START_TOKEN) {
        state->bucket = 0;
        state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
        if (neighbour *n = neigh_from(state, nullptr, pos))
            return n;
    } else if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        if (neighbour *n = neigh_from(state, static_cast<neighbour *>(v), pos))
            return n;
    } else {
        return pneigh_from(state, static_cast<pneigh_record *>(v));
    }
    if (state->flags & NEIGH_SEQ_NEIGH_ONLY)
        return nullptr;
    // Both walks share the bucket field, so it has to return to 0 before the proxy entries begin.
    state->flags |= NEIGH_SEQ_IS_PNEIGH;
    state->bucket = 0;
    return pneigh_from(state, nullptr);
}

void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int flags)
{
    neigh_seq_state *state = seq_state(seq);
    state->tbl = tbl;
    // The phase flag is internal to the walk, so a caller's value for it is dropped.
    state->flags = flags & ~NEIGH_SEQ_IS_PNEIGH;
    local_bh_disable();
    rcu_read_lock();
    // Picked up once and used for the whole pass, so the walk does not mix the bucket counts of
    // two tables.
    state->nht = READ_ONCE(tbl->nht);
    void *v = SEQ_START_TOKEN;
    // Replays the walk from the header: position 1 is the first listed entry, and a position past
    // the end gives null.
    for (loff_t i = 0; v && i < *pos; i++)
        v = neigh_seq_after(seq, v, pos);
    return v;
}

void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return neigh_seq_after(seq, v, pos);
}

// seq_file calls this even after start returned null, which is why start enters both sections
// before it looks for an entry. They are left in reverse order.
void neigh_seq_stop(seq_file *, void *)
{
    rcu_read_unlock();
    local_bh_enable();
}
