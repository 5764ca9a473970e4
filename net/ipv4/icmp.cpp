// ICMP: the type table, the unreachable-code conversion, the two rate
// limits (a namespace-wide token bucket checked first without its lock,
// then per-destination tokens kept in peer records), the room an error may
// quote and the RFC 4884 extension check of received errors.
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/random.h>
#include <morvu/rcupdate.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

const icmp_err icmp_err_convert[16] = {
    {ENETUNREACH, false},  // network unreachable
    {EHOSTUNREACH, false}, // host unreachable
    {ENOPROTOOPT, true},   // protocol unreachable
    {ECONNREFUSED, true},  // port unreachable
    {EMSGSIZE, false},     // fragmentation needed
    {EOPNOTSUPP, false},   // source route failed
    {ENETUNREACH, true},   // destination network unknown
    {EHOSTDOWN, true},     // destination host unknown
    {ENONET, true},        // source host isolated
    {ENETUNREACH, true},   // network administratively prohibited
    {EHOSTUNREACH, true},  // host administratively prohibited
    {ENETUNREACH, false},  // network unreachable for TOS
    {EHOSTUNREACH, false}, // host unreachable for TOS
    {EHOSTUNREACH, true},  // communication administratively filtered
    {EHOSTUNREACH, true},  // host precedence violation
    {EHOSTUNREACH, true},  // precedence cut-off
};
static_assert(sizeof(icmp_err_convert) / sizeof(icmp_err_convert[0]) == NR_ICMP_UNREACH + 1);

bool icmp_discard_rcv(skbuff *) { return true; }

// The handlers that answer or pass errors on join with the receive path;
// until then only the discarded types have one.
const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {nullptr, false},          // 0 echo reply
    {icmp_discard_rcv, true},  // 1
    {icmp_discard_rcv, true},  // 2
    {nullptr, true},           // 3 destination unreachable
    {nullptr, true},           // 4 source quench
    {nullptr, true},           // 5 redirect
    {icmp_discard_rcv, true},  // 6
    {icmp_discard_rcv, true},  // 7
    {nullptr, false},          // 8 echo request
    {icmp_discard_rcv, true},  // 9 router advertisement
    {icmp_discard_rcv, true},  // 10 router solicitation
    {nullptr, true},           // 11 time exceeded
    {nullptr, true},           // 12 parameter problem
    {nullptr, false},          // 13 timestamp request
    {icmp_discard_rcv, false}, // 14 timestamp reply
    {icmp_discard_rcv, false}, // 15 information request
    {icmp_discard_rcv, false}, // 16 information reply
    {icmp_discard_rcv, false}, // 17 address mask request
    {icmp_discard_rcv, false}, // 18 address mask reply
};
static_assert(sizeof(icmp_pointers) / sizeof(icmp_pointers[0]) == 19);

// --- Settings ---------------------------------------------------------------------

static constinit unsigned int icmp_conf_net_id = 0;

icmp_net_conf *icmp_conf(const net_namespace *net)
{
    return static_cast<icmp_net_conf *>(net_generic(net, icmp_conf_net_id));
}

static int icmp_conf_net_init(net_namespace *net)
{
    icmp_net_conf *c = icmp_conf(net);
    c->sysctl_icmp_echo_ignore_all = 0;
    c->sysctl_icmp_echo_ignore_broadcasts = 1;
    c->sysctl_icmp_ignore_bogus_error_responses = 1;
    c->sysctl_icmp_errors_use_inbound_ifaddr = 0;
    c->sysctl_icmp_ratelimit = 100;
    c->sysctl_icmp_ratemask = 0x1818;
    return 0;
}

constinit pernet_ops icmp_conf_net_ops = {
    .init = icmp_conf_net_init,
    .id = &icmp_conf_net_id,
    .size = sizeof(icmp_net_conf),
};

// --- Rate limits ------------------------------------------------------------------

constinit int sysctl_icmp_msgs_per_sec = 1000;
constinit int sysctl_icmp_msgs_burst = 50;
constinit icmp_global_bucket icmp_global = {};

