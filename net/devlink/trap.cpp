// Devlink packet traps: the reasons a switch hands packets to the processor,
// gathered in groups that a policer may rate-limit. The core keeps their
// actions, bindings, rates and packet counts; user space lists them, changes
// the action of drop traps, rebinds groups and retunes policers.
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/percpu.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Registers descriptors for policers, groups and traps, each as a list of entries on the devlink
// instance, and answers netlink requests from those lists. Entries point at each other: a trap
// holds its group entry and a group may hold a policer entry, so policers are registered before
// the groups that name them and groups before their traps, with removal in the reverse order. A
// driver's report goes straight from its context pointer to the trap and group counters without a
// list search. Requests find entries by name or id, call the driver's ops first and store the new
// state only once the driver accepts it. Register, unregister and dump take the instance lock, so
// the lists stay still while they walk them.
constexpr devlink_generic_trap devlink_generic_trap_table[DEVLINK_TRAP_GENERIC_ID_MAX + 1] = {
    {0, "source_mac_is_multicast", 0},
    {1, "vlan_tag_mismatch", 0},
    {2, "ingress_vlan_filter", 0},
    {3, "ingress_spanning_tree_filter", 0},
    {4, "port_list_is_empty", 0},
    {5, "port_loopback_filter", 0},
    {6, "blackhole_route", 0},
    {7, "ttl_value_is_too_small", 1},
    {8, "tail_drop", 0},
    {9, "non_ip", 0},
    {10, "uc_dip_over_mc_dmac", 0},
    {11, "dip_is_loopback_address", 0},
    {12, "sip_is_mc", 0},
    {13, "sip_is_loopback_address", 0},
    {14, "ip_header_corrupted", 0},
    {15, "ipv4_sip_is_limited_bc", 0},
    {16, "ipv6_mc_dip_reserved_scope", 0},
    {17, "ipv6_mc_dip_interface_local_scope", 0},
    {18, "mtu_value_is_too_small", 1},
    {19, "unresolved_neigh", 1},
    {20, "mc_reverse_path_forwarding", 1},
    {21, "reject_route", 1},
    {22, "ipv4_lpm_miss", 1},
    {23, "ipv6_lpm_miss", 1},
    {24, "non_routable_packet", 0},
    {25, "decap_error", 1},
    {26, "overlay_smac_is_mc", 0},
    {27, "ingress_flow_action_drop", 0},
    {28, "egress_flow_action_drop", 0},
    {29, "stp", 2},
    {30, "lacp", 2},
    {31, "lldp", 2},
    {32, "igmp_query", 2},
    {33, "igmp_v1_report", 2},
    {34, "igmp_v2_report", 2},
    {35, "igmp_v3_report", 2},
    {36, "igmp_v2_leave", 2},
    {37, "mld_query", 2},
    {38, "mld_v1_report", 2},
    {39, "mld_v2_report", 2},
    {40, "mld_v1_done", 2},
    {41, "ipv4_dhcp", 2},
    {42, "ipv6_dhcp", 2},
    {43, "arp_request", 2},
    {44, "arp_response", 2},
    {45, "arp_overlay", 2},
    {46, "ipv6_neigh_solicit", 2},
    {47, "ipv6_neigh_advert", 2},
    {48, "ipv4_bfd", 2},
    {49, "ipv6_bfd", 2},
    {50, "ipv4_ospf", 2},
    {51, "ipv6_ospf", 2},
    {52, "ipv4_bgp", 2},
    {53, "ipv6_bgp", 2},
    {54, "ipv4_vrrp", 2},
    {55, "ipv6_vrrp", 2},
    {56, "ipv4_pim", 2},
    {57, "ipv6_pim", 2},
    {58, "uc_loopback", 2},
    {59, "local_route", 2},
    {60, "external_route", 2},
    {61, "ipv6_uc_dip_link_local_scope", 2},
    {62, "ipv6_dip_all_nodes", 2},
    {63, "ipv6_dip_all_routers", 2},
    {64, "ipv6_router_solicit", 2},
    {65, "ipv6_router_advert", 2},
    {66, "ipv6_redirect", 2},
    {67, "ipv4_router_alert", 2},
    {68, "ipv6_router_alert", 2},
    {69, "ptp_event", 2},
    {70, "ptp_general", 2},
    {71, "flow_action_sample", 2},
    {72, "flow_action_trap", 2},
    {73, "early_drop", 0},
    {74, "vxlan_parsing", 0},
    {75, "llc_snap_parsing", 0},
    {76, "vlan_parsing", 0},
    {77, "pppoe_ppp_parsing", 0},
    {78, "mpls_parsing", 0},
    {79, "arp_parsing", 0},
    {80, "ip_1_parsing", 0},
    {81, "ip_n_parsing", 0},
    {82, "gre_parsing", 0},
    {83, "udp_parsing", 0},
    {84, "tcp_parsing", 0},
    {85, "ipsec_parsing", 0},
    {86, "sctp_parsing", 0},
    {87, "dccp_parsing", 0},
    {88, "gtp_parsing", 0},
    {89, "esp_parsing", 0},
};

