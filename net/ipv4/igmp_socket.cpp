// Socket multicast memberships with their source lists, charged to the
// socket's option memory and turned into the interface counts of the
// groups; the receive-side filter check, /proc/net/igmp and mcfilter, and
// the per-namespace autojoin socket.
#include <net/igmp.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/af_inet.h>
#include <net/socket.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/atomic.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <uapi/in.h>

namespace {

constexpr u32 IP_SFBLOCK = 10; // source lists grow by this many

void igmp_assert_rtnl(const char *file, int line)
{
    static bool warned;
    if (!rtnl_is_locked() && !warned) {
        warned = true;
        pr_err("RTNL: assertion failed at %s (%d)\n", file, line);
    }
}
#define IGMP_ASSERT_RTNL() igmp_assert_rtnl(__FILE__, __LINE__)

constexpr int membership_charge() { return (int)sizeof(ip_mc_membership); }
constexpr int source_list_charge(u32 cap)
{
    return (int)(offsetof(ip_mc_source_list, sl_addr) + sizeof(__be32) * cap);
}

void membership_free_rcu(rcu_callback_node *head) { kfree(container_of(head, ip_mc_membership, rcu)); }
void source_list_free_rcu(rcu_callback_node *head) { kfree(container_of(head, ip_mc_source_list, rcu)); }

// Uncharged now, freed once no reader can see it.
void membership_release(sock *sk, ip_mc_membership *iml)
{
    atomic_sub(membership_charge(), &sk->sk_omem_alloc);
    call_rcu(&iml->rcu, membership_free_rcu);
}
// The summary bit of a source (see ip_mc_source_list); bit 0, the valid
// mark, stands for the addresses whose low bits are 0.
inline u32 source_bit(__be32 addr) { return 1u << (be32_to_cpu(addr) & 31); }

u32 source_summary(const __be32 *list, u32 n)
{
    u32 sum = 1;
    for (u32 i = 0; i < n; i++)
        sum |= source_bit(list[i]);
    return sum;
}

// Readers still on a released list scan it whole: its summary is marked
// invalid before its head is queued.
void source_list_release(sock *sk, ip_mc_source_list *psl)
{
    atomic_sub(source_list_charge(psl->sl_max), &sk->sk_omem_alloc);
    WRITE_ONCE(psl->sl_summary, 0u);
    call_rcu(&psl->rcu, source_list_free_rcu);
}

ip_mc_source_list *source_list_alloc(sock *sk, u32 cap)
{
    auto *psl = static_cast<ip_mc_source_list *>(sock_kmalloc(sk, source_list_charge(cap), GFP_KERNEL));
    if (psl) {
        psl->sl_max = cap;
        psl->sl_count = 0;
        psl->sl_summary = 1;
    }
    return psl;
}

void ip_mc_socket_filter_drop(sock *sk, ip_mc_membership *iml, in_device *in_dev)
{
    ip_mc_source_list *psf = iml->sflist;
    if (!psf) {
        igmp_group_sources_del(in_dev, &iml->multi.imr_multiaddr, iml->sfmode, 0, nullptr, 0);
        return;
    }
    igmp_group_sources_del(in_dev, &iml->multi.imr_multiaddr, iml->sfmode, (int)psf->sl_count, psf->sl_addr, 0);
    RCU_INIT_POINTER(iml->sflist, nullptr);
    source_list_release(sk, psf);
}

ip_mc_membership *membership_find(inet_sock *inet, __be32 group, int ifindex)
{
    for (ip_mc_membership *pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr == group && pmc->multi.imr_ifindex == ifindex)
            return pmc;
    return nullptr;
}

int ip_mc_socket_join(sock *sk, ip_mc_request *imr, u32 mode)
{
    IGMP_ASSERT_RTNL();
    const __be32 addr = imr->imr_multiaddr;
    if (!igmp_addr_is_multicast(addr))
        return -EINVAL;
    net_namespace *net = sock_net(sk);
    in_device *in_dev = ip_mc_device_find(net, imr);
    if (!in_dev)
        return -ENODEV;
    inet_sock *inet = inet_sk(sk);
    const int ifindex = imr->imr_ifindex;
    int count = 0;
    for (ip_mc_membership *i = inet->mc_list; i; i = i->next_rcu) {
        if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == ifindex)
            return -EADDRINUSE;
        count++;
    }
    if (count >= READ_ONCE(ipv4_net(net)->sysctl_igmp_max_memberships))
        return -ENOBUFS;
    auto *iml = static_cast<ip_mc_membership *>(sock_kmalloc(sk, membership_charge(), GFP_KERNEL));
    if (!iml)
        return -ENOBUFS;
    memcpy(&iml->multi, imr, sizeof(*imr));
    iml->next_rcu = inet->mc_list;
    iml->sflist = nullptr;
    iml->sfmode = mode;
    rcu_assign_pointer(inet->mc_list, iml);
    igmp_group_join(in_dev, addr, mode, GFP_KERNEL);
    return 0;
}

