// ICMP for IPv4: the type table, the error conversion of unreachable codes,
// the namespace-wide and per-destination rate limits, the room an error may
// quote and the extension check of received errors.
#pragma once
#include <morvu/types.h>
#include <morvu/spinlock.h>

struct skbuff;
struct net_namespace;
struct net_device;
struct sock;

constexpr u8 ICMP_ECHOREPLY = 0;
constexpr u8 ICMP_DEST_UNREACH = 3;
constexpr u8 ICMP_SOURCE_QUENCH = 4;
constexpr u8 ICMP_REDIRECT = 5;
constexpr u8 ICMP_ECHO = 8;
constexpr u8 ICMP_TIME_EXCEEDED = 11;
constexpr u8 ICMP_PARAMETERPROB = 12;
constexpr u8 ICMP_TIMESTAMP = 13;
constexpr u8 ICMP_TIMESTAMPREPLY = 14;
constexpr u8 ICMP_ADDRESS = 17;
constexpr u8 ICMP_ADDRESSREPLY = 18;
constexpr u8 NR_ICMP_TYPES = 18;
constexpr u8 ICMP_FRAG_NEEDED = 4;
constexpr u8 NR_ICMP_UNREACH = 15;

struct icmp_header {
    u8 type;
    u8 code;
    __be16 checksum;
    union {
        struct {
            __be16 id;
            __be16 sequence;
        } echo;
        __be32 gateway;
        struct {
            __be16 unused;
            __be16 mtu;
        } frag;
        u8 reserved[4];
    } un;
};
static_assert(sizeof(icmp_header) == 8);

// What a destination-unreachable code means to a socket.
struct icmp_err {
    int errnum;
    bool fatal;
};
extern const icmp_err icmp_err_convert[16];

// A row of the type table: its receive handler (true: consumed) and
// whether the type is an error.
struct icmp_control {
    bool (*handler)(skbuff *skb);
    bool error;
};
extern const icmp_control icmp_pointers[NR_ICMP_TYPES + 1];
bool icmp_discard_rcv(skbuff *skb);

// True for an error type; types above 18 are unknown and not errors here.
inline bool icmp_is_err(int type) { return type <= NR_ICMP_TYPES && icmp_pointers[type].error; }

// Per-namespace settings; the sysctls come with the net.ipv4 tables.
struct icmp_net_conf {
    int sysctl_icmp_echo_ignore_all;
    int sysctl_icmp_echo_ignore_broadcasts;
    int sysctl_icmp_ignore_bogus_error_responses;
    int sysctl_icmp_errors_use_inbound_ifaddr;
    int sysctl_icmp_ratelimit;
    int sysctl_icmp_ratemask;
    sock *ctl_sk; // the namespace's control socket
};
icmp_net_conf *icmp_conf(const net_namespace *net);
struct pernet_ops;
extern pernet_ops icmp_conf_net_ops;

// The namespace-wide bucket and its global settings.
extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;
struct icmp_global_bucket {
    spinlock_t lock;
    u32 credit;
    u32 stamp;
};
extern icmp_global_bucket icmp_global;
bool icmp_global_allow();

// Whether the type is subject to the rate limits at all.
bool icmpv4_mask_allow(const net_namespace *net, int type, int code);
// The per-destination limit for a message to daddr whose route leaves by
// dev (with the layer-3 master index of dev as the peer's VRF).
bool icmp_peer_allow(net_namespace *net, const net_device *dev, __be32 daddr, int type, int code);

// Bytes of the offending packet an error may quote: 0 when the error must
// not be sent at all.
unsigned int icmp_quote_room(unsigned int route_mtu, unsigned int opt_len, unsigned int quotable);

// The extension length of a received error as a socket sees it.
struct icmp_ext_record {
    u16 len;
    u8 flags;
    u8 reserved;
};
constexpr u8 ICMP_EXT_RECORD_INVALID = 0x1;
void ip_icmp_error_rfc4884(const skbuff *skb, icmp_ext_record *out, int thlen, int off);

// --- Counters ---------------------------------------------------------------------
// The ICMP counter set, by slot.
enum : int {
    ICMP_MIB_NUM = 0,
    ICMP_MIB_INMSGS,
    ICMP_MIB_INERRORS,
    ICMP_MIB_INDESTUNREACHS,
    ICMP_MIB_INTIMEEXCDS,
    ICMP_MIB_INPARMPROBS,
    ICMP_MIB_INSRCQUENCHS,
    ICMP_MIB_INREDIRECTS,
    ICMP_MIB_INECHOS,
    ICMP_MIB_INECHOREPS,
    ICMP_MIB_INTIMESTAMPS,
    ICMP_MIB_INTIMESTAMPREPS,
    ICMP_MIB_INADDRMASKS,
    ICMP_MIB_INADDRMASKREPS,
    ICMP_MIB_OUTMSGS,
    ICMP_MIB_OUTERRORS,
    ICMP_MIB_OUTDESTUNREACHS,
    ICMP_MIB_OUTTIMEEXCDS,
    ICMP_MIB_OUTPARMPROBS,
    ICMP_MIB_OUTSRCQUENCHS,
    ICMP_MIB_OUTREDIRECTS,
    ICMP_MIB_OUTECHOS,
    ICMP_MIB_OUTECHOREPS,
    ICMP_MIB_OUTTIMESTAMPS,
    ICMP_MIB_OUTTIMESTAMPREPS,
    ICMP_MIB_OUTADDRMASKS,
    ICMP_MIB_OUTADDRMASKREPS,
    ICMP_MIB_CSUMERRORS,
    ICMP_MIB_MAX
};
static_assert(ICMP_MIB_MAX == 28);
void icmp_inc_stats(const net_namespace *net, int field);
unsigned int icmp_stats_read(const net_namespace *net, int field);
// Per-type counters: in at type, out at 256 + type.
unsigned int icmpmsg_stats_read(const net_namespace *net, int slot);

// --- Sending and receiving --------------------------------------------------------
struct ip_options;
struct net_protocol;
struct sock;
constexpr u8 ICMP_PORT_UNREACH = 3;
constexpr u8 ICMP_PROT_UNREACH = 2;
constexpr u8 ICMP_EXC_FRAGTIME = 1;

// An error (or any type) about a received or locally built packet.
void __icmp_send(skbuff *skb_in, int type, int code, __be32 info, const ip_options *opt);
// For devices that received a packet translated by source NAT.
void icmp_ndo_send(skbuff *skb_in, int type, int code, __be32 info);
// The receive handler: 0 consumed, 1 dropped.
int icmp_receive(skbuff *skb);
int icmp_quoted_icmp_error(skbuff *skb, u32 info);
extern const net_protocol icmp_protocol;
// The namespace's control socket (one processor).
sock *icmp_ctl_sock(const net_namespace *net);
[[nodiscard]] int icmp_pernet_register();
// Its records' removal, for a user that registered them and goes away.
void icmp_pernet_unregister();
