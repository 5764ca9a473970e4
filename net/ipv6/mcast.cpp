// IPv6 multicast memberships: each socket's memberships with their source
// lists, and each interface's joined groups that the sockets' and the
// kernel's own joins count into.
#include <net/ipv6_mcast.h>
#include <net/ipv6_sock.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/igmp.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/jiffies.h>

// Joins, leaves and filters multicast groups for sockets and for the kernel. A socket join goes
// through ipv6_sock_mc_attach to ipv6_dev_mc_add, which counts a user on the interface's group
// record or creates it; a leave goes through sock_entry_leave to ipv6_idev_mc_dec, which unlinks
// the record at zero users. A socket keeps its own source list and also counts it into the group
// with mld_src_add and mld_src_del. Locks nest in the order source_lock, mld_lists_lock, then the
// group's own lock.
constinit int sysctl_mld_max_msf = 64;
constinit int sysctl_mld_qrv = 2;
constinit spinlock_t mld_lists_lock = {0};

namespace {

bool mc_is_multicast(const in6_addr *a) { return ipv6_addr_is_multicast(a); }

ipv6_sock_info *np_of(sock *sk) { return inet6_sk(sk); }

void sock_entry_free_rcu(rcu_callback_node *head)
{
    // The option memory went back when the entry was unlinked.
    kfree(container_of(head, ipv6_mc_socklist, rcu));
}

void group_free_rcu(rcu_callback_node *head) { kfree(container_of(head, ipv6_mc_group, rcu)); }

net_device *find_dev(net_namespace *net, const in6_addr *group, int ifindex)
{
    if (ifindex)
        return __dev_get_by_index(net, ifindex);
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    ipv6_addr_copy(fl6.daddr, group->s6_addr);
    dst *d = ip6_route_output_flags(net, nullptr, &fl6, 0);
    net_device *dev = nullptr;
    // A route that carries an error still holds a reference, so the release stands outside the
    // error test.
    if (d) {
        if (!d->error)
            dev = d->dev;
        dst_release(d);
    }
    return dev;
}

// The interface of a socket operation: by index, or the device of the
// route to the group. Under the configuration lock: no reference taken.
inet6_dev *ipv6_mc_find_idev(net_namespace *net, const in6_addr *group, int ifindex)
{
    net_device *dev = find_dev(net, group, ifindex);
    if (!dev)
        return nullptr;
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev || idev->dead)
        return nullptr;
    return idev;
}

const in6_addr *ss_addr(const u8 *storage) { return reinterpret_cast<const in6_addr *>(storage + MLD_SS_ADDR); }

ipv6_mc_group *group_find(inet6_dev *idev, const in6_addr *group)
{
    for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next)
        if (ipv6_addr_equal(&mc->group, group))
            return mc;
    return nullptr;
}

// Both kinds of group users count here: the kernel's joins and sockets'.
int ipv6_dev_mc_add(net_device *dev, const in6_addr *group, u32 mode)
{
    ASSERT_RTNL();
    // This reference either passes to a new group record or is put back before returning.
    inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -EINVAL;
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    if (idev->dead) {
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
        in6_dev_put(idev);
        return -ENODEV;
    }
    ipv6_mc_group *mc = group_find(idev, group);
    if (mc) {
        // The mode of this join is counted after the unlock, because mld_src_add takes
        // mld_lists_lock itself.
        mc->users++;
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
        (void)mld_src_add(idev, group, mode, 0, nullptr, 0);
        in6_dev_put(idev);
        return 0;
    }
    // GFP_ATOMIC because a spinlock is held. Keeping the lock from the search to the insertion
    // stops two joins from both creating the group.
    mc = static_cast<ipv6_mc_group *>(kzalloc(sizeof(*mc), GFP_ATOMIC));
    if (!mc) {
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
        in6_dev_put(idev);
        return -ENOMEM;
    }
    mc->group = *group;
    mc->idev = idev; // the reference just taken
    mc->filter_mode = mode;
    mc->mode_count[mode] = 1;
    mc->users = 1;
    refcount_set(&mc->refs, 1);
    spin_lock_init(&mc->lock);
    timer_setup(&mc->timer, mld_group_timer_fire, 0);
    mc->created = mc->changed = jiffies;
    // The low four bits of the second address byte are the scope: ff01::1 gives 1 and is not
    // reported, while ff02::2 gives 2 and is.
    const int scope = group->s6_addr[1] & 0x0f;
    if (ipv6_addr_is_ll_all_nodes(group) || scope < 2)
        mc->flags |= MLD_F_NOREPORT;
    mc->next = idev->mcast_groups;
    // Release order makes the filled record visible before the pointer to it, since
    // ipv6_mc_listening walks this list without mld_lists_lock.
    __atomic_store_n(&idev->mcast_groups, mc, __ATOMIC_RELEASE);
    // The list owns the first reference. This one, taken before the unlock, keeps mc alive for the
    // calls below: 1, 2, then 1 again.
    refcount_inc(&mc->refs);
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    mld_tomb_take(idev, mc);
    mld_group_added(mc);
    mld_group_put(mc);
    return 0;
}

