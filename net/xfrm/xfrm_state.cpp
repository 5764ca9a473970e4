// The security association database of each name space: three hash
// tables sharing one mask, lock-free SPI lookups, acquire placeholders,
// lifetimes, and the registries of family operations, transform types and
// key managers.
#include <net/xfrm.h>
#include <net/xfrm_hash.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/ip.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/gfp.h>
#include <morvu/jiffies.h>
#include <morvu/timekeeping.h>
#include <morvu/random.h>
#include <morvu/module.h>
#include <morvu/bug.h>
#include <morvu/hardirq.h>
#include <morvu/string.h>
#include <morvu/crypto/aead.h>
#include <morvu/cred.h>

// Holds security associations in a list and up to three hash chains, and manages their numbers,
// lifetimes and transforms. A state is allocated, initialised and then added, or it is created as
// a placeholder when output finds none and a key manager agrees to negotiate; the negotiated state
// later replaces it. Removal marks a state dead, unlinks it and drops the database's reference;
// its memory is released only after an RCU grace period. Where both locks are needed, a state's
// own lock is taken before the name space's state lock, so the flushes drop the latter before
// deleting.
static constinit kmem_cache *xfrm_state_cache = nullptr;
constinit unsigned int xfrm_net_id = 0;


static void xfrm_lock_bh(spinlock_t *l)
{
    // With bottom halves off, a softirq on this CPU can't interrupt the holder and spin on the
    // same lock forever.
    local_bh_disable();
    spin_lock(l);
}
static void xfrm_unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}

// Unlinks and leaves the forward link for readers still walking the chain.
static void xfrm_hlist_del_rcu(hlist_node *n)
{
    if (hlist_unhashed(n))
        return;
    __hlist_del(n);
    // A null pprev makes hlist_unhashed true, so a second call for the same node returns early.
    n->pprev = nullptr;
}

static u64 xfrm_now() { return (u64)ktime_get_real_seconds(); }

// Hashing.

static u32 xfrm_addr_hash(const xfrm_address *d, const xfrm_address *s, unsigned short family)
{
    // The sum is symmetric, so both directions between two hosts share a value; the exact
    // comparison in the chain tells them apart.
    if (family == 2)
        return be32_to_cpu(d->a4) + be32_to_cpu(s->a4);
    if (family == 10)
        return xfrm_ipv6_addr_hash(d->a6) ^ xfrm_ipv6_addr_hash(s->a6);
    return 0;
}

static unsigned int xfrm_dst_hash_mask(const xfrm_address *d, const xfrm_address *s, u32 reqid,
                                       unsigned short family, unsigned int hmask)
{
    u32 h = reqid ^ family ^ xfrm_addr_hash(d, s, family);
    // Folds the upper half into the lower, as only the low bits survive the mask. hmask must be a
    // power of two less one, such as 7 for 8 buckets.
    h ^= h >> 16;
    return h & hmask;
}

static unsigned int xfrm_src_hash_mask(const xfrm_address *d, const xfrm_address *s, unsigned short family,
                                       unsigned int hmask)
{
    // Leaves out reqid, so a lookup that knows only the addresses finds the chain.
    u32 h = family ^ xfrm_addr_hash(d, s, family);
    h ^= h >> 16;
    return h & hmask;
}

static unsigned int xfrm_spi_hash_mask(const xfrm_address *d, __be32 spi, u8 proto, unsigned short family,
                                       unsigned int hmask)
{
    // Only the destination takes part, so a lookup by SPI must pass the very address stored in
    // id.daddr.
    u32 h = be32_to_cpu(spi) ^ proto;
    if (family == 2)
        h ^= be32_to_cpu(d->a4);
    else if (family == 10)
        h ^= xfrm_ipv6_addr_hash(d->a6);
    h ^= (h >> 10) ^ (h >> 20);
    return h & hmask;
}

// Uses the current mask, so the result only fits while no resize happens: hold the state lock, or
// compare state_hash_generation afterwards.
static unsigned int xfrm_dst_hash(const xfrm_ns_state *xs, const xfrm_address *d, const xfrm_address *s,
                                  u32 reqid, unsigned short family)
{
    return xfrm_dst_hash_mask(d, s, reqid, family, xs->state_hmask);
}
static unsigned int xfrm_src_hash(const xfrm_ns_state *xs, const xfrm_address *d, const xfrm_address *s,
                                  unsigned short family)
{
    return xfrm_src_hash_mask(d, s, family, xs->state_hmask);
}
static unsigned int xfrm_spi_hash(const xfrm_ns_state *xs, const xfrm_address *d, __be32 spi, u8 proto,
                                  unsigned short family)
{
    return xfrm_spi_hash_mask(d, spi, proto, family, xs->state_hmask);
}

// Example: m 0xff with v 0x12 accepts mark 0x3412; m and v both 0 accept any mark.
static bool xfrm_mark_matches(u32 mark, const xfrm_mark *m) { return (mark & m->m) == m->v; }

// Registries.

static constinit spinlock_t xfrm_state_afinfo_lock = {0};
static constinit xfrm_state_afinfo *xfrm_state_afinfo_table[XFRM_AF_SLOTS] = {};
static constinit spinlock_t xfrm_km_lock = {0};
static constinit list_head xfrm_km_list = LIST_HEAD_INIT(xfrm_km_list);

int xfrm_state_register_afinfo(xfrm_state_afinfo *afinfo)
{
    if (WARN_ON(afinfo->family >= XFRM_AF_SLOTS))
        return -EAFNOSUPPORT;
    int err = 0;
    xfrm_lock_bh(&xfrm_state_afinfo_lock);
    if (xfrm_state_afinfo_table[afinfo->family])
        err = -EEXIST;
    else
        rcu_assign_pointer(xfrm_state_afinfo_table[afinfo->family], afinfo);
    xfrm_unlock_bh(&xfrm_state_afinfo_lock);
    return err;
}

int xfrm_state_unregister_afinfo(xfrm_state_afinfo *afinfo)
{
    if (WARN_ON(afinfo->family >= XFRM_AF_SLOTS))
        return -EAFNOSUPPORT;
    int err = 0;
    xfrm_lock_bh(&xfrm_state_afinfo_lock);
    // An empty slot counts as success, while another owner's entry is left alone with -EINVAL.
    xfrm_state_afinfo *cur = xfrm_state_afinfo_table[afinfo->family];
    if (cur) {
        if (cur != afinfo)
            err = -EINVAL;
        else
            RCU_INIT_POINTER(xfrm_state_afinfo_table[afinfo->family], nullptr);
    }
    xfrm_unlock_bh(&xfrm_state_afinfo_lock);
    // Lets readers that fetched the old pointer finish before the caller may free afinfo.
    synchronize_rcu();
    return err;
}

xfrm_state_afinfo *xfrm_state_afinfo_get_rcu(unsigned int family)
{
    if (family >= XFRM_AF_SLOTS)
        return nullptr;
    return rcu_dereference(xfrm_state_afinfo_table[family]);
}

xfrm_state_afinfo *xfrm_state_afinfo_get(unsigned int family) { return xfrm_state_afinfo_get_rcu(family); }

// Maps a protocol to its field in afinfo, so that registering, removing and finding a type share
// one table; null means the protocol can't have a type.
static const xfrm_type **xfrm_type_slot(xfrm_state_afinfo *afinfo, u8 proto)
{
    switch (proto) {
    case IPPROTO_ESP_X:
        return &afinfo->type_esp;
    case 4:
        return &afinfo->type_ipip;
    case 41:
        return &afinfo->type_ipip6;
    case IPPROTO_COMP_X:
        return &afinfo->type_comp;
    case IPPROTO_AH_X:
        return &afinfo->type_ah;
    case 43:
        return &afinfo->type_routing;
    case 60:
        return &afinfo->type_dstopts;
    default:
        return nullptr;
    }
}

int xfrm_register_type(const xfrm_type *type, unsigned short family)
{
    xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    const xfrm_type **slot = xfrm_type_slot(afinfo, type->proto);
    if (!slot) {
        WARN_ON(1);
        return -EPROTONOSUPPORT;
    }
    WARN_ON(*slot);
    // Pairs with the READ_ONCE in xfrm_get_type, which reads the slot without a lock.
    WRITE_ONCE(*slot, type);
    return 0;
}

void xfrm_unregister_type(const xfrm_type *type, unsigned short family)
{
    xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get(family);
    if (!afinfo)
        return;
    const xfrm_type **slot = xfrm_type_slot(afinfo, type->proto);
    if (!slot)
        return;
    WARN_ON(*slot != type);
    WRITE_ONCE(*slot, nullptr);
}

int xfrm_register_type_offload(const xfrm_type_offload *type, unsigned short family)
{
    xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    if (type->proto != IPPROTO_ESP_X) {
        WARN_ON(1);
        return -EPROTONOSUPPORT;
    }
    WARN_ON(afinfo->type_offload_esp);
    WRITE_ONCE(afinfo->type_offload_esp, type);
    return 0;
}

