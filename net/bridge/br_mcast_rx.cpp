// Snooping the IGMP and MLD messages that cross the bridge: reports join
// ports to groups, leaves lower their timers, and the records of IGMPv3
// and MLDv2 reports keep each membership's source list.
#include <net/br_private.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/mld_snoop.h>
#include <net/ethernet.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/printk.h>

namespace {

constexpr u8 IGMP_MRDISC_ADV = 0x30;
constexpr u8 IPPROTO_PIM_ = 103;
constexpr u8 IPPROTO_IGMP_ = 2;

// Timers started from this value run one full membership interval, in jiffies, since callers add
// it to jiffies.
u32 gmi(const bridge_priv *br) { return br->mc.membership_interval; }

// Builds the lookup key for a group. proto arrives in host order and is stored big-endian, while
// vid stays as given. Clearing first matters: a 4-byte group leaves the rest of dst zero, and the
// source stays empty until sg_key writes one.
void key_init(br_group_key *key, u16 proto, const void *group, unsigned int len, u16 vid)
{
    // Cleared in words where aligned, the two address sizes as fixed
    // copies: no calls.
    if (!(reinterpret_cast<uintptr_t>(key) & 3)) {
        auto *w = reinterpret_cast<mem_word_alias *>(key);
        // The loop clears sizeof / 4 whole words, so the key's size has to stay a multiple of
        // four.
        for (unsigned int i = 0; i < sizeof(*key) / 4; i++)
            w[i] = 0;
    } else {
        memset(key, 0, sizeof(*key));
    }
    key->proto = cpu_to_be16(proto);
    if (len == 16)
        mem_copy_aligned(key->dst, group, 16);
    else if (len == 4)
        mem_copy_aligned(key->dst, group, 4);
    else
        memcpy(key->dst, group, len);
    key->vid = vid;
}

// ff02::1 at a group field of a message, compared in place: no copy of
// the halfword-aligned field, and a group ending in another byte is
// decided at once.
bool ll_all_nodes(const u8 *group)
{
    alignas(4) static constexpr u8 all_nodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return group[15] == 1 && mem_equal(group, all_nodes, 16);
}

// On an ordinary port the port alone decides and src is ignored. With multicast-to-unicast each
// host has its own membership, so the MAC has to match too, and a null src matches nothing there.
bool member_matches(const br_mdb_member *pg, const bridge_port *p, const u8 *src)
{
    return pg->mk.port == p &&
           (!br_port_has(p, BR_MULTICAST_TO_UNICAST) || (src && ether_addr_equal(src, pg->eth_addr)));
}

// Only an error pointer stops the frame.
int join_result(br_mdb_member *pg) { return IS_ERR(pg) ? (int)PTR_ERR(pg) : 0; }

// The clear mask is applied before the set mask, so a bit present in both ends up set.
void mark_all(br_mdb_member *pg, u8 set, u8 clear)
{
    for (br_group_source *s : list_items(&pg->sources, &br_group_source::node))
        s->flags = (u8)((s->flags & ~clear) | set);
}

// Second half of the mark and sweep that the exclude-mode handlers use: mark_all flags every
// source, the record's sources get the flag taken off, and what is still flagged goes here.
// Returns whether anything was removed.
bool remove_marked(br_mdb_member *pg)
{
    bool any = false;
    list_head *pos = pg->sources.next;
    while (pos != &pg->sources) {
        br_group_source *s = container_of(pos, br_group_source, node);
        // Step on before the removal, since the current entry may not be used afterwards.
        pos = pos->next;
        if (s->flags & BR_SGRP_F_DELETE) {
            br_group_source_remove(s);
            any = true;
        }
    }
    return any;
}

// Takes the multicast lock itself, so callers must not hold it. A null p means the leave came from
// the bridge itself rather than from a port. Without fast leave nothing is removed here: timers
// are only lowered, and a host that still wants the group can report again before they run out.
void group_leave(bridge_priv *br, bridge_port *p, const br_group_key *key, br_other_querier *other,
                 br_own_query *own, const u8 *src)
{
    spin_lock(&br->mc.lock);
    br_mdb_group *mp = br_mdb_lookup(br, key);
    if (!netif_running(br->dev) || (p && p->state == BR_STATE_DISABLED) || !mp)
        goto out;
    if (p && br_port_has(p, BR_MULTICAST_FAST_LEAVE)) {
        // The walk keeps the address of the link, not just the member, because
        // br_mdb_member_remove needs it to unlink the entry.
        for (br_mdb_member **pp = &mp->members; *pp; pp = &(*pp)->next) {
            br_mdb_member *pg = *pp;
            if (!member_matches(pg, p, src))
                continue;
            // A permanent membership is not ended by a leave, even on a fast-leave port.
            if (pg->flags & MDB_PG_PERMANENT)
                break;
            pg->flags |= MDB_PG_FAST_LEAVE;
            br_mdb_member_remove(mp, pg, pp);
            // The member and its link may be gone now, so the loop must not advance from them.
            break;
        }
        // A fast-leave port ends here whether or not a member matched; it neither sends a query
        // nor lowers a timer.
        goto out;
    }
    // While another querier is active, the leave changes no timer here.
    if (timer_pending(&other->timer))
        goto out;
    if (br_opt_get(br, BROPT_MULTICAST_QUERIER)) {
        // The time left for other hosts to answer. With a count of 2 and an interval of 100
        // jiffies, the membership runs out 200 jiffies from now unless a report renews it.
        const u32 time = jiffies + br->mc.last_member_count * br->mc.last_member_interval;
        br_mcast_query_send(br, p, nullptr, nullptr, key, false, 0, nullptr);
        (void)mod_timer(&own->timer, time);
        for (br_mdb_member *pg = mp->members; pg; pg = pg->next) {
            // An empty port_node means the member is already unlinked from its port, and its timer
            // must not be started again.
            if (member_matches(pg, p, src) && !list_empty(&pg->port_node)) {
                br_mcast_timer_lower(&pg->timer, time);
                break;
            }
        }
    }
    {
        // Reached with or without the querier option. For the bridge itself only the group's own
        // timer counts, and only while the host is joined.
        const u32 time = jiffies + br->mc.last_member_count * br->mc.last_member_interval;
        if (!p) {
            if (mp->host_joined)
                br_mcast_timer_lower(&mp->timer, time);
            goto out;
        }
        for (br_mdb_member *pg = mp->members; pg; pg = pg->next) {
            if (pg->mk.port == p) {
                if (!list_empty(&pg->port_node))
                    br_mcast_timer_lower(&pg->timer, time);
                break;
            }
        }
    }
out:
    spin_unlock(&br->mc.lock);
}

// Local groups are left out here just as they are left out of the joins, so there is no membership
// to look for. The own-query state is the port's, or the bridge's when p is null.
void leave4(bridge_priv *br, bridge_port *p, __be32 group, u16 vid, const u8 *src)
{
    if (br_mcast_ipv4_local(group))
        return;
    alignas(4) br_group_key key;
    key_init(&key, BR_MC_ETH_P_IP, &group, 4, vid);
    group_leave(br, p, &key, &br->mc.other_querier4, p ? &p->mc.own_query4 : &br->mc.own_query4, src);
}

// The lock is dropped before the member is returned, so the pointer may be tested for an error but
// not followed. Code that goes on to use the member has to keep the lock, as report_v3 does.
br_mdb_member *join_locked(bridge_priv *br, bridge_port *p, const br_group_key *key, const u8 *src, u8 mode,
                           bool compat)
{
    spin_lock(&br->mc.lock);
    br_mdb_member *pg = br_mcast_join_port(br, p, key, src, mode, compat, false);
    spin_unlock(&br->mc.lock);
    return pg;
}

// Does not filter local groups; the caller checks that first.
int join4(bridge_priv *br, bridge_port *p, __be32 group, u16 vid, const u8 *src, u8 mode, bool compat)
{
    alignas(4) br_group_key key;
    key_init(&key, BR_MC_ETH_P_IP, &group, 4, vid);
    return join_result(join_locked(br, p, &key, src, mode, compat));
}

// One procedure for IGMPv3 and MLDv2 reports; alen is 4 or 16.
int report_v3(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid, unsigned int alen)
{
    const u16 proto = alen == 4 ? BR_MC_ETH_P_IP : BR_MC_ETH_P_IPV6;
    // In compat mode source lists are ignored: a record counts as a plain join or leave, as in the
    // older protocol versions.
    const bool compat = !br_mcast_sf_enabled(br, proto);
    const unsigned int nh = (unsigned int)skb_network_offset(skb);
    // The limit comes from the IP header, not from the buffer length, so link-layer padding is
    // never read as records. Example for IPv4: nh 0, a 24-byte header and tot_len 40 put off at
    // 24; the report header ends at 32 and one record without sources at 40, so a second record
    // fails with -EINVAL.
    const unsigned int end =
        alen == 4 ? nh + be16_to_cpu(ip_hdr(skb)->tot_len) : nh + sizeof(ipv6hdr) + be16_to_cpu(ipv6_hdr(skb)->payload_len);
    unsigned int off = (unsigned int)skb_transport_offset(skb);
    if (off + 8 > end || !skb_may_pull(skb, off + 8))
        return -EINVAL;
    // The record count is the last halfword of the 8-byte report header. It is only a claim by the
    // sender, so each record is checked against end before it is read.
    u16 ngrec;
    memcpy(&ngrec, skb->data + off + 6, 2);
    ngrec = be16_to_cpu(ngrec);
    off += 8;
    const u8 *eth_src = eth_hdr(skb)->h_source;
    // Copied out because skb_may_pull can reallocate the header area, which would leave eth_src
    // pointing at freed memory in the loop below.
    u8 src_mac[6];
    memcpy(src_mac, eth_src, 6);
    // The fixed part of a record is 8 bytes for IPv4 and 20 for IPv6.
    const unsigned int grec_len = 4 + alen;
    for (unsigned int i = 0; i < ngrec; i++) {
        if (off + grec_len > end || !skb_may_pull(skb, off + grec_len))
            return -EINVAL;
        const u8 *rec = skb->data + off;
        const u8 type = rec[0];
        // Auxiliary data is counted in 32-bit words.
        const unsigned int aux = rec[1] * 4u;
        u16 nsrcs;
        memcpy(&nsrcs, rec + 2, 2);
        nsrcs = be16_to_cpu(nsrcs);
        // At most 65535 * 16 = 1048560 bytes, so the product cannot overflow.
        const unsigned int srcs_len = (unsigned int)nsrcs * alen;
        if (off + grec_len + srcs_len > end || !skb_may_pull(skb, off + grec_len + srcs_len))
            return -EINVAL;
        // The second pull may have moved the data, so the record pointer is taken again.
        rec = skb->data + off;
        alignas(4) u8 group[16];
        if (alen == 16)
            mem_copy_aligned(group, rec + 4, 16);
        else
            mem_copy_aligned(group, rec + 4, 4);
        const u8 *srcs = rec + grec_len;
        // Advance before any continue below, so that a skipped record still leads to the next one.
        // An IPv4 record with 2 sources and 1 auxiliary word moves off by 8 + 8 + 4 = 20. The
        // auxiliary part is not checked here; if it runs past end, the check at the next record
        // catches it.
        off += grec_len + srcs_len + aux;
        // Unknown record types are passed over without failing the report. Both protocols number
        // their record types alike, so the IGMPv3 names serve MLDv2 too.
        if (type < IGMPV3_MODE_IS_INCLUDE || type > IGMPV3_BLOCK_OLD_SOURCES)
            continue;
        alignas(4) br_group_key key;
        key_init(&key, proto, group, alen, vid);
        // A source-filtering join keeps the lock for the record: its member
        // and group as the join found them.
        br_mdb_member *joined = nullptr;
        br_mdb_group *joined_mp = nullptr;
        bool locked = false;
        // Including no sources means wanting nothing, so this is a leave. In compat mode, or for
        // the bridge itself, it is handled as one. Otherwise it goes on to the source lists below,
        // but without a join, so it cannot create a membership.
        if ((type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_CHANGE_TO_INCLUDE) && !nsrcs) {
            if (compat || !p) {
                if (alen == 4) {
                    __be32 g;
                    memcpy(&g, group, 4);
                    leave4(br, p, g, vid, src_mac);
                } else if (!ll_all_nodes(group)) {
                    group_leave(br, p, &key, &br->mc.other_querier6, p ? &p->mc.own_query6 : &br->mc.own_query6,
                                src_mac);
                }
                continue;
            }
        } else {
            // skip only holds back the join. On a port with source filtering the record still
            // reaches the lookup below, which then works on whatever member it finds.
            bool skip;
            if (alen == 4) {
                __be32 g;
                memcpy(&g, group, 4);
                skip = br_mcast_ipv4_local(g);
            } else {
                skip = ll_all_nodes(group);
            }
            if (!skip && (compat || !p)) {
                // Compat joins use exclude mode, which with no sources means traffic from anyone.
                // The lock is released again here, because this path never touches the source
                // lists.
                int err = join_result(
                    join_locked(br, p, &key, src_mac, compat ? BR_MCAST_EXCLUDE : BR_MCAST_INCLUDE, compat));
                // A failed join ends the report; records already handled keep their effect.
                if (err)
                    return err;
            } else if (!skip) {
                spin_lock(&br->mc.lock);
                joined = br_mcast_join_port_group(br, p, &key, src_mac, BR_MCAST_INCLUDE, false, false, &joined_mp);
                if (IS_ERR(joined)) {
                    spin_unlock(&br->mc.lock);
                    return (int)PTR_ERR(joined);
                }
                // Tells the code below that the lock is already held, so that both paths reach the
                // member with it held exactly once.
                locked = true;
            }
        }
        if (compat || !p)
            continue;
        if (!locked)
            spin_lock(&br->mc.lock);
        br_mdb_group *mp = joined_mp;
        br_mdb_member *pg = joined;
        // No member was handed over when the record was an empty include, when its group was
        // skipped, or when the join returned null. Then only an existing member is used, matched
        // by port and, where needed, by MAC.
        if (!pg) {
            mp = br_mdb_lookup(br, &key);
            if (mp)
                for (pg = mp->members; pg; pg = pg->next)
                    if (member_matches(pg, p, src_mac))
                        break;
        }
        // Permanent memberships keep their source lists whatever hosts report.
        if (pg && !(pg->flags & MDB_PG_PERMANENT)) {
            bool changed = false;
            switch (type) {
            case IGMPV3_MODE_IS_INCLUDE:
            case IGMPV3_ALLOW_NEW_SOURCES:
                changed = br_mcast_rec_include_allow(pg, srcs, nsrcs, alen);
                break;
            case IGMPV3_MODE_IS_EXCLUDE: changed = br_mcast_rec_is_exclude(pg, srcs, nsrcs, alen); break;
            case IGMPV3_CHANGE_TO_INCLUDE: changed = br_mcast_rec_to_include(pg, srcs, nsrcs, alen); break;
            case IGMPV3_CHANGE_TO_EXCLUDE: changed = br_mcast_rec_to_exclude(pg, srcs, nsrcs, alen); break;
            case IGMPV3_BLOCK_OLD_SOURCES: changed = br_mcast_rec_block(pg, srcs, nsrcs, alen); break;
            default: break;
            }
            // pg is touched again only when the handler returned true. br_mcast_rec_block may have
            // removed the member, and it returns false in that case.
            if (changed)
                br_mdb_announce(br, mp, pg, RTM_NEWMDB);
        }
        spin_unlock(&br->mc.lock);
    }
    return 0;
}

int snoop_ipv4(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid)
{
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
    int err = ip_mc_check_igmp(skb);
    // A valid IPv4 packet that is not IGMP. It never fails: either it is limited to router ports,
    // or, for a local group, it is flooded and may reveal a router.
    if (err == -ENOMSG) {
        if (skb_headlen(skb) < (unsigned int)skb_network_offset(skb) + sizeof(iphdr))
            return 0;
        const iphdr *iph = ip_hdr(skb);
        if (!br_mcast_ipv4_local(iph->daddr)) {
            cb->mrouters_only = 1;
        } else {
            const unsigned int th = (unsigned int)skb_network_offset(skb) + ip_hdrlen(skb);
            u8 first = 0;
            // Copied out rather than read in place, as this byte may lie outside the linear area.
            // If it cannot be read, have is false and no router is recorded.
            const bool have = th < skb->len && !skb_copy_bits(skb, (int)th, &first, 1);
            // Destination, protocol and first message byte must all agree before the port's router
            // state is refreshed.
            if ((iph->daddr == cpu_to_be32(0xe000000du) && iph->protocol == IPPROTO_PIM_ && have && first == 0x20) ||
                (iph->daddr == cpu_to_be32(0xe000006au) && iph->protocol == IPPROTO_IGMP_ && have &&
                 first == IGMP_MRDISC_ADV)) {
                spin_lock(&br->mc.lock);
                br_mcast_router_refresh(br, p);
                spin_unlock(&br->mc.lock);
            }
        }
        return 0;
    }
    if (err < 0) {
        br_mcast_count_parse_error(br, p, BR_MC_ETH_P_IP);
        return err;
    }
    const igmphdr *ih = reinterpret_cast<const igmphdr *>(skb_transport_header(skb));
    // Kept in the control block because report_v3 may move the headers and leave ih stale; the
    // count at the end uses this copy.
    cb->igmp = ih->type;
    const u8 *src = eth_hdr(skb)->h_source;
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
        // Hosts of the older versions hold back their own report when they hear another's. Sending
        // reports only towards routers keeps the bridge hearing from each port.
        cb->mrouters_only = 1;
        if (!br_mcast_ipv4_local(ih->group))
            err = join4(br, p, ih->group, vid, src, BR_MCAST_EXCLUDE, true);
        break;
    case IGMPV3_HOST_MEMBERSHIP_REPORT: err = report_v3(br, p, skb, vid, 4); break;
    case IGMP_HOST_MEMBERSHIP_QUERY: err = br_mcast_query_rcv(br, p, skb, vid); break;
    case IGMP_HOST_LEAVE_MESSAGE: leave4(br, p, ih->group, vid, src); break;
    default: break;
    }
    // Runs for handled messages even when the handler returned an error.
    br_mcast_count_message(br, p, skb, cb->igmp, 0);
    return err;
}