// Removes the socket's filter from the interface and frees its list.
void ipv6_sock_mc_leave_sources(sock *sk, ipv6_mc_socklist *e, inet6_dev *idev)
{
    // Detaching the list under source_lock lets it be freed at once, because ipv6_sock_mc_allows
    // reads it under the same lock. With idev null there is no group to uncount and just the
    // socket's list goes.
    local_bh_disable();
    spin_lock(&e->source_lock);
    ipv6_sock_src_list *l = e->sources;
    if (idev) {
        if (l)
            (void)mld_src_del(idev, &e->group, e->filter_mode, (int)l->count, l->addrs, 0);
        else
            (void)mld_src_del(idev, &e->group, e->filter_mode, 0, nullptr, 0);
    }
    e->sources = nullptr;
    spin_unlock(&e->source_lock);
    local_bh_enable();
    // Sized by capacity, not count, to return the same number of bytes that were charged when the
    // list was allocated.
    if (l)
        sock_kfree_s(sk, l, (int)ipv6_sock_src_list_size(l->capacity));
}

// Takes an unlinked entry out of the interface and frees it.
void sock_entry_leave(sock *sk, ipv6_mc_socklist *e)
{
    net_device *dev = __dev_get_by_index(sock_net(sk), e->ifindex);
    if (dev) {
        inet6_dev *idev = __in6_dev_get(dev);
        // The filter goes before the user count: mld_src_del finds the group by address and would
        // get -ESRCH once the last user had unlinked it.
        ipv6_sock_mc_leave_sources(sk, e, idev);
        if (idev)
            (void)ipv6_idev_mc_dec(idev, &e->group);
    } else {
        ipv6_sock_mc_leave_sources(sk, e, nullptr);
    }
    // The allowance is returned now; readers may still see the entry.
    atomic_sub((int)sizeof(*e), &sk->sk_omem_alloc);
    // ipv6_sock_mc_allows may still stand on the entry, so it lives until a grace period ends. The
    // callback gets no socket, hence the separate atomic_sub above.
    call_rcu(&e->rcu, sock_entry_free_rcu);
}

