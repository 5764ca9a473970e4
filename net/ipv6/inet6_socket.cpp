// The PF_INET6 socket family: the (type, protocol) switch, socket
// creation with the IPv6 part after the protocol's record, bind with its
// address rules, the name, release and destruction steps and the family
// operation tables.
#include <net/ipv6_sock.h>
#include <net/ipv6_ioctl.h>
#include <net/udp.h>
#include <net/ipv6_mcast.h>
#include <net/ipv6_flowlabel.h>
#include <net/rawv6.h>
#include <net/ipv6.h>
#include <net/ip6_core_calls.h>
#include <net/af_inet.h>
#include <morvu/cgroup_bpf.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/list.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// Implements sockets of address family 10, from the choice of a protocol to the freeing of the
// IPv6 state. Protocols are registered into per-type lists, and creation searches them to pick the
// operation table and protocol record that the new socket keeps. Bind validates the address first
// without touching the socket, then writes addresses, device and port under the socket lock and
// undoes them when a later step refuses. Release drops group memberships and flow labels before
// handing the socket to its protocol's close, while the destructor frees what the IPv6 part still
// holds. The lists must be initialised before the first registration or lookup.
constexpr int PF_INET6_FAMILY = 10;

// One list of switch entries per socket type.
static constinit list_head inetsw6[11] = {};
// Handed to the add and remove helpers for changes to the lists. Lookup in inet6_create runs under
// RCU instead and does not take it.
static constinit spinlock_t inetsw6_lock = {0};

// Must run before any registration or lookup: the heads start zeroed, and a list walk expects an
// empty head to point at itself, not to hold null.
void inet6_protosw_lists_init()
{
    for (list_head &h : inetsw6)
        INIT_LIST_HEAD(&h);
}

int inet6_register_protosw(inet_protocol_switch *p)
{
    // The type indexes inetsw6, which has 11 heads, so 10 is the last type accepted.
    if (p->type >= 11)
        return -EINVAL;
    return inet_protosw_add(inetsw6, &inetsw6_lock, p, "IPv6");
}

void inet6_unregister_protosw(inet_protocol_switch *p) { inet_protosw_remove(&inetsw6_lock, p, "IPv6"); }

// The protocol is passed by address so that the lookup can replace it; the caller must go on with
// the value found here. Call it inside an RCU read section.
static inet_protocol_switch *inetsw6_find(int type, int *protocol) { return inet_protosw_lookup(inetsw6, type, protocol); }

// Puts a fresh IPv6 part into its starting state.
static void inet6_sock_defaults(sock *sk, ipv6_sock_info *np)
{
    // Clearing comes first because inet6_destroy_sock frees pktoptions, rxpmtu and opt whenever
    // they are not null; leftover bytes there would be taken for pointers.
    memset(np, 0, sizeof(*np));
    // Minus one marks that no hop limit was chosen for this socket, since 0 is a possible setting.
    // Multicast instead starts at 1 hop, which keeps it on the local link.
    np->hop_limit = -1;
    np->mcast_hops = 1;
    np->mc_loop = 1;
    np->mcast_all = 1;
    np->pmtudisc = IPV6_PMTUDISC_WANT;
    np->srcprefs = 0;
    // New sockets take the namespace's "bindv6only"; none is kept, so 0.
    sk->sk_ipv6only = 0;
}

