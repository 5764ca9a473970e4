// Netfilter in the running kernel: a hook record set on the IPv4 path of
// "lo" that counts per hook point and drops one chosen datagram at local
// delivery; a queue handler that keeps local-out packets and reinjects
// them, rerouted after a changed destination; the loggers "LOG" (type 0,
// IPv4 and IPv6) and "ktlog1" (type 1) seen through
// /proc/net/netfilter/nf_log and bound through net/netfilter/nf_log/2,
// with a line the buffer cuts; and a socket-option range reached through
// the IPv4 option calls.
#include <morvu/ktest.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/sprintf.h>
#include <morvu/skbuff.h>
#include <morvu/uio.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/nf_log.h>
#include <net/nf_queue.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/udp.h>
#include <uapi/in.h>
#include <morvu/nsproxy.h>
#include <morvu/cred.h>
#include "ktest_ipv4.h"
#include "ktest_assert.h"
#include "ktest_proc.h"
#include "ktest_threads.h"

namespace {

using ktest::ip4;

constexpr u16 PORT_KEPT = 4601, PORT_DROPPED = 4602, PORT_QUEUED = 4603;

bool lo_ready()
{
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    int err = 0;
    if (!(lo->flags & IFF_UP))
        err = dev_change_flags(lo, lo->flags | IFF_UP, nullptr);
    if (!err) {
        err = ktest::add_addr(lo, ip4(127, 0, 0, 1), 8);
        if (err == -EEXIST)
            err = 0;
    }
    rtnl_unlock();
    return !err;
}

socket *udp_open(u16 port)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &so))
        return nullptr;
    sockaddr_in a = {AF_INET, cpu_to_be16(port), {0}, {}};
    if (kernel_bind(so, &a, sizeof a)) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

int send_to(socket *so, u16 port, __be32 daddr = ip4(127, 0, 0, 1))
{
    static const char payload[] = "netfilter";
    sockaddr_in to = {AF_INET, cpu_to_be16(port), {daddr}, {}};
    kvec v = {const_cast<char *>(payload), sizeof payload};
    msg_header m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, sizeof payload);
    const int r = sock_sendmsg(so, &m);
    // lo's receive runs at the next bottom-half end.
    local_bh_disable();
    local_bh_enable();
    return r;
}

// A loaded host leaves the loopback delivery to ksoftirqd: a datagram may
// come a little after its send, so an empty queue is looked at again.
int recv_now(socket *so)
{
    char buf[64];
    int r = -EAGAIN;
    for (int i = 0; i < 20 && r == -EAGAIN; i++) {
        if (i)
            msleep(2);
        kvec v = {buf, sizeof buf};
        msg_header m = {};
        r = kernel_recvmsg(so, &m, &v, 1, sizeof buf, MSG_DONTWAIT_FLAG);
    }
    return r;
}

// The UDP destination port of an IPv4 packet whose header is linear, or 0.
u16 udp_dport(const skbuff *skb)
{
    const iphdr *iph = ip_hdr(skb);
    if (iph->protocol != IPPROTO_UDP_PROTO)
        return 0;
    const u8 *l4 = skb_network_header(skb) + ip_hdrlen(skb);
    return (u16)(l4[2] << 8 | l4[3]);
}

// Per hook point, the datagrams to each test port; local delivery drops
// the chosen port.
struct counting_hook {
    unsigned int seen[3];
    unsigned int dropped;
};
counting_hook counters[NF_INET_NUMHOOKS];

unsigned int count_hook(void *priv, skbuff *skb, const nf_hook_context *state)
{
    auto *c = static_cast<counting_hook *>(priv);
    const u16 port = udp_dport(skb);
    if (port < PORT_KEPT || port > PORT_QUEUED)
        return NF_ACCEPT;
    c->seen[port - PORT_KEPT]++;
    if (state->hook == NF_INET_LOCAL_IN && port == PORT_DROPPED) {
        c->dropped++;
        return NF_DROP;
    }
    return NF_ACCEPT;
}

nf_hook_record counting_records[NF_INET_NUMHOOKS];

void counting_records_fill()
{
    memset(counters, 0, sizeof(counters));
    for (unsigned int h = 0; h < NF_INET_NUMHOOKS; h++)
        counting_records[h] = {count_hook, nullptr, &counters[h], NFPROTO_IPV4, h, 0};
}

} // namespace

