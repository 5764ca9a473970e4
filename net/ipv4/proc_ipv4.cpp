// The IPv4 statistics files of every name space: /proc/net/snmp,
// /proc/net/netstat and /proc/net/sockstat. Each name list drives both the
// heading line and the value line, so the two always line up.
#include <net/ipv4_proc.h>
#include <net/inetdevice.h>
#include <net/inet_frag.h>
#include <net/ip.h>
#include <net/ip_defrag.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/raw.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>

namespace {

// Row order is column order: the show functions walk a list once for the names and once for the
// values. The walk stops at the null name, not at a zero slot, since slot 0 can be real, as
// EchoReps shows in the ICMP list. A new row therefore has to go above the terminator.
constexpr snmp_counter_item snmp4_ipstats_list[] = {
    {"InReceives", IPSTATS_MIB_INPKTS},
    {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"InAddrErrors", IPSTATS_MIB_INADDRERRORS},
    {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
    {"InDiscards", IPSTATS_MIB_INDISCARDS},
    {"InDelivers", IPSTATS_MIB_INDELIVERS},
    {"OutRequests", IPSTATS_MIB_OUTPKTS},
    {"OutDiscards", IPSTATS_MIB_OUTDISCARDS},
    {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
    {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"ReasmOKs", IPSTATS_MIB_REASMOKS},
    {"ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"FragOKs", IPSTATS_MIB_FRAGOKS},
    {"FragFails", IPSTATS_MIB_FRAGFAILS},
    {"FragCreates", IPSTATS_MIB_FRAGCREATES},
    {nullptr, 0},
};

// These slots index the same ip_statistics array as the list above, but come out under IpExt in
// netstat, leaving the Ip line of snmp as it is. They are read through ip_stat() too, so the octet
// counts keep their full 64 bits.
constexpr snmp_counter_item snmp4_ipextstats_list[] = {
    {"InNoRoutes", IPSTATS_MIB_INNOROUTES},
    {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
    {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},
    {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
    {"InOctets", IPSTATS_MIB_INOCTETS},
    {"OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
    {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
    {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"InCsumErrors", 31},
    {"InNoECTPkts", 32},
    {"InECT1Pkts", 33},
    {"InECT0Pkts", 34},
    {"InCEPkts", 35},
    {"ReasmOverlaps", 36},
    {nullptr, 0},
};

// Index: the ICMP type.
constexpr snmp_counter_item icmpmibmap[] = {
    {"DestUnreachs", 3},
    {"TimeExcds", 11},
    {"ParmProbs", 12},
    {"SrcQuenchs", 4},
    {"Redirects", 5},
    {"Echos", 8},
    {"EchoReps", 0},
    {"Timestamps", 13},
    {"TimestampReps", 14},
    {"AddrMasks", 17},
    {"AddrMaskReps", 18},
    {nullptr, 0},
};

// Every slot here is printed unsigned except MaxConn, which ip_snmp_show() picks out by its slot
// number.
constexpr snmp_counter_item snmp4_tcp_list[] = {
    {"RtoAlgorithm", 1},
    {"RtoMin", 2},
    {"RtoMax", 3},
    {"MaxConn", 4},
    {"ActiveOpens", 5},
    {"PassiveOpens", 6},
    {"AttemptFails", 7},
    {"EstabResets", 8},
    {"CurrEstab", 9},
    {"InSegs", 10},
    {"OutSegs", 11},
    {"RetransSegs", 12},
    {"InErrs", 13},
    {"OutRsts", 14},
    {"InCsumErrors", 15},
    {nullptr, 0},
};

// One list serves both the Udp and the UdpLite section; udp_put() is handed the label and the
// counter set that differ.
constexpr snmp_counter_item snmp4_udp_list[] = {
    {"InDatagrams", 1},
    {"NoPorts", 2},
    {"InErrors", 3},
    {"OutDatagrams", 4},
    {"RcvbufErrors", 5},
    {"SndbufErrors", 6},
    {"InCsumErrors", 7},
    {"IgnoredMulti", 8},
    {nullptr, 0},
};

} // namespace

// In print order; the slots of one stretch were added out of order.
constexpr snmp_counter_item snmp4_net_list[] = {
    {"SyncookiesSent", 1},
    {"SyncookiesRecv", NET_MIB_SYNCOOKIES_RECV},
    {"SyncookiesFailed", NET_MIB_SYNCOOKIES_FAILED},
    {"EmbryonicRsts", 4},
    {"PruneCalled", 5},
    {"RcvPruned", 6},
    {"OfoPruned", 7},
    {"OutOfWindowIcmps", NET_MIB_OUT_OF_WINDOW_ICMPS},
    {"LockDroppedIcmps", NET_MIB_LOCK_DROPPED_ICMPS},
    {"ArpFilter", 10},
    {"TW", 11},
    {"TWRecycled", NET_MIB_TW_RECYCLED},
    {"TWKilled", 13},
    {"PAWSActive", 14},
    {"PAWSEstab", 15},
    {"DelayedACKs", 16},
    {"DelayedACKLocked", 17},
    {"DelayedACKLost", 18},
    {"ListenOverflows", NET_MIB_LISTEN_OVERFLOWS},
    {"ListenDrops", NET_MIB_LISTEN_DROPS},
    {"TCPHPHits", 21},
    {"TCPPureAcks", 22},
    {"TCPHPAcks", 23},
    {"TCPRenoRecovery", 24},
    {"TCPSackRecovery", 25},
    {"TCPSACKReneging", 26},
    {"TCPSACKReorder", 27},
    {"TCPRenoReorder", 28},
    {"TCPTSReorder", 29},
    {"TCPFullUndo", 30},
    {"TCPPartialUndo", 31},
    {"TCPDSACKUndo", 32},
    {"TCPLossUndo", 33},
    {"TCPLostRetransmit", 34},
    {"TCPRenoFailures", 35},
    {"TCPSackFailures", 36},
    {"TCPLossFailures", 37},
    {"TCPFastRetrans", 38},
    {"TCPSlowStartRetrans", 39},
    {"TCPTimeouts", 40},
    {"TCPLossProbes", 41},
    {"TCPLossProbeRecovery", 42},
    {"TCPRenoRecoveryFail", 43},
    {"TCPSackRecoveryFail", 44},
    {"TCPRcvCollapsed", 45},
    {"TCPBacklogCoalesce", 78},
    {"TCPDSACKOldSent", 46},
    {"TCPDSACKOfoSent", 47},
    {"TCPDSACKRecv", 48},
    {"TCPDSACKOfoRecv", 49},
    {"TCPAbortOnData", 50},
    {"TCPAbortOnClose", 51},
    {"TCPAbortOnMemory", 52},
    {"TCPAbortOnTimeout", 53},
    {"TCPAbortOnLinger", 54},
    {"TCPAbortFailed", 55},
    {"TCPMemoryPressures", 56},
    {"TCPMemoryPressuresChrono", 57},
    {"TCPSACKDiscard", 58},
    {"TCPDSACKIgnoredOld", 59},
    {"TCPDSACKIgnoredNoUndo", 60},
    {"TCPSpuriousRTOs", 61},
    {"TCPMD5NotFound", 62},
    {"TCPMD5Unexpected", 63},
    {"TCPMD5Failure", 64},
    {"TCPSackShifted", 65},
    {"TCPSackMerged", 66},
    {"TCPSackShiftFallback", 67},
    {"TCPBacklogDrop", 68},
    {"PFMemallocDrop", 69},
    {"TCPMinTTLDrop", NET_MIB_TCP_MIN_TTL_DROP},
    {"TCPDeferAcceptDrop", 71},
    {"IPReversePathFilter", NET_MIB_IP_REVERSE_PATH_FILTER},
    {"TCPTimeWaitOverflow", 73},
    {"TCPReqQFullDoCookies", 74},
    {"TCPReqQFullDrop", 75},
    {"TCPRetransFail", 76},
    {"TCPRcvCoalesce", 77},
    {"TCPOFOQueue", 79},
    {"TCPOFODrop", 80},
    {"TCPOFOMerge", 81},
    {"TCPChallengeACK", 82},
    {"TCPSYNChallenge", 83},
    {"TCPFastOpenActive", 84},
    {"TCPFastOpenActiveFail", 85},
    {"TCPFastOpenPassive", 86},
    {"TCPFastOpenPassiveFail", 87},
    {"TCPFastOpenListenOverflow", 88},
    {"TCPFastOpenCookieReqd", 89},
    {"TCPFastOpenBlackhole", 90},
    {"TCPSpuriousRtxHostQueues", 91},
    {"BusyPollRxPackets", 92},
    {"TCPAutoCorking", 93},
    {"TCPFromZeroWindowAdv", 94},
    {"TCPToZeroWindowAdv", 95},
    {"TCPWantZeroWindowAdv", 96},
    {"TCPSynRetrans", 97},
    {"TCPOrigDataSent", 98},
    {"TCPHystartTrainDetect", 99},
    {"TCPHystartTrainCwnd", 100},
    {"TCPHystartDelayDetect", 101},
    {"TCPHystartDelayCwnd", 102},
    {"TCPACKSkippedSynRecv", 103},
    {"TCPACKSkippedPAWS", 104},
    {"TCPACKSkippedSeq", 105},
    {"TCPACKSkippedFinWait2", 106},
    {"TCPACKSkippedTimeWait", 107},
    {"TCPACKSkippedChallenge", 108},
    {"TCPWinProbe", 109},
    {"TCPKeepAlive", 110},
    {"TCPMTUPFail", 111},
    {"TCPMTUPSuccess", 112},
    {"TCPDelivered", 113},
    {"TCPDeliveredCE", 114},
    {"TCPAckCompressed", 115},
    {"TCPZeroWindowDrop", 116},
    {"TCPRcvQDrop", 117},
    {"TCPWqueueTooBig", 118},
    {"TCPFastOpenPassiveAltKey", 119},
    {"TcpTimeoutRehash", 120},
    {"TcpDuplicateDataRehash", 121},
    {"TCPDSACKRecvSegs", 122},
    {"TCPDSACKIgnoredDubious", 123},
    {nullptr, 0},
};
// The terminator counts towards the array length: 123 named rows and the null row make 124. Adding
// a counter to the enum without a row here, or a row without a counter, stops the build. Only the
// number of rows is checked, so a slot listed twice in place of another would still pass.
static_assert(sizeof(snmp4_net_list) / sizeof(snmp4_net_list[0]) == NET_MIB_MAX);

namespace {

// Has to equal the slot in the MaxConn row of snmp4_tcp_list, as the signed print is chosen by
// comparing against it.
constexpr int TCP_MIB_MAXCONN_SLOT = 4;
// Sizes both local arrays in icmpmsg_put() and caps the columns of one IcmpMsg line pair.
constexpr int ICMPMSG_BATCH = 16;

// IP counters are 64 bits wide, so they need the 64-bit atomic read and a %llu format, unlike the
// sets read by word_stat().
u64 ip_stat(const ipv4_net_state *st, int slot) { return (u64)atomic64_read(&st->ip_statistics[slot]); }
// The step through u32 stops sign extension where long has 64 bits: a counter that has passed
// 2147483647 reads as a negative int, and -1 must print as 4294967295, not as a 20-digit number.
unsigned long word_stat(const atomic_t *set, int slot) { return (unsigned long)(u32)atomic_read(&set[slot]); }

// Prints one heading and value pair for the first count elements of both arrays. The leading
// newline ends whatever line came before, and the value line is left open for the next section to
// end. A count of zero would give two bare labels, so the callers pass at least one.
void icmpmsg_put_line(seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
    seq_puts(seq, "\nIcmpMsg:");
    // Bit 0x100 gives the direction and the low byte the ICMP type: index 3 becomes InType3, and
    // index 264 (0x108) becomes OutType8.
    for (int j = 0; j < count; ++j)
        seq_printf(seq, " %sType%u", (type[j] & 0x100) ? "Out" : "In", (unsigned int)(type[j] & 0xff));
    seq_puts(seq, "\nIcmpMsg:");
    for (int j = 0; j < count; ++j)
        seq_printf(seq, " %lu", vals[j]);
}

// Lists just the ICMP types whose counter is not zero, in batches, so the arrays on the stack stay
// small. With 20 such counters it prints a pair of lines with 16 columns and then one with 4; with
// none it prints nothing at all.
void icmpmsg_put(seq_file *seq, const ipv4_net_state *st)
{
    unsigned long vals[ICMPMSG_BATCH];
    unsigned short type[ICMPMSG_BATCH];
    int count = 0;
    // Indexes 0 to 255 count received types and 256 to 511 sent ones, the same split icmp_put()
    // relies on. Each counter is read once and kept, so the value tested against zero is the value
    // printed even if it moves meanwhile.
    for (int i = 0; i < 512; i++) {
        const unsigned long val = (unsigned long)(u32)atomic_read(&st->icmpmsg_statistics[i]);
        if (!val)
            continue;
        type[count] = (unsigned short)i;
        vals[count++] = val;
        // Flushing as soon as the batch is full keeps the next store inside the arrays. Exactly 16
        // counters leave count at 0, so the check after the loop adds no empty pair.
        if (count == ICMPMSG_BATCH) {
            icmpmsg_put_line(seq, vals, type, count);
            count = 0;
        }
    }
    if (count)
        icmpmsg_put_line(seq, vals, type, count);
}

// The message and error totals are written by hand here, and only the per-type columns come from
// icmpmibmap. Anyone changing a fixed column has to change the heading and the value call
// together, in the same position.
void icmp_put(seq_file *seq, const ipv4_net_state *st)
{
    seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
    for (const snmp_counter_item *i = icmpmibmap; i->name; i++)
        seq_printf(seq, " In%s", i->name);
    seq_puts(seq, " OutMsgs OutErrors");
    for (const snmp_counter_item *i = icmpmibmap; i->name; i++)
        seq_printf(seq, " Out%s", i->name);
    // Slot 27 follows 1 and 2 because InCsumErrors is the third heading; the order of the
    // arguments follows the heading, not the slot numbers.
    seq_printf(seq, "\nIcmp: %lu %lu %lu", word_stat(st->icmp_statistics, 1), word_stat(st->icmp_statistics, 2),
               word_stat(st->icmp_statistics, 27));
    for (const snmp_counter_item *i = icmpmibmap; i->name; i++)
        seq_printf(seq, " %lu", word_stat(st->icmpmsg_statistics, i->entry));
    seq_printf(seq, " %lu %lu", word_stat(st->icmp_statistics, 14), word_stat(st->icmp_statistics, 15));
    // Sent types sit 256 above received ones: Echos, type 8, takes its In column from index 8 and
    // its Out column from index 264.
    for (const snmp_counter_item *i = icmpmibmap; i->name; i++)
        seq_printf(seq, " %lu", word_stat(st->icmpmsg_statistics, 256 + i->entry));
}

// The set must have the slot layout of snmp4_udp_list. The label is printed on both lines, so a
// reader can pair the heading with its values.
void udp_put(seq_file *seq, const char *label, const atomic_t *set)
{
    seq_printf(seq, "\n%s:", label);
    for (const snmp_counter_item *i = snmp4_udp_list; i->name; i++)
        seq_printf(seq, " %s", i->name);
    seq_printf(seq, "\n%s:", label);
    for (const snmp_counter_item *i = snmp4_udp_list; i->name; i++)
        seq_printf(seq, " %lu", word_stat(set, i->entry));
}

// Looks the protocol up on each read, so a name that is not found simply shows as 0 sockets.
int prot_inuse(net_namespace *net, const char *name)
{
    const proto *p = proto_find_by_name(name);
    return p ? sock_prot_inuse_get(net, p) : 0;
}

// Yields 0 both when the name is not found and when the protocol keeps no memory counter. The
// figure is the raw counter, with no namespace taken into account, unlike prot_inuse().
long prot_memory(const char *name)
{
    const proto *p = proto_find_by_name(name);
    return p && p->memory_allocated ? (long)atomic_read(p->memory_allocated) : 0;
}

// Same two fallbacks to 0 as prot_memory(), for the count of allocated sockets; it too is not
// split by namespace.
int prot_allocated(const char *name)
{
    const proto *p = proto_find_by_name(name);
    return p && p->sockets_allocated ? atomic_read(p->sockets_allocated) : 0;
}

} // namespace

// Starts the output without a leading newline and leaves its value line open, so it has to come
// first and its caller must supply the newline that follows. seq->private_data must already hold
// the net_namespace.
void ip_snmp_show_ip(seq_file *seq)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    const ipv4_net_state *st = ipv4_net(net);
    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    for (const snmp_counter_item *i = snmp4_ipstats_list; i->name; i++)
        seq_printf(seq, " %s", i->name);
    const in_device_conf *all = ipv4_devconf_all(net);
    // The option numbers start at 1 and the data array at 0, hence the minus one. Without an "all"
    // configuration, forwarding counts as off.
    const bool forwarding = all && all->data[IPV4_DEVCONF_FORWARDING - 1];
    // The SNMP MIB encodes this field as 1 for forwarding and 2 for not forwarding, so off must
    // not be printed as 0. READ_ONCE takes the TTL in a single load, as the sysctl may be written
    // at the same time.
    seq_printf(seq, "\nIp: %d %d", forwarding ? 1 : 2, READ_ONCE(st->sysctl_ip_default_ttl));
    for (const snmp_counter_item *i = snmp4_ipstats_list; i->name; i++)
        seq_printf(seq, " %llu", (unsigned long long)ip_stat(st, i->entry));
}

// Each section after the first begins with the newline that ends the one before, so sections can
// be moved or added after the Ip part without touching their neighbours. Counters are read one by
// one with no lock, so the columns are not a snapshot of a single moment.
int ip_snmp_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    const ipv4_net_state *st = ipv4_net(net);
    ip_snmp_show_ip(seq);
    icmp_put(seq, st);
    icmpmsg_put(seq, st);

    seq_puts(seq, "\nTcp:");
    for (const snmp_counter_item *i = snmp4_tcp_list; i->name; i++)
        seq_printf(seq, " %s", i->name);
    seq_puts(seq, "\nTcp:");
    for (const snmp_counter_item *i = snmp4_tcp_list; i->name; i++) {
        // MaxConn is the one signed value: a stored -1, which the MIB uses for a limit that is not
        // fixed, must print as -1 and not as 4294967295.
        if (i->entry == TCP_MIB_MAXCONN_SLOT)
            seq_printf(seq, " %ld", (long)atomic_read(&st->tcp_statistics[i->entry]));
        else
            seq_printf(seq, " %lu", word_stat(st->tcp_statistics, i->entry));
    }
    udp_put(seq, "Udp", st->udp_statistics);
    udp_put(seq, "UdpLite", st->udplite_statistics);
    // The last section leaves its line open, so this newline closes the file.
    seq_putc(seq, '\n');
    return 0;
}

// Prints two pairs of lines from two differently sized sets: TcpExt from 32-bit counters with %lu,
// IpExt from 64-bit ones with %llu.
int ip_netstat_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    const ipv4_net_state *st = ipv4_net(net);
    seq_puts(seq, "TcpExt:");
    for (const snmp_counter_item *i = snmp4_net_list; i->name; i++)
        seq_printf(seq, " %s", i->name);
    seq_puts(seq, "\nTcpExt:");
    for (const snmp_counter_item *i = snmp4_net_list; i->name; i++)
        seq_printf(seq, " %lu", word_stat(st->net_statistics, i->entry));
    seq_puts(seq, "\nIpExt:");
    for (const snmp_counter_item *i = snmp4_ipextstats_list; i->name; i++)
        seq_printf(seq, " %s", i->name);
    seq_puts(seq, "\nIpExt:");
    for (const snmp_counter_item *i = snmp4_ipextstats_list; i->name; i++)
        seq_printf(seq, " %llu", (unsigned long long)ip_stat(st, i->entry));
    seq_putc(seq, '\n');
    return 0;
}

// Writes one labelled line per protocol instead of heading and value pairs, so each printf holds
// its own names and ends its own line.
int ip_sockstat_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    // No stream protocol exists: its orphans and time-wait records are none.
    const int orphans = 0;
    const int tcp_alloc = prot_allocated("TCP");
    seq_printf(seq, "sockets: used %d\n", sock_inuse_get(net));
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", prot_inuse(net, "TCP"), orphans, 0,
               tcp_alloc, prot_memory("TCP"));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", prot_inuse(net, "UDP"), prot_memory("UDP"));
    seq_printf(seq, "UDPLITE: inuse %d\n", prot_inuse(net, "UDP-Lite"));
    // Raw sockets are counted through the protocol object itself, so no lookup by name is needed
    // here.
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_protocol));
    // The fragment directory may be absent; both figures then print as 0.
    const fqdir *d = ipv4_frag_dir(net);
    seq_printf(seq, "FRAG: inuse %u memory %lu\n", d ? (unsigned int)atomic_read(&d->table.nelems) : 0u,
               d ? (unsigned long)frag_mem_limit(d) : 0ul);
    return 0;
}

