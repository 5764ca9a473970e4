// Switch configuration: the registry of Ethernet switches, their port maps
// from the device tree, and the generic netlink family "switch" through
// which user space lists, reads and writes switch, port and VLAN
// attributes. Every handler runs under the generic netlink lock and holds
// its switch's sw_mutex for the whole request; swcfg_list_lock always comes
// first.
#include <morvu/switch.h>
#include <net/genetlink.h>
#include <morvu/netdevice.h>
#include <morvu/of.h>
#include <morvu/byteorder.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

constinit LIST_HEAD(swcfg_switches);
constinit DEFINE_MUTEX(swcfg_list_lock);
constinit int swcfg_next_id = 0;

constexpr int SWCFG_MAX_SWITCHES = 32;
// Every reply buffer: a good-size payload behind its message header. The
// allocator may hand out more room; replies never use it, so a reader's
// page-size buffer takes any of them whole.
constexpr u32 SWCFG_REPLY_PAYLOAD = NLMSG_GOODSIZE;
constexpr u32 SWCFG_REPLY_SIZE = (u32)nlmsg_total_size((int)SWCFG_REPLY_PAYLOAD);
static_assert(SWCFG_REPLY_SIZE == 3856);

int put_string(skbuff *msg, int type, const char *s)
{
    if (!s)
        s = "";
    return nla_put(msg, type, (int)strlen(s) + 1, s);
}

// Default attributes

int swcfg_default_apply(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *)
{
    return dev->ops->apply_config ? dev->ops->apply_config(dev) : 0;
}

int swcfg_default_reset(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *)
{
    return dev->ops->reset_switch ? dev->ops->reset_switch(dev) : 0;
}

int swcfg_default_set_pvid(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    if (val->port_vlan >= dev->ports)
        return -EINVAL;
    if (!dev->ops->set_port_pvid)
        return -EOPNOTSUPP;
    return dev->ops->set_port_pvid(dev, (int)val->port_vlan, val->value.i);
}

int swcfg_default_get_pvid(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    if (val->port_vlan >= dev->ports)
        return -EINVAL;
    if (!dev->ops->get_port_pvid)
        return -EOPNOTSUPP;
    int pvid = 0;
    const int err = dev->ops->get_port_pvid(dev, (int)val->port_vlan, &pvid);
    val->value.i = pvid;
    return err;
}

int swcfg_default_set_link(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    if (!dev->ops->set_port_link)
        return -EOPNOTSUPP;
    return dev->ops->set_port_link(dev, (int)val->port_vlan, val->value.link);
}

int swcfg_default_get_link(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    if (val->port_vlan >= dev->ports)
        return -EINVAL;
    if (!dev->ops->get_port_link)
        return -EOPNOTSUPP;
    memset(val->value.link, 0, sizeof(*val->value.link));
    return dev->ops->get_port_link(dev, (int)val->port_vlan, val->value.link);
}

int swcfg_default_get_vlan_ports(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    if (val->port_vlan >= dev->vlans)
        return -EINVAL;
    if (!dev->ops->get_vlan_ports)
        return -EOPNOTSUPP;
    return dev->ops->get_vlan_ports(dev, val);
}

int swcfg_default_set_vlan_ports(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    if (val->port_vlan >= dev->vlans || val->len > dev->ports)
        return -EINVAL;
    if (!dev->ops->set_vlan_ports)
        return -EOPNOTSUPP;
    // Untagged members take the VLAN as their primary one; settings made
    // before a bad port stay.
    for (u32 i = 0; i < val->len; i++) {
        const swcfg_port_entry &p = val->value.ports[i];
        if (p.id >= dev->ports)
            return -EINVAL;
        if (!(p.flags & SWCFG_PORT_TAGGED) && dev->ops->set_port_pvid)
            dev->ops->set_port_pvid(dev, (int)p.id, (int)val->port_vlan);
    }
    return dev->ops->set_vlan_ports(dev, val);
}

constexpr swcfg_attribute default_global[] = {
    {0, SWITCH_TYPE_NOVAL, "apply", "Activate changes in the hardware", swcfg_default_apply, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "reset", "Reset the switch", swcfg_default_reset, nullptr, 0, 0, 0},
};
constexpr swcfg_attribute default_port[] = {
    {0, SWITCH_TYPE_INT, "pvid", "Primary VLAN ID", swcfg_default_set_pvid, swcfg_default_get_pvid, 0, 0, 0},
    {0, SWITCH_TYPE_LINK, "link", "Get port link information", swcfg_default_set_link, swcfg_default_get_link, 0,
     0, 0},
};
constexpr swcfg_attribute default_vlan[] = {
    {0, SWITCH_TYPE_PORTS, "ports", "VLAN port mapping", swcfg_default_set_vlan_ports,
     swcfg_default_get_vlan_ports, 0, 0, 0},
};
static_assert(ARRAY_SIZE(default_global) == 2 && ARRAY_SIZE(default_port) == 2 && ARRAY_SIZE(default_vlan) == 1);

