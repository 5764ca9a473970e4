// IPv6 address labels: the per-namespace label table (the default
// policy at namespace creation), its lookup for source-address selection
// and its routing-netlink messages 72 to 74 of family 10.
#include <net/addrconf_label.h>
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>

namespace {

// Clears every bit from plen on. For plen 10, byte 0 is kept, byte 1 is reduced to its top two
// bits (0xff becomes 0xc0) and the rest become 0. A plen of 128 clears nothing. plen must not be
// negative, since b indexes the array.
void prefix_mask(in6_addr *out, const in6_addr *in, int plen)
{
    *out = *in;
    for (int b = plen; b < 128; b++)
        out->s6_addr[b / 8] &= (u8) ~(0x80 >> (b % 8));
}

// An ifindex or addrtype of 0 in the entry works as a wildcard. An entry bound to an interface
// matches only a lookup for that interface, so a lookup with ifindex 0 finds only unbound entries.
bool entry_matches(const ip6addrlbl_entry *p, const in6_addr *addr, int type, int ifindex)
{
    if (p->ifindex && p->ifindex != ifindex)
        return false;
    // The entry's kind against the address's kind alone: the full type
    // word also carries scope and unicast bits.
    if (p->addrtype && p->addrtype != (type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK)))
        return false;
    return ipv6_prefix_equal(addr, &p->prefix, (unsigned int)p->prefixlen);
}

} // namespace

void ip6addrlbl_table_init(ip6addrlbl_table *t)
{
    INIT_LIST_HEAD(&t->head);
    spin_lock_init(&t->lock);
    t->seq = 0;
}

// Returns 0, -EINVAL for a bad length, -ENOMEM, or -EEXIST when it meets the same entry and
// replace is false. The table owns the stored entry until delete or flush frees it.
int ip6addrlbl_table_add(ip6addrlbl_table *t, const in6_addr *prefix, int prefixlen, int ifindex, u32 label,
                         bool replace)
{
    if (prefixlen < 0 || prefixlen > 128)
        return -EINVAL;
    int addrtype = ipv6_addr_type(prefix) & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK);
    // Only an entry covering exactly that kind of address keeps the type.
    switch (addrtype) {
    case IPV6_ADDR_MAPPED:
        // A mapped address has its fixed part in the first 96 bits. A longer prefix is refused, a
        // shorter one also covers other addresses and loses the type, and exactly 96 keeps it.
        if (prefixlen > 96)
            return -EINVAL;
        if (prefixlen < 96)
            addrtype = 0;
        break;
    case IPV6_ADDR_COMPATv4:
        if (prefixlen != 96)
            addrtype = 0;
        break;
    case IPV6_ADDR_LOOPBACK:
        if (prefixlen != 128)
            addrtype = 0;
        break;
    default:
        break;
    }
    // Allocated before the lock is taken, because GFP_KERNEL may sleep and that is not allowed
    // under a spinlock. The paths that end up not inserting n have to free it.
    auto *n = static_cast<ip6addrlbl_entry *>(kzalloc(sizeof(ip6addrlbl_entry), GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    // Stored with the host bits cleared, so that comparing whole addresses is enough to recognise
    // a prefix. 2001:db8::5/32 is kept as 2001:db8::/32, and either spelling finds it on delete.
    prefix_mask(&n->prefix, prefix, prefixlen);
    n->prefixlen = prefixlen;
    n->ifindex = ifindex;
    n->addrtype = addrtype;
    n->label = label;
    INIT_LIST_HEAD(&n->list);
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    // Longest prefix first; at equal length an interface's entry first.
    list_head *pos = &t->head;
    // Stops at the first entry that is shorter, or equally long and bound to no interface, and n
    // goes in front of it. With /128, /96 and /32 in the list, a new /64 lands before the /32. If
    // nothing stops the loop, pos is still the head and n goes to the end.
    for (ip6addrlbl_entry *p : list_items(&t->head, &ip6addrlbl_entry::list)) {
        if (p->prefixlen == n->prefixlen && p->ifindex == n->ifindex && ipv6_addr_equal(&p->prefix, &n->prefix)) {
            if (!replace) {
                spin_unlock_irqrestore(&t->lock, flags);
                kfree(n);
                return -EEXIST;
            }
            // Only the label changes. The entry keeps its place in the list, which depends on the
            // length and the interface, and the unused new one is freed after unlocking.
            p->label = label;
            t->seq++;
            spin_unlock_irqrestore(&t->lock, flags);
            kfree(n);
            return 0;
        }
        if ((p->prefixlen == n->prefixlen && !p->ifindex) || p->prefixlen < n->prefixlen) {
            pos = &p->list;
            break;
        }
    }
    list_add_tail(&n->list, pos);
    t->seq++;
    spin_unlock_irqrestore(&t->lock, flags);
    return 0;
}

// The length and the interface must be equal to those of the entry; a covering or wildcard entry
// is not removed in its place. Returns -ESRCH if there is none. The length is not checked here, so
// the caller must keep it within 0 to 128.
int ip6addrlbl_table_del(ip6addrlbl_table *t, const in6_addr *prefix, int prefixlen, int ifindex)
{
    in6_addr pfx;
    prefix_mask(&pfx, prefix, prefixlen);
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    for (ip6addrlbl_entry *p : list_items(&t->head, &ip6addrlbl_entry::list)) {
        if (p->prefixlen == prefixlen && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, &pfx)) {
            list_del(&p->list);
            t->seq++;
            spin_unlock_irqrestore(&t->lock, flags);
            kfree(p);
            return 0;
        }
    }
    spin_unlock_irqrestore(&t->lock, flags);
    return -ESRCH;
}

