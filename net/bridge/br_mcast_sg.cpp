// Source-specific entries: every source of a membership is installed as
// an (S, G) membership of its port, and exclude-mode (*, G) members are
// copied into the (S, G) entries so that traffic from S still reaches them.
#include <net/br_private.h>
#include <net/ethernet.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/printk.h>

namespace {

// Starts from the (*, G) key, so group, protocol and VLAN carry over, and only the source address
// is filled in.
void sg_key(br_group_key *sg, const br_mdb_member *pg, const br_group_source *src)
{
    br_group_key_copy(sg, &pg->mk.key);
    if (br_group_addr_len(&pg->mk.key) == 16)
        mem_copy_aligned(sg->src, src->addr.src, 16);
    else
        mem_copy_aligned(sg->src, src->addr.src, 4);
}

bool port_in_group(const br_mdb_group *mp, const bridge_port *p)
{
    if (!mp)
        return false;
    for (const br_mdb_member *m = mp->members; m; m = m->next)
        if (m->mk.port == p)
            return true;
    return false;
}

} // namespace

// Brings the (S, G) entry in line with the source's timer: running means forwarded, stopped means
// blocked. Callers must therefore set the timer first. The first call installs the entry, later
// ones only switch its blocked flag.
void br_group_source_forward_update(br_group_source *src)
{
    br_mdb_member *pg = src->pg;
    bridge_priv *br = src->br;
    const bool blocked = !timer_pending(&src->timer);
    if (src->flags & BR_SGRP_F_INSTALLED) {
        br_mdb_member *sg = br_mdb_member_lookup_sg(br, pg, src);
        if (!sg || (sg->flags & MDB_PG_PERMANENT))
            return;
        const u8 old = sg->flags;
        if (blocked)
            sg->flags |= MDB_PG_BLOCKED;
        else
            sg->flags &= (u8)~MDB_PG_BLOCKED;
        // No announcement when the flag did not change, so repeated reports stay quiet.
        if (old == sg->flags)
            return;
        br_mdb_group *mp = br_mdb_lookup(br, &sg->mk.key);
        if (mp)
            br_mdb_announce(br, mp, sg, RTM_NEWMDB);
        return;
    }
    br_group_key key;
    sg_key(&key, pg, src);
    br_mdb_member *sg = br_mcast_join_port(br, pg->mk.port, &key, pg->eth_addr, BR_MCAST_INCLUDE, false, blocked);
    // INSTALLED stays clear on failure, so the next update tries again.
    if (IS_ERR_OR_NULL(sg))
        return;
    src->flags |= BR_SGRP_F_INSTALLED;
    // The port now has this entry in its own right. Without clearing the flag,
    // br_mdb_star_mode_apply would delete it when the port returns to include mode.
    sg->flags &= (u8)~MDB_PG_STAR_EXCL;
    // An entry made permanent by other than the kernel is left as it is. For the rest the entry's
    // own timer is stopped next, since the source's timer now decides.
    if (sg->rt_protocol != BR_RTPROT_KERNEL && (sg->flags & MDB_PG_PERMANENT))
        return;
    (void)del_timer(&sg->timer);
    br_mdb_group *star = br_mdb_lookup(br, &pg->mk.key);
    // Once an (S, G) entry exists, ports that joined for every source have to be in it as well, or
    // they would miss traffic from S.
    if (star)
        br_mdb_sg_copy_exclude_ports(star, sg);
}

// Undoes the installation by removing the port's (S, G) member, matched by MAC too where the port
// keeps one membership per host. A permanent entry not made by the kernel stays in place, but the
// source lets go of it all the same.
void br_group_source_uninstall(br_group_source *src)
{
    if (!(src->flags & BR_SGRP_F_INSTALLED))
        return;
    br_mdb_member *pg = src->pg;
    bridge_priv *br = src->br;
    br_group_key key;
    sg_key(&key, pg, src);
    br_mdb_group *mp = br_mdb_lookup(br, &key);
    if (!mp)
        return;
    bridge_port *p = pg->mk.port;
    for (br_mdb_member **pp = &mp->members; *pp; pp = &(*pp)->next) {
        br_mdb_member *m = *pp;
        if (m->mk.port != p ||
            (br_port_has(p, BR_MULTICAST_TO_UNICAST) && !ether_addr_equal(m->eth_addr, pg->eth_addr)))
            continue;
        if (m->rt_protocol == BR_RTPROT_KERNEL || !(m->flags & MDB_PG_PERMANENT))
            br_mdb_member_remove(mp, m, pp);
        break;
    }
    src->flags &= (u8)~BR_SGRP_F_INSTALLED;
}