KTEST(netfilter, a_local_in_hook_counts_and_drops_the_chosen_datagram)
{
    KT_ASSERT(lo_ready());
    socket *kept = udp_open(PORT_KEPT), *dropped = udp_open(PORT_DROPPED), *tx = udp_open(0);
    KT_ASSERT(kept && dropped && tx);
    for (nf_hook_entries *e : init_net.nf.hooks_ipv4)
        KT_EXPECT(e == nullptr);
    counting_records_fill();
    KT_ASSERT_EQ(nf_register_net_hooks(&init_net, counting_records, NF_INET_NUMHOOKS), 0);

    KT_EXPECT(send_to(tx, PORT_KEPT) > 0);
    KT_EXPECT(send_to(tx, PORT_DROPPED) > 0);
    KT_EXPECT(recv_now(kept) > 0);
    KT_EXPECT_EQ(recv_now(dropped), -EAGAIN);
    // lo: out through local-out and post-routing, back through pre-routing
    // and local delivery; nothing is forwarded.
    static const unsigned int passed[] = {NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN, NF_INET_LOCAL_OUT,
                                          NF_INET_POST_ROUTING};
    for (unsigned int h : passed) {
        KT_EXPECT_EQ(counters[h].seen[0], 1u);
        KT_EXPECT_EQ(counters[h].seen[1], 1u);
    }
    KT_EXPECT_EQ(counters[NF_INET_FORWARD].seen[0], 0u);
    KT_EXPECT_EQ(counters[NF_INET_LOCAL_IN].dropped, 1u);

    // Without the records every list is empty again and nothing is dropped.
    nf_unregister_net_hooks(&init_net, counting_records, NF_INET_NUMHOOKS);
    for (nf_hook_entries *e : init_net.nf.hooks_ipv4)
        KT_EXPECT(e == nullptr);
    KT_EXPECT(send_to(tx, PORT_DROPPED) > 0);
    KT_EXPECT(recv_now(dropped) > 0);
    KT_EXPECT_EQ(counters[NF_INET_LOCAL_IN].dropped, 1u);
    sock_release(kept);
    sock_release(dropped);
    sock_release(tx);
}

namespace {

unsigned int ingress_seen, ingress_dropped;
unsigned int ingress_hook(void *, skbuff *skb, const nf_hook_context *state)
{
    // Before the protocol layer: the data is at the network header.
    if (state->pf != NFPROTO_NETDEV || skb->protocol != cpu_to_be16(ETH_P_IP))
        return NF_ACCEPT;
    const u16 port = udp_dport(skb);
    if (port == PORT_KEPT)
        ingress_seen++;
    if (port == PORT_DROPPED) {
        ingress_dropped++;
        return NF_DROP;
    }
    return NF_ACCEPT;
}

} // namespace

KTEST(netfilter, the_device_ingress_list_sees_frames_before_the_protocols)
{
    KT_ASSERT(lo_ready());
    socket *kept = udp_open(PORT_KEPT), *dropped = udp_open(PORT_DROPPED), *tx = udp_open(0);
    KT_ASSERT(kept && dropped && tx);
    ingress_seen = ingress_dropped = 0;
    nf_hook_record reg = {ingress_hook, init_net.loopback_dev, nullptr, NFPROTO_NETDEV, NF_NETDEV_INGRESS, 0};
    KT_ASSERT_EQ(nf_register_net_hook(&init_net, &reg), 0);
    KT_EXPECT(init_net.loopback_dev->nf_hooks_ingress != nullptr);
    KT_EXPECT(send_to(tx, PORT_KEPT) > 0);
    KT_EXPECT(send_to(tx, PORT_DROPPED) > 0);
    KT_EXPECT(recv_now(kept) > 0);
    KT_EXPECT_EQ(recv_now(dropped), -EAGAIN);
    KT_EXPECT_EQ(ingress_seen, 1u);
    KT_EXPECT_EQ(ingress_dropped, 1u);
    nf_unregister_net_hook(&init_net, &reg);
    KT_EXPECT(init_net.loopback_dev->nf_hooks_ingress == nullptr);
    KT_EXPECT(send_to(tx, PORT_DROPPED) > 0);
    KT_EXPECT(recv_now(dropped) > 0);
    KT_EXPECT_EQ(ingress_dropped, 1u);
    sock_release(kept);
    sock_release(dropped);
    sock_release(tx);
}

