// Interface files: the file-type records, naming and creation of files in
// cgroup directories, the generic open, show, write and poll operations,
// the rate-limited change notification and the base files of cgroup2.
#include <morvu/cgroup.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/kstrtox.h>
#include <morvu/nsproxy.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Turns tables of file types into files in cgroup directories and routes each open, read, write
// and poll back to the callbacks in the table entry. A file's node carries its type and its parent
// node carries the cgroup, so the handlers find both from the open handle alone. A type must be
// initialised, which sets its operations and controller, before files are made from it. Files then
// appear either when a css is populated or when a table is registered while css are already
// visible; the CSS_VISIBLE flag keeps the two paths from overlapping.
cgroup *cgroup_of_file(kernfs_open_handle *of) { return static_cast<cgroup *>(of->kn->parent->priv); }

// cgroup_file_add stores the type as the node's private pointer; this reads it back.
static cgroup_file_type *cft_of(kernfs_open_handle *of) { return static_cast<cgroup_file_type *>(of->kn->priv); }
static kernfs_open_handle *seq_of(seq_file *sf) { return static_cast<kernfs_open_handle *>(sf->private_data); }
static cgroup *seq_cgroup(seq_file *sf) { return cgroup_of_file(seq_of(sf)); }

// ---- generic operations ----

