// Control-group core: the global records and locks, the walks over states,
// the controller masks, the threaded predicates and the references.
#include <morvu/cgroup.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

// Resolves which controller state applies to a group and which controllers it may use, and holds
// the global tables that these answers depend on. Groups form trees in which a missing controller
// state is made good by the nearest ancestor, and finally by the initial bundle. Controller ids
// tie the parts together: the same number indexes the controller table, the name table and a
// group's state array, and gives the bit position in the u16 masks. Task counts and id changes run
// under css_bundle_guard, while the walks and plain lookups take no lock or reference themselves.
constinit DEFINE_MUTEX(cgroup_tree_mutex);
constinit percpu_rw_sem cgroup_threadgroup_sem{};
constinit cgroup_css_bundle init_css_bundle{};
constinit int css_bundle_count = 1;
constinit hlist_head css_bundle_table[CGROUP_BUNDLE_BUCKETS]{};
constinit DEFINE_IDR(cgroup_hierarchy_ids);
constinit list_head cgroup_root_list = LIST_HEAD_INIT(cgroup_root_list);
constinit int cgroup_hierarchy_count = 0;
constinit cgroup_hierarchy_root cgrp_dfl_root{};
constinit u16 cgrp_dfl_inhibit_mask = 0, cgrp_dfl_implicit_mask = 0, cgrp_dfl_threaded_mask = 0;
constinit u16 fork_hook_mask = 0, exit_hook_mask = 0, release_hook_mask = 0, can_fork_hook_mask = 0;
// Each array has one slot more than there are controllers and starts all null, so even a list
// packed with one hook per controller still ends in a null entry.
constinit cgroup_task_hook cgroup_fork_hooks[CGROUP_SUBSYS_COUNT + 1] = {};
constinit cgroup_task_hook cgroup_exit_hooks[CGROUP_SUBSYS_COUNT + 1] = {};
constinit cgroup_task_hook cgroup_release_hooks[CGROUP_SUBSYS_COUNT + 1] = {};
constinit cgroup_can_fork_hook cgroup_can_fork_hooks[CGROUP_SUBSYS_COUNT + 1] = {};
constinit cgroup_task_hook cgroup_fork_hook_call = cgroup_fork_hooks_each,
                           cgroup_exit_hook_call = cgroup_exit_hooks_each,
                           cgroup_release_hook_call = cgroup_release_hooks_each;
constinit cgroup_can_fork_hook cgroup_can_fork_hook_alone = nullptr;
constinit u64 css_serial_next = 1;
constinit bool cgrp_dfl_shown = false;
constinit bool cgroup_debug = false;
constinit workqueue *cgroup_destroy_queue = nullptr;
// The initialisers are written out per controller; an entry left out when the count grows would
// start as false, that is, disabled.
constinit bool cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT] = {true, true, true, true, true, true, true};
constinit bool cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT] = {};
constinit bool &cpu_cgrp_subsys_on_dfl_key = cgroup_subsys_on_dfl_key[cpu_cgrp_id];

// The order must follow the controller ids and match cgroup_subsys_name, since both are indexed by
// the same number.
constinit cgroup_subsys *const cgroup_controller_table[CGROUP_SUBSYS_COUNT] = {
    &cpu_cgrp_subsys,     &cpuacct_cgrp_subsys, &io_cgrp_subsys,   &memory_cgrp_subsys,
    &net_cls_cgrp_subsys, &pids_cgrp_subsys,    &rdma_cgrp_subsys,
};
constinit const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
    "cpu", "cpuacct", "io", "memory", "net_cls", "pids", "rdma",
};

// ---- predicates ----

bool cgroup_is_thread_root(const cgroup *cg)
{
    if (cgroup_is_threaded(cg))
        return false;
    if (cg->nr_threaded_children)
        return true;
    // With no threaded children, both conditions must hold: tasks in the group itself and at least
    // one threaded controller enabled for its children.
    return cgroup_has_tasks(cg) && (cg->subtree_control & cgrp_dfl_threaded_mask);
}