void xfrm_unregister_type_offload(const xfrm_type_offload *type, unsigned short family)
{
    xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get(family);
    if (!afinfo)
        return;
    if (type->proto != IPPROTO_ESP_X) {
        WARN_ON(1);
        return;
    }
    WARN_ON(afinfo->type_offload_esp != type);
    WRITE_ONCE(afinfo->type_offload_esp, nullptr);
}

static const xfrm_type *xfrm_get_type(u8 proto, unsigned short family)
{
    xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get(family);
    if (!afinfo)
        return nullptr;
    const xfrm_type **slot = xfrm_type_slot(afinfo, proto);
    const xfrm_type *type = slot ? READ_ONCE(*slot) : nullptr;
    // A module on its way out counts as no type. On success the caller owns a module reference,
    // which xfrm_state_release gives back through xfrm_put_type.
    if (type && !try_module_get(type->owner))
        type = nullptr;
    return type;
}

static void xfrm_put_type(const xfrm_type *type) { module_put(type->owner); }

static const xfrm_type_offload *xfrm_get_type_offload(u8 proto, unsigned short family)
{
    if (proto != IPPROTO_ESP_X)
        return nullptr;
    xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get(family);
    if (!afinfo)
        return nullptr;
    const xfrm_type_offload *type = READ_ONCE(afinfo->type_offload_esp);
    if (type && !try_module_get(type->owner))
        type = nullptr;
    return type;
}

// Indexed by mode value, so each row must stay at its mode's number; a row with family 0 marks a
// mode this family lacks.
static constexpr xfrm_mode xfrm4_mode_map[XFRM_MODE_MAX] = {
    {XFRM_MODE_TRANSPORT, 2, 0},
    {XFRM_MODE_TUNNEL, 2, XFRM_MODE_FLAG_TUNNEL},
    {0, 0, 0},
    {0, 0, 0},
    {XFRM_MODE_BEET, 2, XFRM_MODE_FLAG_TUNNEL},
};
static constexpr xfrm_mode xfrm6_mode_map[XFRM_MODE_MAX] = {
    {XFRM_MODE_TRANSPORT, 10, 0},
    {XFRM_MODE_TUNNEL, 10, XFRM_MODE_FLAG_TUNNEL},
    {XFRM_MODE_ROUTEOPTIMIZATION, 10, 0},
    {0, 0, 0},
    {XFRM_MODE_BEET, 10, XFRM_MODE_FLAG_TUNNEL},
};

const xfrm_mode *xfrm_get_mode(unsigned int encap, int family)
{
    if (encap >= XFRM_MODE_MAX)
        return nullptr;
    const xfrm_mode *m = family == 2 ? &xfrm4_mode_map[encap] : family == 10 ? &xfrm6_mode_map[encap] : nullptr;
    return m && m->family ? m : nullptr;
}

int xfrm_register_km(xfrm_key_manager *km)
{
    xfrm_lock_bh(&xfrm_km_lock);
    list_add_tail(&km->list, &xfrm_km_list);
    xfrm_unlock_bh(&xfrm_km_lock);
    return 0;
}

int xfrm_unregister_km(xfrm_key_manager *km)
{
    xfrm_lock_bh(&xfrm_km_lock);
    list_del(&km->list);
    xfrm_unlock_bh(&xfrm_km_lock);
    // After this no reader under RCU still uses km, so its owner may free it.
    synchronize_rcu();
    return 0;
}

void km_state_notify(xfrm_state *x, const xfrm_km_event *c)
{
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list)
        if (km->notify)
            km->notify(x, c);
}

void km_policy_notify(xfrm_policy *xp, int dir, const xfrm_km_event *c)
{
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list)
        if (km->notify_policy)
            km->notify_policy(xp, dir, c);
}

// The lifetime code passes hard 1 after deleting the state and 0 for the early warning, when the
// state stays usable.
void km_state_expired(xfrm_state *x, int hard, u32 portid)
{
    xfrm_km_event c = {};
    c.data.hard = hard;
    c.portid = portid;
    c.event = XFRM_MSG_EXPIRE;
    c.net = x->xs_net;
    km_state_notify(x, &c);
}

void km_policy_expired(xfrm_policy *pol, int dir, int hard, u32 portid)
{
    xfrm_km_event c = {};
    c.data.hard = hard;
    c.portid = portid;
    c.event = XFRM_MSG_POLEXPIRE;
    km_policy_notify(pol, dir, &c);
}

int km_query(xfrm_state *x, xfrm_tmpl *t, xfrm_policy *pol)
{
    int err = -EINVAL;
    xfrm_key_manager *km;
    // Asks all managers even after one has agreed; one acceptance is enough. Unlike the optional
    // callbacks acquire is called without a null test, so a manager must provide it.
    list_for_each_entry(km, &xfrm_km_list, list)
        if (!km->acquire(x, t, pol))
            err = 0;
    return err;
}

int km_report(net_namespace *net, u8 proto, xfrm_selector *sel, xfrm_address *addr)
{
    int err = -EINVAL;
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list)
        if (km->report && !km->report(net, proto, sel, addr))
            err = 0;
    return err;
}

int km_new_mapping(xfrm_state *x, xfrm_address *ipaddr, __be16 sport)
{
    if (x->mapping_maxage) {
        u32 now = (u32)(jiffies / HZ);
        // Reports the same port again only after more than mapping_maxage seconds and calls the
        // silence success: with 60, a repeat 30 s later isn't passed on, while a new port goes out
        // at once. Unsigned subtraction survives a wrap of now.
        if (x->new_mapping_sport == sport && now - x->new_mapping <= x->mapping_maxage)
            return 0;
        x->new_mapping = now;
        x->new_mapping_sport = sport;
    }
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list) {
        if (km->new_mapping && !km->new_mapping(x, ipaddr, sport))
            return 0;
    }
    return -EINVAL;
}

bool km_is_alive(const xfrm_km_event *c)
{
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list)
        if (km->is_alive && km->is_alive(c))
            return true;
    return false;
}