int snoop_ipv6(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid)
{
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
    int err = ipv6_mc_check_mld(skb);
    // Both codes mean there is no MLD message to handle, but only -ENODATA goes on to the router
    // advertisement test below.
    if (err == -ENOMSG || err == -ENODATA) {
        if (skb_headlen(skb) < (unsigned int)skb_network_offset(skb) + sizeof(ipv6hdr))
            return 0;
        const ipv6hdr *ip6h = ipv6_hdr(skb);
        if (!ipv6_addr_is_ll_all_nodes(&ip6h->daddr))
            cb->mrouters_only = 1;
        if (err == -ENODATA) {
            static constexpr u8 all_snoopers[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6a};
            // The offset is checked against the linear length before the type byte is read in
            // place.
            if (!memcmp(ip6h->daddr.s6_addr, all_snoopers, 16) && skb_transport_offset(skb) < (int)skb_headlen(skb) &&
                skb_transport_header(skb)[0] == ICMPV6_MRDISC_ADV) {
                spin_lock(&br->mc.lock);
                br_mcast_router_refresh(br, p);
                spin_unlock(&br->mc.lock);
            }
        }
        return 0;
    }
    if (err < 0) {
        br_mcast_count_parse_error(br, p, BR_MC_ETH_P_IPV6);
        return err;
    }
    const u8 *mld = skb_transport_header(skb);
    cb->igmp = mld[0];
    const u8 *src = eth_hdr(skb)->h_source;
    alignas(4) br_group_key key;
    // The group sits 8 bytes into an MLDv1 message. The key serves the report and reduction cases;
    // report_v3 builds its own for each record.
    key_init(&key, BR_MC_ETH_P_IPV6, mld + 8, 16, vid);
    switch (mld[0]) {
    case ICMPV6_MGM_REPORT:
        cb->mrouters_only = 1;
        if (!ll_all_nodes(mld + 8))
            err = join_result(join_locked(br, p, &key, src, BR_MCAST_EXCLUDE, true));
        break;
    case ICMPV6_MLD2_REPORT: err = report_v3(br, p, skb, vid, 16); break;
    case ICMPV6_MGM_QUERY: err = br_mcast_query_rcv(br, p, skb, vid); break;
    case ICMPV6_MGM_REDUCTION:
        if (!ll_all_nodes(mld + 8))
            group_leave(br, p, &key, &br->mc.other_querier6, p ? &p->mc.own_query6 : &br->mc.own_query6, src);
        break;
    default: break;
    }
    br_mcast_count_message(br, p, skb, cb->igmp, 0);
    return err;
}

