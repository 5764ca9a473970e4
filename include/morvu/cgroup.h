// Control groups: the records every part of the core and every controller
// shares. Lock order, outermost first: cgroup_tree_mutex,
// cgroup_threadgroup_sem, css_bundle_lock; cgroup_file_node_lock and
// cgroup_id_lock are innermost.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/list.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/mutex.h>
#include <morvu/percpu_refcount.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/refcount.h>
#include <morvu/timer.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>
#include <morvu/rcupdate.h>

using umode_t = unsigned short;
struct kernfs_node;
struct kernfs_hierarchy;
struct kernfs_open_handle;
struct kernfs_file_ops;
struct seq_file;
struct task_struct;
struct clone_request;
struct cgroup_ns_record;
struct poll_request;
struct pid_namespace;
struct pid_object;
struct cgroup;
struct cgroup_subsys;
struct cgroup_css_bundle;
struct cgroup_migration_set;

// Controller ids run from 0 to 6 and index each array sized by this constant, so ids must stay
// dense and below the count. Sets of controllers are kept in u16 masks, which leaves room for at
// most sixteen ids.
constexpr int CGROUP_SUBSYS_COUNT = 7;
constexpr int cpu_cgrp_id = 0;
constexpr int cpuacct_cgrp_id = 1;
constexpr int io_cgrp_id = 2;
constexpr int memory_cgrp_id = 3;
constexpr int net_cls_cgrp_id = 4;
constexpr int pids_cgrp_id = 5;
constexpr int rdma_cgrp_id = 6;
// The largest int, 2^31 - 1. An int count such as nr_descendants cannot exceed a limit field
// holding this value, so it works as "no limit" without a separate flag.
constexpr int CGROUP_LIMIT_MAX = 2147483647;

// Controller-state flags.
constexpr u32 CSS_UNCOUNTED = 0x1;
// The CSS_ values are masks, tested with & as css_is_dying does, and several can be set in one
// flags word.
constexpr u32 CSS_ONLINE = 0x2;
constexpr u32 CSS_RELEASED = 0x4;
constexpr u32 CSS_VISIBLE = 0x8;
constexpr u32 CSS_DYING = 0x10;

// Cgroup flag bits.
constexpr unsigned int CGRP_NOTIFY_ON_RELEASE = 0;
// These are bit numbers, not masks: CGRP_FREEZE is bit 2, whose mask is 1 << 2 = 4. Using the
// constants directly with & would go wrong, since bit 0 would test nothing and bit 3 would test
// bits 0 and 1 together.
constexpr unsigned int CGRP_CPUSET_CLONE_CHILDREN = 1;
constexpr unsigned int CGRP_FREEZE = 2;
constexpr unsigned int CGRP_FROZEN = 3;

// Hierarchy-root flags.
constexpr unsigned int CGRP_ROOT_NOPREFIX = 0x2;
// Unlike the cgroup flag bits above, the root flags are ready-made masks and combine with |. They
// are not listed in numeric order, so check the whole group for a free bit before adding one.
constexpr unsigned int CGRP_ROOT_XATTR = 0x4;
constexpr unsigned int CGRP_ROOT_CPUSET_V2_MODE = 0x10;
constexpr unsigned int CGRP_ROOT_NS_DELEGATE = 0x8;
constexpr unsigned int CGRP_ROOT_MEMORY_LOCAL_EVENTS = 0x20;
constexpr unsigned int CGRP_ROOT_MEMORY_RECURSIVE_PROT = 0x40;

// A bucket index must lie in 0..127. The count is a power of two, so the low seven bits of a hash
// are enough to pick a bucket.
constexpr int CGROUP_BUNDLE_BUCKETS = 128;

// The state of one controller in one cgroup, and also the base node of a cgroup itself through
// cgroup::self. The tree is built from these records: parent, children and sibling link states,
// and cgrp leads back to the cgroup.
struct cgroup_controller_state {
    struct cgroup *cgrp;
    cgroup_subsys *ss;
    // Embedded by value, so css_release_cb, which is handed just the percpu_ref, can work back to
    // the enclosing state.
    percpu_ref refcnt;
    list_head sibling;
    list_head children;
    list_head rstat_node;
    // Meaningful only together with ss: each controller has its own css_idr, so states of two
    // controllers may carry the same number. That is why css_lookup_by_id takes both.
    int id;
    u32 flags;
    u64 serial_nr;
    atomic_t online_cnt;
    work_item destroy_work;
    rcu_work_item destroy_rwork;
    // Null at the top of a hierarchy; cgroup_parent relies on this to stop there.
    cgroup_controller_state *parent;
};