int xfrm_user_policy(sock *sk, int optname, sock_option_pointer optval, unsigned int optlen)
{
    // Checked here so that no caller can hand a socket a policy that
    // bypasses its name space's database.
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!optval.kernel && !optlen) {
        // An empty slot stays empty: nothing to take the policy lock for.
        for (int dir = XFRM_POLICY_IN; dir <= XFRM_POLICY_OUT; dir++)
            if (sk->sk_policy[dir])
                xfrm_sk_policy_set(sk, dir, nullptr);
        return 0;
    }
    // Bounds the allocation below, whose size comes from the caller.
    if (optlen == 0 || optlen > 4096)
        return -EMSGSIZE;
    u8 *data = static_cast<u8 *>(kmalloc(optlen, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    if (sockopt_copy_in(data, optval, optlen)) {
        kfree(data);
        return -EFAULT;
    }
    int err = -EINVAL;
    xfrm_policy *pol = nullptr;
    xfrm_key_manager *km;
    list_for_each_entry(km, &xfrm_km_list, list) {
        if (!km->compile_policy)
            continue;
        // A result of 0 or more in err is the direction the policy is for, not just success; a
        // negative one lets the next manager try.
        pol = km->compile_policy(sk, optname, data, (int)optlen, &err);
        if (err >= 0)
            break;
    }
    if (err >= 0) {
        // The compiler's direction must name a socket slot.
        if (!pol || err > XFRM_POLICY_OUT) {
            if (pol) {
                // Never put into a slot, so it is marked dead here before its reference goes.
                pol->walk.dead = 1;
                xfrm_pol_put(pol);
            }
            err = -EINVAL;
        } else {
            xfrm_sk_policy_set(sk, err, pol);
            xfrm_pol_put(pol);
            // The cached route was chosen without the new policy; dropping it makes the next send
            // look the route up again.
            sk_dst_reset(sk);
            err = 0;
        }
    }
    kfree(data);
    return err;
}

static constinit atomic_t xfrm_acqseq = ATOMIC_INIT(0);

// Skips 0 when the counter wraps, because km.seq 0 means no sequence: xfrm_state_add searches for
// a placeholder by number only when it is set.
u32 xfrm_get_acqseq()
{
    u32 res;
    do {
        res = (u32)atomic_inc_return(&xfrm_acqseq);
    } while (!res);
    return res;
}

// Garbage: dead states wait for a grace period, then are released in a
// batch.

static constinit spinlock_t xfrm_state_gc_lock = {0};
static constinit hlist_head xfrm_state_gc_list = {nullptr};
static void xfrm_state_gc_run(work_item *work);
static constinit work_item xfrm_state_gc_work = {};

// Last step of a state's life, run once no reader can reach it. It may sleep and must not be
// called with x->lock held, since both timer handlers take that lock and are waited for here.
static void xfrm_state_release(xfrm_state *x)
{
    hrtimer_cancel(&x->mtimer);
    timer_delete_sync(&x->rtimer);
    kfree(x->aead);
    kfree(x->aalg);
    kfree(x->ealg);
    kfree(x->calg);
    kfree(x->encap);
    kfree(x->coaddr);
    kfree(x->replay_esn);
    kfree(x->preplay_esn);
    if (x->type_offload)
        module_put(x->type_offload->owner);
    // type is null when initialisation failed before finding one. The destructor runs while the
    // module reference still keeps its code loaded.
    if (x->type) {
        if (x->type->destructor)
            x->type->destructor(x);
        xfrm_put_type(x->type);
    }
    xfrm_state_free(x);
}

static void xfrm_state_gc_run(work_item *)
{
    hlist_head gc;
    xfrm_lock_bh(&xfrm_state_gc_lock);
    gc.first = xfrm_state_gc_list.first;
    // The first node's back pointer still names the shared head, and must name the local one now
    // that the list has moved.
    if (gc.first)
        gc.first->pprev = &gc.first;
    xfrm_state_gc_list.first = nullptr;
    xfrm_unlock_bh(&xfrm_state_gc_lock);
    // One grace period serves the whole batch, and it is waited for outside the lock because it
    // sleeps.
    synchronize_rcu();
    hlist_node *pos, *n;
    hlist_for_each_safe(pos, n, &gc)
        xfrm_state_release(container_of(pos, xfrm_state, bydst));
}

void xfrm_state_free(xfrm_state *x) { kmem_cache_free(xfrm_state_cache, x); }

void __xfrm_state_destroy(xfrm_state *x, bool sync)
{
    WARN_ON(x->km.state != XFRM_STATE_DEAD);
    // The synchronous form waits for a grace period itself and so needs a caller that can sleep;
    // the other leaves the wait to a work item.
    if (sync) {
        synchronize_rcu();
        xfrm_state_release(x);
        return;
    }
    xfrm_lock_bh(&xfrm_state_gc_lock);
    hlist_add_head(&x->bydst, &xfrm_state_gc_list);
    xfrm_unlock_bh(&xfrm_state_gc_lock);
    queue_work(system_wq, &xfrm_state_gc_work);
}

void xfrm_flush_gc() { flush_work(&xfrm_state_gc_work); }

// Allocation and the lifetime timer.

static void xfrm_mtimer_start(xfrm_state *x, s64 secs)
{
    hrtimer_start(&x->mtimer, ktime_set(secs, 0), HRM_REL | HRM_SOFT);
}

xfrm_state *xfrm_state_alloc(net_namespace *net)
{
    // Atomic, because __find_acq_core allocates under the state lock. The memory is zeroed, and
    // fields not set below rely on that.
    xfrm_state *x = static_cast<xfrm_state *>(kmem_cache_zalloc(xfrm_state_cache, GFP_ATOMIC));
    if (!x)
        return nullptr;
    x->xs_net = net;
    refcount_set(&x->refcnt, 1);
    atomic_set(&x->tunnel_users, 0);
    INIT_LIST_HEAD(&x->km.all);
    INIT_HLIST_NODE(&x->bydst);
    INIT_HLIST_NODE(&x->bysrc);
    INIT_HLIST_NODE(&x->byspi);
    hrtimer_init(&x->mtimer, CLOCK_BOOTTIME, HRM_REL | HRM_SOFT);
    x->mtimer.function = xfrm_state_lifetime_timer;
    timer_setup(&x->rtimer, xfrm_replay_timer_handler, 0);
    x->curlft.add_time = xfrm_now();
    // Left at 0, these limits would expire a state at its first check, since 0 bytes already reach
    // a limit of 0.
    x->lft.soft_byte_limit = XFRM_INF;
    x->lft.soft_packet_limit = XFRM_INF;
    x->lft.hard_byte_limit = XFRM_INF;
    x->lft.hard_packet_limit = XFRM_INF;
    x->replay_maxage = 0;
    x->replay_maxdiff = 0;
    spin_lock_init(&x->lock);
    return x;
}

// Works out which lifetime ends first and restarts itself for that moment. Add limits count from
// add_time and use limits from the first use; hard ones delete the state, soft ones only warn the
// key managers. x->lock is held throughout, as __xfrm_state_delete expects.
hrtimer_restart xfrm_state_lifetime_timer(hr_timer *me)
{
    xfrm_state *x = container_of(me, xfrm_state, mtimer);
    s64 now = (s64)xfrm_now();
    s64 next = S64_MAX;
    bool warn = false;
    hrtimer_restart ret = HRTIMER_NORESTART;

    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        goto out;
    // Set by xfrm_state_check_expire when a byte or packet limit is reached, which leaves the
    // deletion to this timer.
    if (x->km.state == XFRM_STATE_EXPIRED)
        goto expired;
    if (x->lft.hard_add_expires_seconds) {
        s32 tmo = (s32)(x->lft.hard_add_expires_seconds + x->curlft.add_time - now);
        if (tmo <= 0) {
            if (x->xflags & XFRM_SOFT_EXPIRE) {
                // The soft expiry must still be told before the hard one.
                x->curlft.add_time = now - x->saved_tmo - 1;
                // Example with soft 80 and hard 100: a first run after 1 s saves 79. If the clock
                // then jumps past both, add_time becomes now - 80, so the soft test below gives 0
                // and warns, and the hard limit is 100 - 79 = 21 s away.
                tmo = (s32)(x->lft.hard_add_expires_seconds - x->saved_tmo);
            } else {
                goto expired;
            }
        }
        if (tmo < next)
            next = tmo;
    }
    if (x->lft.hard_use_expires_seconds) {
        // A state not yet used counts from now, so it still has the full interval left.
        s32 tmo = (s32)(x->lft.hard_use_expires_seconds + (x->curlft.use_time ? x->curlft.use_time : now) - now);
        if (tmo <= 0)
            goto expired;
        if (tmo < next)
            next = tmo;
    }
    // The soft warning has been given; only the hard limits still matter.
    if (x->km.dying)
        goto resched;
    if (x->lft.soft_add_expires_seconds) {
        s32 tmo = (s32)(x->lft.soft_add_expires_seconds + x->curlft.add_time - now);
        if (tmo <= 0) {
            warn = true;
            x->xflags &= ~XFRM_SOFT_EXPIRE;
        } else if (tmo < next) {
            next = tmo;
            // The flag says a soft warning is still owed, for the hard test above on the next run.
            x->xflags |= XFRM_SOFT_EXPIRE;
            x->saved_tmo = tmo;
        }
    }
    if (x->lft.soft_use_expires_seconds) {
        s32 tmo = (s32)(x->lft.soft_use_expires_seconds + (x->curlft.use_time ? x->curlft.use_time : now) - now);
        if (tmo <= 0)
            warn = true;
        else if (tmo < next)
            next = tmo;
    }
    x->km.dying = warn;
    if (warn)
        km_state_expired(x, 0, 0);
resched:
    // When next is untouched there is no deadline left to wait for, and the timer stops.
    if (next != S64_MAX) {
        hrtimer_forward_now(&x->mtimer, ktime_set(next, 0));
        ret = HRTIMER_RESTART;
    }
    goto out;

expired:
    if (x->km.state == XFRM_STATE_ACQ && !x->id.spi)
        x->km.state = XFRM_STATE_EXPIRED;
    // Reported only by the call that did the deletion. x remains usable after losing the
    // database's reference, because xfrm_state_release cancels this timer first and so waits for
    // this handler.
    if (!__xfrm_state_delete(x))
        km_state_expired(x, 1, 0);
out:
    spin_unlock(&x->lock);
    return ret;
}

// Linking.

static void xfrm_hash_grow_check(net_namespace *net, bool have_hash_collision)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    // With 8 buckets the mask is 7, so growth is asked for from the eighth state on, and only when
    // the new state shares a chain. A work item does it, as resizing waits for a grace period.
    if (have_hash_collision && xs->state_hmask + 1 < xfrm_state_hash_limit && xs->state_num > xs->state_hmask)
        queue_work(system_wq, &xs->state_hash_work);
}