// The entry is published last, after the interface join has succeeded, so the failure paths can
// free it directly. A join in MLD_MODE_INCLUDE starts without sources and receives nothing until
// one is added.
int ipv6_sock_mc_attach(sock *sk, int ifindex, const in6_addr *group, u32 mode)
{
    ASSERT_RTNL();
    if (!mc_is_multicast(group))
        return -EINVAL;
    ipv6_sock_info *np = np_of(sk);
    // Index 0 matches a membership on whichever interface. A socket joined on index 3 gets
    // -EADDRINUSE for the same group with 0 or 3, but not with 4.
    for (ipv6_mc_socklist *e = np->mcast_memberships; e; e = e->next)
        if ((ifindex == 0 || e->ifindex == ifindex) && ipv6_addr_equal(&e->group, group))
            return -EADDRINUSE;
    auto *e = static_cast<ipv6_mc_socklist *>(sock_kmalloc(sk, (int)sizeof(ipv6_mc_socklist), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    memset(e, 0, sizeof(*e));
    e->group = *group;
    spin_lock_init(&e->source_lock);
    net_device *dev = find_dev(sock_net(sk), group, ifindex);
    if (!dev) {
        sock_kfree_s(sk, e, (int)sizeof(*e));
        return -ENODEV;
    }
    // The resolved index is stored, so a join with index 0 is later left on the interface picked
    // here, even if the route has changed.
    e->ifindex = dev->ifindex;
    e->filter_mode = mode;
    e->sources = nullptr;
    const int err = ipv6_dev_mc_add(dev, group, mode);
    if (err) {
        sock_kfree_s(sk, e, (int)sizeof(*e));
        return err;
    }
    e->next = np->mcast_memberships;
    __atomic_store_n(&np->mcast_memberships, e, __ATOMIC_RELEASE);
    return 0;
}

// With exact false, index 0 accepts the first membership of the group on whichever interface; with
// exact true the index must equal the stored one.
ipv6_mc_socklist *sock_entry_find(ipv6_sock_info *np, const in6_addr *group, int ifindex, bool exact)
{
    for (ipv6_mc_socklist *e = np->mcast_memberships; e; e = e->next) {
        if (exact ? e->ifindex != ifindex : (ifindex && e->ifindex != ifindex))
            continue;
        if (ipv6_addr_equal(&e->group, group))
            return e;
    }
    return nullptr;
}

} // namespace

int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *group)
{
    return ipv6_sock_mc_attach(sk, ifindex, group, MLD_MODE_EXCLUDE);
}

int ipv6_sock_mc_join_mode(sock *sk, int ifindex, const in6_addr *group, u32 mode)
{
    return ipv6_sock_mc_attach(sk, ifindex, group, mode);
}

int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *group)
{
    ASSERT_RTNL();
    if (!mc_is_multicast(group))
        return -EINVAL;
    ipv6_sock_info *np = np_of(sk);
    // pp is the link that leads to e, so the head and a middle entry unlink the same way. Index 0
    // leaves just the first match. e->next stays intact for readers still on the entry.
    for (ipv6_mc_socklist **pp = &np->mcast_memberships; *pp; pp = &(*pp)->next) {
        ipv6_mc_socklist *e = *pp;
        if ((ifindex == 0 || e->ifindex == ifindex) && ipv6_addr_equal(&e->group, group)) {
            __atomic_store_n(pp, e->next, __ATOMIC_RELEASE);
            sock_entry_leave(sk, e);
            return 0;
        }
    }
    return -EADDRNOTAVAIL;
}

void ipv6_sock_mc_drop_all(sock *sk)
{
    ipv6_sock_info *np = np_of(sk);
    while (ipv6_mc_socklist *e = np->mcast_memberships) {
        __atomic_store_n(&np->mcast_memberships, e->next, __ATOMIC_RELEASE);
        sock_entry_leave(sk, e);
    }
}

void ipv6_sock_mc_release(sock *sk)
{
    ipv6_sock_info *np = np_of(sk);
    // Checked before locking, so closing a socket without memberships does not wait for the
    // configuration lock.
    if (!np || !__atomic_load_n(&np->mcast_memberships, __ATOMIC_RELAXED))
        return;
    rtnl_lock();
    lock_sock(sk);
    ipv6_sock_mc_drop_all(sk);
    release_sock(sk);
    rtnl_unlock();
}