bool icmp_global_allow()
{
    const u32 now = jiffies;
    // An empty bucket refilled less than two ticks ago stays empty: skip
    // the lock under a flood.
    if (!READ_ONCE(icmp_global.credit)) {
        const u32 delta = now - READ_ONCE(icmp_global.stamp);
        if (delta < 2)
            return false;
    }
    local_bh_disable();
    spin_lock(&icmp_global.lock);
    u32 delta = now - icmp_global.stamp;
    if (delta > 100)
        delta = 100;
    u32 incr = 0;
    if (delta >= 2) {
        incr = (u32)READ_ONCE(sysctl_icmp_msgs_per_sec) * delta / 100;
        if (incr)
            WRITE_ONCE(icmp_global.stamp, now);
    }
    u32 credit = icmp_global.credit + incr;
    const u32 burst = (u32)READ_ONCE(sysctl_icmp_msgs_burst);
    if (credit > burst)
        credit = burst;
    bool rc = false;
    if (credit) {
        // One credit per message on average: 0, 1 or 2.
        const u32 r = get_random_u32() % 3;
        credit = credit > r ? credit - r : 0;
        rc = true;
    }
    WRITE_ONCE(icmp_global.credit, credit);
    spin_unlock(&icmp_global.lock);
    local_bh_enable();
    return rc;
}

bool icmpv4_mask_allow(const net_namespace *net, int type, int code)
{
    if (type > NR_ICMP_TYPES)
        return true;
    // Path MTU discovery must not be starved.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    return !((READ_ONCE(icmp_conf(net)->sysctl_icmp_ratemask) >> type) & 1);
}

bool icmp_peer_allow(net_namespace *net, const net_device *dev, __be32 daddr, int type, int code)
{
    if (icmpv4_mask_allow(net, type, code))
        return true;
    if (dev && (dev->flags & IFF_LOOPBACK))
        return true;
    inet_peer_base *base = inet_peer_base_of(net);
    if (!base)
        return true;
    rcu_read_lock();
    const int vif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
    rcu_read_unlock();
    inet_peer *peer = inet_getpeer_v4(base, daddr, vif, 1);
    const bool rc = inet_peer_xrlim_allow(peer, READ_ONCE(icmp_conf(net)->sysctl_icmp_ratelimit));
    if (peer)
        inet_putpeer(peer);
    return rc;
}

// --- Quoting ----------------------------------------------------------------------

unsigned int icmp_quote_room(unsigned int route_mtu, unsigned int opt_len, unsigned int quotable)
{
    // Errors stay within the 576 bytes every host must accept.
    int room = (int)(route_mtu < 576 ? route_mtu : 576);
    room -= 20 + (int)opt_len + (int)sizeof(icmp_header);
    if (room <= 20)
        return 0;
    return quotable < (unsigned int)room ? quotable : (unsigned int)room;
}

// --- RFC 4884 extensions ----------------------------------------------------------

struct icmp_ext_hdr {
    u8 version_reserved; // version in the high nibble
    u8 reserved;
    __be16 checksum;
};
struct icmp_ext_obj_hdr {
    __be16 length;
    u8 class_num;
    u8 class_type;
};

static bool icmp_ext_objects_valid(const skbuff *skb, int off)
{
    while (off < (int)skb->len) {
        icmp_ext_obj_hdr obj;
        if (skb_copy_bits(skb, off, &obj, sizeof(obj)))
            return false;
        const int olen = be16_to_cpu(obj.length);
        if (olen < (int)sizeof(obj) || olen > (int)skb->len - off)
            return false;
        off += olen;
    }
    return true;
}

void ip_icmp_error_rfc4884(const skbuff *skb, icmp_ext_record *out, int thlen, int off)
{
    // The data starts at what the socket sees; the ICMP header lies before.
    const int hlen = -skb_transport_offset(skb) - thlen;
    if (off < 128 || off < hlen)
        return;
    off -= hlen;
    if (off + (int)sizeof(icmp_ext_hdr) > (int)skb->len)
        return;
    out->len = (u16)off;
    icmp_ext_hdr hdr;
    bool valid = !skb_copy_bits(skb, off, &hdr, sizeof(hdr)) && (hdr.version_reserved >> 4) == 2;
    if (valid && hdr.checksum && csum_fold(skb_checksum(skb, off, (int)skb->len - off, 0)))
        valid = false;
    if (valid && !icmp_ext_objects_valid(skb, off + (int)sizeof(hdr)))
        valid = false;
    if (!valid)
        out->flags |= ICMP_EXT_RECORD_INVALID;
}