// star must be a (*, G) entry and sg a source-specific member; other kinds only give a warning.
// Host membership is only ever switched on here, while br_mdb_star_host_propagate copies it both
// ways.
void br_mdb_sg_copy_exclude_ports(br_mdb_group *star, br_mdb_member *sg)
{
    if (br_group_key_is_star(&sg->mk.key) == false && br_group_key_is_star(&star->key)) {
        bridge_priv *br = star->br;
        br_mdb_group *sgp = br_mdb_lookup(br, &sg->mk.key);
        if (star->host_joined && sgp)
            sgp->host_joined = true;
        for (br_mdb_member *m = star->members; m; m = m->next) {
            if (m == sg || m->filter_mode != BR_MCAST_EXCLUDE)
                continue;
            sgp = br_mdb_lookup(br, &sg->mk.key);
            // A port already in the entry is skipped and so not flagged; it may be there through
            // its own source.
            if (port_in_group(sgp, m->mk.port))
                continue;
            br_mdb_member *r =
                br_mcast_join_port(br, m->mk.port, &sg->mk.key, sg->eth_addr, BR_MCAST_INCLUDE, false, false);
            // The flag records that the port is here only because of exclude mode, which lets it
            // be withdrawn later.
            if (!IS_ERR_OR_NULL(r) && r->rt_protocol == BR_RTPROT_KERNEL)
                r->flags |= MDB_PG_STAR_EXCL;
        }
        return;
    }
    pr_warn("bridge: exclude ports copied between keys of the wrong kinds\n");
}

// Called when pg changes mode. It goes through the installed sources of the group's other members
// and adds pg's port to each of their (S, G) entries for exclude, or takes it out for include. If
// another port has S installed and pg turns to exclude, pg's port joins (S, G) too.
void br_mdb_star_mode_apply(br_mdb_member *pg, u8 mode)
{
    if (!br_group_key_is_star(&pg->mk.key)) {
        pr_warn("bridge: star mode applied to a source-specific membership\n");
        return;
    }
    bridge_priv *br = pg->mk.port->br;
    br_mdb_group *star = br_mdb_lookup(br, &pg->mk.key);
    if (!star)
        return;
    for (br_mdb_member *m = star->members; m; m = m->next) {
        if (m == pg)
            continue;
        for (br_group_source *s : list_items(&m->sources, &br_group_source::node)) {
            if (!(s->flags & BR_SGRP_F_INSTALLED))
                continue;
            br_group_key key;
            sg_key(&key, m, s);
            br_mdb_member *have = br_mdb_member_lookup(br, pg->mk.port, &key);
            if (mode == BR_MCAST_EXCLUDE) {
                if (have)
                    continue;
                br_mdb_member *r = br_mcast_join_port(br, pg->mk.port, &key, pg->eth_addr, BR_MCAST_INCLUDE, false, false);
                if (!IS_ERR_OR_NULL(r) && r->rt_protocol == BR_RTPROT_KERNEL)
                    r->flags |= MDB_PG_STAR_EXCL;
            } else if (have && (have->flags & MDB_PG_STAR_EXCL) && have->rt_protocol == BR_RTPROT_KERNEL) {
                // Only entries flagged as copies are removed; one the port obtained through its
                // own source stays.
                br_mdb_member_find_remove(br, have);
            }
        }
    }
}

// Copies the group's host state, joined or not, into the (S, G) entry of each installed source, so
// that the bridge itself follows the (*, G) entry.
void br_mdb_star_host_propagate(br_mdb_group *star)
{
    if (!br_group_key_is_star(&star->key)) {
        pr_warn("bridge: host state propagated from a source-specific entry\n");
        return;
    }
    for (br_mdb_member *m = star->members; m; m = m->next) {
        for (br_group_source *s : list_items(&m->sources, &br_group_source::node)) {
            if (!(s->flags & BR_SGRP_F_INSTALLED))
                continue;
            br_group_key key;
            sg_key(&key, m, s);
            br_mdb_group *sg = br_mdb_lookup(star->br, &key);
            if (sg)
                sg->host_joined = star->host_joined;
        }
    }
}