// The names of the devices in the listings, at most six characters in mcfilter.
void igmp_proc_device(seq_file *seq, net_device *dev, in_device *in_dev)
{
    const char *querier = igmp_v1_mode(in_dev) ? "V1" : igmp_v2_mode(in_dev) ? "V2" : "V3";
    seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count, querier);
}

int igmp_proc_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    rcu_read_lock();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        igmp_group *im = rcu_dereference(in_dev->mc_list);
        if (!im)
            continue;
        igmp_proc_device(seq, dev, in_dev);
        for (; im; im = rcu_dereference(im->next_rcu)) {
            long delta = 0;
            if (im->tm_running) {
                delta = (long)(s32)(im->timer.expires - jiffies);
                if (delta < 0)
                    delta = 0;
            }
            seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", be32_to_cpu(im->multiaddr), im->users,
                       im->tm_running, (unsigned long)jiffies_to_clock_t((unsigned long)delta), im->reporter);
        }
    }
    rcu_read_unlock();
    return 0;
}

int mcfilter_proc_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
    rcu_read_lock();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        for (igmp_group *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu)) {
            local_bh_disable();
            spin_lock(&im->lock);
            for (igmp_source *psf = im->sources; psf; psf = psf->sf_next)
                seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
                           be32_to_cpu(im->multiaddr), be32_to_cpu(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE],
                           psf->sf_count[MCAST_EXCLUDE]);
            spin_unlock(&im->lock);
            local_bh_enable();
        }
    }
    rcu_read_unlock();
    return 0;
}

// The autojoin socket is made on first use: the namespace's IPv4 state,
// which every IPv4 socket reads, starts after these operations.
struct igmp_net_area {
    sock *autojoin_sk;
};
constinit unsigned int igmp_net_id = 0;

igmp_net_area *igmp_net(const net_namespace *net) { return static_cast<igmp_net_area *>(net_generic(net, igmp_net_id)); }

int igmp_autojoin_socket_create(net_namespace *net, sock **skp)
{
    int err = inet_ctl_sock_create(skp, AF_INET, DGRAM_SOCKET_TYPE, 0, net);
    if (err < 0)
        pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
    return err;
}

int igmp_namespace_init(net_namespace *net)
{
    if (!proc_create_net_single("igmp", 0444, net->proc_net, igmp_proc_show, nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("mcfilter", 0444, net->proc_net, mcfilter_proc_show, nullptr)) {
        remove_proc_entry("igmp", net->proc_net);
        return -ENOMEM;
    }
    igmp_net(net)->autojoin_sk = nullptr;
    return 0;
}

// Before any exit: the socket's release still reads the IPv4 state.
void igmp_namespace_pre_exit(net_namespace *net)
{
    igmp_net_area *a = igmp_net(net);
    sock *sk = a->autojoin_sk;
    a->autojoin_sk = nullptr;
    if (sk && sk->sk_socket)
        sock_release(sk->sk_socket);
}

void igmp_namespace_exit(net_namespace *net)
{
    remove_proc_entry("mcfilter", net->proc_net);
    remove_proc_entry("igmp", net->proc_net);
}

} // namespace

constinit pernet_ops igmp_net_ops = {
    .init = igmp_namespace_init,
    .pre_exit = igmp_namespace_pre_exit,
    .exit = igmp_namespace_exit,
    .id = &igmp_net_id,
    .size = sizeof(igmp_net_area),
};

sock *igmp_autojoin_socket(net_namespace *net)
{
    IGMP_ASSERT_RTNL();
    if (!igmp_net_id)
        return nullptr;
    igmp_net_area *a = igmp_net(net);
    if (!a->autojoin_sk) {
        sock *sk = nullptr;
        if (igmp_autojoin_socket_create(net, &sk) == 0)
            a->autojoin_sk = sk;
    }
    return a->autojoin_sk;
}