struct cgroup_file_type;

// A controller's operations table. Hooks default to null and a controller sets the ones it needs,
// so a caller has to know that a hook is present, by a null test or through the hook masks and
// lists below, before calling it.
struct cgroup_subsys {
    cgroup_controller_state *(*css_alloc)(cgroup_controller_state *parent) = nullptr;
    int (*css_online)(cgroup_controller_state *css) = nullptr;
    void (*css_offline)(cgroup_controller_state *css) = nullptr;
    void (*css_released)(cgroup_controller_state *css) = nullptr;
    void (*css_free)(cgroup_controller_state *css) = nullptr;
    void (*css_reset)(cgroup_controller_state *css) = nullptr;
    void (*css_rstat_flush)(cgroup_controller_state *css, int cpu) = nullptr;
    int (*css_extra_stat_show)(seq_file *sf, cgroup_controller_state *css) = nullptr;
    // The one attach step that can refuse. cancel_attach, attach and post_attach return void, so a
    // controller must make every check and every allocation that can fail here.
    int (*can_attach)(cgroup_migration_set *tset) = nullptr;
    void (*cancel_attach)(cgroup_migration_set *tset) = nullptr;
    void (*attach)(cgroup_migration_set *tset) = nullptr;
    void (*post_attach)() = nullptr;
    // As with attaching, refusal is possible just at this step, because fork returns void.
    // cancel_fork receives the same task and bundle, so it can undo what this hook charged.
    int (*can_fork)(task_struct *task, cgroup_css_bundle *cset) = nullptr;
    void (*cancel_fork)(task_struct *task, cgroup_css_bundle *cset) = nullptr;
    void (*fork)(task_struct *task) = nullptr;
    void (*exit)(task_struct *task) = nullptr;
    void (*release)(task_struct *task) = nullptr;
    void (*bind)(cgroup_controller_state *root_css) = nullptr;

    // Default initialisers on bit-fields need C++20. The flags share storage, so writing one
    // rewrites its neighbours and concurrent writers need a common lock.
    bool early_init : 1 = false;
    bool implicit_on_dfl : 1 = false;
    bool threaded : 1 = false;
    bool broken_hierarchy : 1 = false;
    bool warned_broken_hierarchy : 1 = false;
    int id = 0;
    const char *name = nullptr;
    const char *legacy_name = nullptr;
    struct cgroup_hierarchy_root *root = nullptr;
    idr css_idr = IDR_INIT(css_idr);
    // Null pointers are not an empty list, as an empty list_head points to itself. This head has
    // to be initialised before anything is added to it or walks it.
    list_head cfts = {nullptr, nullptr};
    cgroup_file_type *dfl_cftypes = nullptr;
    cgroup_file_type *legacy_cftypes = nullptr;
    u16 depends_on = 0;
};

struct cgroup_base_stat {
    u64 stime;
    u64 utime;
    u64 sum_exec_runtime;
};

struct cgroup_rstat_percpu {
    cgroup_base_stat bstat;
    cgroup_base_stat last_bstat;
    struct cgroup *updated_children;
    struct cgroup *updated_next;
};
// With 4-byte pointers the record is two 24-byte cgroup_base_stat plus two pointers: 48 + 8 = 56.
// With 8-byte pointers it would be 48 + 16 = 64, so the first condition switches the check off
// there.
static_assert(sizeof(void *) != 4 || sizeof(cgroup_rstat_percpu) == 56, "the per-CPU statistics record is 56 bytes");

// The fields are in the opposite order to cgroup_base_stat, which puts stime first. Copy them by
// name, since a positional initialiser or raw copy would swap user and system time.
struct cgroup_cputime_prev {
    u64 utime;
    u64 stime;
};

// The time of the last notification and a timer sit beside the node, so cgroup_file_changed_notify
// has what it needs to hold back a notification that follows too closely and deliver it later.
struct cgroup_file_slot {
    kernfs_node *kn;
    unsigned long notified_at;
    wheel_timer notify_timer;
};

