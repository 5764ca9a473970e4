// The merged source filter of an interface group: per-source user counts
// by mode, the mode they add up to, and what left the filter while its
// change records are still owed.
#include <net/ipv6_mcast.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <morvu/hardirq.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// The receive path's filter check runs per packet: the asked addresses
// are copied once into words, and the records' addresses (word aligned
// in their records) are compared a word at a time.
struct addr_words {
    u32 w[4];
};
// Four word loads where the address is word aligned (records, and most
// callers' copies); a header's address may sit on any byte.
inline addr_words words_of(const in6_addr *a)
{
    addr_words r;
    if (!(reinterpret_cast<uintptr_t>(a) & 3)) [[likely]]
        __builtin_memcpy(r.w, __builtin_assume_aligned(a, 4), 16);
    else
        __builtin_memcpy(r.w, a, 16);
    return r;
}
// Groups and sources kept together mostly share their leading words, so
// the last word goes first.
inline bool record_addr_is(const in6_addr *rec, const addr_words &x)
{
    u32 y[4];
    __builtin_memcpy(y, __builtin_assume_aligned(rec, 4), 16);
    return x.w[3] == y[3] && ((x.w[0] ^ y[0]) | (x.w[1] ^ y[1]) | (x.w[2] ^ y[2])) == 0;
}

// The caller holds mld_lists_lock, as the walk uses plain loads.
ipv6_mc_group *group_lookup(inet6_dev *idev, const in6_addr *group)
{
    for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next)
        if (ipv6_addr_equal(&mc->group, group))
            return mc;
    return nullptr;
}

void free_sources(ipv6_mc_source *s)
{
    while (s) {
        ipv6_mc_source *n = s->next;
        kfree(s);
        s = n;
    }
}

// Records which sources are in the filter before the counts change. update_state compares against
// this, so it has to run before a count is touched.
void mark_state(ipv6_mc_group *mc)
{
    for (ipv6_mc_source *s = mc->sources; s; s = s->next)
        s->was_in = mld_src_in_filter(mc, s);
}

// Drops a leaving record of the address, if any.
void leaving_remove(ipv6_mc_group *mc, const in6_addr *addr)
{
    for (ipv6_mc_source **pp = &mc->leaving_sources; *pp; pp = &(*pp)->next) {
        if (ipv6_addr_equal(&(*pp)->source, addr)) {
            ipv6_mc_source *d = *pp;
            *pp = d->next;
            kfree(d);
            return;
        }
    }
}

// Sources that went in or out of the filter get their change reports.
int update_state(ipv6_mc_group *mc)
{
    // A source that came in cancels its leaving record and is owed change reports. One that went
    // out stays in mc->sources, because users still count on it, so a copy on the leaving list
    // carries its reports. If that copy cannot be allocated, the source is skipped and not counted
    // as a change.
    const u8 qrv = mc->idev->mld_robustness;
    int changes = 0;
    for (ipv6_mc_source *s = mc->sources; s; s = s->next) {
        const bool in = mld_src_in_filter(mc, s);
        if (in && !s->was_in) {
            leaving_remove(mc, &s->source);
            s->change_reports = qrv;
            changes++;
        } else if (!in && s->was_in) {
            s->change_reports = 0;
            ipv6_mc_source *d = mc->leaving_sources;
            for (; d; d = d->next)
                if (ipv6_addr_equal(&d->source, &s->source))
                    break;
            if (!d) {
                d = static_cast<ipv6_mc_source *>(kmalloc(sizeof(*d), GFP_ATOMIC));
                if (!d)
                    continue;
                *d = *s;
                d->next = mc->leaving_sources;
                mc->leaving_sources = d;
            }
            d->change_reports = qrv;
            changes++;
        }
    }
    return changes;
}

// One user's count of a source goes; 1 when it moved to the leaving list.
int src_del_one(ipv6_mc_group *mc, u32 mode, const in6_addr *addr)
{
    ipv6_mc_source **pp = &mc->sources;
    for (; *pp; pp = &(*pp)->next)
        if (ipv6_addr_equal(&(*pp)->source, addr))
            break;
    ipv6_mc_source *s = *pp;
    if (!s || s->count[mode] == 0)
        return -ESRCH;
    // The record stays while either mode still counts it. With both at zero it is unlinked, then
    // moved to the leaving list if its departure must be reported, or freed.
    s->count[mode]--;
    if (s->count[0] || s->count[1])
        return 0;
    *pp = s->next;
    inet6_dev *idev = mc->idev;
    if (s->was_in && !(mc->flags & MLD_F_NOREPORT) && !mld_in_v1_mode(idev)) {
        s->change_reports = idev->mld_robustness;
        s->next = mc->leaving_sources;
        mc->leaving_sources = s;
        return 1;
    }
    kfree(s);
    return 0;
}

