// Start-up of the protocol registry's per-namespace records: the in-use
// counters and the /proc/net/protocols file.
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/proc_fs.h>
#include <morvu/init.h>
#include <morvu/panic.h>
#include <morvu/errno.h>

static int proto_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("protocols", 0444, net->proc_net, &proto_seq_ops, sizeof(net_seq_private_area),
                              nullptr))
        return -ENOMEM;
    return 0;
}

static void proto_proc_net_exit(net_namespace *net) { remove_proc_entry("protocols", net->proc_net); }

static pernet_ops proto_net_ops = [] {
    pernet_ops ops;
    ops.init = proto_proc_net_init;
    ops.exit = proto_proc_net_exit;
    return ops;
}();

static int __init proto_startup()
{
    sock_inuse_layer_init();
    if (register_pernet_subsys(&proto_net_ops))
        panic("Cannot initialize the protocols file");
    return 0;
}
core_startup_call(proto_startup);