// Takes no lock and leaves seq alone, so the caller must be the only user of the table, as at
// namespace exit or after a failed init.
void ip6addrlbl_table_flush(ip6addrlbl_table *t)
{
    while (!list_empty(&t->head)) {
        ip6addrlbl_entry *p = container_of(t->head.next, ip6addrlbl_entry, list);
        list_del(&p->list);
        kfree(p);
    }
}

// The first match wins, which gives the most specific label only because table_add keeps the list
// sorted. The three output pointers may be null and are written only on a match;
// IPV6_ADDR_LABEL_DEFAULT means that nothing matched.
u32 ip6addrlbl_table_lookup(ip6addrlbl_table *t, const in6_addr *addr, int type, int ifindex, in6_addr *prefix,
                            int *prefixlen, int *entry_ifindex)
{
    u32 label = IPV6_ADDR_LABEL_DEFAULT;
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    for (ip6addrlbl_entry *p : list_items(&t->head, &ip6addrlbl_entry::list)) {
        if (entry_matches(p, addr, type, ifindex)) {
            label = p->label;
            if (prefix)
                *prefix = p->prefix;
            if (prefixlen)
                *prefixlen = p->prefixlen;
            if (entry_ifindex)
                *entry_ifindex = p->ifindex;
            break;
        }
    }
    spin_unlock_irqrestore(&t->lock, flags);
    return label;
}

