// Creation and removal of cgroups, enabling and disabling controllers for a
// subtree, threaded mode, and the kill, offline, release and free steps of
// controller states (work items on the one-at-a-time destroy queue).
#include <morvu/cgroup.h>
#include <morvu/cgroup_mount.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// ---- locking for handlers ----

static cgroup *cgroup_of_node(kernfs_node *kn)
{
    // A directory carries its cgroup in its own priv, while a file uses that of the directory
    // above it. The result is null once css_release_work has cleared the pointer.
    return static_cast<cgroup *>(kernfs_type(kn) == KNODE_DIR ? kn->priv : kn->parent->priv);
}

// On success cgroup_tree_mutex is held, the cgroup is referenced and kn's active protection is
// dropped; cgroup_unlock_node undoes all three. On null nothing is held, and the caller must not
// unlock.
cgroup *cgroup_lock_live_node(kernfs_node *kn, bool drain)
{
    cgroup *cg = cgroup_of_node(kn);
    if (!cg || !css_ref_tryget(&cg->self))
        return nullptr;
    // Removing a kernfs node waits for its active users, and cgroup removal does so with the mutex
    // held. Keeping the protection while waiting for the mutex could deadlock against the removal
    // of this very node.
    kernfs_active_protection_drop(kn);
    if (drain)
        cgroup_lock_and_drain(cg);
    else
        mutex_lock(&cgroup_tree_mutex);
    // The cgroup may have been removed before the mutex was obtained. The reference keeps its
    // memory, not its online state, so that is tested here.
    if (cg->self.flags & CSS_ONLINE)
        return cg;
    mutex_unlock(&cgroup_tree_mutex);
    kernfs_active_protection_restore(kn);
    cgroup_put(cg);
    return nullptr;
}

void cgroup_unlock_node(kernfs_node *kn)
{
    // Looked up before the put: the reference being returned is what keeps the release work from
    // clearing priv.
    cgroup *cg = cgroup_of_node(kn);
    mutex_unlock(&cgroup_tree_mutex);
    kernfs_active_protection_restore(kn);
    cgroup_put(cg);
}

// Returns with cgroup_tree_mutex held and no dying controller state attached to a live cgroup of
// the subtree. Otherwise cgroup_control_enable could find a state on its way out in subsys and
// take it for a usable one.
void cgroup_lock_and_drain(cgroup *cg)
{
restart:
    mutex_lock(&cgroup_tree_mutex);
    cgroup_controller_state *pos = nullptr;
    while ((pos = css_walk_post_next(pos, &cg->self))) {
        if (!(pos->flags & CSS_ONLINE))
            continue;
        cgroup *d = pos->cgrp;
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            cgroup_controller_state *css = d->subsys[i];
            if (!css || !css_is_dying(css))
                continue;
            cgroup_get(d);
            wait_entry wait;
            init_wait_entry(&wait, 0);
            // Queued before the mutex is released. css_offline_work wakes this queue under the
            // same mutex, so the wake-up cannot fall between the test and the sleep.
            prepare_to_wait(&d->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
            mutex_unlock(&cgroup_tree_mutex);
            schedule();
            finish_wait(&d->offline_waitq, &wait);
            cgroup_put(d);
            // The tree may have changed during the sleep, so pos is worthless and the walk starts
            // again.
            goto restart;
        }
    }
}

// ---- housekeeping ----