// A change of mode is reported for the group as a whole, so reports pending for single sources are
// cancelled.
void mode_change(inet6_dev *idev, ipv6_mc_group *mc)
{
    mc->change_reports = idev->mld_robustness;
    idev->mld_change_reports_left = idev->mld_robustness;
    for (ipv6_mc_source *s = mc->sources; s; s = s->next)
        s->change_reports = 0;
}

} // namespace

// While exclude users exist, a source is in the filter when all of them exclude it and nobody
// includes it. With two exclude users, a source counted 2 is in and one counted 1 is not, since
// the other user still wants it. Without exclude users, one include is enough.
bool mld_src_in_filter(const ipv6_mc_group *mc, const ipv6_mc_source *s)
{
    if (mc->mode_count[MLD_MODE_EXCLUDE])
        return s->count[MLD_MODE_EXCLUDE] == mc->mode_count[MLD_MODE_EXCLUDE] && !s->count[MLD_MODE_INCLUDE];
    return s->count[MLD_MODE_INCLUDE] != 0;
}

// Counts one user's sources into the group. With delta 0 this is a whole filter and the user's
// mode is counted too; with delta 1 just the sources change. Either everything is counted or, on
// -ENOBUFS, nothing is.
int mld_src_add(inet6_dev *idev, const in6_addr *group, u32 mode, int count, const in6_addr *sources, int delta)
{
    if (!idev)
        return -ENODEV;
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    ipv6_mc_group *mc = group_lookup(idev, group);
    if (!mc) {
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
        return -ESRCH;
    }
    spin_lock(&mc->lock);
    mark_state(mc);
    const bool was_exclude = mc->filter_mode == MLD_MODE_EXCLUDE;
    if (!delta)
        mc->mode_count[mode]++;
    int err = 0;
    int i = 0;
    for (; i < count; i++) {
        ipv6_mc_source **pp = &mc->sources;
        for (; *pp; pp = &(*pp)->next)
            if (ipv6_addr_equal(&(*pp)->source, &sources[i]))
                break;
        // pp has stopped at the tail link when nothing matched, so the new record is appended
        // there.
        if (!*pp) {
            auto *s = static_cast<ipv6_mc_source *>(kzalloc(sizeof(ipv6_mc_source), GFP_ATOMIC));
            if (!s) {
                err = -ENOBUFS;
                break;
            }
            s->source = sources[i];
            *pp = s;
        }
        (*pp)->count[mode]++;
    }
    // Undoes the i sources counted so far; the one that failed was not counted. Records created in
    // this call have was_in clear, so src_del_one frees them without a report.
    if (err) {
        if (!delta)
            mc->mode_count[mode]--;
        for (int j = 0; j < i; j++)
            (void)src_del_one(mc, mode, &sources[j]);
    } else if ((mc->mode_count[MLD_MODE_EXCLUDE] != 0) != was_exclude) {
        // The mode can go either way here. A group whose last exclude user left with no include
        // user keeps filter_mode at exclude, and the next include user switches it.
        if (mc->mode_count[MLD_MODE_EXCLUDE])
            mc->filter_mode = MLD_MODE_EXCLUDE;
        else if (mc->mode_count[MLD_MODE_INCLUDE])
            mc->filter_mode = MLD_MODE_INCLUDE;
        mode_change(idev, mc);
        mld_change_event(idev);
    } else if (update_state(mc)) {
        mld_change_event(idev);
    }
    spin_unlock(&mc->lock);
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    return err;
}

// Reverses mld_src_add for the same mode, sources and delta. Removing a user can also bring a
// source into the filter: with two exclude users of which one blocks S, the other leaving makes
// the counts 1 and 1, so S is now blocked for the group.
int mld_src_del(inet6_dev *idev, const in6_addr *group, u32 mode, int count, const in6_addr *sources, int delta)
{
    if (!idev)
        return -ENODEV;
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    ipv6_mc_group *mc = group_lookup(idev, group);
    if (!mc) {
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
        return -ESRCH;
    }
    spin_lock(&mc->lock);
    int err = 0;
    mark_state(mc);
    if (!delta) {
        if (!mc->mode_count[mode]) {
            err = -EINVAL;
            goto out;
        }
        mc->mode_count[mode]--;
    }
    {
        bool moved = false;
        for (int i = 0; i < count; i++)
            if (src_del_one(mc, mode, &sources[i]) == 1)
                moved = true;
        if (mc->filter_mode == MLD_MODE_EXCLUDE && !mc->mode_count[MLD_MODE_EXCLUDE] &&
            mc->mode_count[MLD_MODE_INCLUDE]) {
            mc->filter_mode = MLD_MODE_INCLUDE;
            mode_change(idev, mc);
            // update_state comes first in the test because it also queues the reports; behind
            // moved it would be skipped whenever moved is true.
            mld_change_event(idev);
        } else if (update_state(mc) || moved) {
            mld_change_event(idev);
        }
    }
out:
    spin_unlock(&mc->lock);
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    return err;
}