static int cgroup_iface_open(kernfs_open_handle *of)
{
    auto *ctx = static_cast<cgroup_file_context *>(kzalloc(sizeof(cgroup_file_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // The name space is pinned at open, so later writes are judged by the opener's name space and
    // not by that of whoever holds the descriptor then.
    ctx->ns = get_cgroup_ns(get_current()->ns_proxy->cgroup_ns);
    // Set before the type's own open runs, so that callback can already use the context.
    of->priv = ctx;
    cgroup_file_type *cft = cft_of(of);
    if (cft->open) {
        int ret = cft->open(of);
        if (ret) {
            // A failed open undoes its own work: the reference is dropped, the context freed and
            // the pointer cleared.
            cgroup_ns_put(ctx->ns);
            kfree(ctx);
            of->priv = nullptr;
            return ret;
        }
    }
    return 0;
}

static void cgroup_iface_release(kernfs_open_handle *of)
{
    cgroup_file_type *cft = cft_of(of);
    auto *ctx = static_cast<cgroup_file_context *>(of->priv);
    // The type's release goes first because it may still need the context; cgroup_procs_release
    // reads its iterator from there.
    if (cft->release)
        cft->release(of);
    if (ctx) {
        cgroup_ns_put(ctx->ns);
        kfree(ctx);
    }
    of->priv = nullptr;
}

// Tries the callbacks in a fixed order: seq_show wins over read_u64, which wins over read_s64. A
// type with none of them gives -EINVAL.
static int cgroup_iface_show(seq_file *sf, void *v)
{
    kernfs_open_handle *of = seq_of(sf);
    cgroup_file_type *cft = cft_of(of);
    if (cft->seq_show)
        return cft->seq_show(sf, v);
    if (cft->read_u64) {
        seq_printf(sf, "%llu\n", static_cast<unsigned long long>(cft->read_u64(of_css(of), cft)));
        return 0;
    }
    if (cft->read_s64) {
        seq_printf(sf, "%lld\n", static_cast<long long>(cft->read_s64(of_css(of), cft)));
        return 0;
    }
    return -EINVAL;
}

// Calls seq_start unchecked. This holds because cgroup_file_types_init gives the multi operations
// only to types that have one; such a type must supply seq_next too.
static void *cgroup_iface_start(seq_file *sf, loff_t *ppos) { return cft_of(seq_of(sf))->seq_start(sf, ppos); }
static void *cgroup_iface_next(seq_file *sf, void *v, loff_t *ppos)
{
    return cft_of(seq_of(sf))->seq_next(sf, v, ppos);
}
static void cgroup_iface_stop(seq_file *sf, void *v)
{
    cgroup_file_type *cft = cft_of(seq_of(sf));
    // seq_stop is optional; the process lists, for example, leave it unset and end their walk at
    // release.
    if (cft->seq_stop)
        cft->seq_stop(sf, v);
}

// Picks one writer: the raw write callback gets the buffer untouched, otherwise the text is parsed
// as a number for write_u64 or write_s64. An empty write returns 0 before any check or callback.
static ssize_t cgroup_iface_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t off)
{
    if (!nbytes)
        return 0;
    cgroup_file_type *cft = cft_of(of);
    auto *ctx = static_cast<cgroup_file_context *>(of->priv);
    cgroup *cg = cgroup_of_file(of);
    // Inside a delegated name-space root only the delegatable files move.
    if ((cg->root->flags & CGRP_ROOT_NS_DELEGATE) && !(cft->flags & CFTYPE_NS_DELEGATABLE) &&
        ctx->ns != &initial_cgroup_ns && cgroup_ns_dfl_root(ctx->ns) == cg)
        return -EPERM;
    if (cft->write)
        return cft->write(of, buf, nbytes, off);
    int ret;
    if (cft->write_u64) {
        unsigned long long v;
        // strim drops the newline that echo adds. Base 0 takes the base from the prefix, so "0x10"
        // gives 16 and "010" gives 8.
        ret = kstrtoull(strim(buf), 0, &v);
        if (!ret)
            ret = cft->write_u64(of_css(of), cft, v);
    } else if (cft->write_s64) {
        long long v;
        ret = kstrtoll(strim(buf), 0, &v);
        if (!ret)
            ret = cft->write_s64(of_css(of), cft, v);
    } else {
        ret = -EINVAL;
    }
    // Numeric callbacks return 0 or an error; zero becomes the full byte count.
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

static unsigned int cgroup_iface_poll(kernfs_open_handle *of, poll_request *pt)
{
    cgroup_file_type *cft = cft_of(of);
    if (cft->poll)
        return cft->poll(of, pt);
    return kernfs_poll_default(of, pt);
}

// For types that list many records. cgroup_file_types_init copies this table when a type needs
// another write length, so the shared one stays constant.
static constexpr kernfs_file_ops cgroup_file_ops_multi = {
    .open = cgroup_iface_open,
    .release = cgroup_iface_release,
    .seq_show = cgroup_iface_show,
    .seq_start = cgroup_iface_start,
    .seq_next = cgroup_iface_next,
    .seq_stop = cgroup_iface_stop,
    .atomic_write_len = 4096,
    .write = cgroup_iface_write,
    .poll = cgroup_iface_poll,
};

// For types whose whole content comes from one show call; it has no start, next or stop.
static constexpr kernfs_file_ops cgroup_file_ops_single = {
    .open = cgroup_iface_open,
    .release = cgroup_iface_release,
    .seq_show = cgroup_iface_show,
    .atomic_write_len = 4096,
    .write = cgroup_iface_write,
    .poll = cgroup_iface_poll,
};

// ---- notification ----

static void cgroup_file_notify_locked(cgroup_file_slot *slot)
{
    // No node means the file was not created yet or is being removed, so there is nobody to
    // notify.
    if (!slot->kn)
        return;
    const unsigned long now = jiffies;
    const unsigned long last = slot->notified_at;
    // Unsigned subtraction keeps this right when jiffies wraps. With last = 100, calls at 100 and
    // 101 only arm the timer for 101, while a call at 102 notifies at once.
    if (now - last <= 1) {
        // Inside the rate window: one delayed notification for all of them.
        timer_reduce(&slot->notify_timer, static_cast<u32>(last + 1));
        return;
    }
    kernfs_notify(slot->kn);
    // Only a delivered notification moves the window; delayed ones leave it, so a steady stream of
    // events can't postpone the notification for ever.
    slot->notified_at = now;
}

void cgroup_file_changed_notify(cgroup_file_slot *slot)
{
    // Interrupts are off so that the check of the node, the notification and the time stamp can't
    // be split by an interrupt that notifies the same slot.
    irq_save_guard g; // cgroup_file_node_lock
    cgroup_file_notify_locked(slot);
}

static void cgroup_file_notify_timer_fn(wheel_timer *t)
{
    // The timer goes through the normal path again, so it respects the window and does nothing if
    // the node has gone meanwhile.
    cgroup_file_changed_notify(container_of(t, cgroup_file_slot, notify_timer));
}

// ---- naming and creation ----

char *cgroup_file_name_build(const cgroup *cg, const cgroup_file_type *cft, char *buf)
{
    cgroup_subsys *ss = cft->ss;
    // Controller files get the controller's name in front: type name "max" under a controller
    // named "cpu" becomes "cpu.max", or ".__DEBUG__.cpu.max" with the debug flag. Base types have
    // no controller and carry their full name, such as cgroup.procs.
    if (ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cg->root->flags & CGRP_ROOT_NOPREFIX)) {
        const char *dbg = (cft->flags & CFTYPE_DEBUG) ? ".__DEBUG__." : "";
        snprintf(buf, CGROUP_FILE_NAME_MAX, "%s%s.%s", dbg, cgroup_on_dfl(cg) ? ss->name : ss->legacy_name,
                 cft->name);
    } else {
        (void)strscpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
    }
    return buf;
}

// Derives the mode from the callbacks: a reader gives 0444 and a writer adds 0200, so a type with
// both ends up 0644, or 0666 when world writable.
static umode_t cgroup_file_mode(const cgroup_file_type *cft)
{
    umode_t mode = 0;
    if (cft->read_u64 || cft->read_s64 || cft->seq_show)
        mode |= 0444;
    if (cft->write_u64 || cft->write_s64 || cft->write)
        mode |= (cft->flags & CFTYPE_WORLD_WRITABLE) ? 0222 : 0200;
    return mode;
}

static int cgroup_node_set_owner(kernfs_node *kn)
{
    const credentials *c = current_cred();
    // Nodes are created as owned by root, so a root creator needs no change. For others the new
    // file is handed to the creator's ids.
    if (c->fsuid == GLOBAL_ROOT_UID && c->fsgid == GLOBAL_ROOT_GID)
        return 0;
    iattr ia = {};
    ia.ia_valid = CHG_UID | CHG_GID;
    ia.ia_uid = c->fsuid;
    ia.ia_gid = c->fsgid;
    return kernfs_node_setattr(kn, &ia);
}

static cgroup_file_slot *cgroup_file_slot_of(cgroup_controller_state *css, const cgroup_file_type *cft)
{
    // file_offset counts bytes from the start of the css; 0 is reserved to mean that the type has
    // no slot.
    return reinterpret_cast<cgroup_file_slot *>(reinterpret_cast<char *>(css) + cft->file_offset);
}

static int cgroup_file_add(cgroup_controller_state *css, cgroup *cg, cgroup_file_type *cft)
{
    char name[CGROUP_FILE_NAME_MAX];
    kernfs_node *kn = kernfs_file_create(cg->kn, cgroup_file_name_build(cg, cft, name), cgroup_file_mode(cft),
                                         GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0, cft->kf_ops, cft, nullptr);
    if (IS_ERR(kn))
        return static_cast<int>(PTR_ERR(kn));
    int ret = cgroup_node_set_owner(kn);
    if (ret) {
        // The file already exists at this point and has to be taken away again before the error is
        // returned.
        kernfs_node_remove(kn);
        return ret;
    }
    if (cft->file_offset) {
        cgroup_file_slot *slot = cgroup_file_slot_of(css, cft);
        timer_setup(&slot->notify_timer, cgroup_file_notify_timer_fn, 0);
        irq_save_guard g;
        // Stored last, after the timer is set up: as soon as kn is set, a notification may arm
        // that timer.
        slot->kn = kn;
    }
    return 0;
}

// Decides from the type's flags whether a group lacks the file. A group without a parent is the
// root. Adding, undoing and removing all ask here, so they cover the same set of files.
static bool cgroup_file_skipped(const cgroup *cg, const cgroup_file_type *cft)
{
    if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cg))
        return true;
    if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cg))
        return true;
    if ((cft->flags & __CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cg))
        return true;
    if ((cft->flags & __CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cg))
        return true;
    if ((cft->flags & CFTYPE_DEBUG) && !cgroup_debug)
        return true;
    return false;
}