void cgroup_init_housekeeping(cgroup *cg)
{
    INIT_LIST_HEAD(&cg->self.sibling);
    INIT_LIST_HEAD(&cg->self.children);
    INIT_LIST_HEAD(&cg->self.rstat_node);
    INIT_LIST_HEAD(&cg->cset_links);
    for (auto &l : cg->e_csets)
        INIT_LIST_HEAD(&l);
    INIT_LIST_HEAD(&cg->rstat_css_list);
    INIT_LIST_HEAD(&cg->pidlists);
    __mutex_init(&cg->pidlist_mutex, "&cgrp->pidlist_mutex");
    __init_waitqueue_head(&cg->offline_waitq, "&cgrp->offline_waitq", nullptr);
    cg->self.cgrp = cg;
    // A cgroup starts as its own domain; cgroup_type_file_write later points it at its parent's
    // domain.
    cg->dom_cgrp = cg;
    cg->max_depth = CGROUP_LIMIT_MAX;
    cg->max_descendants = CGROUP_LIMIT_MAX;
    INIT_WORK(&cg->release_agent_work, cgroup1_release_agent_run);
    // Must be set before cgroup_create calls cgroup_control_propagate, whose walk passes over
    // cgroups that are not online.
    cg->self.flags |= CSS_ONLINE;
}

// ---- state life ----

static void css_free_work(work_item *work);
static void css_release_work(work_item *work);
static void css_offline_work(work_item *work);

// RCU readers may still hold a pointer to the state, so the free step waits for a grace period
// before it runs on the destroy queue.
static void css_free_queue(cgroup_controller_state *css)
{
    INIT_RCU_WORK(&css->destroy_rwork, css_free_work);
    queue_rcu_work(cgroup_destroy_queue, &css->destroy_rwork);
}

// Runs when the last reference goes, which may be where sleeping is not allowed, so the part that
// needs the mutex is queued. destroy_work can serve both offline and release because the offline
// work itself drops the reference that css_kill took, so release cannot be queued earlier.
void css_release_cb(percpu_ref *ref)
{
    auto *css = container_of(ref, cgroup_controller_state, refcnt);
    INIT_WORK(&css->destroy_work, css_release_work);
    queue_work(cgroup_destroy_queue, &css->destroy_work);
}

static void css_free_work(work_item *work)
{
    auto *css = container_of(to_rcu_work(work), cgroup_controller_state, destroy_rwork);
    cgroup_subsys *ss = css->ss;
    cgroup *cg = css->cgrp;
    percpu_ref_exit(&css->refcnt);
    if (ss) {
        // parent and id are copied out because css_free releases the memory that holds them. The
        // puts below return the references css_create took, which is what makes a cgroup outlive
        // its states and a parent state its children.
        cgroup_controller_state *parent = css->parent;
        int id = css->id;
        ss->css_free(css);
        if (id > 0)
            cgroup_id_remove(&ss->css_idr, id);
        cgroup_put(cg);
        if (parent)
            css_ref_put(parent);
        return;
    }
    atomic_dec(&cg->root->nr_cgrps);
    cgroup1_pid_lists_destroy_all(cg);
    // The work item is embedded in cg, so it must be finished or cancelled before the memory goes.
    cancel_work_sync(&cg->release_agent_work);
    if (!cgroup_parent(cg) && !cgroup_on_dfl(cg)) {
        cgroup_destroy_root(cg->root);
        return;
    }
    if (cgroup *parent = cgroup_parent(cg)) {
        cgroup_put(parent);
        // Pairs with the kernfs_get in cgroup_dir_make, which kept kn usable after the directory
        // itself was removed.
        kernfs_put(cg->kn);
        if (cgroup_on_dfl(cg))
            cgroup_rstat_teardown(cg);
        kfree(cg->ancestor_ids);
        kfree(cg);
    }
}

