// Next-hop exceptions: what is learned about single destinations behind a
// next hop (a smaller path MTU, a better first hop), the application of
// received fragmentation-needed errors and redirects, the redirects a
// forwarding router sends with back-off, and the answer of error routes.
#include <net/route.h>
#include <net/lwtunnel.h>
#include <uapi/route_msg.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/random.h>
#include <morvu/jiffies.h>
#include <morvu/siphash.h>
#include <morvu/printk.h>
#include <morvu/net_utils.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/rcupdate.h>
#include <morvu/hardirq.h>
#include <uapi/in.h>
#include <uapi/socket.h>

// One lock serves the exception tables of all next hops. Insertion, unlinking, the MTU update and
// the final free hold it, while fnhe_lookup walks the chains without it, so a writer must keep
// each chain walkable at every store.
constinit spinlock_t fnhe_lock = {0};

namespace {

constexpr u32 FNHE_HASH_SHIFT = 11;
constexpr u32 FNHE_RECLAIM_DEPTH = 5;

u32 h(__be32 a) { return be32_to_cpu(a); }
bool ipv4_is_multicast(__be32 a) { return (h(a) & 0xf0000000u) == 0xe0000000u; }
bool ipv4_is_lbcast(__be32 a) { return a == 0xffffffffu; }

void fnhe_lock_bh()
{
    // Bottom halves go off before the lock is taken and come back after it is dropped. A softirq
    // that ran on this CPU while the lock was held and wanted it too would spin forever.
    local_bh_disable();
    spin_lock(&fnhe_lock);
}
void fnhe_unlock_bh()
{
    spin_unlock(&fnhe_lock);
    local_bh_enable();
}

// One key for all namespaces, drawn on first use. Bottom halves are off
// while it is drawn, so a receive-path lookup never sees half a key. Its
// hash state is set up once and published through a pointer: readers
// reach the state through it, so the address dependency orders their
// reads after the draw.
constinit siphash_state fnhe_key_state = {};
constinit const siphash_state *fnhe_key_published = nullptr;

noinline const siphash_state *fnhe_hash_key_draw()
{
    local_bh_disable();
    if (!fnhe_key_published) {
        siphash_key key;
        get_random_bytes(&key, sizeof(key));
        siphash_state_init(&fnhe_key_state, &key);
        // The raw key is needed only to set up the state, so its copy on the stack is wiped in a
        // way the compiler may not drop as a dead store.
        memzero_explicit(&key, sizeof(key));
        __atomic_store_n(&fnhe_key_published, &fnhe_key_state, __ATOMIC_RELEASE);
    }
    local_bh_enable();
    return &fnhe_key_state;
}

inline const siphash_state *fnhe_hash_key()
{
    if (const siphash_state *k = rcu_dereference(fnhe_key_published))
        return k;
    return fnhe_hash_key_draw();
}

// Published with a release store; the buckets are read through it.
inline nh_exception **fnhe_table(const fib_nh_common *nhc)
{
    return static_cast<nh_exception **>(rcu_dereference(nhc->nhc_exceptions));
}

inline u32 fnhe_bucket_fold(u64 v)
{
    // Both halves of the hash are mixed and the top 11 bits of the product are kept, which gives
    // an index from 0 to 2047. For v = 1, lo is 1 and hi is 0, and 0x61C88647 >> 21 is bucket 782.
    const u32 lo = (u32)v, hi = (u32)(v >> 32);
    return ((lo ^ (hi * 0x61C88647u)) * 0x61C88647u) >> (32 - FNHE_HASH_SHIFT);
}

// The lookup's hash, in line and with no first-use test: a table is
// published only by an insertion, which hashed its destination, and so
// drew the key, before it.
inline u32 fnhe_bucket_in_table(__be32 daddr)
{
    // This must name the same bucket as fnhe_bucket(), which insertion and fnhe_unlink() use: an
    // entry filed under one index and sought under another would never be found.
    return fnhe_bucket_fold(siphash_1u32_from_inline(daddr, &fnhe_key_state));
}

void fnhe_free_rcu(rcu_callback_node *head) { kfree(container_of(head, nh_exception, rcu)); }

// A cached route of a dying exception: moved off its device and released.
void fnhe_route_drop(ipv4_route **slot)
{
    ipv4_route *rt = *slot;
    if (!rt)
        return;
    // The slot is emptied before the reference it stood for is given up, so a later load of the
    // slot finds null and not a route on its way out.
    WRITE_ONCE(*slot, nullptr);
    dst_dev_put(&rt->dst);
    dst_release(&rt->dst);
}

// Exception lock held; the exception is already unlinked.
void fnhe_retire(nh_exception *fnhe)
{
    // A walker without the lock may still stand on this entry. Clearing the address stops it from
    // matching its old destination, fnhe_next stays intact so the walk can go on, and the memory
    // is freed only after a grace period.
    WRITE_ONCE(fnhe->fnhe_daddr, 0u);
    fnhe_route_drop(&fnhe->fnhe_rth_input);
    fnhe_route_drop(&fnhe->fnhe_rth_output);
    call_rcu(&fnhe->rcu, fnhe_free_rcu);
}

// Exception lock held. Of equal stamps the deepest goes: it was inserted
// first.
void fnhe_remove_oldest(nh_exception **bucket)
{
    nh_exception **oldest_p = nullptr;
    // The walk keeps the address of the link and not of the entry, so the head and a middle entry
    // are unlinked by the same store. With stamps 300, 100, 100 from the head, the third is
    // chosen, since an equal stamp replaces the earlier choice.
    for (nh_exception **pp = bucket; *pp; pp = &(*pp)->fnhe_next) {
        if (!oldest_p || !time_after((*pp)->fnhe_stamp, (*oldest_p)->fnhe_stamp))
            oldest_p = pp;
    }
    if (!oldest_p)
        return;
    nh_exception *oldest = *oldest_p;
    WRITE_ONCE(*oldest_p, oldest->fnhe_next);
    fnhe_retire(oldest);
}

// Out of line: the lookup that finds an entry expired calls it, and its
// own frame stays small. The table is the one the lookup read: it
// outlives the caller's read-side section, and one emptied by the next
// hop's release meanwhile holds nothing to unlink.
noinline void fnhe_unlink(nh_exception **hash, __be32 daddr)
{
    fnhe_lock_bh();
    // The chain is searched afresh because the caller found the entry without the lock. If another
    // CPU has unlinked it in between, the loop ends with nothing to do and the entry is not
    // retired twice.
    for (nh_exception **pp = &hash[fnhe_bucket(daddr)]; *pp; pp = &(*pp)->fnhe_next) {
        nh_exception *fnhe = *pp;
        if (fnhe->fnhe_daddr == daddr) {
            WRITE_ONCE(*pp, fnhe->fnhe_next);
            fnhe_retire(fnhe);
            break;
        }
    }
    fnhe_unlock_bh();
}

// A route bound to an exception takes what it learned.
void fnhe_fill_route(ipv4_route *rt, const nh_exception *fnhe)
{
    // Either cached route slot of an exception may be empty, so null is accepted here and the
    // callers need no test.
    if (!rt)
        return;
    rt->rt_pmtu = fnhe->fnhe_pmtu & 0x7fffffffu;
    rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
    rt->dst.expires = (u32)fnhe->fnhe_expires;
    // A zero gateway means that only an MTU was learned. The route then keeps its own gateway and
    // is not flagged as redirected.
    if (fnhe->fnhe_gw) {
        rt->rt_flags |= RTCF_REDIRECTED;
        rt->rt_uses_gateway = 1;
        rt->rt_gw_family = AF_INET;
        rt->rt_gw4 = fnhe->fnhe_gw;
    }
}

void rt_kill(ipv4_route *rt)
{
    // This only marks the route and drops no reference. Holders notice the mark when they check
    // the route, as ipv4_sk_update_pmtu does with obsolete and ops->check, and then resolve again.
    if (rt)
        WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
}

bool dst_mtu_locked(const dst *d) { return dst_metric_raw(d, 1) & (1u << 2); }

bool in_dev_forwarding(const in_device *in_dev) { return in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING); }