static void cgroup_file_rm(cgroup_controller_state *css, cgroup *cg, cgroup_file_type *cft)
{
    if (cft->file_offset) {
        cgroup_file_slot *slot = cgroup_file_slot_of(css, cft);
        {
            irq_save_guard g;
            // Cleared before the timer is deleted. In the other order, a notification in between
            // could arm the timer again after its deletion.
            slot->kn = nullptr;
        }
        // Waits for a running callback, so it is called with the guard already released.
        timer_delete_sync(&slot->notify_timer);
    }
    char name[CGROUP_FILE_NAME_MAX];
    (void)kernfs_child_remove(cg->kn, cgroup_file_name_build(cg, cft, name), nullptr);
}

int cgroup_addrm_files(cgroup_controller_state *css, cgroup *cg, cgroup_file_type *cfts, bool add)
{
    for (cgroup_file_type *cft = cfts; cft->name[0]; cft++) {
        if (cgroup_file_skipped(cg, cft))
            continue;
        if (!add) {
            cgroup_file_rm(css, cg, cft);
            continue;
        }
        int ret = cgroup_file_add(css, cg, cft);
        if (ret) {
            pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
            // Removes only the entries before the failing one; cgroup_file_add has already cleaned
            // up after the failing entry itself.
            for (cgroup_file_type *undo = cfts; undo != cft; undo++)
                if (!cgroup_file_skipped(cg, undo))
                    cgroup_file_rm(css, cg, undo);
            return ret;
        }
    }
    return 0;
}