struct cgroup {
    // References to the cgroup are counted here: cgroup_get and cgroup_put act on self, and
    // cgroup_parent climbs through self.parent.
    cgroup_controller_state self;
    unsigned long flags;
    // Depth in the tree and also the index of this cgroup's own id in ancestor_ids. A cgroup at
    // level 2 has entries 0, 1 and 2, and cgroup_id reads entry 2. The level and the array must
    // therefore be set together.
    int level;
    int max_depth;
    int nr_descendants;
    int nr_dying_descendants;
    int max_descendants;
    // Counts bundles, not tasks. Together with the two child counts below it decides
    // cgroup_is_populated, while cgroup_has_tasks looks at this one alone. With no populated
    // bundle here and one populated threaded child, the cgroup is populated but has no tasks of
    // its own.
    int nr_populated_csets;
    int nr_populated_domain_children;
    int nr_populated_threaded_children;
    int nr_threaded_children;
    kernfs_node *kn;
    cgroup_file_slot procs_file;
    cgroup_file_slot events_file;
    u16 subtree_control;
    u16 subtree_ss_mask;
    u16 old_subtree_control;
    u16 old_subtree_ss_mask;
    cgroup_controller_state *subsys[CGROUP_SUBSYS_COUNT];
    struct cgroup_hierarchy_root *root;
    list_head cset_links;
    list_head e_csets[CGROUP_SUBSYS_COUNT];
    // Points to the cgroup itself unless it is threaded, which is exactly what cgroup_is_threaded
    // compares. It must be set before that test is used, because a null pointer would also read as
    // threaded.
    cgroup *dom_cgrp;
    cgroup *old_dom_cgrp;
    cgroup_rstat_percpu *rstat_cpu;
    list_head rstat_css_list;
    cgroup_base_stat bstat;
    cgroup_base_stat last_bstat;
    cgroup_cputime_prev prev_cputime;
    list_head pidlists;
    sleep_mutex pidlist_mutex;
    wait_queue offline_waitq;
    work_item release_agent_work;
    u32 congestion_count;
    u8 freeze_requested;
    int e_freeze;
    int nr_frozen_descendants;
    int nr_frozen_tasks;
    cgroup_bpf_state bpf;
    u64 *ancestor_ids; // level + 1 entries
};

// One hierarchy with its root cgroup embedded by value. The record's address is its identity,
// since cgroup_on_dfl compares cg->root with &cgrp_dfl_root, so it must not be moved or copied
// while in use. The path buffer alone takes 4096 bytes, which rules out a kernel stack.
struct cgroup_hierarchy_root {
    kernfs_hierarchy *kf_root;
    u16 subsys_mask;
    int hierarchy_id;
    cgroup cgrp;
    // Room for the single id that a level 0 cgroup needs in ancestor_ids (level + 1 = 1), so a
    // root needs no separate allocation for it.
    u64 cgrp_ancestor_id_storage;
    atomic_t nr_cgrps;
    list_head root_list;
    unsigned int flags;
    char release_agent_path[4096];
    char name[64];
};

// One combination of controller states, shared by the tasks that have the same combination. Tasks
// point to a bundle instead of holding a pointer per controller, so moving a task means finding or
// creating the right bundle and switching the task to it.
struct cgroup_css_bundle {
    cgroup_controller_state *subsys[CGROUP_SUBSYS_COUNT];
    refcount_t refcount;
    cgroup_css_bundle *dom_cset;
    cgroup *dfl_cgrp;
    int nr_tasks;
    // A task's place in a bundle is one of three lists: this one, mg_tasks or dying_tasks. The
    // use_mg argument of css_bundle_move_task chooses mg_tasks over this list at the destination.
    // Code that must see the whole bundle has to look at all three.
    list_head tasks;
    list_head mg_tasks;
    list_head dying_tasks;
    list_head task_iters;
    list_head e_cset_node[CGROUP_SUBSYS_COUNT];
    list_head threaded_csets;
    list_head threaded_csets_node;
    hlist_node hlist;
    list_head cgrp_links;
    list_head mg_src_preload_node;
    list_head mg_dst_preload_node;
    list_head mg_node;
    cgroup *mg_src_cgrp;
    cgroup *mg_dst_cgrp;
    cgroup_css_bundle *mg_dst_cset;
    u8 dead;
    // task_css_bundle may be used under RCU alone, so the memory must outlive the last reference
    // until current readers are done; this node queues that deferred free.
    rcu_callback_node rcu_head;
};

// Joins cgroups and bundles many to many. A bundle belongs to one cgroup in each hierarchy and a
// cgroup can have many bundles, so each pair gets its own record: two bundles across three
// hierarchies need six. A link sits on two lists and must leave both before it is freed.
struct cgroup_bundle_link {
    cgroup *cgrp;
    cgroup_css_bundle *cset;
    list_head cset_link; // in cgrp->cset_links
    list_head cgrp_link; // in cset->cgrp_links
};