static void css_release_work(work_item *work)
{
    auto *css = container_of(work, cgroup_controller_state, destroy_work);
    cgroup *cg = css->cgrp;
    mutex_lock(&cgroup_tree_mutex);
    css->flags |= CSS_RELEASED;
    list_del(&css->sibling);
    if (css->ss) {
        if (!list_empty(&css->rstat_node))
            list_del_init(&css->rstat_node);
        // The slot is emptied but stays reserved until css_free_work. A lookup finds nothing, and
        // the number is not handed out again while the state still exists.
        if (css->id > 0)
            cgroup_id_replace(&css->ss->css_idr, nullptr, css->id);
        if (css->ss->css_released)
            css->ss->css_released(css);
    } else {
        if (cgroup_on_dfl(cg))
            cgroup_rstat_flush_all(cg);
        {
            css_bundle_guard g;
            // Ends the dying period that cgroup_remove_locked opened when it moved this cgroup
            // from nr_descendants to nr_dying_descendants.
            for (cgroup *p = cgroup_parent(cg); p; p = cgroup_parent(p))
                p->nr_dying_descendants--;
        }
        // Others may hold kn longer than the cgroup lives, so its pointer back is cut before the
        // memory is queued for freeing.
        __atomic_store_n(&cg->kn->priv, nullptr, __ATOMIC_RELEASE);
    }
    mutex_unlock(&cgroup_tree_mutex);
    css_free_queue(css);
}

static void css_offline_work(work_item *work)
{
    auto *css = container_of(work, cgroup_controller_state, destroy_work);
    mutex_lock(&cgroup_tree_mutex);
    // online_cnt covers the state itself and its children that are not yet offline, so a parent
    // goes offline after its last child. If a parent and its only child are both killed, the
    // parent's count goes from 2 to 1 in its own css_killed_confirm and to 0 here, and the loop
    // carries on with it.
    do {
        if (css->flags & CSS_ONLINE) {
            if (css->ss->css_offline)
                css->ss->css_offline(css);
            css->flags &= ~CSS_ONLINE;
            __atomic_store_n(&css->cgrp->subsys[css->ss->id], nullptr, __ATOMIC_RELEASE);
            wake_up_all(&css->cgrp->offline_waitq);
        }
        // Read first, because the put returns the reference from css_kill and may be the last one.
        cgroup_controller_state *parent = css->parent;
        css_ref_put(css);
        css = parent;
    } while (css && atomic_dec_and_test(&css->online_cnt));
    mutex_unlock(&cgroup_tree_mutex);
}

// Called once the kill is visible on all CPUs, so new live references can no longer be had. Going
// offline needs the mutex and is left to a work item.
static void css_killed_confirm(percpu_ref *ref)
{
    auto *css = container_of(ref, cgroup_controller_state, refcnt);
    if (atomic_dec_and_test(&css->online_cnt)) {
        INIT_WORK(&css->destroy_work, css_offline_work);
        queue_work(cgroup_destroy_queue, &css->destroy_work);
    }
}

// The CSS_DYING test makes a second call do nothing, as when a controller is switched off and its
// cgroup is then removed before the offline work has run.
static void css_kill(cgroup_controller_state *css)
{
    if (css->flags & CSS_DYING)
        return;
    css->flags |= CSS_DYING;
    css_files_clear(css);
    // Held until css_offline_work. Without it, killing the base reference could release the state
    // before it had gone offline.
    css_ref_get(css);
    percpu_ref_kill_and_confirm(&css->refcnt, css_killed_confirm);
}