// Policies

constexpr nla_policy policy_of(u8 type)
{
    nla_policy p{};
    p.type = type;
    return p;
}

constexpr auto make_family_policy()
{
    struct table {
        nla_policy p[SWITCH_ATTR_MAX + 1];
    } t{};
    t.p[SWITCH_ATTR_TYPE] = policy_of(NLA_TYPE_U32);
    t.p[SWITCH_ATTR_ID] = policy_of(NLA_TYPE_U32);
    t.p[SWITCH_ATTR_OP_ID] = policy_of(NLA_TYPE_U32);
    t.p[SWITCH_ATTR_OP_PORT] = policy_of(NLA_TYPE_U32);
    t.p[SWITCH_ATTR_OP_VLAN] = policy_of(NLA_TYPE_U32);
    t.p[SWITCH_ATTR_OP_VALUE_INT] = policy_of(NLA_TYPE_U32);
    t.p[SWITCH_ATTR_OP_VALUE_STR] = policy_of(NLA_TYPE_NUL_STRING);
    t.p[SWITCH_ATTR_OP_VALUE_PORTS] = policy_of(NLA_TYPE_NESTED);
    return t;
}
constexpr auto swcfg_policy = make_family_policy();

constexpr auto make_port_policy()
{
    struct table {
        nla_policy p[SWITCH_PORT_ATTR_MAX + 1];
    } t{};
    t.p[SWITCH_PORT_ID] = policy_of(NLA_TYPE_U32);
    t.p[SWITCH_PORT_FLAG_TAGGED] = policy_of(NLA_TYPE_FLAG);
    return t;
}
constexpr auto swcfg_port_policy = make_port_policy();

constexpr auto make_link_policy()
{
    struct table {
        nla_policy p[SWITCH_LINK_ATTR_MAX + 1];
    } t{};
    t.p[SWITCH_LINK_FLAG_DUPLEX] = policy_of(NLA_TYPE_FLAG);
    t.p[SWITCH_LINK_FLAG_ANEG] = policy_of(NLA_TYPE_FLAG);
    t.p[SWITCH_LINK_SPEED] = policy_of(NLA_TYPE_U32);
    return t;
}
constexpr auto swcfg_link_policy = make_link_policy();

// Finding the switch and the attribute of a request

// The switch named by the request, returned with its sw_mutex held.
swcfg_switch *swcfg_get_dev(genl_request_info *info)
{
    if (!info->attrs[SWITCH_ATTR_ID])
        return nullptr;
    const u32 id = nla_get_u32(info->attrs[SWITCH_ATTR_ID]);
    swcfg_switch *found = nullptr;
    mutex_lock(&swcfg_list_lock);
    for (list_head *p = swcfg_switches.next; p != &swcfg_switches; p = p->next) {
        swcfg_switch *dev = container_of(p, swcfg_switch, dev_list);
        if (dev->id == id) {
            found = dev;
            break;
        }
    }
    if (found)
        mutex_lock(&found->sw_mutex);
    mutex_unlock(&swcfg_list_lock);
    return found;
}

