// Tunnel offload information: the UDP port tables a device recognises.
#include "netlink.h"
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/list.h>

constinit const udp_tunnel_nic_ops *udp_tunnel_nic_ops_hook = nullptr;

namespace {

enum { A_UDP_PORTS = 2 };
enum { A_UDP_TABLE = 1 };
enum { A_TABLE_SIZE = 1, A_TABLE_TYPES = 2, A_TABLE_ENTRY = 3 };
enum { A_ENTRY_PORT = 1, A_ENTRY_TYPE = 2 };
constexpr u16 IANA_VXLAN_UDP_PORT = 4789;

int table_count(const udp_tunnel_port_info *info)
{
    int n = 0;
    while (n < UDP_TUNNEL_NIC_MAX_TABLES && info->tables[n].n_entries)
        n++;
    return n;
}

int tunnel_reply_size(net_device *dev, bool compact)
{
    const udp_tunnel_port_info *info = dev->udp_tunnel_nic_info;
    int size = nla_total_size(0);
    const int n = table_count(info);
    for (int i = 0; i < n; i++) {
        const int ret = ethnl_bitset_encoded_size(&info->tables[i].tunnel_types, nullptr, 3, udp_tunnel_type_names,
                                                  compact);
        if (ret < 0)
            return ret;
        size += ret + 12;
        if (udp_tunnel_nic_ops_hook)
            size += (int)udp_tunnel_nic_ops_hook->dump_size(dev, (unsigned int)i);
    }
    if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
        const u32 none = 0;
        const int ret = ethnl_bitset_encoded_size(&none, nullptr, 3, udp_tunnel_type_names, compact);
        if (ret < 0)
            return ret;
        size += ret + 32;
    }
    return size;
}

} // namespace

int ethnl_tunnel_ports_fill(skbuff *skb, net_device *dev, bool compact)
{
    const udp_tunnel_port_info *info = dev->udp_tunnel_nic_info;
    if (!info)
        return -EOPNOTSUPP;
    netlink_attribute *ports = nla_nest_start(skb, A_UDP_PORTS);
    if (!ports)
        return -EMSGSIZE;
    const int n = table_count(info);
    for (int i = 0; i < n; i++) {
        netlink_attribute *table = nla_nest_start(skb, A_UDP_TABLE);
        if (!table)
            goto fail;
        if (nla_put_u32(skb, A_TABLE_SIZE, info->tables[i].n_entries) ||
            ethnl_bitset_put(skb, A_TABLE_TYPES, &info->tables[i].tunnel_types, nullptr, 3, udp_tunnel_type_names,
                             compact) ||
            (udp_tunnel_nic_ops_hook && udp_tunnel_nic_ops_hook->dump_write(dev, (unsigned int)i, skb))) {
            nla_nest_cancel(skb, table);
            goto fail;
        }
        nla_nest_end(skb, table);
    }
    if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
        const u32 none = 0;
        netlink_attribute *table = nla_nest_start(skb, A_UDP_TABLE);
        if (!table)
            goto fail;
        netlink_attribute *entry = nullptr;
        if (nla_put_u32(skb, A_TABLE_SIZE, 1) ||
            ethnl_bitset_put(skb, A_TABLE_TYPES, &none, nullptr, 3, udp_tunnel_type_names, compact) ||
            !(entry = nla_nest_start(skb, A_TABLE_ENTRY)) ||
            nla_put_u16(skb, A_ENTRY_PORT, cpu_to_be16(IANA_VXLAN_UDP_PORT)) || nla_put_u32(skb, A_ENTRY_TYPE, 0)) {
            nla_nest_cancel(skb, table);
            goto fail;
        }
        nla_nest_end(skb, entry);
        nla_nest_end(skb, table);
    }
    nla_nest_end(skb, ports);
    return 0;
fail:
    nla_nest_cancel(skb, ports);
    return -EMSGSIZE;
}