constexpr unsigned int CSS_TASK_ITER_PROCS = 0x1;
constexpr unsigned int CSS_TASK_ITER_THREADED = 0x2;
constexpr unsigned int CSS_TASK_ITER_SKIPPED = 0x10000;

// The position of a task walk, kept between steps as raw pointers into bundle lists. iters_node is
// itself a list member, so a walker must not be copied or go out of scope between
// css_task_iter_begin and css_task_iter_finish, or its list neighbours would point to dead memory.
struct css_task_walker {
    cgroup_subsys *ss;
    unsigned int flags;
    list_head *cset_pos;
    list_head *cset_head;
    list_head *tcset_pos;
    list_head *tcset_head;
    list_head *task_pos;
    list_head *cur_tasks_head;
    cgroup_css_bundle *cur_cset;
    cgroup_css_bundle *cur_dcset;
    task_struct *cur_task;
    list_head iters_node;
};

// Interface-file flags.
constexpr u32 CFTYPE_ONLY_ON_ROOT = 0x1;
// The opposite of CFTYPE_ONLY_ON_ROOT: a file with neither flag suits every level, while one with
// both would fit nowhere. The two _ON_DFL flags below form the same kind of pair for the default
// hierarchy.
constexpr u32 CFTYPE_NOT_ON_ROOT = 0x2;
constexpr u32 CFTYPE_NS_DELEGATABLE = 0x4;
constexpr u32 CFTYPE_NO_PREFIX = 0x8;
constexpr u32 CFTYPE_WORLD_WRITABLE = 0x10;
constexpr u32 CFTYPE_DEBUG = 0x20;
constexpr u32 __CFTYPE_ONLY_ON_DFL = 0x10000;
constexpr u32 __CFTYPE_NOT_ON_DFL = 0x20000;

constexpr size_t CGROUP_FILE_NAME_MAX = 98;

// Describes one interface file. The handlers are alternatives, and those left null are not offered
// by the file. The tables are writable because registration has per-table state to keep in the
// entries, such as node.
struct cgroup_file_type {
    char name[64] = {};
    unsigned long private_value = 0;
    size_t max_write_len = 0;
    u32 flags = 0;
    // Locates the file's cgroup_file_slot by offset. Zero can stand for "no slot", because a
    // cgroup begins with self and so has no slot at offset 0.
    u32 file_offset = 0;
    cgroup_subsys *ss = nullptr;
    // An entry can be on one list at a time, so the same table must not be registered again while
    // it is still linked.
    list_head node = {nullptr, nullptr};
    const kernfs_file_ops *kf_ops = nullptr;
    int (*open)(kernfs_open_handle *of) = nullptr;
    void (*release)(kernfs_open_handle *of) = nullptr;
    u64 (*read_u64)(cgroup_controller_state *css, cgroup_file_type *cft) = nullptr;
    s64 (*read_s64)(cgroup_controller_state *css, cgroup_file_type *cft) = nullptr;
    int (*seq_show)(seq_file *sf, void *v) = nullptr;
    void *(*seq_start)(seq_file *sf, loff_t *ppos) = nullptr;
    void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos) = nullptr;
    void (*seq_stop)(seq_file *sf, void *v) = nullptr;
    int (*write_u64)(cgroup_controller_state *css, cgroup_file_type *cft, u64 val) = nullptr;
    int (*write_s64)(cgroup_controller_state *css, cgroup_file_type *cft, s64 val) = nullptr;
    ssize_t (*write)(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t off) = nullptr;
    unsigned int (*poll)(kernfs_open_handle *of, poll_request *pt) = nullptr;
};

struct cgroup_file_context {
    cgroup_ns_record *ns;
    void *psi_trigger;
    // started records whether the walker has been begun. Without it, closing a file that was
    // opened but not read could finish a walker that was never set up.
    struct {
        bool started;
        css_task_walker iter;
    } procs;
    void *pidlist;
};

// The tasks being moved, grouped by bundle, plus the cursor used to visit them. cur_cset and
// cur_task are the only cursor, so a second cgroup_taskset_begin inside a running walk would lose
// the outer position. csets points to a list head, so copying the set would leave the copy
// referring to the original's lists.
struct cgroup_migration_set {
    list_head src_csets;
    list_head dst_csets;
    int nr_tasks;
    int ssid;
    list_head *csets;
    cgroup_css_bundle *cur_cset;
    task_struct *cur_task;
};

struct cgroup_migration_context {
    list_head preloaded_src_csets;
    list_head preloaded_dst_csets;
    cgroup_migration_set tset;
    u16 ss_mask;
};

