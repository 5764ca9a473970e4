// The multicast database over routing netlink: the dump of every bridge's
// entries and router ports, the requests that add and delete user
// entries, and the notifications to group 26 as entries change.
#include <net/br_private.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/ipv6.h>
#include <morvu/hardirq.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>

namespace {

constexpr unsigned int RTNLGRP_MDB = 26;
constexpr u8 AF_BRIDGE_ = 7;

// Attribute numbers repeat across these enums because each nesting level has its own number space:
// the outer level picks the group list or the router list, the next one the entry, and the
// innermost ones its record and extra attributes.
enum : int { MDBA_MDB = 1, MDBA_ROUTER = 2 };
enum : int { MDBA_MDB_ENTRY = 1 };
enum : int { MDBA_MDB_ENTRY_INFO = 1 };
enum : int {
    MDBA_MDB_EATTR_TIMER = 1,
    MDBA_MDB_EATTR_SRC_LIST = 2,
    MDBA_MDB_EATTR_GROUP_MODE = 3,
    MDBA_MDB_EATTR_SOURCE = 4,
    MDBA_MDB_EATTR_RTPROT = 5,
};
enum : int { MDBA_MDB_SRCLIST_ENTRY = 1 };
enum : int { MDBA_MDB_SRCATTR_ADDRESS = 1, MDBA_MDB_SRCATTR_TIMER = 2 };
enum : int { MDBA_ROUTER_PORT = 1 };

// Fixed header behind the netlink header in requests, dump replies and notifications. Its 8 bytes
// are read and written as they lie in memory, so the size assertion guards the wire layout: the
// three pad bytes put ifindex at offset 4, and the senders zero them.
struct br_mdb_msg_hdr {
    u8 family;
    u8 pad[3];
    u32 ifindex;
};
static_assert(sizeof(br_mdb_msg_hdr) == 8);

// One group entry as it travels on the wire: 4 + 1 + 1 + 2 + 16 + 2 + 2 = 28 bytes with no hidden
// padding. proto tells how to read addr: IPv4 uses its first 4 bytes, IPv6 all 16. Requests are
// copied straight into this record and replies straight out of it, so a changed field breaks both
// directions.
struct br_mdb_entry_rec {
    u32 ifindex;
    u8 state;
    u8 flags;
    u16 vid;
    u8 addr[16];
    __be16 proto;
    u16 pad;
};
static_assert(sizeof(br_mdb_entry_rec) == 28);

// Opens a nest whose type lacks the NLA_F_NESTED bit. The outer containers and the router list use
// this form, while the source list inside an entry is opened with the flag set; readers that
// compare raw types see the difference.
netlink_attribute *nest_noflag(skbuff *skb, int type) { return nla_nest_start_noflag(skb, type); }

// Translates the internal member flags bit by bit, so the wire values stay fixed if the internal
// ones are renumbered. A member with MDB_PG_OFFLOAD and MDB_PG_BLOCKED yields 0x01 | 0x08 = 0x09.
// MDB_PG_PERMANENT is left out here because it travels in the record's state field.
u8 rec_flags(u8 f)
{
    u8 r = 0;
    if (f & MDB_PG_OFFLOAD)
        r |= 0x01;
    if (f & MDB_PG_FAST_LEAVE)
        r |= 0x02;
    if (f & MDB_PG_STAR_EXCL)
        r |= 0x04;
    if (f & MDB_PG_BLOCKED)
        r |= 0x08;
    return r;
}

} // namespace