const swcfg_attribute *swcfg_lookup_attr(swcfg_switch *dev, genl_request_info *info, swcfg_value *val)
{
    const netlink_attribute **tb = info->attrs;
    if (!tb[SWITCH_ATTR_OP_ID])
        return nullptr;
    const swcfg_attr_list *list;
    const swcfg_attribute *defs;
    u32 mask, n_defs;
    switch (info->genlhdr->cmd) {
    case SWITCH_CMD_GET_GLOBAL:
    case SWITCH_CMD_SET_GLOBAL:
        list = &dev->ops->attr_global;
        defs = default_global;
        n_defs = ARRAY_SIZE(default_global);
        mask = dev->def_global;
        val->port_vlan = 0;
        break;
    case SWITCH_CMD_GET_PORT:
    case SWITCH_CMD_SET_PORT:
        if (!tb[SWITCH_ATTR_OP_PORT])
            return nullptr;
        val->port_vlan = nla_get_u32(tb[SWITCH_ATTR_OP_PORT]);
        if (val->port_vlan >= dev->ports)
            return nullptr;
        list = &dev->ops->attr_port;
        defs = default_port;
        n_defs = ARRAY_SIZE(default_port);
        mask = dev->def_port;
        break;
    case SWITCH_CMD_GET_VLAN:
    case SWITCH_CMD_SET_VLAN:
        if (!tb[SWITCH_ATTR_OP_VLAN])
            return nullptr;
        val->port_vlan = nla_get_u32(tb[SWITCH_ATTR_OP_VLAN]);
        if (val->port_vlan >= dev->vlans)
            return nullptr;
        list = &dev->ops->attr_vlan;
        defs = default_vlan;
        n_defs = ARRAY_SIZE(default_vlan);
        mask = dev->def_vlan;
        break;
    default:
        return nullptr;
    }

    const u32 id = nla_get_u32(tb[SWITCH_ATTR_OP_ID]);
    const swcfg_attribute *attr;
    if (id >= SWITCH_ATTR_DEFAULTS_OFFSET) {
        const u32 k = id - SWITCH_ATTR_DEFAULTS_OFFSET;
        if (k >= n_defs || !(mask & (1u << k)))
            return nullptr;
        attr = &defs[k];
    } else {
        if (list->n_attr <= 0 || id >= (u32)list->n_attr)
            return nullptr;
        attr = &list->attr[id];
    }
    return attr->disabled ? nullptr : attr;
}

// Reply cursor: builds replies message by message into good-size buffers.

struct swcfg_reply_cursor {
    skbuff *msg;
    genl_request_info *info;
    int nest_type;
    int (*fill)(swcfg_reply_cursor *c, const void *arg);
    int (*close)(swcfg_reply_cursor *c);
    netlink_attribute *nest;
};

struct swcfg_attr_item {
    const swcfg_attribute *attr;
    u32 id;
};