// Caller holds the state lock.
static void xfrm_state_link_hashes(xfrm_ns_state *xs, xfrm_state *x)
{
    unsigned int h = xfrm_dst_hash(xs, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
    hlist_add_head(&x->bydst, xs->state_bydst + h);
    h = xfrm_src_hash(xs, &x->id.daddr, &x->props.saddr, x->props.family);
    hlist_add_head(&x->bysrc, xs->state_bysrc + h);
    // A state without an SPI stays out of this chain, and one that xfrm_alloc_spi already linked
    // must not be added twice.
    if (x->id.spi && hlist_unhashed(&x->byspi)) {
        h = xfrm_spi_hash(xs, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
        hlist_add_head(&x->byspi, xs->state_byspi + h);
    }
}

// Caller holds the state lock and gives up one reference to the database, which
// __xfrm_state_delete later drops.
static void __xfrm_state_insert(xfrm_state *x)
{
    net_namespace *net = x->xs_net;
    xfrm_ns_state *xs = xfrm_ns(net);
    list_add(&x->km.all, &xs->state_all);
    xfrm_state_link_hashes(xs, x);
    xfrm_mtimer_start(x, 1);
    if (x->replay_maxage)
        mod_timer(&x->rtimer, jiffies + x->replay_maxage);
    xs->state_num++;
    xfrm_hash_grow_check(net, x->bydst.next != nullptr);
}

// Caller holds the state lock.
static void __xfrm_state_bump_genids(xfrm_state *xnew)
{
    // genid grows on states that the new one rivals: same addresses, reqid and interface id, and a
    // mark the new state's mark falls under. Whoever remembers the old value can tell that the
    // choice must be made again.
    xfrm_ns_state *xs = xfrm_ns(xnew->xs_net);
    unsigned short family = xnew->props.family;
    u32 reqid = xnew->props.reqid;
    u32 cpu_mark = xnew->mark.v & xnew->mark.m;
    unsigned int h = xfrm_dst_hash(xs, &xnew->id.daddr, &xnew->props.saddr, reqid, family);
    xfrm_state *x;
    hlist_for_each_entry(x, xs->state_bydst + h, bydst) {
        if (x->props.family == family && x->props.reqid == reqid && x->if_id == xnew->if_id &&
            (cpu_mark & x->mark.m) == x->mark.v &&
            xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
            xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, family))
            x->genid++;
    }
}

void xfrm_state_insert(xfrm_state *x)
{
    xfrm_ns_state *xs = xfrm_ns(x->xs_net);
    xfrm_lock_bh(&xs->state_lock);
    // Done before the insertion, or the new state would raise its own genid.
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
    xfrm_unlock_bh(&xs->state_lock);
}

// Lookups.

static xfrm_state *__xfrm_state_lookup(net_namespace *net, u32 mark, const xfrm_address *daddr, __be32 spi,
                                       u8 proto, unsigned short family)
{
    // Needs an RCU read section or the state lock, and returns a referenced state. States may
    // share an SPI under different marks, so a mark mismatch only moves on; a state whose count
    // already reached zero is treated as absent.
    xfrm_ns_state *xs = xfrm_ns(net);
    unsigned int h = xfrm_spi_hash(xs, daddr, spi, proto, family);
    xfrm_state *x;
    hlist_for_each_entry(x, xs->state_byspi + h, byspi) {
        if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family))
            continue;
        if (!xfrm_mark_matches(mark, &x->mark))
            continue;
        if (!xfrm_state_hold_rcu(x))
            continue;
        return x;
    }
    return nullptr;
}

static xfrm_state *__xfrm_state_lookup_byaddr(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                              const xfrm_address *saddr, u8 proto, unsigned short family)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    unsigned int h = xfrm_src_hash(xs, daddr, saddr, family);
    xfrm_state *x;
    hlist_for_each_entry(x, xs->state_bysrc + h, bysrc) {
        if (x->props.family != family || x->id.proto != proto ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family) || !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        if (!xfrm_mark_matches(mark, &x->mark))
            continue;
        if (!xfrm_state_hold_rcu(x))
            continue;
        return x;
    }
    return nullptr;
}

xfrm_state *xfrm_state_lookup(net_namespace *net, u32 mark, const xfrm_address *daddr, __be32 spi, u8 proto,
                              unsigned short family)
{
    rcu_read_lock();
    xfrm_state *x = __xfrm_state_lookup(net, mark, daddr, spi, proto, family);
    rcu_read_unlock();
    return x;
}

xfrm_state *xfrm_state_lookup_byaddr(net_namespace *net, u32 mark, const xfrm_address *daddr,
                                     const xfrm_address *saddr, u8 proto, unsigned short family)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    xfrm_lock_bh(&xs->state_lock);
    xfrm_state *x = __xfrm_state_lookup_byaddr(net, mark, daddr, saddr, proto, family);
    xfrm_unlock_bh(&xs->state_lock);
    return x;
}

// Dump cursors sit in state_all among the states and carry XFRM_STATE_DEAD. A state being deleted
// shows the same value until it is unlinked, and is skipped too.
static bool xfrm_is_cursor(const xfrm_state_walker *w) { return w->state == XFRM_STATE_DEAD; }

xfrm_state *xfrm_state_lookup_byspi(net_namespace *net, __be32 spi, unsigned short family)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    xfrm_state *found = nullptr;
    xfrm_lock_bh(&xs->state_lock);
    xfrm_state_walker *w;
    // Without a destination address the SPI chain can't be computed, so the whole list is
    // searched; the first match wins, whatever its protocol.
    list_for_each_entry(w, &xs->state_all, all) {
        // Must come before container_of, since a cursor isn't embedded in an xfrm_state.
        if (xfrm_is_cursor(w))
            continue;
        xfrm_state *x = container_of(w, xfrm_state, km);
        if (x->props.family == family && x->id.spi == spi) {
            xfrm_state_hold(x);
            found = x;
            break;
        }
    }
    xfrm_unlock_bh(&xs->state_lock);
    return found;
}

static xfrm_state *__xfrm_state_locate(xfrm_state *x, bool use_spi, unsigned short family)
{
    net_namespace *net = x->xs_net;
    u32 mark = x->mark.v & x->mark.m;
    if (use_spi)
        return __xfrm_state_lookup(net, mark, &x->id.daddr, x->id.spi, x->id.proto, family);
    return __xfrm_state_lookup_byaddr(net, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
}

static xfrm_state *__xfrm_find_acq_byseq(net_namespace *net, u32 mark, u32 seq)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    for (unsigned int i = 0; i <= xs->state_hmask; i++) {
        xfrm_state *x;
        hlist_for_each_entry(x, xs->state_bydst + i, bydst) {
            if (x->km.seq == seq && xfrm_mark_matches(mark, &x->mark) && x->km.state == XFRM_STATE_ACQ) {
                xfrm_state_hold(x);
                return x;
            }
        }
    }
    return nullptr;
}

xfrm_state *xfrm_find_acq_byseq(net_namespace *net, u32 mark, u32 seq)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    xfrm_lock_bh(&xs->state_lock);
    xfrm_state *x = __xfrm_find_acq_byseq(net, mark, seq);
    xfrm_unlock_bh(&xs->state_lock);
    return x;
}

static void xfrm_selector_exact(xfrm_selector *sel, const xfrm_address *daddr, const xfrm_address *saddr,
                                unsigned short family)
{
    sel->daddr = *daddr;
    sel->saddr = *saddr;
    sel->family = family;
    sel->prefixlen_d = sel->prefixlen_s = family == 2 ? 32 : 128;
}

// Caller holds the state lock.
static xfrm_state *__find_acq_core(net_namespace *net, const xfrm_mark *m, unsigned short family, u8 mode,
                                   u32 reqid, u32 if_id, u8 proto, const xfrm_address *daddr,
                                   const xfrm_address *saddr, int create)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    unsigned int h = xfrm_dst_hash(xs, daddr, saddr, reqid, family);
    xfrm_state *x;
    hlist_for_each_entry(x, xs->state_bydst + h, bydst) {
        // Only a placeholder still waiting for its SPI matches; once it has one, it no longer
        // does.
        if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
            x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto ||
            (m->v & m->m) != x->mark.v || !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
            !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    // xfrm_state_add passes 0: it looks for a placeholder to replace and must not make one.
    if (!create)
        return nullptr;
    x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    xfrm_selector_exact(&x->sel, daddr, saddr, family);
    x->id.daddr = *daddr;
    x->props.saddr = *saddr;
    x->km.state = XFRM_STATE_ACQ;
    x->id.proto = proto;
    x->props.family = family;
    x->props.mode = mode;
    x->props.reqid = reqid;
    x->if_id = if_id;
    x->mark.v = m->v;
    x->mark.m = m->m;
    x->lft.hard_add_expires_seconds = xs->sysctl_acq_expires;
    // Two references now: the first for the database, this one for the caller.
    xfrm_state_hold(x);
    // Removes the placeholder when nobody answers: it fires once the hard limit set above has
    // passed.
    xfrm_mtimer_start(x, xs->sysctl_acq_expires);
    list_add(&x->km.all, &xs->state_all);
    // No SPI chain, as the SPI is still 0; xfrm_alloc_spi links that one later.
    hlist_add_head(&x->bydst, xs->state_bydst + h);
    h = xfrm_src_hash(xs, daddr, saddr, family);
    hlist_add_head(&x->bysrc, xs->state_bysrc + h);
    xs->state_num++;
    xfrm_hash_grow_check(net, x->bydst.next != nullptr);
    return x;
}

xfrm_state *xfrm_find_acq(net_namespace *net, const xfrm_mark *mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                          const xfrm_address *daddr, const xfrm_address *saddr, int create, unsigned short family)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    xfrm_lock_bh(&xs->state_lock);
    xfrm_state *x = __find_acq_core(net, mark, family, mode, reqid, if_id, proto, daddr, saddr, create);
    xfrm_unlock_bh(&xs->state_lock);
    return x;
}

xfrm_state *xfrm_stateonly_find(net_namespace *net, u32 mark, u32 if_id, const xfrm_address *daddr,
                                const xfrm_address *saddr, unsigned short family, u8 mode, u8 proto, u32 reqid)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    xfrm_state *rx = nullptr;
    xfrm_lock_bh(&xs->state_lock);
    unsigned int h = xfrm_dst_hash(xs, daddr, saddr, reqid, family);
    xfrm_state *x;
    hlist_for_each_entry(x, xs->state_bydst + h, bydst) {
        // Takes a usable state or nothing: no wildcard source, no placeholder, and no request to
        // the key managers.
        if (x->props.family == family && x->props.reqid == reqid && xfrm_mark_matches(mark, &x->mark) &&
            x->if_id == if_id && !(x->props.flags & XFRM_STATE_WILDRECV) &&
            xfrm_addr_equal(&x->id.daddr, daddr, family) && xfrm_addr_equal(&x->props.saddr, saddr, family) &&
            mode == x->props.mode && proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
            xfrm_state_hold(x);
            rx = x;
            break;
        }
    }
    xfrm_unlock_bh(&xs->state_lock);
    return rx;
}