// The parent's state must exist already, which is why cgroup_control_enable visits parents first.
// Returns the new state or an ERR_PTR, not null.
static cgroup_controller_state *css_create(cgroup *cg, cgroup_subsys *ss)
{
    cgroup_controller_state *parent_css = cgroup_parent(cg)->subsys[ss->id];
    cgroup_controller_state *css = ss->css_alloc(parent_css);
    if (!css)
        return ERR_PTR<cgroup_controller_state>(-ENOMEM);
    if (IS_ERR(css))
        return css;
    cgroup_ref_live(cg);
    // This clears only the generic part, not whatever the controller allocated around it. The
    // fields below must be set after it.
    memset(css, 0, sizeof(*css));
    css->cgrp = cg;
    css->ss = ss;
    // Stands for no id yet: the release and free steps touch the id table only for ids above 0.
    css->id = -1;
    INIT_LIST_HEAD(&css->sibling);
    INIT_LIST_HEAD(&css->children);
    INIT_LIST_HEAD(&css->rstat_node);
    css->serial_nr = css_serial_next++;
    css->parent = parent_css;
    css_ref_get(parent_css);
    BUG_ON(cg->subsys[ss->id]);
    int err = percpu_ref_init(&css->refcnt, css_release_cb, 0, GFP_KERNEL);
    // There is no working reference count yet, so this is undone by hand. Later failures go
    // through css_free_queue, and css_free_work drops the same two references.
    if (err) {
        css_ref_put(parent_css);
        cgroup_put(cg);
        ss->css_free(css);
        return ERR_PTR<cgroup_controller_state>(err);
    }
    // The id is reserved with a null pointer and filled in only once the state is linked, so a
    // lookup by id cannot return one that is half built.
    err = cgroup_id_alloc(&ss->css_idr, nullptr, 2, 0, GFP_KERNEL);
    if (err < 0)
        goto fail;
    css->id = err;
    list_add_tail(&css->sibling, &parent_css->children);
    cgroup_id_replace(&ss->css_idr, css, css->id);
    if (ss->css_online) {
        err = ss->css_online(css);
        if (err) {
            list_del(&css->sibling);
            goto fail;
        }
    }
    if (cgroup_on_dfl(cg) && ss->css_rstat_flush)
        list_add_tail(&css->rstat_node, &cg->rstat_css_list);
    css->flags |= CSS_ONLINE;
    // Published only after css_online has succeeded. The release store lets a reader that sees the
    // pointer see the finished state too.
    __atomic_store_n(&cg->subsys[ss->id], css, __ATOMIC_RELEASE);
    // The state's own count is dropped in css_killed_confirm; the one on the parent is dropped
    // when css_offline_work moves up.
    atomic_inc(&css->online_cnt);
    atomic_inc(&parent_css->online_cnt);
    return css;
fail:
    css_free_queue(css);
    return ERR_PTR<cgroup_controller_state>(err);
}

// An offline child stays on the list until its release work runs, so a list that is not empty
// proves nothing by itself.
bool css_any_child_online(cgroup_controller_state *css)
{
    cgroup_controller_state *c;
    list_for_each_entry(c, &css->children, sibling)
        if (c->flags & CSS_ONLINE)
            return true;
    return false;
}

// ---- control ----

#define for_each_live_pre(d, cg)                                                          \
    for (cgroup_controller_state *__pos = css_next_descendant_pre(nullptr, &(cg)->self); \
         __pos && ((d) = __pos->cgrp, true); __pos = css_next_descendant_pre(__pos, &(cg)->self)) \
        if (__pos->flags & CSS_ONLINE)

// Children come before their parent here, the reverse of for_each_live_pre. Both macros end in a
// bare if, so an else after the loop body would bind to that if.
#define for_each_live_post(d, cg)                                                         \
    for (cgroup_controller_state *__pos = css_walk_post_next(nullptr, &(cg)->self);      \
         __pos && ((d) = __pos->cgrp, true); __pos = css_walk_post_next(__pos, &(cg)->self)) \
        if (__pos->flags & CSS_ONLINE)

// There is one saved copy per cgroup, so a second save before cgroup_control_finalize would
// overwrite it. The mutex must stay held from the save to the finalize.
void cgroup_control_save(cgroup *cg)
{
    cgroup *d;
    for_each_live_pre(d, cg) {
        d->old_subtree_control = d->subtree_control;
        d->old_subtree_ss_mask = d->subtree_ss_mask;
        d->old_dom_cgrp = d->dom_cgrp;
    }
}

static void cgroup_control_restore(cgroup *cg)
{
    cgroup *d;
    for_each_live_pre(d, cg) {
        d->subtree_control = d->old_subtree_control;
        d->subtree_ss_mask = d->old_subtree_ss_mask;
        d->dom_cgrp = d->old_dom_cgrp;
    }
}

