// Reserved IPv6 flow labels: one table for every namespace, the labels a
// socket holds, and the send-side lookups. Records are freed after an RCU
// grace period; their users are counted atomically.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/rcupdate.h>
#include <morvu/uidgid.h>
#include <uapi/in6.h>
#include <net/sock.h>
#include <net/flow.h>
#include <morvu/jenkins_hash.h>

struct ipv6_opt_set;
struct net_namespace;
struct pid_object;

// Share modes of a label.
constexpr u8 IPV6_FL_S_NONE = 0;
constexpr u8 IPV6_FL_S_EXCL = 1;
constexpr u8 IPV6_FL_S_PROCESS = 2;
constexpr u8 IPV6_FL_S_USER = 3;
constexpr u8 IPV6_FL_S_ANY = 255;

// Actions and flags of a request.
constexpr u8 IPV6_FL_A_GET = 0;
constexpr u8 IPV6_FL_A_PUT = 1;
constexpr u8 IPV6_FL_A_RENEW = 2;
constexpr u16 IPV6_FL_F_CREATE = 1;
constexpr u16 IPV6_FL_F_EXCL = 2;
constexpr u16 IPV6_FL_F_REFLECT = 4;
constexpr u16 IPV6_FL_F_REMOTE = 8;

constexpr u32 IPV6_FLOWLABEL_MASK = 0x000fffffu;
constexpr u32 IPV6_FLOWINFO_MASK = 0x0fffffffu;
constexpr u32 IPV6_FLOWLABEL_STATELESS_FLAG = 0x00080000u;

// The flow-label word to send: a label already set is kept; without one
// and with automatic labels on, a label drawn from a hash of the flow, the
// same for every packet of it and never 0.
__be32 ip6_make_flowlabel(net_namespace *net, __be32 flowlabel, bool autolabel, const ipv6_flow_key *fl6);
// The Jenkins hash of the flow's ten words (destination, source, the
// upper-layer word, protocol) taken where they lie in the key.
inline u32 ip6_flow_words_hash(const ipv6_flow_key *fl6, u32 initval)
{
    using word = u32 __attribute__((may_alias));
    const word *d = reinterpret_cast<const word *>(fl6->daddr);
    const word *s = reinterpret_cast<const word *>(fl6->saddr);
    u32 a, b, c;
    a = b = c = JENKINS_INITVAL + (10u << 2) + initval;
    a += d[0];
    b += d[1];
    c += d[2];
    JENKINS_MIX(a, b, c);
    a += d[3];
    b += s[0];
    c += s[1];
    JENKINS_MIX(a, b, c);
    a += s[2];
    b += s[3];
    c += fl6->uli.gre_key;
    JENKINS_MIX(a, b, c);
    a += fl6->flowi6_proto;
    JENKINS_FINAL(a, b, c);
    return c;
}
// Automatic labels are on unless the socket (if any) turned them off with
// IPV6_AUTOFLOWLABEL.
struct ipv6_sock_info;
bool ip6_autoflowlabel(const ipv6_sock_info *np);

// The option value of IPV6_FLOWLABEL_MGR; extension headers for a new
// label may follow it as control messages.
struct in6_flowlabel_req {
    in6_addr flr_dst;
    __be32 flr_label;
    u8 flr_action;
    u8 flr_share;
    u16 flr_flags;
    u16 flr_expires;
    u16 flr_linger;
    u32 __flr_pad;
};
static_assert(sizeof(in6_flowlabel_req) == 32);
static_assert(__builtin_offsetof(in6_flowlabel_req, flr_label) == 16);

struct ip6_fl_record {
    ip6_fl_record *next;
    __be32 label;
    atomic_t users;
    in6_addr dst;
    ipv6_opt_set *opt;
    u32 linger; // ticks
    rcu_callback_node rcu;
    u8 share;
    union {
        pid_object *pid; // share 2
        kuid_t uid;      // share 3
    } owner;
    u32 lastuse;
    u32 expires;
    net_namespace *fl_net;
};

// One label a socket holds.
struct ipv6_fl_socklist {
    ipv6_fl_socklist *next;
    ip6_fl_record *fl;
    rcu_callback_node rcu;
};

// Counts records that restrict who may send with them; while zero, sends
// take any label without asking the socket's list.
extern atomic_t ipv6_flowlabel_exclusive;

int ip6_flowlabel_setopt(sock *sk, sock_option_pointer optval, int optlen);
int ip6_flowlabel_getopt(sock *sk, in6_flowlabel_req *freq, int flags);

// The socket's record of label with one more user, or null.
ip6_fl_record *__fl6_sock_lookup(sock *sk, __be32 label);
// As above while exclusive labels are in use in the socket's namespace
// (ERR_PTR(-ENOENT) when not held); null, meaning "no check", otherwise.
ip6_fl_record *fl6_sock_label_lookup(sock *sk, __be32 label);
void fl6_sock_label_put(ip6_fl_record *fl);
// The options a send uses with the label's headers merged in.
ipv6_opt_set *fl6_merge_options(ipv6_opt_set *opt_space, ip6_fl_record *fl, ipv6_opt_set *fopt);
// Drops every label of a socket being released.
void fl6_sock_drop_all(sock *sk);

int ip6_flowlabel_subsys_init();
void ip6_flowlabel_subsys_exit();

// The room rule for one more label of sk when count records exist: 0 or
// -ENOBUFS.
int fl6_label_room_check(sock *sk, int count);
// The collector's pass, as the timer runs it.
void fl6_label_collect_now();
// Records in the table.
int fl6_label_count();
// The namespace's record of label without a reference (tests, /proc).
const ip6_fl_record *fl6_label_peek(const net_namespace *net, __be32 label);
