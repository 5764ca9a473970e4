// SO_ATTACH_FILTER option buffers: any option length, descriptor count and
// instruction pointer (none, inside the input, or faulting). Every result
// is 0 or a listed error, a refused attach leaves the previous filter and
// the option memory as they were, an accepted one charges exactly its
// size, and the read-back returns the instructions given.
#include "fuzz_skb.h"
#include "seam_uaccess.h"
#include <net/sock.h>
#include <net/sock_filter.h>
#include <morvu/bpf.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory(true); // program objects need the per-CPU areas
    if (size < 4)
        return 0;
    static proto prot = [] {
        proto p{};
        p.obj_size = sizeof(sock);
        return p;
    }();
    sock *sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
    sock_init_data(nullptr, sk);
    // Byte 0: option length; byte 1: pointer kind; bytes 2-3: the count;
    // the rest: instructions.
    const int optlen = data[0] & 0x80 ? 8 : data[0] % 16;
    static sock_filter insns[BPF_MAXINSNS + 1];
    static uint8_t faulting[64];
    const size_t n = (size - 4) / sizeof(sock_filter);
    memcpy(insns, data + 4, (n < BPF_MAXINSNS ? n : BPF_MAXINSNS) * sizeof(sock_filter));
    struct {
        sock_fprog prog;
        uint8_t pad[8];
    } opt{};
    opt.prog.len = (u16)(data[2] | data[3] << 8);
    // Often a program whose count matches the input and ends in a return.
    if (data[1] & 0x80 && n) {
        opt.prog.len = (u16)(n < BPF_MAXINSNS ? n : BPF_MAXINSNS);
        insns[opt.prog.len - 1] = {BPF_RET | BPF_K, 0, 0, data[2]};
    }
    opt.prog.filter = data[1] % 3 == 0 ? nullptr : data[1] % 3 == 1 ? insns : reinterpret_cast<sock_filter *>(faulting);
    seam_set_user_fault_range(faulting, sizeof faulting);

    // A first filter that a refused attach must leave in place.
    sock_filter keep[] = {{BPF_RET | BPF_K, 0, 0, 0xffff}};
    sock_fprog first{1, keep};
    if (sk_attach_filter(&first, sk))
        abort();
    const sk_filter *before = sk->sk_filter;
    const int omem = atomic_read(&sk->sk_omem_alloc);

    sock_fprog got{};
    int err = copy_bpf_fprog_from_user(&got, sockopt_kernel(&opt), optlen);
    if (err && err != -EINVAL)
        abort();
    if (!err) {
        err = sk_attach_filter(&got, sk);
        if (err && err != -EINVAL && err != -EFAULT && err != -ENOMEM)
            abort();
    }
    if (err) {
        if (sk->sk_filter != before || atomic_read(&sk->sk_omem_alloc) != omem)
            abort();
    } else {
        // Only a readable array of 1..4096 instructions is taken.
        if (got.len == 0 || got.len > BPF_MAXINSNS || got.filter != insns)
            abort();
        if (atomic_read(&sk->sk_omem_alloc) != (int)filter_program_size(sk->sk_filter->prog->runner->len))
            abort();
        static sock_filter back[BPF_MAXINSNS];
        if (sk_filter_copy_out(sk, back, got.len) != got.len || memcmp(back, insns, got.len * sizeof(sock_filter)))
            abort();
    }
    seam_set_user_fault_range(nullptr, 0);
    sock_put(sk);
    rcu_barrier();
    return 0;
}