// ---- globals ----
extern sleep_mutex cgroup_tree_mutex;
extern percpu_rw_sem cgroup_threadgroup_sem;
extern cgroup_css_bundle init_css_bundle;
// A bundle's one reference and empty lists, its own domain bundle.
void css_bundle_init(cgroup_css_bundle *cset);
extern int css_bundle_count;
extern hlist_head css_bundle_table[CGROUP_BUNDLE_BUCKETS];
extern idr cgroup_hierarchy_ids;
extern list_head cgroup_root_list;
extern int cgroup_hierarchy_count;
extern cgroup_hierarchy_root cgrp_dfl_root;
extern u16 cgrp_dfl_inhibit_mask, cgrp_dfl_implicit_mask, cgrp_dfl_threaded_mask;
extern u16 fork_hook_mask, exit_hook_mask, release_hook_mask, can_fork_hook_mask;
// The same hooks as null-ended lists in id order, for the task paths' loops.
using cgroup_task_hook = void (*)(task_struct *task);
// COUNT + 1 is 8 slots for 7 controllers, so the ending null still fits when every controller has
// the hook. A loop can then stop at null without a count.
extern cgroup_task_hook cgroup_fork_hooks[CGROUP_SUBSYS_COUNT + 1], cgroup_exit_hooks[CGROUP_SUBSYS_COUNT + 1],
    cgroup_release_hooks[CGROUP_SUBSYS_COUNT + 1];
// The checks of can_fork_hook_mask's controllers, the same way; rebuilt
// whenever the mask changes.
using cgroup_can_fork_hook = int (*)(task_struct *task, cgroup_css_bundle *cset);
extern cgroup_can_fork_hook cgroup_can_fork_hooks[CGROUP_SUBSYS_COUNT + 1];
void cgroup_can_fork_list_build();
// What the task paths call for each list: its hook when it holds exactly
// one, else the list's own run of its hooks in turn, so that the call
// needs no test. Settled whenever a list changes (the check list's build
// settles them all).
extern cgroup_task_hook cgroup_fork_hook_call, cgroup_exit_hook_call, cgroup_release_hook_call;
void cgroup_fork_hooks_each(task_struct *task);
void cgroup_exit_hooks_each(task_struct *task);
void cgroup_release_hooks_each(task_struct *task);
// The check list's hook when it holds exactly one, else null.
extern cgroup_can_fork_hook cgroup_can_fork_hook_alone;
void cgroup_hook_lists_settle();
extern u64 css_serial_next;
extern bool cgrp_dfl_shown;
extern bool cgroup_debug;
extern workqueue *cgroup_destroy_queue;
extern cgroup_subsys *const cgroup_controller_table[CGROUP_SUBSYS_COUNT];
extern const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT];
extern cgroup_subsys cpu_cgrp_subsys, cpuacct_cgrp_subsys, io_cgrp_subsys, memory_cgrp_subsys, net_cls_cgrp_subsys,
    pids_cgrp_subsys, rdma_cgrp_subsys;
// Enabled (boot) and bound-to-default switches, by controller id.
extern bool cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT];
extern bool cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT];
// A reference, so it is another name for an existing bool and not a second switch; a write through
// either name is seen through the other.
extern bool &cpu_cgrp_subsys_on_dfl_key;

// The css_bundle_lock and cgroup_file_node_lock: interrupts off on this
// single-processor build.
class [[nodiscard]] css_bundle_guard {
public:
    // Saves the previous interrupt state instead of assuming interrupts were on, so guards nest:
    // an inner guard saves "off" and restores "off", and the outermost one turns them back on.
    // Give the guard a name, as an unnamed temporary would end with its own statement. Code under
    // it must not sleep.
    css_bundle_guard() : flags_(arch_local_irq_save()) {}
    ~css_bundle_guard() { arch_local_irq_restore(flags_); }
    // A copy would restore the same saved flags a second time, possibly turning interrupts on
    // inside another guard's section.
    css_bundle_guard(const css_bundle_guard &) = delete;
    css_bundle_guard &operator=(const css_bundle_guard &) = delete;
private:
    unsigned long flags_;
};

