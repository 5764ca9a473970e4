// net.core: the global tunables of the socket layer and the device core,
// and the per-name-space listen backlog cap "somaxconn".
#include <net/net_namespace.h>
#include <net/net_core_sysctl.h>
#include <net/sock.h>
#include <net/sch_default.h>
#include <morvu/skbuff.h>
#include <morvu/poll.h>
#include <morvu/net_utils.h>
#include <morvu/ratelimit.h>
#include <morvu/jump_label.h>
#include <morvu/mutex.h>
#include <morvu/random.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/bpf.h>

// Holds the tunables behind net.core and the handlers between them and user space. Most rows of
// net_core_table go straight to a generic handler on a global. Where a value needs checking or
// converting, the handler passes on a stack copy of the row aimed at a local, and stores a result
// only after it was accepted. That table is registered once, for init_net, while
// sysctl_core_net_init() registers a somaxconn row for each name space.
int sysctl_wmem_default = 0x2C000;
int sysctl_rmem_default = 0x2C000;
int sysctl_net_busy_read;
int busy_poll;
int weight_p = 64;
int dev_weight_rx_bias = 1;
int dev_weight_tx_bias = 1;
// Not settable directly: dev_weight_handler() recomputes this and dev_tx_weight as weight_p times
// the matching bias, 64 * 1 at the start.
int dev_rx_weight = 64;
int dev_tx_weight = 64;
int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
int netdev_budget = 300;
int netdev_budget_usecs = 20000;
int gro_normal_batch = 8;
int bpf_jit_enable;
int sysctl_fb_tunnels_only_for_init_net;
int sysctl_devconf_inherit_init_net;
static int net_core_warnings;
constinit static_key net_high_order_alloc_disable_key = STATIC_KEY_INIT_FALSE;
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];

void netdev_rss_key_fill(void *buffer, size_t len)
{
    static bool drawn;
    BUG_ON(len > sizeof(netdev_rss_key));
    {
        irq_save_guard irq;
        if (!drawn) {
            get_random_bytes(netdev_rss_key, sizeof(netdev_rss_key));
            drawn = true;
        }
    }
    // The key is drawn at the first call and kept, so a shorter request gets the first len bytes
    // of the same key.
    memcpy(buffer, netdev_rss_key, len);
}

static DEFINE_MUTEX(dev_weight_mutex);

// The weights of receive and transmit follow every change of a factor.
static int dev_weight_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    // Held over the store and both products, so two writers cannot leave a weight computed from a
    // mix of old and new factors.
    mutex_lock(&dev_weight_mutex);
    const int ret = proc_dointvec(e, write, buf, lenp, ppos);
    if (!ret && write) {
        // Writing 2 to dev_weight_rx_bias with a weight of 64 gives 128 for receive and leaves 64
        // for transmit when its bias is 1.
        WRITE_ONCE(dev_rx_weight, READ_ONCE(weight_p) * READ_ONCE(dev_weight_rx_bias));
        WRITE_ONCE(dev_tx_weight, READ_ONCE(weight_p) * READ_ONCE(dev_weight_tx_bias));
    }
    mutex_unlock(&dev_weight_mutex);
    return ret;
}

static int rss_key_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Three characters a byte: two digits and a colon, with the terminator in place of the last
    // colon. A byte 0xa5 becomes "a5".
    char text[NETDEV_RSS_KEY_LEN * 3];
    char *pos = text;
    for (size_t i = 0; i < NETDEV_RSS_KEY_LEN; i++) {
        if (i)
            *pos++ = ':';
        *pos++ = hex[netdev_rss_key[i] >> 4];
        *pos++ = hex[netdev_rss_key[i] & 15];
    }
    *pos = 0;
    // The row's data is the raw key, so the string handler gets a copy of the row aimed at the
    // text. A write would change only that text, never the key.
    sysctl_entry fake = *e;
    fake.data = text;
    fake.maxlen = sizeof(text);
    return proc_dostring(&fake, write, buf, lenp, ppos);
}

static int bpf_jit_enable_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    int *target = static_cast<int *>(e->data);
    // Working on a copy keeps a refused value out of the live setting. The row's range of 0 to 2
    // lets 2 through, which then ends in -EPERM; 3 already fails in proc_dointvec_minmax().
    int val = READ_ONCE(*target);
    sysctl_entry tmp = *e;
    tmp.data = &val;
    const int ret = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
    if (write && !ret) {
        // Showing the JIT's code (2) is not offered.
        if (val >= 2)
            return -EPERM;
        WRITE_ONCE(*target, val);
    }
    return ret;
}