in_device *ip_mc_device_find(net_namespace *net, ip_mc_request *imr)
{
    if (imr->imr_ifindex)
        return inetdev_by_index(net, imr->imr_ifindex);
    net_device *dev = nullptr;
    if (imr->imr_address) {
        dev = __ip_dev_find(net, imr->imr_address, false);
        if (!dev)
            return nullptr;
    } else {
        ipv4_flow_key fl4 = {};
        fl4.daddr = imr->imr_multiaddr;
        ipv4_route *rt = ip_route_output_key(net, &fl4);
        if (!rt || IS_ERR(rt))
            return nullptr;
        dev = rt->dst.dev;
        ip_rt_put(rt);
    }
    if (!dev)
        return nullptr;
    imr->imr_ifindex = dev->ifindex;
    return __in_dev_get_rtnl(dev);
}

int ip_mc_join_group(sock *sk, ip_mc_request *imr) { return ip_mc_socket_join(sk, imr, MCAST_EXCLUDE); }

int ip_mc_join_group_mode(sock *sk, ip_mc_request *imr, u32 mode) { return ip_mc_socket_join(sk, imr, mode); }

int ip_mc_leave_group(sock *sk, ip_mc_request *imr)
{
    IGMP_ASSERT_RTNL();
    inet_sock *inet = inet_sk(sk);
    const __be32 group = imr->imr_multiaddr;
    in_device *in_dev = ip_mc_device_find(sock_net(sk), imr);
    if (!imr->imr_ifindex && !imr->imr_address && !in_dev)
        return -ENODEV;
    const int ifindex = imr->imr_ifindex;
    ip_mc_membership *iml;
    for (ip_mc_membership **imlp = &inet->mc_list; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
        if (iml->multi.imr_multiaddr != group)
            continue;
        if (ifindex) {
            if (iml->multi.imr_ifindex != ifindex)
                continue;
        } else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
            continue;
        }
        // Matched by an address no device owns: the membership's own
        // device still holds the group it took.
        in_device *own = in_dev ? in_dev : inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
        ip_mc_socket_filter_drop(sk, iml, own);
        *imlp = iml->next_rcu;
        if (own)
            __ip_mc_dec_group(own, group, GFP_KERNEL);
        membership_release(sk, iml);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

int ip_mc_socket_source_change(int add, u32 omode, sock *sk, const ip_mc_source_request *mreqs, int ifindex)
{
    const __be32 addr = mreqs->imr_multiaddr;
    if (!igmp_addr_is_multicast(addr))
        return -EINVAL;
    IGMP_ASSERT_RTNL();
    net_namespace *net = sock_net(sk);
    inet_sock *inet = inet_sk(sk);
    ip_mc_request imr = {addr, mreqs->imr_interface, ifindex};
    in_device *in_dev = ip_mc_device_find(net, &imr);
    if (!in_dev)
        return -ENODEV;
    ip_mc_membership *pmc = membership_find(inet, addr, imr.imr_ifindex);
    if (!pmc)
        return -EINVAL;
    ip_mc_source_list *psl = pmc->sflist;
    if (psl) {
        if (pmc->sfmode != omode)
            return -EINVAL;
    } else if (pmc->sfmode != omode) {
        // A membership without a list changes mode as a whole.
        (void)igmp_group_sources_add(in_dev, &addr, omode, 0, nullptr, 0);
        igmp_group_sources_del(in_dev, &addr, pmc->sfmode, 0, nullptr, 0);
        pmc->sfmode = omode;
    }
    const __be32 src = mreqs->imr_sourceaddr;
    if (!add) {
        if (!psl)
            return -EADDRNOTAVAIL;
        u32 i;
        for (i = 0; i < psl->sl_count; i++)
            if (psl->sl_addr[i] == src)
                break;
        if (i == psl->sl_count)
            return -EADDRNOTAVAIL;
        if (psl->sl_count == 1 && omode == MCAST_INCLUDE)
            return ip_mc_leave_group(sk, &imr);
        igmp_group_sources_del(in_dev, &addr, omode, 1, &src, 1);
        for (u32 j = i + 1; j < psl->sl_count; j++)
            psl->sl_addr[j - 1] = psl->sl_addr[j];
        WRITE_ONCE(psl->sl_count, psl->sl_count - 1);
        WRITE_ONCE(psl->sl_summary, source_summary(psl->sl_addr, psl->sl_count));
        return 0;
    }
    if (psl && psl->sl_count >= (u32)READ_ONCE(ipv4_net(net)->sysctl_igmp_max_msf))
        return -ENOBUFS;
    if (!psl || psl->sl_count == psl->sl_max) {
        const u32 count = psl ? psl->sl_max + IP_SFBLOCK : IP_SFBLOCK;
        ip_mc_source_list *newpsl = source_list_alloc(sk, count);
        if (!newpsl)
            return -ENOBUFS;
        if (psl) {
            for (u32 i = 0; i < psl->sl_count; i++)
                newpsl->sl_addr[i] = psl->sl_addr[i];
            newpsl->sl_count = psl->sl_count;
            newpsl->sl_summary = source_summary(newpsl->sl_addr, newpsl->sl_count);
            source_list_release(sk, psl);
        }
        rcu_assign_pointer(pmc->sflist, newpsl);
        psl = newpsl;
    }
    for (u32 i = 0; i < psl->sl_count; i++)
        if (psl->sl_addr[i] == src)
            return -EADDRNOTAVAIL;
    // A reader that sees the new count sees the new source's bit.
    psl->sl_addr[psl->sl_count] = src;
    WRITE_ONCE(psl->sl_summary, psl->sl_summary | source_bit(src));
    WRITE_ONCE(psl->sl_count, psl->sl_count + 1);
    return igmp_group_sources_add(in_dev, &addr, omode, 1, &src, 1);
}

int ip_mc_socket_filter_set(sock *sk, const ip_msfilter_record *msf, int ifindex)
{
    const __be32 addr = msf->imsf_multiaddr;
    if (!igmp_addr_is_multicast(addr))
        return -EINVAL;
    if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    IGMP_ASSERT_RTNL();
    inet_sock *inet = inet_sk(sk);
    ip_mc_request imr = {addr, msf->imsf_interface, ifindex};
    in_device *in_dev = ip_mc_device_find(sock_net(sk), &imr);
    if (!in_dev)
        return -ENODEV;
    if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
        return ip_mc_leave_group(sk, &imr);
    ip_mc_membership *pmc = membership_find(inet, addr, imr.imr_ifindex);
    if (!pmc)
        return -EINVAL;
    ip_mc_source_list *newpsl = nullptr;
    if (msf->imsf_numsrc) {
        newpsl = source_list_alloc(sk, msf->imsf_numsrc);
        if (!newpsl)
            return -ENOBUFS;
        newpsl->sl_count = msf->imsf_numsrc;
        memcpy(newpsl->sl_addr, msf->imsf_slist, sizeof(__be32) * msf->imsf_numsrc);
        newpsl->sl_summary = source_summary(newpsl->sl_addr, newpsl->sl_count);
        const int err = igmp_group_sources_add(in_dev, &addr, msf->imsf_fmode, (int)newpsl->sl_count,
                                               newpsl->sl_addr, 0);
        if (err) {
            sock_kfree_s(sk, newpsl, source_list_charge(newpsl->sl_max));
            return err;
        }
    } else {
        (void)igmp_group_sources_add(in_dev, &addr, msf->imsf_fmode, 0, nullptr, 0);
    }
    ip_mc_source_list *psl = pmc->sflist;
    if (psl) {
        igmp_group_sources_del(in_dev, &addr, pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
        source_list_release(sk, psl);
    } else {
        igmp_group_sources_del(in_dev, &addr, pmc->sfmode, 0, nullptr, 0);
    }
    rcu_assign_pointer(pmc->sflist, newpsl);
    pmc->sfmode = msf->imsf_fmode;
    return 0;
}

int ip_mc_socket_filter_get(sock *sk, ip_msfilter_record *msf, void __user *optval, int __user *optlen)
{
    const __be32 addr = msf->imsf_multiaddr;
    if (!igmp_addr_is_multicast(addr))
        return -EINVAL;
    IGMP_ASSERT_RTNL();
    ip_mc_request imr = {addr, msf->imsf_interface, 0};
    if (!ip_mc_device_find(sock_net(sk), &imr))
        return -ENODEV;
    const ip_mc_membership *pmc = membership_find(inet_sk(sk), addr, imr.imr_ifindex);
    if (!pmc)
        return -EADDRNOTAVAIL;
    msf->imsf_fmode = pmc->sfmode;
    const ip_mc_source_list *psl = pmc->sflist;
    const u32 count = psl ? psl->sl_count : 0;
    const u32 copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
    msf->imsf_numsrc = count;
    const int len = (int)(IP_MSFILTER_HDR + sizeof(__be32) * copycount);
    if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, msf, IP_MSFILTER_HDR))
        return -EFAULT;
    if (copycount &&
        _copy_to_user(static_cast<u8 __user *>(optval) + IP_MSFILTER_HDR, psl->sl_addr, sizeof(__be32) * copycount))
        return -EFAULT;
    return 0;
}

