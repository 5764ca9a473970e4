// Cgroup attach points: per attach type the attached programs and links of
// every cgroup of the default hierarchy, the rules of the three attach
// modes, the effective arrays recomputed over a subtree at every change,
// the query command, cgroup links, and the state's set-up and release.
// Everything but the hooks' reads of effective[] runs under
// cgroup_tree_mutex and may sleep.
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_map.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <morvu/workqueue.h>

// Keeps a list of attached entries per cgroup and attach type, and derives from it the arrays the
// hooks run. Attach and detach edit the list first; update_effective then rebuilds the arrays of
// the cgroup and its live descendants, each by a walk up its ancestors, and the caller handles a
// failed rebuild. Links use the same two paths and hold a cgroup reference until they are detached
// or the state is torn down. Teardown starts when the state's count reaches zero and runs on a
// workqueue. The counter below moves by one with each entry added or removed, over all cgroups.
constinit atomic_t cgroup_bpf_enabled_key = ATOMIC_INIT(0);

// A link's own record around the generic one. The callbacks receive only the embedded part and get
// back here with container_of, so the record is allocated and freed as a whole.
struct cgroup_bpf_link {
    bpf_attach_link link;
    // Holds a reference while set. Null means detached, whether by the link's release or by the
    // cgroup's teardown; whoever clears it under cgroup_tree_mutex also drops the reference, so it
    // is dropped once.
    cgroup *cg;
    u32 type;
};