bool cgroup_can_be_thread_root(const cgroup *cg)
{
    if (cgroup_is_mixable(cg))
        return true;
    if (cgroup_is_threaded(cg))
        return false;
    if (cg->nr_populated_domain_children)
        return false;
    // Any enabled controller outside the threaded mask rules the group out: with threaded mask
    // 0b0001, a subtree_control of 0b1001 leaves 0b1000 and gives false.
    return !(cg->subtree_control & ~cgrp_dfl_threaded_mask);
}

bool cgroup_is_valid_domain(const cgroup *cg)
{
    if (cgroup_is_threaded(cg))
        return false;
    // The loop ends before the hierarchy root, which has no parent, so the root's own thread state
    // never makes a group below it invalid.
    for (const cgroup *p = cgroup_parent(cg); p && cgroup_parent(p); p = cgroup_parent(p)) {
        if (cgroup_is_threaded(p) || cgroup_is_thread_root(p))
            return false;
    }
    return true;
}

bool cgroup_is_descendant(const cgroup *cg, const cgroup *ancestor)
{
    // The level test must come before the array read, as it keeps the index within cg's own depth.
    // For cg at level 3 and ancestor at level 1, one comparison of ancestor_ids[1] replaces a
    // climb.
    if (cg->root != ancestor->root || cg->level < ancestor->level)
        return false;
    return cg->ancestor_ids[ancestor->level] == cgroup_id(ancestor);
}

// ---- walks ----

cgroup_controller_state *css_child_next(cgroup_controller_state *pos, cgroup_controller_state *parent)
{
    // A null pos asks for the first child. The released case relies on children being kept in
    // ascending serial order: with 4 and 9 still listed and the cursor at 7, the scan returns 9.
    list_head *next;
    if (!pos) {
        next = parent->children.next;
    } else if (!(pos->flags & CSS_RELEASED)) {
        next = pos->sibling.next;
    } else {
        // The cursor may be unlinked already: its serial number still
        // places it among its siblings.
        cgroup_controller_state *c;
        list_for_each_entry(c, &parent->children, sibling)
            if (c->serial_nr > pos->serial_nr)
                return c;
        return nullptr;
    }
    if (next == &parent->children)
        return nullptr;
    return container_of(next, cgroup_controller_state, sibling);
}

// Parents come before their children. For a root R with children A and B, and A1 under A,
// successive calls give R, A, A1, B, then null; after A1 the climb to A finds its sibling B.
cgroup_controller_state *css_next_descendant_pre(cgroup_controller_state *pos, cgroup_controller_state *root)
{
    if (!pos)
        return root;
    if (cgroup_controller_state *c = css_child_next(nullptr, pos))
        return c;
    while (pos != root) {
        if (cgroup_controller_state *n = css_child_next(pos, pos->parent))
            return n;
        pos = pos->parent;
    }
    return nullptr;
}

static cgroup_controller_state *css_leftmost_leaf(cgroup_controller_state *pos)
{
    while (cgroup_controller_state *c = css_child_next(nullptr, pos))
        pos = c;
    return pos;
}

// Children come before their parent, so the same tree gives A1, A, B, R, then null. The test
// against root precedes the sibling step, or the walk would run on into root's own siblings.
cgroup_controller_state *css_walk_post_next(cgroup_controller_state *pos, cgroup_controller_state *root)
{
    if (!pos)
        return css_leftmost_leaf(root);
    if (pos == root)
        return nullptr;
    if (cgroup_controller_state *n = css_child_next(pos, pos->parent))
        return css_leftmost_leaf(n);
    return pos->parent;
}

// ---- masks ----

u16 cgroup_enableable_mask(const cgroup *cg)
{
    // A child can enable no more than its parent's subtree_control passes down, cut to threaded
    // controllers if the child is threaded. A root starts from its hierarchy's mask instead.
    if (const cgroup *p = cgroup_parent(cg)) {
        u16 m = p->subtree_control;
        if (cgroup_on_dfl(cg) && cgroup_is_threaded(cg))
            m &= cgrp_dfl_threaded_mask;
        return m;
    }
    u16 m = cg->root->subsys_mask;
    if (cgroup_on_dfl(cg))
        m &= ~(cgrp_dfl_inhibit_mask | cgrp_dfl_implicit_mask);
    return m;
}