// Indexed by group id: group_register_one compares a generic group's name with the string at its
// own id, so order matters here. A generic group with id 2 must be called "l3_exceptions", and
// inserting a name in the middle would make the later ids fail that check.
constexpr const char *devlink_generic_trap_group_table[DEVLINK_TRAP_GROUP_GENERIC_ID_MAX + 1] = {
    "l2_drops",        "l3_drops",     "l3_exceptions", "buffer_drops", "tunnel_drops",      "acl_drops",
    "stp",             "lacp",         "lldp",          "mc_snooping",  "dhcp",              "neigh_discovery",
    "bfd",             "ospf",         "bgp",           "vrrp",         "pim",               "uc_loopback",
    "local_delivery",  "external_delivery", "ipv6",     "ptp_event",    "ptp_general",       "acl_sample",
    "acl_trap",        "parser_error_drops",
};

namespace {

// genlmsg_new adds the netlink and generic netlink headers to the size it is given. Taking both
// off first keeps the whole message within NLMSG_GOODSIZE.
constexpr size_t DEVLINK_MSG_PAYLOAD = NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN;

// Stores the pointer, not a copy, so msg has to outlive the request; the callers here pass string
// literals. A null extack is accepted and the text is dropped. A later message replaces an earlier
// one.
void trap_msg(netlink_ack_details *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

// Matches on the name, which is unique per instance because trap_register_one refuses a second
// trap with the same one. Returns null when nothing matches.
devlink_trap_entry *trap_find(devlink_instance *devlink, const char *name)
{
    devlink_trap_entry *t;
    list_for_each_entry(t, &devlink->trap_list, list)
        if (!strcmp(t->trap->name, name))
            return t;
    return nullptr;
}
// Same search for a name that came from user space as an attribute. A request without the
// attribute gives null, so the handlers treat a missing name and an unknown one alike.
devlink_trap_entry *trap_find_attr(devlink_instance *devlink, const netlink_attribute *name)
{
    devlink_trap_entry *t;
    if (name)
        list_for_each_entry(t, &devlink->trap_list, list)
            if (!nla_strcmp(name, t->trap->name))
                return t;
    return nullptr;
}
devlink_trap_group_entry *group_find(devlink_instance *devlink, const char *name)
{
    devlink_trap_group_entry *g;
    list_for_each_entry(g, &devlink->trap_group_list, list)
        if (!strcmp(g->group->name, name))
            return g;
    return nullptr;
}
devlink_trap_group_entry *group_find_attr(devlink_instance *devlink, const netlink_attribute *name)
{
    devlink_trap_group_entry *g;
    if (name)
        list_for_each_entry(g, &devlink->trap_group_list, list)
            if (!nla_strcmp(name, g->group->name))
                return g;
    return nullptr;
}
// Used when a trap is registered, since a trap descriptor names its group by id and not by name.
// The first entry in registration order wins.
devlink_trap_group_entry *group_find_id(devlink_instance *devlink, u16 id)
{
    devlink_trap_group_entry *g;
    list_for_each_entry(g, &devlink->trap_group_list, list)
        if (g->group->id == id)
            return g;
    return nullptr;
}
// Id 0 never matches, because policer_register_one refuses it. That leaves 0 free to mean "no
// policer" in group descriptors and in group set requests.
devlink_trap_policer_entry *policer_find(devlink_instance *devlink, u32 id)
{
    devlink_trap_policer_entry *p;
    list_for_each_entry(p, &devlink->trap_policer_list, list)
        if (p->policer->id == id)
            return p;
    return nullptr;
}

// The two counters are read together with interrupts masked, so that a
// report cannot come between the halves of a 64-bit value.
devlink_trap_counters counters_read(const devlink_trap_counters *c)
{
    unsigned long flags;
    local_irq_save(flags);
    const devlink_trap_counters v = *c;
    local_irq_restore(flags);
    return v;
}

// On failure the nest is left open. That is fine only because the callers then cancel the whole
// message, which cuts off the unfinished nest with it.
int stats_put(skbuff *msg, const devlink_trap_counters *c)
{
    // Packets and bytes both come from this one copy, so the two numbers in a message belong to
    // the same moment even if reports arrive while the message is being built.
    const devlink_trap_counters v = counters_read(c);
    netlink_attribute *nest = nla_nest_start(msg, DEVLINK_ATTR_STATS);
    if (!nest || nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_PACKETS, v.packets, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_BYTES, v.bytes, DEVLINK_ATTR_PAD))
        return -EMSGSIZE;
    nla_nest_end(msg, nest);
    return 0;
}

// The length includes the closing zero, so "stp" is put as 4 bytes and the receiver gets a
// terminated string.
int put_str(skbuff *msg, int type, const char *s) { return nla_put(msg, type, (int)strlen(s) + 1, s); }

// Builds one complete trap message, or none: a put that finds no room jumps to fail, where the
// partly built message is cut back to where it began. A dump relies on this, as the messages
// already in the same buffer must stay intact. The cmd tells the reader whether it is a NEW or a
// DEL.
int devlink_trap_msg_fill(skbuff *msg, devlink_instance *devlink, devlink_trap_entry *t, u8 cmd, u32 portid,
                          u32 seq, int flags)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    const devlink_trap_desc *d = t->trap;
    // Declared without a value ahead of the first goto, because C++ does not allow a jump past an
    // initialised variable into its scope.
    netlink_attribute *meta;
    // The group is read without a null check, since trap_register_one does not let a trap onto the
    // list without one.
    if (devlink_msg_add_handle(msg, devlink) || put_str(msg, DEVLINK_ATTR_TRAP_GROUP_NAME, t->group_item->group->name) ||
        put_str(msg, DEVLINK_ATTR_TRAP_NAME, d->name) || nla_put_u8(msg, DEVLINK_ATTR_TRAP_TYPE, (u8)d->type) ||
        (d->generic && nla_put_flag(msg, DEVLINK_ATTR_TRAP_GENERIC)) ||
        nla_put_u8(msg, DEVLINK_ATTR_TRAP_ACTION, (u8)t->action))
        goto fail;
    // The nest is sent even when the trap offers no metadata; each capability bit that is set adds
    // one flag attribute inside it.
    meta = nla_nest_start(msg, DEVLINK_ATTR_TRAP_METADATA);
    if (!meta || ((d->metadata_cap & DEVLINK_TRAP_METADATA_IN_PORT) &&
                  nla_put_flag(msg, DEVLINK_ATTR_TRAP_METADATA_TYPE_IN_PORT)) ||
        ((d->metadata_cap & DEVLINK_TRAP_METADATA_FA_COOKIE) &&
         nla_put_flag(msg, DEVLINK_ATTR_TRAP_METADATA_TYPE_FA_COOKIE)))
        goto fail;
    nla_nest_end(msg, meta);
    if (stats_put(msg, t->stats))
        goto fail;
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Follows the same all-or-nothing rule as the trap message. The policer id is left out when the
// group has no policer, so a reader sees an unbound group by the missing attribute and not by an
// id of 0.
int devlink_trap_group_msg_fill(skbuff *msg, devlink_instance *devlink, devlink_trap_group_entry *g, u8 cmd,
                                u32 portid, u32 seq, int flags)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink) || put_str(msg, DEVLINK_ATTR_TRAP_GROUP_NAME, g->group->name) ||
        (g->group->generic && nla_put_flag(msg, DEVLINK_ATTR_TRAP_GENERIC)) ||
        (g->policer_item && nla_put_u32(msg, DEVLINK_ATTR_TRAP_POLICER_ID, g->policer_item->policer->id)) ||
        stats_put(msg, g->stats)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// Rate and burst come from the entry, which holds the values last accepted by the driver, and not