// One attribute-description message of a listing.
int swcfg_fill_attr_desc(swcfg_reply_cursor *c, const void *arg)
{
    auto *item = static_cast<const swcfg_attr_item *>(arg);
    genl_request_info *info = c->info;
    void *hdr = genlmsg_put(c->msg, info->snd_portid, info->snd_seq, &swcfg_genl_family, NLM_F_MULTI,
                            SWITCH_CMD_NEW_ATTR);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_u32(c->msg, SWITCH_ATTR_OP_ID, item->id) ||
        nla_put_u32(c->msg, SWITCH_ATTR_OP_TYPE, (u32)item->attr->type) ||
        put_string(c->msg, SWITCH_ATTR_OP_NAME, item->attr->name) ||
        (item->attr->description && put_string(c->msg, SWITCH_ATTR_OP_DESCRIPTION, item->attr->description))) {
        genlmsg_cancel(c->msg, hdr);
        return -EMSGSIZE;
    }
    if (c->msg->len > SWCFG_REPLY_SIZE) {
        genlmsg_cancel(c->msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(c->msg, hdr);
    return 0;
}

// One port entry of a ports value.
int swcfg_fill_port(swcfg_reply_cursor *c, const void *arg)
{
    auto *port = static_cast<const swcfg_port_entry *>(arg);
    netlink_attribute *p = nla_nest_start(c->msg, SWITCH_ATTR_PORT);
    if (!p)
        return -EMSGSIZE;
    if (nla_put_u32(c->msg, SWITCH_PORT_ID, port->id) ||
        ((port->flags & SWCFG_PORT_TAGGED) && nla_put_flag(c->msg, SWITCH_PORT_FLAG_TAGGED))) {
        nla_nest_cancel(c->msg, p);
        return -EMSGSIZE;
    }
    nla_nest_end(c->msg, p);
    return 0;
}

// Adds one item; a full buffer is sent and the item goes into a new one.
// Listings answer every failure with -EPERM.
int swcfg_cursor_add(swcfg_reply_cursor *c, const void *arg)
{
    if (!c->msg) {
        c->msg = nlmsg_new(SWCFG_REPLY_PAYLOAD, GFP_KERNEL);
        if (!c->msg)
            return -EPERM;
    }
    int err = c->fill(c, arg);
    if (err == -EMSGSIZE) {
        if (c->close)
            c->close(c);
        err = genlmsg_reply(c->msg, c->info);
        c->msg = nullptr;
        if (err)
            return -EPERM;
        c->msg = nlmsg_new(SWCFG_REPLY_PAYLOAD, GFP_KERNEL);
        if (!c->msg)
            return -EPERM;
        err = c->fill(c, arg);
    }
    if (err) {
        kfree_skb(c->msg);
        c->msg = nullptr;
        return -EPERM;
    }
    return 0;
}

// Handlers

int swcfg_list_attrs(skbuff *, genl_request_info *info)
{
    swcfg_switch *dev = swcfg_get_dev(info);
    if (!dev)
        return -EINVAL;
    const swcfg_attr_list *list;
    const swcfg_attribute *defs;
    u32 mask, n_defs;
    switch (info->genlhdr->cmd) {
    case SWITCH_CMD_LIST_GLOBAL:
        list = &dev->ops->attr_global;
        defs = default_global;
        n_defs = ARRAY_SIZE(default_global);
        mask = dev->def_global;
        break;
    case SWITCH_CMD_LIST_PORT:
        list = &dev->ops->attr_port;
        defs = default_port;
        n_defs = ARRAY_SIZE(default_port);
        mask = dev->def_port;
        break;
    case SWITCH_CMD_LIST_VLAN:
        list = &dev->ops->attr_vlan;
        defs = default_vlan;
        n_defs = ARRAY_SIZE(default_vlan);
        mask = dev->def_vlan;
        break;
    default:
        mutex_unlock(&dev->sw_mutex);
        return -EINVAL;
    }

    swcfg_reply_cursor c = {};
    c.info = info;
    c.fill = swcfg_fill_attr_desc;
    int err = 0;
    for (s32 i = 0; i < list->n_attr && !err; i++) {
        if (list->attr[i].disabled)
            continue;
        const swcfg_attr_item item = {&list->attr[i], (u32)i};
        err = swcfg_cursor_add(&c, &item);
    }
    for (u32 k = 0; k < n_defs && !err; k++) {
        if (!(mask & (1u << k)))
            continue;
        const swcfg_attr_item item = {&defs[k], SWITCH_ATTR_DEFAULTS_OFFSET + k};
        err = swcfg_cursor_add(&c, &item);
    }
    mutex_unlock(&dev->sw_mutex);
    if (err)
        return err;
    return c.msg ? genlmsg_reply(c.msg, info) : 0;
}

int swcfg_parse_ports(swcfg_switch *dev, const netlink_attribute *head, swcfg_value *val, netlink_ack_details *extack)
{
    val->len = 0;
    const netlink_attribute *nla;
    int rem;
    // A malformed header ends the walk: nothing after it can be framed.
    nla_for_each_attr(nla, static_cast<const netlink_attribute *>(nla_data(head)), nla_len(head), rem)
    {
        if (val->len == dev->ports)
            return -EINVAL;
        const netlink_attribute *tb[SWITCH_PORT_ATTR_MAX + 1];
        if (nla_parse_deprecated(tb, SWITCH_PORT_ATTR_MAX, static_cast<const netlink_attribute *>(nla_data(nla)),
                                 nla_len(nla), swcfg_port_policy.p, extack))
            return -EINVAL;
        if (!tb[SWITCH_PORT_ID])
            return -EINVAL;
        swcfg_port_entry &p = val->value.ports[val->len++];
        p.id = nla_get_u32(tb[SWITCH_PORT_ID]);
        p.flags = tb[SWITCH_PORT_FLAG_TAGGED] ? SWCFG_PORT_TAGGED : 0;
    }
    return 0;
}

int swcfg_parse_link(const netlink_attribute *head, swcfg_link_state *link, netlink_ack_details *extack)
{
    const netlink_attribute *tb[SWITCH_LINK_ATTR_MAX + 1];
    if (nla_parse_deprecated(tb, SWITCH_LINK_ATTR_MAX, static_cast<const netlink_attribute *>(nla_data(head)),
                             nla_len(head), swcfg_link_policy.p, extack))
        return -EINVAL;
    // Link up, flow control and EEE are what the hardware reports, never
    // what a request asks for.
    link->duplex = tb[SWITCH_LINK_FLAG_DUPLEX] ? 1 : 0;
    link->aneg = tb[SWITCH_LINK_FLAG_ANEG] ? 1 : 0;
    link->speed = tb[SWITCH_LINK_SPEED] ? nla_get_u32(tb[SWITCH_LINK_SPEED]) : 0;
    return 0;
}

int swcfg_set_attr(skbuff *, genl_request_info *info)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    swcfg_switch *dev = swcfg_get_dev(info);
    if (!dev)
        return -EINVAL;
    const netlink_attribute **tb = info->attrs;
    swcfg_value val = {};
    int err = -EINVAL;
    const swcfg_attribute *attr = swcfg_lookup_attr(dev, info, &val);
    if (!attr || !attr->set)
        goto out;
    val.attr = attr;
    switch (attr->type) {
    case SWITCH_TYPE_NOVAL:
        break;
    case SWITCH_TYPE_INT:
        if (!tb[SWITCH_ATTR_OP_VALUE_INT])
            goto out;
        val.value.i = (s32)nla_get_u32(tb[SWITCH_ATTR_OP_VALUE_INT]);
        break;
    case SWITCH_TYPE_STRING:
        if (!tb[SWITCH_ATTR_OP_VALUE_STR])
            goto out;
        val.value.s = static_cast<const char *>(nla_data(tb[SWITCH_ATTR_OP_VALUE_STR]));
        break;
    case SWITCH_TYPE_PORTS:
        if (dev->portbuf)
            memset(dev->portbuf, 0, sizeof(*dev->portbuf) * dev->ports);
        val.value.ports = dev->portbuf;
        val.len = 0;
        if (tb[SWITCH_ATTR_OP_VALUE_PORTS]) {
            err = swcfg_parse_ports(dev, tb[SWITCH_ATTR_OP_VALUE_PORTS], &val, info->extack);
            if (err)
                goto out;
        }
        break;
    case SWITCH_TYPE_LINK:
        memset(&dev->linkbuf, 0, sizeof(dev->linkbuf));
        val.value.link = &dev->linkbuf;
        if (tb[SWITCH_ATTR_OP_VALUE_LINK]) {
            err = swcfg_parse_link(tb[SWITCH_ATTR_OP_VALUE_LINK], &dev->linkbuf, info->extack);
            if (err)
                goto out;
        }
        break;
    default:
        goto out;
    }
    err = attr->set(dev, attr, &val);
out:
    mutex_unlock(&dev->sw_mutex);
    return err;
}

