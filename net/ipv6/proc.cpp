// The IPv6 statistics files of a namespace: "snmp6" (IPv6, ICMPv6 and UDP
// counters), "sockstat6" (sockets in use, reassembly memory) and one file
// per interface under "dev_snmp6". Reads take no lock: each counter is
// read once, and values may move between lines.
#include <net/ipv6_proc.h>
#include <net/ipv6_frag.h>
#include <net/netns_ipv6.h>
#include <net/if_inet6.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/sock.h>
#include <net/udp.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>

// Turns counter arrays into text lines, driven by tables that pair a printed name with an array
// index. The namespace-wide file and the per-interface files go through the same seq_ helpers,
// which take a null array and print zeros for it. Namespace start-up creates the shared files and
// the dev_snmp6 directory, whose pointer is kept in a per-namespace record. Interface registration
// depends on that pointer and fails with -ENOENT while it is null. The assertion keeps the IPv6
// UDP arrays as long as the UDP_MIB_ indices that read them.
static_assert(UDP6_MIB_SLOTS == UDP_MIB_MAX);

namespace {

// Per-namespace record. A null dev_snmp6 means there is no directory to hold interface files.
struct ip6_proc_net {
    proc_dir_entry *dev_snmp6;
};
// Zero until the pernet registration assigns an id, and proc_net_of relies on that to tell whether
// a record can exist.
constinit unsigned int ip6_proc_net_id = 0;
ip6_proc_net *proc_net_of(const net_namespace *net)
{
    return ip6_proc_net_id ? static_cast<ip6_proc_net *>(net_generic(net, ip6_proc_net_id)) : nullptr;
}

// The meaning of entry depends on the table: an array slot in the counter lists, but an ICMPv6
// message type in icmp6type2name, where the direction offset is still to be added.
struct snmp_item {
    const char *name;
    int entry;
};

// Rows print in this order, and programs find counters by these names, so renaming a row changes
// what users of the file see.
constexpr snmp_item snmp6_ipstats_list[] = {
    {"Ip6InReceives", IPSTATS_MIB_INPKTS},
    {"Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"Ip6InTooBigErrors", IPSTATS_MIB_INTOOBIGERRORS},
    {"Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES},
    {"Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS},
    {"Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
    {"Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"Ip6InDiscards", IPSTATS_MIB_INDISCARDS},
    {"Ip6InDelivers", IPSTATS_MIB_INDELIVERS},
    {"Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"Ip6OutRequests", IPSTATS_MIB_OUTPKTS},
    {"Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS},
    {"Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
    {"Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"Ip6ReasmOKs", IPSTATS_MIB_REASMOKS},
    {"Ip6ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"Ip6FragOKs", IPSTATS_MIB_FRAGOKS},
    {"Ip6FragFails", IPSTATS_MIB_FRAGFAILS},
    {"Ip6FragCreates", IPSTATS_MIB_FRAGCREATES},
    {"Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
    {"Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"Ip6InOctets", IPSTATS_MIB_INOCTETS},
    {"Ip6OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
    {"Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
    {"Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
    {"Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"Ip6InCEPkts", IPSTATS_MIB_CEPKTS},
};
// Fixes the number of rows, so adding or dropping one fails to build until this count is changed
// too.
static_assert(sizeof(snmp6_ipstats_list) / sizeof(snmp6_ipstats_list[0]) == 32);

constexpr snmp_item snmp6_icmp6_list[] = {
    {"Icmp6InMsgs", ICMP6_MIB_INMSGS},
    {"Icmp6InErrors", ICMP6_MIB_INERRORS},
    {"Icmp6OutMsgs", ICMP6_MIB_OUTMSGS},
    {"Icmp6OutErrors", ICMP6_MIB_OUTERRORS},
    {"Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS},
};
static_assert(sizeof(snmp6_icmp6_list) / sizeof(snmp6_icmp6_list[0]) == 5);

// Message types with a name, in type order.
constexpr snmp_item icmp6type2name[] = {
    {"DestUnreachs", 1},
    {"PktTooBigs", 2},
    {"TimeExcds", 3},
    {"ParmProblems", 4},
    {"Echos", 128},
    {"EchoReplies", 129},
    {"GroupMembQueries", 130},
    {"GroupMembResponses", 131},
    {"GroupMembReductions", 132},
    {"RouterSolicits", 133},
    {"RouterAdvertisements", 134},
    {"NeighborSolicits", 135},
    {"NeighborAdvertisements", 136},
    {"Redirects", 137},
    {"MLDv2Reports", 143},
};
static_assert(sizeof(icmp6type2name) / sizeof(icmp6type2name[0]) == 15);

constexpr snmp_item snmp6_udp6_list[] = {
    {"Udp6InDatagrams", UDP_MIB_INDATAGRAMS},
    {"Udp6NoPorts", UDP_MIB_NOPORTS},
    {"Udp6InErrors", UDP_MIB_INERRORS},
    {"Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS},
    {"Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"Udp6InCsumErrors", UDP_MIB_CSUMERRORS},
    {"Udp6IgnoredMulti", UDP_MIB_IGNOREDMULTI},
};
// Uses the same slots as the UDP list but reads a separate array, and has no IgnoredMulti row.
constexpr snmp_item snmp6_udplite6_list[] = {
    {"UdpLite6InDatagrams", UDP_MIB_INDATAGRAMS},
    {"UdpLite6NoPorts", UDP_MIB_NOPORTS},
    {"UdpLite6InErrors", UDP_MIB_INERRORS},
    {"UdpLite6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"UdpLite6RcvbufErrors", UDP_MIB_RCVBUFERRORS},
    {"UdpLite6SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"UdpLite6InCsumErrors", UDP_MIB_CSUMERRORS},
};

// The step through u32 stops sign extension: a counter that has wrapped to -1 prints as
// 4294967295, not as a huge 64-bit number. A null array reads as 0.
unsigned long counter(const atomic_t *area, int slot) { return area ? (unsigned long)(u32)atomic_read(&area[slot]) : 0; }

// These counters are 64 bits wide, unlike the atomic_t ones, hence the separate format. A null
// array still prints every row, so the set of lines stays the same.
void seq_ipstats(seq_file *seq, const u64 *stats)
{
    for (const snmp_item &i : snmp6_ipstats_list)
        seq_printf(seq, "%-32s\t%llu\n", i.name,
                   stats ? (unsigned long long)READ_ONCE(stats[i.entry]) : 0ull);
}

void seq_icmp6(seq_file *seq, const atomic_t *stats)
{
    for (const snmp_item &i : snmp6_icmp6_list)
        seq_printf(seq, "%-32s\t%lu\n", i.name, counter(stats, i.entry));
}

// By name for every named type, zeros too; then by number where non-zero.
void seq_icmp6msg(seq_file *seq, const atomic_t *stats)
{
    // The longest result is Icmp6OutNeighborAdvertisements, 30 characters plus the terminator. A
    // type name of more than 23 characters would be cut in its Out form.
    char name[32];
    for (int out = 0; out < 2; out++) {
        for (const snmp_item &t : icmp6type2name) {
            snprintf(name, sizeof(name), "Icmp6%s%s", out ? "Out" : "In", t.name);
            // Received types start at slot 0 and sent ones at slot 256, so a sent echo request,
            // type 128, is read from slot 384.
            seq_printf(seq, "%-32s\t%lu\n", name, counter(stats, (out ? 256 : 0) + t.entry));
        }
    }
    // This pass covers named types as well, so a non-zero one shows up twice. Slot 384 has bit
    // 0x100 set and low byte 128, and prints as Icmp6OutType128 beside Icmp6OutEchos.
    for (int i = 0; i < ICMP6MSG_MIB_MAX; i++) {
        // Read once and kept, so the value tested is the value printed and a numbered line cannot
        // show 0.
        const unsigned long val = counter(stats, i);
        if (!val)
            continue;
        snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In", (unsigned int)(i & 0xff));
        seq_printf(seq, "%-32s\t%lu\n", name, val);
    }
}

// The list arrives as a pointer, which has lost its array length, so callers pass the row count in
// n.
void seq_udp(seq_file *seq, const snmp_item *list, size_t n, const atomic_t *stats)
{
    for (size_t k = 0; k < n; k++)
        seq_printf(seq, "%-32s\t%lu\n", list[k].name, counter(stats, list[k].entry));
}

// Finds the protocol record by its registered name on each read. A protocol that is not registered
// counts as 0, so its line still appears.
int prot_inuse6(net_namespace *net, const char *name)
{
    const proto *p = proto_find_by_name(name);
    return p ? sock_prot_inuse_get(net, p) : 0;
}

} // namespace

int sockstat6_seq_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    seq_printf(seq, "TCP6: inuse %d\n", prot_inuse6(net, "TCPv6"));
    seq_printf(seq, "UDP6: inuse %d\n", prot_inuse6(net, "UDPv6"));
    seq_printf(seq, "UDPLITE6: inuse %d\n", prot_inuse6(net, "UDPLITEv6"));
    seq_printf(seq, "RAW6: inuse %d\n", prot_inuse6(net, "RAWv6"));
    // Without a reassembly directory for the namespace, the line is printed with zeros.
    const fqdir *d = ip6_frag_dir(net);
    seq_printf(seq, "FRAG6: inuse %u memory %lu\n", d ? (unsigned int)atomic_read(&d->table.nelems) : 0u,
               d ? (unsigned long)frag_mem_limit(d) : 0ul);
    return 0;
}

int snmp6_seq_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    // Null while the namespace has no IPv6 state. Each array is then passed as null, and the file
    // keeps its full layout with zero values.
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    seq_ipstats(seq, st ? st->ip_stats : nullptr);
    seq_icmp6(seq, st ? st->icmp_stats : nullptr);
    seq_icmp6msg(seq, st ? st->icmp_type_stats : nullptr);
    seq_udp(seq, snmp6_udp6_list, sizeof(snmp6_udp6_list) / sizeof(snmp6_udp6_list[0]),
            st ? st->udp_stats_in6 : nullptr);
    seq_udp(seq, snmp6_udplite6_list, sizeof(snmp6_udplite6_list) / sizeof(snmp6_udplite6_list[0]),
            st ? st->udplite_stats_in6 : nullptr);
    return 0;
}

// Prints the interface index and then the IP and ICMPv6 blocks, with no UDP lines.
void snmp6_dev_show(seq_file *seq, const inet6_dev *idev)
{
    seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned int)idev->ifdev->ifindex);
    seq_ipstats(seq, idev->ip_stats);
    seq_icmp6(seq, idev->icmp_stats);
    seq_icmp6msg(seq, idev->icmp_type_stats);
}

int snmp6_dev_seq_show(seq_file *seq, void *)
{
    // This is the bare pointer handed over by snmp6_register_dev, which takes no reference, so the
    // file has to be removed before the inet6_dev is freed.
    snmp6_dev_show(seq, static_cast<const inet6_dev *>(pde_data_of(seq)));
    return 0;
}

// Creates the interface's file, named after the device. Returns -EINVAL without a device, -ENOENT
// when the namespace has no dev_snmp6 directory and -ENOMEM when creation fails.
int snmp6_register_dev(inet6_dev *idev)
{
    if (!idev || !idev->ifdev)
        return -EINVAL;
    const ip6_proc_net *pn = proc_net_of(dev_net(idev->ifdev));
    if (!pn || !pn->dev_snmp6)
        return -ENOENT;
    proc_dir_entry *p = proc_create_single_data(idev->ifdev->name, 0444, pn->dev_snmp6, snmp6_dev_seq_show, idev);
    if (!p)
        return -ENOMEM;
    // Stored only after success, because snmp6_unregister_dev takes a non-null entry as proof that
    // there is a file to remove.
    idev->stats_proc_entry = p;
    return 0;
}

// A null idev or device ends in -ENOENT here, where registration answers -EINVAL. An interface
// that has no file gets -EINVAL.
int snmp6_unregister_dev(inet6_dev *idev)
{
    const ip6_proc_net *pn = idev && idev->ifdev ? proc_net_of(dev_net(idev->ifdev)) : nullptr;
    if (!pn || !pn->dev_snmp6)
        return -ENOENT;
    if (!idev->stats_proc_entry)
        return -EINVAL;
    // Waits for readers still in the file.
    proc_remove(idev->stats_proc_entry);
    // Cleared so that a second call returns -EINVAL and does not remove the same entry twice.
    idev->stats_proc_entry = nullptr;
    return 0;
}

namespace {

// Creates the two files and then the directory. A failure removes what was already made, in
// reverse order, and returns -ENOMEM.
int ip6_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_single("sockstat6", 0444, net->proc_net, sockstat6_seq_show, nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("snmp6", 0444, net->proc_net, snmp6_seq_show, nullptr))
        goto out_sockstat6;
    // The record can be used without a null check, since registration assigns the id and allocates
    // the record before it calls this function. If the directory fails, the field is left null.
    proc_net_of(net)->dev_snmp6 = proc_mkdir("dev_snmp6", net->proc_net);
    if (!proc_net_of(net)->dev_snmp6)
        goto out_snmp6;
    return 0;
out_snmp6:
    remove_proc_entry("snmp6", net->proc_net);
out_sockstat6:
    remove_proc_entry("sockstat6", net->proc_net);
    return -ENOMEM;
}

void ip6_proc_net_exit(net_namespace *net)
{
    remove_proc_entry("sockstat6", net->proc_net);
    remove_proc_entry("dev_snmp6", net->proc_net);
    remove_proc_entry("snmp6", net->proc_net);
    // With the pointer cleared, a later interface registration or removal in this namespace stops
    // at -ENOENT and does not touch the removed directory.
    proc_net_of(net)->dev_snmp6 = nullptr;
}

// Giving both id and size makes the pernet code allocate one ip6_proc_net per namespace, which
// net_generic then finds by that id.
constinit pernet_ops ip6_proc_net_ops = {
    .init = ip6_proc_net_init,
    .exit = ip6_proc_net_exit,
    .id = &ip6_proc_net_id,
    .size = sizeof(ip6_proc_net),
};

} // namespace

// Has to succeed before interfaces are registered: until then the id is 0, proc_net_of returns
// null and snmp6_register_dev answers -ENOENT.
int ip6_proc_subsys_init() { return register_pernet_subsys(&ip6_proc_net_ops); }

// Runs ip6_proc_net_exit for the namespaces still alive, which takes down their files.
void ip6_proc_subsys_exit() { unregister_pernet_subsys(&ip6_proc_net_ops); }
