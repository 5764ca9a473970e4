// Send control messages of every level, type and length through the IPv6
// parser, in a heap area of exactly the input's size: no read past the
// area, every result 0 or a listed error, the values in their ranges,
// and headers only pointed at inside the area, never copied.
#include <cstdlib>
#include <cstring>
#include "fuzz_fib.h"
#include <net/ipv6_datagram.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/udp6.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <net/socket.h>
#include <morvu/errno.h>

static bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENODEV: case -EPERM:
        return true;
    default:
        return false;
    }
}

static bool inside(const void *p, const uint8_t *area, size_t size)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return !p || (b >= area && b < area + size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    static bool registered;
    if (!registered) {
        registered = true;
        if (register_pernet_subsys(&ipv6_net_ops))
            abort();
    }
    static proto prot = [] {
        proto p{};
        p.obj_size = sizeof(udp6_socket);
        return p;
    }();
    sock *sk = sk_alloc(&init_net, 10, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    sk->sk_type = DGRAM_SOCKET_TYPE;
    inet_sk(sk)->pinet6 = inet6_sk_slot(sk);

    // The area exactly as long as the input, so that any overread shows.
    uint8_t *area = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (size)
        memcpy(area, data, size);
    msg_header m{};
    m.msg_control = area;
    m.msg_controllen = size;
    ipv6_flow_key fl6{};
    ipcm6_cookie ipc6;
    ipcm6_init(&ipc6);
    ipv6_opt_set opt{};
    ipc6.opt = &opt;
    const int err = ip6_datagram_send_ctl(&init_net, sk, &m, &fl6, &ipc6);
    if (!listed(err))
        abort();
    if (ipc6.hlimit < -1 || ipc6.hlimit > 255 || ipc6.tclass < -1 || ipc6.tclass > 255 || ipc6.dontfrag < -1 ||
        ipc6.dontfrag > 1)
        abort();
    if (fl6.flowlabel & ~cpu_to_be32(0x0fffffffu))
        abort();
    if (!inside(opt.hopopt, area, size) || !inside(opt.dst0opt, area, size) || !inside(opt.dst1opt, area, size) ||
        opt.srcrt)
        abort();
    // Every header pointed at lies whole in the area.
    for (const ipv6_opt_hdr *h : {opt.hopopt, opt.dst0opt, opt.dst1opt}) {
        if (!h)
            continue;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(h);
        if (b + 2 > area + size || b + ((size_t)b[1] + 1) * 8 > area + size)
            abort();
    }
    free(area);
    sock_put(sk);
    return 0;
}