int ip_mc_socket_group_filter_get(sock *sk, group_filter_record *gsf, void __user *optval, unsigned int ss_offset)
{
    u16 family;
    memcpy(&family, gsf->gf_group, sizeof(family));
    __be32 addr;
    memcpy(&addr, gsf->gf_group + 4, sizeof(addr));
    if (family != AF_INET || !igmp_addr_is_multicast(addr))
        return -EINVAL;
    const ip_mc_membership *pmc = membership_find(inet_sk(sk), addr, (int)gsf->gf_interface);
    if (!pmc)
        return -EADDRNOTAVAIL;
    gsf->gf_fmode = pmc->sfmode;
    const ip_mc_source_list *psl = pmc->sflist;
    const u32 count = psl ? psl->sl_count : 0;
    const u32 copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
    gsf->gf_numsrc = count;
    for (u32 i = 0; i < copycount; i++) {
        u8 ss[SOCKADDR_STORAGE_SIZE] = {};
        const u16 fam = AF_INET;
        memcpy(ss, &fam, sizeof(fam));
        memcpy(ss + 4, &psl->sl_addr[i], sizeof(__be32));
        if (_copy_to_user(static_cast<u8 __user *>(optval) + ss_offset + SOCKADDR_STORAGE_SIZE * i, ss, sizeof(ss)))
            return -EFAULT;
    }
    return 0;
}