void fnhe_flow_from_header(ipv4_flow_key *fl4, const iphdr *iph, int oif, u32 mark, u8 tos, u8 proto,
                           u32 uid)
{
    // Clearing the whole key first gives every field not set below a defined zero value.
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_oif = oif;
    fl4->flowi4_iif = 1;
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = tos & IPTOS_RT_MASK;
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = proto;
    fl4->flowi4_uid = uid;
    fl4->daddr = iph->daddr;
    fl4->saddr = iph->saddr;
}

// Sockets that build their own headers route as protocol 255 (raw).
void fnhe_flow_from_sock(ipv4_flow_key *fl4, const iphdr *iph, const sock *sk)
{
    const inet_sock *inet = inet_sk(sk);
    // Only the addresses come from the header. Device, mark, TOS, protocol and uid are the
    // socket's, so that the lookup follows the route the socket's own packets take.
    fnhe_flow_from_header(fl4, iph, sk->sk_bound_dev_if, sk->sk_mark, inet->tos,
                          inet->hdrincl ? (u8)255 : (u8)sk->sk_protocol, sk->sk_uid);
    if (sock_flag(sk, SOCK_LOCALROUTE))
        fl4->flowi4_scope = RT_SCOPE_LINK;
}

void fnhe_flow_from_skb(ipv4_flow_key *fl4, const skbuff *skb, const sock *sk)
{
    const iphdr *iph = ip_hdr(skb);
    // A socket takes precedence over the packet's own marks. Without one, skb->dev must be set,
    // since both the namespace and the interface index are read from it.
    if (sk) {
        fnhe_flow_from_sock(fl4, iph, sk);
        return;
    }
    const net_namespace *net = dev_net(skb->dev);
    fnhe_flow_from_header(fl4, iph, skb->dev->ifindex, skb->mark, iph->tos, iph->protocol,
                          make_kuid(net->user_ns, 0));
}