// Reads that latch hardware state or expose the address table are for
// administrators only.
bool swcfg_get_is_privileged(const swcfg_attribute *attr)
{
    return attr->name && (!strcmp(attr->name, "arl_table") || !strcmp(attr->name, "mib"));
}

int swcfg_put_ports(skbuff *msg, genl_request_info *info, swcfg_switch *dev, const swcfg_value *val)
{
    if (!val->value.ports || val->len > dev->ports)
        return -EINVAL;
    swcfg_reply_cursor c = {};
    c.msg = msg;
    c.info = info;
    c.nest_type = SWITCH_ATTR_OP_VALUE_PORTS;
    c.fill = swcfg_fill_port;
    c.nest = nla_nest_start(msg, c.nest_type);
    if (!c.nest)
        return -EMSGSIZE;
    // The whole value lives in the one reply; a value that does not fit
    // is refused rather than cut short.
    for (u32 i = 0; i < val->len; i++)
        if (c.fill(&c, &val->value.ports[i]))
            return -EMSGSIZE;
    nla_nest_end(msg, c.nest);
    return 0;
}

int swcfg_put_link(skbuff *msg, const swcfg_link_state *link)
{
    netlink_attribute *p = nla_nest_start(msg, SWITCH_ATTR_OP_VALUE_LINK);
    if (!p)
        return -EPERM;
    if ((link->link && nla_put_flag(msg, SWITCH_LINK_FLAG_LINK)) ||
        (link->duplex && nla_put_flag(msg, SWITCH_LINK_FLAG_DUPLEX)) ||
        (link->aneg && nla_put_flag(msg, SWITCH_LINK_FLAG_ANEG)) ||
        (link->tx_flow && nla_put_flag(msg, SWITCH_LINK_FLAG_TX_FLOW)) ||
        (link->rx_flow && nla_put_flag(msg, SWITCH_LINK_FLAG_RX_FLOW)) ||
        nla_put_u32(msg, SWITCH_LINK_SPEED, link->speed) ||
        ((link->eee & SWCFG_EEE_100) && nla_put_flag(msg, SWITCH_LINK_FLAG_EEE_100BASET)) ||
        ((link->eee & SWCFG_EEE_1000) && nla_put_flag(msg, SWITCH_LINK_FLAG_EEE_1000BASET)))
        return -EPERM;
    nla_nest_end(msg, p);
    return 0;
}