namespace {

// A queue handler that keeps what it is given for the test to reinject.
nf_queue_entry *kept_entry;
unsigned int kept_queue;
int kt_queue_out(nf_queue_entry *entry, unsigned int queuenum)
{
    if (kept_entry)
        return -ENOSPC;
    kept_entry = entry;
    kept_queue = queuenum;
    return 0;
}
void kt_queue_drop(net_namespace *) {}
const nf_queue_handler kt_queue = {kt_queue_out, kt_queue_drop};

unsigned int queue_local_out(void *, skbuff *skb, const nf_hook_context *)
{
    return udp_dport(skb) == PORT_QUEUED ? NF_QUEUE_NR(9) : NF_ACCEPT;
}

// What a queue reader changing the destination does; a finished UDP
// checksum is given up rather than recomputed.
void retarget(skbuff *skb, __be32 daddr)
{
    iphdr *iph = ip_hdr(skb);
    iph->daddr = daddr;
    ip_send_check(iph);
    if (skb->ip_summed != ip_summed_partial) {
        u8 *l4 = skb_network_header(skb) + ip_hdrlen(skb);
        l4[6] = l4[7] = 0;
    }
}

// Queues one datagram to the queued port and returns its entry.
nf_queue_entry *queue_one(socket *tx)
{
    kept_entry = nullptr;
    if (send_to(tx, PORT_QUEUED) <= 0)
        return nullptr;
    return kept_entry;
}

} // namespace

KTEST(netfilter, a_reinjected_local_out_packet_is_rerouted_after_a_changed_destination)
{
    KT_ASSERT(lo_ready());
    socket *rx = udp_open(PORT_QUEUED), *tx = udp_open(0);
    KT_ASSERT(rx && tx);
    nf_register_queue_handler(&init_net, &kt_queue);
    nf_hook_record reg = {queue_local_out, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, 0};
    KT_ASSERT_EQ(nf_register_net_hook(&init_net, &reg), 0);

    // Accepted unchanged: delivered.
    nf_queue_entry *e = queue_one(tx);
    KT_ASSERT(e != nullptr);
    KT_EXPECT_EQ(kept_queue, 9u);
    KT_EXPECT_EQ(recv_now(rx), -EAGAIN);
    nf_reinject(e, NF_ACCEPT);
    local_bh_disable();
    local_bh_enable();
    KT_EXPECT(recv_now(rx) > 0);

    // Another local address: a new route, still to lo.
    e = queue_one(tx);
    KT_ASSERT(e != nullptr);
    retarget(e->skb, ip4(127, 0, 0, 9));
    nf_reinject(e, NF_ACCEPT);
    local_bh_disable();
    local_bh_enable();
    KT_EXPECT(recv_now(rx) > 0);

    // An address without a route: the packet is dropped.
    e = queue_one(tx);
    KT_ASSERT(e != nullptr);
    skbuff *skb = skb_get(e->skb);
    retarget(skb, ip4(203, 0, 113, 77));
    nf_reinject(e, NF_ACCEPT);
    KT_EXPECT_EQ(refcount_read(&skb->users), 1u);
    kfree_skb(skb);
    local_bh_disable();
    local_bh_enable();
    KT_EXPECT_EQ(recv_now(rx), -EAGAIN);

    nf_unregister_net_hook(&init_net, &reg);
    nf_unregister_queue_handler(&init_net);
    sock_release(rx);
    sock_release(tx);
}

namespace {

unsigned int log_adds_refused, log_cut_at, log_text_len;

void kt_log_fn(net_namespace *, u8 pf, unsigned int hooknum, const skbuff *, const net_device *,
               const net_device *, const nf_log_request *, const char *prefix)
{
    // Far more than a line holds.
    nf_log_buffer *m = nf_log_buf_open();
    (void)nf_log_buf_add(m, "ktlog: %s pf %u hook %u ", prefix, pf, hooknum);
    for (int i = 0; i < 60; i++)
        log_adds_refused += nf_log_buf_add(m, "field%02d=0123456789 ", i) < 0;
    log_cut_at = m->count;
    log_text_len = strlen(m->buf);
    nf_log_buf_close(m);
}

const nf_logger kt_log = {"LOG", NF_LOG_TYPE_LOG, kt_log_fn, nullptr};
const nf_logger kt_log1 = {"ktlog1", NF_LOG_TYPE_ULOG, kt_log_fn, nullptr};
const nf_logger kt_all = {"ktall", NF_LOG_TYPE_LOG, kt_log_fn, nullptr};

char text[2048];
char path[64];

// /proc/net is the reading task's own: PID/net/netfilter/nf_log.
const char *nf_log_path()
{
    snprintf(path, sizeof path, "%d/net/netfilter/nf_log", task_tgid_vnr(get_current()));
    return path;
}

// Line n of /proc/net/netfilter/nf_log, without its newline.
const char *nf_log_line(int n)
{
    static char line[128];
    line[0] = 0;
    if (ktest::proc_test_read(nf_log_path(), text, sizeof text) < 0)
        return line;
    const char *p = text;
    for (int i = 0; i < n && p; i++) {
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    if (!p)
        return line;
    const char *end = strchr(p, '\n');
    const size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len < sizeof line) {
        memcpy(line, p, len);
        line[len] = 0;
    }
    return line;
}

int sysctl_write(const char *path, const char *value)
{
    file f;
    int err = ktest::proc_test_open(path, &f);
    if (err)
        return err;
    f.f_modebits |= fm_write | fm_can_write;
    const ssize_t n = ktest::proc_test_write_file(&f, value);
    ktest::proc_test_close(&f);
    return n < 0 ? (int)n : 0;
}

} // namespace

