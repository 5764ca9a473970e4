// Option writes and reads at levels 17 and 136 on a UDP or UDP-Lite socket,
// and sends to 192.0.2.2 with control messages of any bytes (the segment
// size among them), corked or not. A refused option changes nothing; the
// UDP-Lite coverages are 0 or 8..65535 and stay unset on UDP; a read gives
// what the last write stored; a send returns its length or an error, and
// a send that ends its datagram puts frames on the wire; once every frame
// is gone the socket's send charge is back where it was.
#include "fuzz_icmp.h"
#include <net/scm.h>
#include <net/udp.h>
#include <uapi/in.h>

namespace {

struct udp_row_holder {
    inet_protocol_switch udp{{nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &udp_prot, &inet_dgram_ops,
                             INET_PROTOSW_PERMANENT};
    inet_protocol_switch lite{{nullptr, nullptr}, DGRAM_SOCKET_TYPE, IPPROTO_UDPLITE_PROTO, &udplite_prot,
                              &inet_dgram_ops, INET_PROTOSW_PERMANENT};
};
udp_row_holder rows;
udp_hash_slot slots[512], lite_slots[512];

void start()
{
    static bool started;
    fuzz_icmp::start();
    if (started)
        return;
    started = true;
    for (auto [t, s] : {std::pair{&udp_table, slots}, std::pair{&udplite_table, lite_slots}}) {
        t->hash = s;
        t->hash2 = s + 256;
        t->mask = 255;
        t->log = 8;
    }
    // What the UDP start-up does besides its table: the encapsulation
    // switch that UDP_ENCAP and UDP_GRO turn on.
    udp_encap_init();
    if (proto_register(&udp_prot, 1) || proto_register(&udplite_prot, 1))
        abort();
    inet_register_protosw(&rows.udp);
    inet_register_protosw(&rows.lite);
}

// The option state a write may change.
struct opts {
    s32 corkflag;
    u8 encap_type, no_check6_tx, no_check6_rx, gro_enabled, pcflag;
    u16 gso_size, pcslen, pcrlen;
    bool operator==(const opts &) const = default;
};

opts take(sock *sk)
{
    const udp_socket *up = udp_sk(sk);
    return {up->corkflag,     up->encap_type, up->no_check6_tx, up->no_check6_rx, up->gro_enabled,
            up->pcflag,       up->gso_size,   up->pcslen,       up->pcrlen};
}

const int names[] = {UDP_CORK, UDPLITE_SEND_CSCOV, UDPLITE_RECV_CSCOV, UDP_ENCAP, UDP_NO_CHECK6_TX,
                     UDP_NO_CHECK6_RX, UDP_SEGMENT, UDP_GRO};

// What a read of the option must give.
int expected(const opts &o, int name)
{
    switch (name) {
    case UDP_CORK:
        return o.corkflag;
    case UDP_ENCAP:
        return o.encap_type;
    case UDP_NO_CHECK6_TX:
        return o.no_check6_tx;
    case UDP_NO_CHECK6_RX:
        return o.no_check6_rx;
    case UDP_SEGMENT:
        return o.gso_size;
    case UDP_GRO:
        return o.gro_enabled;
    case UDPLITE_SEND_CSCOV:
        return o.pcslen;
    default:
        return o.pcrlen;
    }
}

void set_option(sock *sk, bool lite, const u8 *p)
{
    const int level = (p[0] & 1) ? SOL_UDPLITE_LEVEL : SOL_UDP_LEVEL;
    const int name = (p[0] & 0x80) ? p[1] : names[p[1] % 8];
    const unsigned int optlen = p[2] % 9;
    u8 val[8];
    memcpy(val, p + 3, sizeof val);
    const opts before = take(sk);
    const int encap_before = atomic_read(&udp_encap_needed_key);
    const int r = udp4_setsockopt(sk, level, name, sockopt_kernel(val), optlen);
    const opts after = take(sk);
    if (r != 0 && r != -EINVAL && r != -ENOPROTOOPT)
        abort();
    if (r && (!(after == before) || atomic_read(&udp_encap_needed_key) != encap_before))
        abort();
    if (!lite && (after.pcslen || after.pcrlen || after.pcflag))
        abort();
    for (u16 cov : {after.pcslen, after.pcrlen})
        if (cov && cov < 8)
            abort();
    if (optlen < 4 && r != -EINVAL)
        abort();
}

void get_option(sock *sk, const u8 *p)
{
    const int name = (p[0] & 0x80) ? p[1] : names[p[1] % 8];
    int len = (p[2] & 0x80) ? -(int)(p[2] & 0x7f) : p[2] % 9;
    const int asked = len;
    u8 val[8];
    memset(val, 0xa5, sizeof val);
    const int r = udp_lib_getsockopt(sk, SOL_UDP_LEVEL, name, reinterpret_cast<char __user *>(val),
                                     reinterpret_cast<int __user *>(&len));
    if (asked < 0) {
        if (r != -EINVAL)
            abort();
        return;
    }
    if (r == -ENOPROTOOPT) {
        for (int n : names)
            if (n == name)
                abort();
        return;
    }
    if (r || len != (asked < 4 ? asked : 4))
        abort();
    // The first bytes of the int in memory order; nothing past them.
    const int want = expected(take(sk), name);
    if (memcmp(val, &want, (size_t)len))
        abort();
    for (int i = len; i < 8; i++)
        if (val[i] != 0xa5)
            abort();
}

void send(sock *sk, const u8 *p, const u8 *ctl, size_t ctl_len)
{
    static u8 payload[9000];
    const size_t len = (size_t)(p[1] | (p[2] & 0x1f) << 8);
    const bool more = p[2] & 0x20;
    memset(payload, p[3], len);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = cpu_to_be16(53);
    to.sin_addr.s_addr = cpu_to_be32(fuzz_icmp::PEER);
    kvec v = {payload, len};
    msg_header m = {};
    m.msg_name = (p[0] & 0x40) && udp_sk(sk)->pending ? nullptr : &to;
    m.msg_namelen = m.msg_name ? sizeof to : 0;
    m.msg_control = const_cast<u8 *>(ctl);
    m.msg_controllen = ctl_len;
    m.msg_flags = more ? MSG_MORE_FLAG : 0;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);
    const unsigned long frames = fuzz_arp::sent;
    const int r = udp_sendmsg(sk, &m, len);
    if (r >= 0 && (size_t)r != len)
        abort();
    // A send that ends its datagram puts it on the wire.
    if (r >= 0 && !more && !udp_sk(sk)->corkflag && fuzz_arp::sent == frames)
        abort();
    if (r < -4095)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    start();
    const bool lite = data[0] & 1;
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, DGRAM_SOCKET_TYPE, lite ? IPPROTO_UDPLITE_PROTO : IPPROTO_UDP_PROTO,
                         &so))
        abort();
    sock *sk = so->sk;
    const unsigned int wmem = refcount_read(&sk->sk_wmem_alloc);
    const int encap = atomic_read(&udp_encap_needed_key);
    data++;
    size--;

    // Operations of 12 bytes: kind, then its bytes; a send takes the
    // control message that follows, its length in the kind byte's low bits.
    while (size >= 12) {
        const u8 kind = data[0];
        const u8 *p = data + 1;
        data += 12;
        size -= 12;
        switch (kind % 4) {
        case 0:
            set_option(sk, lite, p);
            break;
        case 1:
            get_option(sk, p);
            break;
        default: {
            const size_t ctl = (kind >> 2) * 2 < size ? (kind >> 2) * 2 : size;
            // An aligned copy, as the system call's buffer is.
            alignas(8) static u8 control[128];
            memcpy(control, data, ctl);
            send(sk, p, ctl ? control : nullptr, ctl);
            data += ctl;
            size -= ctl;
            break;
        }
        }
    }
    // Whatever is corked goes (or is dropped) when the cork is cleared.
    int zero = 0;
    if (udp4_setsockopt(sk, SOL_UDP_LEVEL, UDP_CORK, sockopt_kernel(&zero), sizeof zero))
        abort();
    udp_flush_pending_frames(sk);
    if (udp_sk(sk)->pending || refcount_read(&sk->sk_wmem_alloc) != wmem)
        abort();
    sock_release(so);
    if (atomic_read(&udp_encap_needed_key) < encap)
        abort();
    fuzz_icmp::reset();
    return 0;
}