// created is only ever set, never cleared, so one flag can gather the result over a whole list.
// Returns null if the source could not be created, and the flag then stays as it was.
br_group_source *find_or_create(br_mdb_member *pg, const u8 *addr, unsigned int alen, bool *created)
{
    br_group_source *s = br_group_source_find(pg, addr, alen);
    if (s)
        return s;
    s = br_group_source_create(pg, addr, alen);
    if (s)
        *created = true;
    return s;
}

// An IPv4 datagram whose network header starts at data, without options,
// with an intact header sum and a total length the frame holds, that is
// not IGMP and goes to a routed group: the full check would set the
// transport header past it and send the frame to router ports only. True
// when it did so; false leaves the frame to the full check.
inline bool plain_routed_ipv4(skbuff *skb)
{
    // Reads from skb->data, so the caller must have reset the network header to it first.
    if (skb_headlen(skb) < sizeof(iphdr))
        return false;
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    // Version 4 with a header of five words, 20 bytes. Options would move the transport header and
    // lengthen the sum.
    if (iph->version_ihl != 0x45)
        return false;
    const u32 sum = ip_header_word_sum(iph, 5);
    // Adding the sum to itself with its halves swapped folds it in the upper half, carry included.
    // An intact header folds to 0xffff: a sum of 0x0002fffd plus 0xfffd0002 is 0xffffffff, whose
    // upper half is 0xffff.
    if (((sum + ((sum << 16) | (sum >> 16))) >> 16) != 0xffff)
        return false;
    const unsigned int tot = be16_to_cpu(iph->tot_len);
    // Local groups need the full check because a router's message may be among them, and IGMP
    // needs it to be parsed. A total length below 20 could not even hold the header.
    if (skb->len < tot || tot < sizeof(iphdr) || iph->protocol == IPPROTO_IGMP_ || br_mcast_ipv4_local(iph->daddr))
        return false;
    skb_set_transport_header(skb, sizeof(iphdr));
    return true;
}

} // namespace

