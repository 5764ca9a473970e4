// Neighbour entries and tables over routing netlink: replies and
// announcements, new/delete/get/dump of entries, table dump and set.
// Change requests reach here only from senders with network
// administration in the namespace (the dispatcher checks it).
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

namespace {

// Fixed 16-byte payload of NDA_CACHEINFO, filled by neigh_fill_info. The first three fields are
// ages in clock ticks, not timestamps, so the reader needs no knowledge of this machine's tick
// counter. The layout goes out byte for byte, hence the size assertion.
struct nda_cacheinfo {
    u32 ndm_confirmed;
    u32 ndm_used;
    u32 ndm_updated;
    u32 ndm_refcnt;
};
static_assert(sizeof(nda_cacheinfo) == 16);

// Header of the table messages. The family must stay the first byte, because neightbl_dump_info
// reads it as byte 0 of the payload before treating the rest as this type. A strict dump request
// must have both pads zero.
struct ndtmsg {
    u8 ndtm_family;
    u8 ndtm_pad1;
    u16 ndtm_pad2;
};
static_assert(sizeof(ndtmsg) == 4);

// Payload of NDTA_CONFIG, copied into the message as raw bytes. Two u16 and seven u32 make 4 + 28
// = 32 bytes with no hidden padding. A new field would change what readers of the message see.
struct ndt_config {
    u16 ndtc_key_len;
    u16 ndtc_entry_size;
    u32 ndtc_entries;
    u32 ndtc_last_flush;
    u32 ndtc_last_rand;
    u32 ndtc_hash_rnd;
    u32 ndtc_hash_mask;
    u32 ndtc_hash_chain_gc;
    u32 ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32);

// Payload of NDTA_STATS, eleven u64 counters. neightbl_fill_info fills it by position, so the
// order here and the initialiser there must change together.
struct ndt_stats {
    u64 ndts_allocs, ndts_destroys, ndts_hash_grows, ndts_res_failed, ndts_lookups, ndts_hits,
        ndts_rcv_probes_mcast, ndts_rcv_probes_ucast, ndts_periodic_gc_runs, ndts_forced_gc_runs,
        ndts_table_fulls;
};
static_assert(sizeof(ndt_stats) == 88);

// Attribute numbers of a table message. They travel on the wire and also index nl_neightbl_policy,
// which is written by position, so inserting a value in the middle breaks both.
enum {
    NDTA_UNSPEC,
    NDTA_NAME,
    NDTA_THRESH1,
    NDTA_THRESH2,
    NDTA_THRESH3,
    NDTA_CONFIG,
    NDTA_PARMS,
    NDTA_STATS,
    NDTA_GC_INTERVAL,
    NDTA_PAD,
    NDTA_MAX = NDTA_PAD,
};

// Attribute numbers inside the nested NDTA_PARMS block. They index nl_ntbl_parm_policy by
// position, and neightbl_set applies them in ascending order, so the numbering also decides which
// of two overlapping attributes wins.
enum {
    NDTPA_UNSPEC,
    NDTPA_IFINDEX,
    NDTPA_REFCNT,
    NDTPA_REACHABLE_TIME,
    NDTPA_BASE_REACHABLE_TIME,
    NDTPA_RETRANS_TIME,
    NDTPA_GC_STALETIME,
    NDTPA_DELAY_PROBE_TIME,
    NDTPA_QUEUE_LEN,
    NDTPA_APP_PROBES,
    NDTPA_UCAST_PROBES,
    NDTPA_MCAST_PROBES,
    NDTPA_ANYCAST_DELAY,
    NDTPA_PROXY_DELAY,
    NDTPA_PROXY_QLEN,
    NDTPA_LOCKTIME,
    NDTPA_QUEUE_LENBYTES,
    NDTPA_MCAST_REPROBES,
    NDTPA_PAD,
    NDTPA_MAX = NDTPA_PAD,
};

constexpr int RTM_NEWNEIGHTBL = 64;
constexpr int RTM_GETNEIGHTBL = 66;
constexpr int RTM_SETNEIGHTBL = 67;
constexpr u16 NLM_F_DUMP_FILTERED_FLAG = 0x20;
constexpr int AF_INET_FAMILY = 2;
constexpr int AF_INET6_FAMILY = 10;
constexpr u8 RTN_UNICAST_TYPE = 1;
// The true size of a buffer holding a full Ethernet frame's payload.
constexpr int SKB_TRUESIZE_ETH = 1962;
// The conversions below divide 1000 by this as integers, giving 10 ms per tick. A rate that does
// not divide 1000 would skew the results, and one above 1000 would make the divisor zero.
constexpr u32 TICKS_PER_SEC = 100;

// Builds one policy slot at compile time. Fields other than the type and length stay zero, and a
// length of 0 is the default for fixed-size types.
constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

// Slot 0 stands for no real attribute, so it is used to carry the table-wide strict_start_type,
// set here to NDA_NH_ID.
constexpr nla_policy nda_policy_start()
{
    nla_policy p{};
    p.strict_start_type = NDA_NH_ID;
    return p;
}

// What neightbl_set accepts, one slot per NDTA_ number. The empty slots for config and stats
// belong to attributes that are reported in dumps but not read on a set.
constinit const nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
    {},
    pol(NLA_TYPE_STRING),
    pol(NLA_TYPE_U32),
    pol(NLA_TYPE_U32),
    pol(NLA_TYPE_U32),
    {},
    pol(NLA_TYPE_NESTED),
    {},
    pol(NLA_TYPE_U64),
    {},
};