// Adds what the wanted controllers depend on, until nothing changes, within limit. If controller 0
// needs 1 and 1 needs 2, mask 0b001 grows to 0b011 and then 0b111. With limit 0b101, controller 1
// is cut off at once, so 2 is not reached and the result is 0b001. That takes no implicit
// controllers.
static u16 cgroup_ss_mask_closure(u16 mask, u16 limit)
{
    u16 cur = mask | cgrp_dfl_implicit_mask;
    while (true) {
        u16 next = cur;
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            if (cur & (1u << i))
                next |= cgroup_controller_table[i]->depends_on;
        next &= limit;
        if (next == cur)
            return cur;
        cur = next;
    }
}

// Parents are visited first, so their masks are final by the time those of their children are
// worked out.
void cgroup_control_propagate(cgroup *cg)
{
    cgroup *d;
    for_each_live_pre(d, cg) {
        d->subtree_control &= cgroup_enableable_mask(d);
        d->subtree_ss_mask = cgroup_ss_mask_closure(d->subtree_control, cgroup_enabled_mask(d));
    }
}

// An error returns at once and leaves the states made so far. The caller clears them away, through
// cgroup_control_finalize or by removing the new cgroup.
int cgroup_control_enable(cgroup *cg)
{
    cgroup *d;
    for_each_live_pre(d, cg) {
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            if (!(cgroup_enabled_mask(d) & (1u << i)))
                continue;
            cgroup_subsys *ss = cgroup_controller_table[i];
            cgroup_controller_state *css = d->subsys[i];
            if (!css) {
                css = css_create(d, ss);
                if (IS_ERR(css))
                    return static_cast<int>(PTR_ERR(css));
            }
            WARN_ON_ONCE(css_is_dying(css));
            if (css_is_visible(css)) {
                int ret = css_files_populate(css);
                if (ret)
                    return ret;
            }
        }
    }
    return 0;
}

void cgroup_control_disable(cgroup *cg)
{
    cgroup *d;
    for_each_live_post(d, cg) {
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            cgroup_controller_state *css = d->subsys[i];
            if (!css)
                continue;
            WARN_ON_ONCE(css_is_dying(css));
            // A state that is no longer enabled is killed, except at a root, where it has no
            // parent. One that is still enabled but not visible, such as a controller present only
            // because another depends on it, stays but loses its files and is reset.
            if (css->parent && !(cgroup_enabled_mask(d) & (1u << i))) {
                css_kill(css);
            } else if (!css_is_visible(css)) {
                css_files_clear(css);
                if (css->ss->css_reset)
                    css->ss->css_reset(css);
            }
        }
    }
}

// Follows cgroup_control_apply whether that worked or not. Nothing is disabled before this point,
// so after a failure the old masks can be restored with the old states still there, and only the
// surplus new ones are killed.
void cgroup_control_finalize(cgroup *cg, int ret)
{
    if (ret) {
        cgroup_control_restore(cg);
        cgroup_control_propagate(cg);
    }
    cgroup_control_disable(cg);
}

int cgroup_control_apply(cgroup *cg)
{
    cgroup_control_propagate(cg);
    int ret = cgroup_control_enable(cg);
    if (ret)
        return ret;
    return cgroup_update_dfl_bundles(cg);
}

// ---- directories ----