namespace {

// An entry carries either its own program or a link whose program is read afresh here, so a link's
// program can change without touching the entry. Null means that a detach has blanked the entry,
// and walks must pass over it.
bpf_prog *entry_prog(const cgroup_bpf_entry *e)
{
    if (e->prog)
        return e->prog;
    return e->link ? e->link->link.prog : nullptr;
}

bool state_ready(const cgroup *cg) { return cg && cg->bpf.ready; }

// Ends an ancestor walk at the first parent without a ready state, so the loops that use it never
// read lists or flags that were not initialised.
cgroup *bpf_parent(const cgroup *cg)
{
    cgroup *p = cgroup_parent(cg);
    return state_ready(p) ? p : nullptr;
}

// Counts entries that have a program. During a detach the blanked entry is still on the list, so
// this can be one less than the list's length.
u32 count_live(const cgroup *cg, u32 type)
{
    u32 n = 0;
    const cgroup_bpf_entry *e;
    list_for_each_entry(e, &cg->bpf.progs[type], node)
        if (entry_prog(e))
            n++;
    return n;
}

// Decides whether an ancestor's entries join the array. With nothing collected so far every level
// may add its own; after that only a multi-mode level may. Example: the cgroup has 1 program, its
// parent 2 in multi mode and its grandparent 1 in override mode: 1 + 2 are taken and the
// grandparent is left out.
bool contributes(const cgroup *p, u32 type, u32 collected)
{
    return collected == 0 || (p->bpf.flags[type] & BPF_F_ALLOW_MULTI);
}

// Builds the array cg would run, its own programs first and then those of its ancestors going up.
// Nothing is published: the caller owns the array in *out, which is set on success only.
int compute_effective(cgroup *cg, u32 type, bpf_effective_prog_array **out)
{
    u32 cnt = 0;
    for (cgroup *p = cg; p; p = bpf_parent(p))
        if (contributes(p, type, cnt))
            cnt += count_live(p, type);
    bpf_effective_prog_array *array = bpf_prog_array_new(cnt, GFP_KERNEL);
    if (!array)
        return -ENOMEM;
    // The second walk must choose the same entries as the counting walk, or it would write past
    // the cnt items allocated. It does, because i takes the same values at each level as cnt did
    // and the lists cannot change under the mutex.
    u32 i = 0;
    for (cgroup *p = cg; p; p = bpf_parent(p)) {
        if (!contributes(p, type, i))
            continue;
        const cgroup_bpf_entry *e;
        list_for_each_entry(e, &p->bpf.progs[type], node) {
            bpf_prog *prog = entry_prog(e);
            if (!prog)
                continue;
            array->items[i].prog = prog;
            array->items[i].cgroup_storage[0] = e->storage[0];
            array->items[i].cgroup_storage[1] = e->storage[1];
            i++;
        }
    }
    *out = array;
    return 0;
}

// Publishes the new array before the old one is released, so a hook that starts afterwards can no
// longer pick up the old pointer.
void activate_effective(cgroup *cg, u32 type, bpf_effective_prog_array *array)
{
    bpf_effective_prog_array *old = cg->bpf.effective[type];
    rcu_assign_pointer(cg->bpf.effective[type], array);
    bpf_prog_array_release(old);
}

// A state whose count is zero is waiting for release_work_fn or has been through it, so its arrays
// are no longer rebuilt.
bool bpf_state_dying(cgroup *cg) { return atomic_read(&cg->bpf.refcnt) == 0; }

// Visits cg itself first and then everything below it. An attach relies on this, since the
// cgroup's own array is rebuilt by the same loop as its descendants' arrays.
#define for_each_bpf_descendant(pos, cg)                                                                    \
    for (cgroup_controller_state *pos##_css = css_next_descendant_pre(nullptr, &(cg)->self);                 \
         pos##_css && ((pos = pos##_css->cgrp), true); pos##_css = css_next_descendant_pre(pos##_css, &(cg)->self))

// Works in two passes so that a change takes effect everywhere or nowhere: the first does all the
// allocating into inactive, the second only swaps pointers and cannot fail. On error no published
// array has changed and the caller need only restore its list and flags.
int update_effective(cgroup *cg, u32 type)
{
    cgroup *d;
    int err = 0;
    for_each_bpf_descendant(d, cg) {
        if (bpf_state_dying(d))
            continue;
        err = compute_effective(d, type, &d->bpf.inactive);
        if (err)
            break;
    }
    if (err) {
        for_each_bpf_descendant(d, cg) {
            bpf_prog_array_release(d->bpf.inactive);
            d->bpf.inactive = nullptr;
        }
        return err;
    }
    for_each_bpf_descendant(d, cg) {
        // The count can fall to zero between the passes, because cgroup_bpf_put does not take the
        // mutex. An array built for such a cgroup is dropped instead of published.
        if (bpf_state_dying(d)) {
            bpf_prog_array_release(d->bpf.inactive);
            d->bpf.inactive = nullptr;
            continue;
        }
        activate_effective(d, type, d->bpf.inactive);
        d->bpf.inactive = nullptr;
    }
    return 0;
}

// May an attach to cg happen, given what its ancestors hold?
bool hierarchy_allows_attach(cgroup *cg, u32 type)
{
    // The nearest ancestor that holds a program decides; empty ones are passed over. Example: a
    // parent with one program and no mode flag forbids attaching anywhere below it, with
    // BPF_F_ALLOW_OVERRIDE it permits it, and a multi-mode ancestor permits it at once.
    for (cgroup *p = bpf_parent(cg); p; p = bpf_parent(p)) {
        const u32 flags = p->bpf.flags[type];
        if (flags & BPF_F_ALLOW_MULTI)
            return true;
        if (count_live(p, type) == 1)
            return flags & BPF_F_ALLOW_OVERRIDE;
    }
    return true;
}

// The item index of the entry (found by program and link) in cg's
// effective array, by the walk that built it; -1 when it is not there.
int effective_position(cgroup *cg, u32 type, const cgroup_bpf_entry *want)
{
    int pos = 0;
    for (cgroup *p = cg; p; p = bpf_parent(p)) {
        // Here pos plays the part that the running count plays in compute_effective, so levels are
        // taken or skipped alike. A change to the walk there has to be made here too.
        if (!contributes(p, type, (u32)pos))
            continue;
        const cgroup_bpf_entry *e;
        list_for_each_entry(e, &p->bpf.progs[type], node) {
            if (!entry_prog(e))
                continue;
            if (e == want)
                return pos;
            pos++;
        }
    }
    return -1;
}

// A failed recomputation after a detach: the entry is still in its list
// with its program, so its position is found and a placeholder stored.
void purge_effective(cgroup *cg, u32 type, const cgroup_bpf_entry *entry)
{
    cgroup *d;
    for_each_bpf_descendant(d, cg) {
        if (bpf_state_dying(d))
            continue;
        // A negative position means this descendant's array never held the entry, for instance
        // because it has a program of its own and the entry's cgroup is in override mode.
        const int pos = effective_position(d, type, entry);
        if (pos < 0)
            continue;
        if (bpf_prog_array_clear_at(d->bpf.effective[type], pos))
            WARN_ONCE(1, "Failed to purge a prog from array at index %d", pos);
    }
}

// In the two single-program modes the list has at most one entry, which is returned whatever
// program or link was named. In multi mode both fields must match: an entry made by a link has a
// null prog, so naming that program alone gives -ENOENT.
cgroup_bpf_entry *find_detach_entry(cgroup *cg, bpf_prog *prog, cgroup_bpf_link *link, u32 type, int *err)
{
    list_head *progs = &cg->bpf.progs[type];
    if (!(cg->bpf.flags[type] & BPF_F_ALLOW_MULTI)) {
        if (list_empty(progs)) {
            *err = -ENOENT;
            return nullptr;
        }
        return list_first_entry(progs, cgroup_bpf_entry, node);
    }
    if (!prog && !link) {
        *err = -EINVAL;
        return nullptr;
    }
    cgroup_bpf_entry *e;
    list_for_each_entry(e, progs, node)
        if (e->prog == prog && e->link == link)
            return e;
    *err = -ENOENT;
    return nullptr;
}

// Frees just the storages created by the current attach. Those found by lookup belong to the
// cgroup already and may hold data in use.
void storages_free_new(cgroup_storage **st, const bool *is_new)
{
    for (unsigned s = 0; s < CGROUP_STORAGE_TYPES; s++)
        if (is_new[s])
            bpf_cgroup_storage_release(st[s]);
}

void release_work_fn(work_item *work);

// The teardown takes cgroup_tree_mutex and may sleep, so it is queued, and the last cgroup_bpf_put
// neither locks nor waits.
void release_ref(cgroup *cg)
{
    INIT_WORK(&cg->bpf.release_work, release_work_fn);
    queue_work(system_wq, &cg->bpf.release_work);
}

void release_work_fn(work_item *work)
{
    cgroup *cg = container_of(work, cgroup, bpf.release_work);
    mutex_lock(&cgroup_tree_mutex);
    for (u32 type = 0; type < CGROUP_BPF_ATTACH_TYPES; type++) {
        list_head *progs = &cg->bpf.progs[type];
        while (!list_empty(progs)) {
            cgroup_bpf_entry *e = list_first_entry(progs, cgroup_bpf_entry, node);
            list_del(&e->node);
            if (e->prog)
                bpf_prog_put(e->prog);
            // A link can outlive its cgroup. Clearing cg here makes the link's later release a
            // no-op, so the reference it held is dropped in its stead; its program stays with the
            // link.
            if (cgroup_bpf_link *l = e->link) {
                l->cg = nullptr;
                cgroup_put(cg);
            }
            kfree(e);
            atomic_dec(&cgroup_bpf_enabled_key);
        }
        bpf_prog_array_release(cg->bpf.effective[type]);
        cg->bpf.effective[type] = bpf_prog_array_empty();
    }
    // Storages go after the entries that point at them. Detach leaves them on this list, so this
    // is where those of programs detached long ago are collected too.
    while (!list_empty(&cg->bpf.storages)) {
        cgroup_storage *st = cgroup_storage_from_cg_node(cg->bpf.storages.next);
        cgroup_storage_unlink(st);
        bpf_cgroup_storage_release(st);
    }
    mutex_unlock(&cgroup_tree_mutex);
    // Gives back the counts taken on every ancestor by cgroup_bpf_inherit_parent, which kept their
    // states alive for this one. A parent whose count reaches zero here queues its own teardown.
    for (cgroup *p = bpf_parent(cg); p; p = bpf_parent(p))
        cgroup_bpf_put(p);
    // Pairs with the reference taken in cgroup_bpf_go_offline. It comes last because cg may be
    // freed by it and is read until here.
    if (!(cg->self.flags & CSS_UNCOUNTED))
        cgroup_put(cg);
}

} // namespace

// ---- set-up and death ----

int cgroup_bpf_inherit_parent(cgroup *cg)
{
    cgroup_bpf_state *s = &cg->bpf;
    atomic_set(&s->refcnt, 1);
    for (u32 t = 0; t < CGROUP_BPF_ATTACH_TYPES; t++) {
        INIT_LIST_HEAD(&s->progs[t]);
        s->flags[t] = 0;
        s->effective[t] = nullptr;
    }
    INIT_LIST_HEAD(&s->storages);
    s->inactive = nullptr;
    // Only default-hierarchy ancestors have a state to inherit from.
    const bool inherit = state_ready(cgroup_parent(cg));
    bpf_effective_prog_array *arrays[CGROUP_BPF_ATTACH_TYPES] = {};
    for (u32 t = 0; t < CGROUP_BPF_ATTACH_TYPES; t++) {
        if (!inherit) {
            arrays[t] = bpf_prog_array_empty();
            continue;
        }
        cgroup *parent = cgroup_parent(cg);
        // The new cgroup has no entries: its array is its parent's walk.
        if (compute_effective(parent, t, &arrays[t]) == 0)
            continue;
        // Only the arrays before t were built. Ancestors have not been counted yet, so there is
        // nothing to give back to them.
        for (u32 u = 0; u < t; u++)
            bpf_prog_array_release(arrays[u]);
        atomic_set(&s->refcnt, 0);
        return -ENOMEM;
    }
    for (cgroup *p = cgroup_parent(cg); state_ready(p); p = cgroup_parent(p))
        cgroup_bpf_get(p);
    for (u32 t = 0; t < CGROUP_BPF_ATTACH_TYPES; t++)
        rcu_assign_pointer(s->effective[t], arrays[t]);
    // Set last: until then bpf_parent, attach, detach and query treat the cgroup as having no
    // state.
    s->ready = true;
    return 0;
}

// Drops the initial count set at inheritance. The extra cgroup reference keeps the memory in place
// until the queued teardown is done; cgroups marked CSS_UNCOUNTED skip both the get and the
// matching put.
void cgroup_bpf_go_offline(cgroup *cg)
{
    if (!cg->bpf.ready)
        return;
    if (!(cg->self.flags & CSS_UNCOUNTED))
        cgroup_get(cg);
    cgroup_bpf_put(cg);
}

void cgroup_bpf_get(cgroup *cg) { atomic_inc(&cg->bpf.refcnt); }

void cgroup_bpf_put(cgroup *cg)
{
    if (atomic_dec_and_test(&cg->bpf.refcnt))
        release_ref(cg);
}

// ---- attach, detach, query ----

int cgroup_bpf_attach_locked(cgroup *cg, bpf_prog *prog, bpf_prog *replace_prog, bpf_attach_link *alink, u32 type,
                             u32 flags)
{
    // Exactly one of prog and alink must be given. On success the entry keeps the program's
    // reference, while a link's program remains the link's own.
    cgroup_bpf_link *link = alink ? container_of(alink, cgroup_bpf_link, link) : nullptr;
    if (type >= CGROUP_BPF_ATTACH_TYPES || !cg->bpf.ready)
        return -EINVAL;
    if ((flags & BPF_F_ALLOW_OVERRIDE) && (flags & BPF_F_ALLOW_MULTI))
        return -EINVAL;
    if ((flags & BPF_F_REPLACE) && !(flags & BPF_F_ALLOW_MULTI))
        return -EINVAL;
    if (link && (prog || replace_prog))
        return -EINVAL;
    // The two negations compare as booleans: a program to replace and BPF_F_REPLACE must come
    // together or not at all.
    if (!replace_prog != !(flags & BPF_F_REPLACE))
        return -EINVAL;
    if (!link && !prog)
        return -EINVAL;
    if (!hierarchy_allows_attach(cg, type))
        return -EPERM;
    list_head *progs = &cg->bpf.progs[type];
    // Only the mode is stored. BPF_F_REPLACE concerns this one call, and keeping it would make the
    // mode comparison below fail for later attaches.
    const u32 saved = flags & (BPF_F_ALLOW_OVERRIDE | BPF_F_ALLOW_MULTI);
    if (!list_empty(progs) && cg->bpf.flags[type] != saved)
        return -EPERM;
    if (count_live(cg, type) >= CGROUP_BPF_MAX_PROGS)
        return -E2BIG;

    cgroup_bpf_entry *entry = nullptr;
    // In single mode an existing entry is reused, so attaching again replaces the program. In
    // multi mode an entry is reused only for an explicit replacement, and otherwise entry stays
    // null and a new one is appended.
    if (!(flags & BPF_F_ALLOW_MULTI)) {
        if (!list_empty(progs))
            entry = list_first_entry(progs, cgroup_bpf_entry, node);
    } else {
        cgroup_bpf_entry *e;
        list_for_each_entry(e, progs, node) {
            // A program may be attached once per cgroup and type in multi mode. Replacing a
            // program by itself is let through, as it leaves no duplicate.
            if (prog && e->prog == prog && prog != replace_prog)
                return -EINVAL;
            if (link && e->link == link)
                return -EINVAL;
        }
        if (replace_prog) {
            list_for_each_entry(e, progs, node)
                if (e->prog == replace_prog) {
                    entry = e;
                    break;
                }
            if (!entry)
                return -ENOENT;
        }
    }

    // Storages are obtained before the list is touched, so a failure here has only the new ones to
    // free. The key is the cgroup and the type: attaching again with the same map finds the
    // storage of the earlier attach, with its values, as long as it exists.
    bpf_prog *run_prog = link ? link->link.prog : prog;
    cgroup_storage *st[CGROUP_STORAGE_TYPES] = {};
    bool st_new[CGROUP_STORAGE_TYPES] = {};
    for (unsigned s = 0; s < CGROUP_STORAGE_TYPES; s++) {
        bpf_map *map = bpf_cgroup_storage_map_of(run_prog, s);
        if (!map)
            continue;
        const cgroup_storage_key key = {cgroup_id(cg), type, 0};
        st[s] = cgroup_storage_lookup(map, &key, false);
        if (st[s])
            continue;
        st[s] = bpf_cgroup_storage_new(run_prog, s);
        if (IS_ERR_OR_NULL(st[s])) {
            st[s] = nullptr;
            storages_free_new(st, st_new);
            return -ENOMEM;
        }
        st_new[s] = true;
    }

    bpf_prog *old_prog = nullptr;
    cgroup_bpf_link *old_link = nullptr;
    void *old_storage[CGROUP_STORAGE_TYPES] = {};
    const bool fresh = !entry;
    if (fresh) {
        entry = static_cast<cgroup_bpf_entry *>(kzalloc(sizeof(*entry), GFP_KERNEL));
        if (!entry) {
            storages_free_new(st, st_new);
            return -ENOMEM;
        }
        list_add_tail(&entry->node, progs);
    } else {
        old_prog = entry->prog;
        old_link = entry->link;
        old_storage[0] = entry->storage[0];
        old_storage[1] = entry->storage[1];
    }
    // Entry and flags must be in place before update_effective, since its walks read both. The old
    // values are kept for the way back.
    const u32 old_flags = cg->bpf.flags[type];
    entry->prog = prog;
    entry->link = link;
    for (unsigned s = 0; s < CGROUP_STORAGE_TYPES; s++)
        entry->storage[s] = st[s];
    cg->bpf.flags[type] = saved;

    const int err = update_effective(cg, type);
    if (err) {
        cg->bpf.flags[type] = old_flags;
        storages_free_new(st, st_new);
        if (fresh) {
            list_del(&entry->node);
            kfree(entry);
        } else {
            entry->prog = old_prog;
            entry->link = old_link;
            entry->storage[0] = old_storage[0];
            entry->storage[1] = old_storage[1];
        }
        return err;
    }
    // The replaced program is put only after every array has been switched. No old program means
    // the list grew by an entry, and only then does the counter go up.
    if (old_prog)
        bpf_prog_put(old_prog);
    else
        atomic_inc(&cgroup_bpf_enabled_key);
    // New storages join the cgroup's list only now. Until the rebuild has succeeded they belong to
    // this call, and the error path frees them.
    for (unsigned s = 0; s < CGROUP_STORAGE_TYPES; s++)
        if (st_new[s])
            cgroup_storage_link(st[s], cg, type);
    return 0;
}

int cgroup_bpf_detach_locked(cgroup *cg, bpf_prog *prog, bpf_attach_link *alink, u32 type)
{
    cgroup_bpf_link *link = alink ? container_of(alink, cgroup_bpf_link, link) : nullptr;
    if (type >= CGROUP_BPF_ATTACH_TYPES || !cg->bpf.ready)
        return -EINVAL;
    if (prog && link)
        return -EINVAL;
    int err = 0;
    cgroup_bpf_entry *entry = find_detach_entry(cg, prog, link, type, &err);
    if (!entry)
        return err;
    bpf_prog *old_prog = entry->prog;
    cgroup_bpf_link *old_link = entry->link;
    // Blanking both fields hides the entry from the walks while it keeps its place on the list. If
    // the rebuild fails it can be filled in again and its position found.
    entry->prog = nullptr;
    entry->link = nullptr;
    if (update_effective(cg, type)) {
        // Keep what the hooks see consistent all the same: the program
        // goes from the published arrays in place.
        entry->prog = old_prog;
        entry->link = old_link;
        purge_effective(cg, type, entry);
    }
    list_del(&entry->node);
    kfree(entry);
    // An empty list forgets its mode, so the next attach may choose another one.
    if (list_empty(&cg->bpf.progs[type]))
        cg->bpf.flags[type] = 0;
    // Only an entry's own program is put here. For a link old_prog is null and the link still owns
    // its program.
    if (old_prog)
        bpf_prog_put(old_prog);
    atomic_dec(&cgroup_bpf_enabled_key);
    return 0;
}

static int put_attr_u32(bpf_cmd_attr *uattr, unsigned off, u32 v)
{
    // Stores the value high byte first: 0x01020304 goes out as 01 02 03 04.
    const u8 be[4] = {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v};
    return _copy_to_user(reinterpret_cast<u8 __user *>(uattr) + off, be, 4) ? -EFAULT : 0;
}

int cgroup_bpf_query_locked(cgroup *cg, const bpf_cmd_attr *attr, bpf_cmd_attr *uattr)
{
    const u32 type = bpf_attr_u32(attr, 4);
    if (type >= CGROUP_BPF_ATTACH_TYPES || !cg->bpf.ready)
        return -EINVAL;
    const bool effective = bpf_attr_u32(attr, 8) & BPF_F_QUERY_EFFECTIVE;
    const bpf_effective_prog_array *array = cg->bpf.effective[type];
    u32 cnt = effective ? bpf_prog_array_count(array) : count_live(cg, type);
    // Flags and the full count are written before anything else, so a caller with no id buffer, or
    // too small a one, still learns how many ids there are.
    if (put_attr_u32(uattr, 12, cg->bpf.flags[type]) || put_attr_u32(uattr, 24, cnt))
        return -EFAULT;
    const u32 room = bpf_attr_u32(attr, 24);
    auto *ids = static_cast<u32 __user *>(bpf_attr_uptr(attr, 16));
    if (!room || !ids || !cnt)
        return 0;
    int ret = 0;
    // With room for 2 of 5 programs, the count reported is 5, cnt becomes 2 and the listing of
    // attached programs returns -ENOSPC after copying two ids.
    if (room < cnt) {
        cnt = room;
        ret = -ENOSPC;
    }
    if (effective)
        return bpf_prog_array_ids_to_user(array, ids, cnt);
    u32 i = 0;
    const cgroup_bpf_entry *e;
    list_for_each_entry(e, &cg->bpf.progs[type], node) {
        const bpf_prog *p = entry_prog(e);
        if (!p)
            continue;
        const u32 id = p->aux->prog_id;
        if (_copy_to_user(ids + i, &id, sizeof(id)))
            return -EFAULT;
        if (++i == cnt)
            break;
    }
    return ret;
}

// ---- the bpf system call ----

int cgroup_bpf_attach_cmd(const bpf_cmd_attr *attr, u32 prog_type, bpf_prog *prog)
{
    cgroup *cg = cgroup_get_from_fd((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(cg))
        return PTR_ERR(cg);
    const u32 flags = bpf_attr_u32(attr, 12);
    bpf_prog *replace = nullptr;
    // BPF_F_REPLACE without multi mode does not look up a program. The attach then refuses that
    // combination with -EINVAL.
    if ((flags & BPF_F_ALLOW_MULTI) && (flags & BPF_F_REPLACE)) {
        replace = bpf_prog_get_type_dev((int)bpf_attr_u32(attr, 16), prog_type, false);
        if (IS_ERR(replace)) {
            cgroup_put(cg);
            return PTR_ERR(replace);
        }
    }
    const int ret = cgroup_bpf_attach_entry(cg, prog, replace, nullptr, bpf_attr_u32(attr, 8), flags);
    if (replace)
        bpf_prog_put(replace);
    cgroup_put(cg);
    return ret;
}

int cgroup_bpf_detach_cmd(const bpf_cmd_attr *attr, u32 prog_type)
{
    cgroup *cg = cgroup_get_from_fd((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(cg))
        return PTR_ERR(cg);
    bpf_prog *prog = bpf_prog_get_type_dev((int)bpf_attr_u32(attr, 4), prog_type, false);
    // A bad program descriptor is not an error yet: single-mode detach needs no program. In multi
    // mode the null program leads to -EINVAL.
    if (IS_ERR(prog))
        prog = nullptr;
    const int ret = cgroup_bpf_detach_entry(cg, prog, bpf_attr_u32(attr, 8));
    if (prog)
        bpf_prog_put(prog);
    cgroup_put(cg);
    return ret;
}

int cgroup_bpf_query_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    cgroup *cg = cgroup_get_from_fd((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(cg))
        return PTR_ERR(cg);
    const int ret = cgroup_bpf_query_entry(cg, attr, uattr);
    cgroup_put(cg);
    return ret;
}

// ---- links ----

static cgroup_bpf_link *to_cg_link(const bpf_attach_link *l)
{
    return container_of(const_cast<bpf_attach_link *>(l), cgroup_bpf_link, link);
}

static void cgroup_bpf_link_release(bpf_attach_link *l)
{
    cgroup_bpf_link *link = to_cg_link(l);
    // A quick way out for a link already detached. The test is repeated under the mutex, because
    // the cgroup's teardown may clear the field in between.
    if (!READ_ONCE(link->cg))
        return;
    mutex_lock(&cgroup_tree_mutex);
    cgroup *cg = link->cg;
    if (!cg) {
        mutex_unlock(&cgroup_tree_mutex);
        return;
    }
    WARN_ON(cgroup_bpf_detach_locked(cg, nullptr, &link->link, link->type));
    link->cg = nullptr;
    mutex_unlock(&cgroup_tree_mutex);
    // Put after unlocking and from the local copy, as link->cg is already null.
    cgroup_put(cg);
}

static void cgroup_bpf_link_free(bpf_attach_link *l) { kfree(to_cg_link(l)); }

// Uses the release path, so detaching twice, or detaching and then closing the link, does the work
// once.
static int cgroup_bpf_link_detach(bpf_attach_link *l)
{
    cgroup_bpf_link_release(l);
    return 0;
}

static int cgroup_bpf_link_update(bpf_attach_link *l, bpf_prog *new_prog, bpf_prog *old_prog)
{
    cgroup_bpf_link *link = to_cg_link(l);
    mutex_lock(&cgroup_tree_mutex);
    int ret = 0;
    cgroup *cg = link->cg;
    const cgroup_bpf_entry *entry = nullptr;
    // Declared ahead of the gotos, since C++ does not let a jump to out pass an initialised
    // variable in the same scope; the later ones sit in blocks of their own for the same reason.
    bpf_prog *prev;
    if (!cg) {
        ret = -ENOLINK;
        goto out;
    }
    if (old_prog && link->link.prog != old_prog) {
        ret = -EPERM;
        goto out;
    }
    if (new_prog->prog_type != link->link.prog->prog_type) {
        ret = -EINVAL;
        goto out;
    }
    {
        const cgroup_bpf_entry *e;
        list_for_each_entry(e, &cg->bpf.progs[link->type], node)
            if (e->link == link) {
                entry = e;
                break;
            }
    }
    if (!entry) {
        ret = -ENOENT;
        goto out;
    }
    // The entry reads its program through the link, so this one exchange updates the list side.
    // The arrays hold their own copies of the pointer and are patched in place below, which needs
    // no allocation.
    prev = __atomic_exchange_n(&link->link.prog, new_prog, __ATOMIC_SEQ_CST);
    {
        cgroup *d;
        for_each_bpf_descendant(d, cg) {
            if (bpf_state_dying(d))
                continue;
            const int pos = effective_position(d, link->type, entry);
            if (pos >= 0)
                WRITE_ONCE(d->bpf.effective[link->type]->items[pos].prog, new_prog);
        }
    }
    // The link's reference to the old program goes only after the arrays no longer name it.
    bpf_prog_put(prev);
out:
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}

static void cgroup_bpf_link_show_fdinfo(const bpf_attach_link *l, seq_file *m)
{
    const cgroup_bpf_link *link = to_cg_link(l);
    mutex_lock(&cgroup_tree_mutex);
    // The mutex keeps the cgroup from being detached and put between the test and the reading of
    // its id. A detached link reports 0.
    const u64 id = link->cg ? cgroup_id(link->cg) : 0;
    mutex_unlock(&cgroup_tree_mutex);
    seq_printf(m, "cgroup_id:\t%llu\nattach_type:\t%d\n", (unsigned long long)id, (int)link->type);
}

static int cgroup_bpf_link_fill_info(const bpf_attach_link *l, bpf_cmd_attr *info)
{
    const cgroup_bpf_link *link = to_cg_link(l);
    mutex_lock(&cgroup_tree_mutex);
    const u64 id = link->cg ? cgroup_id(link->cg) : 0;
    mutex_unlock(&cgroup_tree_mutex);
    bpf_attr_set_u64(info, 16, id);
    bpf_attr_set_u32(info, 24, link->type);
    return 0;
}

static constexpr bpf_link_operations cgroup_bpf_link_ops = {
    .release = cgroup_bpf_link_release,
    .dealloc = cgroup_bpf_link_free,
    .detach = cgroup_bpf_link_detach,
    .replace_prog = cgroup_bpf_link_update,
    .print_fdinfo = cgroup_bpf_link_show_fdinfo,
    .fill_info = cgroup_bpf_link_fill_info,
};

int cgroup_bpf_link_create(const bpf_cmd_attr *attr, bpf_prog *prog)
{
    if (bpf_attr_u32(attr, 12))
        return -EINVAL;
    cgroup *cg = cgroup_get_from_fd((int)bpf_attr_u32(attr, 4));
    if (IS_ERR(cg))
        return PTR_ERR(cg);
    auto *link = static_cast<cgroup_bpf_link *>(kzalloc(sizeof(cgroup_bpf_link), GFP_USER));
    if (!link) {
        cgroup_put(cg);
        return -ENOMEM;
    }
    bpf_link_setup(&link->link, BPF_LINK_TYPE_CGROUP, &cgroup_bpf_link_ops, prog);
    // Hands the reference from cgroup_get_from_fd to the link. It is kept on success, and each
    // error path below puts it.
    link->cg = cg;
    link->type = bpf_attr_u32(attr, 8);
    bpf_link_pending pending;
    int err = bpf_link_prepare(&link->link, &pending);
    if (err) {
        kfree(link);
        cgroup_put(cg);
        return err;
    }
    // Links are always attached in multi mode, so a cgroup that holds a program of this type in
    // another mode refuses them with -EPERM.
    err = cgroup_bpf_attach_entry(cg, nullptr, nullptr, &link->link, link->type, BPF_F_ALLOW_MULTI);
    if (err) {
        // The abort frees the record through the file; the release then
        // sees no program and leaves the cgroup alone.
        link->cg = nullptr;
        bpf_link_abort(&pending);
        cgroup_put(cg);
        return err;
    }
    return bpf_link_publish(&pending);
}