void redirect_martian_log(const in_device *in_dev, const skbuff *skb, __be32 old_gw, __be32 new_gw)
{
    // net_ratelimit() is tested last, so its allowance is not used up while logging of martians is
    // off.
    if (!in_dev_conf_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) || !net_ratelimit())
        return;
    // At this point skb->data is read as the IP header quoted inside the ICMP message, so the
    // logged path is that of the packet the redirect is about.
    const iphdr *quoted = reinterpret_cast<const iphdr *>(skb->data);
    pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n", &old_gw,
            in_dev->dev->name, &new_gw, &quoted->saddr, &quoted->daddr);
}

} // namespace

u32 fnhe_bucket(__be32 daddr) { return fnhe_bucket_fold(siphash_1u32_from(daddr, fnhe_hash_key())); }

nh_exception *fnhe_lookup(fib_nh_common *nhc, __be32 daddr)
{
    // The caller must be in an RCU read-side section and may use the returned entry only inside
    // it, because a writer can unlink the entry at any moment and frees it after a grace period.
    nh_exception **hash = fnhe_table(nhc);
    if (!hash)
        return nullptr;
    for (nh_exception *fnhe = rcu_dereference(hash[fnhe_bucket_in_table(daddr)]); fnhe;
         fnhe = rcu_dereference(fnhe->fnhe_next)) {
        if (READ_ONCE(fnhe->fnhe_daddr) != daddr)
            continue;
        // Zero stands for an entry that does not expire. The value is read once, so that the zero
        // test and the comparison judge the same stamp even if a writer refreshes it meanwhile.
        const unsigned long expires = READ_ONCE(fnhe->fnhe_expires);
        if (expires && time_after_eq(jiffies, expires)) {
            fnhe_unlink(hash, daddr);
            return nullptr;
        }
        return fnhe;
    }
    return nullptr;
}

u32 ip_fib_result_mtu(const fib_result *res, __be32 daddr)
{
    const fib_info *fi = res->fi;
    fib_nh_common *nhc = res->nhc;
    const net_device *dev = nhc->nhc_dev;
    const u32 *metrics = fi->fib_metrics;
    // Zero means not decided yet, and each step below runs only while it holds. With an unlocked
    // route metric of 1400, the sysctl off, an exception of 1300 and a device MTU of 1500, the
    // metric is passed over and 1300 is taken. The tunnel headroom comes off whichever value wins.
    u32 mtu = 0;
    if (metrics) {
        const bool locked = metrics[RTAX_LOCK - 1] & (1u << RTAX_MTU);
        const ipv4_net_state *st = ipv4_net_if_ready(dev_net(dev));
        if (locked || (st && READ_ONCE(st->sysctl_ip_fwd_use_pmtu)))
            mtu = metrics[RTAX_MTU - 1];
    }
    if (!mtu) {
        if (const nh_exception *fnhe = fnhe_lookup(nhc, daddr))
            mtu = READ_ONCE(fnhe->fnhe_pmtu);
    }
    if (!mtu)
        mtu = min(READ_ONCE(dev->mtu), 65535u);
    return lwtunnel_mtu_less_headroom(nhc->nhc_lwtstate, mtu);
}