static int cgroup_create(cgroup *parent, const char *name, umode_t mode, cgroup **out)
{
    const int level = parent->level + 1;
    auto *cg = static_cast<cgroup *>(kzalloc(sizeof(cgroup), GFP_KERNEL));
    if (!cg)
        return -ENOMEM;
    // One id for each ancestor plus the cgroup's own at index level. A child of a level 1 cgroup
    // has level 2 and three entries.
    cg->ancestor_ids = static_cast<u64 *>(kcalloc(static_cast<size_t>(level) + 1, sizeof(u64), GFP_KERNEL));
    int ret = -ENOMEM;
    if (!cg->ancestor_ids)
        goto free_cg;
    ret = percpu_ref_init(&cg->self.refcnt, css_release_cb, 0, GFP_KERNEL);
    if (ret)
        goto free_ids;
    // Set this early because cgroup_on_dfl decides, here and on the error path, whether rstat is
    // set up or torn down.
    cg->root = parent->root;
    if (cgroup_on_dfl(cg)) {
        ret = cgroup_rstat_setup(cg);
        if (ret)
            goto exit_ref;
    }
    {
        kernfs_node *kn = kernfs_dir_create(parent->kn, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, cg, nullptr);
        if (IS_ERR(kn)) {
            ret = static_cast<int>(PTR_ERR(kn));
            goto stop_stat;
        }
        cg->kn = kn;
    }
    cgroup_init_housekeeping(cg);
    cg->self.parent = &parent->self;
    cg->root = parent->root;
    cg->level = level;
    ret = cgroup_bpf_inherit_parent(cg);
    if (ret) {
        kernfs_node_remove(cg->kn);
        goto stop_stat;
    }
    // Nothing fails from here on, so the counts below need no undoing. A cgroup made under a
    // freezing parent has no tasks and is frozen at once. It adds to both descendant counts, so an
    // ancestor with 3 of 3 frozen goes to 4 of 4 and its state holds.
    cg->e_freeze = parent->e_freeze;
    if (cg->e_freeze) {
        set_bit(CGRP_FREEZE, &cg->flags);
        set_bit(CGRP_FROZEN, &cg->flags);
    }
    {
        css_bundle_guard g;
        for (cgroup *t = parent; t; t = cgroup_parent(t)) {
            cg->ancestor_ids[t->level] = cgroup_id(t);
            t->nr_descendants++;
            if (test_bit(CGRP_FROZEN, &cg->flags))
                t->nr_frozen_descendants++;
        }
        cg->ancestor_ids[level] = cg->kn->id;
    }
    if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
        set_bit(CGRP_NOTIFY_ON_RELEASE, &cg->flags);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cg->flags);
    cg->self.serial_nr = css_serial_next++;
    list_add_tail(&cg->self.sibling, &parent->self.children);
    atomic_inc(&cg->root->nr_cgrps);
    cgroup_ref_live(parent);
    if (!cgroup_on_dfl(cg))
        cg->subtree_control = cgroup_enableable_mask(cg);
    cgroup_control_propagate(cg);
    *out = cg;
    return 0;
stop_stat:
    if (cgroup_on_dfl(cg))
        cgroup_rstat_teardown(cg);
exit_ref:
    percpu_ref_exit(&cg->self.refcnt);
free_ids:
    kfree(cg->ancestor_ids);
free_cg:
    kfree(cg);
    return ret;
}

int cgroup_dir_make(kernfs_node *parent_kn, const char *name, umode_t mode)
{
    // A newline in a name would break files that list one cgroup path per line, such as
    // /proc/<pid>/cgroup.
    if (strchr(name, '\n'))
        return -EINVAL;
    cgroup *parent = cgroup_lock_live_node(parent_kn, false);
    if (!parent)
        return -ENODEV;
    int ret = 0;
    int depth = 1;
    // depth is how far the new cgroup would lie below p. With max_depth 1 on p, a child passes at
    // depth 1 and a grandchild fails at depth 2.
    for (cgroup *p = parent; p; p = cgroup_parent(p), depth++) {
        if (p->nr_descendants >= p->max_descendants || depth > p->max_depth) {
            ret = -EAGAIN;
            break;
        }
    }
    cgroup *cg = nullptr;
    if (!ret)
        ret = cgroup_create(parent, name, mode, &cg);
    if (!ret) {
        kernfs_get(cg->kn);
        ret = css_files_populate(&cg->self);
        if (!ret)
            ret = cgroup_control_enable(cg);
        // The cgroup is already linked and counted, so a failure needs the full removal and not
        // just a free. Nodes start hidden, so the directory appears only once its files are in
        // place.
        if (ret)
            (void)cgroup_remove_locked(cg);
        else
            kernfs_subtree_activate(cg->kn);
    }
    cgroup_unlock_node(parent_kn);
    return ret;
}