// Most multicast frames are plain routed datagrams: those are settled here
// without a frame of their own, anything else takes the full check.
int br_mcast_snoop_frame(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid)
{
    // With snooping off, the full function is still called, since it clears the control block
    // fields.
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED) && skb->protocol == cpu_to_be16(BR_MC_ETH_P_IP)) {
        skb_reset_network_header(skb);
        if (plain_routed_ipv4(skb)) {
            bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
            cb->igmp = 0;
            cb->mrouters_only = 1;
            return 0;
        }
    }
    return br_mcast_snoop_frame_full(br, p, skb, vid);
}

noinline int br_mcast_snoop_frame_full(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid)
{
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
    // Cleared before any return, so an early exit leaves no stale values from the buffer's earlier
    // use.
    cb->igmp = 0;
    cb->mrouters_only = 0;
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return 0;
    skb_reset_network_header(skb);
    if (skb->protocol == cpu_to_be16(BR_MC_ETH_P_IP))
        return snoop_ipv4(br, p, skb, vid);
    if (skb->protocol == cpu_to_be16(BR_MC_ETH_P_IPV6))
        return snoop_ipv6(br, p, skb, vid);
    return 0;
}

// This and the other record handlers expect the multicast lock to be held and srcs to hold nsrcs *
// alen readable bytes. Returns true only if a source was added; renewing the timers of known ones
// is not worth an announcement.
bool br_mcast_rec_include_allow(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen)
{
    bridge_priv *br = pg->mk.port->br;
    const u32 now = jiffies;
    bool changed = false;
    for (u32 i = 0; i < nsrcs; i++) {
        br_group_source *s = find_or_create(pg, srcs + i * alen, alen, &changed);
        // A source that could not be created is dropped, and the rest of the list still counts.
        if (!s)
            continue;
        (void)mod_timer(&s->timer, now + gmi(br));
        // Must follow the timer start: the update takes a source without a running timer as
        // blocked.
        br_group_source_forward_update(s);
    }
    return changed;
}