// Creates all files of one css and marks it visible. A second call, or a group whose directory
// does not exist yet, does nothing and returns 0.
int css_files_populate(cgroup_controller_state *css)
{
    cgroup *cg = css->cgrp;
    if ((css->flags & CSS_VISIBLE) || !cg->kn)
        return 0;
    // A css without a controller is the group's own state and gets the base table that fits its
    // hierarchy.
    if (!css->ss) {
        int ret = cgroup_addrm_files(css, cg, cgroup_on_dfl(cg) ? cgroup2_base_file_table : cgroup1_base_file_table,
                                     true);
        if (ret)
            return ret;
    } else {
        cgroup_file_type *cfts;
        list_for_each_entry(cfts, &css->ss->cfts, node) {
            int ret = cgroup_addrm_files(css, cg, cfts, true);
            if (ret) {
                cgroup_file_type *undo;
                list_for_each_entry(undo, &css->ss->cfts, node) {
                    // The failing table has already undone itself in cgroup_addrm_files, so only
                    // the tables before it are removed.
                    if (undo == cfts)
                        break;
                    (void)cgroup_addrm_files(css, cg, undo, false);
                }
                return ret;
            }
        }
    }
    // Set only after every table succeeded; a failed populate therefore leaves the css invisible
    // and without files.
    css->flags |= CSS_VISIBLE;
    return 0;
}

void css_files_clear(cgroup_controller_state *css)
{
    cgroup *cg = css->cgrp;
    // Makes the call harmless for a css that was never populated or is already cleared.
    if (!(css->flags & CSS_VISIBLE))
        return;
    css->flags &= ~CSS_VISIBLE;
    if (!css->ss) {
        (void)cgroup_addrm_files(css, cg, cgroup_on_dfl(cg) ? cgroup2_base_file_table : cgroup1_base_file_table,
                                 false);
        return;
    }
    cgroup_file_type *cfts;
    list_for_each_entry(cfts, &css->ss->cfts, node)
        (void)cgroup_addrm_files(css, cg, cfts, false);
}

// ---- registration ----

void cgroup_file_types_exit(cgroup_file_type *cfts)
{
    for (cgroup_file_type *cft = cfts; cft->name[0]; cft++) {
        // Must be the same test as in cgroup_file_types_init, since only those types own a heap
        // copy; the shared tables must not be freed. After a partly failed init, untouched entries
        // hold null, which kfree ignores.
        if (cft->max_write_len && cft->max_write_len != 4096)
            kfree(const_cast<kernfs_file_ops *>(cft->kf_ops));
        cft->kf_ops = nullptr;
        // A null ss marks the table as unregistered, which cgroup_remove_file_types checks.
        cft->ss = nullptr;
        cft->flags &= ~(__CFTYPE_ONLY_ON_DFL | __CFTYPE_NOT_ON_DFL);
    }
}

