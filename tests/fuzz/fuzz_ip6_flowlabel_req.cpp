// Flow-label requests as a program passes them: the 32-byte request and
// any trailing control messages, in a heap area of exactly the input's
// size, applied to one socket in turn. Every result is 0 or a listed
// error, a label's headers lie inside its own record, and when the socket
// is dropped and its labels expire nothing is left.
#include <cstdlib>
#include <cstring>
#include "fuzz_fib.h"
#include <net/ipv6_flowlabel.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/udp6.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <net/socket.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include "seam.h"
#include "seam_pid.h"
#include <morvu/pid.h>
#include <morvu/sched.h>

// Draws come from a fixed sequence while set (seam_keys.cpp).
extern bool seam_key_random;
extern task_struct *seam_current_task;

// The requests come from a process of its own, as share 2 needs.
static void enter_process()
{
    static task_struct task;
    static signal_group sig;
    static bool done;
    if (done)
        return;
    done = true;
    seam_cred_caches_init();
    task.cred = task.real_cred = init_task.cred;
    seam_task_pid_attach(&task, 4100);
    sig.pids[PIDTYPE_TGID] = task.thread_pid;
    task.signal = &sig;
    seam_current_task = &task;
}

static bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENODEV: case -EPERM: case -ERANGE: case -EEXIST: case -ENOENT: case -ESRCH:
    case -ENOPROTOOPT: case -ENOBUFS: case -ENOMEM:
        return true;
    default:
        return false;
    }
}

static bool inside(const void *p, const uint8_t *from, size_t size)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return !p || (b >= from && b < from + size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    seam_key_random = true;
    enter_process();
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
    // The first byte picks UDP or TCP, so that reflect mode is reached.
    sk->sk_protocol = size && (data[0] & 1) ? 6 : 17;
    inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
    ipv6_net(&init_net)->flowlabel_consistency = size && (data[0] & 2);
    ipv6_net(&init_net)->flowlabel_state_ranges = size && (data[0] & 4);
    if (size) {
        data++;
        size--;
    }

    // Requests follow each other: a 2-byte length, then that many bytes.
    while (size >= 2) {
        size_t len = (size_t)data[0] << 8 | data[1];
        data += 2;
        size -= 2;
        if (len > size)
            len = size;
        uint8_t *area = static_cast<uint8_t *>(malloc(len ? len : 1));
        if (len)
            memcpy(area, data, len);
        const int err = ip6_flowlabel_setopt(sk, sockopt_kernel(area), (int)len);
        if (!listed(err))
            abort();
        free(area);
        data += len;
        size -= len;
    }
    for (ipv6_fl_socklist *sfl = inet6_sk(sk)->ipv6_fl_list; sfl; sfl = sfl->next) {
        const ip6_fl_record *fl = sfl->fl;
        if (fl->label & ~cpu_to_be32(IPV6_FLOWLABEL_MASK) || !fl->label)
            abort();
        if (const ipv6_opt_set *o = fl->opt) {
            const uint8_t *from = reinterpret_cast<const uint8_t *>(o + 1);
            const size_t room = (size_t)o->tot_len - sizeof(*o);
            if (o->opt_flen || !o->opt_nflen || !inside(o->hopopt, from, room) || !inside(o->dst0opt, from, room))
                abort();
        }
    }
    in6_flowlabel_req out = {};
    (void)ip6_flowlabel_getopt(sk, &out, 0);
    fl6_sock_drop_all(sk);
    sock_put(sk);
    seam_jiffies_advance(70000 * HZ);
    fl6_label_collect_now();
    seam_rcu_quiescent();
    if (fl6_label_count() != 0)
        abort();
    return 0;
}