// Adds or removes one source of an existing membership. The group is updated with delta 1: the
// source's count moves by one while the group's count of users in that mode stays as it is.
int ipv6_sock_mc_source(int add, u32 mode, sock *sk, const group_source_req_record *req)
{
    const in6_addr *group = ss_addr(req->gsr_group);
    const in6_addr *source = ss_addr(req->gsr_source);
    if (!mc_is_multicast(group))
        return -EINVAL;
    inet6_dev *idev = ipv6_mc_find_idev(sock_net(sk), group, (int)req->gsr_interface);
    if (!idev)
        return -ENODEV;
    ipv6_sock_info *np = np_of(sk);
    ipv6_mc_socklist *e = sock_entry_find(np, group, (int)req->gsr_interface, false);
    if (!e)
        return -EINVAL;
    int err = 0;
    bool leave = false;
    local_bh_disable();
    spin_lock(&e->source_lock);
    ipv6_sock_src_list *l = e->sources;
    if (l && e->filter_mode != mode) {
        err = -EINVAL;
        goto out;
    }
    // The new mode is counted before the old one is uncounted, so this switch does not take the
    // group through a moment with no user in either mode.
    if (!l && e->filter_mode != mode) {
        // An empty filter changes mode without a leave.
        (void)mld_src_add(idev, group, mode, 0, nullptr, 0);
        (void)mld_src_del(idev, group, e->filter_mode, 0, nullptr, 0);
        e->filter_mode = mode;
    }
    if (!add) {
        u32 i = 0;
        for (; l && i < l->count; i++)
            if (ipv6_addr_equal(&l->addrs[i], source))
                break;
        if (!l || i == l->count) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
        // An include filter without sources would receive nothing, so removing the last one
        // becomes a leave. It waits for the unlock because ipv6_sock_mc_drop takes this
        // source_lock again and gives up the entry.
        if (l->count == 1 && mode == MLD_MODE_INCLUDE) {
            leave = true;
            goto out;
        }
        (void)mld_src_del(idev, group, mode, 1, source, 1);
        // Closes the gap: with count 4 and i 1, two addresses move from slot 2 to slot 1 and count
        // becomes 3.
        memmove(&l->addrs[i], &l->addrs[i + 1], (l->count - i - 1) * sizeof(in6_addr));
        l->count--;
        goto out;
    }
    if (l && l->count >= (u32)sysctl_mld_max_msf) {
        err = -ENOBUFS;
        goto out;
    }
    if (l) {
        for (u32 i = 0; i < l->count; i++)
            if (ipv6_addr_equal(&l->addrs[i], source)) {
                err = -EADDRNOTAVAIL;
                goto out;
            }
    }
    // Growing moves the list to a larger block. The old block can be freed right after the copy
    // because ipv6_sock_mc_allows needs the source_lock held here, which is also why the
    // allocation may not sleep.
    if (!l || l->count == l->capacity) {
        const u32 cap = (l ? l->capacity : 0) + IPV6_SOCK_SRC_GROW;
        auto *nl = static_cast<ipv6_sock_src_list *>(sock_kmalloc(sk, (int)ipv6_sock_src_list_size(cap), GFP_ATOMIC));
        if (!nl) {
            err = -ENOBUFS;
            goto out;
        }
        nl->capacity = cap;
        nl->count = 0;
        if (l) {
            memcpy(nl->addrs, l->addrs, l->count * sizeof(in6_addr));
            nl->count = l->count;
            sock_kfree_s(sk, l, (int)ipv6_sock_src_list_size(l->capacity));
        }
        e->sources = l = nl;
    }
    l->addrs[l->count++] = *source;
    (void)mld_src_add(idev, group, mode, 1, source, 1);
out:
    spin_unlock(&e->source_lock);
    local_bh_enable();
    if (leave)
        return ipv6_sock_mc_drop(sk, (int)req->gsr_interface, group);
    return err;
}