// Needs cgroup_tree_mutex. Both tests come before any change, so -EBUSY leaves the cgroup as it
// was. Clearing CSS_ONLINE then makes cgroup_lock_live_node refuse it, while the memory stays
// until the last reference goes.
int cgroup_remove_locked(cgroup *cg)
{
    if (cgroup_is_populated(cg))
        return -EBUSY;
    if (css_any_child_online(&cg->self))
        return -EBUSY;
    cg->self.flags &= ~CSS_ONLINE;
    cgroup_bpf_go_offline(cg);
    {
        css_bundle_guard g;
        cgroup_bundle_link *link;
        list_for_each_entry(link, &cg->cset_links, cset_link)
            link->cset->dead = 1;
    }
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        if (cgroup_controller_state *css = cg->subsys[i])
            css_kill(css);
    css_files_clear(&cg->self);
    kernfs_node_remove(cg->kn);
    cgroup *parent = cgroup_parent(cg);
    if (parent && cgroup_is_threaded(cg))
        parent->nr_threaded_children--;
    {
        css_bundle_guard g;
        // A frozen cgroup leaves the frozen count together with nr_descendants, so the two remain
        // comparable in each ancestor.
        for (cgroup *t = parent; t; t = cgroup_parent(t)) {
            t->nr_descendants--;
            t->nr_dying_descendants++;
            if (test_bit(CGRP_FROZEN, &cg->flags))
                t->nr_frozen_descendants--;
        }
    }
    percpu_ref_kill(&cg->self.refcnt);
    if (parent && !cgroup_on_dfl(parent))
        cgroup1_release_check(parent);
    return 0;
}

int cgroup_dir_remove(kernfs_node *kn)
{
    cgroup *cg = cgroup_lock_live_node(kn, false);
    // A cgroup that is already gone counts as removed, so losing a race against another removal
    // gives 0.
    if (!cg)
        return 0;
    int ret = cgroup_remove_locked(cg);
    cgroup_unlock_node(kn);
    return ret;
}

// ---- subtree_control and cgroup.type ----

int cgroup_subtree_control_parse(char *buf, u16 *enable, u16 *disable)
{
    *enable = 0;
    *disable = 0;
    buf = strim(buf);
    char *tok;
    // The last sign for a name wins: "+x -x" leaves x only in disable. Repeated spaces give empty
    // tokens, which are skipped. One bad token fails the whole string, so the masks must not be
    // used after an error.
    while ((tok = strsep(&buf, " "))) {
        if (!*tok)
            continue;
        const char op = tok[0];
        int found = -1;
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            if ((cgrp_dfl_inhibit_mask & (1u << i)) || !cgroup_subsys_enabled_key[i])
                continue;
            if (!strcmp(tok + 1, cgroup_subsys_name[i])) {
                found = i;
                break;
            }
        }
        if (found < 0)
            return -EINVAL;
        const u16 bit = static_cast<u16>(1u << found);
        if (op == '+') {
            *enable |= bit;
            *disable &= static_cast<u16>(~bit);
        } else if (op == '-') {
            *disable |= bit;
            *enable &= static_cast<u16>(~bit);
        } else {
            return -EINVAL;
        }
    }
    return 0;
}