// Appends one entry for a port membership, or for the bridge's own membership when pg is null.
// Both the dump and the change notifications use it. It either writes the whole entry and returns
// 0, or cancels its nest and returns -EMSGSIZE, so the caller finds the buffer as it was before
// the call.
int br_mdb_entry_fill(skbuff *skb, bridge_priv *br, const br_mdb_group *mp, const br_mdb_member *pg)
{
    br_mdb_entry_rec e;
    // Clearing the record first zeroes the state and flags of a host entry, which are not set
    // below, and keeps stack bytes out of the pad field.
    memset(&e, 0, sizeof(e));
    e.ifindex = (u32)(pg ? pg->mk.port->dev->ifindex : br->dev->ifindex);
    e.vid = mp->key.vid;
    memcpy(e.addr, mp->key.dst, 16);
    e.proto = mp->key.proto;
    if (pg) {
        e.state = pg->flags & MDB_PG_PERMANENT;
        e.flags = rec_flags(pg->flags);
    }
    netlink_attribute *info = nest_noflag(skb, MDBA_MDB_ENTRY_INFO);
    if (!info)
        return -EMSGSIZE;
    // The record is placed raw at the start of the nest, without an attribute header of its own,
    // so the room check that nla_put would make has to be done by hand. Its 28 bytes are a
    // multiple of 4, which keeps the attributes that follow aligned.
    if (skb_tailroom(skb) < sizeof(e)) {
        nla_nest_cancel(skb, info);
        return -EMSGSIZE;
    }
    void *rec = skb_put(skb, sizeof(e));
    memcpy(rec, &e, sizeof(e));
    const unsigned int alen = br_group_addr_len(&mp->key);
    // A port membership reports its own timer; the host entry reports the group's timer, which
    // br_mdb_host_join re-arms.
    const u32 left = (u32)br_timer_remaining(pg ? &pg->timer : &mp->timer);
    if (nla_put_u32(skb, MDBA_MDB_EATTR_TIMER, left))
        goto fail;
    // A (*, G) key has no source, so the attribute is left out instead of being sent as zeros. Its
    // length follows the key's protocol, 4 or 16 bytes.
    if (!br_group_key_is_star(&mp->key) && nla_put(skb, MDBA_MDB_EATTR_SOURCE, (int)alen, mp->key.src))
        goto fail;
    if (pg) {
        if (nla_put(skb, MDBA_MDB_EATTR_RTPROT, 1, &pg->rt_protocol))
            goto fail;
        // Source lists and filter modes are reported just while the bridge runs the
        // source-filtering version of the protocol in question, IGMPv3 or MLDv2. The check is made
        // per entry because the two protocols are configured apart.
        const bool sf = br_mcast_sf_enabled(br, be16_to_cpu(mp->key.proto));
        if (sf && !list_empty(&pg->sources)) {
            netlink_attribute *list = nla_nest_start(skb, MDBA_MDB_EATTR_SRC_LIST);
            if (!list)
                goto fail;
            // The const_cast only satisfies the iterator, which takes a non-const head; the list
            // is not changed. If a source does not fit, the jump to fail cancels the outermost
            // nest, which also drops the half-written list and source nests inside it.
            for (br_group_source *s : list_items(const_cast<list_head *>(&pg->sources), &br_group_source::node)) {
                netlink_attribute *one = nla_nest_start(skb, MDBA_MDB_SRCLIST_ENTRY);
                if (!one || nla_put(skb, MDBA_MDB_SRCATTR_ADDRESS, (int)alen, s->addr.src) ||
                    nla_put_u32(skb, MDBA_MDB_SRCATTR_TIMER, (u32)br_timer_remaining(&s->timer)))
                    goto fail;
                (void)nla_nest_end(skb, one);
            }
            (void)nla_nest_end(skb, list);
        }
        if (sf && nla_put(skb, MDBA_MDB_EATTR_GROUP_MODE, 1, &pg->filter_mode))
            goto fail;
    }
    (void)nla_nest_end(skb, info);
    return 0;
fail:
    nla_nest_cancel(skb, info);
    return -EMSGSIZE;
}