// from the descriptor's initial ones.
int devlink_trap_policer_msg_fill(skbuff *msg, devlink_instance *devlink, devlink_trap_policer_entry *p, u8 cmd,
                                  u32 portid, u32 seq, int flags)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_TRAP_POLICER_ID, p->policer->id) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_TRAP_POLICER_RATE, p->rate, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_TRAP_POLICER_BURST, p->burst, DEVLINK_ATTR_PAD))
        goto fail;
    // The drop count lives with the driver, so it is asked for on each fill, and the stats nest
    // appears only if the driver offers the op. The inner block keeps drops and nest out of the
    // scope that the jumps to fail cross.
    if (devlink->ops->trap_policer_counter_get) {
        u64 drops = 0;
        if (devlink->ops->trap_policer_counter_get(devlink, p->policer, &drops))
            goto fail;
        netlink_attribute *nest = nla_nest_start(msg, DEVLINK_ATTR_STATS);
        if (!nest || nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_DROPPED, drops, DEVLINK_ATTR_PAD))
            goto fail;
        nla_nest_end(msg, nest);
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Sends a notification to listeners in the instance's namespace, as a best effort: if the message
// cannot be allocated, filled or delivered, the caller is not told and the registration or removal
// goes ahead. The multicast call takes over msg, so it is freed here only when the fill fails.
template <typename F> void trap_announce(devlink_instance *devlink, F fill)
{
    skbuff *msg = genlmsg_new(DEVLINK_MSG_PAYLOAD, GFP_KERNEL);
    if (!msg)
        return;
    if (fill(msg)) {
        kfree_skb(msg);
        return;
    }
    (void)genlmsg_multicast_netns(&devlink_family, devlink->net, msg, 0, 0, GFP_KERNEL);
}

