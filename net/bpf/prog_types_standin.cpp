// Stand-in for the networking program types until their records exist:
// socket filters (type 1) and control-group packet programs (type 8) with
// no helpers and no context access, and a packet test runner that runs
// the program over the caller's data without building a packet buffer.
// Programs cannot read their context here, so none is built for them.
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <net/bpf_test_run.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/random_services.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>

namespace {

const bpf_helper_proto *no_helpers(u32, const bpf_prog *) { return nullptr; }
bool no_context_access(int, int, int, const bpf_prog *, void *) { return false; }

// The request from the kernel's copy of the record, read by offset.
void request_from_attr(test_request *req, const bpf_cmd_attr *a)
{
    req->prog_fd = bpf_attr_u32(a, 0);
    req->retval = 0;
    req->data_size_in = bpf_attr_u32(a, 8);
    req->data_size_out = bpf_attr_u32(a, 12);
    req->data_in = bpf_attr_u64(a, 16);
    req->data_out = bpf_attr_u64(a, 24);
    req->repeat = bpf_attr_u32(a, 32);
    req->duration = 0;
    req->ctx_size_in = bpf_attr_u32(a, 40);
    req->ctx_size_out = bpf_attr_u32(a, 44);
    req->ctx_in = bpf_attr_u64(a, 48);
    req->ctx_out = bpf_attr_u64(a, 56);
    req->flags = bpf_attr_u32(a, 64);
    req->cpu = bpf_attr_u32(a, 68);
}

int test_run_loop(const bpf_prog *prog, const void *ctx, u32 repeat, u32 *retval, u32 *duration)
{
    if (!repeat)
        repeat = 1;
    u64 spent = 0, start = ktime_get_ns();
    for (u32 i = 0;;) {
        *retval = bpf_prog_run(prog, ctx);
        if (++i == repeat)
            break;
        if (signal_pending_current())
            return -EINTR;
        if (need_resched()) {
            spent += ktime_get_ns() - start;
            cond_resched();
            start = ktime_get_ns();
        }
    }
    spent += ktime_get_ns() - start;
    const u64 each = spent / repeat;
    *duration = each > 0xffffffffULL ? 0xffffffffU : (u32)each;
    return 0;
}

} // namespace

int test_run_packet(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    test_request req;
    request_from_attr(&req, attr);
    if (req.flags || req.cpu)
        return -EINVAL;
    const u32 size = req.data_size_in;
    u8 *data = static_cast<u8 *>(test_data_copy_in(&req, size, PACKET_TEST_HEADROOM, PACKET_TEST_TAILROOM));
    if (IS_ERR(data))
        return PTR_ERR(data);
    u8 *ctx = static_cast<u8 *>(test_context_copy_in(&req, PACKET_CONTEXT_SIZE));
    if (IS_ERR(ctx)) {
        kfree(data);
        return PTR_ERR(ctx);
    }
    int err = ctx ? test_packet_context_check(ctx, size) : 0;
    u32 retval = 0, duration = 0;
    if (!err)
        err = test_run_loop(prog, data + PACKET_TEST_HEADROOM, req.repeat, &retval, &duration);
    if (!err) {
        // These types see the packet from its network header: the link
        // header comes back as zero bytes.
        memset(data + PACKET_TEST_HEADROOM, 0, 14);
        err = test_result_copy_out(&req, uattr, data + PACKET_TEST_HEADROOM, size, retval, duration);
        if (!err || err == -ENOSPC) {
            const int cerr = test_context_copy_out(&req, uattr, ctx, PACKET_CONTEXT_SIZE);
            if (cerr)
                err = cerr;
        }
    }
    kfree(ctx);
    kfree(data);
    return err;
}

constinit const bpf_verifier_operations sk_filter_verifier_ops = {
    .get_func_proto = no_helpers,
    .is_valid_access = no_context_access,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = nullptr,
    .btf_struct_access = nullptr,
};
constinit const bpf_verifier_operations cg_skb_verifier_ops = {
    .get_func_proto = no_helpers,
    .is_valid_access = no_context_access,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = nullptr,
    .btf_struct_access = nullptr,
};
constinit const bpf_prog_run_ops sk_filter_prog_ops = {.test_run = test_run_packet};
constinit const bpf_prog_run_ops cg_skb_prog_ops = {.test_run = test_run_packet};
