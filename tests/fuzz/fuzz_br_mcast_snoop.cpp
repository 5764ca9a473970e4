// IGMPv1-3 and MLDv1-2 frames built from the input (checksums made good
// so the records reach the handlers, or left as given) into the snooping
// of a bridge with three ports, with time passing and due timers firing:
// nothing crashes, the tables stay within their limits and orderings,
// and once every entry is removed nothing allocated is left.
#include "fuzz_bridge.h"
#include <morvu/checksum.h>
#include <net/ipv6.h>
#include <vector>

using namespace fuzz_br;

namespace
{

void mcast_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    br_mcast_bridge_setup(br);
    if (br_mdb_tables_init(br) || br_mcast_counters_alloc(br))
        abort();
    for (bridge_port &p : ports)
        if (br_mcast_port_setup(&p))
            abort();
}

void put16(std::vector<u8> &v, size_t at, u16 x)
{
    v[at] = (u8)(x >> 8);
    v[at + 1] = (u8)x;
}

// Ethernet, then an IPv4 header around the IGMP message m.
std::vector<u8> igmp_frame(const u8 *src, u32 saddr, u32 daddr, std::vector<u8> m, bool fix)
{
    if (fix && m.size() >= 4) {
        m[2] = m[3] = 0;
        const u16 s = csum_fold(csum_partial(m.data(), (int)m.size(), 0));
        put16(m, 2, s);
    }
    std::vector<u8> f(14 + 24);
    const u8 dst[6] = {0x01, 0, 0x5e, 0, 0, 1};
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], src, 6);
    f[12] = 0x08;
    f[14] = 0x46;
    put16(f, 16, (u16)(24 + m.size()));
    f[22] = 1;
    f[23] = 2;
    for (int i = 0; i < 4; i++) {
        f[26 + i] = (u8)(saddr >> (24 - 8 * i));
        f[30 + i] = (u8)(daddr >> (24 - 8 * i));
    }
    f[34] = 0x94;
    f[35] = 4;
    const u16 hs = csum_fold(csum_partial(&f[14], 24, 0));
    put16(f, 24, hs);
    f.insert(f.end(), m.begin(), m.end());
    return f;
}

std::vector<u8> mld_frame(const u8 *src, const u8 *saddr, const u8 *daddr, std::vector<u8> m, bool fix)
{
    if (fix && m.size() >= 4) {
        m[2] = m[3] = 0;
        const u16 c = csum_ipv6_magic(saddr, daddr, (u32)m.size(), 58, csum_partial(m.data(), (int)m.size(), 0));
        put16(m, 2, c);
    }
    std::vector<u8> f(14 + 48);
    const u8 dst[6] = {0x33, 0x33, 0, 0, 0, 1};
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], src, 6);
    f[12] = 0x86;
    f[13] = 0xdd;
    f[14] = 0x60;
    put16(f, 18, (u16)(8 + m.size()));
    f[20] = 0;
    f[21] = 1;
    memcpy(&f[22], saddr, 16);
    memcpy(&f[38], daddr, 16);
    const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
    memcpy(&f[54], hbh, 8);
    f.insert(f.end(), m.begin(), m.end());
    return f;
}

struct reader {
    const uint8_t *d;
    size_t n;
    u8 byte() { return n ? (n--, *d++) : 0; }
};

// Group addresses come from a small set so records meet each other.
u32 group4(u8 b) { return 0xef000000u | (b & 7); }
void group6(u8 b, u8 *out)
{
    memset(out, 0, 16);
    out[0] = 0xff;
    out[1] = 0x0e;
    out[15] = b & 7;
}