namespace {

// Whether addr is among the n sources of list: the odd ones first, then
// four a step with one loop branch.
bool source_listed(const __be32 *list, u32 n, __be32 addr)
{
    switch (n & 3) {
    case 3:
        if (list[2] == addr)
            return true;
        [[fallthrough]];
    case 2:
        if (list[1] == addr)
            return true;
        [[fallthrough]];
    case 1:
        if (list[0] == addr)
            return true;
        [[fallthrough]];
    default:
        break;
    }
    list += n & 3;
    for (n >>= 2; n; n--, list += 4)
        if (list[0] == addr || list[1] == addr || list[2] == addr || list[3] == addr)
            return true;
    return false;
}

} // namespace

int ip_mc_source_filter_allows(sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif)
{
    if (!igmp_addr_is_multicast(loc_addr))
        return 1;
    const inet_sock *inet = inet_sk(sk);
    int ret = inet->mc_all;
    rcu_read_lock();
    const ip_mc_membership *pmc;
    for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        if (pmc->multi.imr_multiaddr == loc_addr &&
            (pmc->multi.imr_ifindex == dif || (sdif && pmc->multi.imr_ifindex == sdif)))
            break;
    }
    if (pmc) {
        const ip_mc_source_list *psl = rcu_dereference(pmc->sflist);
        const bool include = pmc->sfmode == MCAST_INCLUDE;
        bool listed = false;
        if (psl) {
            // A valid summary without the source's bit proves it unlisted.
            const u32 sum = READ_ONCE(psl->sl_summary);
            listed = (!(sum & 1) || (sum & source_bit(rmt_addr))) &&
                     source_listed(psl->sl_addr, READ_ONCE(psl->sl_count), rmt_addr);
        }
        ret = include == listed;
    }
    rcu_read_unlock();
    return ret;
}

void ip_mc_socket_drop_all(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    if (!inet->mc_list)
        return;
    rtnl_lock();
    ip_mc_membership *iml;
    while ((iml = inet->mc_list) != nullptr) {
        inet->mc_list = iml->next_rcu;
        in_device *in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
        ip_mc_socket_filter_drop(sk, iml, in_dev);
        if (in_dev)
            __ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr, GFP_KERNEL);
        membership_release(sk, iml);
    }
    rtnl_unlock();
}