int cgroup_file_types_init(cgroup_subsys *ss, cgroup_file_type *cfts)
{
    for (cgroup_file_type *cft = cfts; cft->name[0]; cft++) {
        // A set field means that the table is registered already; a second init would overwrite
        // its operations.
        WARN_ON(cft->ss || cft->kf_ops);
        const kernfs_file_ops *ops = cft->seq_start ? &cgroup_file_ops_multi : &cgroup_file_ops_single;
        if (cft->max_write_len && cft->max_write_len != 4096) {
            auto *copy = static_cast<kernfs_file_ops *>(kmalloc(sizeof(kernfs_file_ops), GFP_KERNEL));
            if (!copy) {
                // Called for the whole table, including entries not reached yet, which it can
                // handle.
                cgroup_file_types_exit(cfts);
                return -ENOMEM;
            }
            *copy = *ops;
            // The length lives in the operations table, so a type with its own limit needs a
            // private copy.
            copy->atomic_write_len = cft->max_write_len;
            ops = copy;
        }
        cft->kf_ops = ops;
        cft->ss = ss;
    }
    return 0;
}

static int cgroup_file_types_apply(cgroup_file_type *cfts, bool add)
{
    // Reads the controller from the first entry, so the table must be initialised on entry and
    // cgroup_file_types_exit may only run afterwards.
    cgroup_subsys *ss = cfts[0].ss;
    cgroup_controller_state *root = &ss->root->cgrp.self;
    // Starts from the controller's own css in the root group, and falls back to the group's self
    // state if there is none.
    if (cgroup_controller_state *r = ss->root->cgrp.subsys[ss->id])
        root = r;
    cgroup_controller_state *pos = nullptr;
    int ret = 0;
    while ((pos = css_next_descendant_pre(pos, root))) {
        // An invisible css is passed over; css_files_populate will give it this table later from
        // the controller's list.
        if (!(pos->flags & CSS_VISIBLE))
            continue;
        ret = cgroup_addrm_files(pos, pos->cgrp, cfts, add);
        if (ret)
            break;
    }
    // Activation waits until all visible groups have their files; after a failure it is left out,
    // as the caller removes them again.
    if (add && !ret)
        kernfs_subtree_activate(ss->root->cgrp.kn);
    return ret;
}

int cgroup_remove_file_types(cgroup_file_type *cfts)
{
    mutex_lock(&cgroup_tree_mutex);
    // A table that was never registered or was already removed has no controller, so a repeated
    // removal ends in -ENOENT.
    if (!cfts || !cfts[0].ss) {
        mutex_unlock(&cgroup_tree_mutex);
        return -ENOENT;
    }
    list_del(&cfts->node);
    (void)cgroup_file_types_apply(cfts, false);
    // Comes after the files are gone, because their nodes were created with kf_ops and because the
    // removal walk needs ss.
    cgroup_file_types_exit(cfts);
    mutex_unlock(&cgroup_tree_mutex);
    return 0;
}

int cgroup_add_file_types(cgroup_subsys *ss, cgroup_file_type *cfts)
{
    // A disabled controller or an empty table counts as success. The table then stays without a
    // controller, so removing it later gives -ENOENT.
    if (!cgroup_subsys_enabled_key[ss->id] || !cfts || !cfts[0].name[0])
        return 0;
    int ret = cgroup_file_types_init(ss, cfts);
    if (ret)
        return ret;
    mutex_lock(&cgroup_tree_mutex);
    // Listed before the walk and under the same mutex, so a css populated later finds the table
    // too.
    list_add_tail(&cfts->node, &ss->cfts);
    ret = cgroup_file_types_apply(cfts, true);
    if (ret) {
        list_del(&cfts->node);
        (void)cgroup_file_types_apply(cfts, false);
        cgroup_file_types_exit(cfts);
    }
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}