std::vector<u8> records(reader &r, bool v6)
{
    const unsigned int alen = v6 ? 16 : 4;
    const u8 nrec = r.byte() % 4;
    std::vector<u8> m = {(u8)(v6 ? 143 : 0x22), 0, 0, 0, 0, 0, 0, nrec};
    for (unsigned int i = 0; i < nrec; i++) {
        const u8 type = r.byte() % 8;
        const u8 aux = r.byte() % 3;
        const u8 nsrcs = r.byte() % 6;
        m.push_back(type);
        m.push_back(aux);
        m.push_back(0);
        m.push_back(nsrcs);
        u8 g[16];
        if (v6) {
            group6(r.byte(), g);
        } else {
            const u32 a = group4(r.byte());
            for (int k = 0; k < 4; k++)
                g[k] = (u8)(a >> (24 - 8 * k));
        }
        m.insert(m.end(), g, g + alen);
        for (unsigned int s = 0; s < nsrcs; s++) {
            u8 a[16] = {};
            if (v6) {
                a[0] = 0x20;
                a[1] = 0x01;
            } else {
                a[0] = 10;
            }
            a[alen - 1] = r.byte() % 9; // 0 is never a source
            m.insert(m.end(), a, a + alen);
        }
        for (unsigned int k = 0; k < aux * 4u; k++)
            m.push_back(0xaa);
    }
    // Sometimes the report is cut short.
    const u8 cut = r.byte();
    if (cut & 0x80 && m.size() > 8)
        m.resize(m.size() - 1 - cut % (m.size() - 8));
    return m;
}

std::vector<u8> build(reader &r, const u8 *mac, bool &fix)
{
    const u8 kind = r.byte();
    fix = !(kind & 0x80);
    static const u8 ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 lls[16];
    memcpy(lls, ll, 16);
    lls[15] = r.byte();
    static const u8 all_nodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    switch (kind % 6) {
    case 0: { // IGMPv1/v2 report, leave or query
        static const u8 types[] = {0x12, 0x16, 0x17, 0x11, 0x30};
        const u8 t = types[r.byte() % 5];
        const u32 g = (r.byte() & 8) ? 0 : group4(r.byte());
        std::vector<u8> m = {t, r.byte(), 0, 0, (u8)(g >> 24), (u8)(g >> 16), (u8)(g >> 8), (u8)g};
        return igmp_frame(mac, 0x0a000000u | r.byte(), g ? g : 0xe0000001u, m, fix);
    }
    case 1: return igmp_frame(mac, 0x0a000001, 0xe0000016u, records(r, false), fix);
    case 2: { // IGMPv3 query
        const u32 g = (r.byte() & 1) ? group4(r.byte()) : 0;
        const u8 ns = r.byte() % 2;
        std::vector<u8> m = {0x11, r.byte(), 0, 0, (u8)(g >> 24), (u8)(g >> 16), (u8)(g >> 8), (u8)g,
                             r.byte(), r.byte(), 0, ns};
        if (ns)
            m.insert(m.end(), {10, 0, 0, 1});
        return igmp_frame(mac, 0x0a000000u | r.byte(), g ? g : 0xe0000001u, m, fix);
    }
    case 3: { // MLDv1 report, done or query (24 bytes, or a v2 query)
        static const u8 types[] = {131, 132, 130, 151};
        const u8 t = types[r.byte() % 4];
        const unsigned int len = (r.byte() & 1) ? 28 : 24;
        std::vector<u8> m(len, 0);
        m[0] = t;
        m[4] = r.byte();
        m[5] = r.byte();
        if (!(r.byte() & 4))
            group6(r.byte(), &m[8]);
        if (len == 28)
            m[24] = r.byte();
        const bool general = m[8] == 0;
        return mld_frame(mac, lls, general ? all_nodes : &m[8], m, fix);
    }
    case 4: {
        u8 g[16];
        group6(0, g);
        return mld_frame(mac, lls, g, records(r, true), fix);
    }
    default: { // raw bytes behind an IPv4 or IPv6 type
        const u8 len = r.byte() % 80;
        std::vector<u8> f(14);
        const u8 dst[6] = {0x01, 0, 0x5e, 0, 0, 1};
        memcpy(&f[0], dst, 6);
        memcpy(&f[6], mac, 6);
        const bool v6 = r.byte() & 1;
        f[12] = v6 ? 0x86 : 0x08;
        f[13] = v6 ? 0xdd : 0x00;
        for (unsigned int i = 0; i < len; i++)
            f.push_back(r.byte());
        return f;
    }
    }
}

