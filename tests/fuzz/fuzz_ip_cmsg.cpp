// Arbitrary control buffers through the IPv4 send parser, as an IPv4 and
// as an IPv6 socket: every result is 0 or a listed error, values taken
// are within their ranges, options taken are whole, and nothing is left
// allocated.
#include "fuzz_fib.h"
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/scm.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The timestamp option asks the local table whether an address is ours.
    fuzz_fib::start();
    if (size < 1)
        return 0;
    static proto prot = [] {
        proto p{};
        p.obj_size = sizeof(inet_sock);
        return p;
    }();
    sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    // The parser reads the buffer as the send call copied it: aligned.
    static uint32_t buf[1024];
    const size_t len = size - 1 > sizeof buf ? sizeof buf : size - 1;
    memcpy(buf, data + 1, len);
    msg_header m{};
    m.msg_control = buf;
    m.msg_controllen = len;
    ip_send_params ipc;
    ipcm_init(&ipc);
    const int err = ip_cmsg_send_parse(sk, &m, &ipc, data[0] & 1);
    if (err && err != -EINVAL && err != -EPERM && err != -ENOMEM)
        abort();
    if (!err) {
        if (ipc.tos < -1 || ipc.tos > 255)
            abort();
        if (ipc.tos >= 0 && ipc.priority != (s8)ip_tos2prio[(ipc.tos >> 1) & 15])
            abort();
    }
    // Options taken are whole words of at most 40 bytes, the send's to free.
    if (ipc.opt) {
        if (ipc.opt->opt.optlen > MAX_IP_OPTIONS || (ipc.opt->opt.optlen & 3))
            abort();
        kfree(ipc.opt);
    }
    sock_put(sk);
    return 0;
}