namespace {

// Gives an upper bound for one notification: header 8, three nest headers 12, record 28, timer 8,
// source 20, protocol 8 and mode 8 make 92 bytes. A membership adds 4 for the list and 36 per
// source, so two sources need 92 + 4 + 72 = 168. Addresses are counted at IPv6 size. An attribute
// added to br_mdb_entry_fill must be added here too, or the message may not fit.
size_t entry_size(const br_mdb_member *pg)
{
    size_t n = 8 + 3 * 4 + sizeof(br_mdb_entry_rec) + 8 + 20 + 8 + 8;
    if (pg)
        n += 4 + pg->src_count * (4 + 4 + 20 + 8);
    return n;
}

// Builds one message and multicasts it to the MDB group. With router set, just rp is used and mp
// and pg may be null; otherwise mp must be given and a null pg means the host entry. Allocation is
// atomic because callers announce while holding the multicast spinlock.
void send_built(bridge_priv *br, int type, size_t size, const br_mdb_group *mp, const br_mdb_member *pg,
                const bridge_port *rp, bool router)
{
    net_namespace *net = dev_net(br->dev);
    skbuff *skb = nlmsg_new(size, GFP_ATOMIC);
    if (!skb) {
        // Nothing can be returned to the code that changed the database, so a lost notification is
        // recorded as an error on the listening sockets. Listeners thereby learn that they missed
        // an event and can dump again.
        rtnl_set_sk_err(net, RTNLGRP_MDB, -ENOBUFS);
        return;
    }
    nlmsg_header *nlh = nlmsg_put(skb, 0, 0, type, sizeof(br_mdb_msg_hdr), 0);
    if (!nlh)
        goto fail;
    {
        // The enclosing block ends the scope of h before the fail label; C++ does not let a goto
        // jump past an initialisation into the scope of its variable.
        auto *h = static_cast<br_mdb_msg_hdr *>(nlmsg_data(nlh));
        memset(h, 0, sizeof(*h));
        h->family = AF_BRIDGE_;
        h->ifindex = (u32)br->dev->ifindex;
        if (router) {
            netlink_attribute *n = nest_noflag(skb, MDBA_ROUTER);
            // Without a port the attribute carries index 0 instead of a device index.
            if (!n || nla_put_u32(skb, MDBA_ROUTER_PORT, rp ? (u32)rp->dev->ifindex : 0))
                goto fail;
            (void)nla_nest_end(skb, n);
        } else {
            netlink_attribute *n = nest_noflag(skb, MDBA_MDB);
            netlink_attribute *e = n ? nest_noflag(skb, MDBA_MDB_ENTRY) : nullptr;
            if (!e || br_mdb_entry_fill(skb, br, mp, pg))
                goto fail;
            (void)nla_nest_end(skb, e);
            (void)nla_nest_end(skb, n);
        }
    }
    nlmsg_end(skb, nlh);
    // rtnl_notify takes over the buffer, so the success path must return here and not reach the
    // kfree_skb below.
    rtnl_notify(skb, net, 0, RTNLGRP_MDB, nullptr, GFP_ATOMIC);
    return;
fail:
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_MDB, -EMSGSIZE);
}

} // namespace

void br_mdb_announce(bridge_priv *br, const br_mdb_group *mp, const br_mdb_member *pg, int type)
{
    send_built(br, type, entry_size(pg), mp, pg, nullptr, false);
}

void br_mdb_router_announce(bridge_priv *br, const bridge_port *p, int type)
{
    // The router message needs the 8-byte header plus a nest header of 4 and a u32 attribute of 8;
    // the 16 reserved for those 12 bytes covers it.
    send_built(br, type, 8 + 16, nullptr, nullptr, p, true);
}