int swcfg_get_attr(skbuff *, genl_request_info *info)
{
    swcfg_switch *dev = swcfg_get_dev(info);
    if (!dev)
        return -EINVAL;
    swcfg_value val = {};
    skbuff *msg = nullptr;
    void *hdr;
    int err = -EINVAL;
    const swcfg_attribute *attr = swcfg_lookup_attr(dev, info, &val);
    if (!attr || !attr->get)
        goto out_unlock;
    if (swcfg_get_is_privileged(attr) && !capable(CAP_NET_ADMIN)) {
        err = -EPERM;
        goto out_unlock;
    }
    val.attr = attr;
    if (attr->type == SWITCH_TYPE_PORTS) {
        if (dev->portbuf)
            memset(dev->portbuf, 0, sizeof(*dev->portbuf) * dev->ports);
        val.value.ports = dev->portbuf;
    } else if (attr->type == SWITCH_TYPE_LINK) {
        memset(&dev->linkbuf, 0, sizeof(dev->linkbuf));
        val.value.link = &dev->linkbuf;
    }
    err = attr->get(dev, attr, &val);
    if (err)
        goto out_unlock;

    err = -ENOMEM;
    msg = nlmsg_new(SWCFG_REPLY_PAYLOAD, GFP_KERNEL);
    if (!msg)
        goto out_unlock;
    hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &swcfg_genl_family, 0, info->genlhdr->cmd);
    if (!hdr)
        goto out_free;
    switch (attr->type) {
    case SWITCH_TYPE_INT:
        err = nla_put_u32(msg, SWITCH_ATTR_OP_VALUE_INT, (u32)val.value.i) ? -ENOMEM : 0;
        break;
    case SWITCH_TYPE_STRING:
        err = !val.value.s ? -EINVAL : put_string(msg, SWITCH_ATTR_OP_VALUE_STR, val.value.s) ? -ENOMEM : 0;
        break;
    case SWITCH_TYPE_PORTS:
        err = swcfg_put_ports(msg, info, dev, &val);
        break;
    case SWITCH_TYPE_LINK:
        err = swcfg_put_link(msg, val.value.link);
        break;
    default:
        err = -EINVAL;
        break;
    }
    if (!err && msg->len > SWCFG_REPLY_SIZE)
        err = attr->type == SWITCH_TYPE_LINK ? -EPERM : attr->type == SWITCH_TYPE_PORTS ? -EMSGSIZE : -ENOMEM;
    if (err)
        goto out_free;
    genlmsg_end(msg, hdr);
    mutex_unlock(&dev->sw_mutex);
    return genlmsg_reply(msg, info);

out_free:
    kfree_skb(msg);
out_unlock:
    mutex_unlock(&dev->sw_mutex);
    return err;
}

