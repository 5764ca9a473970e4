// The UDP socket over IPv4: its protocol record, creation, disconnect,
// abort and destruction, the level-17 options, ioctls and poll, the
// encapsulation receive switch, /proc/net/udp and start-up.
#include <net/udp.h>
#include <morvu/cgroup_bpf.h>
#include <net/af_inet.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/raw.h>
#include <net/protocol.h>
#include <net/proc_net.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/ipv6_stubs.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <morvu/atomic.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/page_alloc.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

constinit atomic_t udp_memory_allocated = {0};
constinit long sysctl_udp_mem[3] = {};
constinit atomic_t udp_encap_needed_key = {0};
static constinit bool udp_encap_ready;
// The buffer minimums of the socket-memory code: the namespace's
// udp_rmem_min and udp_wmem_min, shared with UDP-Lite.
int udp_rmem_min_of(const net_namespace *net)
{
    const ipv4_net_state *st = ipv4_net_if_ready(net);
    return st ? READ_ONCE(st->sysctl_udp_rmem_min) : 4096;
}

int udp_wmem_min_of(const net_namespace *net)
{
    const ipv4_net_state *st = ipv4_net_if_ready(net);
    return st ? READ_ONCE(st->sysctl_udp_wmem_min) : 4096;
}

static constexpr unsigned int UDP_O_NONBLOCK = 0x800;

void udp_encap_init() { udp_encap_ready = true; }

void udp_encap_enable()
{
    if (!udp_encap_ready) {
        pr_warn("%s(): static key '%pS' used before call to jump_label_init()", "static_key_slow_inc",
                &udp_encap_needed_key);
        BUG();
    }
    atomic_inc(&udp_encap_needed_key);
}

void udp_encap_disable()
{
    if (!udp_encap_ready) {
        pr_warn("%s(): static key '%pS' used before call to jump_label_init()", "static_key_slow_dec",
                &udp_encap_needed_key);
        BUG();
    }
    atomic_dec(&udp_encap_needed_key);
}

// --- Life cycle ---------------------------------------------------------------------

static void udp_sock_destruct(sock *sk)
{
    udp_destruct_common(sk);
    inet_sock_destruct(sk);
}

void udp_destruct_common(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    unsigned int total = 0;
    irq_save_guard irq;
    while (skbuff *skb = __skb_dequeue(&sk->sk_receive_queue))
        __skb_queue_tail(&up->reader_queue, skb);
    while (skbuff *skb = __skb_dequeue(&up->reader_queue)) {
        total += skb->hdr_layer_word & 0x7FFFFFFFu;
        kfree_skb(skb);
    }
    udp_rmem_uncharge(sk, (int)total, false, true);
}

int udp_sock_init(sock *sk)
{
    skb_queue_head_init(&udp_sk(sk)->reader_queue);
    sk->sk_destruct = udp_sock_destruct;
    return 0;
}

int udp_pre_connect(sock *sk, void *uaddr, int addr_len)
{
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    // The programs' bind and option helpers change the socket: they run
    // with it owned.
    lock_sock(sk);
    const int err = __cgroup_bpf_run_filter_sock_addr(sk, static_cast<sockaddr *>(uaddr), BPF_CGROUP_INET4_CONNECT,
                                                      nullptr);
    release_sock(sk);
    return err;
}