namespace {

// Requests use their own attribute numbers, separate from the dump's, which is why both start
// again at 1.
constexpr int MDBA_SET_ENTRY = 1;
constexpr int MDBA_SET_ENTRY_ATTRS = 2;
constexpr int MDBE_ATTR_SOURCE = 1;
constexpr u16 VLAN_N_VID_ = 4096;

// Stores the pointer, not a copy, so msg has to outlive the request; callers pass string literals.
// A null extack is accepted, so callers need no test of their own.
void set_msg(netlink_ack_info *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

// A request after parsing. brdev is held without a reference, so the request must not outlive the
// RTNL-protected handler that parsed it. The handlers rewrite entry.vid while they walk VLANs, and
// src is meaningful just when has_src is set.
struct mdb_request {
    net_device *brdev;
    br_mdb_entry_rec entry;
    bool has_src;
    u8 src[16];
};

// A range check on the payload length. For 4 to 16 it still lets a length such as 10 through, so
// source_valid later demands the exact size for the entry's protocol.
constexpr nla_policy source_policy(u16 min, u16 max)
{
    nla_policy p{};
    p.type = NLA_TYPE_BINARY;
    p.check = NLA_CHECK_RANGE;
    p.min = (s16)min;
    p.max = (s16)max;
    return p;
}

constinit const nla_policy mdbe_attr_policy[MDBE_ATTR_SOURCE + 1] = {
    {},
    source_policy(4, 16),
};

// Checks the fixed record before any lookup uses it. The first failed test sets the message and
// ends the check; request_parse turns false into -EINVAL.
bool entry_valid(const br_mdb_entry_rec *e, netlink_ack_info *extack)
{
    if (!e->ifindex) {
        set_msg(extack, "bridge: Zero entry ifindex is not allowed");
        return false;
    }
    if (e->proto == cpu_to_be16(BR_MC_ETH_P_IP)) {
        __be32 g;
        memcpy(&g, e->addr, 4);
        if ((be32_to_cpu(g) & 0xf0000000u) != 0xe0000000u) {
            set_msg(extack, "bridge: IPv4 entry group address is not multicast");
            return false;
        }
        if (br_mcast_ipv4_local(g)) {
            set_msg(extack, "bridge: IPv4 entry group address is local multicast");
            return false;
        }
    } else if (e->proto == cpu_to_be16(BR_MC_ETH_P_IPV6)) {
        in6_addr g;
        memcpy(&g, e->addr, 16);
        if (ipv6_addr_is_ll_all_nodes(&g)) {
            set_msg(extack, "bridge: IPv6 entry group address is link-local all nodes");
            return false;
        }
    } else {
        set_msg(extack, "bridge: Unknown entry protocol");
        return false;
    }
    // State is 0 for a temporary entry, which gets a timer, or 1 for a permanent one, which gets
    // none.
    if (e->state > 1) {
        set_msg(extack, "bridge: Unknown entry state");
        return false;
    }
    // Accepts 0 to 4094 and refuses 4095 and above. Zero stays valid because the handlers read it
    // as no particular VLAN, or as all of them while VLAN filtering is on.
    if (e->vid >= VLAN_N_VID_ - 1) {
        set_msg(extack, "bridge: Invalid entry VLAN id");
        return false;
    }
    return true;
}

// Checks the source against the entry's protocol, so entry must be filled and validated before the
// call. On success it copies the address and sets has_src; on failure the request keeps no source.
int source_valid(mdb_request *req, const netlink_attribute *attr, netlink_ack_info *extack)
{
    const int len = nla_len(attr);
    if (req->entry.proto == cpu_to_be16(BR_MC_ETH_P_IP)) {
        if (len != 4) {
            set_msg(extack, "bridge: IPv4 invalid source address length");
            return -EINVAL;
        }
        __be32 a;
        memcpy(&a, nla_data(attr), 4);
        if ((be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u) {
            set_msg(extack, "bridge: IPv4 multicast source address is not allowed");
            return -EINVAL;
        }
    } else if (req->entry.proto == cpu_to_be16(BR_MC_ETH_P_IPV6)) {
        if (len != 16) {
            set_msg(extack, "bridge: IPv6 invalid source address length");
            return -EINVAL;
        }
        if (static_cast<const u8 *>(nla_data(attr))[0] == 0xff) {
            set_msg(extack, "bridge: IPv6 multicast source address is not allowed");
            return -EINVAL;
        }
    } else {
        set_msg(extack, "bridge: Invalid protocol used with source address");
        return -EINVAL;
    }
    // The length is 4 or 16 here, so it fits src. For IPv4 the other 12 bytes stay zero from the
    // memset in request_parse, which matters because request_key copies all 16 into the hashed
    // key.
    memcpy(req->src, nla_data(attr), (size_t)len);
    req->has_src = true;
    return 0;
}

// Turns an add or delete message into an mdb_request: header, bridge device, entry record, then
// the optional nested source. It returns 0 or a negative errno, with a message for most refusals.
// Later steps rely on earlier ones, as the source check needs the protocol of an entry already
// validated.
int request_parse(net_namespace *net, nlmsghdr *nlh, mdb_request *req, netlink_ack_info *extack)
{
    memset(req, 0, sizeof(*req));
    if (nlmsg_len(nlh) < (int)sizeof(br_mdb_msg_hdr))
        return -EINVAL;
    const netlink_attribute *tb[MDBA_SET_ENTRY_ATTRS + 1] = {};
    // The outer attributes are parsed without a policy, so their lengths and the nested flag are
    // checked by hand below before the payloads are read.
    int err = __nla_parse(tb, MDBA_SET_ENTRY_ATTRS, nlmsg_attrdata(nlh, sizeof(br_mdb_msg_hdr)),
                          nlmsg_attrlen(nlh, sizeof(br_mdb_msg_hdr)), nullptr, 0, extack);
    if (err < 0)
        return err;
    const auto *h = static_cast<const br_mdb_msg_hdr *>(nlmsg_data(nlh));
    if (!h->ifindex) {
        set_msg(extack, "bridge: Invalid bridge ifindex");
        return -EINVAL;
    }
    // The lookup takes no reference; the device stays valid because these handlers run under the
    // RTNL lock.
    req->brdev = __dev_get_by_index(net, (int)h->ifindex);
    if (!req->brdev) {
        set_msg(extack, "bridge: Bridge device doesn't exist");
        return -ENODEV;
    }
    if (!netif_is_bridge_master(req->brdev)) {
        set_msg(extack, "bridge: Device is not a bridge");
        return -EOPNOTSUPP;
    }
    if (!tb[MDBA_SET_ENTRY]) {
        set_msg(extack, "bridge: Missing MDBA_SET_ENTRY attribute");
        return -EINVAL;
    }
    // The length must be exactly 28, since the copy below reads the full record and a longer
    // payload would carry fields this code does not know.
    if (nla_len(tb[MDBA_SET_ENTRY]) != (int)sizeof(br_mdb_entry_rec)) {
        set_msg(extack, "bridge: Invalid MDBA_SET_ENTRY attribute length");
        return -EINVAL;
    }
    memcpy(&req->entry, nla_data(tb[MDBA_SET_ENTRY]), sizeof(br_mdb_entry_rec));
    if (!entry_valid(&req->entry, extack))
        return -EINVAL;
    if (tb[MDBA_SET_ENTRY_ATTRS]) {
        const netlink_attribute *a = tb[MDBA_SET_ENTRY_ATTRS];
        if (!(a->type & NLA_F_NESTED)) {
            set_msg(extack, "NLA_F_NESTED is missing");
            if (extack)
                extack->bad_attr = a;
            return -EINVAL;
        }
        const netlink_attribute *etb[MDBE_ATTR_SOURCE + 1] = {};
        err = __nla_parse(etb, MDBE_ATTR_SOURCE, static_cast<const netlink_attribute *>(nla_data(a)), nla_len(a),
                          mdbe_attr_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
        if (etb[MDBE_ATTR_SOURCE] && (err = source_valid(req, etb[MDBE_ATTR_SOURCE], extack)))
            return err;
    }
    return 0;
}

// Builds the lookup key. The record is cleared first because the table hashes and compares all its
// bytes, so a leftover byte in an unused source or address part would make equal groups look
// different.
void request_key(const mdb_request *req, br_group_key *key)
{
    memset(key, 0, sizeof(*key));
    key->vid = req->entry.vid;
    key->proto = req->entry.proto;
    memcpy(key->dst, req->entry.addr, 16);
    if (req->has_src)
        memcpy(key->src, req->src, 16);
}

// Adds a membership for port p, or for the bridge itself when p is null. The caller must hold the
// multicast lock, as add_locked does, because the group list, the member list and the timers
// change together.
int entry_install(bridge_priv *br, bridge_port *p, const mdb_request *req, netlink_ack_info *extack)
{
    br_group_key key;
    request_key(req, &key);
    if (!p) {
        // Both host checks come before br_mdb_group_obtain, so a refused request does not leave a
        // new, empty group behind.
        if (req->entry.state) {
            set_msg(extack, "bridge: Flags are not allowed for host groups");
            return -EINVAL;
        }
        if (!br_group_key_is_star(&key)) {
            set_msg(extack, "bridge: Groups with sources cannot be manually host joined");
            return -EINVAL;
        }
    }
    br_mdb_group *mp = br_mdb_group_obtain(br, &key);
    if (IS_ERR(mp))
        return (int)PTR_ERR(mp);
    if (!p) {
        if (mp->host_joined) {
            set_msg(extack, "bridge: Group is already joined by host");
            return -EEXIST;
        }
        // The join is told not to notify because the next line does so itself; passing true here
        // would send the event twice. The join also arms the group timer, so a host entry added
        // this way runs out after the membership interval.
        br_mdb_host_join(mp, false);
        br_mdb_announce(br, mp, nullptr, RTM_NEWMDB);
        return 0;
    }
    br_mdb_member **pp = &mp->members;
    br_mdb_member *pg;
    for (; (pg = *pp) != nullptr; pp = &pg->next) {
        if (pg->mk.port == p) {
            set_msg(extack, "bridge: Group is already joined by port");
            return -EEXIST;
        }
        // Members are kept in descending order of port address, so the walk can stop at the first
        // lower one. With members at 0x3000 and 0x1000, a port at 0x2000 stops at 0x1000 and pp
        // then names the link between the two, where the new member goes.
        if ((unsigned long)pg->mk.port < (unsigned long)p)
            break;
    }
    // A (*, G) membership starts by excluding nothing, which means traffic from any source; an (S,
    // G) membership includes its one source.
    const u8 mode = br_group_key_is_star(&key) ? BR_MCAST_EXCLUDE : BR_MCAST_INCLUDE;
    pg = br_mdb_member_create(p, &key, *pp, req->entry.state ? MDB_PG_PERMANENT : 0, nullptr, mode, BR_RTPROT_STATIC);
    if (!pg) {
        set_msg(extack, "bridge: Couldn't allocate new port group");
        return -ENOMEM;
    }
    br_mdb_member_link(mp, pp, pg);
    // A temporary entry ages out after the membership interval unless it is refreshed. A permanent
    // one gets no timer and stays until it is removed.
    if (!req->entry.state)
        (void)mod_timer(&pg->timer, jiffies + br->mc.membership_interval);
    br_mdb_announce(br, mp, pg, RTM_NEWMDB);
    // With source filtering, (*, G) and (S, G) entries depend on each other. A new (*, G) member
    // applies exclude mode to the related entries, while a new (S, G) member looks up the (*, G)
    // entry of the same group and VLAN, if there is one, to take over its excluding ports.
    if (br_mcast_sf_enabled(br, be16_to_cpu(key.proto))) {
        if (br_group_key_is_star(&key)) {
            br_mdb_star_mode_apply(pg, BR_MCAST_EXCLUDE);
        } else {
            br_group_key star = key;
            memset(star.src, 0, sizeof(star.src));
            br_mdb_group *sp = br_mdb_lookup(br, &star);
            if (sp)
                br_mdb_sg_copy_exclude_ports(sp, pg);
        }
    }
    return 0;
}

// Removes the one membership that matches the key and the interface index. It takes the multicast
// lock itself, unlike entry_install, so it must be called without it. A missing group, a missing
// membership and a disabled port all give -EINVAL.
int entry_remove(bridge_priv *br, const mdb_request *req)
{
    if (!netif_running(br->dev) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return -EINVAL;
    br_group_key key;
    request_key(req, &key);
    int err = -EINVAL;
    br_mcast_lock_bh(br);
    br_mdb_group *mp = br_mdb_lookup(br, &key);
    if (!mp)
        goto out;
    if ((int)req->entry.ifindex == br->dev->ifindex && mp->host_joined) {
        br_mdb_host_leave(mp, false);
        br_mdb_announce(br, mp, nullptr, RTM_DELMDB);
        // With neither host nor ports left the group is of no use. Firing its timer at once leaves
        // the removal to br_mdb_group_expired instead of doing it here.
        if (!mp->members && netif_running(br->dev))
            (void)mod_timer(&mp->timer, jiffies);
        err = 0;
        goto out;
    }
    // Walks by link pointer, not by member, because br_mdb_member_remove needs the link that leads
    // to the member in order to unhook it. That call also sends the delete notification.
    for (br_mdb_member **pp = &mp->members; *pp; pp = &(*pp)->next) {
        br_mdb_member *pg = *pp;
        if (pg->mk.port->dev->ifindex != (int)req->entry.ifindex)
            continue;
        if (pg->mk.port->state == BR_STATE_DISABLED)
            goto out;
        br_mdb_member_remove(mp, pg, pp);
        err = 0;
        goto out;
    }
out:
    br_mcast_unlock_bh(br);
    return err;
}

// The port named by the entry, none for the bridge itself, or an error.
int request_port(bridge_priv *br, const mdb_request *req, bridge_port **pp, bool adding, netlink_ack_info *extack)
{
    *pp = nullptr;
    // A null port with a return of 0 stands for the bridge itself, so callers must test the return
    // value before reading the port.
    if ((int)req->entry.ifindex == br->dev->ifindex)
        return 0;
    net_device *pdev = __dev_get_by_index(dev_net(br->dev), (int)req->entry.ifindex);
    if (!pdev) {
        if (adding)
            set_msg(extack, "bridge: Port net device doesn't exist");
        return -ENODEV;
    }
    bridge_port *p = br_port_get_rtnl(pdev);
    if (!p) {
        if (adding)
            set_msg(extack, "bridge: Net device is not a bridge port");
        return -EINVAL;
    }
    // Membership of some bridge is not enough: without this test a request naming one bridge could
    // change the groups of a port that belongs to another.
    if (p->br != br) {
        if (adding)
            set_msg(extack, "bridge: Port belongs to a different bridge device");
        return -EINVAL;
    }
    if (p->state == BR_STATE_DISABLED) {
        if (adding)
            set_msg(extack, "bridge: Port is in disabled state");
        return -EINVAL;
    }
    *pp = p;
    return 0;
}

// Takes the lock for a single install, so a walk over many VLANs releases it between them and does
// not keep bottom halves off throughout.
int add_locked(bridge_priv *br, bridge_port *p, const mdb_request *req, netlink_ack_info *extack)
{
    br_mcast_lock_bh(br);
    int err = entry_install(br, p, req, extack);
    br_mcast_unlock_bh(br);
    return err;
}

int mdb_add_doit(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    mdb_request req;
    int err = request_parse(sock_net(skb->sk), nlh, &req, extack);
    if (err)
        return err;
    bridge_priv *br = static_cast<bridge_priv *>(netdev_priv(req.brdev));
    if (!netif_running(br->dev)) {
        set_msg(extack, "bridge: Bridge device is not running");
        return -EINVAL;
    }
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED)) {
        set_msg(extack, "bridge: Bridge's multicast processing is disabled");
        return -EINVAL;
    }
    bridge_port *p;
    err = request_port(br, &req, &p, true, extack);
    if (err)
        return err;
    bridge_vlan_group *vg = p ? nbp_vlan_group(p) : br_vlan_group(br);
    // While VLAN filtering is on, VLAN 0 in a request means every VLAN of the port, or of the
    // bridge for a host entry. The first error ends the walk and earlier VLANs keep their entry:
    // with VLANs 10, 20 and 30 and a failure on 20, the entry stays in 10 and 30 is not tried.
    if (br_vlan_enabled(br->dev) && vg && !req.entry.vid) {
        for (bridge_vlan *v : list_items(&vg->sorted_list, &bridge_vlan::list)) {
            req.entry.vid = v->vid;
            err = add_locked(br, p, &req, extack);
            if (err)
                break;
        }
        return err;
    }
    return add_locked(br, p, &req, extack);
}

int mdb_del_doit(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    mdb_request req;
    int err = request_parse(sock_net(skb->sk), nlh, &req, extack);
    if (err)
        return err;
    bridge_priv *br = static_cast<bridge_priv *>(netdev_priv(req.brdev));
    bridge_port *p;
    err = request_port(br, &req, &p, false, extack);
    if (err)
        return err;
    // The VLAN list comes from the port when one is named and from the bridge otherwise, the same
    // choice the add handler makes, so a delete without a VLAN covers the VLANs an add would.
    bridge_vlan_group *vg = p ? nbp_vlan_group(p) : br_vlan_group(br);
    if (br_vlan_enabled(br->dev) && vg && !req.entry.vid) {
        // Every VLAN is tried; a membership removed from any is success,
        // as an FDB delete without a VLAN answers.
        bool removed = false;
        for (bridge_vlan *v : list_items(&vg->sorted_list, &bridge_vlan::list)) {
            req.entry.vid = v->vid;
            if (!entry_remove(br, &req))
                removed = true;
        }
        return removed ? 0 : -EINVAL;
    }
    return entry_remove(br, &req);
}

// Fills one bridge's message from the saved positions; -EMSGSIZE when it
// did not all fit (positions saved).
int dump_bridge(skbuff *skb, netlink_callback *cb, bridge_priv *br)
{
    // These are references into the callback state, so assigning to them saves the position for
    // the next call. s_entry counts the groups that are finished, s_member the members already
    // sent of the group after them.
    long &s_entry = cb->args[1], &s_member = cb->args[2];
    nlmsghdr *nlh = nlmsg_put(skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_GETMDB,
                              sizeof(br_mdb_msg_hdr), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    auto *h = static_cast<br_mdb_msg_hdr *>(nlmsg_data(nlh));
    memset(h, 0, sizeof(*h));
    h->ifindex = (u32)br->dev->ifindex;
    int err = 0;
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED)) {
        netlink_attribute *db = nest_noflag(skb, MDBA_MDB);
        if (!db) {
            nlmsg_cancel(skb, nlh);
            return -EMSGSIZE;
        }
        long idx = 0;
        for (br_mdb_group *mp : list_items(&br->mc.mdb_groups, &br_mdb_group::mdb_node)) {
            if (idx < s_entry) {
                idx++;
                continue;
            }
            netlink_attribute *ent = nest_noflag(skb, MDBA_MDB_ENTRY);
            if (!ent) {
                err = -EMSGSIZE;
                break;
            }
            // The host entry goes out before the port members, so a non-zero member position means
            // an earlier message already carried it.
            if (!s_member && mp->host_joined && br_mdb_entry_fill(skb, br, mp, nullptr)) {
                nla_nest_cancel(skb, ent);
                err = -EMSGSIZE;
                break;
            }
            long midx = 0;
            for (br_mdb_member *pg = mp->members; pg; pg = pg->next, midx++) {
                if (midx < s_member)
                    continue;
                // The failed entry has cancelled itself, so the members written before it stay in
                // the message. If members 0 to 4 fit and 5 does not, s_member becomes 5 and the
                // next message opens the same group again at member 5.
                if (br_mdb_entry_fill(skb, br, mp, pg)) {
                    s_member = midx;
                    err = -EMSGSIZE;
                    break;
                }
            }
            (void)nla_nest_end(skb, ent);
            if (err)
                break;
            // Cleared once a group is complete; otherwise the next group would skip its first
            // members.
            s_member = 0;
            idx++;
        }
        s_entry = idx;
        (void)nla_nest_end(skb, db);
    }
    // Router ports come after all groups have fitted. If they do not fit, s_entry already equals
    // the number of groups, so the next call skips them all and tries just this list again.
    if (!err && br->mc.router && !list_empty(&br->mc.router_ports)) {
        netlink_attribute *rt = nest_noflag(skb, MDBA_ROUTER);
        bool fits = rt != nullptr;
        for (list_head *pos = br->mc.router_ports.next; fits && pos != &br->mc.router_ports; pos = pos->next) {
            const bridge_port *p = container_of(pos, bridge_port, mc.router_node);
            netlink_attribute *one = nest_noflag(skb, MDBA_ROUTER_PORT);
            const u32 ifindex = (u32)p->dev->ifindex;
            if (!one || skb_tailroom(skb) < 4) {
                fits = false;
                break;
            }
            // The port's index is stored raw at the start of its nest, with the timer and router
            // mode as attributes behind it, in the same style as the entry record.
            memcpy(skb_put(skb, 4), &ifindex, 4);
            if (nla_put_u32(skb, 1, (u32)br_timer_remaining(&p->mc.router_timer)) ||
                nla_put_u8(skb, 2, p->mc.router))
                fits = false;
            else
                (void)nla_nest_end(skb, one);
        }
        if (fits) {
            (void)nla_nest_end(skb, rt);
        } else {
            // The router list has no saved position of its own, so a partial list is withdrawn
            // whole and sent again from the start.
            if (rt)
                nla_nest_cancel(skb, rt);
            err = -EMSGSIZE;
        }
    }
    nlmsg_end(skb, nlh);
    return err;
}

// Walks the bridges of the namespace across as many calls as the dump needs. args[0] counts
// finished bridges, while args[1] and args[2] belong to dump_bridge for the bridge in progress.
int mdb_dumpit(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    if (cb->strict_check) {
        if (nlmsg_len(nlh) < (int)sizeof(br_mdb_msg_hdr)) {
            set_msg(cb->extack, "bridge: Invalid header for mdb dump request");
            return -EINVAL;
        }
        const auto *h = static_cast<const br_mdb_msg_hdr *>(nlmsg_data(nlh));
        if (h->ifindex) {
            set_msg(cb->extack, "bridge: Filtering by device index is not supported for mdb dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(br_mdb_msg_hdr))) {
            set_msg(cb->extack, "Invalid data after header in mdb dump request");
            return -EINVAL;
        }
    }
    net_namespace *net = sock_net(skb->sk);
    cb->seq = net->dev_base_seq;
    long idx = 0;
    const long s_idx = cb->args[0];
    rcu_read_lock();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
    {
        if (!netif_is_bridge_master(dev))
            continue;
        // Other devices are passed over before idx moves, so the saved position counts bridges and
        // not devices.
        if (idx < s_idx) {
            idx++;
            continue;
        }
        // Leaving without advancing idx makes the next call return to this bridge, where the saved
        // group and member positions take over.
        if (dump_bridge(skb, cb, static_cast<bridge_priv *>(netdev_priv(dev))))
            break;
        cb->args[1] = cb->args[2] = 0;
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    // A call that finds no bridges left adds nothing, and the resulting length of zero ends the
    // dump.
    return (int)skb->len;
}

} // namespace

void br_mdb_netlink_register()
{
    rtnl_register_builtin(AF_BRIDGE_, RTM_GETMDB, nullptr, mdb_dumpit, 0);
    rtnl_register_builtin(AF_BRIDGE_, RTM_NEWMDB, mdb_add_doit, nullptr, 0);
    rtnl_register_builtin(AF_BRIDGE_, RTM_DELMDB, mdb_del_doit, nullptr, 0);
}

void br_mdb_netlink_unregister()
{
    (void)rtnl_unregister(AF_BRIDGE_, RTM_GETMDB);
    (void)rtnl_unregister(AF_BRIDGE_, RTM_NEWMDB);
    (void)rtnl_unregister(AF_BRIDGE_, RTM_DELMDB);
}

// Any type other than RTM_NEWMDB is handled as a delete, so the caller must pass on just the add
// and delete messages.
int br_mdb_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    return nlh->nlmsg_type == RTM_NEWMDB ? mdb_add_doit(skb, nlh, extack) : mdb_del_doit(skb, nlh, extack);
}