// Goes through the normal add, so each row is masked, typed and sorted like a user's entry, and
// bumps seq. On a fresh table the nine rows leave seq at 9. An error leaves the earlier rows in
// place for the caller to flush.
int ip6addrlbl_table_defaults(ip6addrlbl_table *t)
{
    const int n = ipv6_addr_label_default_count();
    for (int i = 0; i < n; i++) {
        in6_addr prefix;
        int plen, label;
        ipv6_addr_label_default_row(i, &prefix, &plen, &label);
        const int err = ip6addrlbl_table_add(t, &prefix, plen, 0, (u32)label, false);
        if (err)
            return err;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The namespace's table.

namespace {

// Filled in when the pernet operations are registered. Until then it is 0, which table_of reads as
// "no table yet".
constinit unsigned int ip6addrlbl_net_id = 0;

ip6addrlbl_table *table_of(net_namespace *net)
{
    return ip6addrlbl_net_id ? static_cast<ip6addrlbl_table *>(net_generic(net, ip6addrlbl_net_id)) : nullptr;
}

int ip6addrlbl_net_init(net_namespace *net)
{
    ip6addrlbl_table *t = table_of(net);
    ip6addrlbl_table_init(t);
    const int err = ip6addrlbl_table_defaults(t);
    if (err)
        ip6addrlbl_table_flush(t);
    return err;
}

void ip6addrlbl_net_exit(net_namespace *net) { ip6addrlbl_table_flush(table_of(net)); }

// With id and size set, the pernet code provides the memory for each namespace's table. The exit
// handler therefore frees the entries but not the table itself.
constinit pernet_ops ip6addrlbl_net_ops = {
    .init = ip6addrlbl_net_init,
    .exit = ip6addrlbl_net_exit,
    .id = &ip6addrlbl_net_id,
    .size = sizeof(ip6addrlbl_table),
};

} // namespace

// Before the subsystem is registered there is no table, and the built-in rows answer directly;
// type and ifindex play no part then.
u32 ipv6_addr_label(net_namespace *net, const in6_addr *addr, int type, int ifindex)
{
    ip6addrlbl_table *t = table_of(net);
    if (!t)
        return (u32)ipv6_addr_label_default(addr);
    return ip6addrlbl_table_lookup(t, addr, type, ifindex, nullptr, nullptr, nullptr);
}

int ip6addrlbl_subsys_init() { return register_pernet_subsys(&ip6addrlbl_net_ops); }

void ip6addrlbl_subsys_exit() { unregister_pernet_subsys(&ip6addrlbl_net_ops); }

// ---------------------------------------------------------------------------
// Messages: a 12-byte header (family, pad, prefix length, flags, interface
// index, the table's sequence) with the prefix and label attributes.

namespace {

constexpr int RTM_NEWADDRLABEL = 72;
constexpr int RTM_DELADDRLABEL = 73;
constexpr int RTM_GETADDRLABEL = 74;
constexpr int IFAL_ADDRESS = 1;
constexpr int IFAL_LABEL = 2;
constexpr int IFAL_MAX = 2;
constexpr int IFALMSG_LEN = 12;

// For the untyped address attribute, 16 is the shortest payload accepted. The handlers depend on
// it when they copy 16 bytes out of the attribute.
constexpr nla_policy ifal_policy[IFAL_MAX + 1] = {
    {},
    {NLA_TYPE_UNSPEC, 0, 16, {}},
    {NLA_TYPE_U32, 0, 0, {}},
};

net_namespace *request_net(skbuff *skb) { return skb->sk->sk_net; }

// Appends one message, or cancels it and returns -EMSGSIZE, so that earlier messages in a dump
// stay intact. lseq is the table's change counter and seq is the sequence number of the request
// being answered.
int label_fill(skbuff *skb, const in6_addr *prefix, int prefixlen, int ifindex, u32 label, u32 lseq, u32 portid,
               u32 seq, int event, u16 flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, IFALMSG_LEN, flags);
    if (!nlh)
        return -EMSGSIZE;
    u8 *h = static_cast<u8 *>(nlmsg_data(nlh));
    memset(h, 0, IFALMSG_LEN);
    h[0] = AF_INET6;
    h[2] = (u8)prefixlen;
    put_unaligned<u32>((u32)ifindex, h + 4);
    put_unaligned<u32>(lseq, h + 8);
    if (nla_put(skb, IFAL_ADDRESS, 16, prefix->s6_addr) || nla_put_u32(skb, IFAL_LABEL, label)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Must cover what label_fill writes: 12 bytes of header, 20 for the address attribute and 8 for
// the label, 40 in all.
size_t label_msg_size()
{
    return (size_t)(nlmsg_align(IFALMSG_LEN) + nla_total_size(16) + nla_total_size(4));
}

// The length test comes first because the attributes start after the 12-byte header. Once this
// succeeds, the callers may read the header fields.
int parse(const nlmsghdr *nlh, const netlink_attribute **tb, unsigned int validate, netlink_ack_info *extack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(IFALMSG_LEN))
        return -EINVAL;
    return __nla_parse(tb, IFAL_MAX, nlmsg_attrdata(nlh, IFALMSG_LEN), nlmsg_attrlen(nlh, IFALMSG_LEN), ifal_policy,
                       validate, extack);
}

// Serves both the new and the delete message and tells them apart by nlmsg_type. The address is
// needed for both, the label only for a new entry.
int ip6addrlbl_newdel(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = request_net(skb);
    const netlink_attribute *tb[IFAL_MAX + 1];
    int err = parse(nlh, tb, 0, extack);
    if (err < 0)
        return err;
    const u8 *h = static_cast<const u8 *>(nlmsg_data(nlh));
    const int prefixlen = h[2];
    const int ifindex = (int)get_unaligned<u32>(h + 4);
    if (h[0] != AF_INET6 || prefixlen > 128)
        return -EINVAL;
    if (!tb[IFAL_ADDRESS])
        return -EINVAL;
    in6_addr prefix;
    ipv6_addr_copy(prefix.s6_addr, nla_data(tb[IFAL_ADDRESS]));
    ip6addrlbl_table *t = table_of(net);
    if (nlh->nlmsg_type == RTM_NEWADDRLABEL) {
        if (!tb[IFAL_LABEL])
            return -EINVAL;
        const u32 label = nla_get_u32(tb[IFAL_LABEL]);
        // The no-match answer cannot be an entry's label.
        if (label == IPV6_ADDR_LABEL_DEFAULT)
            return -EINVAL;
        if (ifindex && !__dev_get_by_index(net, ifindex))
            return -EINVAL;
        return ip6addrlbl_table_add(t, &prefix, prefixlen, ifindex, label, nlh->nlmsg_flags & NLM_F_REPLACE);
    }
    // The interface is not looked up for a delete, so an entry can still be removed after its
    // device has gone.
    return ip6addrlbl_table_del(t, &prefix, prefixlen, ifindex);
}

// Looks up the label for one full address and replies with the entry that matched. The prefix,
// length and interface in the reply are therefore the entry's, not those of the request.
int ip6addrlbl_get(skbuff *in_skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = request_net(in_skb);
    const netlink_attribute *tb[IFAL_MAX + 1];
    const bool strict = netlink_strict_get_check(in_skb);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(IFALMSG_LEN)) {
        extack->msg = "Invalid header for addrlabel get request";
        return -EINVAL;
    }
    const u8 *h = static_cast<const u8 *>(nlmsg_data(nlh));
    // The pad byte, the flags and the table sequence mean nothing in a request, so strict checking
    // wants them to be zero.
    if (strict && (h[1] || h[3] || get_unaligned<u32>(h + 8))) {
        extack->msg = "Invalid values in header for addrlabel get request";
        return -EINVAL;
    }
    int err = parse(nlh, tb, strict ? NLV_TRAILING | NLV_MAXTYPE : 0, extack);
    if (err < 0)
        return err;
    if (strict && tb[IFAL_LABEL]) {
        extack->msg = "Unsupported attribute in addrlabel get request";
        return -EINVAL;
    }
    const int ifindex = (int)get_unaligned<u32>(h + 4);
    if (h[0] != AF_INET6 || h[2] != 128)
        return -EINVAL;
    if (ifindex && !__dev_get_by_index(net, ifindex))
        return -EINVAL;
    if (!tb[IFAL_ADDRESS])
        return -EINVAL;
    in6_addr addr;
    ipv6_addr_copy(addr.s6_addr, nla_data(tb[IFAL_ADDRESS]));
    ip6addrlbl_table *t = table_of(net);
    in6_addr prefix;
    int prefixlen = 0, entry_ifindex = 0;
    const u32 label = ip6addrlbl_table_lookup(t, &addr, ipv6_addr_type(&addr), ifindex, &prefix, &prefixlen,
                                              &entry_ifindex);
    // Without a match the lookup leaves prefix unset, so this test has to come before label_fill.
    // It is reliable because newdel refuses to store this value as a label.
    if (label == IPV6_ADDR_LABEL_DEFAULT)
        return -ESRCH;
    skbuff *skb = nlmsg_new(label_msg_size(), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = label_fill(skb, &prefix, prefixlen, entry_ifindex, label, t->seq, netlink_cb(in_skb)->portid,
                     nlh->nlmsg_seq, RTM_NEWADDRLABEL, 0);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, netlink_cb(in_skb)->portid);
}

int ip6addrlbl_dump(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net_namespace *net = request_net(skb);
    if (cb->strict_check) {
        auto *extack = reinterpret_cast<netlink_ack_info *>(cb->extack);
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(IFALMSG_LEN)) {
            if (extack)
                extack->msg = "Invalid header for address label dump request";
            return -EINVAL;
        }
        const u8 *h = static_cast<const u8 *>(nlmsg_data(nlh));
        bool bad = false;
        // Starts at 1 because byte 0 holds the family; the other eleven header bytes must be zero.
        for (int i = 1; i < IFALMSG_LEN; i++)
            bad |= h[i] != 0;
        if (bad) {
            if (extack)
                extack->msg = "Invalid values in header for address label dump request";
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, IFALMSG_LEN)) {
            if (extack)
                extack->msg = "Invalid data after header for address label dump request";
            return -EINVAL;
        }
    }
    ip6addrlbl_table *t = table_of(net);
    const long start = cb->args[0];
    long idx = 0;
    const u32 portid = netlink_cb(cb->skb)->portid, seq = nlh->nlmsg_seq;
    unsigned long flags;
    spin_lock_irqsave(&t->lock, flags);
    for (ip6addrlbl_entry *p : list_items(&t->head, &ip6addrlbl_entry::list)) {
        // Entries before start are counted but not sent. If an entry does not fit, the loop ends
        // before idx moves, so the next call begins with it: when six of nine entries fit, args[0]
        // becomes 6 and the seventh comes next.
        if (idx >= start && label_fill(skb, &p->prefix, p->prefixlen, p->ifindex, p->label, t->seq, portid, seq,
                                       RTM_NEWADDRLABEL, NLM_F_MULTI) < 0)
            break;
        idx++;
    }
    spin_unlock_irqrestore(&t->lock, flags);
    cb->args[0] = idx;
    return (int)skb->len;
}

} // namespace

// Needs ip6addrlbl_subsys_init to have succeeded first, since the handlers use the result of
// table_of without testing it for null.
void ip6addrlbl_rtnl_register()
{
    rtnl_register_builtin(AF_INET6, RTM_NEWADDRLABEL, ip6addrlbl_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register_builtin(AF_INET6, RTM_DELADDRLABEL, ip6addrlbl_newdel, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register_builtin(AF_INET6, RTM_GETADDRLABEL, ip6addrlbl_get, ip6addrlbl_dump, RTNL_FLAG_DOIT_UNLOCKED);
}