// Example: in include mode with sources A and B, a record listing B and C marks A and B, unmarks
// B, creates C and removes A. B keeps its running timer and goes on being forwarded. No timer is
// started for C, so it is a source the member excludes. The member ends in exclude mode with its
// own timer renewed.
bool br_mcast_rec_is_exclude(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen)
{
    bridge_priv *br = pg->mk.port->br;
    const u32 now = jiffies;
    bool changed = false;
    mark_all(pg, BR_SGRP_F_DELETE, 0);
    if (pg->filter_mode == BR_MCAST_INCLUDE) {
        for (u32 i = 0; i < nsrcs; i++) {
            br_group_source *s = br_group_source_find(pg, srcs + i * alen, alen);
            if (s)
                s->flags &= (u8)~BR_SGRP_F_DELETE;
            else
                s = br_group_source_create(pg, srcs + i * alen, alen);
            if (s)
                br_group_source_forward_update(s);
        }
        (void)remove_marked(pg);
        pg->filter_mode = BR_MCAST_EXCLUDE;
        // Now that the member wants traffic from any source, its port also has to be added to the
        // (S, G) entries of the other members. Only a (*, G) membership may be passed on.
        if (br_group_key_is_star(&pg->mk.key))
            br_mdb_star_mode_apply(pg, BR_MCAST_EXCLUDE);
        changed = true;
    } else {
        for (u32 i = 0; i < nsrcs; i++) {
            br_group_source *s = br_group_source_find(pg, srcs + i * alen, alen);
            if (s) {
                s->flags &= (u8)~BR_SGRP_F_DELETE;
                continue;
            }
            s = br_group_source_create(pg, srcs + i * alen, alen);
            if (s) {
                (void)mod_timer(&s->timer, now + gmi(br));
                // In exclude mode a newly listed source starts with a running timer, so it is
                // still forwarded until that timer ends without anyone asking for it.
                br_group_source_forward_update(s);
                changed = true;
            }
        }
        if (remove_marked(pg))
            changed = true;
    }
    pg->filter_mode = BR_MCAST_EXCLUDE;
    (void)mod_timer(&pg->timer, now + gmi(br));
    return changed;
}

