// The framework's settings under net/core, one copy per name space.
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <morvu/sysctl.h>
#include <morvu/slab.h>
#include <morvu/gfp.h>
#include <morvu/string.h>
#include <morvu/cred.h>
#include <morvu/errno.h>

// Gives each network namespace its own copy of four xfrm settings. The constant table is only a
// template with null data pointers: xfrm_sysctl_ns_init sets the defaults, copies the template,
// points the copy at the fields of that namespace's state and registers it. The state keeps both
// header and table, since xfrm_sysctl_ns_exit needs the first to unregister and the second to
// free.
static const sysctl_entry xfrm_table[] = {
    {.name = "xfrm_aevent_etime", .data = nullptr, .maxlen = sizeof(u32), .mode = 0644, .child_table = nullptr,
     .proc_handler = proc_douintvec, .poll_record = nullptr, .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {.name = "xfrm_aevent_rseqth", .data = nullptr, .maxlen = sizeof(u32), .mode = 0644, .child_table = nullptr,
     .proc_handler = proc_douintvec, .poll_record = nullptr, .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {.name = "xfrm_larval_drop", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child_table = nullptr,
     .proc_handler = proc_dointvec, .poll_record = nullptr, .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {.name = "xfrm_acq_expires", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child_table = nullptr,
     .proc_handler = proc_dointvec, .poll_record = nullptr, .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {},
};

int xfrm_sysctl_ns_init(net_namespace *net)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    xn->sysctl_aevent_etime = 10;
    xn->sysctl_aevent_rseqth = 2;
    xn->sysctl_larval_drop = 1;
    xn->sysctl_acq_expires = 30;
    auto *table = static_cast<sysctl_entry *>(kmalloc(sizeof(xfrm_table), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    memcpy(table, xfrm_table, sizeof(xfrm_table));
    // The indexes follow the order of xfrm_table, so reordering entries there means changing these
    // lines too, or a name would read and write another field.
    table[0].data = &xn->sysctl_aevent_etime;
    table[1].data = &xn->sysctl_aevent_rseqth;
    table[2].data = &xn->sysctl_larval_drop;
    table[3].data = &xn->sysctl_acq_expires;
    // Not shown in a name space of another user name space.
    if (net->user_ns != &init_user_ns)
        table[0].name = nullptr;
    xn->sysctl_hdr = register_net_sysctl(net, "net/core", table);
    // The state has not taken the table yet, so a failed registration frees it here.
    if (!xn->sysctl_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    xn->sysctl_table = table;
    return 0;
}

void xfrm_sysctl_ns_exit(net_namespace *net)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    if (!xn->sysctl_hdr)
        return;
    // Unregistering comes first, because the registered entries live in the table freed below.
    unregister_net_sysctl_table(xn->sysctl_hdr);
    xn->sysctl_hdr = nullptr;
    kfree(xn->sysctl_table);
    xn->sysctl_table = nullptr;
}