// What neightbl_set accepts inside NDTA_PARMS. Times are u64 milliseconds, while counts and
// lengths are u32; the nla_get_u64 and nla_get_u32 calls in the set loop rely on exactly this
// split.
constinit const nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
    {},
    pol(NLA_TYPE_U32), // ifindex
    {},                // refcnt
    {},                // reachable time
    pol(NLA_TYPE_U64), // base reachable
    pol(NLA_TYPE_U64), // retrans
    pol(NLA_TYPE_U64), // gc stale
    pol(NLA_TYPE_U64), // delay probe
    pol(NLA_TYPE_U32), // queue len
    pol(NLA_TYPE_U32), // app probes
    pol(NLA_TYPE_U32), // ucast probes
    pol(NLA_TYPE_U32), // mcast probes
    pol(NLA_TYPE_U64), // anycast delay
    pol(NLA_TYPE_U64), // proxy delay
    pol(NLA_TYPE_U32), // proxy qlen
    pol(NLA_TYPE_U64), // locktime
    pol(NLA_TYPE_U32), // queue len bytes
    pol(NLA_TYPE_U32), // mcast reprobes
    {},
};

u32 ticks_to_clock(u32 ticks) { return ticks; } // clock ticks are 1/100 s like jiffies
// Widens before multiplying, so a large tick count does not overflow: 3000 ticks give 30000 ms.
u64 ticks_to_msecs(u32 t) { return (u64)t * (1000 / TICKS_PER_SEC); }
// Rounds up, so a short nonzero time does not become zero ticks: 1 ms gives (1 + 9) / 10 = 1 and
// 25 ms gives 34 / 10 = 3. A quotient too large for an int is held at 0x7fffffff.
int msecs_to_ticks(u64 ms)
{
    const u64 t = (ms + (1000 / TICKS_PER_SEC) - 1) / (1000 / TICKS_PER_SEC);
    return t > 0x7fffffff ? 0x7fffffff : (int)t;
}

// Maps the two built-in families to their table slots. The result may be null, either for another
// family or when neigh_table_get has nothing in the slot.
neigh_table *neigh_find_table(int family)
{
    switch (family) {
    case AF_INET_FAMILY:
        return neigh_table_get(NEIGH_ARP_TABLE);
    case AF_INET6_FAMILY:
        return neigh_table_get(NEIGH_ND_TABLE);
    default:
        return nullptr;
    }
}

// A table for a family, also the test family's reserved slot.
neigh_table *neigh_find_table_any(int family)
{
    // The direct mapping is tried first. The scan then compares the family stored in each
    // registered table, skipping empty slots, and the first match wins.
    if (neigh_table *t = neigh_find_table(family))
        return t;
    for (int i = 0; i < NEIGH_NR_TABLES; i++) {
        neigh_table *t = neigh_table_get(i);
        if (t && t->family == family)
            return t;
    }
    return nullptr;
}

// Writes one proxy entry as a complete message. Returns 0, or -EMSGSIZE when the buffer has no
// room, in which case the half-written message is taken back and earlier messages in the buffer
// stay intact. pneigh_dump_table calls it with tbl->lock held, so it must not take that lock
// itself.
int pneigh_fill_info(skbuff *skb, pneigh_record *pn, u32 pid, u32 seq, int type, unsigned int flags,
                     neigh_table *tbl)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    // The message memory is cleared first so that the pad bytes do not carry old buffer contents
    // to the receiver.
    memset(ndm, 0, sizeof(*ndm));
    ndm->ndm_family = (u8)tbl->family;
    // NTF_PROXY is forced on whatever the record stores, since it is what tells a receiver this is
    // a proxy entry and not an ordinary one.
    ndm->ndm_flags = pn->flags | NTF_PROXY;
    ndm->ndm_type = RTN_UNICAST_TYPE;
    // A proxy entry may belong to no device, and is then reported with index 0, the same value a
    // request uses to say "no device".
    ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
    ndm->ndm_state = NUD_NONE;
    if (nla_put(skb, NDA_DST, (int)tbl->key_len, pn->key))
        goto nla_put_failure;
    if (pn->protocol && nla_put_u8(skb, NDA_PROTOCOL, pn->protocol))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Resolves an index within the sender's namespace. Index 0 succeeds with *devp null, so a true
// result does not promise a device, and callers that need one must test for it. False means a
// nonzero index matched nothing.
bool neigh_capable_dev(net_namespace *net, int ifindex, net_device **devp)
{
    *devp = nullptr;
    if (!ifindex)
        return true;
    *devp = __dev_get_by_index(net, ifindex);
    return *devp != nullptr;
}

