// Version-1 event registration: writing "<eventfd> <control fd> [args]" to
// cgroup.event_control ties an eventfd to one of the group's control files
// (usage thresholds, out-of-memory, pressure levels). Closing the eventfd
// removes the event.
#include <morvu/memcontrol.h>
#include <morvu/bug.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_mount.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/eventfd.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/irqflags.h>
#include <morvu/kernfs.h>
#include <morvu/kstrtox.h>
#include <morvu/namei.h>
#include <morvu/slab.h>
#include <morvu/init.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/vmpressure.h>
#include "memcontrol_internal.h"

namespace {

int usage_register(mem_cgroup *m, eventfd_ctx *e, const char *args) { return memcg_threshold_register(m, e, args, false); }
void usage_unregister(mem_cgroup *m, eventfd_ctx *e) { memcg_threshold_unregister(m, e, false); }
int memsw_register(mem_cgroup *m, eventfd_ctx *e, const char *args) { return memcg_threshold_register(m, e, args, true); }
void memsw_unregister(mem_cgroup *m, eventfd_ctx *e) { memcg_threshold_unregister(m, e, true); }

struct control_target {
    const char *name;
    int (*register_event)(mem_cgroup *, eventfd_ctx *, const char *);
    void (*unregister_event)(mem_cgroup *, eventfd_ctx *);
};

constexpr control_target control_targets[] = {
    {"memory.usage_in_bytes", usage_register, usage_unregister},
    {"memory.oom_control", memcg_oom_listener_register, memcg_oom_listener_unregister},
    {"memory.pressure_level", vmpressure_register, vmpressure_unregister},
    {"memory.memsw.usage_in_bytes", memsw_register, memsw_unregister},
};

const control_target *target_named(const char *name)
{
    for (const control_target &t : control_targets)
        if (!strcmp(t.name, name))
            return &t;
    return nullptr;
}

// From the system workqueue: the hang-up wake runs under the eventfd's
// queue lock, where none of this may happen.
void memcg_event_remove(work_item *work)
{
    memcg_event *ev = container_of(work, memcg_event, remove);
    {
        u64 unused;
        (void)eventfd_ctx_remove_wait_queue(ev->eventfd, &ev->wait, &unused);
    }
    ev->unregister_event(ev->memcg, ev->eventfd);
    // Tells the listener the event is gone.
    eventfd_signal(ev->eventfd, 1);
    eventfd_ctx_put(ev->eventfd);
    mem_cgroup *memcg = ev->memcg;
    kfree(ev);
    css_put(memcg);
}

int memcg_event_wake(wait_entry *wait, unsigned int, int, void *key)
{
    memcg_event *ev = container_of(wait, memcg_event, wait);
    if (reinterpret_cast<uintptr_t>(key) & POLLHUP) {
        irq_save_guard irq;
        // Offline may have unlinked it already and queued the removal.
        if (!list_empty(&ev->list)) {
            list_del_init(&ev->list);
            queue_work(system_wq, &ev->remove);
        }
    }
    return 0;
}

void memcg_event_queue(file *, wait_queue *wqh, poll_request *pt)
{
    memcg_event *ev = container_of(pt, memcg_event, pt);
    ev->wqh = wqh;
    add_wait_queue(wqh, &ev->wait);
}

bool is_cgroup_file(file *f)
{
    const dentry *d = f->f_location.dentry;
    const fs_type *type = d->d_sb->s_type;
    return (type == &cgroup_fs_type || type == &cgroup2_fs_type) && d->d_inode && S_ISREG(d->d_inode->i_mode);
}

// The group the control file's directory stands for, referenced and
// online, if it is this one.
bool same_online_group(file *cfile, mem_cgroup *memcg)
{
    cgroup_controller_state *css = cgroup_from_open_file(cfile->f_location.dentry->d_parent, &memory_cgrp_subsys);
    if (IS_ERR(css))
        return false;
    const bool same = css == &memcg->css;
    css_ref_put(css);
    return same && css_tryget_online(memcg);
}

ssize_t event_control_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    mem_cgroup *memcg = memcg_of_file(of);
    buf = strim(buf);
    char *end;
    const unsigned long efd = simple_strtoul(buf, &end, 10);
    if (*end != ' ')
        return -EINVAL;
    buf = end + 1;
    const unsigned long cfd = simple_strtoul(buf, &end, 10);
    if (*end != ' ' && *end != '\0')
        return -EINVAL;
    const char *args = *end ? end + 1 : end;

    auto *ev = static_cast<memcg_event *>(kzalloc(sizeof(memcg_event), GFP_KERNEL));
    if (!ev)
        return -ENOMEM;
    ev->memcg = memcg;
    INIT_LIST_HEAD(&ev->list);
    ev->pt.queue_callback = memcg_event_queue;
    ev->pt.key = ~0u;
    init_wait_entry(&ev->wait, 0);
    ev->wait.callback = memcg_event_wake;
    INIT_WORK(&ev->remove, memcg_event_remove);

    long err;
    file *cfile = nullptr;
    const control_target *target = nullptr;
    file *efile = fget((unsigned)efd);
    if (!efile) {
        err = -EBADF;
        goto out_free;
    }
    ev->eventfd = eventfd_ctx_fileget(efile);
    if (IS_ERR(ev->eventfd)) {
        err = PTR_ERR(ev->eventfd);
        ev->eventfd = nullptr;
        goto out_put_efile;
    }
    cfile = fget((unsigned)cfd);
    if (!cfile) {
        err = -EBADF;
        goto out_put_eventfd;
    }
    err = inode_permission(file_inode(cfile), perm_read);
    if (err)
        goto out_put_cfile;
    if (!is_cgroup_file(cfile)) {
        err = -EINVAL;
        goto out_put_cfile;
    }
    target = target_named(reinterpret_cast<const char *>(cfile->f_location.dentry->d_name.name));
    if (!target || !same_online_group(cfile, memcg)) {
        err = -EINVAL;
        goto out_put_cfile;
    }
    err = target->register_event(memcg, ev->eventfd, args);
    if (err) {
        css_put(memcg);
        goto out_put_cfile;
    }
    ev->unregister_event = target->unregister_event;
    (void)efile->f_ops->poll(efile, &ev->pt);
    {
        irq_save_guard irq;
        list_add(&ev->list, &memcg->event_list);
    }
    fput(cfile);
    fput(efile);
    return static_cast<ssize_t>(nbytes);

out_put_cfile:
    fput(cfile);
out_put_eventfd:
    eventfd_ctx_put(ev->eventfd);
out_put_efile:
    fput(efile);
out_free:
    kfree(ev);
    return err;
}

constinit cgroup_file_type memcg_event_files[] = {
    {.name = "cgroup.event_control", .flags = CFTYPE_NO_PREFIX | CFTYPE_WORLD_WRITABLE, .write = event_control_write},
    {.name = "pressure_level"},
    {},
};

} // namespace

static int __init memcg_event_files_init()
{
    WARN_ON(cgroup_add_v1_file_types(&memory_cgrp_subsys, memcg_event_files));
    return 0;
}
core_startup_call(memcg_event_files_init);