void fnhe_update_or_create(fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 pmtu, bool lock,
                           unsigned long expires)
{
    const int genid = fnhe_genid(dev_net(nhc->nhc_dev));
    // Hashing here, before any table is published, is what draws the key on first use.
    // fnhe_bucket_in_table() relies on that order, so the call must not move behind the store of
    // the table.
    const u32 b = fnhe_bucket(daddr);
    // The caller's sum of jiffies and a lifetime can wrap to exactly zero, which fnhe_lookup()
    // would take as never expiring. One is used instead.
    if (!expires)
        expires = 1;
    fnhe_lock_bh();
    nh_exception **hash = fnhe_table(nhc);
    if (!hash) {
        // The table has 2048 bucket pointers and is made only when a next hop learns its first
        // exception. The lock is held with bottom halves off, so the allocation may not sleep; if
        // it fails, nothing is recorded.
        hash = static_cast<nh_exception **>(kzalloc(sizeof(nh_exception *) << FNHE_HASH_SHIFT, GFP_ATOMIC));
        if (!hash)
            goto out;
        __atomic_store_n(&nhc->nhc_exceptions, static_cast<void *>(hash), __ATOMIC_RELEASE);
    }
    {
        // The inner block ends the scope of these variables before the label, since C++ does not
        // allow the goto above to jump past their initialisation into their scope.
        u32 depth = 0;
        nh_exception *fnhe;
        for (fnhe = hash[b]; fnhe; fnhe = fnhe->fnhe_next) {
            if (fnhe->fnhe_daddr == daddr)
                break;
            depth++;
        }
        if (fnhe) {
            fnhe->fnhe_genid = genid;
            // Zero for gw or pmtu means that this caller learned nothing about it, so the stored
            // value stays. A redirect followed by a smaller MTU thus leaves one entry that holds
            // both, with the expiry of the later event.
            if (gw)
                fnhe->fnhe_gw = gw;
            if (pmtu) {
                fnhe->fnhe_pmtu = pmtu;
                fnhe->fnhe_mtu_locked = lock;
            }
            fnhe->fnhe_expires = expires;
            // Routes already bound to this exception are brought up to date in place, so unlike
            // the insertion below this path need not kill any route.
            fnhe_fill_route(fnhe->fnhe_rth_input, fnhe);
            fnhe_fill_route(fnhe->fnhe_rth_output, fnhe);
        } else {
            // The chain holds at most max_depth exceptions once this one
            // is in, so ten destinations in one bucket leave at most nine.
            // A chain shorter than the smallest limit keeps every entry
            // whatever is drawn, so the draw waits for a chain that long.
            if (depth >= FNHE_RECLAIM_DEPTH) {
                // The limit falls between 5 and 9. With depth 9 and a limit of 6, entries go at 9,
                // 8, 7 and 6, which leaves five, and the new one makes six.
                const u32 max_depth = FNHE_RECLAIM_DEPTH + get_random_u32() % 5;
                while (depth >= max_depth) {
                    fnhe_remove_oldest(&hash[b]);
                    depth--;
                }
            }
            fnhe = static_cast<nh_exception *>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
            if (!fnhe)
                goto out;
            fnhe->fnhe_genid = genid;
            fnhe->fnhe_daddr = daddr;
            fnhe->fnhe_gw = gw;
            fnhe->fnhe_pmtu = pmtu;
            fnhe->fnhe_mtu_locked = lock;
            fnhe->fnhe_expires = expires;
            fnhe->fnhe_next = hash[b];
            // The entry is filled in and linked to the old head before it becomes visible. A
            // lookup without the lock therefore sees either the old chain or the new entry
            // complete with the rest behind it.
            rcu_assign_pointer(hash[b], fnhe);
            // The next hop's cached routes know nothing of the exception:
            // their holders resolve again and bind to it.
            rt_kill(READ_ONCE(nhc->nhc_rth_input));
            rt_kill(READ_ONCE(nhc->nhc_pcpu_rth_output));
        }
        // Both branches end here, so a refreshed entry counts as the youngest again. The stamp may
        // follow the publication because fnhe_remove_oldest() reads it under this same lock.
        fnhe->fnhe_stamp = jiffies;
    }
out:
    fnhe_unlock_bh();
}

