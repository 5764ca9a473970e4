// String sets: the fixed name tables and the device's own sets, by id.
#include "netlink.h"
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

enum { A_STRINGSETS = 2, A_COUNTS_ONLY = 3 };
enum { A_STRINGSETS_STRINGSET = 1 };
enum { A_STRINGSET_ID = 1, A_STRINGSET_COUNT = 2, A_STRINGSET_STRINGS = 3 };
enum { A_STRINGS_STRING = 1 };
enum { A_STRING_INDEX = 1, A_STRING_VALUE = 2 };

struct strset_request {
    ethnl_request_info base;
    u32 req_ids;
    bool counts_only;
};

struct strset_entry {
    bool per_dev;
    bool free_strings;
    u32 count;
    const char (*strings)[ETH_GSTRING_LEN];
};

struct strset_reply {
    ethnl_reply_base base;
    strset_entry sets[ETH_SS_COUNT];
};

const nla_policy stringset_policy[2] = {
    {},
    pol_type(NLA_TYPE_U32),
};

bool strset_include(const strset_request *req, const strset_reply *data, u32 id)
{
    const bool per_dev = data->sets[id].per_dev;
    if (req->req_ids)
        return req->req_ids & (1u << id);
    if (per_dev)
        return req->base.dev != nullptr;
    return !req->base.dev && data->sets[id].strings;
}

int strset_parse(ethnl_request_info *rb, const netlink_attribute **tb, netlink_ack_info *extack)
{
    auto *req = reinterpret_cast<strset_request *>(rb);
    req->counts_only = tb[A_COUNTS_ONLY] != nullptr;
    const netlink_attribute *nest = tb[A_STRINGSETS];
    if (!nest)
        return 0;
    const netlink_attribute *attr;
    int rem;
    nla_for_each_attr(attr, static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), rem) {
        if (nla_type(attr) != A_STRINGSETS_STRINGSET) {
            printk_once(KERN_WARNING "unexpected attrtype %u in ETHTOOL_A_STRSET_STRINGSETS\n", nla_type(attr));
            return -EINVAL;
        }
        if (!(attr->type & NLA_F_NESTED)) {
            ethnl_set_msg(extack, "NLA_F_NESTED is missing", attr);
            return -EINVAL;
        }
        const netlink_attribute *stb[2];
        int ret = __nla_parse(stb, 1, static_cast<const netlink_attribute *>(nla_data(attr)), nla_len(attr),
                              stringset_policy, NLV_STRICT, extack);
        if (ret < 0)
            return ret;
        if (!stb[A_STRINGSET_ID]) {
            ethnl_set_msg(extack, "missing string set id", attr);
            return -EINVAL;
        }
        const u32 id = nla_get_u32(stb[A_STRINGSET_ID]);
        if (id >= ETH_SS_COUNT) {
            ethnl_set_msg(extack, "unknown string set id", attr);
            return -EOPNOTSUPP;
        }
        req->req_ids |= 1u << id;
    }
    return 0;
}

void strset_cleanup(ethnl_reply_base *rb)
{
    auto *data = reinterpret_cast<strset_reply *>(rb);
    for (auto &s : data->sets) {
        if (s.free_strings) {
            kfree(s.strings);
            s.strings = nullptr;
            s.free_strings = false;
        }
    }
}

int prepare_set(strset_entry *e, net_device *dev, u32 id, bool counts_only)
{
    const ethtool_ops *ops = dev->ethtool_table;
    const bool via_phy = id == ETH_SS_PHY_STATS && dev->phydev && !ops->fill_phy_statistics && ethtool_phy_ops;
    int count;
    if (via_phy && ethtool_phy_ops->get_sset_count)
        count = ethtool_phy_ops->get_sset_count(dev->phydev);
    else if (ops->string_set_size && ops->fill_strings)
        count = ops->string_set_size(dev, (int)id);
    else
        count = -EOPNOTSUPP;
    if (count <= 0) {
        e->count = 0;
        return 0;
    }
    e->count = (u32)count;
    if (counts_only)
        return 0;
    if ((size_t)count > ~(size_t)0 / ETH_GSTRING_LEN)
        return -ENOMEM;
    auto *names = static_cast<char(*)[ETH_GSTRING_LEN]>(kcalloc((size_t)count, ETH_GSTRING_LEN, GFP_KERNEL));
    if (!names)
        return -ENOMEM;
    if (via_phy && ethtool_phy_ops->get_strings)
        ethtool_phy_ops->get_strings(dev->phydev, reinterpret_cast<u8 *>(names));
    else
        ops->fill_strings(dev, id, reinterpret_cast<u8 *>(names));
    e->strings = names;
    e->free_strings = true;
    return 0;
}