KTEST(netfilter, nf_log_lists_every_family_and_the_sysctl_binds_by_name)
{
    static char buf[64];
    // Thirteen families, none bound and none with a logger.
    KT_ASSERT(ktest::proc_test_read(nf_log_path(), text, sizeof text) > 0);
    int count = 0;
    for (const char *p = text; (p = strchr(p, '\n')); p++)
        count++;
    KT_EXPECT_EQ(count, 13);
    KT_EXPECT_STREQ(nf_log_line(0), " 0 NONE ()");
    KT_EXPECT_STREQ(nf_log_line(12), "12 NONE ()");
    KT_EXPECT(ktest::proc_test_exists("sys/net/netfilter/nf_log_all_netns"));
    KT_EXPECT_EQ(ktest::proc_test_read("sys/net/netfilter/nf_log/2", buf, sizeof buf), 5);
    KT_EXPECT_STREQ(buf, "NONE\n");

    KT_ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &kt_log), 0);
    KT_ASSERT_EQ(nf_log_register(NFPROTO_IPV6, &kt_log), 0);
    KT_ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &kt_log1), 0);
    // IPv6 already has a type-0 logger: all families or none.
    KT_EXPECT_EQ(nf_log_register(NFPROTO_UNSPEC, &kt_all), -EEXIST);
    KT_EXPECT_STREQ(nf_log_line(2), " 2 NONE (LOG,ktlog1)");
    KT_EXPECT_STREQ(nf_log_line(10), "10 NONE (LOG)");
    KT_EXPECT_STREQ(nf_log_line(3), " 3 NONE ()");

    KT_EXPECT_EQ(sysctl_write("sys/net/netfilter/nf_log/2", "logging\n"), 0);
    KT_EXPECT_STREQ(nf_log_line(2), " 2 LOG (LOG,ktlog1)");
    KT_EXPECT_EQ(ktest::proc_test_read("sys/net/netfilter/nf_log/2", buf, sizeof buf), 4);
    KT_EXPECT_STREQ(buf, "LOG\n");
    KT_EXPECT_EQ(sysctl_write("sys/net/netfilter/nf_log/2", "nosuch\n"), -ENOENT);
    KT_EXPECT_STREQ(nf_log_line(2), " 2 LOG (LOG,ktlog1)");

    // A bound logger gets the packet; its line is cut.
    nf_log_packet(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_IN, nullptr, nullptr, nullptr, nullptr, "IN=%s", "lo");
    // 25 + 19 bytes a field: the 53rd no longer fits, nor any after.
    KT_EXPECT_EQ(log_adds_refused, 8u);
    KT_EXPECT_EQ(log_cut_at, NF_LOG_BUF_SIZE);
    KT_EXPECT_EQ(log_text_len, NF_LOG_BUF_SIZE - 1);

    KT_EXPECT_EQ(sysctl_write("sys/net/netfilter/nf_log/2", "NONE\n"), 0);
    KT_EXPECT_EQ(ktest::proc_test_read("sys/net/netfilter/nf_log/2", buf, sizeof buf), 5);
    KT_EXPECT_STREQ(buf, "NONE\n");
    KT_EXPECT_STREQ(nf_log_line(2), " 2 NONE (LOG,ktlog1)");

    nf_log_unregister(&kt_log);
    nf_log_unregister(&kt_log1);
    KT_EXPECT_STREQ(nf_log_line(2), " 2 NONE ()");
}