// Output-path resolution.

static void xfrm_flow_ports(const route_flow *fl, unsigned short family, __be16 *sport, __be16 *dport)
{
    // Read through the IPv4 view for both families, so the two key layouts must keep the protocol
    // at the same place.
    u8 proto = fl->ip4.flowi4_proto;
    u32 word = family == 2 ? fl->ip4.uli.gre_key : fl->ip6.uli.gre_key;
    const u8 *b = reinterpret_cast<const u8 *>(&word);
    *sport = *dport = 0;
    switch (proto) {
    case 6:
    case 17:
    case 136:
    case 132:
        if (family == 2) {
            *sport = fl->ip4.uli.ports.sport;
            *dport = fl->ip4.uli.ports.dport;
        } else {
            *sport = fl->ip6.uli.ports.sport;
            *dport = fl->ip6.uli.ports.dport;
        }
        break;
    // Type and code, the first two bytes of the union, take the places of source and destination
    // port.
    case 1:
    case 58:
        *sport = cpu_to_be16(b[0]);
        *dport = cpu_to_be16(b[1]);
        break;
    case 135:
        *sport = cpu_to_be16(b[0]);
        break;
    case 47: {
        // The key is split in halves: 0x00010002 gives ports 1 and 2.
        u32 key = be32_to_cpu(word);
        *sport = cpu_to_be16((u16)(key >> 16));
        *dport = cpu_to_be16((u16)key);
        break;
    }
    default:
        break;
    }
}

static void xfrm_selector_from_flow(xfrm_selector *sel, const route_flow *fl, unsigned short family)
{
    *sel = {};
    sel->daddr = {};
    sel->saddr = {};
    if (family == 2) {
        sel->daddr.a4 = fl->ip4.daddr;
        sel->saddr.a4 = fl->ip4.saddr;
        sel->prefixlen_d = sel->prefixlen_s = 32;
    } else {
        memcpy(sel->daddr.bytes, fl->ip6.daddr, 16);
        memcpy(sel->saddr.bytes, fl->ip6.saddr, 16);
        sel->prefixlen_d = sel->prefixlen_s = 128;
    }
    sel->family = family;
    sel->proto = fl->ip4.flowi4_proto;
    sel->ifindex = fl->ip4.flowi4_oif;
    xfrm_flow_ports(fl, family, &sel->sport, &sel->dport);
    // A zero port leaves its mask at 0, so the selector accepts any port there.
    if (sel->sport)
        sel->sport_mask = 0xffff;
    if (sel->dport)
        sel->dport_mask = 0xffff;
}

// What the chain walk has gathered so far. best carries no reference and is only good inside the
// RCU read section.
struct xfrm_consider_result {
    xfrm_state *best;
    // Stops a second request to the key managers while one is pending.
    int acquire_in_progress;
    int error;
};

static void xfrm_state_consider(xfrm_state *x, const route_flow *fl, unsigned short family,
                                xfrm_consider_result *r)
{
    if (x->km.state == XFRM_STATE_VALID) {
        if ((x->sel.family && (x->sel.family != family || !xfrm_selector_matches(&x->sel, fl, family))))
            return;
        xfrm_state *best = r->best;
        // A state past its soft limit loses to one that isn't; between equals the one added later
        // wins, so traffic moves to a fresh state before the old one ends.
        if (!best || best->km.dying > x->km.dying ||
            (best->km.dying == x->km.dying && best->curlft.add_time < x->curlft.add_time))
            r->best = x;
    } else if (x->km.state == XFRM_STATE_ACQ) {
        r->acquire_in_progress = 1;
    } else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
        // Remembered but not final: a valid state found elsewhere in the walk still wins.
        if (!x->sel.family || xfrm_selector_matches(&x->sel, fl, x->sel.family))
            r->error = -ESRCH;
    }
}

// Finds the best valid state for a template, or asks the key managers for one and returns a
// placeholder. *err is 0 with a state, -EAGAIN when the caller should try again, and another error
// when no state can be had; a returned state is referenced.
xfrm_state *xfrm_state_find_or_acquire(const xfrm_address *daddr, const xfrm_address *saddr, const route_flow *fl,
                                       xfrm_tmpl *tmpl, xfrm_policy *pol, int *err, unsigned short family,
                                       u32 if_id)
{
    net_namespace *net = xfrm_policy_net(pol);
    xfrm_ns_state *xs = xfrm_ns(net);
    const xfrm_mark *pmark = xfrm_policy_mark(pol);
    u32 mark = pmark->v & pmark->m;
    unsigned short encap_family = tmpl->encap_family;
    xfrm_consider_result r = {nullptr, 0, 0};
    xfrm_state *x = nullptr;
    static const xfrm_address any_addr = {};
    u32 seq;

    // An odd generation means a resize is running; an even one is remembered and compared at the
    // end.
    do {
        seq = READ_ONCE(xs->state_hash_generation);
    } while (seq & 1);
    rcu_read_lock();
    unsigned int h = xfrm_dst_hash(xs, daddr, saddr, tmpl->reqid, encap_family);
    hlist_for_each_entry(x, xs->state_bydst + h, bydst) {
        if (x->props.family == encap_family && x->props.reqid == tmpl->reqid &&
            xfrm_mark_matches(mark, &x->mark) && x->if_id == if_id && !(x->props.flags & XFRM_STATE_WILDRECV) &&
            xfrm_addr_equal(&x->id.daddr, daddr, encap_family) &&
            (xfrm_addr_equal(&x->props.saddr, saddr, encap_family) || xfrm_addr_any(saddr, encap_family) ||
             xfrm_addr_any(&x->props.saddr, encap_family)) &&
            tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
            (tmpl->id.spi == x->id.spi || !tmpl->id.spi))
            xfrm_state_consider(x, fl, family, &r);
    }
    // States with a wildcard source hash under the zero address, so a second chain is searched
    // when the first gave neither a state nor a pending request.
    if (!r.best && !r.acquire_in_progress) {
        unsigned int h_wild = xfrm_dst_hash(xs, daddr, &any_addr, tmpl->reqid, encap_family);
        hlist_for_each_entry(x, xs->state_bydst + h_wild, bydst) {
            if (x->props.family == encap_family && x->props.reqid == tmpl->reqid &&
                xfrm_mark_matches(mark, &x->mark) && x->if_id == if_id &&
                !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_addr_equal(&x->id.daddr, daddr, encap_family) &&
                tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
                (tmpl->id.spi == x->id.spi || !tmpl->id.spi))
                xfrm_state_consider(x, fl, family, &r);
        }
    }

    x = r.best;
    int error = 0;
    if (!x && !r.error && !r.acquire_in_progress) {
        xfrm_state *x0;
        // The template names an SPI that is taken by a state the walks refused, so a new one would
        // be a duplicate.
        if (tmpl->id.spi &&
            (x0 = __xfrm_state_lookup(net, mark, daddr, tmpl->id.spi, tmpl->id.proto, encap_family))) {
            xfrm_state_put(x0);
            error = -EEXIST;
            goto out;
        }
        xfrm_km_event c = {};
        c.net = net;
        if (!km_is_alive(&c)) {
            error = -ESRCH;
            goto out;
        }
        x = xfrm_state_alloc(net);
        if (!x) {
            error = -ENOMEM;
            goto out;
        }
        xfrm_selector_from_flow(&x->sel, fl, family);
        x->id = tmpl->id;
        // An address fixed by the template wins; a wildcard one takes the address the caller
        // passed.
        if (xfrm_addr_any(&x->id.daddr, encap_family))
            x->id.daddr = *daddr;
        x->props.saddr = tmpl->saddr;
        if (xfrm_addr_any(&x->props.saddr, encap_family))
            x->props.saddr = *saddr;
        x->props.mode = tmpl->mode;
        x->props.reqid = tmpl->reqid;
        x->props.family = encap_family;
        x->mark = *pmark;
        x->if_id = if_id;
        // Asked before linking, so a refused state was never visible and can simply be dropped.
        error = km_query(x, tmpl, pol);
        if (!error) {
            x->km.state = XFRM_STATE_ACQ;
            xfrm_lock_bh(&xs->state_lock);
            list_add(&x->km.all, &xs->state_all);
            xfrm_state_link_hashes(xs, x);
            x->lft.hard_add_expires_seconds = xs->sysctl_acq_expires;
            xfrm_mtimer_start(x, xs->sysctl_acq_expires);
            xs->state_num++;
            xfrm_hash_grow_check(net, x->bydst.next != nullptr);
            // One reference stays with the database, one goes to the caller.
            xfrm_state_hold(x);
            xfrm_unlock_bh(&xs->state_lock);
        } else {
            // __xfrm_state_destroy warns about a state that isn't dead.
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
            error = -ESRCH;
        }
    } else if (x) {
        // The walk took no reference, and the last one may be gone by now.
        if (!xfrm_state_hold_rcu(x)) {
            x = nullptr;
            error = -EAGAIN;
        }
    } else {
        error = r.acquire_in_progress ? -EAGAIN : r.error;
        if (!error)
            error = -EAGAIN;
    }
out:
    rcu_read_unlock();
    // Even a good result is given up, as the walk may have missed states. A placeholder made above
    // stays in the database through its other reference, where the caller's next attempt can find
    // it.
    if (READ_ONCE(xs->state_hash_generation) != seq) {
        // A resize moved the chains under the search.
        *err = -EAGAIN;
        if (x)
            xfrm_state_put(x);
        return nullptr;
    }
    // A new placeholder comes back with 0: the caller sees it is not valid.
    *err = x ? 0 : error;
    return x;
}

