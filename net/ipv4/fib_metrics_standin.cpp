// Stand-in for the protocol check of route queries until the metrics code
// brings it: the same rule, TCP and UDP always, ICMP for IPv4 only.
#include <net/netlink.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <morvu/errno.h>

int rtm_getroute_parse_ip_proto(const netlink_attribute *attr, u8 *ip_proto, u8 family, netlink_ack_info *extack)
{
    *ip_proto = nla_get_u8(attr);
    switch (*ip_proto) {
    case 6:
    case 17:
        return 0;
    case 1:
        if (family == AF_INET)
            return 0;
        break;
    case 58:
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