// Replaces a whole filter. New sources are counted before old ones are uncounted, so a shared
// source does not touch zero: going from include {A, B} to {B, C} with no other users, B counts 1,
// 2, 1 while A falls to 0 and drops out of the group's filter.
int ipv6_sock_mc_set_filter(sock *sk, const group_filter_record *gf, const u8 *sources)
{
    const in6_addr *group = ss_addr(gf->gf_group);
    if (!mc_is_multicast(group) || gf->gf_fmode > MLD_MODE_INCLUDE)
        return -EINVAL;
    inet6_dev *idev = ipv6_mc_find_idev(sock_net(sk), group, (int)gf->gf_interface);
    if (!idev)
        return -ENODEV;
    // Means leaving the group, so a socket that is not a member gets -EADDRNOTAVAIL here, not the
    // -EINVAL below.
    if (gf->gf_fmode == MLD_MODE_INCLUDE && gf->gf_numsrc == 0)
        return ipv6_sock_mc_drop(sk, (int)gf->gf_interface, group);
    ipv6_mc_socklist *e = sock_entry_find(np_of(sk), group, (int)gf->gf_interface, true);
    if (!e)
        return -EINVAL;
    ipv6_sock_src_list *nl = nullptr;
    if (gf->gf_numsrc) {
        const u32 n = gf->gf_numsrc;
        // Done before source_lock is taken, so this allocation may sleep. A failure up to the end
        // of this block leaves the old filter in force.
        nl = static_cast<ipv6_sock_src_list *>(sock_kmalloc(sk, (int)ipv6_sock_src_list_size(n), GFP_KERNEL));
        if (!nl)
            return -ENOBUFS;
        nl->capacity = nl->count = n;
        for (u32 i = 0; i < n; i++)
            ipv6_addr_copy(&nl->addrs[i], sources + i * MLD_SS_SIZE + MLD_SS_ADDR);
        const int err = mld_src_add(idev, group, gf->gf_fmode, (int)n, nl->addrs, 0);
        if (err) {
            sock_kfree_s(sk, nl, (int)ipv6_sock_src_list_size(n));
            return err;
        }
    } else {
        (void)mld_src_add(idev, group, gf->gf_fmode, 0, nullptr, 0);
    }
    local_bh_disable();
    spin_lock(&e->source_lock);
    ipv6_sock_src_list *old = e->sources;
    if (old)
        (void)mld_src_del(idev, group, e->filter_mode, (int)old->count, old->addrs, 0);
    else
        (void)mld_src_del(idev, group, e->filter_mode, 0, nullptr, 0);
    // List and mode change under one hold of the lock, so ipv6_sock_mc_allows cannot pair the new
    // list with the old mode.
    e->sources = nl;
    e->filter_mode = gf->gf_fmode;
    spin_unlock(&e->source_lock);
    local_bh_enable();
    if (old)
        sock_kfree_s(sk, old, (int)ipv6_sock_src_list_size(old->capacity));
    return 0;
}

int ipv6_sock_mc_get_filter(sock *sk, group_filter_record *gf, void __user *user_sources)
{
    const in6_addr *group = ss_addr(gf->gf_group);
    if (!mc_is_multicast(group))
        return -EINVAL;
    if (!ipv6_mc_find_idev(sock_net(sk), group, (int)gf->gf_interface))
        return -ENODEV;
    ipv6_mc_socklist *e = sock_entry_find(np_of(sk), group, (int)gf->gf_interface, true);
    if (!e)
        return -EADDRNOTAVAIL;
    gf->gf_fmode = e->filter_mode;
    const ipv6_sock_src_list *l = e->sources;
    const u32 n = l ? l->count : 0;
    // Copies what fits but reports the full count: with 5 sources and room for 3, three are copied
    // and gf_numsrc comes back as 5.
    const u32 copy = n < gf->gf_numsrc ? n : gf->gf_numsrc;
    for (u32 i = 0; i < copy; i++) {
        u8 ss[MLD_SS_SIZE] = {};
        const u16 family = 10;
        memcpy(ss, &family, sizeof(family));
        ipv6_addr_copy(ss + MLD_SS_ADDR, &l->addrs[i]);
        if (_copy_to_user(static_cast<u8 __user *>(user_sources) + i * MLD_SS_SIZE, ss, MLD_SS_SIZE))
            return -EFAULT;
    }
    gf->gf_numsrc = n;
    return 0;
}

