// The "net" sysctl root: every process sees /proc/sys/net of its own
// network name space, with rights and owners from that name space's owner.
#include <net/net_namespace.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/nsproxy.h>
#include <morvu/sched.h>

// Keeps one sysctl set inside each net_namespace and gives the sysctl core access to it through
// the callbacks in net_sysctl_root. At start-up the bare directory is registered first, then the
// pernet hooks that initialise a name space's set and retire it on exit. Tables enter a set
// through register_net_sysctl. Lookup goes by the calling task, while rights and ownership go by
// the name space that holds the table.
static sysctl_set *net_sysctl_lookup(sysctl_root *);
static int net_sysctl_permissions(sysctl_table_header *head, const sysctl_entry *e);
static void net_sysctl_set_ownership(sysctl_table_header *head, const sysctl_entry *e, u32 *uid, u32 *gid);

static constinit sysctl_root net_sysctl_root = {
    .default_set = {},
    .lookup = net_sysctl_lookup,
    .set_ownership = net_sysctl_set_ownership,
    .permissions = net_sysctl_permissions,
};

// A task without an nsproxy yields null; the lookup then offers no set and net_sysctl_is_seen
// answers 0.
static net_namespace *current_net()
{
    irq_save_guard irq;
    nsproxy *nsp = get_current()->ns_proxy;
    return nsp ? nsp->net_ns : nullptr;
}

static sysctl_set *net_sysctl_lookup(sysctl_root *)
{
    net_namespace *ns = current_net();
    return ns ? &ns->sysctls : nullptr;
}

static int net_sysctl_is_seen(sysctl_set *set)
{
    net_namespace *ns = current_net();
    return ns && &ns->sysctls == set;
}

static net_namespace *net_of_header(sysctl_table_header *head)
{
    // Valid only for a header whose set is the one embedded in a net_namespace, as
    // register_net_sysctl arranges.
    return container_of(head->set, net_namespace, sysctls);
}

static int net_sysctl_permissions(sysctl_table_header *head, const sysctl_entry *e)
{
    const int mode = e->mode;
    // A network administrator of the table's name space: the owner's bits
    // for everyone.
    if (ns_capable(net_of_header(head)->user_ns, CAP_NET_ADMIN)) {
        // Mode 0644 gives owner 6 and comes out as 0666; bits above 0777 are kept.
        const int owner = (mode >> 6) & 7;
        return (mode & ~0777) | owner << 6 | owner << 3 | owner;
    }
    return mode;
}

static void net_sysctl_set_ownership(sysctl_table_header *head, const sysctl_entry *, u32 *uid, u32 *gid)
{
    net_ns_get_ownership(net_of_header(head), uid, gid);
}

sysctl_table_header *register_net_sysctl(net_namespace *ns, const char *path, const sysctl_entry *table)
{
    return sysctl_table_register_in_set(&ns->sysctls, path, table);
}

void unregister_net_sysctl_table(sysctl_table_header *header) { unregister_sysctl_table(header); }

static int sysctl_net_init(net_namespace *ns)
{
    sysctl_set_init(&ns->sysctls, &net_sysctl_root, net_sysctl_is_seen);
    return 0;
}

static void sysctl_net_exit(net_namespace *ns) { sysctl_set_retire(&ns->sysctls); }

static pernet_ops sysctl_pernet_ops = {.init = sysctl_net_init, .exit = sysctl_net_exit};

// /proc/sys/net exists whatever a name space registers.
static sysctl_table_header *net_dir_header;

int net_sysctl_init()
{
    static const sysctl_entry empty[] = {{}};
    net_dir_header = register_sysctl("net", empty);
    if (!net_dir_header)
        return -ENOMEM;
    int err = register_pernet_subsys(&sysctl_pernet_ops);
    if (err) {
        // Without the pernet hooks no name space would get a set, so the directory is taken back
        // as well.
        unregister_sysctl_table(net_dir_header);
        net_dir_header = nullptr;
    }
    return err;
}

static int __init net_sysctl_startup() { return net_sysctl_init(); }
core_startup_call(net_sysctl_startup);