// ---- core: walks, masks, references ----
inline cgroup *cgroup_parent(const cgroup *cg)
{
    cgroup_controller_state *p = cg->self.parent;
    return p ? p->cgrp : nullptr;
}
inline bool cgroup_on_dfl(const cgroup *cg) { return cg->root == &cgrp_dfl_root; }
inline bool css_is_dying(const cgroup_controller_state *css) { return css->flags & CSS_DYING; }
inline bool cgroup_is_threaded(const cgroup *cg) { return cg->dom_cgrp != cg; }
// True just for a cgroup without a parent, that is, the root of its hierarchy.
inline bool cgroup_is_mixable(const cgroup *cg) { return !cgroup_parent(cg); }
inline bool cgroup_is_populated(const cgroup *cg)
{
    // Adding the counts works as a test for "any is non-zero" only while none goes negative; 1 and
    // -1 would cancel and read as empty. Each increment therefore needs its matching decrement.
    return cg->nr_populated_csets + cg->nr_populated_domain_children + cg->nr_populated_threaded_children;
}
inline bool cgroup_has_tasks(const cgroup *cg) { return cg->nr_populated_csets; }
inline u64 cgroup_id(const cgroup *cg) { return cg->ancestor_ids[cg->level]; }
bool cgroup_is_thread_root(const cgroup *cg);
bool cgroup_can_be_thread_root(const cgroup *cg);
bool cgroup_is_valid_domain(const cgroup *cg);
bool cgroup_is_descendant(const cgroup *cg, const cgroup *ancestor);

cgroup_controller_state *css_child_next(cgroup_controller_state *pos, cgroup_controller_state *parent);
cgroup_controller_state *css_next_descendant_pre(cgroup_controller_state *pos, cgroup_controller_state *root);
cgroup_controller_state *css_walk_post_next(cgroup_controller_state *pos, cgroup_controller_state *root);
u16 cgroup_enableable_mask(const cgroup *cg);
u16 cgroup_enabled_mask(const cgroup *cg);
bool css_is_visible(const cgroup_controller_state *css);
bool cgroup_controller_enabled(int ssid);
cgroup_controller_state *of_css(kernfs_open_handle *of);
cgroup_controller_state *cgroup_effective_css(cgroup *cg, cgroup_subsys *ss);
// The reference taken here belongs to the caller, who drops it with css_ref_put. The variant above
// takes none, so its result is good just as long as the caller's lock or RCU section protects it.
cgroup_controller_state *cgroup_effective_css_get(cgroup *cg, cgroup_subsys *ss);
cgroup_controller_state *css_lookup_by_id(int id, cgroup_subsys *ss);
cgroup *css_bundle_cgroup_in_root(cgroup_css_bundle *cset, cgroup_hierarchy_root *root);
cgroup *task_cgroup_in_root(task_struct *task, cgroup_hierarchy_root *root);
int cgroup_count_tasks(cgroup *cg);
int cgroup_count_tasks_locked(cgroup *cg);
[[nodiscard]] int cgroup_id_alloc(idr *map, void *ptr, int start, int end, gfp_t gfp);
void cgroup_id_remove(idr *map, int id);
void cgroup_id_replace(idr *map, void *ptr, int id);
int cgroup_mask_print(char *buf, size_t len, u16 mask);

void css_ref_get(cgroup_controller_state *css);
void css_ref_put(cgroup_controller_state *css);
// False means no reference was taken, so the caller must neither use the state further nor put it.
[[nodiscard]] bool css_ref_tryget(cgroup_controller_state *css);
[[nodiscard]] bool css_ref_tryget_online(cgroup_controller_state *css);
inline void cgroup_get(cgroup *cg) { css_ref_get(&cg->self); }
inline void cgroup_put(cgroup *cg) { css_ref_put(&cg->self); }
void cgroup_ref_live(cgroup *cg);
// A plain increment cannot revive a bundle whose count has reached zero. The caller must already
// hold a reference or otherwise know that the count is not zero.
inline void css_bundle_get(cgroup_css_bundle *cset) { refcount_inc(&cset->refcount); }
void css_bundle_put(cgroup_css_bundle *cset);

// The task's bundle (RCU or css_bundle_lock).
cgroup_css_bundle *task_css_bundle(const task_struct *task);
// The scheduler's question: is the task below the default root?
bool cgroup_task_in_root(const task_struct *task);

// ---- bundles and task hooks ----
cgroup_css_bundle *css_bundle_find_or_create(cgroup_css_bundle *old, cgroup *cg);
// For callers already inside css_bundle_lock.
void css_bundle_put_locked(cgroup_css_bundle *cset);
void css_bundle_link_cgroup(list_head *links, cgroup_css_bundle *cset, cgroup *cg);
void css_bundle_move_task(task_struct *task, cgroup_css_bundle *from, cgroup_css_bundle *to, bool use_mg);
// A cgroup's populated state feeds its parent's nr_populated counts, so a change in a leaf may
// have to travel upwards. With one populated child and no bundles of its own, a parent becomes
// empty when that child does.
void cgroup_populated_update(cgroup *cg, bool populated);
unsigned int css_bundle_hash(cgroup_controller_state *const *states);