void fib_nh_exceptions_free(fib_nh_common *nhc)
{
    fnhe_lock_bh();
    nh_exception **hash = fnhe_table(nhc);
    if (hash) {
        // The pointer is cleared under the lock before the buckets are emptied, so a later
        // insertion or lookup through this next hop does not reach the dying table.
        __atomic_store_n(&nhc->nhc_exceptions, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
        for (u32 i = 0; i < (1u << FNHE_HASH_SHIFT); i++) {
            nh_exception *fnhe = hash[i];
            hash[i] = nullptr;
            while (fnhe) {
                nh_exception *next = fnhe->fnhe_next;
                // As with the next hop's own cached routes, a grace
                // period has passed: the routes go at once.
                ipv4_route *slots[2] = {fnhe->fnhe_rth_input, fnhe->fnhe_rth_output};
                for (ipv4_route *rt : slots) {
                    if (rt) {
                        dst_dev_put(&rt->dst);
                        dst_release_immediate(&rt->dst);
                    }
                }
                kfree(fnhe);
                fnhe = next;
            }
        }
    }
    fnhe_unlock_bh();
    // The next hop goes a grace period after its route attributes left
    // the table, so no reader still walks the buckets.
    kfree(hash);
}

void fib_nh_exceptions_mtu_update(fib_nh_common *nhc, u32 new_mtu, u32 orig_mtu)
{
    fnhe_lock_bh();
    if (nh_exception **hash = fnhe_table(nhc)) {
        for (u32 i = 0; i < (1u << FNHE_HASH_SHIFT); i++) {
            for (nh_exception *fnhe = hash[i]; fnhe; fnhe = fnhe->fnhe_next) {
                // An entry without an MTU came from a redirect alone. Writing one here would turn
                // it into a path MTU that nobody reported.
                if (!fnhe->fnhe_pmtu)
                    continue;
                if (fnhe->fnhe_mtu_locked) {
                    // A locked value gives way only when the new MTU is no larger, and then the
                    // lock goes too. Locked at 552, an entry stays as it is for a new MTU of 1400,
                    // but becomes 500 and unlocked for 500.
                    if (new_mtu <= fnhe->fnhe_pmtu) {
                        fnhe->fnhe_pmtu = new_mtu;
                        fnhe->fnhe_mtu_locked = false;
                    }
                } else if (new_mtu < fnhe->fnhe_pmtu || orig_mtu == fnhe->fnhe_pmtu) {
                    // A value equal to the former MTU follows the change upward as well. When 1500
                    // becomes 9000, an entry of 1500 turns into 9000, while one of 1400 reflects a
                    // narrower link further on and stays.
                    fnhe->fnhe_pmtu = new_mtu;
                }
            }
        }
    }
    fnhe_unlock_bh();
}

// ---------------------------------------------------------------------------
// Path MTU

void ip_pmtu_apply(ipv4_route *rt, ipv4_flow_key *fl4, u32 mtu)
{
    dst *d = &rt->dst;
    if (rt->rt_mtu_locked || dst_mtu_locked(d))
        return;
    const u32 old = dst_mtu(d);
    // A report above the current MTU is ignored, as this path only lowers. An equal one goes on,
    // so that it can extend the lifetime of what is already known.
    if (old < mtu)
        return;
    bool lock = false;
    net_namespace *net = dev_net(d->dev);
    const u32 min_pmtu = (u32)READ_ONCE(ip_rt_min_pmtu);
    // A report below the floor is raised to it and locked, but never above the MTU in use. With a
    // floor of 552, a report of 300 gives 552 on a route of 1500 and 500 on a route of 500.
    if (mtu < min_pmtu) {
        lock = true;
        mtu = min(old, min_pmtu);
    }
    const unsigned long expires = (unsigned long)READ_ONCE(ip_rt_mtu_expires);
    // A repeated report is dropped while more than half the lifetime is left, which spares the
    // lookup and the global lock. With a lifetime of 600 and an expiry at 1600, repeats have no
    // effect until 1300.
    if (rt->rt_pmtu == mtu && !lock && time_before(jiffies, (unsigned long)d->expires - expires / 2))
        return;
    rcu_read_lock();
    fib_result res{};
    // The MTU is stored with the next hop that the flow selects and not in rt itself. The
    // read-side section must span the lookup and the update, as res.nhc points into the routing
    // table.
    if (fib_route_lookup(net, fl4, &res, 0) == 0) {
        fib_route_select_path(net, &res, fl4, nullptr);
        fnhe_update_or_create(res.nhc, fl4->daddr, 0, mtu, lock, jiffies + expires);
    }
    rcu_read_unlock();
}

void ipv4_route_update_pmtu(dst *d, sock *sk, skbuff *skb, u32 mtu, bool confirm_neigh)
{
    ipv4_route *rt = dst_rtable(d);
    ipv4_flow_key fl4;
    if (skb) {
        fnhe_flow_from_skb(&fl4, skb, sk);
        // Bridged encapsulations still find a route without the port.
        if (skb->dev && (skb->dev->priv_flags & IFF_BRIDGE_PORT))
            fl4.flowi4_oif = 0;
    } else if (sk) {
        const inet_sock *inet = inet_sk(sk);
        iphdr fake{};
        fake.daddr = sk->skc_daddr;
        fake.saddr = inet->inet_saddr;
        // With a source route, packets are first sent to the option's faddr, so the exception has
        // to be filed under that address and not under the final peer.
        if (inet->inet_opt && inet->inet_opt->opt.srr)
            fake.daddr = inet->inet_opt->opt.faddr;
        fnhe_flow_from_sock(&fl4, &fake, sk);
    } else {
        return;
    }
    if (confirm_neigh && skb)
        d->ops->confirm_neigh(d, &ip_hdr(skb)->daddr);
    ip_pmtu_apply(rt, &fl4, mtu);
}

void ipv4_update_pmtu(skbuff *skb, net_namespace *net, u32 mtu, int oif, u8 protocol)
{
    // The header at skb->data is that of the packet the error quotes, one sent from here. Its
    // addresses can be used unswapped to find the route it took.
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    const u32 mark = READ_ONCE(ipv4_net(net)->sysctl_fwmark_reflect) ? skb->mark : 0;
    ipv4_flow_key fl4;
    fnhe_flow_from_header(&fl4, iph, oif, mark, iph->tos, protocol, make_kuid(net->user_ns, 0));
    fib_result res{};
    res.type = RTN_UNSPEC;
    rcu_read_lock();
    ipv4_route *rt = ip_route_output_resolve(net, &fl4, &res, nullptr);
    rcu_read_unlock();
    if (IS_ERR(rt))
        return;
    ip_pmtu_apply(rt, &fl4, mtu);
    ip_rt_put(rt);
}

void ipv4_sk_update_pmtu_locked(skbuff *skb, sock *sk, u32 mtu)
{
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    net_namespace *net = sock_net(sk);
    ipv4_flow_key fl4;
    fnhe_flow_from_sock(&fl4, iph, sk);
    // The mark of the packet is used only when the socket has none of its own and reflection is
    // enabled.
    if (!fl4.flowi4_mark && READ_ONCE(ipv4_net(net)->sysctl_fwmark_reflect))
        fl4.flowi4_mark = skb->mark;
    // A route is resolved just for this update and released again, and the socket's cached route
    // is not touched. That is why the caller can use this while a user context owns the socket.
    ipv4_route *rt = ip_route_output_key_hash(net, &fl4, nullptr);
    if (IS_ERR(rt))
        return;
    ip_pmtu_apply(rt, &fl4, mtu);
    ip_rt_put(rt);
}

void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu)
{
    inet_sock *inet = inet_sk(sk);
    if (inet->pmtudisc == IP_PMTUDISC_INTERFACE || inet->pmtudisc == IP_PMTUDISC_OMIT)
        return;
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    net_namespace *net = sock_net(sk);
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    dst *odst = sk->sk_dst_cache;
    // The cached route may be on its last release already. If no reference can be taken it counts
    // as absent, and the update goes by a fresh lookup.
    if (odst && !dst_hold_safe(odst))
        odst = nullptr;
    if (sock_owned_by_user(sk) || !odst) {
        ipv4_sk_update_pmtu_locked(skb, sk, mtu);
    } else {
        ipv4_flow_key fl4;
        fnhe_flow_from_sock(&fl4, iph, sk);
        if (!fl4.flowi4_mark && READ_ONCE(ipv4_net(net)->sysctl_fwmark_reflect))
            fl4.flowi4_mark = skb->mark;
        ipv4_route *rt = dst_rtable(odst);
        // This flag tracks ownership. While false, rt is borrowed from odst and must not be
        // released through rt; once true, rt carries a reference of its own that has to be
        // released or stored in the socket.
        bool fresh = false;
        if (odst->obsolete && !odst->ops->check(odst, 0)) {
            rt = ip_route_output_flow(net, &fl4, sk);
            fresh = true;
        }
        if (!IS_ERR(rt)) {
            // No IPsec bundle is built here, so the route itself learns.
            dst *d = &rt->dst;
            ip_pmtu_apply(rt, &fl4, mtu);
            // Recording the MTU can mark this very route as obsolete, because a new exception
            // kills the next hop's cached routes. The second lookup then returns a route that
            // binds to the exception.
            if (d->obsolete && !d->ops->check(d, 0)) {
                if (fresh)
                    dst_release(d);
                rt = ip_route_output_flow(net, &fl4, sk);
                fresh = true;
            }
            if (fresh && !IS_ERR(rt)) {
                sk->sk_tx_queue_mapping = 0xFFFF;
                sk->sk_dst_pending_confirm = 0;
                // The fresh reference passes to the socket's cache and is not dropped here. What
                // is released is the reference the cache held before, separate from the one taken
                // on odst above, which goes at the end.
                dst *old = __atomic_exchange_n(&sk->sk_dst_cache, &rt->dst, __ATOMIC_ACQ_REL);
                if (old)
                    dst_release(old);
            }
        }
    }
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
    if (odst)
        dst_release(odst);
}