// Creates the three files in turn. On a failure the labels fall through and remove just those
// already made, newest first: if snmp fails, netstat and then sockstat go; if sockstat fails,
// there is nothing to undo. A new file needs its own label in this chain and a line in the exit
// function.
static int ip_stats_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_single("sockstat", 0444, net->proc_net, ip_sockstat_show, nullptr))
        goto out_sockstat;
    if (!proc_create_net_single("netstat", 0444, net->proc_net, ip_netstat_show, nullptr))
        goto out_netstat;
    if (!proc_create_net_single("snmp", 0444, net->proc_net, ip_snmp_show, nullptr))
        goto out_snmp;
    return 0;
out_snmp:
    remove_proc_entry("netstat", net->proc_net);
out_netstat:
    remove_proc_entry("sockstat", net->proc_net);
out_sockstat:
    // The create call reports failure only as a null result, so every failure is returned as out
    // of memory.
    return -ENOMEM;
}

// Runs when a name space goes away and undoes a complete init, in reverse order of creation.
static void ip_stats_proc_net_exit(net_namespace *net)
{
    remove_proc_entry("snmp", net->proc_net);
    remove_proc_entry("netstat", net->proc_net);
    remove_proc_entry("sockstat", net->proc_net);
}

// Static because the registration keeps using it after the call returns; constinit has it filled
// in before any code runs.
static constinit pernet_ops ip_stats_proc_ops = {
    .init = ip_stats_proc_net_init,
    .exit = ip_stats_proc_net_exit,
};

// Registering runs the init for the name spaces that exist already and later for each new one. The
// result is passed on, so the caller sees a failed init.
int ip_misc_proc_register() { return register_pernet_subsys(&ip_stats_proc_ops); }