// Looks for a leaving record of the same address and folds it into mc. Once unlinked, t is reached
// just from here, so mld_lists_lock can go before mc->lock is taken.
void mld_tomb_take(inet6_dev *idev, ipv6_mc_group *mc)
{
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    ipv6_mc_group *t = nullptr;
    for (ipv6_mc_group **pp = &idev->mcast_leaving; *pp; pp = &(*pp)->next) {
        if (ipv6_addr_equal(&(*pp)->group, &mc->group)) {
            t = *pp;
            *pp = t->next;
            break;
        }
    }
    spin_unlock(&mld_lists_lock);
    if (!t) {
        local_bh_enable();
        return;
    }
    spin_lock(&mc->lock);
    // The record already holds a reference on the same interface state.
    if (mc->filter_mode == MLD_MODE_INCLUDE) {
        // The lists are swapped, not copied: mc carries on with the lists of t, and what mc had is
        // freed with t after the unlock.
        ipv6_mc_source *a = mc->sources, *b = mc->leaving_sources;
        mc->sources = t->sources;
        mc->leaving_sources = t->leaving_sources;
        t->sources = a;
        t->leaving_sources = b;
        for (ipv6_mc_source *s = mc->sources; s; s = s->next)
            s->change_reports = idev->mld_robustness;
    } else {
        mc->change_reports = idev->mld_robustness;
    }
    spin_unlock(&mc->lock);
    local_bh_enable();
    in6_dev_put(t->idev);
    free_sources(t->sources);
    free_sources(t->leaving_sources);
    kfree(t);
}

void mld_tomb_clear(inet6_dev *idev)
{
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    ipv6_mc_group *t = idev->mcast_leaving;
    idev->mcast_leaving = nullptr;
    // Leaving sources of the live groups are gathered on one private chain, so the freeing happens
    // after both locks are dropped.
    ipv6_mc_source *gone = nullptr;
    for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
        spin_lock(&mc->lock);
        ipv6_mc_source *l = mc->leaving_sources;
        mc->leaving_sources = nullptr;
        spin_unlock(&mc->lock);
        while (l) {
            ipv6_mc_source *n = l->next;
            l->next = gone;
            gone = l;
            l = n;
        }
    }
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    free_sources(gone);
    while (t) {
        ipv6_mc_group *n = t->next;
        free_sources(t->sources);
        free_sources(t->leaving_sources);
        in6_dev_put(t->idev);
        kfree(t);
        t = n;
    }
}

// Tells whether the interface takes packets for group, from source if one is given. A null or
// all-zero source limits the check to membership, and a device without IPv6 state gives false.
bool ipv6_mc_listening(const net_device *dev, const in6_addr *group, const in6_addr *source)
{
    rcu_read_lock();
    inet6_dev *idev = __in6_dev_get(dev);
    ipv6_mc_group *mc = nullptr;
    if (idev) {
        const addr_words g = words_of(group);
        for (mc = __atomic_load_n(&idev->mcast_groups, __ATOMIC_CONSUME); mc;
             mc = __atomic_load_n(&mc->next, __ATOMIC_CONSUME))
            if (record_addr_is(&mc->group, g))
                break;
    }
    bool ok = mc != nullptr;
    if (mc && source) {
        const addr_words src = words_of(source);
        if (src.w[0] | src.w[1] | src.w[2] | src.w[3]) {
            spin_lock(&mc->lock);
            const ipv6_mc_source *s = mc->sources;
            // A listed source passes if a user includes it or not all exclude users block it: with
            // 2 exclude users, a count of 1 passes and 2 does not. An unlisted source passes when
            // there is an exclude user.
            for (; s; s = s->next)
                if (record_addr_is(&s->source, src))
                    break;
            ok = s ? (s->count[MLD_MODE_INCLUDE] || s->count[MLD_MODE_EXCLUDE] != mc->mode_count[MLD_MODE_EXCLUDE])
                   : mc->mode_count[MLD_MODE_EXCLUDE] > 0;
            spin_unlock(&mc->lock);
        }
    }
    rcu_read_unlock();
    return ok;
}