int strset_prepare(const ethnl_request_info *rb, ethnl_reply_base *db, genl_request_info *info)
{
    const auto *req = reinterpret_cast<const strset_request *>(rb);
    auto *data = reinterpret_cast<strset_reply *>(db);
    net_device *dev = rb->dev;
    for (u32 i = 0; i < ETH_SS_COUNT; i++) {
        data->sets[i].per_dev = ethtool_string_sets[i].per_dev;
        data->sets[i].count = ethtool_string_sets[i].count;
        data->sets[i].strings = ethtool_string_sets[i].strings;
        data->sets[i].free_strings = false;
    }
    if (!dev) {
        for (u32 i = 0; i < ETH_SS_COUNT; i++) {
            if ((req->req_ids & (1u << i)) && data->sets[i].per_dev) {
                if (info)
                    ethnl_set_msg(info->extack, "requested per device strings without dev");
                return -EINVAL;
            }
        }
        return 0;
    }
    int ret = ethnl_ops_begin(dev);
    if (ret < 0)
        return ret;
    for (u32 i = 0; i < ETH_SS_COUNT; i++) {
        if (!strset_include(req, data, i) || !data->sets[i].per_dev)
            continue;
        ret = prepare_set(&data->sets[i], dev, i, req->counts_only);
        if (ret < 0)
            break;
    }
    ethnl_ops_complete(dev);
    if (ret < 0)
        strset_cleanup(db);
    return ret;
}

int name_size(const char *name) { return (int)strnlen(name, ETH_GSTRING_LEN) + 1; }

int set_size(const strset_entry *e, bool counts_only)
{
    if (!e->count)
        return 0;
    int len = nla_total_size(sizeof(u32)) * 2;
    if (!counts_only) {
        int strings = 0;
        for (u32 i = 0; i < e->count; i++)
            strings += nla_total_size(nla_total_size(sizeof(u32)) + nla_total_size(name_size(e->strings[i])));
        len += nla_total_size(strings);
    }
    return nla_total_size(len);
}

int strset_size(const ethnl_request_info *rb, const ethnl_reply_base *db)
{
    const auto *req = reinterpret_cast<const strset_request *>(rb);
    const auto *data = reinterpret_cast<const strset_reply *>(db);
    int len = 0;
    for (u32 i = 0; i < ETH_SS_COUNT; i++) {
        if (!strset_include(req, data, i))
            continue;
        const strset_entry *e = &data->sets[i];
        if (!e->per_dev && !e->strings)
            return -EOPNOTSUPP;
        len += set_size(e, req->counts_only);
    }
    return nla_total_size(len);
}

int fill_set(skbuff *skb, u32 id, const strset_entry *e, bool counts_only)
{
    netlink_attribute *set = nla_nest_start(skb, A_STRINGSETS_STRINGSET);
    if (!set)
        return -EMSGSIZE;
    if (nla_put_u32(skb, A_STRINGSET_ID, id) || nla_put_u32(skb, A_STRINGSET_COUNT, e->count))
        goto fail;
    if (!counts_only) {
        netlink_attribute *strings = nla_nest_start(skb, A_STRINGSET_STRINGS);
        if (!strings)
            goto fail;
        for (u32 i = 0; i < e->count; i++) {
            netlink_attribute *s = nla_nest_start(skb, A_STRINGS_STRING);
            if (!s || nla_put_u32(skb, A_STRING_INDEX, i))
                goto fail;
            char name[ETH_GSTRING_LEN + 1];
            const int n = name_size(e->strings[i]) - 1;
            memcpy(name, e->strings[i], (size_t)n);
            name[n] = 0;
            if (nla_put(skb, A_STRING_VALUE, n + 1, name))
                goto fail;
            nla_nest_end(skb, s);
        }
        nla_nest_end(skb, strings);
    }
    nla_nest_end(skb, set);
    return 0;
fail:
    nla_nest_cancel(skb, set);
    return -EMSGSIZE;
}

int strset_fill(skbuff *skb, const ethnl_request_info *rb, const ethnl_reply_base *db)
{
    const auto *req = reinterpret_cast<const strset_request *>(rb);
    const auto *data = reinterpret_cast<const strset_reply *>(db);
    netlink_attribute *nest = nla_nest_start(skb, A_STRINGSETS);
    if (!nest)
        return -EMSGSIZE;
    for (u32 i = 0; i < ETH_SS_COUNT; i++) {
        if (!strset_include(req, data, i))
            continue;
        const strset_entry *e = &data->sets[i];
        if (!e->per_dev && !e->strings) {
            nla_nest_cancel(skb, nest);
            return -EOPNOTSUPP;
        }
        if (!e->count)
            continue;
        if (fill_set(skb, i, e, req->counts_only)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

} // namespace

const nla_policy ethnl_strset_get_policy[4] = {
    {},
    pol_nested(ethnl_header_policy, ETHTOOL_A_HEADER_MAX),
    pol_type(NLA_TYPE_NESTED),
    pol_type(NLA_TYPE_FLAG),
};

const ethnl_request_ops ethnl_strset_request_ops = {
    .request_cmd = ETHTOOL_MSG_STRSET_GET,
    .reply_cmd = ETHTOOL_MSG_STRSET_GET_REPLY,
    .hdr_attr = ETHTOOL_A_HEADER,
    .req_info_size = sizeof(strset_request),
    .reply_data_size = sizeof(strset_reply),
    .allow_nodev_do = true,
    .parse_request = strset_parse,
    .prepare_data = strset_prepare,
    .reply_size = strset_size,
    .fill_reply = strset_fill,
    .cleanup_data = strset_cleanup,
};