// ---------------------------------------------------------------------------
// Received redirects

void ip_redirect_apply(ipv4_route *rt, skbuff *skb, ipv4_flow_key *fl4, bool kill_route)
{
    const icmp_header *icmph = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
    const __be32 new_gw = icmph->un.gateway;
    const __be32 old_gw = ip_hdr(skb)->saddr;
    net_device *dev = skb->dev;
    // Codes 0 to 3 are handled alike: whether the message speaks of a network or a host, what gets
    // recorded is an exception for the single destination in fl4.
    switch (icmph->code & 7) {
    case 0:
    case 1:
    case 2:
    case 3:
        break;
    default:
        return;
    }
    // Only the gateway the route uses now may redirect it. A message from any other sender is
    // dropped without a log entry.
    if (rt->rt_gw_family != AF_INET || rt->rt_gw4 != old_gw)
        return;
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return;
    net_namespace *net = dev_net(dev);
    const bool accept = in_dev_forwarding(in_dev) ? in_dev_conf_and(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS)
                                                  : in_dev_conf_or(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
    if (new_gw == old_gw || !accept || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) || !new_gw)
        goto reject;
    // Without shared media the new gateway must lie in a subnet with the old one and, under secure
    // redirects, must also be a known default next hop. With shared media it need only be a
    // unicast address.
    if (!in_dev_conf_or(in_dev, IPV4_DEVCONF_SHARED_MEDIA)) {
        if (!inet_ifaddr_subnet_match(in_dev, new_gw, old_gw))
            goto reject;
        if (in_dev_conf_or(in_dev, IPV4_DEVCONF_SECURE_REDIRECTS) && !fib_gateway_is_default_nh(new_gw, dev))
            goto reject;
    } else if (inet_addr_type(net, new_gw) != RTN_UNICAST) {
        goto reject;
    }
    {
        neigh_table *tbl = neigh_table_get(NEIGH_ARP_TABLE);
        if (!tbl)
            return;
        net_device *rdev = rt->dst.dev;
        neighbour *n = neigh_lookup(tbl, &new_gw, rdev);
        if (!n) {
            n = neigh_create(tbl, &new_gw, rdev);
            if (IS_ERR(n))
                return;
        }
        // A gateway whose link address is not known yet only gets its resolution started, and
        // nothing is recorded. A later redirect takes effect once the neighbour is valid.
        if (!(n->nud_state & NUD_VALID)) {
            (void)neigh_event_send(n, nullptr);
        } else {
            fib_result res{};
            if (fib_route_lookup(net, fl4, &res, 0) == 0) {
                fib_route_select_path(net, &res, fl4, skb);
                fnhe_update_or_create(res.nhc, fl4->daddr, new_gw, 0, false,
                                      jiffies + (unsigned long)READ_ONCE(ip_rt_gc_timeout));
            }
            // This is for a caller that passes a route others still hold. Those that resolved one
            // just for this call pass false and release it themselves.
            if (kill_route)
                rt_kill(rt);
            call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
        }
        neigh_release(n);
    }
    return;
reject:
    redirect_martian_log(in_dev, skb, old_gw, new_gw);
}