// Selects a switch entry, checks permission, allocates the socket, fills defaults, then hashes,
// initialises and asks the cgroup. Failures before the allocation simply return; those after it go
// through sk_common_release so that the half-built socket is torn down.
int inet6_create(net_namespace *net, socket *so, int protocol, int kern)
{
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and fails just
    // as 256 does, while 0 to 255 pass.
    if ((unsigned int)protocol >= 256)
        return -EINVAL;
    so->state = SS_UNCONNECTED_STATE;
    if (so->type < 0 || so->type >= 11)
        return -ESOCKTNOSUPPORT;

    rcu_read_lock();
    inet_protocol_switch *answer = inetsw6_find(so->type, &protocol);
    // Tells the two failures apart: no entry at all for this type gives -ESOCKTNOSUPPORT, while
    // entries without a match for the protocol give -EPROTONOSUPPORT.
    const bool empty = list_empty(&inetsw6[so->type]);
    rcu_read_unlock();
    if (!answer)
        return empty ? -ESOCKTNOSUPPORT : -EPROTONOSUPPORT;

    // Raw sockets need CAP_NET_RAW in the user namespace that owns the network namespace; sockets
    // made by the kernel are exempt. Because this follows the lookup, an unknown protocol is
    // reported as such even to an unprivileged caller.
    if (so->type == RAW_SOCKET_TYPE && !kern && !ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;

    so->ops = answer->ops;
    proto *answer_prot = answer->prot;
    const u8 answer_flags = answer->flags;
    WARN_ON(!answer_prot->slab);

    sock *sk = sk_alloc(net, PF_INET6_FAMILY, GFP_KERNEL, answer_prot, kern);
    if (!sk)
        return -ENOBUFS;
    sock_init_data(so, sk);
    inet_sock *inet = inet_sk(sk);
    if (answer_flags & INET_PROTOSW_REUSE)
        sk->sk_reuse = 1;
    inet->is_icsk = (answer_flags & INET_PROTOSW_ICSK) != 0;
    // A raw socket has no port, so its protocol number takes that place: protocol 58 gives skc_num
    // 58, which below becomes inet_sport and causes the socket to be hashed at creation.
    if (so->type == RAW_SOCKET_TYPE) {
        inet->sk.skc_num = (u16)protocol;
        if (protocol == 255)
            inet->hdrincl = 1;
    }
    // Installed before the first step that can fail after allocation, so that the release paths
    // below also free the IPv6 part.
    sk->sk_destruct = inet6_sock_destruct;
    sk->sk_family = PF_INET6_FAMILY;
    sk->sk_protocol = (u16)protocol;
    sk->sk_backlog_rcv = answer_prot->backlog_rcv;

    // The IPv6 part lives inside the socket's own allocation, so pinet6 is a pointer into it and
    // must not be freed separately.
    ipv6_sock_info *np = inet6_sk_slot(sk);
    inet->pinet6 = np;
    inet6_sock_defaults(sk, np);
    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_index = 0;
    inet->mc_all = 1;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    inet->pmtudisc = IP_PMTUDISC_WANT;

    // Hashing makes the socket visible to packet lookup, so it waits until the defaults above are
    // in place. Sockets without a number yet are skipped here.
    if (inet->sk.skc_num) {
        inet->inet_sport = cpu_to_be16(inet->sk.skc_num);
        const int err = sk->sk_prot->hash(sk);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    // The protocol's init runs after the generic defaults, so values it sets are not overwritten
    // by them.
    if (sk->sk_prot->init) {
        const int err = sk->sk_prot->init(sk);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    // The creating task's cgroup may refuse the socket.
    if (!kern && cgroup_bpf_enabled()) {
        const int err = __cgroup_bpf_run_filter_sk(sk, BPF_CGROUP_INET_SOCK_CREATE);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    return 0;
}

// --- Family operations --------------------------------------------------------------

static bool ipv6_nonlocal_allowed(const sock *sk)
{
    // The per-namespace state may be null; the namespace switch then counts as off, and only the
    // socket's own freebind or transparent setting can permit a non-local address.
    const ipv6_net_state *st = ipv6_net_if_ready(sock_net(sk));
    const inet_sock *inet = inet_sk(sk);
    return (st && READ_ONCE(st->ip_nonlocal_bind)) || inet->freebind || inet->transparent;
}

// Validates an address without changing the socket. The device is both input and output: it
// arrives as the currently bound index and may leave as the address's scope id. The caller passes
// a local copy and stores it only on success.
int inet6_bind_check(sock *sk, const sockaddr_in6 *addr, int addr_len, int *bound_dev_if, bool *mapped)
{
    *mapped = false;
    // The older, shorter address form is accepted. It is 24 bytes long and ends before
    // sin6_scope_id, so that field may only be read after a further length check.
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (addr->sin6_family != PF_INET6_FAMILY)
        return -EAFNOSUPPORT;
    net_namespace *net = sock_net(sk);
    const int addr_type = ipv6_addr_type(&addr->sin6_addr);
    // A stream needs a single peer at each end, so a multicast address cannot be its local
    // address.
    if ((addr_type & IPV6_ADDR_MULTICAST) && sk->sk_type == STREAM_SOCKET_TYPE)
        return -EINVAL;
    if (addr_type == IPV6_ADDR_MAPPED) {
        if (sk->sk_ipv6only)
            return -EINVAL;
        __be32 v4addr;
        memcpy(&v4addr, &addr->sin6_addr.s6_addr[12], 4);
        // The local table is the fallback when no device is bound or the bound device has no table
        // of its own.
        u32 tb_id = RT_TABLE_LOCAL;
        if (*bound_dev_if)
            tb_id = l3mdev_fib_table_by_index(net, *bound_dev_if) ?: tb_id;
        const unsigned int chk = inet_addr_type_table(net, v4addr, tb_id);
        const inet_sock *inet = inet_sk(sk);
        const bool nonlocal =
            READ_ONCE(ipv4_net(net)->sysctl_ip_nonlocal_bind) || inet->freebind || inet->transparent;
        if (!nonlocal && v4addr != 0 && chk != RTN_LOCAL && chk != RTN_MULTICAST && chk != RTN_BROADCAST)
            return -EADDRNOTAVAIL;
        *mapped = true;
        return 0;
    }
    // The wildcard belongs to no interface, so it skips the scope and ownership checks and leaves
    // the device as it was.
    if (addr_type == IPV6_ADDR_ANY)
        return 0;
    if (ipv6_addr_needs_scope(addr_type)) {
        // The scope id is read only when the caller supplied the full structure; a 24-byte address
        // has to rely on a device bound earlier.
        if (addr_len >= (int)sizeof(sockaddr_in6) && addr->sin6_scope_id) {
            // A bound device may only be replaced by the same one.
            if (*bound_dev_if && *bound_dev_if != (int)addr->sin6_scope_id)
                return -EINVAL;
            *bound_dev_if = (int)addr->sin6_scope_id;
        }
        // Binding to a link-local address needs an interface.
        if (!*bound_dev_if)
            return -EINVAL;
    }
    // The device is looked up without taking a reference, so the read section must last until the
    // address check has finished with it.
    rcu_read_lock();
    net_device *dev = nullptr;
    if (*bound_dev_if) {
        dev = dev_get_by_index_rcu(net, *bound_dev_if);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
    }
    int err = 0;
    // Multicast addresses are not assigned to interfaces as unicast ones are, so they are exempt
    // from the ownership check.
    if (!(addr_type & IPV6_ADDR_MULTICAST) && !ipv6_nonlocal_allowed(sk) &&
        !ipv6_chk_addr(net, addr->sin6_addr.s6_addr, dev, 0))
        err = -EADDRNOTAVAIL;
    rcu_read_unlock();
    return err;
}

// 127.0.0.6: the IPv4 view of an IPv6-only bound address, local to no
// IPv4 lookup.
static __be32 loopback4_ipv6() { return cpu_to_be32(0x7f000006u); }

// A protocol with its own bind takes over completely, including the cgroup and port checks made
// below.
int inet6_bind(socket *so, void *uaddr, int addr_len)
{
    sock *sk = so->sk;
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    // Checked before the cgroup program runs, as the program works on the address. inet6_bind_sk
    // repeats the test because it can be called directly.
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (cgroup_bpf_enabled()) {
        const int err = __cgroup_bpf_run_filter_sock_addr(sk, static_cast<sockaddr *>(uaddr), BPF_CGROUP_INET6_BIND,
                                                          nullptr);
        if (err)
            return err;
    }
    // Family, privilege and address checks come after the program, so they apply to the address as
    // it left it.
    return inet6_bind_sk(sk, uaddr, addr_len, BIND_WITH_LOCK);
}

// With BIND_WITH_LOCK the function takes and releases the socket lock itself; without the flag the
// caller must already hold it.
int inet6_bind_sk(sock *sk, void *uaddr, int addr_len, u32 flags)
{
    const sockaddr_in6 *addr = static_cast<const sockaddr_in6 *>(uaddr);
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (addr->sin6_family != PF_INET6_FAMILY)
        return -EAFNOSUPPORT;
    net_namespace *net = sock_net(sk);
    const unsigned short snum = be16_to_cpu(addr->sin6_port);
    // Ports below the namespace's limit need CAP_NET_BIND_SERVICE: with a limit of 1024, port 1023
    // needs it and 1024 does not. Port 0 asks for no particular port and skips the test.
    if (snum && (int)snum < READ_ONCE(ipv4_net(net)->sysctl_ip_prot_sock) &&
        !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (flags & BIND_WITH_LOCK)
        lock_sock(sk);
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    int err = -EINVAL;
    int dev_if = sk->sk_bound_dev_if;
    bool mapped = false;
    // Only a closed socket without a number may be bound; otherwise the preset -EINVAL is
    // returned. The test needs the lock, or two binds could both pass it.
    if (sk->sk_state != TCP_CLOSE_STATE || sk->skc_num)
        goto out;
    err = inet6_bind_check(sk, addr, addr_len, &dev_if, &mapped);
    if (err)
        goto out;
    {
        const int addr_type = ipv6_addr_type(&addr->sin6_addr);
        // Kept for the two undo paths below, which must put back the device and source address.
        const int old_dev = sk->sk_bound_dev_if;
        const in6_addr old_saddr = np->saddr;
        sk->sk_bound_dev_if = dev_if;
        __be32 v4addr = 0;
        if (mapped)
            memcpy(&v4addr, &addr->sin6_addr.s6_addr[12], 4);
        else if (addr_type != IPV6_ADDR_ANY)
            v4addr = loopback4_ipv6();
        sk->skc_rcv_saddr = v4addr;
        inet->inet_saddr = v4addr;
        ipv6_addr_copy(sk->sk_v6_rcv_saddr, addr->sin6_addr.s6_addr);
        // A multicast address can be received on but not sent from, so it goes into the receive
        // address alone.
        if (!(addr_type & IPV6_ADDR_MULTICAST))
            np->saddr = addr->sin6_addr;
        // Port 0 together with BIND_FORCE_ADDRESS_NO_PORT binds the address and leaves skc_num at
        // 0. Port 0 without the flag still calls get_port, which then picks a port.
        const bool take_port = snum || !(flags & BIND_FORCE_ADDRESS_NO_PORT);
        // The addresses and device are already stored because the conflict check compares them
        // with other sockets. A nonzero result means the port was not granted, so they are rolled
        // back.
        if (take_port && sk->sk_prot->get_port && sk->sk_prot->get_port(sk, snum)) {
            sk->sk_bound_dev_if = old_dev;
            sk->skc_rcv_saddr = inet->inet_saddr = 0;
            memset(sk->sk_v6_rcv_saddr, 0, 16);
            np->saddr = old_saddr;
            err = -EADDRINUSE;
            goto out;
        }
        if (addr_type != IPV6_ADDR_ANY) {
            sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
            // A socket bound to a specific IPv6 address cannot receive IPv4 traffic; the wildcard
            // and mapped addresses leave the setting alone.
            if (addr_type != IPV6_ADDR_MAPPED)
                sk->sk_ipv6only = 1;
        }
        // Runs after the port is taken, so the program sees the final binding. A bind that itself
        // came from a BPF program skips it.
        if (!(flags & BIND_FROM_BPF) && cgroup_bpf_enabled()) {
            err = __cgroup_bpf_run_filter_sk(sk, BPF_CGROUP_INET6_POST_BIND);
            if (err) {
                sk->sk_bound_dev_if = old_dev;
                sk->skc_rcv_saddr = inet->inet_saddr = 0;
                memset(sk->sk_v6_rcv_saddr, 0, 16);
                np->saddr = old_saddr;
                // Undoing the addresses is not enough here: get_port may have claimed a port, and
                // unhash gives it up.
                if (sk->skc_num && sk->sk_prot->unhash)
                    sk->sk_prot->unhash(sk);
                goto out;
            }
        }
        // Marks only a port the caller named; one picked automatically stays unmarked.
        if (snum)
            sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
        inet->inet_sport = cpu_to_be16(sk->skc_num);
        sk->skc_dport = 0;
        sk->skc_daddr = 0;
        memset(sk->sk_v6_daddr, 0, 16);
        // A cached route was chosen for the earlier source address and device. The pointer is
        // cleared before the socket's reference is dropped, so the next send looks the route up
        // again.
        if (dst *old = sk->sk_dst_cache) {
            sk->sk_dst_cache = nullptr;
            dst_release(old);
        }
        err = 0;
    }
out:
    if (flags & BIND_WITH_LOCK)
        release_sock(sk);
    return err;
}

// Safe to repeat: so->sk is cleared at the end, and a socket without one returns 0.
int inet6_release(socket *so)
{
    sock *sk = so->sk;
    if (!sk)
        return 0;
    // The program is only told of the release; its result is dropped because a close cannot be
    // refused.
    if (!sk->sk_kern_sock && cgroup_bpf_enabled())
        (void)__cgroup_bpf_run_filter_sk(sk, BPF_CGROUP_INET_SOCK_RELEASE);
    // Memberships and flow labels go before close, which may free the socket.
    ipv6_sock_mc_release(sk);
    fl6_sock_drop_all(sk);
    long timeout = 0;
    // Lingering makes close wait up to sk_lingertime, but a task that is exiting gets a timeout of
    // 0.
    if (sock_flag(sk, SOCK_LINGER) && !(get_current()->flags & PF_EXITING))
        timeout = (long)sk->sk_lingertime;
    sk->sk_prot->close(sk, timeout);
    so->sk = nullptr;
    return 0;
}

// Fills in the local or, with peer set, the remote address and returns the structure's size. A
// socket with no remote port has no peer to report.
int inet6_getname(socket *so, void *uaddr, int peer)
{
    sock *sk = so->sk;
    const inet_sock *inet = inet_sk(sk);
    const ipv6_sock_info *np = inet6_sk(sk);
    sockaddr_in6 *sin = static_cast<sockaddr_in6 *>(uaddr);
    sin->sin6_family = PF_INET6_FAMILY;
    sin->sin6_flowinfo = 0;
    sin->sin6_scope_id = 0;
    if (peer) {
        if (!sk->skc_dport || (peer == 1 && sk->sk_state == TCP_CLOSE_STATE && !sk->skc_dport))
            return -ENOTCONN;
        sin->sin6_port = sk->skc_dport;
        ipv6_addr_copy(sin->sin6_addr.s6_addr, sk->sk_v6_daddr);
        // The flow label is reported only when sending with one is enabled; otherwise flowinfo
        // stays 0.
        if (np->sndflow)
            sin->sin6_flowinfo = np->flow_label;
    } else {
        static constexpr u8 any[16] = {};
        // With a wildcard receive address, the source address in np->saddr is reported instead,
        // which can be more specific.
        if (!memcmp(sk->sk_v6_rcv_saddr, any, 16))
            sin->sin6_addr = np->saddr;
        else
            ipv6_addr_copy(sin->sin6_addr.s6_addr, sk->sk_v6_rcv_saddr);
        sin->sin6_port = inet->inet_sport;
    }
    // A link-local address is ambiguous without its interface, so the bound device index goes with
    // it.
    if (ipv6_addr_needs_scope(ipv6_addr_type(&sin->sin6_addr)))
        sin->sin6_scope_id = (u32)sk->sk_bound_dev_if;
    return (int)sizeof(*sin);
}

// Route requests are copied in here, address requests pass the user pointer on, and the remaining
// commands go to the protocol if it has a handler.
int inet6_ioctl(socket *so, unsigned int cmd, unsigned long arg)
{
    sock *sk = so->sk;
    net_namespace *net = sock_net(sk);
    void __user *p = reinterpret_cast<void __user *>(arg);
    switch (cmd) {
    case 0x890B: // add route
    case 0x890C: { // delete route
        in6_rtmsg_legacy rtmsg;
        if (_copy_from_user(&rtmsg, p, sizeof(rtmsg)))
            return -EFAULT;
        return ipv6_route_ioctl_apply(net, cmd, &rtmsg);
    }
    case 0x8916: // set interface address
        return addrconf_add_ifaddr(net, p);
    case 0x8936: // delete interface address
        return addrconf_del_ifaddr(net, p);
    case 0x8918: // set point-to-point peer
        return addrconf_set_dstaddr(net, p);
    default:
        if (!sk->sk_prot->ioctl)
            return -ENOIOCTLCMD;
        return sk->sk_prot->ioctl(sk, (int)cmd, arg);
    }
}

// The IPv6 part goes first, while the rest of the socket is still intact for it to use.
void inet6_sock_destruct(sock *sk)
{
    inet6_destroy_sock(sk);
    inet_sock_destruct(sk);
}

// Each pointer is cleared before its object is freed, so a second call finds nothing left to free.
void inet6_destroy_sock(sock *sk)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (!np)
        return;
    // Kernel sockets are never released through inet6_release.
    fl6_sock_drop_all(sk);
    if (skbuff *skb = np->pktoptions) {
        np->pktoptions = nullptr;
        kfree_skb(skb);
    }
    if (skbuff *skb = np->rxpmtu) {
        np->rxpmtu = nullptr;
        kfree_skb(skb);
    }
    if (ipv6_opt_set *opt = np->opt) {
        np->opt = nullptr;
        // Options are reference counted, so they are freed only with the last holder; tot_len is
        // the size credited back to the socket's memory account.
        if (refcount_dec_and_test(&opt->refcnt))
            sock_kfree_s(sk, opt, opt->tot_len);
    }
}

// Ensures the socket has a cached route. An existing one is kept as it is; otherwise a flow key is
// built from the connected addresses, ports, device, mark and owner.
int inet6_sk_rebuild_header(sock *sk)
{
    if (sk->sk_dst_cache)
        return 0;
    const ipv6_sock_info *np = inet6_sk(sk);
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_proto = (u8)sk->sk_protocol;
    ipv6_addr_copy(fl6.daddr, sk->sk_v6_daddr);
    ipv6_addr_copy(fl6.saddr, np->saddr.s6_addr);
    fl6.flowlabel = np->flow_label;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.ports.dport = sk->skc_dport;
    fl6.uli.ports.sport = inet_sk(sk)->inet_sport;
    fl6.flowi6_uid = sk->sk_uid;
    dst *d = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, nullptr);
    if (IS_ERR(d)) {
        // The soft error holds the positive code while the caller gets the negative one: a lookup
        // failing with -5 stores 5 and returns -5. The cache stays empty, so the next call tries
        // again.
        sk->sk_err_soft = (int)-PTR_ERR(d);
        return (int)PTR_ERR(d);
    }
    sk->sk_dst_cache = d;
    return 0;
}

// Bind, release, getname and ioctl are the functions above, shared by all three tables. This one
// differs from the raw table in polling with udp_poll and receiving through inet_recvmsg; listen,
// accept and socketpair are refusing stubs.
const sock_family_ops inet6_dgram_ops = {
    .family = PF_INET6_FAMILY,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = udp_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

// Polls with the generic datagram_poll and receives through sock_common_recvmsg, which passes the
// call to the protocol's own handler.
const sock_family_ops ipv6_raw_sock_ops = {
    .family = PF_INET6_FAMILY,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = sock_common_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

// No stream transport exists over IPv6 yet; the table is the one a
// connection socket would take.
const sock_family_ops inet6_stream_family_ops = {
    .family = PF_INET6_FAMILY,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = nullptr,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