int __udp_disconnect(sock *sk, int)
{
    inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE_STATE;
    sk->skc_daddr = 0;
    sk->skc_dport = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_saddr = 0;
        sk->skc_rcv_saddr = 0;
        if (sk->sk_family == AF_INET6) {
            memset(sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
        }
        if ((sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        if (sk->sk_prot->unhash)
            sk->sk_prot->unhash(sk);
        inet->inet_sport = 0;
    }
    if (dst *d = sk->sk_dst_cache) {
        sk->sk_dst_cache = nullptr;
        dst_release(d);
    }
    return 0;
}

int udp_disconnect(sock *sk, int flags)
{
    lock_sock(sk);
    __udp_disconnect(sk, flags);
    release_sock(sk);
    return 0;
}

int udp_abort(sock *sk, int err)
{
    const bool slow = lock_sock_fast(sk);
    // A socket being destroyed is left alone.
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
        __udp_disconnect(sk, 0);
    }
    unlock_sock_fast(sk, slow);
    return 0;
}

void udp_sock_destroy(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    const bool slow = lock_sock_fast(sk);
    sock_set_flag(sk, SOCK_DEAD);
    udp_flush_pending_frames(sk);
    unlock_sock_fast(sk, slow);
    if (atomic_read(&udp_encap_needed_key)) {
        if (up->encap_type) {
            void (*encap_destroy)(sock *) = READ_ONCE(up->encap_destroy);
            if (encap_destroy)
                encap_destroy(sk);
        }
        if (up->encap_enabled)
            udp_encap_disable();
    }
}

static void udp_close(sock *sk, long timeout)
{
    (void)timeout;
    sk_common_release(sk);
}

// --- Options ------------------------------------------------------------------------

static void udp_tunnel_encap_enable(sock *sk)
{
    udp_socket *up = udp_sk(sk);
    if (up->encap_enabled)
        return;
    up->encap_enabled = 1;
    // A socket of the IPv6 family also receives IPv4 traffic: both switches.
    if (sk->sk_family == AF_INET6) {
        const ipv6_stub_ops *stub = __atomic_load_n(&ipv6_stub, __ATOMIC_ACQUIRE);
        if (stub->udpv6_encap_enable)
            stub->udpv6_encap_enable();
    }
    udp_encap_enable();
}

int udp_lib_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen,
                       int (*push_pending_frames)(sock *sk))
{
    (void)level;
    udp_socket *up = udp_sk(sk);
    const bool is_lite = sk->sk_protocol == IPPROTO_UDPLITE_PROTO;
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (sockopt_copy_in(&val, optval, sizeof(val)))
        return -EFAULT;
    const bool valbool = val != 0;
    int err = 0;

    switch (optname) {
    case UDP_CORK:
        if (val != 0) {
            WRITE_ONCE(up->corkflag, 1);
        } else {
            WRITE_ONCE(up->corkflag, 0);
            lock_sock(sk);
            (void)push_pending_frames(sk);
            release_sock(sk);
        }
        break;
    case UDP_ENCAP:
        switch (val) {
        case 0:
        case 1:
        case 2:
            WRITE_ONCE(up->encap_rcv, xfrm4_udp_encap_rcv);
            [[fallthrough]];
        case UDP_ENCAP_L2TPINUDP:
            up->encap_type = (u8)val;
            lock_sock(sk);
            udp_tunnel_encap_enable(sk);
            release_sock(sk);
            break;
        default:
            err = -ENOPROTOOPT;
            break;
        }
        break;
    case UDP_NO_CHECK6_TX:
        up->no_check6_tx = valbool;
        break;
    case UDP_NO_CHECK6_RX:
        up->no_check6_rx = valbool;
        break;
    case UDP_SEGMENT:
        if ((unsigned int)val > 0xFFFFu)
            return -EINVAL;
        WRITE_ONCE(up->gso_size, (u16)val);
        break;
    case UDP_GRO:
        lock_sock(sk);
        if (valbool)
            udp_tunnel_encap_enable(sk);
        up->gro_enabled = valbool;
        up->accept_udp_l4 = valbool;
        release_sock(sk);
        break;
    case UDPLITE_SEND_CSCOV:
    case UDPLITE_RECV_CSCOV:
        if (!is_lite)
            return -ENOPROTOOPT;
        if (val != 0 && val < 8)
            val = 8;
        else if (val > 0xFFFF)
            val = 0xFFFF;
        if (optname == UDPLITE_SEND_CSCOV) {
            up->pcslen = (u16)val;
            up->pcflag |= UDPLITE_SEND_CC;
        } else {
            up->pcrlen = (u16)val;
            up->pcflag |= UDPLITE_RECV_CC;
        }
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    return err;
}

int udp_lib_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    (void)level;
    udp_socket *up = udp_sk(sk);
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(int))
        len = (int)sizeof(int);
    int val;
    switch (optname) {
    case UDP_CORK:
        val = READ_ONCE(up->corkflag);
        break;
    case UDP_ENCAP:
        val = up->encap_type;
        break;
    case UDP_NO_CHECK6_TX:
        val = up->no_check6_tx;
        break;
    case UDP_NO_CHECK6_RX:
        val = up->no_check6_rx;
        break;
    case UDP_SEGMENT:
        val = READ_ONCE(up->gso_size);
        break;
    case UDP_GRO:
        val = up->gro_enabled;
        break;
    case UDPLITE_SEND_CSCOV:
        val = up->pcslen;
        break;
    case UDPLITE_RECV_CSCOV:
        val = up->pcrlen;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, (size_t)len))
        return -EFAULT;
    return 0;
}