static void cgroup_file_types_mark(cgroup_file_type *cfts, u32 flag)
{
    // A null table is let through here; cgroup_add_file_types then returns 0 for it.
    for (cgroup_file_type *cft = cfts; cfts && cft->name[0]; cft++)
        cft->flags |= flag;
}

int cgroup_add_v2_file_types(cgroup_subsys *ss, cgroup_file_type *cfts)
{
    cgroup_file_types_mark(cfts, __CFTYPE_ONLY_ON_DFL);
    return cgroup_add_file_types(ss, cfts);
}

int cgroup_add_v1_file_types(cgroup_subsys *ss, cgroup_file_type *cfts)
{
    cgroup_file_types_mark(cfts, __CFTYPE_NOT_ON_DFL);
    return cgroup_add_file_types(ss, cfts);
}

// ---- base files ----

static int cgroup_type_show(seq_file *sf, void *)
{
    cgroup *cg = seq_cgroup(sf);
    // The order of the tests decides the answer: a group is called a thread root only once it is
    // known to be neither threaded nor an invalid domain.
    if (cgroup_is_threaded(cg))
        seq_puts(sf, "threaded\n");
    else if (!cgroup_is_valid_domain(cg))
        seq_puts(sf, "domain invalid\n");
    else if (cgroup_is_thread_root(cg))
        seq_puts(sf, "domain threaded\n");
    else
        seq_puts(sf, "domain\n");
    return 0;
}

// Begins, rewinds or resumes the task walk kept in the open file's context. A first read must
// start at position 0, and a later return to 0 finishes the old walk and begins anew.
static void *cgroup_procs_start_common(seq_file *sf, loff_t *pos, unsigned int iter_flags)
{
    kernfs_open_handle *of = seq_of(sf);
    auto *ctx = static_cast<cgroup_file_context *>(of->priv);
    cgroup *cg = cgroup_of_file(of);
    css_task_walker *it = &ctx->procs.iter;
    if (!ctx->procs.started) {
        if (WARN_ON_ONCE(*pos))
            return ERR_PTR<void>(-EINVAL);
        css_task_iter_begin(&cg->self, iter_flags, it);
        ctx->procs.started = true;
    } else if (!*pos) {
        css_task_iter_finish(it);
        css_task_iter_begin(&cg->self, iter_flags, it);
    } else {
        // A read that continues at a later position resumes with the task the iterator already
        // stands on; stepping here would skip it.
        return it->cur_task;
    }
    return css_task_iter_step(it);
}

static void *cgroup_procs_start(seq_file *sf, loff_t *pos)
{
    // Threaded groups refuse the process list. cgroup.threads has no such check and passes no
    // iterator flags.
    if (cgroup_is_threaded(seq_cgroup(sf)))
        return ERR_PTR<void>(-EOPNOTSUPP);
    return cgroup_procs_start_common(sf, pos, CSS_TASK_ITER_PROCS | CSS_TASK_ITER_THREADED);
}

static void *cgroup_threads_start(seq_file *sf, loff_t *pos) { return cgroup_procs_start_common(sf, pos, 0); }

static void *cgroup_procs_next(seq_file *sf, void *, loff_t *pos)
{
    auto *ctx = static_cast<cgroup_file_context *>(seq_of(sf)->priv);
    // The position must advance with each step, since cgroup_procs_start_common tells a rewind
    // from a resume by it.
    ++*pos;
    return css_task_iter_step(&ctx->procs.iter);
}

static int cgroup_procs_show(seq_file *sf, void *v)
{
    // The number is the task's id as seen from the reader's pid name space.
    seq_printf(sf, "%d\n", task_pid_vnr(static_cast<task_struct *>(v)));
    return 0;
}

static void cgroup_procs_release(kernfs_open_handle *of)
{
    auto *ctx = static_cast<cgroup_file_context *>(of->priv);
    // A file opened but never read has no walk to finish. This runs before cgroup_iface_release
    // frees the context.
    if (ctx->procs.started)
        css_task_iter_finish(&ctx->procs.iter);
}

static void cgroup_mask_show(seq_file *sf, u16 mask)
{
    char buf[64];
    cgroup_mask_print(buf, sizeof(buf), mask);
    seq_puts(sf, buf);
}