u16 cgroup_enabled_mask(const cgroup *cg)
{
    // Reads subtree_ss_mask where cgroup_enableable_mask reads subtree_control, and keeps
    // inhibited and implicit controllers at the root. css_is_visible depends on this difference.
    if (const cgroup *p = cgroup_parent(cg)) {
        u16 m = p->subtree_ss_mask;
        if (cgroup_on_dfl(cg) && cgroup_is_threaded(cg))
            m &= cgrp_dfl_threaded_mask;
        return m;
    }
    return cg->root->subsys_mask;
}

bool css_is_visible(const cgroup_controller_state *css)
{
    const cgroup *cg = css->cgrp;
    const u16 bit = static_cast<u16>(1u << css->ss->id);
    if (cgroup_enableable_mask(cg) & bit)
        return true;
    // Reaching here means the controller is not enableable; it is still visible if it is enabled
    // and implicit on the default hierarchy.
    if (!(cgroup_enabled_mask(cg) & bit))
        return false;
    return cgroup_on_dfl(cg) && css->ss->implicit_on_dfl;
}

bool cgroup_controller_enabled(int ssid) { return cgroup_subsys_enabled_key[ssid]; }

int cgroup_mask_print(char *buf, size_t len, u16 mask)
{
    size_t n = 0;
    bool first = true;
    if (len)
        buf[0] = 0;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (!(mask & (1u << i)))
            continue;
        // scnprintf returns the characters actually stored, so n stays below a nonzero len even
        // when the text is cut. Mask 0x9 gives "cpu memory" and a newline, returning 11; mask 0
        // gives an empty string and 0.
        n += scnprintf(buf + n, len - n, "%s%s", first ? "" : " ", cgroup_subsys_name[i]);
        first = false;
    }
    if (!first)
        n += scnprintf(buf + n, len - n, "\n");
    return static_cast<int>(n);
}

// ---- lookups ----

cgroup_controller_state *cgroup_effective_css(cgroup *cg, cgroup_subsys *ss)
{
    if (!ss)
        return &cg->self;
    // The nearest state going upwards wins, starting with cg itself. No reference is taken, so the
    // caller must keep the result alive by other means.
    for (cgroup *c = cg; c; c = cgroup_parent(c))
        if (cgroup_controller_state *css = c->subsys[ss->id])
            return css;
    return init_css_bundle.subsys[ss->id];
}

cgroup_controller_state *cgroup_effective_css_get(cgroup *cg, cgroup_subsys *ss)
{
    if (!ss) {
        css_ref_get(&cg->self);
        return &cg->self;
    }
    for (cgroup *c = cg; c; c = cgroup_parent(c)) {
        cgroup_controller_state *css = c->subsys[ss->id];
        // A state that is present but no longer online is passed over and the climb goes on, so
        // the result can belong to a higher ancestor than the one cgroup_effective_css returns.
        if (css && css_ref_tryget_online(css))
            return css;
    }
    cgroup_controller_state *css = init_css_bundle.subsys[ss->id];
    css_ref_get(css);
    return css;
}

cgroup_controller_state *css_lookup_by_id(int id, cgroup_subsys *ss)
{
    return static_cast<cgroup_controller_state *>(idr_find(&ss->css_idr, static_cast<unsigned long>(id)));
}

cgroup_controller_state *of_css(kernfs_open_handle *of)
{
    auto *cg = cgroup_of_file(of);
    auto *cft = static_cast<cgroup_file_type *>(of->kn->priv);
    if (cft->ss)
        return cg->subsys[cft->ss->id];
    return &cg->self;
}