// Answers a single get request. Unlike trap_announce it hands errors back, so the requester learns
// of them. genlmsg_reply takes over msg whether or not it succeeds, hence no free after it.
template <typename F> int trap_reply(genl_request_info *info, F fill)
{
    skbuff *msg = genlmsg_new(DEVLINK_MSG_PAYLOAD, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    const int err = fill(msg);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

devlink_trap_counters *counters_alloc()
{
    return static_cast<devlink_trap_counters *>(__alloc_percpu(sizeof(devlink_trap_counters), 8));
}

// Undoes policer_register_one, both for unregister and for unwinding a batch that failed half way.
// Groups hold plain pointers to the entry, so any group bound to this policer has to be gone or
// rebound before.
void policer_drop_one(devlink_instance *devlink, const devlink_trap_policer_desc *desc)
{
    devlink_trap_policer_entry *p = policer_find(devlink, desc->id);
    // A descriptor that was not registered is warned about once and skipped, so the rest of the
    // batch is still removed.
    if (WARN_ON_ONCE(!p))
        return;
    // The notification is filled from the entry itself, so it must go out before the entry is
    // unlinked and freed.
    trap_announce(devlink, [&](skbuff *msg) {
        return devlink_trap_policer_msg_fill(msg, devlink, p, DEVLINK_CMD_TRAP_POLICER_DEL, 0, 0, 0);
    });
    list_del(&p->list);
    if (devlink->ops->trap_policer_fini)
        devlink->ops->trap_policer_fini(devlink, desc);
    kfree(p);
}

// Traps keep a pointer to their group entry and count into its stats, so the traps of this group
// have to be removed first. There is no driver call here, as the group ops used have no
// counterpart to trap_group_init.
void group_drop_one(devlink_instance *devlink, const devlink_trap_group_desc *desc)
{
    devlink_trap_group_entry *g = group_find(devlink, desc->name);
    if (WARN_ON_ONCE(!g))
        return;
    trap_announce(devlink, [&](skbuff *msg) {
        return devlink_trap_group_msg_fill(msg, devlink, g, DEVLINK_CMD_TRAP_GROUP_DEL, 0, 0, 0);
    });
    list_del(&g->list);
    free_percpu(g->stats);
    kfree(g);
}

// The driver's trap_fini gets the entry that trap_init was given, so it runs while the entry and
// its counters still exist; both are freed only after it returns.
void trap_drop_one(devlink_instance *devlink, const devlink_trap_desc *desc)
{
    devlink_trap_entry *t = trap_find(devlink, desc->name);
    if (WARN_ON_ONCE(!t))
        return;
    trap_announce(devlink, [&](skbuff *msg) {
        return devlink_trap_msg_fill(msg, devlink, t, DEVLINK_CMD_TRAP_DEL, 0, 0, 0);
    });
    list_del(&t->list);
    if (devlink->ops->trap_fini)
        devlink->ops->trap_fini(devlink, desc, t);
    free_percpu(t->stats);
    kfree(t);
}

// Adds one policer; the caller holds the instance lock. The entry joins the list only after the
// driver's init succeeds, so a failure here needs no more than a kfree and the batch loop has
// nothing to undo for this index.
int policer_register_one(devlink_instance *devlink, const devlink_trap_policer_desc *d)
{
    // Equal limits are allowed and mean a fixed value: with min_rate and max_rate both 1000,
    // policer set later accepts only 1000.
    if (WARN_ON(!d->id || d->min_rate > d->max_rate || d->min_burst > d->max_burst))
        return -EINVAL;
    if (policer_find(devlink, d->id))
        return -EEXIST;
    auto *p = static_cast<devlink_trap_policer_entry *>(kzalloc(sizeof(devlink_trap_policer_entry), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    // The descriptor is kept by pointer and read on later requests, so the driver's array must
    // stay in place until the policer is unregistered.
    p->policer = d;
    p->rate = d->init_rate;
    p->burst = d->init_burst;
    if (devlink->ops->trap_policer_init) {
        const int err = devlink->ops->trap_policer_init(devlink, d);
        if (err) {
            kfree(p);
            return err;
        }
    }
    list_add_tail(&p->list, &devlink->trap_policer_list);
    trap_announce(devlink, [&](skbuff *msg) {
        return devlink_trap_policer_msg_fill(msg, devlink, p, DEVLINK_CMD_TRAP_POLICER_NEW, 0, 0, 0);
    });
    return 0;
}

// Adds one group after checking its identity. Generic groups must agree with the table in both id
// and name; others must stay clear of both the table's id range and its names, so a generic name
// always carries its generic meaning to user space.
int group_register_one(devlink_instance *devlink, const devlink_trap_group_desc *d)
{
    if (!d->name)
        return -EINVAL;
    if (d->generic) {
        // The range test comes first because the id then indexes the table; swapping the two would
        // read past its end for a large id.
        if (d->id > DEVLINK_TRAP_GROUP_GENERIC_ID_MAX || strcmp(d->name, devlink_generic_trap_group_table[d->id]))
            return -EINVAL;
    } else {
        if (d->id <= DEVLINK_TRAP_GROUP_GENERIC_ID_MAX)
            return -EINVAL;
        for (const char *name : devlink_generic_trap_group_table)
            if (!strcmp(d->name, name))
                return -EEXIST;
    }
    if (group_find(devlink, d->name))
        return -EEXIST;
    auto *g = static_cast<devlink_trap_group_entry *>(kzalloc(sizeof(devlink_trap_group_entry), GFP_KERNEL));
    if (!g)
        return -ENOMEM;
    g->stats = counters_alloc();
    if (!g->stats) {
        kfree(g);
        return -ENOMEM;
    }
    g->group = d;
    int err = 0;
    // An id of 0 means the group starts without a policer, and policer_item stays null from
    // kzalloc. Any other id must already be registered on this instance, which is why policers
    // come before groups.
    if (d->init_policer_id) {
        g->policer_item = policer_find(devlink, d->init_policer_id);
        if (WARN_ON_ONCE(!g->policer_item))
            err = -EINVAL;
    }
    if (!err && devlink->ops->trap_group_init)
        err = devlink->ops->trap_group_init(devlink, d);
    // Nothing has been linked or announced yet, so freeing the counters and the entry undoes
    // everything done here.
    if (err) {
        free_percpu(g->stats);
        kfree(g);
        return err;
    }
    list_add_tail(&g->list, &devlink->trap_group_list);
    trap_announce(devlink, [&](skbuff *msg) {
        return devlink_trap_group_msg_fill(msg, devlink, g, DEVLINK_CMD_TRAP_GROUP_NEW, 0, 0, 0);
    });
    return 0;
}

// Adds one trap, with the same split between generic and driver-specific identities as groups. A
// generic trap must match the table in type as well: id 7 needs the name "ttl_value_is_too_small"
// and type 1, and any difference gives -EINVAL.
int trap_register_one(devlink_instance *devlink, const devlink_trap_desc *d, void *priv)
{
    if (!d->name)
        return -EINVAL;
    if (d->generic) {
        if (d->id > DEVLINK_TRAP_GENERIC_ID_MAX || strcmp(d->name, devlink_generic_trap_table[d->id].name) ||
            d->type != devlink_generic_trap_table[d->id].type)
            return -EINVAL;
    } else {
        if (d->id <= DEVLINK_TRAP_GENERIC_ID_MAX)
            return -EINVAL;
        for (const devlink_generic_trap &g : devlink_generic_trap_table)
            if (!strcmp(d->name, g.name))
                return -EEXIST;
    }
    if (trap_find(devlink, d->name))
        return -EEXIST;
    auto *t = static_cast<devlink_trap_entry *>(kzalloc(sizeof(devlink_trap_entry), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    t->stats = counters_alloc();
    if (!t->stats) {
        kfree(t);
        return -ENOMEM;
    }
    t->trap = d;
    t->action = d->init_action;
    t->priv = priv;
    // Counters, action, priv and group are all in place before trap_init runs, because the driver
    // gets t there and devlink_trap_report uses the stats and the group without checking them.
    t->group_item = group_find_id(devlink, d->init_group_id);
    // A missing group stops the registration before the driver is called. trap_init needs no null
    // check, as devlink_traps_register has refused drivers that lack it.
    int err = WARN_ON_ONCE(!t->group_item) ? -EINVAL : devlink->ops->trap_init(devlink, d, t);
    if (err) {
        free_percpu(t->stats);
        kfree(t);
        return err;
    }
    list_add_tail(&t->list, &devlink->trap_list);
    trap_announce(devlink, [&](skbuff *msg) {
        return devlink_trap_msg_fill(msg, devlink, t, DEVLINK_CMD_TRAP_NEW, 0, 0, 0);
    });
    return 0;
}

// Changes one trap's action, driver first and entry second, so a refusal leaves the stored action
// as it was. For a trap that is not of the drop type, a different action is skipped with a message
// but still returns 0, which lets a group-wide change go on to its other traps. Asking such a trap
// for the action it already has does reach the driver.
int devlink_trap_action_apply(devlink_instance *devlink, devlink_trap_entry *t, u32 action,
                              netlink_ack_details *extack)
{
    if (action != t->action && t->trap->type != DEVLINK_TRAP_TYPE_DROP) {
        trap_msg(extack, "devlink: Cannot change action of non-drop traps. Skipping");
        return 0;
    }
    const int err = devlink->ops->trap_action_set(devlink, t->trap, action, extack);
    if (err)
        return err;
    t->action = action;
    return 0;
}

// The instance must have been placed in user_ptr[0] before the handler runs; no handler here
// checks it for null.
devlink_instance *info_devlink(genl_request_info *info) { return static_cast<devlink_instance *>(info->user_ptr[0]); }

// One dump walk over the entries of one list in every instance.
template <typename E, typename F> int trap_dump(skbuff *msg, netlink_dump_context *cb, list_head devlink_instance::*head, F fill)
{
    // args[0] carries the position between calls, counted across all instances of the namespace.
    // Say instance A has 3 traps and B has 2, and four fit in the first message: the fifth fill
    // fails with idx at 4, 4 is saved, and the next call skips four entries and starts with B's
    // second.
    const long start = cb->args[0];
    long idx = 0;
    int err = 0;
    net_namespace *net = devlink_dump_net(cb);
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    // The registry mutex is taken before each instance's lock and held for the whole walk, so
    // instances cannot leave the list under it. Code that needs both must keep this order or risk
    // a deadlock.
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        // Instances in other namespaces are passed over without counting, so idx covers only
        // entries the requester may see.
        if (!net_eq(devlink->net, net))
            continue;
        mutex_lock(&devlink->lock);
        E *e;
        list_for_each_entry(e, &(devlink->*head), list)
        {
            if (idx < start) {
                idx++;
                continue;
            }
            err = fill(msg, devlink, e, portid, seq);
            // Leaves before idx is raised, so the entry that did not fit is the first one tried in
            // the next call.
            if (err)
                break;
            idx++;
        }
        mutex_unlock(&devlink->lock);
        if (err)
            break;
    }
    mutex_unlock(&devlink_registry_mutex);
    cb->args[0] = idx;
    // A length above zero makes netlink call again with a new buffer. When all entries have been
    // sent, the last call skips every one, adds nothing and returns 0, which ends the dump.
    return (int)msg->len;
}

} // namespace

// All or nothing: either the whole array is registered or none of it stays. A count of 0 succeeds
// without touching the array.
int devlink_trap_policers_register(devlink_instance *devlink, const devlink_trap_policer_desc *policers,
                                   size_t count)
{
    mutex_lock(&devlink->lock);
    int err = 0;
    size_t i = 0;
    for (; i < count; i++) {
        err = policer_register_one(devlink, &policers[i]);
        if (err)
            break;
    }
    // i stands at the entry that failed, which cleaned up after itself, so the unwind starts one
    // below it. If index 2 fails, entries 1 and 0 are dropped, in that order.
    if (err)
        while (i--)
            policer_drop_one(devlink, &policers[i]);
    mutex_unlock(&devlink->lock);
    return err;
}

// Goes from the last entry to the first, the reverse of registration. With count 3 the test lowers
// i before the body runs, giving 2, 1, 0; an unsigned i could not be tested for going below zero.
void devlink_trap_policers_unregister(devlink_instance *devlink, const devlink_trap_policer_desc *policers,
                                      size_t count)
{
    mutex_lock(&devlink->lock);
    for (size_t i = count; i-- > 0;)
        policer_drop_one(devlink, &policers[i]);
    mutex_unlock(&devlink->lock);
}

// The policers that the descriptors name in init_policer_id must be registered before this call.
// If one group fails, those already added are dropped again, newest first.
int devlink_trap_groups_register(devlink_instance *devlink, const devlink_trap_group_desc *groups, size_t count)
{
    mutex_lock(&devlink->lock);
    int err = 0;
    size_t i = 0;
    for (; i < count; i++) {
        err = group_register_one(devlink, &groups[i]);
        if (err)
            break;
    }
    if (err)
        while (i--)
            group_drop_one(devlink, &groups[i]);
    mutex_unlock(&devlink->lock);
    return err;
}

// Call it after the traps of these groups are unregistered and before their policers are, since a
// group entry points at its policer and is pointed at by its traps.
void devlink_trap_groups_unregister(devlink_instance *devlink, const devlink_trap_group_desc *groups, size_t count)
{
    mutex_lock(&devlink->lock);
    for (size_t i = count; i-- > 0;)
        group_drop_one(devlink, &groups[i]);
    mutex_unlock(&devlink->lock);
}

// Registers a batch of traps that share one priv pointer, which devlink_trap_ctx_priv later hands
// back. The two ops are required because the core calls them without a check, and they are tested
// before the count, so even an empty batch fails for a driver without them. A null array is
// accepted only with a count of 0.
int devlink_traps_register(devlink_instance *devlink, const devlink_trap_desc *traps, size_t count, void *priv)
{
    if (!devlink->ops->trap_init || !devlink->ops->trap_action_set)
        return -EINVAL;
    if (!count)
        return 0;
    if (!traps)
        return -EINVAL;
    mutex_lock(&devlink->lock);
    int err = 0;
    size_t i = 0;
    for (; i < count; i++) {
        err = trap_register_one(devlink, &traps[i], priv);
        if (err)
            break;
    }
    if (err)
        while (i--)
            trap_drop_one(devlink, &traps[i]);
    mutex_unlock(&devlink->lock);
    return err;
}

// Works in two passes with a wait between them: first the driver is told to drop, then
// synchronize_rcu waits for reports that had already started, and only then are the entries and
// their counters freed. Merging the passes would free memory that a running report may still be
// writing to.
void devlink_traps_unregister(devlink_instance *devlink, const devlink_trap_desc *traps, size_t count)
{
    mutex_lock(&devlink->lock);
    // Everything drops before the entries go, so no report still runs on them.
    for (size_t i = count; i-- > 0;) {
        devlink_trap_entry *t = trap_find(devlink, traps[i].name);
        // A missing trap is skipped here and again by trap_drop_one in the second pass, so the
        // others are still removed.
        if (WARN_ON_ONCE(!t))
            continue;
        (void)devlink->ops->trap_action_set(devlink, t->trap, DEVLINK_TRAP_ACTION_DROP, nullptr);
        t->action = DEVLINK_TRAP_ACTION_DROP;
    }
    synchronize_rcu();
    for (size_t i = count; i-- > 0;)
        trap_drop_one(devlink, &traps[i]);
    mutex_unlock(&devlink->lock);
}

// Called by the driver for a trapped packet, with the entry it got in trap_init as trap_ctx. It
// takes no lock and searches nothing. Each packet counts twice, for the trap and for its group:
// one of 100 bytes adds 100 to bytes and 1 to packets in both. The skb is only read and stays with
// the caller.
void devlink_trap_report(devlink_instance *, skbuff *skb, void *trap_ctx, devlink_port_record *, const void *)
{
    auto *t = static_cast<devlink_trap_entry *>(trap_ctx);
    // One processor: the per-processor area is the area itself.
    t->stats->bytes += skb->len;
    t->stats->packets++;
    t->group_item->stats->bytes += skb->len;
    t->group_item->stats->packets++;
}

// Lets the driver get from the context pointer back to its own data. The argument must be the
// entry from trap_init, as it is cast without a check.
void *devlink_trap_ctx_priv(void *trap_ctx) { return static_cast<devlink_trap_entry *>(trap_ctx)->priv; }

int devlink_trap_get_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    // Tells a device without any traps (-EOPNOTSUPP) apart from one that has traps but not the
    // requested one (-ENOENT). The other handlers for a single object draw the same line.
    if (list_empty(&devlink->trap_list))
        return -EOPNOTSUPP;
    devlink_trap_entry *t = trap_find_attr(devlink, info->attrs[DEVLINK_ATTR_TRAP_NAME]);
    if (!t) {
        trap_msg(info->extack, "devlink: Device did not register this trap");
        return -ENOENT;
    }
    return trap_reply(info, [&](skbuff *msg) {
        // The requester's port id and sequence number are echoed so that it can match the answer
        // to its request; notifications use 0 for both.
        return devlink_trap_msg_fill(msg, devlink, t, DEVLINK_CMD_TRAP_NEW, info->snd_portid, info->snd_seq, 0);
    });
}

// Supplies trap_dump with the list to walk and the way to fill one entry. NLM_F_MULTI marks each
// message as part of a series that netlink closes with a done message.
int devlink_trap_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    return trap_dump<devlink_trap_entry>(
        msg, cb, &devlink_instance::trap_list,
        [](skbuff *m, devlink_instance *devlink, devlink_trap_entry *t, u32 portid, u32 seq) {
            return devlink_trap_msg_fill(m, devlink, t, DEVLINK_CMD_TRAP_NEW, portid, seq, NLM_F_MULTI);
        });
}

int devlink_trap_set_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    if (list_empty(&devlink->trap_list))
        return -EOPNOTSUPP;
    devlink_trap_entry *t = trap_find_attr(devlink, info->attrs[DEVLINK_ATTR_TRAP_NAME]);
    if (!t) {
        trap_msg(info->extack, "devlink: Device did not register this trap");
        return -ENOENT;
    }
    const netlink_attribute *a = info->attrs[DEVLINK_ATTR_TRAP_ACTION];
    // A request that names a trap but carries no action is accepted and changes nothing.
    if (!a)
        return 0;
    const u8 action = nla_get_u8(a);
    // The action arrives as a raw byte, so it is checked here, before the driver or the entry sees
    // it.
    if (action > DEVLINK_TRAP_ACTION_MAX) {
        trap_msg(info->extack, "devlink: Invalid trap action");
        return -EINVAL;
    }
    return devlink_trap_action_apply(devlink, t, action, info->extack);
}

int devlink_trap_group_get_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    if (list_empty(&devlink->trap_group_list))
        return -EOPNOTSUPP;
    devlink_trap_group_entry *g = group_find_attr(devlink, info->attrs[DEVLINK_ATTR_TRAP_GROUP_NAME]);
    if (!g) {
        trap_msg(info->extack, "devlink: Device did not register this trap group");
        return -ENOENT;
    }
    return trap_reply(info, [&](skbuff *msg) {
        return devlink_trap_group_msg_fill(msg, devlink, g, DEVLINK_CMD_TRAP_GROUP_NEW, info->snd_portid,
                                           info->snd_seq, 0);
    });
}