// One switch of the dump; the message is removed again when any of it does
// not fit, so the next pass describes the switch whole.
int swcfg_send_switch(skbuff *msg, u32 portid, u32 seq, const swcfg_switch *dev)
{
    void *hdr = genlmsg_put(msg, portid, seq, &swcfg_genl_family, NLM_F_MULTI, SWITCH_CMD_NEW_ATTR);
    if (!hdr)
        return -EMSGSIZE;
    netlink_attribute *map;
    if (nla_put_u32(msg, SWITCH_ATTR_ID, dev->id) || put_string(msg, SWITCH_ATTR_DEV_NAME, dev->devname) ||
        put_string(msg, SWITCH_ATTR_ALIAS, dev->alias) || put_string(msg, SWITCH_ATTR_NAME, dev->name) ||
        nla_put_u32(msg, SWITCH_ATTR_VLANS, dev->vlans) || nla_put_u32(msg, SWITCH_ATTR_PORTS, dev->ports) ||
        nla_put_u32(msg, SWITCH_ATTR_CPU_PORT, dev->cpu_port))
        goto fail;
    map = nla_nest_start(msg, SWITCH_ATTR_PORTMAP);
    if (!map)
        goto fail;
    for (u32 i = 0; i < dev->ports; i++) {
        netlink_attribute *entry = nla_nest_start(msg, SWITCH_ATTR_PORTS);
        if (!entry)
            goto fail;
        const swcfg_portmap_entry *pm = dev->portmap ? &dev->portmap[i] : nullptr;
        if (pm && pm->segment &&
            (put_string(msg, SWITCH_PORTMAP_SEGMENT, pm->segment) || nla_put_u32(msg, SWITCH_PORTMAP_VIRT, pm->virt)))
            goto fail;
        nla_nest_end(msg, entry);
    }
    nla_nest_end(msg, map);
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

int swcfg_dump_switches(skbuff *skb, netlink_dump_context *cb)
{
    const long start = cb->args[0];
    long idx = 0;
    const u32 portid = netlink_cb(cb->skb)->portid;
    mutex_lock(&swcfg_list_lock);
    for (list_head *p = swcfg_switches.next; p != &swcfg_switches; p = p->next, idx++) {
        if (idx < start)
            continue;
        if (swcfg_send_switch(skb, portid, cb->nlh->nlmsg_seq, container_of(p, swcfg_switch, dev_list)))
            break;
    }
    mutex_unlock(&swcfg_list_lock);
    cb->args[0] = idx;
    return (int)skb->len;
}

int swcfg_dump_done(netlink_dump_context *) { return 0; }

constexpr u8 SWCFG_VALIDATE = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;

constexpr genl_op_record op_do(u8 cmd, int (*doit)(skbuff *, genl_request_info *), u8 flags)
{
    genl_op_record op{};
    op.doit = doit;
    op.cmd = cmd;
    op.flags = flags;
    op.validate = SWCFG_VALIDATE;
    return op;
}

constexpr genl_op_record op_dump()
{
    genl_op_record op{};
    op.dumpit = swcfg_dump_switches;
    op.done = swcfg_dump_done;
    op.cmd = SWITCH_CMD_GET_SWITCH;
    op.validate = SWCFG_VALIDATE;
    return op;
}

constexpr genl_op_record swcfg_ops[] = {
    op_do(SWITCH_CMD_LIST_GLOBAL, swcfg_list_attrs, 0),
    op_do(SWITCH_CMD_LIST_VLAN, swcfg_list_attrs, 0),
    op_do(SWITCH_CMD_LIST_PORT, swcfg_list_attrs, 0),
    op_do(SWITCH_CMD_GET_GLOBAL, swcfg_get_attr, 0),
    op_do(SWITCH_CMD_GET_VLAN, swcfg_get_attr, 0),
    op_do(SWITCH_CMD_GET_PORT, swcfg_get_attr, 0),
    op_do(SWITCH_CMD_SET_GLOBAL, swcfg_set_attr, GENL_ADMIN_PERM),
    op_do(SWITCH_CMD_SET_VLAN, swcfg_set_attr, GENL_ADMIN_PERM),
    op_do(SWITCH_CMD_SET_PORT, swcfg_set_attr, GENL_ADMIN_PERM),
    op_dump(),
};
static_assert(ARRAY_SIZE(swcfg_ops) == 10);

// Device-tree port map: children compatible with "swconfig,port" name the
// segment and virtual port of a physical port. Called under
// swcfg_list_lock with the map allocated.
void swcfg_of_portmap(swcfg_switch *dev)
{
    if (!dev->node)
        return;
    for_each_child_of_node(dev->node, child) {
        if (!of_device_is_compatible(child, "swconfig,port"))
            continue;
        const char *segment;
        if (of_property_read_string(child, "swconfig,segment", &segment))
            continue;
        int len = 0;
        const void *map = of_get_property(child, "swconfig,portmap", &len);
        if (!map)
            continue;
        if (len != 8) {
            pr_err("%s: failed to parse port mapping\n", child->name);
            continue;
        }
        const s32 phys = (s32)get_unaligned_be32(map);
        const u32 virt = get_unaligned_be32(static_cast<const u8 *>(map) + 4);
        if (phys < 0 || (u32)phys >= dev->ports) {
            pr_err("%s: physical port index out of range\n", child->name);
            continue;
        }
        char *copy = kstrdup(segment, GFP_KERNEL);
        if (!copy)
            continue;
        swcfg_portmap_entry &e = dev->portmap[phys];
        kfree(e.segment);
        e.segment = copy;
        e.virt = virt;
    }
}

void swcfg_free_buffers(swcfg_switch *dev)
{
    if (dev->portmap)
        for (u32 i = 0; i < dev->ports; i++)
            kfree(dev->portmap[i].segment);
    kfree(dev->portmap);
    kfree(dev->portbuf);
    dev->portmap = nullptr;
    dev->portbuf = nullptr;
}

bool swcfg_port_list_has(const swcfg_attr_list *list, const char *name)
{
    for (s32 i = 0; i < list->n_attr; i++)
        if (list->attr[i].name && !strcmp(list->attr[i].name, name))
            return true;
    return false;
}

} // namespace

