// UTS name spaces: the names uname reports, copied on unshare and clone,
// and the five name files of /proc/sys/kernel.
#include <morvu/utsname.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/nsproxy.h>
#include <morvu/proc_fs.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>

// Keeps the system names per name space, hands out counted references to them and serves them
// through sysctl files. uts_ns_copy either shares the old name space or has uts_ns_clone build a
// private one; uts_ns_put drops a reference and at zero goes on to uts_ns_free. The
// uts_ns_proc_ops table offers the same get, put and install steps to generic code through the
// embedded ns member. uts_names_lock guards the names, while lifetime rests on the atomic count.
// uts_ns_cache_init has to run before the first clone, which allocates from its cache.
constinit uts_namespace init_uts_ns = {
    .name = {
        .sysname = UTS_SYSNAME,
        .nodename = "(none)",
        .release = UTS_RELEASE,
        .version = UTS_VERSION,
        .machine = UTS_MACHINE,
        .domainname = "(none)",
    },
    .count = {2},
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = {0, &uts_ns_proc_ops, 0xeffffffe},
};

constinit rw_sem uts_names_lock = RW_SEM_INITIALIZER(uts_names_lock);
static constinit kmem_cache *uts_ns_cachep = nullptr;

int uts_ns_cache_init()
{
    // Only the names may cross the user boundary.
    uts_ns_cachep = kmem_cache_create_usercopy("uts_namespace", sizeof(uts_namespace), 0,
                                               SLAB_PANIC | SLAB_ACCOUNT, offsetof(uts_namespace, name),
                                               sizeof(uts_name_record), nullptr);
    return 0;
}

