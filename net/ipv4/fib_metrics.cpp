// Route metrics from their netlink attributes, and the protocol check of
// route queries.
#include <net/ip_fib.h>
#include <net/tcp_cong.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/skbuff.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {
// Turns the metric attributes of a route into a reference-counted block of u32 slots, and checks
// the protocol byte of a route query. The block starts zeroed, is filled in one walk over the
// attributes, and reaches the caller only if none of them is refused; otherwise it is freed and
// the error comes back encoded in the pointer. The protocol check shares no state with this path.
constexpr u32 IP_MAX_MTU = 65535;

int ip_metrics_convert(net_namespace *net, const void *attrs, int len, u32 *metrics, netlink_ack_info *extack)
{
    bool ecn_ca = false;
    const netlink_attribute *nla = static_cast<const netlink_attribute *>(attrs);
    int remaining = len;
    for (; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
        const int type = nla_type(nla);
        // Slots are indexed by type - 1, so type 0 has none and is skipped without an error.
        if (!type)
            continue;
        if (type > FIB_METRICS_MAX) {
            extack->msg = "Invalid metric type";
            return -EINVAL;
        }
        u32 val;
        if (type == RTAX_CC_ALGO) {
            char tmp[16];
            // The buffer holds 15 characters and the terminator; a longer name is cut and looked
            // up in its short form.
            nla_strlcpy(tmp, nla, sizeof(tmp));
            val = tcp_ca_get_key_by_name(net, tmp, &ecn_ca);
            if (val == 0) {
                extack->msg = "Unknown tcp congestion algorithm";
                return -EINVAL;
            }
        } else {
            if (nla_len(nla) != 4) {
                extack->msg = "Invalid attribute in metrics";
                extack->bad_attr = nla;
                return -EINVAL;
            }
            val = nla_get_u32(nla);
        }
        // Oversized values are lowered, not refused: 70000 is stored as 65495 for the advertised
        // MSS and as 65520 for the MTU.
        if (type == RTAX_ADVMSS && val > IP_MAX_MTU - 40)
            val = IP_MAX_MTU - 40;
        if (type == RTAX_MTU && val > IP_MAX_MTU - 15)
            val = IP_MAX_MTU - 15;
        if (type == RTAX_HOPLIMIT && val > 255)
            val = 255;
        if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_ALLOWED)) {
            extack->msg = "Unknown flag set in feature mask in metrics attribute";
            return -EINVAL;
        }
        // If a type occurs twice, the later attribute wins.
        metrics[type - 1] = val;
    }
    // This waits until the walk is over, because a features attribute placed after the algorithm
    // would overwrite the bit.
    if (ecn_ca)
        metrics[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
    return 0;
}
} // namespace

// Null for the shared default (no attributes).
fib_metrics_block *ip_fib_metrics_init(net_namespace *net, const void *attrs, int len, netlink_ack_info *extack)
{
    if (!attrs)
        return nullptr;
    auto *fib_metrics = static_cast<fib_metrics_block *>(kzalloc(sizeof(fib_metrics_block), GFP_KERNEL));
    if (!fib_metrics)
        return ERR_PTR<fib_metrics_block>(-ENOMEM);
    const int err = ip_metrics_convert(net, attrs, len, fib_metrics->metrics, extack);
    if (err) {
        kfree(fib_metrics);
        return ERR_PTR<fib_metrics_block>(err);
    }
    // The caller owns this first reference.
    refcount_set(&fib_metrics->refcnt, 1);
    return fib_metrics;
}

// A route query may name the transport protocol its flow uses; only those
// whose ports or types the lookup understands are taken.
int rtm_getroute_parse_ip_proto(const netlink_attribute *attr, u8 *ip_proto, u8 family, netlink_ack_info *extack)
{
    *ip_proto = nla_get_u8(attr);
    // The byte is already stored, so the caller finds it in *ip_proto even when the check fails.
    switch (*ip_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
        return 0;
    case IPPROTO_ICMP:
        if (family == AF_INET)
            return 0;
        break;
    case IPPROTO_ICMPV6:
        if (family == AF_INET6)
            return 0;
        break;
    default:
        break;
    }
    if (extack)
        extack->msg = "Unsupported ip proto";
    return -EOPNOTSUPP;
}