constinit genl_family_record swcfg_genl_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "switch",
    .version = 1,
    .maxattr = SWITCH_ATTR_MAX,
    .mcgrp_offset = 0,
    .netnsok = 0,
    .parallel_ops = 0,
    .n_ops = ARRAY_SIZE(swcfg_ops),
    .n_small_ops = 0,
    .n_mcgrps = 0,
    .policy = swcfg_policy.p,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .ops = swcfg_ops,
    .small_ops = nullptr,
    .mcgrps = nullptr,
    .module = nullptr,
};

int register_switch(swcfg_switch *dev, net_device *netdev)
{
    INIT_LIST_HEAD(&dev->dev_list);
    if (netdev) {
        dev->netdev = netdev;
        if (!dev->alias)
            dev->alias = netdev->name;
    }
    if (swcfg_next_id >= INT_MAX)
        return -ENOMEM;
    dev->portbuf = nullptr;
    dev->portmap = nullptr;
    if (dev->ports) {
        dev->portbuf = static_cast<swcfg_port_entry *>(kcalloc(dev->ports, sizeof(swcfg_port_entry), GFP_KERNEL));
        dev->portmap =
            static_cast<swcfg_portmap_entry *>(kcalloc(dev->ports, sizeof(swcfg_portmap_entry), GFP_KERNEL));
        if (!dev->portbuf || !dev->portmap) {
            swcfg_free_buffers(dev);
            return -ENOMEM;
        }
    }
    const switch_device_ops *ops = dev->ops;
    dev->def_global = 0x3;
    dev->def_port = 0;
    dev->def_vlan = 0;
    if (ops->get_vlan_ports || ops->set_vlan_ports)
        dev->def_vlan |= 1u << 0;
    if (ops->get_port_pvid || ops->set_port_pvid)
        dev->def_port |= 1u << 0;
    if (ops->get_port_link && !swcfg_port_list_has(&ops->attr_port, "link"))
        dev->def_port |= 1u << 1;
    memset(&dev->linkbuf, 0, sizeof(dev->linkbuf));
    mutex_init(&dev->sw_mutex);

    mutex_lock(&swcfg_list_lock);
    // Checked again under the lock: a racing registration may have taken
    // the last id.
    if (swcfg_next_id >= INT_MAX) {
        mutex_unlock(&swcfg_list_lock);
        swcfg_free_buffers(dev);
        return -ENOMEM;
    }
    dev->id = (u32)++swcfg_next_id;
    u32 used = 0;
    for (list_head *p = swcfg_switches.next; p != &swcfg_switches; p = p->next) {
        const swcfg_switch *other = container_of(p, swcfg_switch, dev_list);
        int n;
        if (sscanf(other->devname, "switch%d", &n) == 1 && n >= 0 && n < SWCFG_MAX_SWITCHES)
            used |= 1u << n;
    }
    int num = 0;
    while (num < SWCFG_MAX_SWITCHES && (used & (1u << num)))
        num++;
    if (num == SWCFG_MAX_SWITCHES) {
        mutex_unlock(&swcfg_list_lock);
        swcfg_free_buffers(dev);
        return -ENFILE;
    }
    if (dev->ports)
        swcfg_of_portmap(dev);
    snprintf(dev->devname, sizeof(dev->devname), "switch%d", num);
    list_add_tail(&dev->dev_list, &swcfg_switches);
    mutex_unlock(&swcfg_list_lock);
    return 0;
}

void unregister_switch(swcfg_switch *dev)
{
    mutex_lock(&swcfg_list_lock);
    mutex_lock(&dev->sw_mutex);
    list_del(&dev->dev_list);
    mutex_unlock(&dev->sw_mutex);
    mutex_unlock(&swcfg_list_lock);
    // Freed only once no request can reach the switch any more.
    swcfg_free_buffers(dev);
}

int switch_generic_set_link(swcfg_switch *dev, int port, swcfg_link_state *link)
{
    if (!dev->ops->phy_write16)
        return -ENOTSUPP;
    if (link->aneg) {
        dev->ops->phy_write16(dev, port, 0, 0x0000);
        dev->ops->phy_write16(dev, port, 0, 0x1200);
        return 0;
    }
    u16 ctrl = link->duplex ? 0x0100 : 0;
    switch (link->speed) {
    case 10:
        break;
    case 100:
        ctrl |= 0x2000;
        break;
    case 1000:
        ctrl |= 0x0040;
        break;
    default:
        return -ENOTSUPP;
    }
    dev->ops->phy_write16(dev, port, 0, ctrl);
    return 0;
}

int swcfg_startup()
{
    INIT_LIST_HEAD(&swcfg_switches);
    return genl_register_family(&swcfg_genl_family);
}
device_startup_call(swcfg_startup);