static int cgroup_controllers_show(seq_file *sf, void *)
{
    cgroup_mask_show(sf, cgroup_enableable_mask(seq_cgroup(sf)));
    return 0;
}

static int cgroup_subtree_control_show(seq_file *sf, void *)
{
    cgroup_mask_show(sf, seq_cgroup(sf)->subtree_control);
    return 0;
}

static int cgroup_events_show(seq_file *sf, void *)
{
    cgroup *cg = seq_cgroup(sf);
    seq_printf(sf, "populated %d\n", cgroup_is_populated(cg) ? 1 : 0);
    // Reports the CGRP_FROZEN bit, whereas cgroup.freeze reports the request, so the two files can
    // disagree.
    seq_printf(sf, "frozen %d\n", test_bit(CGRP_FROZEN, &cg->flags) ? 1 : 0);
    return 0;
}

static void cgroup_limit_show(seq_file *sf, int v)
{
    // The counterpart of cgroup_limit_parse: what is shown as "max" can be written back as "max".
    if (v == CGROUP_LIMIT_MAX)
        seq_puts(sf, "max\n");
    else
        seq_printf(sf, "%d\n", v);
}

static int cgroup_max_descendants_show(seq_file *sf, void *)
{
    cgroup_limit_show(sf, seq_cgroup(sf)->max_descendants);
    return 0;
}

static int cgroup_max_depth_show(seq_file *sf, void *)
{
    cgroup_limit_show(sf, seq_cgroup(sf)->max_depth);
    return 0;
}

// Accepts "max" or a number that is not negative: "16\n" gives 16 and "-1" gives -ERANGE. On
// failure the caller's value is left untouched.
int cgroup_limit_parse(char *buf, int *value)
{
    buf = strim(buf);
    if (!strcmp(buf, "max")) {
        *value = CGROUP_LIMIT_MAX;
        return 0;
    }
    int v;
    int ret = kstrtoint(buf, 0, &v);
    if (ret)
        return ret;
    if (v < 0)
        return -ERANGE;
    *value = v;
    return 0;
}

static ssize_t cgroup_limit_write(kernfs_open_handle *of, char *buf, size_t nbytes, bool depth)
{
    int v;
    // Parsing comes before locking, so malformed text returns without touching the group.
    int ret = cgroup_limit_parse(buf, &v);
    if (ret)
        return ret;
    cgroup *cg = cgroup_lock_live_node(of->kn, false);
    if (!cg)
        return -ENOENT;
    // Only the limit is stored; existing descendants are not compared with it, so it may end up
    // below the current count.
    if (depth)
        cg->max_depth = v;
    else
        cg->max_descendants = v;
    cgroup_unlock_node(of->kn);
    return static_cast<ssize_t>(nbytes);
}

static ssize_t cgroup_max_descendants_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    return cgroup_limit_write(of, buf, nbytes, false);
}

static ssize_t cgroup_max_depth_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    return cgroup_limit_write(of, buf, nbytes, true);
}

static int cgroup_stat_show(seq_file *sf, void *)
{
    cgroup *cg = seq_cgroup(sf);
    seq_printf(sf, "nr_descendants %d\n", cg->nr_descendants);
    seq_printf(sf, "nr_dying_descendants %d\n", cg->nr_dying_descendants);
    return 0;
}

static int cgroup_freeze_show(seq_file *sf, void *)
{
    seq_printf(sf, "%d\n", seq_cgroup(sf)->freeze_requested);
    return 0;
}

static ssize_t cgroup_freeze_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    int v;
    int ret = kstrtoint(strim(buf), 0, &v);
    if (ret)
        return ret;
    // Only 0 and 1 are requests; "2" parses as a number but gives -ERANGE.
    if (v < 0 || v > 1)
        return -ERANGE;
    cgroup *cg = cgroup_lock_live_node(of->kn, false);
    if (!cg)
        return -ENOENT;
    cgroup_freeze_subtree(cg, v);
    cgroup_unlock_node(of->kn);
    return static_cast<ssize_t>(nbytes);
}