// Creates or changes an entry. The request is fully checked first, then it splits: a proxy request
// is finished by pneigh_lookup and returns early, while an ordinary one finds or creates the
// neighbour and lets __neigh_update apply the state and link address. The caller must hold the
// RTNL lock.
int neigh_add(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    // Starts from full permission to override. This is narrowed further down when the entry
    // already exists and the request does not ask for replacement.
    u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    net_namespace *net = sock_net(skb->sk);
    const netlink_attribute *tb[NDA_MAX + 1];
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(ndmsg)) {
        extack->msg = "Invalid header length";
        return -EINVAL;
    }
    int err = nla_parse_deprecated(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                                   nda_policy, extack);
    if (err < 0)
        return err;
    if (!tb[NDA_DST]) {
        extack->msg = "Network address not specified";
        return -EINVAL;
    }
    const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
    u8 ndm_flags = ndm->ndm_flags;
    net_device *dev;
    if (!neigh_capable_dev(net, ndm->ndm_ifindex, &dev))
        return -ENODEV;
    // The link address is later passed on as a bare pointer without its length, so it must hold at
    // least addr_len bytes here. Longer attributes are accepted; for a 6-byte device address, 5
    // bytes fail and 8 pass.
    if (dev && tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len) {
        extack->msg = "Invalid link address";
        return -EINVAL;
    }
    neigh_table *tbl = neigh_find_table_any(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    // The key is also passed without a length, so a short one must stop here before a lookup reads
    // key_len bytes from it.
    if (nla_len(tb[NDA_DST]) < (int)tbl->key_len) {
        extack->msg = "Invalid network address";
        return -EINVAL;
    }
    const void *dst = nla_data(tb[NDA_DST]);
    const u8 *lladdr = tb[NDA_LLADDR] ? static_cast<const u8 *>(nla_data(tb[NDA_LLADDR])) : nullptr;
    const u8 protocol = tb[NDA_PROTOCOL] ? nla_get_u8(tb[NDA_PROTOCOL]) : 0;

    if (ndm_flags & NTF_PROXY) {
        // The last argument asks for the record to be created when it is missing, so add and
        // change are one path for proxies. The create, exclusive and replace flags of the request
        // are not looked at here.
        pneigh_record *pn = pneigh_lookup(tbl, net, dst, dev, 1);
        if (!pn)
            return -ENOBUFS;
        pn->flags = ndm_flags;
        // A protocol of 0 means none was given, and an earlier recorded value is then kept.
        if (protocol)
            pn->protocol = protocol;
        return 0;
    }
    // Checked after the proxy branch because a proxy entry may go without a device, whereas an
    // ordinary neighbour is keyed by address and device together.
    if (!dev) {
        extack->msg = "Device not specified";
        return -EINVAL;
    }
    // Optional hook by which a table can refuse entries on a given device. It runs before the
    // lookup, so there is no reference to drop on refusal.
    if (tbl->allow_add && !tbl->allow_add(dev, extack))
        return -EINVAL;

    // A successful lookup returns a reference, which each later return must release. A null result
    // leads to creation if the request allows it.
    neighbour *neigh = neigh_lookup(tbl, dst, dev);
    bool created = false;
    if (!neigh) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        // Worked out from the request rather than from the entry, because the new entry receives
        // its requested state only later, in __neigh_update.
        const bool exempt = (ndm->ndm_state & NUD_PERMANENT) || (ndm_flags & NTF_EXT_LEARNED);
        neigh = ___neigh_create(tbl, dst, dev, ndm_flags & NTF_EXT_LEARNED, exempt, true);
        // Creation reports failure as an error encoded in the pointer, not as null, so a null test
        // would let a bad pointer through.
        if (IS_ERR(neigh))
            return (int)PTR_ERR(neigh);
        created = true;
    } else {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(neigh);
            return -EEXIST;
        }
        // Without NLM_F_REPLACE an existing entry may still be updated, but without the right to
        // override its link address or router flag. A freshly created entry keeps the override
        // flags.
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
            flags &= ~(NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
    }
    if (protocol)
        neigh->protocol = protocol;
    if (ndm_flags & NTF_EXT_LEARNED)
        flags |= NEIGH_UPDATE_F_EXT_LEARNED;
    if (ndm_flags & NTF_ROUTER)
        flags |= NEIGH_UPDATE_F_ISROUTER;
    if (ndm_flags & NTF_USE)
        flags |= NEIGH_UPDATE_F_USE;
    // Applies everything at once and passes the sender's port id along. The extack lets it explain
    // a refusal.
    err = __neigh_update(neigh, lladdr, (u8)ndm->ndm_state, flags, netlink_cb(skb)->portid, extack);
    if (err && created) {
        // A refused request leaves no entry behind: take back the one made
        // for it (a valid state without a link address, say).
        local_bh_disable();
        spin_lock(&tbl->lock);
        // The caller's reference is dropped before the entry is unlinked, yet neigh_remove_one
        // still uses the pointer. Both steps therefore belong inside one hold of tbl->lock.
        neigh_release(neigh);
        (void)neigh_remove_one(neigh, tbl);
        spin_unlock(&tbl->lock);
        local_bh_enable();
        return err;
    }
    // A request flagged for use also triggers the entry as if traffic needed it. This comes after
    // the update so that it acts on the new state, and its own result does not turn a successful
    // request into an error.
    if (!err && (ndm_flags & NTF_USE)) {
        (void)neigh_event_send(neigh, nullptr);
        err = 0;
    }
    neigh_release(neigh);
    return err;
}

// Deletes a proxy entry directly, or an ordinary one in two steps: mark it failed, then unlink it
// from the table. The RTNL lock must be held.
int neigh_delete(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(skb->sk);
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(ndmsg))
        return -EINVAL;
    // Just the address matters here, so the attributes are searched for it instead of being parsed
    // against nda_policy. The length check further down is what makes the key usable.
    const netlink_attribute *dst_attr =
        nla_find(nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)), NDA_DST);
    if (!dst_attr) {
        extack->msg = "Network address not specified";
        return -EINVAL;
    }
    const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
    net_device *dev;
    if (!neigh_capable_dev(net, ndm->ndm_ifindex, &dev))
        return -ENODEV;
    neigh_table *tbl = neigh_find_table_any(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(dst_attr) < (int)tbl->key_len) {
        extack->msg = "Invalid network address";
        return -EINVAL;
    }
    // Proxy deletion comes before the device test, since dev may be null for a proxy entry.
    if (ndm->ndm_flags & NTF_PROXY)
        return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
    if (!dev)
        return -EINVAL;
    neighbour *neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
    if (!neigh)
        return -ENOENT;
    // Moves the entry to NUD_FAILED with administrative override before unlinking, so that even a
    // permanent entry can be taken down. The result is kept and returned, but removal is attempted
    // whatever it is.
    const int err = __neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
                                   netlink_cb(skb)->portid, extack);
    local_bh_disable();
    spin_lock(&tbl->lock);
    // Same order as the rollback in neigh_add: release, then remove, with tbl->lock held across
    // both because the pointer is still in use.
    neigh_release(neigh);
    (void)neigh_remove_one(neigh, tbl);
    spin_unlock(&tbl->lock);
    local_bh_enable();
    return err;
}