// Add, update and delete.

static bool xfrm_proto_uses_spi(u8 proto)
{
    return proto == IPPROTO_ESP_X || proto == IPPROTO_AH_X || proto == IPPROTO_COMP_X || proto == IPSEC_PROTO_ANY;
}

// Takes over the caller's reference on success only. A placeholder that the new state answers is
// deleted afterwards.
int xfrm_state_add(xfrm_state *x)
{
    net_namespace *net = x->xs_net;
    xfrm_ns_state *xs = xfrm_ns(net);
    unsigned short family = x->props.family;
    bool use_spi = xfrm_proto_uses_spi(x->id.proto);
    u32 mark = x->mark.v & x->mark.m;
    xfrm_state *x1, *to_put = nullptr;
    int err;

    xfrm_lock_bh(&xs->state_lock);
    x1 = __xfrm_state_locate(x, use_spi, family);
    if (x1) {
        to_put = x1;
        x1 = nullptr;
        err = -EEXIST;
        goto out;
    }
    // The sequence number names the request this state answers; a placeholder with another
    // protocol or destination is not that request and is left alone.
    if (use_spi && x->km.seq) {
        x1 = __xfrm_find_acq_byseq(net, mark, x->km.seq);
        if (x1 && (x1->id.proto != x->id.proto || !xfrm_addr_equal(&x1->id.daddr, &x->id.daddr, family))) {
            to_put = x1;
            x1 = nullptr;
        }
    }
    if (use_spi && !x1)
        x1 = __find_acq_core(net, &x->mark, family, x->props.mode, x->props.reqid, x->if_id, x->id.proto,
                             &x->id.daddr, &x->props.saddr, 0);
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
    err = 0;
out:
    xfrm_unlock_bh(&xs->state_lock);
    if (x1) {
        // Deleted after the unlock, since deletion takes the placeholder's lock and then the state
        // lock. The new state is already linked, so there is no gap with neither of them in the
        // tables.
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
    }
    if (to_put)
        xfrm_state_put(to_put);
    return err;
}

// Replaces a placeholder with x, or copies x's changeable settings into the existing state so that
// its counters and SPI live on. On success x's reference is used up in both cases; on failure it
// stays with the caller.
int xfrm_state_update(xfrm_state *x)
{
    xfrm_ns_state *xs = xfrm_ns(x->xs_net);
    bool use_spi = xfrm_proto_uses_spi(x->id.proto);
    xfrm_state *x1, *to_put = nullptr;
    int err = -ESRCH;

    xfrm_lock_bh(&xs->state_lock);
    x1 = __xfrm_state_locate(x, use_spi, x->props.family);
    if (!x1)
        goto out;
    if (xfrm_state_kern(x1)) {
        to_put = x1;
        err = -EEXIST;
        goto out;
    }
    if (x1->km.state == XFRM_STATE_ACQ) {
        __xfrm_state_insert(x);
        // Null tells the code after the unlock that x now belongs to the database.
        x = nullptr;
    }
    err = 0;
out:
    xfrm_unlock_bh(&xs->state_lock);
    if (to_put)
        xfrm_state_put(to_put);
    if (err)
        return err;
    if (!x) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
        return 0;
    }

    err = -EINVAL;
    local_bh_disable();
    spin_lock(&x1->lock);
    if (x1->km.state == XFRM_STATE_VALID) {
        // Encapsulation can change its values but neither appear, vanish nor change type, so the
        // copy below has a target whenever it runs.
        if ((x->encap != nullptr) != (x1->encap != nullptr) ||
            (x->encap && x->encap->encap_type != x1->encap->encap_type))
            goto fail;
        if (x->encap)
            *x1->encap = *x->encap;
        if (x->coaddr && x1->coaddr)
            *x1->coaddr = *x->coaddr;
        if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
            x1->sel = x->sel;
        x1->lft = x->lft;
        // Lets the soft limit warn again under the new lifetimes.
        x1->km.dying = 0;
        hrtimer_start(&x1->mtimer, ktime_set(1, 0), HRM_REL | HRM_SOFT);
        if (x1->curlft.use_time)
            (void)xfrm_state_check_expire(x1);
        // if_id is compared by lookups, so it changes under the state lock; x1->lock is already
        // held, which keeps the lock order.
        if (x->props.smark.m || x->props.smark.v || x->if_id) {
            xfrm_lock_bh(&xs->state_lock);
            if (x->props.smark.m || x->props.smark.v)
                x1->props.smark = x->props.smark;
            if (x->if_id)
                x1->if_id = x->if_id;
            __xfrm_state_bump_genids(x1);
            xfrm_unlock_bh(&xs->state_lock);
        }
        err = 0;
        x->km.state = XFRM_STATE_DEAD;
        spin_unlock(&x1->lock);
        local_bh_enable();
        xfrm_state_put(x);
        xfrm_state_put(x1);
        return 0;
    }
fail:
    spin_unlock(&x1->lock);
    local_bh_enable();
    xfrm_state_put(x1);
    return err;
}

// Caller holds x->lock. The early return lets only one of several callers unlink the state and
// drop the database's reference.
int __xfrm_state_delete(xfrm_state *x)
{
    if (x->km.state == XFRM_STATE_DEAD)
        return -ESRCH;
    xfrm_ns_state *xs = xfrm_ns(x->xs_net);
    x->km.state = XFRM_STATE_DEAD;
    xfrm_lock_bh(&xs->state_lock);
    if (!list_empty(&x->km.all)) {
        list_del_init(&x->km.all);
        xs->state_num--;
    }
    xfrm_hlist_del_rcu(&x->bydst);
    xfrm_hlist_del_rcu(&x->bysrc);
    if (x->id.spi)
        xfrm_hlist_del_rcu(&x->byspi);
    xfrm_unlock_bh(&xs->state_lock);
    if (x->encap_sk) {
        sock_put(x->encap_sk);
        x->encap_sk = nullptr;
    }
    // The database's reference; the caller still holds one.
    xfrm_state_put(x);
    return 0;
}

int xfrm_state_delete(xfrm_state *x)
{
    local_bh_disable();
    spin_lock(&x->lock);
    int err = __xfrm_state_delete(x);
    spin_unlock(&x->lock);
    local_bh_enable();
    return err;
}

int xfrm_state_flush(net_namespace *net, u8 proto, bool, bool sync)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    int err = -ESRCH;
    xfrm_lock_bh(&xs->state_lock);
    for (unsigned int i = 0; i <= xs->state_hmask; i++) {
    restart:
        xfrm_state *x;
        hlist_for_each_entry(x, xs->state_bydst + i, bydst) {
            if (!xfrm_state_kern(x) && xfrm_id_proto_match(x->id.proto, proto)) {
                // The reference keeps x alive while the state lock is dropped, which must happen
                // because xfrm_state_delete takes x->lock first.
                xfrm_state_hold(x);
                xfrm_unlock_bh(&xs->state_lock);
                if (!xfrm_state_delete(x))
                    err = 0;
                // Name-space exit asks for the synchronous put, so that the states are released
                // before the tables are freed.
                if (sync)
                    xfrm_state_put_sync(x);
                else
                    xfrm_state_put(x);
                xfrm_lock_bh(&xs->state_lock);
                // The chain may have changed while unlocked, so it is read again from its head;
                // the deleted state is no longer on it.
                goto restart;
            }
        }
    }
    xfrm_unlock_bh(&xs->state_lock);
    return err;
}

int xfrm_dev_state_flush(net_namespace *net, net_device *dev, bool)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    int err = -ESRCH;
    xfrm_lock_bh(&xs->state_lock);
    for (unsigned int i = 0; i <= xs->state_hmask; i++) {
    restart:
        xfrm_state *x;
        hlist_for_each_entry(x, xs->state_bydst + i, bydst) {
            if (!xfrm_state_kern(x) && x->offload_dev == dev) {
                xfrm_state_hold(x);
                xfrm_unlock_bh(&xs->state_lock);
                if (!xfrm_state_delete(x))
                    err = 0;
                xfrm_state_put(x);
                xfrm_lock_bh(&xs->state_lock);
                goto restart;
            }
        }
    }
    xfrm_unlock_bh(&xs->state_lock);
    return err;
}

void xfrm_state_delete_tunnel(xfrm_state *x)
{
    xfrm_state *t = x->tunnel;
    if (!t)
        return;
    // At 2 the companion goes as well; it is deleted before x's share in the count and x's
    // reference are given up.
    if (atomic_read(&t->tunnel_users) == 2)
        xfrm_state_delete(t);
    atomic_dec(&t->tunnel_users);
    xfrm_state_put_sync(t);
    x->tunnel = nullptr;
}