// Works like br_mcast_rec_is_exclude, but a change of state also asks whether other hosts still
// want the listed sources. Those are flagged SEND and queried.
bool br_mcast_rec_to_exclude(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen)
{
    bridge_priv *br = pg->mk.port->br;
    const u32 now = jiffies;
    bool changed = false;
    u32 to_send = 0;
    // Old SEND flags are dropped so that the query covers only sources chosen by this record.
    mark_all(pg, BR_SGRP_F_DELETE, BR_SGRP_F_SEND);
    if (pg->filter_mode == BR_MCAST_INCLUDE) {
        for (u32 i = 0; i < nsrcs; i++) {
            br_group_source *s = br_group_source_find(pg, srcs + i * alen, alen);
            if (s) {
                s->flags = (u8)((s->flags & ~BR_SGRP_F_DELETE) | BR_SGRP_F_SEND);
                // to_send is only tested against zero here, so a source listed twice does no harm.
                to_send++;
            } else {
                s = br_group_source_create(pg, srcs + i * alen, alen);
            }
            if (s)
                br_group_source_forward_update(s);
        }
        (void)remove_marked(pg);
        if (to_send)
            br_mcast_source_query_send(pg);
        if (br_group_key_is_star(&pg->mk.key))
            br_mdb_star_mode_apply(pg, BR_MCAST_EXCLUDE);
        changed = true;
    } else {
        for (u32 i = 0; i < nsrcs; i++) {
            br_group_source *s = br_group_source_find(pg, srcs + i * alen, alen);
            if (s) {
                s->flags &= (u8)~BR_SGRP_F_DELETE;
            } else {
                s = br_group_source_create(pg, srcs + i * alen, alen);
                if (s) {
                    // A new source gets the time the member has left, not a full interval. If the
                    // member's timer expires at 5000, so does the source's.
                    if (timer_pending(&pg->timer))
                        (void)mod_timer(&s->timer, pg->timer.expires);
                    br_group_source_forward_update(s);
                    changed = true;
                }
            }
            // Only sources still being forwarded need asking about; one whose timer has run out is
            // already blocked.
            if (s && timer_pending(&s->timer)) {
                s->flags |= BR_SGRP_F_SEND;
                to_send++;
            }
        }
        if (remove_marked(pg))
            changed = true;
        if (to_send)
            br_mcast_source_query_send(pg);
    }
    pg->filter_mode = BR_MCAST_EXCLUDE;
    (void)mod_timer(&pg->timer, now + gmi(br));
    return changed;
}