// Answers a request for one entry with one unicast message. Unlike add and delete it is strict:
// unused header fields must be zero, the address must have exactly the table's key length, and an
// attribute other than NDA_DST is refused.
int neigh_get(skbuff *in_skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(in_skb->sk);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndmsg))) {
        extack->msg = "Invalid header for neighbor get request";
        return -EINVAL;
    }
    const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
        extack->msg = "Invalid values in header for neighbor get request";
        return -EINVAL;
    }
    if (ndm->ndm_flags & ~NTF_PROXY) {
        extack->msg = "Invalid flags in header for neighbor get request";
        return -EINVAL;
    }
    const netlink_attribute *tb[NDA_MAX + 1];
    int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                          nda_policy, NLV_STRICT, extack);
    if (err < 0)
        return err;
    neigh_table *tbl = neigh_find_table_any(ndm->ndm_family);
    if (!tbl) {
        extack->msg = "Unsupported family in header for neighbor get request";
        return -EAFNOSUPPORT;
    }
    // Runs after the table is known, because the exact length test needs its key_len. A missing
    // address passes this loop and is caught below.
    for (int i = 0; i <= NDA_MAX; ++i) {
        if (!tb[i])
            continue;
        if (i != NDA_DST) {
            extack->msg = "Unsupported attribute in neighbor get request";
            return -EINVAL;
        }
        if (nla_len(tb[i]) != (int)tbl->key_len) {
            extack->msg = "Invalid network address in neighbor get request";
            return -EINVAL;
        }
    }
    net_device *dev = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev) {
            extack->msg = "Unknown device ifindex";
            return -ENODEV;
        }
    }
    if (!tb[NDA_DST]) {
        extack->msg = "Network address not specified";
        return -EINVAL;
    }
    const void *dst = nla_data(tb[NDA_DST]);
    const u32 pid = netlink_cb(in_skb)->portid;
    skbuff *skb;
    if (ndm->ndm_flags & NTF_PROXY) {
        // The final 0 makes this a pure lookup, so asking about a missing proxy entry does not
        // create it.
        pneigh_record *pn = pneigh_lookup(tbl, net, dst, dev, 0);
        if (!pn) {
            extack->msg = "Proxy neighbour entry not found";
            return -ENOENT;
        }
        skb = nlmsg_new(PNEIGH_NLMSG_SIZE, GFP_KERNEL);
        if (!skb)
            return -ENOBUFS;
        err = pneigh_fill_info(skb, pn, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0, tbl);
    } else {
        // An ordinary entry cannot be looked up without its device, while the proxy branch above
        // accepts a null one.
        if (!dev) {
            extack->msg = "No device specified";
            return -EINVAL;
        }
        neighbour *neigh = neigh_lookup(tbl, dst, dev);
        if (!neigh) {
            extack->msg = "Neighbour entry not found";
            return -ENOENT;
        }
        skb = nlmsg_new(NEIGH_NLMSG_SIZE, GFP_KERNEL);
        if (!skb) {
            neigh_release(neigh);
            return -ENOBUFS;
        }
        err = neigh_fill_info(skb, neigh, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0);
        // Released before err is examined, so the success and failure paths both drop the lookup
        // reference. The message already holds copies of the data.
        neigh_release(neigh);
    }
    if (err) {
        // The buffer is freed here only when it was not sent. After rtnl_unicast it is no longer
        // this function's to free.
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, pid);
}

// Filters requested for a dump. Zero in a field means no filter on it, which works because 0 is
// not used as a device index.
struct neigh_dump_filter {
    int master_idx;
    int dev_idx;
};

// True means skip the entry. With a filter set, an entry without a device, or whose device has no
// master, is skipped too.
bool neigh_master_filtered(net_device *dev, int master_idx)
{
    if (!master_idx)
        return false;
    net_device *master = dev ? netdev_master_upper_dev_get_rcu(dev) : nullptr;
    return !master || master->ifindex != master_idx;
}

// True means skip the entry. A proxy entry without a device does not match a nonzero index.
bool neigh_ifindex_filtered(net_device *dev, int filter_idx)
{
    return filter_idx && (!dev || dev->ifindex != filter_idx);
}

// Reads the filters out of a dump request. In strict mode a malformed or unsupported field fails
// the dump. Otherwise a short header or bad attributes yield 0 with the filter left empty, so
// older, looser senders get an unfiltered dump rather than an error.
int neigh_valid_dump_req(const nlmsghdr *nlh, bool strict_check, neigh_dump_filter *filter,
                         netlink_ack_info *extack)
{
    const netlink_attribute *tb[NDA_MAX + 1] = {};
    if (strict_check) {
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndmsg))) {
            extack->msg = "Invalid header for neighbor dump request";
            return -EINVAL;
        }
        const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
        // The device index in the header must be zero in strict mode; a device filter is given
        // through the NDA_IFINDEX attribute instead.
        if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_ifindex || ndm->ndm_state || ndm->ndm_type) {
            extack->msg = "Invalid values in header for neighbor dump request";
            return -EINVAL;
        }
        if (ndm->ndm_flags & ~NTF_PROXY) {
            extack->msg = "Invalid flags in header for neighbor dump request";
            return -EINVAL;
        }
        const int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)),
                                    nlmsg_attrlen(nlh, sizeof(ndmsg)), nda_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
    } else {
        if (nlmsg_len(nlh) < (int)sizeof(ndmsg)) {
            extack->msg = "Invalid header length";
            return 0;
        }
        if (__nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                        nda_policy, 0, extack) < 0)
            return 0;
    }
    for (int i = 0; i <= NDA_MAX; ++i) {
        if (!tb[i])
            continue;
        switch (i) {
        case NDA_IFINDEX:
            filter->dev_idx = (int)nla_get_u32(tb[i]);
            break;
        case NDA_MASTER:
            filter->master_idx = (int)nla_get_u32(tb[i]);
            break;
        // Outside strict mode unknown attributes are ignored, and the filters found so far still
        // apply.
        default:
            if (strict_check) {
                extack->msg = "Unsupported attribute in neighbor dump request";
                return -EINVAL;
            }
        }
    }
    return 0;
}