cgroup *css_bundle_cgroup_in_root(cgroup_css_bundle *cset, cgroup_hierarchy_root *root)
{
    // The initial bundle maps to the root group of whichever hierarchy is asked for, without
    // consulting its links. Other bundles must have a link for each non-default root queried, or
    // BUG() is reached.
    if (cset == &init_css_bundle)
        return &root->cgrp;
    if (root == &cgrp_dfl_root)
        return cset->dfl_cgrp;
    cgroup_bundle_link *link;
    list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
        if (link->cgrp->root == root)
            return link->cgrp;
    BUG();
}

cgroup *task_cgroup_in_root(task_struct *task, cgroup_hierarchy_root *root)
{
    return css_bundle_cgroup_in_root(task_css_bundle(task), root);
}

cgroup_css_bundle *task_css_bundle(const task_struct *task) { return task->cgroups; }

bool cgroup_task_in_root(const task_struct *task)
{
    cgroup_css_bundle *cset = task->cgroups;
    // A task with no bundle, or whose bundle has no default group, also counts as being in the
    // root.
    return !cset || !cset->dfl_cgrp || !cgroup_parent(cset->dfl_cgrp);
}

// Sums the tasks of the bundles linked to this group, excluding descendants' own bundles. The
// caller must hold the lock that css_bundle_guard takes, so the links and counts stay steady.
int cgroup_count_tasks_locked(cgroup *cg)
{
    int n = 0;
    cgroup_bundle_link *link;
    list_for_each_entry(link, &cg->cset_links, cset_link)
        n += link->cset->nr_tasks;
    return n;
}

int cgroup_count_tasks(cgroup *cg)
{
    css_bundle_guard g;
    return cgroup_count_tasks_locked(cg);
}

// cgroup_id_lock: softirqs off, which interrupts off covers here.
int cgroup_id_alloc(idr *map, void *ptr, int start, int end, gfp_t gfp)
{
    css_bundle_guard g;
    // Direct reclaim may sleep, which is not allowed under the guard, so that flag is stripped
    // whatever the caller passed.
    return idr_alloc(map, ptr, start, end, gfp & ~__GFP_DIRECT_RECLAIM);
}

void cgroup_id_remove(idr *map, int id)
{
    css_bundle_guard g;
    idr_remove(map, static_cast<unsigned long>(id));
}

void cgroup_id_replace(idr *map, void *ptr, int id)
{
    css_bundle_guard g;
    // The old entry goes first because idr_alloc hands out free ids only; the range from id to id
    // + 1 then admits just that number. Holding one guard across both steps stops cgroup_id_alloc
    // from taking it in between. A null ptr merely frees the id.
    idr_remove(map, static_cast<unsigned long>(id));
    if (ptr)
        (void)idr_alloc(map, ptr, id, id + 1, GFP_ATOMIC);
}

// ---- references ----

void css_ref_get(cgroup_controller_state *css)
{
    // Get and put test the same flag, so CSS_UNCOUNTED must not change while a reference is held,
    // or the count would go out of balance.
    if (!(css->flags & CSS_UNCOUNTED))
        percpu_ref_get(&css->refcnt);
}

void css_ref_put(cgroup_controller_state *css)
{
    if (!(css->flags & CSS_UNCOUNTED))
        percpu_ref_put(&css->refcnt);
}

bool css_ref_tryget(cgroup_controller_state *css)
{
    if (css->flags & CSS_UNCOUNTED)
        return true;
    // This succeeds until the count has dropped to zero, even after the reference has been killed;
    // css_ref_tryget_online already fails once it is killed.
    return percpu_ref_tryget(&css->refcnt);
}

bool css_ref_tryget_online(cgroup_controller_state *css)
{
    if (css->flags & CSS_UNCOUNTED)
        return true;
    return percpu_ref_tryget_live(&css->refcnt);
}

void cgroup_ref_live(cgroup *cg)
{
    // The warning does not stop the call: the reference is taken even if the group is not online.
    WARN_ON_ONCE(!(cg->self.flags & CSS_ONLINE));
    cgroup_get(cg);
}