int devlink_trap_group_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    return trap_dump<devlink_trap_group_entry>(
        msg, cb, &devlink_instance::trap_group_list,
        [](skbuff *m, devlink_instance *devlink, devlink_trap_group_entry *g, u32 portid, u32 seq) {
            return devlink_trap_group_msg_fill(m, devlink, g, DEVLINK_CMD_TRAP_GROUP_NEW, portid, seq, NLM_F_MULTI);
        });
}

// Handles two independent, optional changes: first the action of the group's traps, then the
// policer binding. They are not one transaction; if the second fails, the first stays in force,
// and committed is there so that the error text can say so.
int devlink_trap_group_set_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    netlink_ack_details *extack = info->extack;
    if (list_empty(&devlink->trap_group_list))
        return -EOPNOTSUPP;
    devlink_trap_group_entry *g = group_find_attr(devlink, info->attrs[DEVLINK_ATTR_TRAP_GROUP_NAME]);
    if (!g) {
        trap_msg(extack, "devlink: Device did not register this trap group");
        return -ENOENT;
    }
    bool committed = false;
    if (const netlink_attribute *a = info->attrs[DEVLINK_ATTR_TRAP_ACTION]) {
        const u8 action = nla_get_u8(a);
        if (action > DEVLINK_TRAP_ACTION_MAX) {
            trap_msg(extack, "devlink: Invalid trap action");
            return -EINVAL;
        }
        devlink_trap_entry *t;
        // A driver that can switch a whole group gets one call, and the entries are then brought
        // into line with it. Without that op, each trap of the group is switched on its own
        // through devlink_trap_action_apply.
        if (devlink->ops->trap_group_action_set) {
            const int err = devlink->ops->trap_group_action_set(devlink, g->group, action, extack);
            if (err)
                return err;
            list_for_each_entry(t, &devlink->trap_list, list)
            {
                if (strcmp(t->group_item->group->name, g->group->name))
                    continue;
                // Traps that are not of the drop type keep their stored action, the same rule that
                // devlink_trap_action_apply follows, so both branches leave the same values
                // behind.
                if (action != t->action && t->trap->type != DEVLINK_TRAP_TYPE_DROP)
                    continue;
                t->action = action;
            }
        } else {
            list_for_each_entry(t, &devlink->trap_list, list)
            {
                if (strcmp(t->group_item->group->name, g->group->name))
                    continue;
                const int err = devlink_trap_action_apply(devlink, t, action, extack);
                if (err)
                    return err;
            }
        }
        committed = true;
    }
    const netlink_attribute *pid = info->attrs[DEVLINK_ATTR_TRAP_POLICER_ID];
    if (!pid)
        return 0;
    int err;
    devlink_trap_policer_entry *p = nullptr;
    const u32 id = nla_get_u32(pid);
    // Three outcomes: the driver cannot rebind groups, the id is not zero and unknown, or the
    // driver is asked. An id of 0 skips the search and passes a null policer, which unbinds the
    // group.
    if (!devlink->ops->trap_group_set) {
        err = -EOPNOTSUPP;
    } else if (id && !(p = policer_find(devlink, id))) {
        trap_msg(extack, "devlink: Device did not register this trap policer");
        err = -ENOENT;
    } else {
        err = devlink->ops->trap_group_set(devlink, g->group, p ? p->policer : nullptr, extack);
        // The binding is stored only after the driver agrees, so group messages keep showing the
        // old policer if it refuses.
        if (!err)
            g->policer_item = p;
    }
    // Replaces the message set just above, or by the driver, because knowing that the action
    // change remains matters more to the user. The error code is kept.
    if (err && committed)
        trap_msg(extack, "devlink: Trap group set failed, but some changes were committed already");
    return err;
}