// Decides whether the socket takes a packet. Exclude {A} refuses A and takes B; include {A} does
// the reverse; without a list, exclude takes every source and include none. The match is on the
// group address alone, so the newest membership of that group decides, and without one mcast_all
// does.
bool ipv6_sock_mc_allows(sock *sk, const in6_addr *group, const in6_addr *source)
{
    ipv6_sock_info *np = np_of(sk);
    bool ok = true;
    rcu_read_lock();
    ipv6_mc_socklist *e = __atomic_load_n(&np->mcast_memberships, __ATOMIC_CONSUME);
    for (; e; e = __atomic_load_n(&e->next, __ATOMIC_CONSUME))
        if (ipv6_addr_equal(&e->group, group))
            break;
    if (!e) {
        rcu_read_unlock();
        return np->mcast_all;
    }
    // Code that changes the list disables bottom halves before taking this lock, so a check in
    // softirq cannot spin on a holder it interrupted.
    spin_lock(&e->source_lock);
    const ipv6_sock_src_list *l = e->sources;
    if (!l) {
        ok = e->filter_mode == MLD_MODE_EXCLUDE;
    } else {
        bool listed = false;
        for (u32 i = 0; i < l->count && !listed; i++)
            listed = ipv6_addr_equal(&l->addrs[i], source);
        ok = e->filter_mode == MLD_MODE_INCLUDE ? listed : !listed;
    }
    spin_unlock(&e->source_lock);
    rcu_read_unlock();
    return ok;
}

int ipv6_dev_mc_inc(net_device *dev, const in6_addr *group) { return ipv6_dev_mc_add(dev, group, MLD_MODE_EXCLUDE); }

// Drops one user. From 2 to 1 the record stays; from 1 to 0 it is unlinked and the list's
// reference is given up with mld_group_put.
int ipv6_idev_mc_dec(inet6_dev *idev, const in6_addr *group)
{
    ASSERT_RTNL();
    local_bh_disable();
    spin_lock(&mld_lists_lock);
    for (ipv6_mc_group **pp = &idev->mcast_groups; *pp; pp = &(*pp)->next) {
        ipv6_mc_group *mc = *pp;
        if (!ipv6_addr_equal(&mc->group, group))
            continue;
        if (--mc->users == 0) {
            __atomic_store_n(pp, mc->next, __ATOMIC_RELEASE);
            spin_unlock(&mld_lists_lock);
            local_bh_enable();
            mld_group_dropped(mc);
            mld_group_clear_filter(mc);
            mld_group_put(mc);
            return 0;
        }
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
        return 0;
    }
    spin_unlock(&mld_lists_lock);
    local_bh_enable();
    return -ENOENT;
}

int ipv6_dev_mc_dec(net_device *dev, const in6_addr *group)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    return ipv6_idev_mc_dec(idev, group);
}

// Leaves the group looking as if it had one exclude user and no sources. The lists are detached
// under the lock and freed after it; ipv6_mc_listening walks them under the same lock, so it
// cannot still hold a record.
void mld_group_clear_filter(ipv6_mc_group *mc)
{
    local_bh_disable();
    spin_lock(&mc->lock);
    ipv6_mc_source *lists[2] = {mc->sources, mc->leaving_sources};
    mc->sources = mc->leaving_sources = nullptr;
    mc->filter_mode = MLD_MODE_EXCLUDE;
    mc->mode_count[MLD_MODE_INCLUDE] = 0;
    mc->mode_count[MLD_MODE_EXCLUDE] = 1;
    spin_unlock(&mc->lock);
    local_bh_enable();
    for (ipv6_mc_source *s : lists)
        while (s) {
            ipv6_mc_source *n = s->next;
            kfree(s);
            s = n;
        }
}

// The last put returns the interface reference taken at creation. The record itself waits for a
// grace period, because ipv6_mc_listening walks the groups under RCU without a reference.
void mld_group_put(ipv6_mc_group *mc)
{
    if (!refcount_dec_and_test(&mc->refs))
        return;
    in6_dev_put(mc->idev);
    call_rcu(&mc->rcu, group_free_rcu);
}

bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group) { return ipv6_mc_listening(dev, group, nullptr); }