// cb->args: 0 table index, 1 bucket, 2 index in the bucket (entries and
// proxy entries alike).
int neigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_callback *cb, const neigh_dump_filter *filter)
{
    net_namespace *net = sock_net(skb->sk);
    unsigned int flags = NLM_F_MULTI;
    // Tells the receiver that filtering took place, so it can distinguish a filtered list from a
    // full one.
    if (filter->dev_idx || filter->master_idx)
        flags |= NLM_F_DUMP_FILTERED_FLAG;
    const long s_h = cb->args[1];
    // s_idx counts every entry in the bucket, including those of other namespaces and those
    // filtered out. If the buffer fills at bucket 5, index 2, the next call skips indexes 0 and 1
    // there and starts with index 2.
    long s_idx = cb->args[2], idx = 0;
    int rc = 0;
    rcu_read_lock();
    local_bh_disable();
    neigh_hash_table *nht = tbl->nht;
    long h;
    for (h = s_h; h < (1l << nht->hash_shift); h++) {
        // The saved index applies to the first bucket alone. Without the reset, later buckets
        // would lose their leading entries.
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (neighbour *n = nht->hash_buckets[h]; n; n = n->next, idx++) {
            if (idx < s_idx || dev_net(n->dev) != net)
                continue;
            if (neigh_ifindex_filtered(n->dev, filter->dev_idx) || neigh_master_filtered(n->dev, filter->master_idx))
                continue;
            if (neigh_fill_info(skb, n, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags) < 0) {
                // The entry that did not fit is not counted as done: h and idx still point at it
                // when they are saved, so the next call sends it first.
                rc = -1;
                goto out;
            }
        }
    }
    rc = (int)skb->len;
out:
    local_bh_enable();
    rcu_read_unlock();
    // On full completion h equals the bucket count, 8 for a hash_shift of 3, so a repeated call on
    // the same table would find nothing left.
    cb->args[1] = h;
    cb->args[2] = idx;
    return rc;
}

// Proxy counterpart of neigh_dump_table with the same resume scheme, but it keeps its bucket and
// index in args[3] and args[4]. It holds tbl->lock for the walk, so nothing called in the loop may
// take that lock or sleep.
int pneigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_callback *cb, const neigh_dump_filter *filter)
{
    net_namespace *net = sock_net(skb->sk);
    unsigned int flags = NLM_F_MULTI;
    if (filter->dev_idx || filter->master_idx)
        flags |= NLM_F_DUMP_FILTERED_FLAG;
    const long s_h = cb->args[3];
    long s_idx = cb->args[4], idx = 0;
    int rc = 0;
    local_bh_disable();
    spin_lock(&tbl->lock);
    long h;
    // The bound is inclusive because PNEIGH_HASHMASK is the highest bucket number, not the number
    // of buckets.
    for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (pneigh_record *n = tbl->phash_buckets[h]; n; n = n->next, idx++) {
            if (idx < s_idx || n->net != net)
                continue;
            if (neigh_ifindex_filtered(n->dev, filter->dev_idx) || neigh_master_filtered(n->dev, filter->master_idx))
                continue;
            if (pneigh_fill_info(skb, n, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags,
                                 tbl) < 0) {
                rc = -1;
                goto out;
            }
        }
    }
    rc = (int)skb->len;
out:
    spin_unlock(&tbl->lock);
    local_bh_enable();
    cb->args[3] = h;
    cb->args[4] = idx;
    return rc;
}

// Dump callback, called repeatedly until it adds nothing more. It walks the tables, hands each
// matching one to the entry or proxy dumper, and stores its place in cb->args between calls.
// Family 0 selects every table.
int neigh_dump_info(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    neigh_dump_filter filter = {};
    const int family = ((const u8 *)nlmsg_data(nlh))[0];
    bool proxy = false;
    // The flags must equal NTF_PROXY exactly; with another bit set, ordinary entries are dumped.
    // The length test comes first so that the flags are not read from a header that is too short.
    if (nlmsg_len(nlh) >= (int)sizeof(ndmsg) && static_cast<const ndmsg *>(nlmsg_data(nlh))->ndm_flags == NTF_PROXY)
        proxy = true;
    const int err = neigh_valid_dump_req(nlh, cb->strict_check, &filter, cb->extack);
    if (err < 0 && cb->strict_check)
        return err;
    const int s_t = (int)cb->args[0];
    int t, rc = 0;
    for (t = 0; t < NEIGH_NR_TABLES; t++) {
        neigh_table *tbl = neigh_table_get(t);
        if (!tbl)
            continue;
        if (t < s_t || (family && tbl->family != family))
            continue;
        // Clears the position left by the previous table but keeps args[0]. Otherwise a table that
        // ended with args[1] = 8 would make the next one start at bucket 8 and omit the earlier
        // ones.
        if (t > s_t)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        rc = proxy ? pneigh_dump_table(tbl, skb, cb, &filter) : neigh_dump_table(tbl, skb, cb, &filter);
        // A negative result means the buffer is full, not that the dump failed. The loop stops
        // with t at the unfinished table, and what was already written is still delivered.
        if (rc < 0)
            break;
    }
    // After the last table t equals NEIGH_NR_TABLES, so the next call passes over each slot and
    // adds nothing.
    cb->args[0] = t;
    return (int)skb->len;
}

// Adds the nested parameter block for one parameter set. If an attribute does not fit, the whole
// nest is removed, so a partial block is not sent. Both callers hold tbl->lock.
int neightbl_fill_parms(skbuff *skb, neigh_parms *parms)
{
    netlink_attribute *nest = nla_nest_start(skb, NDTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    // The device index is left out for a set without a device, which marks the table's defaults.
    // The queue limit is stored in bytes and reported twice: 5000 bytes also appear as 5000 / 1962
    // = 2 packets.
    if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex)) ||
        nla_put_u32(skb, NDTPA_REFCNT, refcount_read(&parms->refcnt)) ||
        nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, (u32)NEIGH_VAR(parms, QUEUE_LEN_BYTES)) ||
        nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)(NEIGH_VAR(parms, QUEUE_LEN_BYTES) / SKB_TRUESIZE_ETH)) ||
        nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)NEIGH_VAR(parms, PROXY_QLEN)) ||
        nla_put_u32(skb, NDTPA_APP_PROBES, (u32)NEIGH_VAR(parms, APP_PROBES)) ||
        nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)NEIGH_VAR(parms, UCAST_PROBES)) ||
        nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)NEIGH_VAR(parms, MCAST_PROBES)) ||
        nla_put_u32(skb, NDTPA_MCAST_REPROBES, (u32)NEIGH_VAR(parms, MCAST_REPROBES)) ||
        nla_put_u64_64bit(skb, NDTPA_REACHABLE_TIME, ticks_to_msecs((u32)parms->reachable_time), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_BASE_REACHABLE_TIME, ticks_to_msecs((u32)NEIGH_VAR(parms, BASE_REACHABLE_TIME)),
                          NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_GC_STALETIME, ticks_to_msecs((u32)NEIGH_VAR(parms, GC_STALETIME)), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_DELAY_PROBE_TIME, ticks_to_msecs((u32)NEIGH_VAR(parms, DELAY_PROBE_TIME)),
                          NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_RETRANS_TIME, ticks_to_msecs((u32)NEIGH_VAR(parms, RETRANS_TIME)), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_ANYCAST_DELAY, ticks_to_msecs((u32)NEIGH_VAR(parms, ANYCAST_DELAY)), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_PROXY_DELAY, ticks_to_msecs((u32)NEIGH_VAR(parms, PROXY_DELAY)), NDTPA_PAD) ||
        nla_put_u64_64bit(skb, NDTPA_LOCKTIME, ticks_to_msecs((u32)NEIGH_VAR(parms, LOCKTIME)), NDTPA_PAD)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    return nla_nest_end(skb, nest);
}