int ethnl_tunnel_ports_request(skbuff *, genl_request_info *info)
{
    ethnl_request_info req = {};
    int ret = ethnl_parse_request_header(&req, info->attrs[ETHTOOL_A_HEADER], info->net, info->extack, true);
    if (ret < 0)
        return ret;
    net_device *dev = req.dev;
    const bool compact = req.flags & ETHTOOL_FLAG_COMPACT_BITSETS;
    skbuff *rskb = nullptr;
    void *ehdr = nullptr;
    rtnl_lock();
    if (!dev->udp_tunnel_nic_info) {
        ethnl_set_msg(info->extack, "device does not report tunnel offload info");
        ret = -EOPNOTSUPP;
        goto out;
    }
    ret = tunnel_reply_size(dev, compact);
    if (ret < 0)
        goto out;
    rskb = ethnl_new_reply(ret + ethnl_reply_header_size(), dev, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY, ETHTOOL_A_HEADER,
                           info, &ehdr);
    if (!rskb) {
        ret = -ENOMEM;
        goto out;
    }
    ret = ethnl_tunnel_ports_fill(rskb, dev, compact);
    if (ret < 0) {
        kfree_skb(rskb);
        goto out;
    }
    rtnl_unlock();
    dev_put(dev);
    genlmsg_end(rskb, ehdr);
    ret = genlmsg_reply(rskb, info);
    return ret > 0 ? 0 : ret;
out:
    rtnl_unlock();
    dev_put(dev);
    return ret;
}

namespace {

struct tunnel_dump_state {
    u32 flags;
    int pos_hash;
    int pos_idx;
};
static_assert(sizeof(tunnel_dump_state) <= sizeof(netlink_dump_context::ctx));

} // namespace

int ethnl_tunnel_ports_dump_begin(netlink_dump_context *cb)
{
    auto *st = reinterpret_cast<tunnel_dump_state *>(cb->ctx);
    *st = {};
    const genl_dump_info *info = genl_dumpit_info(cb);
    ethnl_request_info req = {};
    const netlink_attribute *hdr = info->attrs ? info->attrs[ETHTOOL_A_HEADER] : nullptr;
    int ret = ethnl_parse_request_header(&req, hdr, sock_net(cb->skb->sk), cb->extack, false);
    dev_put(req.dev);
    st->flags = req.flags;
    return ret;
}

int ethnl_tunnel_ports_dump(skbuff *skb, netlink_dump_context *cb)
{
    auto *st = reinterpret_cast<tunnel_dump_state *>(cb->ctx);
    net_namespace *net = sock_net(skb->sk);
    int h = st->pos_hash;
    int idx = 0;
    int ret = 0;
    rtnl_lock();
    cb->seq = net->dev_base_seq;
    for (; h < 256; h++, idx = 0) {
        net_device *dev;
        hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
            if (h == st->pos_hash && idx < st->pos_idx) {
                idx++;
                continue;
            }
            void *ehdr = ethnl_put_dump_header(skb, cb, ETHTOOL_MSG_TUNNEL_INFO_GET_REPLY);
            if (!ehdr) {
                ret = -EMSGSIZE;
                goto out;
            }
            nlmsg_header *nlh = reinterpret_cast<nlmsg_header *>((u8 *)ehdr - GENL_HDRLEN - NLMSG_HDRLEN);
            ret = ethnl_put_reply_header(skb, dev, ETHTOOL_A_HEADER);
            if (ret < 0) {
                nlmsg_cancel(skb, nlh);
                goto out;
            }
            ret = ethnl_tunnel_ports_fill(skb, dev, st->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
            if (ret == -EOPNOTSUPP) {
                nlmsg_cancel(skb, nlh);
                ret = 0;
                idx++;
                continue;
            }
            if (ret < 0) {
                nlmsg_cancel(skb, nlh);
                goto out;
            }
            nlmsg_end(skb, nlh);
            idx++;
        }
    }
out:
    rtnl_unlock();
    st->pos_hash = h;
    st->pos_idx = idx;
    if (cb->prev_seq && cb->seq != cb->prev_seq && skb->len) {
        // The consistency mark goes on the message the caller sees last.
        nlmsg_header *last = nullptr;
        int rem = (int)skb->len;
        auto *n = reinterpret_cast<nlmsg_header *>(skb->data);
        while (rem >= NLMSG_HDRLEN && n->nlmsg_len >= (u32)NLMSG_HDRLEN && (int)n->nlmsg_len <= rem) {
            last = n;
            rem -= nlmsg_align((int)n->nlmsg_len);
            n = reinterpret_cast<nlmsg_header *>((u8 *)n + nlmsg_align((int)n->nlmsg_len));
        }
        if (last)
            last->nlmsg_flags |= NLM_F_DUMP_INTR;
    }
    if (ret == -EMSGSIZE && skb->len)
        return (int)skb->len;
    return ret;
}