// The compiled-BPF memory limit is the BPF core's: it may be seen and
// moved only by the administrator, within 1 and the core's maximum.
static int bpf_jit_limit_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // An int copy: the core's words are 64-bit, the setting is not.
    const u64 cur = READ_ONCE(bpf_native_limit);
    // A limit too large for an int is shown as INT_MAX: 3 GiB reads as 2147483647. The upper bound
    // is cut the same way, so it always fits the int handler.
    int val = cur > (u64)INT_MAX ? INT_MAX : (int)cur;
    int max = bpf_native_limit_max > (u64)INT_MAX ? INT_MAX : (int)bpf_native_limit_max;
    sysctl_entry tmp = *e;
    tmp.data = &val;
    tmp.maxlen = sizeof(val);
    tmp.handler_arg1 = SYSCTL_ONE;
    tmp.handler_arg2 = &max;
    const int ret = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
    if (write && !ret)
        WRITE_ONCE(bpf_native_limit, (u64)val);
    return ret;
}

static int default_qdisc_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    char id[16];
    // The row has no data of its own, so a read shows this copy. A write replaces it with the
    // caller's name, at most 15 characters and a terminator, and hands that to
    // qdisc_default_set().
    qdisc_default_get(id, sizeof(id));
    sysctl_entry tmp = *e;
    tmp.data = id;
    tmp.maxlen = sizeof(id);
    int ret = proc_dostring(&tmp, write, buf, lenp, ppos);
    if (write && !ret)
        ret = qdisc_default_set(id);
    return ret;
}

static int min_sndbuf = SOCK_MIN_SNDBUF;
static int min_rcvbuf = SOCK_MIN_RCVBUF;
static int max_skb_frags = MAX_SKB_FRAGS;
static int three = 3;

// lo and hi are pointers read by the minmax handlers, and nullptr leaves that side open. Handlers
// without a range ignore them.
#define NET_CORE_INT(n, var, h, lo, hi) \
    {.name = n, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child_table = nullptr, \
     .proc_handler = h, .poll_record = nullptr, .handler_arg1 = lo, .handler_arg2 = hi}