void cgroup_fork_init_task(task_struct *child);
// Can fail, so the result must be checked. After a success, exactly one of cgroup_fork_cancel or
// cgroup_fork_commit has to follow with the same child and args, to undo or complete what was
// prepared.
[[nodiscard]] int cgroup_fork_prepare(task_struct *child, clone_request *args);
void cgroup_fork_cancel(task_struct *child, clone_request *args);
void cgroup_fork_commit(task_struct *child, clone_request *args);
void cgroup_task_exit(task_struct *task);
void cgroup_task_release(task_struct *task);
void cgroup_task_free(task_struct *task);

void css_task_iter_begin(cgroup_controller_state *css, unsigned int flags, css_task_walker *it);
task_struct *css_task_iter_step(css_task_walker *it);
void css_task_iter_finish(css_task_walker *it);
int cgroup_proc_pid_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);

// ---- migration ----
void cgroup_migrate_add_source(cgroup_css_bundle *src, cgroup *dst, cgroup_migration_context *ctx);
[[nodiscard]] int cgroup_migrate_prepare_targets(cgroup_migration_context *ctx);
void cgroup_migrate_queue_task(task_struct *task, cgroup_migration_context *ctx);
[[nodiscard]] int cgroup_migrate_run(cgroup_migration_context *ctx);
[[nodiscard]] int cgroup_migrate_tasks(task_struct *leader, bool threadgroup, cgroup_migration_context *ctx);
void cgroup_migrate_release(cgroup_migration_context *ctx);
void cgroup_migration_context_init(cgroup_migration_context *ctx);
[[nodiscard]] int cgroup_move_task_to(cgroup *dst, task_struct *leader, bool threadgroup);
[[nodiscard]] int cgroup_update_dfl_bundles(cgroup *cg);
[[nodiscard]] int cgroup_attach_permission(cgroup *src, cgroup *dst, struct super_block *sb, bool threadgroup,
                                           cgroup_ns_record *ns);
// Reports through *locked whether it took the thread-group semaphore. Pass that value unchanged to
// cgroup_procs_write_end, which otherwise cannot tell whether there is anything to unlock.
task_struct *cgroup_procs_write_begin(char *buf, bool threadgroup, bool *locked);
void cgroup_procs_write_end(task_struct *task, bool locked);
ssize_t cgroup_procs_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t off);
ssize_t cgroup_threads_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t off);
task_struct *cgroup_taskset_begin(cgroup_migration_set *tset, cgroup_controller_state **dst_css);
task_struct *cgroup_taskset_advance(cgroup_migration_set *tset, cgroup_controller_state **dst_css);
// Parses a pid written to a procs file: -EINVAL for what is no number >= 0.
[[nodiscard]] int cgroup_procs_parse(char *buf, int *pid);

// ---- interface files ----
extern cgroup_file_type cgroup2_base_file_table[];
[[nodiscard]] int cgroup_add_file_types(cgroup_subsys *ss, cgroup_file_type *cfts);
[[nodiscard]] int cgroup_add_v2_file_types(cgroup_subsys *ss, cgroup_file_type *cfts);
[[nodiscard]] int cgroup_add_v1_file_types(cgroup_subsys *ss, cgroup_file_type *cfts);
[[nodiscard]] int cgroup_remove_file_types(cgroup_file_type *cfts);
[[nodiscard]] int cgroup_file_types_init(cgroup_subsys *ss, cgroup_file_type *cfts);
void cgroup_file_types_exit(cgroup_file_type *cfts);
[[nodiscard]] int cgroup_addrm_files(cgroup_controller_state *css, cgroup *cg, cgroup_file_type *cfts, bool add);
[[nodiscard]] int css_files_populate(cgroup_controller_state *css);
void css_files_clear(cgroup_controller_state *css);
void cgroup_file_changed_notify(cgroup_file_slot *slot);
// Takes no length, so buf must have at least CGROUP_FILE_NAME_MAX bytes.
char *cgroup_file_name_build(const cgroup *cg, const cgroup_file_type *cft, char *buf);
// ---- v1 hierarchies ----
int cgroups_proc_show(seq_file *m, void *v);
extern cgroup_file_type cgroup1_base_file_table[];
// Queues the release agent when a notify_on_release cgroup became empty.
void cgroup1_release_check(cgroup *cg);
void cgroup1_release_agent_run(work_item *work);
void cgroup1_pid_lists_destroy_all(cgroup *cg);
// Sorts pids ascending and drops repeats: the new length.
int cgroup_pid_array_sort_unique(int *pids, int n);
[[nodiscard]] int cgroup_attach_task_all(task_struct *from, task_struct *task);

