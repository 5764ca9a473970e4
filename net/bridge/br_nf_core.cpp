// The placeholder IPv4 route every bridge carries for bridge-level packet
// filtering. It never takes part in routing: its metrics are shared and
// read-only and its operations answer without looking anything up.
#include <net/br_private.h>
#include <net/route.h>
#include <uapi/route_msg.h>

namespace {

constexpr u16 DST_FAKE_RTABLE = 0x0010;

// Every metric 0 but the MTU.
struct fake_metrics_table {
    u32 m[RTAX_MAX_METRICS];
};
constexpr fake_metrics_table make_fake_metrics()
{
    fake_metrics_table t{};
    t.m[RTAX_MTU - 1] = 1500;
    return t;
}
constinit const fake_metrics_table br_fake_metrics = make_fake_metrics();

unsigned int fake_mtu(const dst *d) { return d->dev->mtu; }

// No copy: a write into the shared table has no effect.
u32 *fake_cow_metrics(dst *, unsigned long) { return nullptr; }

void fake_update_pmtu(dst *, sock *, skbuff *, u32, bool) {}

void fake_redirect(dst *, sock *, skbuff *) {}

neighbour *fake_neigh_lookup(const dst *, skbuff *, const void *) { return nullptr; }

constinit dst_family_ops fake_dst_ops = {
    .family = 2,
    .mtu = fake_mtu,
    .cow_metrics = fake_cow_metrics,
    .update_pmtu = fake_update_pmtu,
    .redirect = fake_redirect,
    .neigh_lookup = fake_neigh_lookup,
};

} // namespace

void br_fake_route_init(bridge_priv *br)
{
    ipv4_route *rt = &br->fake_rtable;
    atomic_set(&rt->dst.__refcnt, 1);
    rt->dst.dev = br->dev;
    dst_init_metrics(&rt->dst, br_fake_metrics.m, true);
    rt->dst.flags = DST_NOXFRM | DST_FAKE_RTABLE;
    rt->dst.ops = &fake_dst_ops;
}

const dst_family_ops *br_fake_dst_ops() { return &fake_dst_ops; }

void br_nf_core_init() { atomic64_set(&fake_dst_ops.entries, 0); }

void br_nf_core_fini() {}