// Keeps tasks from competing with child cgroups for a controller. Past the domain check, the
// hierarchy's root is exempt. Domain controllers are refused in threaded cgroups and thread roots,
// and wherever there are tasks. Threaded controllers may sit beside tasks in a cgroup that is
// threaded or could be a thread root.
static int cgroup_subtree_vet_enable(cgroup *cg, u16 enable)
{
    if (!cgroup_is_valid_domain(cg->dom_cgrp))
        return -EOPNOTSUPP;
    if (!cgroup_parent(cg))
        return 0;
    if (enable & ~cgrp_dfl_threaded_mask) {
        if (cgroup_is_threaded(cg) || cgroup_is_thread_root(cg))
            return -EOPNOTSUPP;
        if (cgroup_has_tasks(cg))
            return -EBUSY;
        return 0;
    }
    if (cgroup_is_threaded(cg) || cgroup_can_be_thread_root(cg))
        return 0;
    return cgroup_has_tasks(cg) ? -EBUSY : 0;
}

ssize_t cgroup_subtree_control_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    u16 enable, disable;
    int ret = cgroup_subtree_control_parse(buf, &enable, &disable);
    if (ret)
        return ret;
    cgroup *cg = cgroup_lock_live_node(of->kn, true);
    if (!cg)
        return -ENODEV;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT && !ret; i++) {
        const u16 bit = static_cast<u16>(1u << i);
        // Bits that already have the wanted value are dropped, so a write that changes nothing
        // succeeds without applying anything.
        if (enable & bit) {
            if (cg->subtree_control & bit)
                enable &= static_cast<u16>(~bit);
            else if (!(cgroup_enableable_mask(cg) & bit))
                ret = -ENOENT;
        } else if (disable & bit) {
            if (!(cg->subtree_control & bit)) {
                disable &= static_cast<u16>(~bit);
                continue;
            }
            cgroup_controller_state *c;
            // A controller cannot be withdrawn while a live child still passes it on to its own
            // children.
            list_for_each_entry(c, &cg->self.children, sibling)
                if ((c->flags & CSS_ONLINE) && (c->cgrp->subtree_control & bit))
                    ret = -EBUSY;
        }
    }
    if (!ret && (enable || disable)) {
        if (enable)
            ret = cgroup_subtree_vet_enable(cg, enable);
        if (!ret) {
            cgroup_control_save(cg);
            cg->subtree_control = static_cast<u16>((cg->subtree_control | enable) & ~disable);
            ret = cgroup_control_apply(cg);
            cgroup_control_finalize(cg, ret);
            if (!ret)
                kernfs_subtree_activate(cg->kn);
        }
    }
    cgroup_unlock_node(of->kn);
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

ssize_t cgroup_type_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    if (strcmp(strim(buf), "threaded"))
        return -EINVAL;
    cgroup *cg = cgroup_lock_live_node(of->kn, true);
    if (!cg)
        return -ENOENT;
    int ret = 0;
    // The domain to join is the parent's, which is not the parent itself when the parent is
    // threaded.
    cgroup *dom = cgroup_parent(cg)->dom_cgrp;
    if (cgroup_is_threaded(cg)) {
        ret = 0;
    } else if (cgroup_is_populated(cg) || (cg->subtree_control & ~cgrp_dfl_threaded_mask)) {
        ret = -EOPNOTSUPP;
    } else if (cgroup_is_threaded(dom) || !cgroup_is_valid_domain(dom) ||
               (cgroup_parent(dom) && (dom->nr_populated_domain_children ||
                                       (dom->subtree_control & ~cgrp_dfl_threaded_mask)))) {
        ret = -EOPNOTSUPP;
    } else {
        cgroup_control_save(cg);
        cgroup *d;
        // Threaded descendants follow cg into the new domain, while the others keep theirs. If
        // applying this fails, cgroup_control_finalize puts back the saved dom_cgrp values.
        for_each_live_pre(d, cg)
            if (d == cg || cgroup_is_threaded(d))
                d->dom_cgrp = dom;
        ret = cgroup_control_apply(cg);
        if (!ret)
            cgroup_parent(cg)->nr_threaded_children++;
        cgroup_control_finalize(cg, ret);
    }
    cgroup_unlock_node(of->kn);
    return ret ? ret : static_cast<ssize_t>(nbytes);
}