// ---- freezer ----
void cgroup_freeze_subtree(cgroup *cg, bool freeze); // under cgroup_tree_mutex
void cgroup_freezer_enter();
void cgroup_freezer_leave(bool always);
void cgroup_freezer_migrate(task_struct *task, cgroup *src, cgroup *dst); // under css_bundle_lock
void cgroup_frozen_state_update(cgroup *cg);                             // under css_bundle_lock
void cgroup_freeze_task_set(task_struct *task, bool freeze);
// Limits files: "max" or a number >= 0.
[[nodiscard]] int cgroup_limit_parse(char *buf, int *value);
ssize_t cgroup_delegate_show(char *buf, size_t len);
ssize_t cgroup_features_show(char *buf, size_t len);
cgroup *cgroup_of_file(kernfs_open_handle *of);

// ---- file system, roots, paths ----
void cgroup_root_init(cgroup_hierarchy_root *root, unsigned int flags);
[[nodiscard]] int cgroup_root_setup(cgroup_hierarchy_root *root, u16 ss_mask);
[[nodiscard]] int cgroup_rebind_controllers(cgroup_hierarchy_root *dst, u16 ss_mask);
int cgroup_path_ns(cgroup *cg, char *buf, size_t len, cgroup_ns_record *ns);
int task_cgroup_path(task_struct *task, char *buf, size_t len);
cgroup *cgroup_get_from_path(const char *path);
cgroup_hierarchy_root *cgroup_root_of_kernfs(kernfs_hierarchy *kf_root);
extern struct fs_type cgroup2_fs_type;
// The cgroup of a namespace's root bundle on the default hierarchy.
cgroup *cgroup_ns_dfl_root(cgroup_ns_record *ns);

// ---- lifecycle and subtree control ----
cgroup *cgroup_lock_live_node(kernfs_node *kn, bool drain);
void cgroup_unlock_node(kernfs_node *kn);
void cgroup_lock_and_drain(cgroup *cg);
void cgroup_init_housekeeping(cgroup *cg);
int cgroup_dir_make(kernfs_node *parent_kn, const char *name, umode_t mode);
int cgroup_dir_remove(kernfs_node *kn);
[[nodiscard]] int cgroup_remove_locked(cgroup *cg);
bool css_any_child_online(cgroup_controller_state *css);
void css_release_cb(percpu_ref *ref);
// Must run before any control mask is changed, since it fills the old_ copies in the cgroups.
// After the change is applied, cgroup_control_finalize gets the result in ret and so can tell a
// change to keep from one to roll back to those copies.
void cgroup_control_save(cgroup *cg);
void cgroup_control_propagate(cgroup *cg);
[[nodiscard]] int cgroup_control_enable(cgroup *cg);
void cgroup_control_disable(cgroup *cg);
void cgroup_control_finalize(cgroup *cg, int ret);
[[nodiscard]] int cgroup_control_apply(cgroup *cg);
ssize_t cgroup_subtree_control_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t off);
ssize_t cgroup_type_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t off);
// Parses a subtree_control text into enable and disable masks: -EINVAL
// for an unknown operator or name.
[[nodiscard]] int cgroup_subtree_control_parse(char *buf, u16 *enable, u16 *disable);

// ---- recursive statistics ----
[[nodiscard]] int cgroup_rstat_setup(cgroup *cg);
void cgroup_rstat_teardown(cgroup *cg);
void cgroup_rstat_mark_updated(cgroup *cg, int cpu);
// Statistics are gathered in per-CPU records, so the totals in a cgroup can lag behind until a
// flush folds those records in.
void cgroup_rstat_flush_all(cgroup *cg);
void cgroup_cputime_account(cgroup *cg, u64 ns);
void cgroup_cputime_account_field(cgroup *cg, int kind, u64 ns);
void cgroup_cpu_stat_print(seq_file *sf);
// The task's cgroup on the default hierarchy (RCU).
cgroup *task_dfl_cgroup(const task_struct *task);

// ---- start-up ----
void cgroup_start_early();
void cgroup_start();