static int cgroup_cpu_stat_show(seq_file *sf, void *)
{
    cgroup_cpu_stat_print(sf);
    cgroup_subsys *ss = &cpu_cgrp_subsys;
    cgroup_controller_state *css = seq_cgroup(sf)->subsys[cpu_cgrp_id];
    // The reference keeps the css alive during the callback. If there is no cpu css or its last
    // reference is gone, the file simply ends after the common lines.
    if (ss->css_extra_stat_show && css && css_ref_tryget(css)) {
        int ret = ss->css_extra_stat_show(sf, css);
        css_ref_put(css);
        return ret;
    }
    return 0;
}

// Measured from the start of cgroup, while cgroup_file_slot_of adds them to the css address. For
// base files that css is the group's self member, so self has to stay first in cgroup.
static constexpr u32 procs_slot = offsetof(cgroup, procs_file);
static constexpr u32 events_slot = offsetof(cgroup, events_file);

// Types with seq_start get the multi operations. Only the two with a file_offset have a slot, so
// only they can use cgroup_file_changed_notify.
constinit cgroup_file_type cgroup2_base_file_table[] = {
    {.name = "cgroup.type", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_type_show,
     .write = cgroup_type_file_write},
    {.name = "cgroup.procs", .flags = CFTYPE_NS_DELEGATABLE, .file_offset = procs_slot,
     .release = cgroup_procs_release, .seq_show = cgroup_procs_show, .seq_start = cgroup_procs_start,
     .seq_next = cgroup_procs_next, .write = cgroup_procs_file_write},
    {.name = "cgroup.threads", .flags = CFTYPE_NS_DELEGATABLE, .release = cgroup_procs_release,
     .seq_show = cgroup_procs_show, .seq_start = cgroup_threads_start, .seq_next = cgroup_procs_next,
     .write = cgroup_threads_file_write},
    {.name = "cgroup.controllers", .seq_show = cgroup_controllers_show},
    {.name = "cgroup.subtree_control", .flags = CFTYPE_NS_DELEGATABLE, .seq_show = cgroup_subtree_control_show,
     .write = cgroup_subtree_control_file_write},
    {.name = "cgroup.events", .flags = CFTYPE_NOT_ON_ROOT, .file_offset = events_slot,
     .seq_show = cgroup_events_show},
    {.name = "cgroup.max.descendants", .seq_show = cgroup_max_descendants_show,
     .write = cgroup_max_descendants_write},
    {.name = "cgroup.max.depth", .seq_show = cgroup_max_depth_show, .write = cgroup_max_depth_write},
    {.name = "cgroup.stat", .seq_show = cgroup_stat_show},
    {.name = "cgroup.freeze", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = cgroup_freeze_show,
     .write = cgroup_freeze_write},
    {.name = "cpu.stat", .seq_show = cgroup_cpu_stat_show},
    {},
};

// ---- /sys/kernel/cgroup ----

ssize_t cgroup_delegate_show(char *buf, size_t len)
{
    size_t n = 0;
    for (cgroup_file_type *cft = cgroup2_base_file_table; cft->name[0]; cft++)
        if (cft->flags & CFTYPE_NS_DELEGATABLE)
            n += scnprintf(buf + n, len - n, "%s\n", cft->name);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        cgroup_subsys *ss = cgroup_controller_table[i];
        // The null test covers controllers without default-hierarchy files, such as cpuacct.
        for (cgroup_file_type *cft = ss->dfl_cftypes; cft && cft->name[0]; cft++) {
            if (!(cft->flags & CFTYPE_NS_DELEGATABLE))
                continue;
            // Stops once only the terminator would still fit, and returns what has been written so
            // far.
            if (WARN_ON(n + 1 >= len))
                return static_cast<ssize_t>(n);
            // scnprintf returns the bytes really stored, so n stays below len and len - n can't
            // wrap.
            n += scnprintf(buf + n, len - n, "%s.%s\n", ss->name, cft->name);
        }
    }
    return static_cast<ssize_t>(n);
}

ssize_t cgroup_features_show(char *buf, size_t len)
{
    return scnprintf(buf, len, "nsdelegate\nmemory_localevents\nmemory_recursiveprot\n");
}