void ipv4_route_redirect(dst *d, sock *sk, skbuff *skb)
{
    ipv4_flow_key fl4;
    fnhe_flow_from_skb(&fl4, skb, sk);
    ip_redirect_apply(dst_rtable(d), skb, &fl4, true);
}

void ipv4_redirect(skbuff *skb, net_namespace *net, int oif, u8 protocol)
{
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    ipv4_flow_key fl4;
    fnhe_flow_from_header(&fl4, iph, oif, 0, iph->tos, protocol, make_kuid(net->user_ns, 0));
    fib_result res{};
    res.type = RTN_UNSPEC;
    // Unlike in ipv4_update_pmtu(), the read-side section spans the apply step too, since that
    // step uses the device's RCU-protected settings and takes no such section around them itself.
    rcu_read_lock();
    ipv4_route *rt = ip_route_output_resolve(net, &fl4, &res, nullptr);
    if (!IS_ERR(rt)) {
        ip_redirect_apply(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
    rcu_read_unlock();
}

void ipv4_sk_redirect(skbuff *skb, sock *sk)
{
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    net_namespace *net = sock_net(sk);
    ipv4_flow_key fl4;
    fnhe_flow_from_sock(&fl4, iph, sk);
    fib_result res{};
    res.type = RTN_UNSPEC;
    rcu_read_lock();
    ipv4_route *rt = ip_route_output_resolve(net, &fl4, &res, nullptr);
    if (!IS_ERR(rt)) {
        ip_redirect_apply(rt, skb, &fl4, false);
        ip_rt_put(rt);
    }
    rcu_read_unlock();
}

// ---------------------------------------------------------------------------
// Sending redirects and answering error routes

void ip_redirect_send(skbuff *skb)
{
    ipv4_route *rt = skb_rtable(skb);
    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
    if (!in_dev || !in_dev_conf_or(in_dev, IPV4_DEVCONF_SEND_REDIRECTS)) {
        rcu_read_unlock();
        return;
    }
    const bool log_martians = in_dev_conf_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS);
    const int vif = l3mdev_master_ifindex_rcu(rt->dst.dev);
    rcu_read_unlock();

    net_namespace *net = dev_net(rt->dst.dev);
    const iphdr *iph = ip_hdr(skb);
    const __be32 gw = rt_nexthop(rt, iph->daddr);
    inet_peer_base *base = inet_peer_base_of(net);
    inet_peer *peer = base ? inet_getpeer_v4(base, iph->saddr, vif, 1) : nullptr;
    // With no peer record there is nowhere to keep the back-off state, so the redirect is sent
    // without any limit of this function's own.
    if (!peer) {
        __icmp_send(skb, ICMP_REDIRECT, 1, gw, &IPCB(skb)->opt);
        return;
    }
    const u32 now = (u32)jiffies;
    // After a long enough silence the host starts afresh, and its next packet draws a redirect at
    // once.
    if (time_after(now, peer->rate_last + (u32)READ_ONCE(ip_rt_redirect_silence))) {
        peer->rate_tokens = 0;
        peer->n_redirects = 0;
    }
    const u32 number = (u32)READ_ONCE(ip_rt_redirect_number);
    if (peer->n_redirects >= number) {
        // The host has ignored the full number of redirects. Moving the time stamp with each
        // further packet means that the silence must be counted from its last packet, not from the
        // last redirect.
        peer->rate_last = now;
    } else {
        const u32 shift = peer->n_redirects;
        // The wait doubles with each redirect sent: with a load of 20 ticks, the fourth goes out
        // more than 160 ticks after the third. The bound on shift is needed because shifting a u32
        // by 32 or more is undefined.
        const u32 backoff = shift < 32 ? (u32)READ_ONCE(ip_rt_redirect_load) << shift : 0;
        if (peer->n_redirects == 0 || time_after(now, peer->rate_last + backoff)) {
            __icmp_send(skb, ICMP_REDIRECT, 1, gw, &IPCB(skb)->opt);
            peer->rate_last = now;
            peer->n_redirects++;
            // The counter has just been raised, so this equality holds once per run of redirects
            // and the warning is not repeated for each packet.
            if (log_martians && peer->n_redirects == number && net_ratelimit()) {
                const int iif = rt->rt_iif ? rt->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
                pr_warn("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &iph->saddr, iif,
                        &iph->daddr, &gw);
            }
        }
    }
    inet_putpeer(peer);
}

// Every path ends in freeing the packet and returning 0, so the caller must not touch skb
// afterwards.
int ip_route_error_input(skbuff *skb)
{
    ipv4_route *rt = skb_rtable(skb);
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(rt->dst.dev);
    int code;
    rcu_read_lock();
    // On a packet delivered through an L3 master, skb->dev is the master. The forwarding test
    // below needs the port it arrived on, which is looked up by the index kept in the control
    // block.
    if (netif_is_l3_master(dev)) {
        dev = dev_get_by_index_rcu(dev_net(dev), IPCB(skb)->iif);
        if (!dev) {
            rcu_read_unlock();
            goto out;
        }
    }
    {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev) {
            rcu_read_unlock();
            goto out;
        }
        // A host that does not forward only counts the failure. Sending an unreachable message is
        // left to devices that act as routers.
        if (!in_dev_forwarding(in_dev)) {
            rcu_read_unlock();
            if (rt->dst.error == EHOSTUNREACH)
                IP_INC_STATS(net, IPSTATS_MIB_INADDRERRORS);
            else if (rt->dst.error == ENETUNREACH)
                IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
            goto out;
        }
    }
    rcu_read_unlock();
    switch (rt->dst.error) {
    case EHOSTUNREACH:
        // In ICMP's numbering for destination unreachable, 1 is host unreachable, 0 is network
        // unreachable and 13 is administratively prohibited. An error outside these cases drops
        // the packet without an answer.
        code = 1;
        break;
    case ENETUNREACH:
        code = 0;
        IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
        break;
    case EACCES:
        code = 13;
        break;
    default:
        goto out;
    }
    {
        bool send = true;
        rcu_read_lock();
        const int vif = l3mdev_master_ifindex_rcu(skb->dev);
        rcu_read_unlock();
        inet_peer_base *base = inet_peer_base_of(net);
        if (inet_peer *peer = base ? inet_getpeer_v4(base, ip_hdr(skb)->saddr, vif, 1) : nullptr) {
            const u32 now = (u32)jiffies;
            const u32 burst = (u32)READ_ONCE(ip_rt_error_burst);
            const u32 cost = (u32)READ_ONCE(ip_rt_error_cost);
            // This is a token bucket filled by one token per tick. With 300 tokens, 900 ticks
            // since the last packet and a cost of 1000, the sum is 1200, so the answer is sent and
            // 200 remain.
            u32 tokens = peer->rate_tokens + (now - peer->rate_last);
            // The second test catches a sum that wrapped past 32 bits after a long pause. Both
            // cases fill the bucket to the burst size and no further.
            if (tokens > burst || tokens < peer->rate_tokens)
                tokens = burst;
            // The stamp moves even when the answer is refused, because the elapsed ticks are
            // already credited in rate_tokens and would otherwise be counted again for the next
            // packet.
            peer->rate_last = now;
            send = tokens >= cost;
            if (send)
                tokens -= cost;
            peer->rate_tokens = tokens;
            inet_putpeer(peer);
        }
        if (send)
            __icmp_send(skb, ICMP_DEST_UNREACH, code, 0, &IPCB(skb)->opt);
    }
out:
    kfree_skb(skb);
    return 0;
}