KTEST(netfilter, another_name_space_has_its_own_nf_log_table)
{
    net_namespace *ns = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_ASSERT(!IS_ERR(ns));
    KT_EXPECT(ns->nf.proc_netfilter != nullptr && ns->nf.proc_netfilter != init_net.nf.proc_netfilter);
    KT_EXPECT(ns->nf.nf_log_dir_header != nullptr);
    if (ns->nf.nf_log_dir_header) {
        const sysctl_entry *mine = ns->nf.nf_log_dir_header->caller_table;
        KT_EXPECT(mine != init_net.nf.nf_log_dir_header->caller_table);
        KT_EXPECT_STREQ(mine[12].name, "12");
        KT_EXPECT(mine[12].data == ns);
        KT_EXPECT(mine[13].name == nullptr);
    }
    for (nf_hook_entries *e : ns->nf.hooks_ipv4)
        KT_EXPECT(e == nullptr);
    put_net(ns);
}

namespace {

int kt_opt_set(sock *, int optval, sock_option_pointer arg, unsigned int len)
{
    int v = 0;
    if (len < sizeof(v) || sockopt_copy_in(&v, arg, sizeof(v)))
        return -EINVAL;
    return v == optval ? 0 : -EINVAL;
}
int kt_opt_get(sock *, int optval, void __user *, int *len)
{
    *len = 0;
    return optval == 97 ? 0 : -EINVAL;
}
nf_sockopt_record kt_opts = {{}, NFPROTO_IPV4, 96, 99, kt_opt_set, 96, 99, kt_opt_get, nullptr};

} // namespace

KTEST(netfilter, ip_options_outside_the_core_reach_a_registered_range)
{
    socket *so = udp_open(0);
    KT_ASSERT(so);
    int v = 97;
    KT_EXPECT_EQ(ip_setsockopt(so->sk, SOL_IP_LEVEL, 97, sockopt_kernel(&v), sizeof v), -ENOPROTOOPT);
    KT_ASSERT_EQ(nf_register_sockopt(&kt_opts), 0);
    nf_sockopt_record clash = kt_opts;
    clash.set_optmin = 98;
    clash.set_optmax = 120;
    KT_EXPECT_EQ(nf_register_sockopt(&clash), -EBUSY);
    KT_EXPECT_EQ(ip_setsockopt(so->sk, SOL_IP_LEVEL, 97, sockopt_kernel(&v), sizeof v), 0);
    KT_EXPECT_EQ(ip_setsockopt(so->sk, SOL_IP_LEVEL, 98, sockopt_kernel(&v), sizeof v), -EINVAL);
    KT_EXPECT_EQ(ip_setsockopt(so->sk, SOL_IP_LEVEL, 99, sockopt_kernel(&v), sizeof v), -ENOPROTOOPT);
    // Core options stay the core's.
    int ttl = 9;
    KT_EXPECT_EQ(ip_setsockopt(so->sk, SOL_IP_LEVEL, IP_TTL, sockopt_kernel(&ttl), sizeof ttl), 0);
    nf_unregister_sockopt(&kt_opts);
    KT_EXPECT_EQ(ip_setsockopt(so->sk, SOL_IP_LEVEL, 97, sockopt_kernel(&v), sizeof v), -ENOPROTOOPT);
    sock_release(so);
}

namespace {

unsigned int accept_hook(void *, skbuff *, const nf_hook_context *) { return NF_ACCEPT; }

} // namespace

KTEST(netfilter, bench_nf_hook_slow_with_one_accepting_hook)
{
    nf_hook_record reg = {accept_hook, nullptr, nullptr, NFPROTO_IPV4, NF_INET_FORWARD, 0};
    KT_ASSERT_EQ(nf_register_net_hook(&init_net, &reg), 0);
    skbuff *skb = alloc_skb(1400, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_put(skb, 1400);
    const nf_hook_context st = {NF_INET_FORWARD, NFPROTO_IPV4, init_net.loopback_dev, init_net.loopback_dev,
                                nullptr, &init_net, nullptr};
    int result = 1;
    const unsigned long each = ktest::smallest_per_op(5, 64, [&] {
        result &= nf_hook_slow(skb, &st, READ_ONCE(init_net.nf.hooks_ipv4[NF_INET_FORWARD]), 0);
    });
    KT_EXPECT_EQ(result, 1);
    printk("bench: netfilter nf_hook_slow with one accepting hook %lu instructions\n", each);
    kfree_skb(skb);
    nf_unregister_net_hook(&init_net, &reg);
}