// The listed sources get a fresh interval, the others are queried. With A and B in include mode
// and a record listing B, B is renewed and A stays flagged SEND. No source is removed here: those
// nobody asks for run out by their timers.
bool br_mcast_rec_to_include(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen)
{
    bridge_priv *br = pg->mk.port->br;
    const u32 now = jiffies;
    bool changed = false;
    u32 to_send = pg->src_count;
    const bool excl = pg->filter_mode == BR_MCAST_EXCLUDE;
    for (br_group_source *s : list_items(&pg->sources, &br_group_source::node))
        if (!excl || timer_pending(&s->timer))
            s->flags |= BR_SGRP_F_SEND;
    for (u32 i = 0; i < nsrcs; i++) {
        br_group_source *s = br_group_source_find(pg, srcs + i * alen, alen);
        if (s) {
            if (!excl || timer_pending(&s->timer)) {
                s->flags &= (u8)~BR_SGRP_F_SEND;
                to_send--;
            }
        } else {
            s = br_group_source_create(pg, srcs + i * alen, alen);
            if (s)
                changed = true;
        }
        if (s) {
            (void)mod_timer(&s->timer, now + gmi(br));
            br_group_source_forward_update(s);
        }
    }
    if (to_send)
        br_mcast_source_query_send(pg);
    // Another host on the port may still want every source, so the group itself is queried too.
    // filter_mode is left alone here; br_mdb_member_expired switches it to include if the member's
    // timer runs out.
    if (excl)
        br_mcast_group_query_rexmit(pg);
    return changed;
}