// Lifetimes on use.

int xfrm_state_check_expire(xfrm_state *x)
{
    // Starts the use lifetimes, which the timer counts from the first use.
    if (!x->curlft.use_time)
        x->curlft.use_time = xfrm_now();
    if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
        x->km.state = XFRM_STATE_EXPIRED;
        // Zero delay: the timer does the deletion once it sees XFRM_STATE_EXPIRED. The error tells
        // the caller not to use the state any more.
        hrtimer_start(&x->mtimer, 0, HRM_REL | HRM_SOFT);
        return -EINVAL;
    }
    // dying is both the result and the guard, so the warning isn't repeated for each packet; the
    // state still works.
    if (!x->km.dying &&
        (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
        x->km.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}

// ESP keeps its AEAD transform in the state's private data.
u32 xfrm_state_mtu(xfrm_state *x, int mtu)
{
    const xfrm_type *type = READ_ONCE(x->type);
    auto *aead = static_cast<aead_transform *>(x->data);
    if (x->km.state != XFRM_STATE_VALID || !type || type->proto != IPPROTO_ESP_X || !aead)
        return (u32)(mtu - x->props.header_len);
    // Rounded up to a multiple of 4: a block size of 1 gives 4, 16 stays 16.
    int blksize = (int)((crypto_aead_blocksize(aead) + 3) & ~3u);
    int net_adj = 0;
    switch (x->props.mode) {
    case XFRM_MODE_TRANSPORT:
    case XFRM_MODE_BEET:
        // Here the IP header stays outside the encrypted part, so it is left out of the rounding
        // and added back at the end.
        net_adj = x->props.family == 10 ? 40 : 20;
        break;
    case XFRM_MODE_TUNNEL:
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    int room = mtu - x->props.header_len - (int)crypto_aead_authsize(aead) - net_adj;
    // The double remainder also rounds a negative room downwards: -5 with blocks of 16 becomes
    // -16.
    if (blksize > 0)
        room -= ((room % blksize) + blksize) % blksize;
    // Two bytes go to the ESP trailer's pad length and next header. Tunnel example: 1500 - 44
    // header - 16 authentication = 1440, a multiple of 16, so 1438 remain.
    return (u32)(room + net_adj - 2);
}

// Initialisation.

int __xfrm_init_state(xfrm_state *x, bool init_replay, bool offload)
{
    // May sleep, as it can load modules, so no spinlock may be held by the caller.
    unsigned short family = x->props.family;
    int err;

    if (family == 2 && x->xs_net) {
        ipv4_net_state *in = ipv4_net_if_ready(x->xs_net);
        if (in && in->sysctl_ip_no_pmtu_disc)
            x->props.flags |= XFRM_STATE_NOPMTUDISC;
    }

    const xfrm_mode *inner;
    // With a selector family the inner packets are known; a mode without the tunnel flag keeps the
    // IP header and can't carry the other family.
    if (x->sel.family) {
        inner = xfrm_get_mode(x->props.mode, x->sel.family);
        if (!inner)
            return -EPROTONOSUPPORT;
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family)
            return -EPROTONOSUPPORT;
        x->inner_mode = *inner;
    } else {
        inner = xfrm_get_mode(x->props.mode, family);
        if (!inner)
            return -EPROTONOSUPPORT;
        x->inner_mode = *inner;
        // Without one, a tunnel may carry both families, so the mode for the other family is kept
        // beside its own.
        const xfrm_mode *iaf = xfrm_get_mode(x->props.mode, family == 2 ? 10 : 2);
        if (iaf && (iaf->flags & XFRM_MODE_FLAG_TUNNEL)) {
            x->inner_mode_iaf = *iaf;
            x->has_inner_iaf = true;
        }
    }

    const xfrm_type *type = xfrm_get_type(x->id.proto, family);
    if (!type) {
        // A module that registers the type may exist but not be loaded; the second lookup decides.
        request_module("xfrm-type-%d-%d", family, x->id.proto);
        type = xfrm_get_type(x->id.proto, family);
    }
    if (!type)
        return -EPROTONOSUPPORT;
    // Stored as soon as it is pinned, so that after a later failure xfrm_state_release drops the
    // module and calls the destructor; a destructor must therefore cope with an init_state that
    // failed.
    x->type = type;

    x->type_offload = xfrm_get_type_offload(x->id.proto, family);
    if (!x->type_offload && offload && x->id.proto == IPPROTO_ESP_X) {
        request_module("xfrm-offload-%d-%d", family, x->id.proto);
        x->type_offload = xfrm_get_type_offload(x->id.proto, family);
    }

    if (type->init_state) {
        err = type->init_state(x);
        if (err)
            return err;
    }

    const xfrm_mode *outer = xfrm_get_mode(x->props.mode, family);
    if (!outer)
        return -EPROTONOSUPPORT;
    x->outer_mode = *outer;

    if (init_replay)
        return xfrm_init_replay(x);
    return 0;
}

int xfrm_init_state(xfrm_state *x)
{
    int err = __xfrm_init_state(x, true, false);
    // Set last, so lookups that require a valid state never pick one that is half set up.
    if (!err)
        x->km.state = XFRM_STATE_VALID;
    return err;
}

// SPI allocation.

int verify_spi_info(u8 proto, u32 min, u32 max)
{
    switch (proto) {
    case IPPROTO_AH_X:
    case IPPROTO_ESP_X:
        break;
    case IPPROTO_COMP_X:
        // IPComp indexes have only 16 bits.
        if (max >= 0x10000)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return min > max ? -EINVAL : 0;
}

// Returns 0 with an SPI in place, also when x already had one, and -ENOENT when x is dead or no
// free value was found. x->lock keeps two callers from numbering the same state.
int xfrm_alloc_spi(xfrm_state *x, u32 low, u32 high)
{
    net_namespace *net = x->xs_net;
    xfrm_ns_state *xs = xfrm_ns(net);
    u32 mark = x->mark.v & x->mark.m;
    int err = -ENOENT;

    local_bh_disable();
    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        goto unlock;
    err = 0;
    if (x->id.spi)
        goto unlock;
    err = -ENOENT;
    if (low == high) {
        __be32 spi = cpu_to_be32(low);
        xfrm_state *x0 = low ? xfrm_state_lookup(net, mark, &x->id.daddr, spi, x->id.proto, x->props.family)
                             : nullptr;
        if (x0) {
            xfrm_state_put(x0);
            goto unlock;
        }
        // 0 means no SPI throughout and can't be assigned.
        if (!low)
            goto unlock;
        x->id.spi = spi;
    } else {
        u32 n = high - low + 1;
        // Random draws, not a scan: the range 256 to 511 gets up to 256 tries, and values may
        // repeat, so a nearly full range can end in -ENOENT with a number still free.
        for (u32 i = 0; i < n; i++) {
            u32 v = low + get_random_u32() % n;
            if (!v)
                continue;
            __be32 spi = cpu_to_be32(v);
            xfrm_state *x0 = xfrm_state_lookup(net, mark, &x->id.daddr, spi, x->id.proto, x->props.family);
            if (!x0) {
                x->id.spi = spi;
                break;
            }
            xfrm_state_put(x0);
        }
    }
    if (x->id.spi) {
        xfrm_lock_bh(&xs->state_lock);
        unsigned int h = xfrm_spi_hash(xs, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
        hlist_add_head(&x->byspi, xs->state_byspi + h);
        xfrm_unlock_bh(&xs->state_lock);
        err = 0;
    }
unlock:
    spin_unlock(&x->lock);
    local_bh_enable();
    return err;
}

// Dumps.

static bool __xfrm_state_filter_match(const xfrm_state *x, const xfrm_address_filter *f)
{
    if (!f)
        return true;
    if ((f->family == 2 || f->family == 10) && x->props.family != f->family)
        return false;
    auto prefix_in = [](const xfrm_address *a, const xfrm_address *p, u8 plen, unsigned short family) {
        unsigned int words = plen / 32, bits = plen % 32;
        if (family == 2) {
            // A prefix of 0 covers everything and must return before the shift, as shifting a
            // 32-bit value by 32 is undefined. A prefix of 24 gives mask 0xffffff00.
            if (!plen)
                return true;
            if (plen >= 32)
                return a->a4 == p->a4;
            u32 m = ~0u << (32 - plen);
            return !((be32_to_cpu(a->a4) ^ be32_to_cpu(p->a4)) & m);
        }
        if (words > 4)
            words = 4;
        if (memcmp(a->a6, p->a6, words * 4))
            return false;
        // Prefix 70 compares two whole words and then the top 6 bits of the third, mask
        // 0xfc000000.
        if (bits && words < 4) {
            u32 m = ~0u << (32 - bits);
            return !((be32_to_cpu(a->a6[words]) ^ be32_to_cpu(p->a6[words])) & m);
        }
        return true;
    };
    return prefix_in(&x->props.saddr, &f->saddr, f->splen, x->props.family) &&
           prefix_in(&x->id.daddr, &f->daddr, f->dplen, x->props.family);
}

void xfrm_state_walk_init(xfrm_state_walker *walk, u8 proto, xfrm_address_filter *filter)
{
    INIT_LIST_HEAD(&walk->all);
    walk->proto = proto;
    // Marks the walker as a cursor, so other walks over state_all skip it.
    walk->state = XFRM_STATE_DEAD;
    walk->seq = 0;
    // The walker now owns the filter; xfrm_state_walk_done frees it.
    walk->filter = filter;
}

// Calls func for each matching state under the state lock, so func must not sleep or take that
// lock. A non-zero result pauses the walk, and the next call goes on from the cursor.
int xfrm_state_walk(net_namespace *net, xfrm_state_walker *walk, int (*func)(xfrm_state *, int, void *),
                    void *data)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    int err = 0;
    // States were delivered and the cursor is unlinked: an earlier call finished the walk.
    if (walk->seq != 0 && list_empty(&walk->all))
        return 0;
    xfrm_lock_bh(&xs->state_lock);
    // The position is read before the cursor is unlinked, which would lose it.
    list_head *start = list_empty(&walk->all) ? xs->state_all.next : walk->all.next;
    list_del_init(&walk->all);
    for (list_head *pos = start; pos != &xs->state_all; pos = pos->next) {
        xfrm_state_walker *w = list_entry(pos, xfrm_state_walker, all);
        if (w->state == XFRM_STATE_DEAD)
            continue;
        xfrm_state *x = container_of(w, xfrm_state, km);
        if (!xfrm_id_proto_match(x->id.proto, walk->proto))
            continue;
        if (!__xfrm_state_filter_match(x, walk->filter))
            continue;
        err = func(x, walk->seq, data);
        if (err) {
            // Puts the cursor before x, so the state that func refused comes first next time.
            list_add_tail(&walk->all, &x->km.all);
            goto out;
        }
        walk->seq++;
    }
    // Nothing matched at all, which differs from a finished dump.
    if (walk->seq == 0) {
        err = -ENOENT;
        goto out;
    }
    list_del_init(&walk->all);
out:
    xfrm_unlock_bh(&xs->state_lock);
    return err;
}

void xfrm_state_walk_done(xfrm_state_walker *walk, net_namespace *net)
{
    kfree(walk->filter);
    walk->filter = nullptr;
    if (list_empty(&walk->all))
        return;
    xfrm_ns_state *xs = xfrm_ns(net);
    xfrm_lock_bh(&xs->state_lock);
    // A dump given up halfway still has its cursor in the list, where it must not outlast the
    // walker's memory.
    list_del_init(&walk->all);
    xfrm_unlock_bh(&xs->state_lock);
}

void xfrm_sad_getinfo(net_namespace *net, xfrm_sadinfo *si)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    xfrm_lock_bh(&xs->state_lock);
    si->sadhcnt = xs->state_hmask + 1;
    si->sadhmcnt = xfrm_state_hash_limit;
    si->sadcnt = xs->state_num;
    xfrm_unlock_bh(&xs->state_lock);
}

// Table growth.

static void xfrm_state_hash_transfer(hlist_head *list, hlist_head *ndsttable, hlist_head *nsrctable,
                                     hlist_head *nspitable, unsigned int nhashmask)
{
    hlist_node *pos, *n;
    hlist_for_each_safe(pos, n, list) {
        xfrm_state *x = container_of(pos, xfrm_state, bydst);
        unsigned int h = xfrm_dst_hash_mask(&x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family,
                                            nhashmask);
        hlist_add_head(&x->bydst, ndsttable + h);
        h = xfrm_src_hash_mask(&x->id.daddr, &x->props.saddr, x->props.family, nhashmask);
        // Taken off first, because unlinking a neighbour later writes through its back pointer
        // into this node. The destination chain needs no such step: it is walked to its end and
        // its head thrown away.
        xfrm_hlist_del_rcu(&x->bysrc);
        hlist_add_head(&x->bysrc, nsrctable + h);
        if (x->id.spi) {
            h = xfrm_spi_hash_mask(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, nhashmask);
            xfrm_hlist_del_rcu(&x->byspi);
            hlist_add_head(&x->byspi, nspitable + h);
        }
    }
}

static void xfrm_state_hash_resize(work_item *work)
{
    xfrm_ns_state *xs = container_of(work, xfrm_ns_state, state_hash_work);
    // Doubles the tables. Allocation comes before the lock, and a failure leaves the old tables in
    // use.
    unsigned int nsize = (xs->state_hmask + 1) * 2;
    unsigned int bytes = nsize * sizeof(hlist_head);
    auto *ndst = static_cast<hlist_head *>(xfrm_hash_table_alloc(bytes));
    auto *nsrc = static_cast<hlist_head *>(xfrm_hash_table_alloc(bytes));
    auto *nspi = static_cast<hlist_head *>(xfrm_hash_table_alloc(bytes));
    if (!ndst || !nsrc || !nspi) {
        xfrm_hash_table_free(ndst, bytes);
        xfrm_hash_table_free(nsrc, bytes);
        xfrm_hash_table_free(nspi, bytes);
        return;
    }
    xfrm_lock_bh(&xs->state_lock);
    // Makes the generation odd for the duration, so xfrm_state_find_or_acquire waits before its
    // search or discards the result; the barriers keep the changes between the two increments for
    // other CPUs.
    WRITE_ONCE(xs->state_hash_generation, xs->state_hash_generation + 1);
    smp_wmb();
    unsigned int nhashmask = nsize - 1;
    for (int i = (int)xs->state_hmask; i >= 0; i--)
        xfrm_state_hash_transfer(xs->state_bydst + i, ndst, nsrc, nspi, nhashmask);
    hlist_head *odst = xs->state_bydst, *osrc = xs->state_bysrc, *ospi = xs->state_byspi;
    unsigned int obytes = (xs->state_hmask + 1) * sizeof(hlist_head);
    rcu_assign_pointer(xs->state_bydst, ndst);
    rcu_assign_pointer(xs->state_bysrc, nsrc);
    rcu_assign_pointer(xs->state_byspi, nspi);
    xs->state_hmask = nhashmask;
    smp_wmb();
    WRITE_ONCE(xs->state_hash_generation, xs->state_hash_generation + 1);
    xfrm_unlock_bh(&xs->state_lock);
    // Readers may still walk the old heads, so these are freed only after a grace period.
    synchronize_rcu();
    xfrm_hash_table_free(odst, obytes);
    xfrm_hash_table_free(osrc, obytes);
    xfrm_hash_table_free(ospi, obytes);
}

// Name spaces.

int xfrm_state_ns_init(net_namespace *net)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    unsigned int bytes = 8 * sizeof(hlist_head);
    INIT_LIST_HEAD(&xs->state_all);
    xs->state_bydst = static_cast<hlist_head *>(xfrm_hash_table_alloc(bytes));
    xs->state_bysrc = static_cast<hlist_head *>(xfrm_hash_table_alloc(bytes));
    xs->state_byspi = static_cast<hlist_head *>(xfrm_hash_table_alloc(bytes));
    if (!xs->state_bydst || !xs->state_bysrc || !xs->state_byspi) {
        xfrm_hash_table_free(xs->state_bydst, bytes);
        xfrm_hash_table_free(xs->state_bysrc, bytes);
        xfrm_hash_table_free(xs->state_byspi, bytes);
        xs->state_bydst = xs->state_bysrc = xs->state_byspi = nullptr;
        return -ENOMEM;
    }
    // Must be the bucket count less one; the size in bytes above is for 8 buckets.
    xs->state_hmask = 7;
    xs->state_num = 0;
    INIT_WORK(&xs->state_hash_work, xfrm_state_hash_resize);
    xs->state_hash_generation = 0;
    spin_lock_init(&xs->state_lock);
    return 0;
}