int udp4_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    if (level == SOL_UDP_LEVEL || level == SOL_UDPLITE_LEVEL)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
    return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp4_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level == SOL_UDP_LEVEL || level == SOL_UDPLITE_LEVEL)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ip_getsockopt(sk, level, optname, optval, optlen);
}

int udp_ioctl(sock *sk, int cmd, unsigned long arg)
{
    int __user *p = reinterpret_cast<int __user *>(arg);
    int amount;
    switch ((unsigned int)cmd) {
    case 0x4004667Fu: { // bytes readable
        const int first = udp_first_packet_length(sk);
        amount = first > 0 ? first : 0;
        break;
    }
    case 0x40047473u: // bytes in the send queue
        amount = (int)refcount_read(&sk->sk_wmem_alloc) - 1;
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return _copy_to_user(p, &amount, sizeof(amount)) ? -EFAULT : 0;
}

unsigned int udp_poll(file *filp, socket *so, poll_request *wait)
{
    unsigned int mask = datagram_poll(filp, so, wait);
    sock *sk = so->sk;
    if (!skb_queue_empty(&udp_sk(sk)->reader_queue))
        mask |= POLLIN | POLLRDNORM;
    // Only bad datagrams queued: they go now, and nothing is readable.
    if ((mask & POLLRDNORM) && filp && !(filp->f_oflags & UDP_O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
        udp_first_packet_length(sk) == -1)
        mask &= ~(POLLIN | POLLRDNORM);
    return mask;
}

constinit proto udp_prot = [] {
    proto p{};
    p.close = udp_close;
    p.pre_connect = udp_pre_connect;
    p.connect = ip4_datagram_connect;
    p.disconnect = udp_disconnect;
    p.ioctl = udp_ioctl;
    p.init = udp_sock_init;
    p.destroy = udp_sock_destroy;
    p.setsockopt = udp4_setsockopt;
    p.getsockopt = udp4_getsockopt;
    p.sendmsg = udp_sendmsg;
    p.recvmsg = udp_recv_datagram;
    p.sendpage = udp_send_page;
    p.release_cb = ip4_datagram_release_cb;
    p.hash = udp_hash_forbidden;
    p.unhash = udp_lib_unhash;
    p.rehash = udp4_rehash;
    p.get_port = udp4_bind_port;
    p.memory_allocated = &udp_memory_allocated;
    p.sysctl_mem = sysctl_udp_mem;
    p.sysctl_wmem_get = udp_wmem_min_of;
    p.sysctl_rmem_get = udp_rmem_min_of;
    p.obj_size = sizeof(udp_socket);
    p.h = &udp_table;
    p.name[0] = 'U';
    p.name[1] = 'D';
    p.name[2] = 'P';
    p.diag_destroy = udp_abort;
    return p;
}();

// --- /proc/net/udp ------------------------------------------------------------------

static const udp_seq_family_info *udp_seq_afinfo(seq_file *seq)
{
    return static_cast<const udp_seq_family_info *>(pde_data_of(seq));
}
static net_namespace *udp_seq_net(seq_file *seq) { return static_cast<net_seq_private_area *>(seq->private_data)->net; }

static bool udp_seq_match(seq_file *seq, const sock *sk)
{
    const udp_seq_family_info *afinfo = udp_seq_afinfo(seq);
    return sock_net(sk) == udp_seq_net(seq) && (!afinfo->family || sk->sk_family == afinfo->family);
}

static sock *udp_get_first(seq_file *seq, int start)
{
    udp_seq_state *state = static_cast<udp_seq_state *>(seq->private_data);
    struct udp_table *t = udp_seq_afinfo(seq)->udp_table;
    for (state->bucket = start; state->bucket <= (int)t->mask; ++state->bucket) {
        udp_hash_slot *hslot = &t->hash[state->bucket];
        if (hlist_empty(&hslot->head))
            continue;
        udp_slot_lock(hslot);
        for (hlist_node *n = hslot->head.first; n; n = n->next) {
            sock *sk = hlist_entry(n, sock, sk_node);
            if (udp_seq_match(seq, sk))
                return sk;
        }
        udp_slot_unlock(hslot);
    }
    return nullptr;
}

static sock *udp_get_next(seq_file *seq, sock *sk)
{
    udp_seq_state *state = static_cast<udp_seq_state *>(seq->private_data);
    for (hlist_node *n = sk->sk_node.next; n; n = n->next) {
        sock *s = hlist_entry(n, sock, sk_node);
        if (udp_seq_match(seq, s))
            return s;
    }
    struct udp_table *t = udp_seq_afinfo(seq)->udp_table;
    udp_slot_unlock(&t->hash[state->bucket]);
    return udp_get_first(seq, state->bucket + 1);
}

static void *udp_seq_start(seq_file *seq, loff_t *pos)
{
    udp_seq_state *state = static_cast<udp_seq_state *>(seq->private_data);
    state->bucket = 65536;
    if (!*pos)
        return SEQ_START_TOKEN;
    sock *sk = udp_get_first(seq, 0);
    for (loff_t n = *pos - 1; sk && n; n--)
        sk = udp_get_next(seq, sk);
    return sk;
}

static void *udp_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return v == SEQ_START_TOKEN ? udp_get_first(seq, 0) : udp_get_next(seq, static_cast<sock *>(v));
}

static void udp_seq_stop(seq_file *seq, void *)
{
    udp_seq_state *state = static_cast<udp_seq_state *>(seq->private_data);
    struct udp_table *t = udp_seq_afinfo(seq)->udp_table;
    if (state->bucket <= (int)t->mask)
        udp_slot_unlock(&t->hash[state->bucket]);
}

void udp4_format_sock(sock *sp, seq_file *f, int bucket)
{
    user_namespace *ns = f->file && f->file->f_creds ? f->file->f_creds->user_ns : &init_user_ns;
    const udp_socket *up = udp_sk(sp);
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", bucket,
               (unsigned int)sp->skc_rcv_saddr, (unsigned int)be16_to_cpu(inet_sk(sp)->inet_sport),
               (unsigned int)sp->skc_daddr, (unsigned int)be16_to_cpu(sp->skc_dport), (unsigned int)sp->sk_state,
               (unsigned int)(refcount_read(&sp->sk_wmem_alloc) - 1),
               (unsigned int)(atomic_read(&sp->sk_rmem_alloc) - up->forward_deficit), 0u, 0ul, 0u,
               from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp), (int)refcount_read(&sp->sk_refcnt), sp,
               (unsigned int)atomic_read(&sp->sk_drops));
}

