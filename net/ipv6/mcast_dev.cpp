// MLD and the life of an interface: set-up, up, down, link-address
// changes, the reports after duplicate-address detection, destruction,
// the resend event, and /proc/net/igmp6 and mcfilter6.
#include <net/ipv6_mcast.h>
#include <net/if_inet6.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/ipv6.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <net/af_inet.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <net/socket.h>

namespace {

// Follows an interface and a network namespace through their lives and keeps the multicast state
// in step. ipv6_mc_init_idev prepares timers and defaults, ipv6_mc_up_dev announces the groups
// already joined, ipv6_mc_down_dev withdraws them and stops the timers, and ipv6_mc_destroy_idev
// empties what is left. Per namespace it creates two control sockets and two proc files, which are
// undone together on failure or exit. The group walks rely on the configuration lock, except in
// the proc files, which take mld_lists_lock.
constexpr in6_addr ll_all_nodes = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr in6_addr ll_all_routers = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

// Returns the interface to its defaults. A setting of 2 gives a robustness of 2, while 0 or a
// negative value gives 1, so that a change is still reported once. It runs again at each up, which
// is when a new setting takes hold.
void mld_reset(inet6_dev *idev)
{
    idev->mld_robustness = (u8)(sysctl_mld_qrv > 0 ? sysctl_mld_qrv : 1);
    idev->mld_query_interval = 125 * HZ;
    idev->mld_response_interval = 10 * HZ;
    idev->mld_v1_until = 0;
    idev->mld_max_delay = mld_unsolicited_interval(idev);
}

// A pending timer owns a reference on the interface. del_timer tells whether it was pending; if
// not, there is no reference for this function to put.
void stop_timer(inet6_dev *idev, wheel_timer *t)
{
    if (del_timer(t))
        in6_dev_put(idev);
}

// Interface operations run under the configuration lock, which keeps the
// group list still while it is walked here.
void groups_dropped(inet6_dev *idev)
{
    for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next)
        mld_group_dropped(mc);
}

int igmp6_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    rcu_read_lock();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        local_bh_disable();
        spin_lock(&mld_lists_lock);
        for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
            long left = 0;
            if (mc->flags & MLD_F_TIMER) {
                // The signed 32-bit difference survives a wrap of jiffies: with expires 5 and
                // jiffies 0xFFFFFFFB it gives 10. A timer that is due but has not run yet gives a
                // negative value, shown as 0.
                left = (long)(s32)(mc->timer.expires - jiffies);
                if (left < 0)
                    left = 0;
                left = (long)jiffies_to_clock_t((u32)left);
            }
            seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", dev->ifindex, dev->name, &mc->group, mc->users,
                       mc->flags, left);
        }
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
    }
    rcu_read_unlock();
    return 0;
}

int mcfilter6_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    seq_puts(seq, "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
    rcu_read_lock();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        local_bh_disable();
        spin_lock(&mld_lists_lock);
        for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
            // Nested inside mld_lists_lock, the same order as in mld_src_add. A group without
            // sources prints no line.
            spin_lock(&mc->lock);
            for (const ipv6_mc_source *s = mc->sources; s; s = s->next)
                seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", dev->ifindex, dev->name, &mc->group, &s->source,
                           s->count[MLD_MODE_INCLUDE], s->count[MLD_MODE_EXCLUDE]);
            spin_unlock(&mc->lock);
        }
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
    }
    rcu_read_unlock();
    return 0;
}

namespace {

// Clears the pointer before the release, so a second call on the same slot does nothing.
void mld_sock_release(sock **skp)
{
    if (sock *sk = *skp) {
        *skp = nullptr;
        if (sk->sk_socket)
            sock_release(sk->sk_socket);
    }
}

} // namespace

int mld_net_init(net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    int err = inet_ctl_sock_create(&st->mld_sk, AF_INET6, RAW_SOCKET_TYPE, NEXTHDR_ICMP, net);
    if (err < 0) {
        st->mld_sk = nullptr;
        pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
        return err;
    }
    // Keeps what this socket sends on the local link, since a router does not forward a packet
    // with hop limit 1.
    inet6_sk(st->mld_sk)->hop_limit = 1;
    err = inet_ctl_sock_create(&st->mc_autojoin_sk, AF_INET6, RAW_SOCKET_TYPE, NEXTHDR_ICMP, net);
    if (err < 0) {
        st->mc_autojoin_sk = nullptr;
        pr_err("Failed to initialize the IGMP6 autojoin socket (err %d)\n", err);
        mld_sock_release(&st->mld_sk);
        return err;
    }
    if (!proc_create_net_single("igmp6", 0444, net->proc_net, igmp6_show, nullptr))
        goto out_socks;
    if (!proc_create_net_single("mcfilter6", 0444, net->proc_net, mcfilter6_show, nullptr)) {
        remove_proc_entry("igmp6", net->proc_net);
        goto out_socks;
    }
    return 0;

// Reached when a proc entry could not be made; both sockets exist by then.
out_socks:
    mld_sock_release(&st->mc_autojoin_sk);
    mld_sock_release(&st->mld_sk);
    return -ENOMEM;
}