int devlink_trap_policer_get_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    if (list_empty(&devlink->trap_policer_list))
        return -EOPNOTSUPP;
    const netlink_attribute *a = info->attrs[DEVLINK_ATTR_TRAP_POLICER_ID];
    // A missing id attribute ends up as null, just like an unknown id, and both give -ENOENT.
    devlink_trap_policer_entry *p = a ? policer_find(devlink, nla_get_u32(a)) : nullptr;
    if (!p) {
        trap_msg(info->extack, "devlink: Device did not register this trap policer");
        return -ENOENT;
    }
    return trap_reply(info, [&](skbuff *msg) {
        return devlink_trap_policer_msg_fill(msg, devlink, p, DEVLINK_CMD_TRAP_POLICER_NEW, info->snd_portid,
                                             info->snd_seq, 0);
    });
}

int devlink_trap_policer_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    return trap_dump<devlink_trap_policer_entry>(
        msg, cb, &devlink_instance::trap_policer_list,
        [](skbuff *m, devlink_instance *devlink, devlink_trap_policer_entry *p, u32 portid, u32 seq) {
            return devlink_trap_policer_msg_fill(m, devlink, p, DEVLINK_CMD_TRAP_POLICER_NEW, portid, seq,
                                                 NLM_F_MULTI);
        });
}