// The result starts with one reference and a charge to the current effective user. Each failure
// undoes the steps before it and comes back as an ERR_PTR, not as null: -ENOSPC, -ENOMEM or the
// error of proc_inum_alloc.
static uts_namespace *uts_ns_clone(user_namespace *user_ns, uts_namespace *old)
{
    ucount_entry *uc = ucount_charge(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
    if (!uc)
        return ERR_PTR<uts_namespace>(-ENOSPC);
    auto *ns = static_cast<uts_namespace *>(kmem_cache_zalloc(uts_ns_cachep, GFP_KERNEL));
    if (!ns) {
        ucount_uncharge(uc, UCOUNT_UTS_NAMESPACES);
        return ERR_PTR<uts_namespace>(-ENOMEM);
    }
    atomic_set(&ns->count, 1);
    int err = proc_inum_alloc(&ns->ns.inum);
    if (err) {
        kmem_cache_free(uts_ns_cachep, ns);
        ucount_uncharge(uc, UCOUNT_UTS_NAMESPACES);
        return ERR_PTR<uts_namespace>(err);
    }
    ns->ucounts = uc;
    ns->ns.ops = &uts_ns_proc_ops;
    down_read(&uts_names_lock);
    memcpy(&ns->name, &old->name, sizeof(ns->name));
    ns->user_ns = get_user_ns(user_ns);
    up_read(&uts_names_lock);
    return ns;
}

// Without CLONE_NEWUTS a count of 2 becomes 3 and old itself is returned. With it old goes 2, 3,
// 2, whether the clone works or not; the extra reference keeps old alive while its names are read.
uts_namespace *uts_ns_copy(unsigned long flags, user_namespace *user_ns, uts_namespace *old)
{
    BUG_ON(!old);
    atomic_inc(&old->count);
    if (!(flags & CLONE_NEWUTS))
        return old;
    uts_namespace *ns = uts_ns_clone(user_ns, old);
    uts_ns_put(old);
    return ns;
}

void uts_ns_free(uts_namespace *ns)
{
    ucount_uncharge(ns->ucounts, UCOUNT_UTS_NAMESPACES);
    put_user_ns(ns->user_ns);
    proc_inum_free(ns->ns.inum);
    kmem_cache_free(uts_ns_cachep, ns);
}

void uts_ns_put(uts_namespace *ns)
{
    if (atomic_dec_and_test(&ns->count)) {
        // The initial name space is static storage and carries no charge, so it must not reach
        // uts_ns_free, which would hand it to the slab cache.
        if (WARN_ON_ONCE(ns == &init_uts_ns))
            return;
        uts_ns_free(ns);
    }
}

int uts_ns_install(nsset_stage *set, uts_namespace *ns)
{
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(set->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Taken before the put: if the proxy already holds the last reference to ns, putting first
    // would free what is about to be installed.
    atomic_inc(&ns->count);
    uts_ns_put(set->nsproxy->uts_ns);
    set->nsproxy->uts_ns = ns;
    return 0;
}

namespace {

uts_namespace *to_uts_ns(ns_identity *ns) { return container_of(ns, uts_namespace, ns); }

// Masking interrupts keeps task->ns_proxy in place on one processor.
ns_identity *uts_ns_of_task_get(task_struct *t)
{
    irq_save_guard irq;
    nsproxy *nsp = t->ns_proxy;
    // A task without a proxy gives null, and no reference is taken.
    if (!nsp)
        return nullptr;
    atomic_inc(&nsp->uts_ns->count);
    return &nsp->uts_ns->ns;
}

void uts_ns_put_common(ns_identity *ns) { uts_ns_put(to_uts_ns(ns)); }
int uts_ns_install_common(void *set, ns_identity *ns) { return uts_ns_install(static_cast<nsset_stage *>(set), to_uts_ns(ns)); }
user_namespace *uts_ns_owner_of(ns_identity *ns) { return to_uts_ns(ns)->user_ns; }

} // namespace

constinit const ns_operations uts_ns_proc_ops = {
    .name = "uts",
    .type = 0x04000000,
    .get = uts_ns_of_task_get,
    .put = uts_ns_put_common,
    .install = uts_ns_install_common,
    .owner = uts_ns_owner_of,
};

// The name files.

static constinit sysctl_poll hostname_poll = {{0}, WAIT_QUEUE_INIT(hostname_poll.wait)};
static constinit sysctl_poll domainname_poll = {{0}, WAIT_QUEUE_INIT(domainname_poll.wait)};

static int uts_sysctl_string_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);

#define UTS_ENTRY(NAME, FIELD, MODE, POLL)                                                                     \
    {                                                                                                           \
        .name = NAME, .data = init_uts_ns.name.FIELD, .maxlen = UTS_NAME_LEN, .mode = MODE,                   \
        .child_table = nullptr, .proc_handler = uts_sysctl_string_handler, .poll_record = POLL,               \
        .handler_arg1 = nullptr, .handler_arg2 = nullptr                                                       \
    }
static constinit sysctl_entry uts_kern_table[] = {
    UTS_ENTRY("ostype", sysname, 0444, nullptr),
    UTS_ENTRY("osrelease", release, 0444, nullptr),
    UTS_ENTRY("version", version, 0444, nullptr),
    UTS_ENTRY("hostname", nodename, 0644, &hostname_poll),
    UTS_ENTRY("domainname", domainname, 0644, &domainname_poll),
    {},
};
#undef UTS_ENTRY

// The entry's field at the same distance into the caller's name space.
static char *uts_field_of(const sysctl_entry *e)
{
    // The table points into init_uts_ns, but only the distance counts. For "hostname" it is the
    // offset of name.nodename, so one table serves every name space.
    const size_t off = static_cast<const char *>(e->data) - reinterpret_cast<const char *>(&init_uts_ns);
    return reinterpret_cast<char *>(get_current()->ns_proxy->uts_ns) + off;
}

// proc_dostring works on a stack copy and so runs outside uts_names_lock; the lock is held just
// for the two memcpy calls.
static int uts_sysctl_string_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    char value[UTS_NAME_LEN];
    sysctl_entry mine = *e;
    mine.data = value;
    char *field = uts_field_of(e);
    down_read(&uts_names_lock);
    // Filled for writes too, because the copy back takes the whole buffer, including bytes
    // proc_dostring left untouched.
    memcpy(value, field, sizeof(value));
    up_read(&uts_names_lock);
    int r = proc_dostring(&mine, write, buf, lenp, ppos);
    if (write) {
        down_write(&uts_names_lock);
        memcpy(field, value, sizeof(value));
        up_write(&uts_names_lock);
        if (e->poll_record)
            sysctl_poll_notify(e->poll_record);
    }
    return r;
}

void uts_sysctl_notify(int index)
{
    // The index is a position in uts_kern_table: 3 is hostname and 4 domainname, while 0 to 2 have
    // no poll record and do nothing.
    if (index >= 0 && index < 5 && uts_kern_table[index].poll_record)
        sysctl_poll_notify(uts_kern_table[index].poll_record);
}

static int uts_sysctl_register()
{
    BUG_ON(!register_sysctl("kernel", uts_kern_table));
    return 0;
}
device_startup_call(uts_sysctl_register);