void mld_net_exit(net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    mld_sock_release(&st->mld_sk);
    mld_sock_release(&st->mc_autojoin_sk);
    remove_proc_entry("mcfilter6", net->proc_net);
    remove_proc_entry("igmp6", net->proc_net);
}

constinit pernet_ops mld_net_ops = {
    .init = mld_net_init,
    .exit = mld_net_exit,
};

constinit notifier_entry mld_netdev_notifier = {.notifier_call = mld_netdev_event, .next = nullptr, .priority = 0};

} // namespace

// The timers must be set up before a join or a query can arm them, so this comes before other use
// of the interface state.
void ipv6_mc_init_idev(inet6_dev *idev)
{
    idev->mld_general_query_pending = 0;
    timer_setup(&idev->mld_general_query_timer, mld_query_timer_fire, 0);
    idev->mcast_leaving = nullptr;
    idev->mld_change_reports_left = 0;
    timer_setup(&idev->mld_change_timer, mld_change_timer_fire, 0);
    timer_setup(&idev->mld_dad_timer, mld_dad_timer_fire, 0);
    mld_reset(idev);
}

// mld_tomb_take goes first for each group: it merges what is still owed from an earlier leave of
// the same address into the live record before that is announced.
void ipv6_mc_up_dev(inet6_dev *idev)
{
    mld_reset(idev);
    for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
        mld_tomb_take(idev, mc);
        mld_group_added(mc);
    }
}

void ipv6_mc_remap_dev(inet6_dev *idev) { ipv6_mc_up_dev(idev); }

// Besides silencing the interface, this returns the references its pending timers hold; without
// that the interface state could not be freed.
void ipv6_mc_down_dev(inet6_dev *idev)
{
    groups_dropped(idev);
    // After the groups: their leave handling may have armed the change timer.
    idev->mld_change_reports_left = 0;
    stop_timer(idev, &idev->mld_change_timer);
    idev->mld_general_query_pending = 0;
    stop_timer(idev, &idev->mld_general_query_timer);
    stop_timer(idev, &idev->mld_dad_timer);
}

// Drops the groups but, unlike ipv6_mc_down_dev, leaves the interface timers alone.
void ipv6_mc_unmap_dev(inet6_dev *idev) { groups_dropped(idev); }

void ipv6_mc_destroy_idev(inet6_dev *idev)
{
    ipv6_mc_down_dev(idev);
    mld_tomb_clear(idev);
    (void)ipv6_idev_mc_dec(idev, &ll_all_nodes);
    if (idev->settings.forwarding)
        (void)ipv6_idev_mc_dec(idev, &ll_all_routers);
    // Takes the remaining groups whatever their user count. A socket that leaves later gets
    // -ENOENT from ipv6_idev_mc_dec, which sock_entry_leave ignores. Each pass holds the lock just
    // for the unlink, as mld_group_clear_filter and mld_group_put do their work without it.
    for (;;) {
        local_bh_disable();
        spin_lock(&mld_lists_lock);
        ipv6_mc_group *mc = idev->mcast_groups;
        if (mc)
            __atomic_store_n(&idev->mcast_groups, mc->next, __ATOMIC_RELEASE);
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
        if (!mc)
            break;
        mld_group_clear_filter(mc);
        mld_group_put(mc);
    }
}

// Sends the first report at once and leaves the rest to the timer. With a robustness of 2, one
// goes out now and the timer is armed with 1 left; with 1, the timer is not armed.
void ipv6_mc_dad_done(inet6_dev *idev)
{
    idev->mld_dad_reports_left = idev->mld_robustness;
    if (!idev->mld_dad_reports_left)
        return;
    mld_report_initial(idev);
    if (--idev->mld_dad_reports_left)
        mld_idev_timer_arm(idev, &idev->mld_dad_timer, mld_unsolicited_interval(idev));
}

int mld_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
    if (event != NETDEV_RESEND_IGMP)
        return NOTIFY_DONE;
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return NOTIFY_DONE;
    ASSERT_RTNL();
    // In version 1 mode a report names one group, so they go out one by one, skipping groups
    // marked as not reported.
    if (mld_in_v1_mode(idev)) {
        for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next)
            if (!(mc->flags & MLD_F_NOREPORT))
                mld_v1_join_report(mc);
    } else {
        mld_report_current(idev, nullptr);
    }
    return NOTIFY_DONE;
}

int mld_subsys_init() { return register_pernet_subsys(&mld_net_ops); }
void mld_subsys_exit() { unregister_pernet_subsys(&mld_net_ops); }
int mld_notifier_init() { return register_netdevice_notifier(&mld_netdev_notifier); }
void mld_notifier_exit() { (void)unregister_netdevice_notifier(&mld_netdev_notifier); }