// Changes rate, burst or both, within the limits fixed by the descriptor. The lookup, the limits
// and the driver all come before the entry is written, so a failed request leaves the old pair in
// place.
int devlink_trap_policer_set_doit(skbuff *, genl_request_info *info)
{
    devlink_instance *devlink = info_devlink(info);
    netlink_ack_details *extack = info->extack;
    if (list_empty(&devlink->trap_policer_list) || !devlink->ops->trap_policer_set)
        return -EOPNOTSUPP;
    const netlink_attribute *a = info->attrs[DEVLINK_ATTR_TRAP_POLICER_ID];
    devlink_trap_policer_entry *p = a ? policer_find(devlink, nla_get_u32(a)) : nullptr;
    if (!p) {
        trap_msg(extack, "devlink: Device did not register this trap policer");
        return -ENOENT;
    }
    const netlink_attribute *ra = info->attrs[DEVLINK_ATTR_TRAP_POLICER_RATE];
    const netlink_attribute *ba = info->attrs[DEVLINK_ATTR_TRAP_POLICER_BURST];
    // An attribute that is left out falls back to the current value, so the driver is always given
    // a full pair. With rate 1000 and burst 64 stored, a request for rate 2000 alone passes on
    // 2000 and 64.
    const u64 rate = ra ? nla_get_u64(ra) : p->rate;
    const u64 burst = ba ? nla_get_u64(ba) : p->burst;
    const devlink_trap_policer_desc *d = p->policer;
    // Limits are inclusive, and only the first one broken is reported, rate before burst. With
    // limits of 100 to 5000, a rate of 100 passes and 99 is refused as too low, whatever the burst
    // is.
    const char *msg = nullptr;
    if (rate < d->min_rate)
        msg = "devlink: Policer rate lower than limit";
    else if (rate > d->max_rate)
        msg = "devlink: Policer rate higher than limit";
    else if (burst < d->min_burst)
        msg = "devlink: Policer burst size lower than limit";
    else if (burst > d->max_burst)
        msg = "devlink: Policer burst size higher than limit";
    if (msg) {
        trap_msg(extack, msg);
        return -EINVAL;
    }
    const int err = devlink->ops->trap_policer_set(devlink, d, rate, burst, extack);
    if (err)
        return err;
    p->rate = rate;
    p->burst = burst;
    return 0;
}