static int udp4_seq_show(seq_file *seq, void *v)
{
    seq->pad_until = seq->count + 127;
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops");
    else
        udp4_format_sock(static_cast<sock *>(v), seq, static_cast<udp_seq_state *>(seq->private_data)->bucket);
    seq_pad(seq, '\n');
    return 0;
}

const seq_operations udp_seq_ops = {udp_seq_start, udp_seq_stop, udp_seq_next, udp4_seq_show};

static constinit udp_seq_family_info udp4_seq_afinfo = {AF_INET, &udp_table};

static int udp4_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("udp", 0444, net->proc_net, &udp_seq_ops, sizeof(udp_seq_state), &udp4_seq_afinfo))
        return -ENOMEM;
    return 0;
}

static void udp4_proc_net_exit(net_namespace *net) { remove_proc_entry("udp", net->proc_net); }

static constinit pernet_ops udp4_proc_ops = {
    .init = udp4_proc_net_init,
    .exit = udp4_proc_net_exit,
};

int udp4_proc_register() { return register_pernet_subsys(&udp4_proc_ops); }
void udp4_proc_unregister() { unregister_pernet_subsys(&udp4_proc_ops); }

// --- Start-up -----------------------------------------------------------------------

static int udp_net_defaults(net_namespace *net)
{
    ipv4_net_state *st = ipv4_net(net);
    st->sysctl_udp_l3mdev_accept = 0;
    st->sysctl_udp_rmem_min = 4096;
    st->sysctl_udp_wmem_min = 4096;
    return 0;
}

static constinit pernet_ops udp_sysctl_ops = {
    .init = udp_net_defaults,
};

int udp_start()
{
    udp_table_setup(&udp_table, "UDP");
    long limit = (long)(nr_free_buffer_pages() / 8);
    if (limit < 128)
        limit = 128;
    sysctl_udp_mem[0] = limit / 4 * 3;
    sysctl_udp_mem[1] = limit;
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    udp_encap_init();

    (void)udp_net_defaults(&init_net);
    if (register_pernet_subsys(&udp_sysctl_ops))
        panic("UDP: failed to init sysctl parameters.\n");
    udp_bpf_iter_register();
    return 0;
}
