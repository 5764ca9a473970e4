// The network test runs: the input checks and copy-back they share, the
// timed repeat loop with the program's cgroup storage bound, and the
// packet and XDP runners, which build a real packet or XDP buffer around
// the caller's data.
#include <net/bpf_test_run.h>
#include <net/filter_sk_lookup.h>
#include <net/flow_dissector_bpf.h>
#include <uapi/in6.h>
#include <net/ethernet.h>
#include <net/filter_bpf.h>
#include <net/filter_progtypes.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/xdp.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bug.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/irqflags.h>
#include <morvu/netdevice.h>
#include <morvu/nsproxy.h>
#include <morvu/random_services.h>
#include <morvu/sched.h>
#include <morvu/skbuff.h>
#include <morvu/timekeeping.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/mm.h>

namespace {

// Runs a program over input supplied by the caller and hands back its verdict, mean run time, data
// and context. A runner reads the request from the kernel's copy of the attributes, refuses fields
// it cannot honour, copies data and context in, and builds the record its program type works on.
// test_run_loop then repeats the program with cgroup storage bound through a shared nest table.
// Results leave by test_result_copy_out first and test_context_copy_out second, both of which
// write into the caller's own attribute record. The runner frees its buffers on failure as well as
// on success.
void __user *user_ptr(u64 addr) { return reinterpret_cast<void __user *>((unsigned long)addr); }

// Copying the bytes avoids any demand on the alignment of the offset.
u32 get_u32(const u8 *p, unsigned int off)
{
    u32 v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

// Whether bytes [from, to) of a context are all zero.
bool zero_range(const u8 *ctx, unsigned int from, unsigned int to)
{
    // An empty range counts as zero; memchr_inv gives null when no byte differs.
    return to <= from || !memchr_inv(ctx + from, 0, to - from);
}

} // namespace

int test_request_read(test_request *req, const void __user *uattr)
{
    return _copy_from_user(req, uattr, sizeof *req) ? -EFAULT : 0;
}

// Returns the start of the buffer, with the data at headroom, or an error pointer; the caller owns
// the buffer. Headroom and data are rounded up together: 0 + 60 bytes take 64, and the tail room
// follows. The memory is zeroed, so bytes the caller did not supply read as zero.
void *test_data_copy_in(const test_request *req, u32 size, u32 headroom, u32 tailroom)
{
    // The lower bound is one Ethernet header. The upper one keeps headroom, data and tailroom
    // within a page; the flow dissector passes 0 for both rooms and may use the whole page.
    if (size < 14 || size > PAGE_SIZE - headroom - tailroom)
        return ERR_PTR<void>(-EINVAL);
    if (req->data_size_in > size)
        return ERR_PTR<void>(-EMSGSIZE);
    // The shared information behind the data is larger on 64-bit hosts
    // than the 256 bytes the limit counts.
    const u32 room = tailroom < SKB_SHINFO_ROOM ? (u32)SKB_SHINFO_ROOM : tailroom;
    // A buffer's data area is counted in whole 32-byte units.
    u8 *data = static_cast<u8 *>(kzalloc(((headroom + size + 31) & ~31u) + room, GFP_USER));
    if (!data)
        return ERR_PTR<void>(-ENOMEM);
    if (_copy_from_user(data + headroom, user_ptr(req->data_in), req->data_size_in)) {
        kfree(data);
        return ERR_PTR<void>(-EFAULT);
    }
    return data;
}

// Has three outcomes: null when the caller gave no context pointer at all, an error pointer, or a
// zeroed record of max bytes that the caller must free. With just an output pointer the record
// stays zero and serves as the place for results.
void *test_context_copy_in(const test_request *req, u32 max)
{
    if (!req->ctx_in && !req->ctx_out)
        return nullptr;
    u8 *ctx = static_cast<u8 *>(kzalloc(max, GFP_USER));
    if (!ctx)
        return ERR_PTR<void>(-ENOMEM);
    if (req->ctx_in) {
        // A caller built against a longer record is accepted as long as the extra part is unused:
        // with max 64 and 72 bytes given, the last 8 must be zero.
        if (req->ctx_size_in > max) {
            // What the caller gives beyond the record must be zero.
            const int z = check_zeroed_user(static_cast<const u8 __user *>(user_ptr(req->ctx_in)) + max,
                                            req->ctx_size_in - max);
            // The check yields 1 for all zero, 0 for a nonzero byte, which becomes -E2BIG, and a
            // negative code when the memory cannot be read.
            if (z <= 0) {
                kfree(ctx);
                return ERR_PTR<void>(z ? z : -E2BIG);
            }
        }
        // A shorter context is fine too; the fields it lacks keep the zeros of the allocation.
        const u32 n = req->ctx_size_in < max ? req->ctx_size_in : max;
        if (_copy_from_user(ctx, user_ptr(req->ctx_in), n)) {
            kfree(ctx);
            return ERR_PTR<void>(-EFAULT);
        }
    }
    return ctx;
}

// The ranges are half open and cover the gaps between accepted fields: 0 to 8 and 12 to 32 leave
// bytes 8 to 11 for the mark. The interface index passes here unchecked, as test_run_packet
// resolves it.
int test_packet_context_check(const u8 *ctx, u32 len)
{
    // Accepted: mark (8), priority (32), interface index (40), the control
    // words (48..68), timestamp (152), wire length (160), segment count
    // (164) and segment size (176).
    if (!zero_range(ctx, 0, 8) || !zero_range(ctx, 12, 32) || !zero_range(ctx, 36, 40) ||
        !zero_range(ctx, 44, 48) || !zero_range(ctx, 68, 152) || !zero_range(ctx, 168, 176) ||
        !zero_range(ctx, 180, PACKET_CONTEXT_SIZE))
        return -EINVAL;
    // Zero means not given. Otherwise the wire length may not be less than the packet: for 60
    // bytes, 60 to 65536 are valid.
    const u32 wire_len = get_u32(ctx, 160);
    if (wire_len && (wire_len < len || wire_len > 65536))
        return -EINVAL;
    // context_to_skb narrows the count to 16 bits, where 65536 would turn into 0.
    if (get_u32(ctx, 164) > 65535)
        return -EINVAL;
    return 0;
}

// The cookie is a result, written by test_run_socket_lookup, so it must come in as zero. Both
// ports are stored in 32 bits but have to fit 16. Family 2 is IPv4 and 10 is IPv6.
int test_sk_lookup_context_check(const u8 *ctx)
{
    u64 cookie;
    memcpy(&cookie, ctx, sizeof cookie);
    if (cookie)
        return -EINVAL;
    if (get_u32(ctx, 36) > 0xffff || get_u32(ctx, 60) > 0xffff)
        return -ERANGE;
    const u32 family = get_u32(ctx, 8);
    if (family != 2 && family != 10)
        return -EAFNOSUPPORT;
    return 0;
}

// A short output buffer still gets what fits, and the full size is reported: 100 bytes into room
// for 64 copies 64, reports 100 and returns -ENOSPC. A data_size_out of zero sets no limit. The
// data may be null if the caller gave no output pointer.
int test_result_copy_out(const test_request *req, void __user *uattr, const void *data, u32 size, u32 retval,
                         u32 duration)
{
    auto *out = static_cast<u8 __user *>(uattr);
    u32 copy = size;
    int err = 0;
    if (req->data_size_out && req->data_size_out < size) {
        copy = req->data_size_out;
        err = -ENOSPC;
    }
    if (req->data_out && _copy_to_user(user_ptr(req->data_out), data, copy))
        return -EFAULT;
    if (_copy_to_user(out + offsetof(test_request, data_size_out), &size, sizeof size) ||
        _copy_to_user(out + offsetof(test_request, retval), &retval, sizeof retval) ||
        _copy_to_user(out + offsetof(test_request, duration), &duration, sizeof duration))
        return -EFAULT;
    return err;
}

// Unlike for the data, a size of zero here is a limit: nothing is copied, the full size is
// reported and the result is -ENOSPC.
int test_context_copy_out(const test_request *req, void __user *uattr, const void *ctx, u32 size)
{
    if (!ctx || !req->ctx_out)
        return 0;
    u32 copy = size;
    int err = 0;
    if (req->ctx_size_out < size) {
        copy = req->ctx_size_out;
        err = -ENOSPC;
    }
    if (_copy_to_user(user_ptr(req->ctx_out), ctx, copy) ||
        _copy_to_user(static_cast<u8 __user *>(uattr) + offsetof(test_request, ctx_size_out), &size, sizeof size))
        return -EFAULT;
    return err;
}

// ---- the runners ----

namespace {

// Reading the kernel's copy means the values cannot change between their check and their use. The
// two result fields start at zero and are not taken from the caller.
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

void put_u32(u8 *p, unsigned int off, u32 v) { memcpy(p + off, &v, sizeof v); }

// The program's cgroup storage, made for the run and bound to this task
// before each repetition.
struct run_storage {
    // Indexed by storage type; an entry may be null, and both release paths skip those.
    cgroup_storage *st[CGROUP_STORAGE_TYPES];
};

// On failure the storages made so far are released here, so the caller must not call
// run_storage_free. An error pointer is replaced by null and reported as -ENOMEM.
int run_storage_alloc(bpf_prog *prog, run_storage *rs)
{
    for (unsigned s = 0; s < CGROUP_STORAGE_TYPES; s++) {
        rs->st[s] = bpf_cgroup_storage_new(prog, s);
        if (IS_ERR(rs->st[s])) {
            rs->st[s] = nullptr;
            for (unsigned k = 0; k < s; k++)
                if (rs->st[k])
                    bpf_cgroup_storage_release(rs->st[k]);
            return -ENOMEM;
        }
    }
    return 0;
}

void run_storage_free(run_storage *rs)
{
    for (cgroup_storage *st : rs->st)
        if (st)
            bpf_cgroup_storage_release(st);
}

// Claims the first free slot. Interrupts stay off so that nothing on this CPU can take the slot
// between the test and the write. Fails with -EBUSY when all slots are in use.
int storage_bind(const run_storage *rs)
{
    task_struct *me = get_current();
    irq_save_guard g;
    for (cgroup_storage_nest_slot &slot : cgroup_storage_nest_table)
        if (!slot.task) {
            slot.task = me;
            for (unsigned s = 0; s < CGROUP_STORAGE_TYPES; s++)
                slot.storage[s] = rs->st[s];
            return 0;
        }
    return -EBUSY;
}

// Searches from the top, so a task holding several slots gives up its highest one first. Clearing
// the task alone frees the slot; the stale storage pointers are overwritten by the next bind.
void storage_unbind()
{
    task_struct *me = get_current();
    irq_save_guard g;
    for (int i = (int)CGROUP_STORAGE_NEST_MAX - 1; i >= 0; i--)
        if (cgroup_storage_nest_table[i].task == me) {
            cgroup_storage_nest_table[i].task = nullptr;
            return;
        }
}

// before_each, when given, resets what one run leaves in the context.
int test_run_loop(bpf_prog *prog, void *ctx, u32 repeat, u32 *retval, u32 *duration,
                  void (*before_each)(void *ctx) = nullptr)
{
    // On success retval holds the verdict of the last repetition and duration the mean in
    // nanoseconds. On an error duration is left unwritten.
    run_storage rs;
    int err = run_storage_alloc(prog, &rs);
    if (err)
        return err;
    // Zero means one run. It also has to be replaced because repeat ends the loop by equality and
    // divides the time below.
    if (!repeat)
        repeat = 1;
    u64 spent = 0, start = ktime_get_ns();
    for (u32 i = 0;;) {
        // Binding covers a single repetition, so the slot is free again before the task may be
        // rescheduled further down.
        if (storage_bind(&rs)) {
            WARN_ONCE(1, "cgroup storage nesting full\n");
            err = -EBUSY;
            break;
        }
        if (before_each)
            before_each(ctx);
        *retval = bpf_prog_run(prog, ctx);
        storage_unbind();
        if (++i == repeat) {
            spent += ktime_get_ns() - start;
            // Three runs in 1000 ns report 333; a mean beyond 32 bits is reported as the largest
            // value.
            const u64 each = spent / repeat;
            *duration = each > 0xffffffffULL ? 0xffffffffU : (u32)each;
            break;
        }
        // Tested after the count, so a signal arriving during the last repetition does not spoil a
        // finished run.
        if (signal_pending_current()) {
            err = -EINTR;
            break;
        }
        // The clock is stopped around the reschedule, so time spent off the CPU is not charged to
        // the program.
        if (need_resched()) {
            spent += ktime_get_ns() - start;
            cond_resched();
            start = ktime_get_ns();
        }
    }
    run_storage_free(&rs);
    return err;
}

// Falls back to the initial name space when the task has none. No reference is taken on the
// result.
net_namespace *caller_net()
{
    task_struct *me = get_current();
    return me && me->ns_proxy && me->ns_proxy->net_ns ? me->ns_proxy->net_ns : &init_net;
}

// A socket of no family for the packet to belong to.
constinit proto test_run_proto = {};

proto *test_run_prot()
{
    test_run_proto.obj_size = sizeof(sock);
    return &test_run_proto;
}

// Call after test_packet_context_check, which bounds the segment count. The control words fill
// bytes 48 to 67, and a wire length of zero becomes the packet's own length.
void context_to_skb(skbuff *skb, const u8 *ctx)
{
    memcpy(&skb->mark, ctx + 8, 4);
    memcpy(&skb->priority, ctx + 32, 4);
    memcpy(&skb->tstamp, ctx + 152, 8);
    bpf_skb_cb *cb = bpf_skb_cb_of(skb);
    memcpy(cb->data, ctx + 48, 20);
    u32 wire_len, segs, seg_size;
    memcpy(&wire_len, ctx + 160, 4);
    memcpy(&segs, ctx + 164, 4);
    memcpy(&seg_size, ctx + 176, 4);
    cb->pkt_len = wire_len ? wire_len : skb->len;
    skb_sinfo(skb)->gso_segs = (u16)segs;
    skb_sinfo(skb)->gso_size = (u16)seg_size;
}

// Writes back what the program may have changed, plus the index of the device used. The segment
// size at 176 is not touched and returns as the caller gave it.
void skb_to_context(const skbuff *skb, u8 *ctx)
{
    memcpy(ctx + 8, &skb->mark, 4);
    memcpy(ctx + 32, &skb->priority, 4);
    put_u32(ctx, 40, skb->dev ? (u32)skb->dev->ifindex : 0);
    const bpf_skb_cb *cb = bpf_skb_cb_of(skb);
    memcpy(ctx + 48, cb->data, 20);
    memcpy(ctx + 152, &skb->tstamp, 8);
    put_u32(ctx, 160, cb->pkt_len);
    put_u32(ctx, 164, skb_sinfo(skb)->gso_segs);
}

} // namespace

int test_run_packet(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    test_request req;
    request_from_attr(&req, attr);
    if (req.flags || req.cpu)
        return -EINVAL;
    const u32 type = prog->prog_type;
    // Classifier and action programs see the packet from its link header, the other types from the
    // network header.
    const bool is_l2 = type == BPF_PROG_TYPE_SCHED_CLS || type == BPF_PROG_TYPE_SCHED_ACT;
    const u32 size = req.data_size_in;
    u8 *data = static_cast<u8 *>(test_data_copy_in(&req, size, PACKET_TEST_HEADROOM, PACKET_TEST_TAILROOM));
    if (IS_ERR(data))
        return PTR_ERR(data);
    u8 *ctx = static_cast<u8 *>(test_context_copy_in(&req, PACKET_CONTEXT_SIZE));
    if (IS_ERR(ctx)) {
        kfree(data);
        return PTR_ERR(ctx);
    }
    net_namespace *net = caller_net();
    sock *sk = sk_alloc(net, 0, GFP_USER, test_run_prot(), 1);
    if (!sk) {
        kfree(data);
        kfree(ctx);
        return -ENOMEM;
    }
    skbuff *skb = build_skb(data, 0);
    // Until build_skb succeeds the data is still a separate allocation and has to be freed by
    // hand.
    if (!skb) {
        kfree(data);
        kfree(ctx);
        sk_free(sk);
        return -ENOMEM;
    }
    // The buffer owns the data from here on.
    skb->sk = sk;
    skb_reserve(skb, PACKET_TEST_HEADROOM);
    skb_put(skb, size);

    int err = 0;
    u32 ifindex = 0;
    if (ctx)
        memcpy(&ifindex, ctx + 40, 4);
    net_device *dev = net->loopback_dev;
    bool held = false;
    // Indices 0 and 1 both mean loopback, which is used without a reference; held records whether
    // dev_put is owed.
    if (ifindex > 1) {
        dev = dev_get_by_index(net, (int)ifindex);
        held = dev != nullptr;
        if (!dev)
            err = -ENODEV;
    }
    u32 retval = 0, duration = 0;
    if (!err && !dev)
        err = -ENODEV;
    if (!err) {
        // This sets the packet's device and pulls the 14-byte link header, so the network header
        // reset that follows lands on the IP header.
        skb->protocol = eth_type_trans(skb, dev);
        skb_reset_network_header(skb);
        // The socket takes its family and addresses from the packet, the source as the local side.
        // Addresses are copied only if the whole fixed header is present: 20 bytes for IPv4, 40
        // for IPv6.
        if (skb->protocol == cpu_to_be16(0x0800)) {
            sk->sk_family = 2;
            if (skb_headlen(skb) >= 20) {
                const u8 *ip = skb->data;
                memcpy(&sk->skc_rcv_saddr, ip + 12, 4);
                memcpy(&sk->skc_daddr, ip + 16, 4);
            }
        } else if (skb->protocol == cpu_to_be16(0x86dd)) {
            sk->sk_family = 10;
            if (skb_headlen(skb) >= 40) {
                const u8 *ip6 = skb->data;
                memcpy(sk->sk_v6_rcv_saddr, ip6 + 8, 16);
                memcpy(sk->sk_v6_daddr, ip6 + 24, 16);
            }
        }
        if (is_l2)
            skb_push(skb, 14);
        // Checked after the push, so the wire length is compared with the length the program sees:
        // a 60-byte frame counts 60 with its link header and 46 without.
        if (ctx)
            err = test_packet_context_check(ctx, skb->len);
        if (!err) {
            if (ctx)
                context_to_skb(skb, ctx);
            else
                bpf_skb_cb_of(skb)->pkt_len = skb->len;
            // All repetitions share one packet and nothing resets it, so changes made by one run
            // are visible to the next.
            err = test_run_loop(prog, skb, req.repeat, &retval, &duration);
        }
    }
    if (!err && !is_l2) {
        // These types saw the packet from its network header: the link
        // header comes back as zero bytes.
        if (skb_headroom(skb) < 14)
            err = pskb_expand_head(skb, 16, 0, GFP_USER);
        // The program may have used up the headroom, which is why it can be expanded first. The
        // expansion may move the data, so the address is taken from skb_push.
        if (!err)
            memset(skb_push(skb, 14), 0, 14);
    }
    if (!err) {
        u32 out_size = skb->len;
        // Only the linear part lies contiguous at skb->data, so no more than that may be copied.
        if (skb_is_nonlinear(skb)) {
            WARN_ONCE(1, "Detected non-linear skb in test run\n");
            out_size = skb_headlen(skb);
        }
        if (ctx)
            skb_to_context(skb, ctx);
        err = test_result_copy_out(&req, uattr, skb->data, out_size, retval, duration);
        // A truncated data copy does not hold back the context. An error from the context copy
        // replaces -ENOSPC.
        if (!err || err == -ENOSPC) {
            const int cerr = test_context_copy_out(&req, uattr, ctx, PACKET_CONTEXT_SIZE);
            if (cerr)
                err = cerr;
        }
    }
    if (held)
        dev_put(dev);
    // The packet was given the socket without a reference of its own, so it is detached before
    // being freed and the socket is released separately.
    skb->sk = nullptr;
    kfree_skb(skb);
    sk_free(sk);
    kfree(ctx);
    return err;
}

// Takes no context and refuses programs meant for device or CPU maps. The queue record lives on
// the stack and names the loopback device as the receiver.
int test_run_xdp(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    test_request req;
    request_from_attr(&req, attr);
    if (prog->expected_attach == BPF_XDP_DEVMAP || prog->expected_attach == BPF_XDP_CPUMAP)
        return -EINVAL;
    if (req.ctx_in || req.ctx_out || req.flags || req.cpu)
        return -EINVAL;
    const u32 size = req.data_size_in;
    u8 *data = static_cast<u8 *>(test_data_copy_in(&req, size, XDP_TEST_HEADROOM, XDP_TEST_TAILROOM));
    if (IS_ERR(data))
        return PTR_ERR(data);
    net_namespace *net = caller_net();
    xdp_rxq_info rxq = {};
    rxq.dev = net->loopback_dev;
    rxq.queue_index = 0;
    xdp_buffer xdp = {};
    xdp.data_hard_start = data;
    // Equal data and data_meta pointers mean the metadata area starts out empty.
    xdp.data = xdp.data_meta = data + XDP_TEST_HEADROOM;
    xdp.data_end = xdp.data + size;
    xdp.rxq = &rxq;
    xdp.frame_sz = PAGE_SIZE;
    int err = rxq.dev ? 0 : -ENODEV;
    u32 retval = 0, duration = 0;
    if (!err)
        err = test_run_loop(prog, &xdp, req.repeat, &retval, &duration);
    // The program may have moved both ends, so start and size are read back: 60 bytes with 14 cut
    // from the front return 46.
    if (!err)
        err = test_result_copy_out(&req, uattr, xdp.data, (u32)(xdp.data_end - xdp.data), retval, duration);
    kfree(data);
    return err;
}

// The whole input is the context; a request that carries packet data in either direction is
// refused.
int test_run_socket_lookup(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    test_request req;
    request_from_attr(&req, attr);
    if (prog->prog_type != 30 || req.flags || req.cpu || req.data_in || req.data_size_in || req.data_out ||
        req.data_size_out)
        return -EINVAL;
    u8 *ctx = static_cast<u8 *>(test_context_copy_in(&req, SK_LOOKUP_CONTEXT_SIZE));
    if (IS_ERR(ctx))
        return PTR_ERR(ctx);
    // Null means the caller gave no context pointer, which leaves nothing to look up.
    if (!ctx)
        return -EINVAL;
    int err = test_sk_lookup_context_check(ctx);
    sk_lookup_kern k = {};
    in6_addr remote6, local6;
    // The lookup record keeps pointers to IPv6 addresses, so these copies must live until the loop
    // is done.
    memcpy(&remote6, ctx + 20, sizeof remote6);
    memcpy(&local6, ctx + 44, sizeof local6);
    k.family = (u16)get_u32(ctx, 8);
    k.protocol = (u16)get_u32(ctx, 12);
    k.sport = (u16)get_u32(ctx, 36);
    k.dport = (u16)get_u32(ctx, 60);
    if (k.family == 2) {
        memcpy(&k.v4_saddr, ctx + 16, 4);
        memcpy(&k.v4_daddr, ctx + 40, 4);
    } else {
        k.v6_saddr = &remote6;
        k.v6_daddr = &local6;
    }
    u32 verdict = 0, duration = 0;
    if (!err)
        err = test_run_loop(prog, &k, req.repeat, &verdict, &duration, [](void *c) {
            // Clearing the selection makes every repetition start without a socket; what remains
            // after the loop is the choice of the last one.
            static_cast<sk_lookup_kern *>(c)->selected_sk = nullptr;
            static_cast<sk_lookup_kern *>(c)->no_reuseport = false;
        });
    u64 cookie = 0;
    if (!err && k.selected_sk) {
        // The run cannot say which member balancing would have picked.
        if (!k.no_reuseport && READ_ONCE(k.selected_sk->sk_reuseport_cb))
            err = -EOPNOTSUPP;
        else
            cookie = sock_cookie_get(k.selected_sk);
    }
    if (!err) {
        // A chosen socket counts as a pass whatever the verdict; without one, only verdict 1 does.
        const u32 retval = verdict == 1 || k.selected_sk ? 1 : 0;
        // The cookie takes the first eight bytes, checked to be zero on input; zero here means no
        // socket was chosen.
        memcpy(ctx, &cookie, sizeof cookie);
        err = test_result_copy_out(&req, uattr, nullptr, 0, retval, duration);
        if (!err)
            err = test_context_copy_out(&req, uattr, ctx, SK_LOOKUP_CONTEXT_SIZE);
    }
    kfree(ctx);
    return err;
}

namespace {

// The loop's context: the program's record and the keys each run starts
// from.
struct flow_run {
    // Must stay the first member: the loop passes the address of flow_run to the program, which
    // takes it for its own context.
    bpf_flow_dissector ctx;
    // Kept apart from the keys the program writes, so the loop can restore them.
    bpf_flow_keys start;
};
constexpr unsigned int FLOW_KEYS_FLAGS_OFF = offsetof(bpf_flow_keys, flags);
// The network header follows the 14-byte Ethernet header.
constexpr int FLOW_TEST_NHOFF = 14;

} // namespace

// The keys go back as the output data. The caller's context supplies just the flags and is
// returned unchanged.
int test_run_flow_dissector(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    test_request req;
    request_from_attr(&req, attr);
    if (prog->prog_type != 22 || req.flags || req.cpu || req.data_size_in < 14)
        return -EINVAL;
    const u32 size = req.data_size_in;
    u8 *data = static_cast<u8 *>(test_data_copy_in(&req, size, 0, 0));
    if (IS_ERR(data))
        return PTR_ERR(data);
    u8 *uctx = static_cast<u8 *>(test_context_copy_in(&req, sizeof(bpf_flow_keys)));
    if (IS_ERR(uctx)) {
        kfree(data);
        return PTR_ERR(uctx);
    }
    int err = 0;
    u32 flags = 0;
    if (uctx) {
        // Only the flags reach the dissector.
        if (!zero_range(uctx, 0, FLOW_KEYS_FLAGS_OFF) ||
            !zero_range(uctx, FLOW_KEYS_FLAGS_OFF + 4, sizeof(bpf_flow_keys)))
            err = -EINVAL;
        flags = get_u32(uctx, FLOW_KEYS_FLAGS_OFF);
    }
    // Filled by the callback before the first repetition, so it holds nothing valid if the loop
    // did not run.
    bpf_flow_keys keys;
    flow_run run = {};
    run.ctx = {&keys, nullptr, data, data + size};
    __be16 proto;
    // Bytes 12 and 13 are the EtherType, kept in network order; the minimum size of 14 covers
    // them.
    memcpy(&proto, data + 12, 2);
    run.start.n_proto = proto;
    run.start.nhoff = run.start.thoff = FLOW_TEST_NHOFF;
    run.start.flags = flags;
    u32 ret = 0, duration = 0;
    if (!err)
        err = test_run_loop(prog, &run, req.repeat, &ret, &duration, [](void *c) {
            auto *r = static_cast<flow_run *>(c);
            *r->ctx.flow_keys = r->start;
        });
    if (!err) {
        // Offsets are forced into the packet, the network one first because it is the lower bound
        // of the other: with size 60, offsets 10 and 70 become 14 and 60.
        keys.nhoff = keys.nhoff < FLOW_TEST_NHOFF ? FLOW_TEST_NHOFF : keys.nhoff > size ? (u16)size : keys.nhoff;
        keys.thoff = keys.thoff < keys.nhoff ? keys.nhoff : keys.thoff > size ? (u16)size : keys.thoff;
        // The result is inverted: a program returning 0 is reported as 1, any other value as 0.
        err = test_result_copy_out(&req, uattr, &keys, sizeof keys, ret == 0 ? 1 : 0, duration);
        if (!err && uctx)
            err = test_context_copy_out(&req, uattr, uctx, sizeof(bpf_flow_keys));
    }
    kfree(uctx);
    kfree(data);
    return err;
}
