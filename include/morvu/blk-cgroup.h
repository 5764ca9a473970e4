// The io controller's records: one blkcg per control group, one blkg per
// (control group, queue) pair, the policy registry's record, and the
// statistics records with their printing and the configuration prefix.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic64.h>
#include <morvu/blk_types.h>
#include <morvu/blkdev.h>
#include <morvu/cgroup.h>
#include <morvu/percpu_refcount.h>
#include <morvu/radix-tree.h>
#include <morvu/spinlock.h>
#include <morvu/workqueue_types.h>

struct request_queue;
struct seq_file;
struct blkcg;
struct blkg;
struct gendisk;
struct task_struct;
struct cgroup_migration_set;

inline constexpr int BLKCG_MAX_POLS = 5;

// Whether the io controller is on the unified hierarchy (set when it binds).
extern bool blkcg_on_unified;

enum { BLKG_IOSTAT_READ, BLKG_IOSTAT_WRITE, BLKG_IOSTAT_DISCARD, BLKG_IOSTAT_NR };

struct blkg_iostat {
    u64 bytes[BLKG_IOSTAT_NR];
    u64 ios[BLKG_IOSTAT_NR];
};

struct blkg_iostat_pair {
    blkg_iostat cur;
    blkg_iostat last;
};
static_assert(sizeof(blkg_iostat_pair) == 96);

enum { BLKG_RWSTAT_READ, BLKG_RWSTAT_WRITE, BLKG_RWSTAT_SYNC, BLKG_RWSTAT_ASYNC, BLKG_RWSTAT_DISCARD,
       BLKG_RWSTAT_NR };

// Counters (plain: one processor) and their auxiliary counters.
struct blkg_rwstat {
    u64 cnt[BLKG_RWSTAT_NR];
    atomic64_t aux_cnt[BLKG_RWSTAT_NR];
};

// A sample of one record, counter plus auxiliary counter per index.
struct blkg_rwstat_sample {
    u64 cnt[BLKG_RWSTAT_NR];
};

// Header of a policy's per-group data.
struct blkg_pd {
    blkg *group;
    int plid;
};

struct blkcg_pd {
    blkcg *cgroup;
    int plid;
};

// One per control group; the css must stay first (the core hands us it).
struct blkcg {
    cgroup_controller_state css;
    atomic_t online_pins;
    spinlock_t lock; // group_tree, group_list, last_group; inside the queue lock
    radix_tree_root group_tree;
    blkg *last_group;
    hlist_head group_list;
    blkcg_pd *policy_data[BLKCG_MAX_POLS];
    list_head all_node;
    list_head writeback_list;
};

// One per (control group, queue). Bios hold references on it.
struct blkg {
    request_queue *queue;
    list_head queue_node;
    hlist_node cgroup_node;
    blkcg *cgroup;
    blkg *parent;
    percpu_ref refs;
    u8 online;
    blkg_iostat_pair *stat_percpu;
    blkg_iostat_pair stat;
    blkg_pd *policy_data[BLKCG_MAX_POLS];
    bio_fifo punted_bios;
    work_item punt_work; // after the grace period it frees the group
    atomic_t delay_mode;
    atomic64_t delay_ns;
    atomic64_t delay_window_start;
    u64 last_delay_ns;
    int last_delay_mode;
    rcu_callback_node rcu;
};

struct blkcg_policy {
    int id;
    cgroup_file_type *v2_files;
    cgroup_file_type *v1_files;
    blkcg_pd *(*cgroup_data_alloc)(gfp_t gfp);
    void (*cgroup_data_init)(blkcg_pd *cpd);
    void (*cgroup_data_free)(blkcg_pd *cpd);
    void (*cgroup_data_bind)(blkcg_pd *cpd);
    blkg_pd *(*group_data_alloc)(gfp_t gfp, request_queue *q, blkcg *cg);
    void (*group_data_init)(blkg_pd *pd);
    void (*group_data_online)(blkg_pd *pd);
    void (*group_data_offline)(blkg_pd *pd);
    void (*group_data_free)(blkg_pd *pd);
    void (*group_data_reset_stats)(blkg_pd *pd);
    size_t (*group_data_stat)(blkg_pd *pd, char *buf, size_t size);
};

struct blkg_conf_state {
    gendisk *disk;
    blkg *group;
    char *body;
    unsigned long irq_flags;
};

extern blkcg blkcg_root;
extern cgroup_controller_state *const blkcg_root_css;
extern bool blkcg_debug_stats;