// Blocking does not cut a source off at once. It is flagged and queried first, as another host on
// the same port may still want it.
bool br_mcast_rec_block(br_mdb_member *pg, const u8 *srcs, u32 nsrcs, unsigned int alen)
{
    bool changed = false;
    u32 to_send = 0;
    mark_all(pg, 0, BR_SGRP_F_SEND);
    if (pg->filter_mode == BR_MCAST_INCLUDE) {
        for (u32 i = 0; i < nsrcs; i++) {
            br_group_source *s = br_group_source_find(pg, srcs + i * alen, alen);
            if (s) {
                s->flags |= BR_SGRP_F_SEND;
                to_send++;
            }
        }
        if (to_send)
            br_mcast_source_query_send(pg);
        // An include-mode member without sources receives nothing, so it is removed. pg must not
        // be used after this, which is why false is returned and the caller announces nothing.
        if (pg->filter_mode == BR_MCAST_INCLUDE && !pg->src_count)
            br_mdb_member_find_remove(pg->mk.port->br, pg);
        return false;
    }
    // In exclude mode an unknown source has been forwarded until now, so it is created with the
    // member's remaining time and then queried like the known ones.
    for (u32 i = 0; i < nsrcs; i++) {
        br_group_source *s = br_group_source_find(pg, srcs + i * alen, alen);
        if (!s) {
            s = br_group_source_create(pg, srcs + i * alen, alen);
            if (s) {
                if (timer_pending(&pg->timer))
                    (void)mod_timer(&s->timer, pg->timer.expires);
                br_group_source_forward_update(s);
                changed = true;
            }
        }
        if (s && timer_pending(&s->timer)) {
            s->flags |= BR_SGRP_F_SEND;
            to_send++;
        }
    }
    if (to_send)
        br_mcast_source_query_send(pg);
    return changed;
}

// Ends exclude mode. Sources with a running timer are still wanted and stay, now as an include
// list; blocked ones are dropped. With A running and B expired, the member becomes include {A}.
// With none running, the member is removed.
void br_mdb_member_expired(wheel_timer *t)
{
    br_mdb_member *pg = container_of(t, br_mdb_member, timer);
    bridge_priv *br = pg->mk.port->br;
    spin_lock(&br->mc.lock);
    // Checked again under the lock, because a report may have restarted the timer, or the member
    // may have been unlinked, while this handler waited for it.
    if (!netif_running(br->dev) || timer_pending(t) || list_empty(&pg->port_node) || (pg->flags & MDB_PG_PERMANENT))
        goto out;
    {
        bool changed = pg->filter_mode == BR_MCAST_EXCLUDE;
        pg->filter_mode = BR_MCAST_INCLUDE;
        list_head *pos = pg->sources.next;
        while (pos != &pg->sources) {
            br_group_source *s = container_of(pos, br_group_source, node);
            pos = pos->next;
            if (!timer_pending(&s->timer)) {
                br_group_source_remove(s);
                changed = true;
            }
        }
        if (list_empty(&pg->sources)) {
            br_mdb_member_find_remove(br, pg);
        } else if (changed) {
            br_mdb_group *mp = br_mdb_lookup(br, &pg->mk.key);
            // The port no longer takes every source, so the (S, G) entries it was given on behalf
            // of exclude mode are withdrawn.
            if (br_group_key_is_star(&pg->mk.key))
                br_mdb_star_mode_apply(pg, BR_MCAST_INCLUDE);
            if (mp)
                br_mdb_announce(br, mp, pg, RTM_NEWMDB);
            else
                pr_warn("bridge: membership without its group entry\n");
        }
    }
out:
    spin_unlock(&br->mc.lock);
}

// The filter mode decides what an expired source means. In include mode nobody wants it any more,
// so it goes, and the member with it if it was the last. In exclude mode it stays on the list and
// turns blocked.
void br_group_source_expired(wheel_timer *t)
{
    br_group_source *src = container_of(t, br_group_source, timer);
    bridge_priv *br = src->br;
    spin_lock(&br->mc.lock);
    // An empty node marks a source already removed, and a pending timer one that was renewed while
    // this handler waited for the lock.
    if (list_empty(&src->node) || !netif_running(br->dev) || timer_pending(t))
        goto out;
    {
        br_mdb_member *pg = src->pg;
        if (pg->filter_mode == BR_MCAST_INCLUDE) {
            br_group_source_remove(src);
            if (list_empty(&pg->sources))
                br_mdb_member_find_remove(br, pg);
        } else {
            br_group_source_forward_update(src);
        }
    }
out:
    spin_unlock(&br->mc.lock);
}