// Describes one whole table: name, thresholds, configuration, counters and its default parameters.
// tbl->lock is held while the values are gathered, and each jump to nla_put_failure must happen
// with it held, because that label unlocks.
int neightbl_fill_info(skbuff *skb, neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndtmsgp = static_cast<ndtmsg *>(nlmsg_data(nlh));
    local_bh_disable();
    spin_lock(&tbl->lock);
    *ndtmsgp = {};
    ndtmsgp->ndtm_family = (u8)tbl->family;
    // The length includes the terminating zero, so the receiver gets a complete C string.
    if (nla_put(skb, NDTA_NAME, (int)strlen(tbl->id) + 1, tbl->id) ||
        nla_put_u64_64bit(skb, NDTA_GC_INTERVAL, ticks_to_msecs((u32)tbl->gc_interval), NDTA_PAD) ||
        nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) || nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
        nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3))
        goto nla_put_failure;
    {
        // These variables sit in their own block because C++ forbids the jump above from passing
        // their initialisers within one scope. Unsigned subtraction keeps the ages right when the
        // tick counter wraps: now = 5 and last_flush = 4294967290 give 11.
        const u32 now = jiffies;
        const u32 flush_delta = now - tbl->last_flush;
        const u32 rand_delta = now - tbl->last_rand;
        const neigh_hash_table *nht = tbl->nht;
        ndt_config ndc = {
            .ndtc_key_len = (u16)tbl->key_len,
            .ndtc_entry_size = (u16)tbl->entry_size,
            .ndtc_entries = (u32)atomic_read(&tbl->entries),
            .ndtc_last_flush = (u32)ticks_to_msecs(flush_delta),
            .ndtc_last_rand = (u32)ticks_to_msecs(rand_delta),
            .ndtc_hash_rnd = nht->hash_rnd[0],
            .ndtc_hash_mask = (1u << nht->hash_shift) - 1,
            .ndtc_hash_chain_gc = 0,
            .ndtc_proxy_qlen = skb_queue_len(&tbl->proxy_queue),
        };
        if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
            goto nla_put_failure;
        const neigh_statistics *st = tbl->stats;
        ndt_stats ndst = {st->allocs,           st->destroys,         st->hash_grows,      st->res_failed,
                          st->lookups,          st->hits,             st->rcv_probes_mcast, st->rcv_probes_ucast,
                          st->periodic_gc_runs, st->forced_gc_runs,   st->table_fulls};
        if (nla_put_64bit(skb, NDTA_STATS, sizeof(ndst), &ndst, NDTA_PAD))
            goto nla_put_failure;
    }
    if (neightbl_fill_parms(skb, &tbl->parms) < 0)
        goto nla_put_failure;
    spin_unlock(&tbl->lock);
    local_bh_enable();
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    spin_unlock(&tbl->lock);
    local_bh_enable();
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Describes one further parameter set of a table. The message type is the same as in
// neightbl_fill_info, but it carries just the name and the parameter block, so the receiver tells
// the two apart by the attributes present.
int neightbl_fill_param_info(skbuff *skb, neigh_table *tbl, neigh_parms *parms, u32 pid, u32 seq, int type,
                             unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndtmsgp = static_cast<ndtmsg *>(nlmsg_data(nlh));
    local_bh_disable();
    spin_lock(&tbl->lock);
    *ndtmsgp = {};
    ndtmsgp->ndtm_family = (u8)tbl->family;
    if (nla_put(skb, NDTA_NAME, (int)strlen(tbl->id) + 1, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
        spin_unlock(&tbl->lock);
        local_bh_enable();
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    spin_unlock(&tbl->lock);
    local_bh_enable();
    nlmsg_end(skb, nlh);
    return 0;
}

// Finds a parameter set by device index within a namespace. Index 0 selects the set without a
// device, and that one is found only from init_net, which keeps other namespaces from changing
// table-wide defaults. The caller in this code holds tbl->lock. Returns null when nothing matches.
neigh_parms *lookup_neigh_parms(neigh_table *tbl, net_namespace *net, int ifindex)
{
    neigh_parms *p;
    list_for_each_entry(p, &tbl->parms_list, list)
    {
        if ((p->dev && p->dev->ifindex == ifindex && p->net == net) || (!p->dev && !ifindex && net == &init_net))
            return p;
    }
    return nullptr;
}

// Dump callback for tables: a table's own message comes first, followed by one for each further
// parameter set of the requesting namespace. Strict mode accepts nothing beyond a header with zero
// pads.
int neightbl_dump_info(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net_namespace *net = sock_net(skb->sk);
    netlink_ack_info *extack = cb->extack;
    if (cb->strict_check) {
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndtmsg))) {
            extack->msg = "Invalid header for neighbor table dump request";
            return -EINVAL;
        }
        const auto *ndtm = static_cast<const ndtmsg *>(nlmsg_data(nlh));
        if (ndtm->ndtm_pad1 || ndtm->ndtm_pad2) {
            extack->msg = "Invalid values in header for neighbor table dump request";
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(ndtmsg))) {
            extack->msg = "Invalid data after header in neighbor table dump request";
            return -EINVAL;
        }
    }
    const int family = ((const u8 *)nlmsg_data(nlh))[0];
    const int tbl_skip = (int)cb->args[0];
    const int neigh_skip = (int)cb->args[1];
    int tidx, nidx = 0;
    for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
        neigh_table *tbl = neigh_table_get(tidx);
        if (!tbl)
            continue;
        if (tidx < tbl_skip || (family && tbl->family != family))
            continue;
        if (neightbl_fill_info(skb, tbl, netlink_cb(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) <
            0)
            break;
        nidx = 0;
        neigh_parms *p;
        list_for_each_entry(p, &tbl->parms_list, list)
        {
            // The table's built-in set has already gone out inside neightbl_fill_info. Sets
            // skipped here do not advance nidx, so it counts positions among this namespace's
            // sets.
            if (p == &tbl->parms || p->net != net)
                continue;
            if (nidx < neigh_skip) {
                nidx++;
                continue;
            }
            if (neightbl_fill_param_info(skb, tbl, p, netlink_cb(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                                         NLM_F_MULTI) < 0)
                goto out;
            nidx++;
        }
    }
out:
    cb->args[0] = tidx;
    cb->args[1] = nidx;
    return (int)skb->len;
}