// The rows point at globals, so the table is registered for init_net alone. message_cost is in
// seconds to the user and in jiffies in memory. The empty row at the end stops the walk.
static const sysctl_entry net_core_table[] = {
    NET_CORE_INT("wmem_max", sysctl_wmem_max, proc_dointvec_minmax, &min_sndbuf, nullptr),
    NET_CORE_INT("rmem_max", sysctl_rmem_max, proc_dointvec_minmax, &min_rcvbuf, nullptr),
    NET_CORE_INT("wmem_default", sysctl_wmem_default, proc_dointvec_minmax, &min_sndbuf, nullptr),
    NET_CORE_INT("rmem_default", sysctl_rmem_default, proc_dointvec_minmax, &min_rcvbuf, nullptr),
    NET_CORE_INT("dev_weight", weight_p, dev_weight_handler, nullptr, nullptr),
    NET_CORE_INT("dev_weight_rx_bias", dev_weight_rx_bias, dev_weight_handler, nullptr, nullptr),
    NET_CORE_INT("dev_weight_tx_bias", dev_weight_tx_bias, dev_weight_handler, nullptr, nullptr),
    NET_CORE_INT("netdev_max_backlog", netdev_max_backlog, proc_dointvec, nullptr, nullptr),
    // Whoever knows the receive-hash key can aim packets at one queue.
    {.name = "netdev_rss_key",
     .data = &netdev_rss_key,
     .maxlen = sizeof(int),
     .mode = 0400,
     .child_table = nullptr,
     .proc_handler = rss_key_handler,
     .poll_record = nullptr,
     .handler_arg1 = nullptr,
     .handler_arg2 = nullptr},
    NET_CORE_INT("bpf_jit_enable", bpf_jit_enable, bpf_jit_enable_handler, SYSCTL_ZERO, SYSCTL_TWO),
    {.name = "bpf_jit_limit",
     .data = &bpf_native_limit,
     .maxlen = sizeof(int),
     .mode = 0600,
     .child_table = nullptr,
     .proc_handler = bpf_jit_limit_handler,
     .poll_record = nullptr,
     .handler_arg1 = nullptr,
     .handler_arg2 = nullptr},
    NET_CORE_INT("netdev_tstamp_prequeue", netdev_tstamp_prequeue, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("message_cost", net_ratelimit_state.interval, proc_dointvec_jiffies, nullptr, nullptr),
    NET_CORE_INT("message_burst", net_ratelimit_state.burst, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("optmem_max", sysctl_optmem_max, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("tstamp_allow_data", sysctl_tstamp_allow_data, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    NET_CORE_INT("busy_poll", busy_poll, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    NET_CORE_INT("busy_read", sysctl_net_busy_read, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    {.name = "default_qdisc",
     .data = nullptr,
     .maxlen = 16,
     .mode = 0644,
     .child_table = nullptr,
     .proc_handler = default_qdisc_handler,
     .poll_record = nullptr,
     .handler_arg1 = nullptr,
     .handler_arg2 = nullptr},
    NET_CORE_INT("netdev_budget", netdev_budget, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("warnings", net_core_warnings, proc_dointvec, nullptr, nullptr),
    NET_CORE_INT("max_skb_frags", sysctl_max_skb_frags, proc_dointvec_minmax, SYSCTL_ONE, &max_skb_frags),
    NET_CORE_INT("netdev_budget_usecs", netdev_budget_usecs, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
    NET_CORE_INT("fb_tunnels_only_for_init_net", sysctl_fb_tunnels_only_for_init_net, proc_dointvec_minmax,
                 SYSCTL_ZERO, SYSCTL_TWO),
    NET_CORE_INT("devconf_inherit_init_net", sysctl_devconf_inherit_init_net, proc_dointvec_minmax, SYSCTL_ZERO,
                 &three),
    {.name = "high_order_alloc_disable",
     .data = &net_high_order_alloc_disable_key,
     .maxlen = sizeof(net_high_order_alloc_disable_key),
     .mode = 0644,
     .child_table = nullptr,
     .proc_handler = sysctl_static_key_handler,
     .poll_record = nullptr,
     .handler_arg1 = nullptr,
     .handler_arg2 = nullptr},
    NET_CORE_INT("gro_normal_batch", gro_normal_batch, proc_dointvec_minmax, SYSCTL_ONE, nullptr),
    {},
};

// Only the beginning of the value is compared: "initns" gives 1, "none" gives 2 and other text
// leaves the setting alone. The return of 1 marks the option as handled in each case.
static int __init fb_tunnels_only_for_init_net_setup(char *str)
{
    if (!strncmp(str, "initns", 6))
        sysctl_fb_tunnels_only_for_init_net = 1;
    else if (!strncmp(str, "none", 4))
        sysctl_fb_tunnels_only_for_init_net = 2;
    return 1;
}
boot_option("fb_tunnels=", fb_tunnels_only_for_init_net_setup);

// Serves init_net as it stands and is the template for the other name spaces, so a row added here
// must have its data inside init_net or the rebasing breaks.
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
        // The offset within init_net carries over: a field 0x120 bytes into it becomes ns + 0x120
        // in the copy.
        memcpy(copy, netns_core_table, sizeof netns_core_table);
        // Rebase each entry onto this name space's field.
        for (sysctl_entry *e = copy; e->name; e++)
            e->data = (u8 *)ns + ((u8 *)e->data - (u8 *)&init_net);
        // Not shown in a name space of another user name space.
        if (ns->user_ns != &init_user_ns)
            copy[0].name = nullptr;
        // A cleared first name makes the table end before its first row, so it hides rows added
        // later as well. The copy is still registered, and the exit path finds it through the
        // header.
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
    // Fetched while the header is still registered, and freed only after unregistering, so that no
    // lookup walks freed rows.
    const sysctl_entry *tbl = ns->core_hdr->caller_table;
    unregister_net_sysctl_table(ns->core_hdr);
    ns->core_hdr = nullptr;
    // init_net runs on the static table, which must not reach kfree().
    BUG_ON(tbl == netns_core_table);
    kfree(tbl);
}

static pernet_ops sysctl_core_ops = {.init = sysctl_core_net_init, .exit = sysctl_core_net_exit};

int net_core_sysctl_init()
{
    // The global rows need this one registration; register_pernet_subsys() then runs the init for
    // the existing name spaces and for each later one.
    if (!register_net_sysctl(&init_net, "net/core", net_core_table))
        return -ENOMEM;
    return register_pernet_subsys(&sysctl_core_ops);
}

static int __init net_core_sysctl_startup() { return net_core_sysctl_init(); }
fs_startup_call(net_core_sysctl_startup);