inline blkcg *css_to_blkcg(cgroup_controller_state *css)
{
    return css ? reinterpret_cast<blkcg *>(css) : nullptr;
}
inline blkcg *blkcg_parent(blkcg *cg) { return css_to_blkcg(cg->css.parent); }
inline void blkg_get(blkg *g) { percpu_ref_get(&g->refs); }
[[nodiscard]] inline bool blkg_tryget(blkg *g) { return percpu_ref_tryget(&g->refs); }
inline void blkg_put(blkg *g) { percpu_ref_put(&g->refs); }

[[nodiscard]] int blkcg_policy_register(blkcg_policy *pol);
void blkcg_policy_unregister(blkcg_policy *pol);
[[nodiscard]] int blkcg_activate_policy(request_queue *q, const blkcg_policy *pol);
void blkcg_deactivate_policy(request_queue *q, const blkcg_policy *pol);
blkg *blkg_lookup_slowpath(blkcg *cg, request_queue *q, bool update_hint);
// The fast path: the root's group is the queue's, else the hint, else the tree.
blkg *blkg_lookup(blkcg *cg, request_queue *q);
void blkcg_throttle_on_return(request_queue *q, bool use_memdelay);
void blkcg_throttle_current_task();
void blkcg_delay_add(blkg *g, u64 now, u64 delta);
void blkcg_task_exit(task_struct *task);
// The current kernel thread's blkcg state, or null.
cgroup_controller_state *kthread_blkcg();

// The io controller's hooks, as the control-group core calls them.
cgroup_controller_state *blkcg_alloc_state(cgroup_controller_state *parent);
int blkcg_state_online(cgroup_controller_state *css);
void blkcg_state_offline(cgroup_controller_state *css);
// Drops one online pin; a group left with none unlinks its block groups
// and drops its pin on the parent.
void blkcg_unpin_online(blkcg *cg);
void blkcg_free_state(cgroup_controller_state *css);
void blkcg_stat_flush(cgroup_controller_state *css, int cpu);
int blkcg_attach_check(cgroup_migration_set *tset);
void blkcg_bind_policies(cgroup_controller_state *root_css);
// The io controller's hierarchy, under blkcg_policy_lock.
void blkcg_set_hierarchy(bool unified);

int blkcg_stat_show(seq_file *sf, void *v);
int blkcg_stats_reset(cgroup_controller_state *css, cgroup_file_type *cft, u64 val);
void blkcg_print_blkgs(seq_file *sf, blkcg *cg, u64 (*prfill)(seq_file *, blkg_pd *, int),
                       const blkcg_policy *pol, int data, bool show_total);
void blkg_rwstat_recursive_sum(blkg *g, const blkcg_policy *pol, int off, blkg_rwstat_sample *sum);
[[nodiscard]] int blkg_conf_prep(blkcg *cg, const blkcg_policy *pol, char *input, blkg_conf_state *ctx);
void blkg_conf_finish(blkg_conf_state *ctx);

// Always 0 here: the counters are plain, nothing is allocated.
int blkg_rwstat_init(blkg_rwstat *rwstat, gfp_t gfp);
void blkg_rwstat_exit(blkg_rwstat *rwstat);
// Adds val at Read/Write or Discard by the operation word, and at Sync or Async.
void blkg_rwstat_add(blkg_rwstat *rwstat, u32 opf, u64 val);
void blkg_rwstat_read(const blkg_rwstat *rwstat, blkg_rwstat_sample *out);

// The queue's backing-device name, or null when it has no device.
const char *blkg_device_name(const blkg *g);
u64 __blkg_prfill_u64(seq_file *sf, blkg_pd *pd, u64 v);
u64 __blkg_prfill_rwstat(seq_file *sf, blkg_pd *pd, const blkg_rwstat_sample *rwstat);
u64 blkg_prfill_rwstat(seq_file *sf, blkg_pd *pd, int off);
// The "stat" line of one group: false when it has nothing to show or did
// not fit (the file is then marked overflowed).
bool blkcg_print_stat_line(seq_file *sf, blkg *g);

// The "%u:%u" device prefix of a configuration write: the number and the
// body after the white space, or -EINVAL.
[[nodiscard]] int blkg_conf_parse_devt(const char *input, u32 *devt, const char **body);
// Sets every disk queue's root group counts from the disk's own statistics.
void blkcg_root_stats_from_disks();

inline bool blkcg_policy_enabled(const request_queue *q, const blkcg_policy *pol)
{
    return pol && pol->id >= 0 && (q->cgroup_policies >> pol->id) & 1;
}