// Fires every due timer of the database, the router ports and queriers.
void fire_due()
{
    std::vector<wheel_timer *> due;
    auto consider = [&](wheel_timer *t) {
        if (timer_pending(t) && (s32)((u32)jiffies - t->expires) >= 0)
            due.push_back(t);
    };
    for (br_mdb_group *mp : list_items(&br->mc.mdb_groups, &br_mdb_group::mdb_node)) {
        consider(&mp->timer);
        for (br_mdb_member *pg = mp->members; pg; pg = pg->next) {
            consider(&pg->timer);
            consider(&pg->rexmit_timer);
            for (br_group_source *s : list_items(&pg->sources, &br_group_source::node))
                consider(&s->timer);
        }
    }
    for (bridge_port &p : ports) {
        consider(&p.mc.router_timer);
        consider(&p.mc.own_query4.timer);
        consider(&p.mc.own_query6.timer);
    }
    consider(&br->mc.other_querier4.timer);
    consider(&br->mc.other_querier6.timer);
    consider(&br->mc.own_query4.timer);
    consider(&br->mc.own_query6.timer);
    // Records removed by one expiry wait for the collector, so the later
    // timers in the list are still there to look at.
    for (wheel_timer *t : due) {
        if (!timer_pending(t) || (s32)((u32)jiffies - t->expires) < 0)
            continue;
        (void)del_timer(t);
        local_bh_disable();
        t->function(t);
        local_bh_enable();
    }
    br_mcast_gc_run(br);
}

// Queries the bridge hands itself wait in the backlog.
void drain_backlog()
{
    while (softnet.backlog.state)
        softnet.backlog.poll(&softnet.backlog, 64);
}

void check_tables()
{
    if ((u32)atomic_read(&br->mc.mdb_table.nelems) > br->mc.hash_max)
        abort();
    for (br_mdb_group *mp : list_items(&br->mc.mdb_groups, &br_mdb_group::mdb_node)) {
        if (br_mdb_lookup(br, &mp->key) != mp)
            abort();
        const br_mdb_member *prev = nullptr;
        for (br_mdb_member *pg = mp->members; pg; prev = pg, pg = pg->next) {
            if (prev && (unsigned long)prev->mk.port < (unsigned long)pg->mk.port)
                abort();
            if (list_empty(&pg->port_node) || memcmp(&pg->mk.key, &mp->key, sizeof(mp->key)))
                abort();
            u32 n = 0;
            for (br_group_source *s : list_items(&pg->sources, &br_group_source::node)) {
                if (s->pg != pg)
                    abort();
                n++;
            }
            if (n != pg->src_count || n > BR_MCAST_MAX_SOURCES)
                abort();
            if (!br_group_key_is_star(&pg->mk.key) && br_mdb_member_lookup(br, pg->mk.port, &pg->mk.key) != pg)
                abort();
        }
    }
    for (list_head *pos = br->mc.router_ports.next; pos != &br->mc.router_ports; pos = pos->next)
        if (pos->next != &br->mc.router_ports &&
            (unsigned long)container_of(pos, bridge_port, mc.router_node) <
                (unsigned long)container_of(pos->next, bridge_port, mc.router_node))
            abort();
}

// The tables' bucket arrays: a growing table allocates its next array
// at once and frees the old one from a work item, which does not run here.
struct tables_shape {
    const void *groups, *groups_next, *members, *members_next;
    bool operator==(const tables_shape &) const = default;
};
tables_shape tables_shape_now()
{
    return {br->mc.mdb_table.tbl, br->mc.mdb_table.tbl->future_tbl, br->mc.member_table.tbl,
            br->mc.member_table.tbl->future_tbl};
}

