// net.core: the per-name-space listen backlog cap "somaxconn".
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <morvu/string.h>

static const sysctl_entry netns_core_table[] = {
    {.name = "somaxconn",
     .data = &init_net.somaxconn,
     .maxlen = sizeof(int),
     .mode = 0644,
     .child_table = nullptr,
     .proc_handler = proc_dointvec_minmax,
     .poll_record = nullptr,
     .handler_arg1 = SYSCTL_ZERO,
     .handler_arg2 = nullptr},
    {},
};

static int sysctl_core_net_init(net_namespace *ns)
{
    const sysctl_entry *tbl = netns_core_table;
    if (ns != &init_net) {
        auto *copy = static_cast<sysctl_entry *>(kmalloc(sizeof netns_core_table, GFP_KERNEL));
        if (!copy)
            return -ENOMEM;
        memcpy(copy, netns_core_table, sizeof netns_core_table);
        // Rebase each entry onto this name space's field.
        for (sysctl_entry *e = copy; e->name; e++)
            e->data = (u8 *)ns + ((u8 *)e->data - (u8 *)&init_net);
        // Not shown in a name space of another user name space.
        if (ns->user_ns != &init_user_ns)
            copy[0].name = nullptr;
        tbl = copy;
    }
    ns->core_hdr = register_net_sysctl(ns, "net/core", tbl);
    if (!ns->core_hdr) {
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

static void sysctl_core_net_exit(net_namespace *ns)
{
    const sysctl_entry *tbl = ns->core_hdr->caller_table;
    unregister_net_sysctl_table(ns->core_hdr);
    ns->core_hdr = nullptr;
    if (tbl != netns_core_table)
        kfree(tbl);
}

static pernet_ops sysctl_core_ops = {.init = sysctl_core_net_init, .exit = sysctl_core_net_exit};

int net_core_sysctl_init() { return register_pernet_subsys(&sysctl_core_ops); }

static int __init net_core_sysctl_startup() { return net_core_sysctl_init(); }
fs_startup_call(net_core_sysctl_startup);