// Changes a table chosen by name. Parameters of one set are applied first, then the table-wide
// thresholds and collection interval, all under tbl->lock, so a table dump, which takes the same
// lock, does not see a set loop half done.
int neightbl_set(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(skb->sk);
    const netlink_attribute *tb[NDTA_MAX + 1];
    if (nlmsg_len(nlh) < (int)sizeof(ndtmsg)) {
        extack->msg = "Invalid header length";
        return -EINVAL;
    }
    int err = nla_parse_deprecated(tb, NDTA_MAX, nlmsg_attrdata(nlh, sizeof(ndtmsg)),
                                   nlmsg_attrlen(nlh, sizeof(ndtmsg)), nl_neightbl_policy, extack);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    const auto *ndtmsgp = static_cast<const ndtmsg *>(nlmsg_data(nlh));
    neigh_table *tbl = nullptr;
    for (int tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
        neigh_table *t = neigh_table_get(tidx);
        if (!t)
            continue;
        // Family 0 matches any table, leaving the name to decide. A nonzero family must match as
        // well.
        if (ndtmsgp->ndtm_family && t->family != ndtmsgp->ndtm_family)
            continue;
        if (nla_strcmp(tb[NDTA_NAME], t->id) == 0) {
            tbl = t;
            break;
        }
    }
    if (!tbl)
        return -ENOENT;

    local_bh_disable();
    spin_lock(&tbl->lock);
    if (tb[NDTA_PARMS]) {
        const netlink_attribute *tbp[NDTPA_MAX + 1];
        // Parsed with the lock already held; from here on errors must leave through
        // errout_tbl_lock, not by a plain return.
        err = nla_parse_deprecated(tbp, NDTPA_MAX, static_cast<const netlink_attribute *>(nla_data(tb[NDTA_PARMS])),
                                   nla_len(tb[NDTA_PARMS]), nl_ntbl_parm_policy, extack);
        if (err < 0)
            goto errout_tbl_lock;
        // With no index given, 0 selects the defaults, which lookup_neigh_parms yields only to
        // init_net. Other senders get -ENOENT unless they name a device of their own.
        const int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
        neigh_parms *p = lookup_neigh_parms(tbl, net, ifindex);
        if (!p) {
            err = -ENOENT;
            goto errout_tbl_lock;
        }
        // Attributes are applied in numeric order, not in message order. NDTPA_QUEUE_LEN is 8 and
        // NDTPA_QUEUE_LENBYTES is 16, so when both are present the byte value is written last and
        // stays.
        for (int i = 1; i <= NDTPA_MAX; i++) {
            if (!tbp[i])
                continue;
            switch (i) {
            case NDTPA_QUEUE_LEN:
                // The limit is kept in bytes, so a packet count is scaled by the size of a full
                // frame: 3 packets become 5886 bytes.
                NEIGH_VAR_SET(p, QUEUE_LEN_BYTES, (int)(nla_get_u32(tbp[i]) * SKB_TRUESIZE_ETH));
                break;
            case NDTPA_QUEUE_LENBYTES:
                NEIGH_VAR_SET(p, QUEUE_LEN_BYTES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_PROXY_QLEN:
                NEIGH_VAR_SET(p, PROXY_QLEN, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_APP_PROBES:
                NEIGH_VAR_SET(p, APP_PROBES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_UCAST_PROBES:
                NEIGH_VAR_SET(p, UCAST_PROBES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_MCAST_PROBES:
                NEIGH_VAR_SET(p, MCAST_PROBES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_MCAST_REPROBES:
                NEIGH_VAR_SET(p, MCAST_REPROBES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_BASE_REACHABLE_TIME:
                NEIGH_VAR_SET(p, BASE_REACHABLE_TIME, msecs_to_ticks(nla_get_u64(tbp[i])));
                // The working reachable time is derived from the base, so it is recomputed at
                // once; setting the base alone would leave the old value in use.
                p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
                break;
            case NDTPA_GC_STALETIME:
                NEIGH_VAR_SET(p, GC_STALETIME, msecs_to_ticks(nla_get_u64(tbp[i])));
                break;
            case NDTPA_DELAY_PROBE_TIME:
                NEIGH_VAR_SET(p, DELAY_PROBE_TIME, msecs_to_ticks(nla_get_u64(tbp[i])));
                // Listeners are told after the new value is stored, so they can read it from p.
                // They run with tbl->lock held and bottom halves off, and therefore must not
                // sleep.
                call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
                break;
            case NDTPA_RETRANS_TIME:
                NEIGH_VAR_SET(p, RETRANS_TIME, msecs_to_ticks(nla_get_u64(tbp[i])));
                break;
            case NDTPA_ANYCAST_DELAY:
                NEIGH_VAR_SET(p, ANYCAST_DELAY, msecs_to_ticks(nla_get_u64(tbp[i])));
                break;
            case NDTPA_PROXY_DELAY:
                NEIGH_VAR_SET(p, PROXY_DELAY, msecs_to_ticks(nla_get_u64(tbp[i])));
                break;
            case NDTPA_LOCKTIME:
                NEIGH_VAR_SET(p, LOCKTIME, msecs_to_ticks(nla_get_u64(tbp[i])));
                break;
            // Reached by the index, already used for the lookup, and by attributes that are only
            // reported, such as the reference count and the current reachable time.
            default:
                break;
            }
        }
    }
    // Preset as the answer for a sender outside init_net that tries to change table-wide values.
    // Those are shared by all namespaces, unlike the per-device parameters above.
    err = -ENOENT;
    if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) && net != &init_net)
        goto errout_tbl_lock;
    if (tb[NDTA_THRESH1])
        tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
    if (tb[NDTA_THRESH2])
        tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
    if (tb[NDTA_THRESH3])
        tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
    // Arrives in milliseconds and is stored in ticks, the reverse of the conversion in
    // neightbl_fill_info.
    if (tb[NDTA_GC_INTERVAL])
        tbl->gc_interval = msecs_to_ticks(nla_get_u64(tb[NDTA_GC_INTERVAL]));
    err = 0;
errout_tbl_lock:
    spin_unlock(&tbl->lock);
    local_bh_enable();
    return err;
}

} // namespace

// Attribute policy for neighbour messages, indexed by NDA_ number, so the order of the rows
// matters. For the two addresses the length is an upper bound; the handlers compare against the
// real key and device address lengths themselves. It has external linkage, unlike the table
// policies above.
constinit const nla_policy nda_policy[NDA_MAX + 1] = {
    nda_policy_start(),
    pol(NLA_TYPE_BINARY, MAX_ADDR_BYTES), // dst
    pol(NLA_TYPE_BINARY, MAX_ADDR_BYTES), // lladdr
    pol(NLA_TYPE_UNSPEC, sizeof(nda_cacheinfo)),
    pol(NLA_TYPE_U32),                    // probes
    pol(NLA_TYPE_U16),                    // vlan
    pol(NLA_TYPE_U16),                    // port
    pol(NLA_TYPE_U32),                    // vni
    pol(NLA_TYPE_U32),                    // ifindex
    pol(NLA_TYPE_U32),                    // master
    {},                                   // link netnsid
    {},                                   // src vni
    pol(NLA_TYPE_U8),                     // protocol
    pol(NLA_TYPE_U32),                    // nh id
    pol(NLA_TYPE_NESTED),                 // fdb ext attrs
};

// Writes one neighbour as a complete message, for replies and dumps alike. It takes n->lock
// itself, so the caller must not hold it, but must keep the entry alive. On lack of room the
// partial message is removed and -EMSGSIZE returned.
int neigh_fill_info(skbuff *skb, neighbour *n, u32 pid, u32 seq, int type, unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    memset(ndm, 0, sizeof(*ndm));
    // The family comes from the entry's operations when it has them and otherwise from its table.
    ndm->ndm_family = (u8)(n->ops ? n->ops->family : n->tbl->family);
    ndm->ndm_flags = n->flags;
    ndm->ndm_type = n->type;
    ndm->ndm_ifindex = n->dev->ifindex;
    if (nla_put(skb, NDA_DST, (int)n->tbl->key_len, n->primary_key))
        goto nla_put_failure;
    {
        local_bh_disable();
        spin_lock(&n->lock);
        // State, link address and ages are read under one hold of n->lock, so they describe the
        // same moment. The address is included only in a valid state, since otherwise there is
        // none to report.
        ndm->ndm_state = n->nud_state;
        if (n->nud_state & NUD_VALID) {
            char haddr[MAX_ADDR_BYTES];
            neigh_ha_snapshot(haddr, n, n->dev);
            if (nla_put(skb, NDA_LLADDR, n->dev->addr_len, haddr) < 0) {
                // Unlocks by hand because the shared failure label is also reached from places
                // where the lock is not held.
                spin_unlock(&n->lock);
                local_bh_enable();
                goto nla_put_failure;
            }
        }
        const u32 now = jiffies;
        // Unsigned differences stay correct when jiffies wraps. The reported reference count is
        // one less than the counter's value.
        nda_cacheinfo ci = {
            .ndm_confirmed = ticks_to_clock(now - n->confirmed),
            .ndm_used = ticks_to_clock(now - n->used),
            .ndm_updated = ticks_to_clock(now - n->updated),
            .ndm_refcnt = refcount_read(&n->refcnt) - 1,
        };
        spin_unlock(&n->lock);
        local_bh_enable();
        if (nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&n->probes)) ||
            nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
            goto nla_put_failure;
    }
    if (n->protocol && nla_put_u8(skb, NDA_PROTOCOL, n->protocol))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Connects message types to handlers. Registration is under family 0, as the handlers choose the
// table themselves from the family in the request header. RTM_GETNEIGH has both a single-entry
// handler and a dump, whereas tables can only be dumped or set.
void neigh_netlink_init()
{
    rtnl_register_builtin(0, RTM_NEWNEIGH, neigh_add, nullptr, 0);
    rtnl_register_builtin(0, RTM_DELNEIGH, neigh_delete, nullptr, 0);
    rtnl_register_builtin(0, RTM_GETNEIGH, neigh_get, neigh_dump_info, 0);
    rtnl_register_builtin(0, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, 0);
    rtnl_register_builtin(0, RTM_SETNEIGHTBL, neightbl_set, nullptr, 0);
}

// Startup hook that performs the registration once and reports success, since neigh_netlink_init
// returns nothing to check.
static int neigh_netlink_startup()
{
    neigh_netlink_init();
    return 0;
}
subsys_startup_call(neigh_netlink_startup);