void xfrm_state_ns_exit(net_namespace *net)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    // Name-space exit runs as a work item itself: wait only for work that
    // is still queued.
    if (work_pending(&xs->state_hash_work))
        flush_work(&xs->state_hash_work);
    (void)xfrm_state_flush(net, 0, false, true);
    // Releases handed to the work item must finish before the name space goes.
    if (work_pending(&xfrm_state_gc_work))
        flush_work(&xfrm_state_gc_work);
    WARN_ON(!list_empty(&xs->state_all));
    // Follows the current mask, as the tables may have grown since the start.
    unsigned int bytes = (xs->state_hmask + 1) * sizeof(hlist_head);
    WARN_ON(xs->state_byspi[0].first);
    WARN_ON(xs->state_bysrc[0].first);
    xfrm_hash_table_free(xs->state_byspi, bytes);
    xfrm_hash_table_free(xs->state_bysrc, bytes);
    xfrm_hash_table_free(xs->state_bydst, bytes);
}

void xfrm_state_init()
{
    xfrm_state_cache = kmem_cache_create("xfrm_state", sizeof(xfrm_state), 0, SLAB_HWCACHE_ALIGN, nullptr);
    BUG_ON(!xfrm_state_cache);
    // Must be set up before the first state is destroyed, since that queues the work.
    INIT_WORK(&xfrm_state_gc_work, xfrm_state_gc_run);
}
