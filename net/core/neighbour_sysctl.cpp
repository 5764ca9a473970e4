// The neighbour tables' /proc views: the statistics file of each table.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>

static neigh_table *neigh_stat_table(seq_file *m) { return static_cast<neigh_table *>(pde_data_of(m)); }

// One processor: the header, then one line.
static void *neigh_stat_seq_start(seq_file *, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return *pos == 1 ? reinterpret_cast<void *>(2) : nullptr;
}

static void *neigh_stat_seq_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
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
    return proc_create_seq_private(tbl->id, 0, init_net.proc_net_stat, &neigh_stat_seq_ops, 0, tbl) ? 0 : -ENOMEM;
}

void neigh_stat_proc_remove(neigh_table *tbl)
{
    if (init_net.proc_net_stat)
        remove_proc_entry(tbl->id, init_net.proc_net_stat);
}