void flush_all()
{
    br_mcast_lock_bh(br);
    while (!list_empty(&br->mc.mdb_groups)) {
        br_mdb_group *mp = container_of(br->mc.mdb_groups.next, br_mdb_group, mdb_node);
        while (mp->members)
            br_mdb_member_remove(mp, mp->members, &mp->members);
        if (!list_empty(&mp->mdb_node))
            br_mdb_group_remove(br, mp);
    }
    for (bridge_port &p : ports) {
        br_mcast_router_port_unlink(br, &p);
        if (!list_empty(&p.mc.memberships))
            abort();
        (void)del_timer(&p.mc.router_timer);
        (void)del_timer(&p.mc.own_query4.timer);
        (void)del_timer(&p.mc.own_query6.timer);
        p.mc.router = 1;
    }
    (void)del_timer(&br->mc.other_querier4.timer);
    (void)del_timer(&br->mc.other_querier6.timer);
    (void)del_timer(&br->mc.own_query4.timer);
    (void)del_timer(&br->mc.own_query6.timer);
    (void)del_timer(&br->mc.router_timer);
    br_mcast_unlock_bh(br);
    br_mcast_gc_run(br);
    seam_rcu_quiescent();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start(true);
    mcast_start();
    if (size < 4)
        return 0;
    const long live_before = seam_live_objects();
    const tables_shape shape_before = tables_shape_now();
    reader r{data, size};
    const u8 cfg = r.byte();
    br_opt_toggle(br, BROPT_MULTICAST_ENABLED, true);
    br_opt_toggle(br, BROPT_MULTICAST_QUERIER, cfg & 1);
    br_opt_toggle(br, BROPT_MULTICAST_STATS_ENABLED, cfg & 2);
    br->mc.igmp_version = (cfg & 4) ? 3 : 2;
    br->mc.mld_version = (cfg & 8) ? 2 : 1;
    br->mc.hash_max = (cfg & 0x10) ? 4 : 4096;
    const u8 pcfg = r.byte();
    for (int i = 0; i < NPORTS; i++) {
        ports[i].state = (pcfg >> (2 * i)) & 1 ? BR_STATE_FORWARDING : BR_STATE_DISABLED;
        ports[i].flags = BR_PORT_DEFAULT_FLAGS;
        if (pcfg & (0x40 >> i))
            ports[i].flags |= BR_MULTICAST_FAST_LEAVE;
        if (pcfg & (0x80 >> i))
            ports[i].flags |= BR_MULTICAST_TO_UNICAST;
    }
    while (r.n) {
        const u8 op = r.byte();
        const int port = op % (NPORTS + 1); // NPORTS: sent by the bridge itself
        if (op & 0x40) {
            seam_jiffies_advance((op >> 2 & 0xf) * 50u);
            fire_due();
        }
        if ((op & 0x30) == 0x30) {
            local_bh_disable();
            (void)br_mcast_set_port_router(&ports[port % NPORTS], r.byte() % 5);
            local_bh_enable();
            continue;
        }
        u8 mac[6] = {0x02, 0, 0, 0, 0x20, (u8)(r.byte() & 3)};
        bool fix;
        std::vector<u8> f = build(r, mac, fix);
        skbuff *skb = fuzz_skb_from(f.data(), f.size(), 34, f.size(), 16);
        skb->dev = port < NPORTS ? pdevs[port] : brdev;
        skb->protocol = eth_type_trans(skb, skb->dev);
        memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
        local_bh_disable();
        rcu_read_lock();
        (void)br_mcast_snoop_frame(br, port < NPORTS ? &ports[port] : nullptr, skb, 0);
        (void)br_mdb_lookup_frame(br, skb, 0);
        rcu_read_unlock();
        local_bh_enable();
        kfree_skb(skb);
        drain_backlog();
        irq_stat.__softirq_pending = 0;
        check_tables();
    }
    flush_all();
    drain_backlog();
    if (tables_shape_now() == shape_before && seam_live_objects() != live_before)
        abort();
    return 0;
}
