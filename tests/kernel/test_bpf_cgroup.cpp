// Cgroup programs run through their hooks in the image: hand-assembled
// programs verified, attached to the default root (where the boot task
// lives) and detached again within each case.
#include <morvu/ktest.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <net/net_namespace.h>
#include <net/socket.h>
#include <net/sock.h>
#include <uapi/in.h>
#include "../../fs/proc/sysctl_registry.h"
#include "ktest_assert.h"
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

// Operands follow the order code, dst, src, off, imm. A load names its base register in src and a
// store names it in dst, so I(LDW, 2, 1, 4) is r2 = *(r1 + 4) and I(STW, 1, 2, 32) is *(r1 + 32) =
// r2. Jump offsets count from the instruction after the jump.
constexpr bpf_insn I(u8 code, unsigned dst = 0, unsigned src = 0, s16 off = 0, s32 imm = 0)
{
    return bpf_make_insn(code, dst, src, off, imm);
}
constexpr u8 MOVK = BPF_ALU64 | BPF_MOV | BPF_K, MOVX = BPF_ALU64 | BPF_MOV | BPF_X, EXIT = BPF_JMP | BPF_EXIT;
constexpr u8 LDW = BPF_LDX | BPF_MEM | BPF_W, LDB = BPF_LDX | BPF_MEM | BPF_B, STW = BPF_STX | BPF_MEM | BPF_W;
constexpr u8 JNEK = BPF_JMP | BPF_JNE | BPF_K, CALL = BPF_JMP | BPF_CALL;

cgroup *root() { return &cgrp_dfl_root.cgrp; }

// A verified program with two references: the attachment's and ours.
bpf_prog *load(u32 type, u32 attach, const bpf_insn *code, u32 len)
{
    // len counts instructions, not bytes. Null stands alike for a failed allocation, a program the
    // verifier refuses and a failed runtime selection, so a case expecting a refusal keeps the
    // rest of its program valid.
    bpf_prog *p = bpf_prog_alloc(bpf_prog_size(len), 0);
    if (!p)
        return nullptr;
    p->len = len;
    p->prog_type = type;
    p->expected_attach = attach;
    memcpy(p->insnsi, code, len * sizeof(bpf_insn));
    atomic64_set(&p->aux->refcnt, 2);
    bpf_cmd_attr attr = {};
    // The verifier gets the address of p and may leave another pointer there, so both the error
    // path and the code below use p as it stands afterwards.
    if (bpf_verify_program(&p, &attr, nullptr)) {
        bpf_prog_free_memory(p);
        return nullptr;
    }
    int err = 0;
    p = bpf_prog_select_runtime(p, &err);
    return err ? nullptr : p;
}

// Attached to the root for one case's life.
class attached {
public:
    // After construction either the program is attached and prog_ is set, or prog_ is null and
    // nothing is held. Cases must ask ok() before relying on the hook.
    attached(u32 type, u32 attach, const bpf_insn *code, u32 len) : attach_(attach)
    {
        prog_ = load(type, attach, code, len);
        if (prog_ && cgroup_bpf_attach_entry(root(), prog_, nullptr, nullptr, attach, 0)) {
            // No attachment exists to own the second reference, so both of those set by load() are
            // dropped here.
            bpf_prog_put(prog_);
            bpf_prog_put(prog_);
            prog_ = nullptr;
        }
    }
    // Harmless after an explicit detach(): prog_ is null by then and the second call only returns
    // -ENOENT.
    ~attached() { (void)detach(); }
    int detach()
    {
        if (!prog_)
            return -ENOENT;
        const int r = cgroup_bpf_detach_entry(root(), prog_, attach_);
        // Drops the reference this object kept; the attachment's own is left to
        // cgroup_bpf_detach_entry. It comes after the detach because that call still needs the
        // pointer.
        bpf_prog_put(prog_);
        prog_ = nullptr;
        return r;
    }
    // A copy would hold the same prog_ and put the same reference a second time.
    attached(const attached &) = delete;
    attached &operator=(const attached &) = delete;
    bool ok() const { return prog_ != nullptr; }
    // The pointer is borrowed: it holds good until detach() or the end of the object.
    const bpf_prog *prog() const { return prog_; }

private:
    bpf_prog *prog_;
    u32 attach_;
};

} // namespace

// The context is three words: access in the upper and type in the lower half of the first, then
// major, then minor. The mask 0xffff keeps the type. The three jumps, at instructions 4, 5 and 6
// with offsets 4, 3 and 2, all land on instruction 9, which returns 1; falling through all of them
// returns 0.
KTEST(bpf_cgroup, device_program_denies_one_node)
{
    // Deny character device 1:3 (/dev/null), allow everything else.
    const bpf_insn code[] = {
        I(LDW, 2, 1, 0),           I(BPF_ALU | BPF_AND | BPF_K, 2, 0, 0, 0xffff), I(LDW, 3, 1, 4),
        I(LDW, 4, 1, 8),           I(JNEK, 2, 0, 4, 2), I(JNEK, 3, 0, 3, 1), I(JNEK, 4, 0, 2, 3),
        I(MOVK, 0, 0, 0, 0),       I(EXIT),             I(MOVK, 0, 0, 0, 1), I(EXIT),
    };
    // Taken before the attachment, this shows that the later -EPERM comes from the program.
    KT_EXPECT_EQ(devcgroup_check_permission(2, 1, 3, 4), 0);
    attached a(15, BPF_CGROUP_DEVICE, code, sizeof(code) / sizeof(code[0]));
    KT_EXPECT(a.ok());
    KT_EXPECT(cgroup_bpf_enabled());
    KT_EXPECT_EQ(devcgroup_check_permission(2, 1, 3, 4), -EPERM);
    // One field differs per check, first the minor (5 for 3) and then the type (1 for 2), so a
    // program that ignored either comparison would fail here.
    KT_EXPECT_EQ(devcgroup_check_permission(2, 1, 5, 4), 0);
    KT_EXPECT_EQ(devcgroup_check_permission(1, 1, 3, 4), 0);
    // Detached by hand rather than by the destructor, so that the result can be tested and the
    // next check can see the node allowed again.
    KT_EXPECT_EQ(a.detach(), 0);
    KT_EXPECT_EQ(devcgroup_check_permission(2, 1, 3, 4), 0);
}

KTEST(bpf_cgroup, device_programs_may_not_write_their_context)
{
    // Only the store through r1, the context pointer, is at fault; r2 is initialized and the
    // program ends properly with r0 = 1.
    const bpf_insn code[] = {I(MOVK, 2, 0, 0, 0), I(STW, 1, 2, 0), I(MOVK, 0, 0, 0, 1), I(EXIT)};
    KT_EXPECT(!load(15, BPF_CGROUP_DEVICE, code, 4));
}

KTEST(bpf_cgroup, egress_verdicts_and_congestion_bit)
{
    // A bare zeroed sock with no protocol behind it is enough for this hook, which is why it is
    // released with kfree and not through a socket call.
    sock *sk = static_cast<sock *>(kzalloc(sizeof(sock), GFP_KERNEL));
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_EXPECT(sk && skb);
    if (!sk || !skb) {
        kfree(sk);
        return;
    }
    // The reserve moves the data pointer first, then the network header is set to that new
    // position; in the other order the header would point 64 bytes before the data.
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    sk->sk_family = 2;
    // Bit 0 of the answer lets the packet pass and bit 1 reports congestion. So 1 gives 0 and 3
    // passes with 2, while 2 refuses with 1 and only 0, with neither bit, becomes -EPERM.
    struct {
        s32 answer;
        int ret;
    } rows[] = {{1, 0}, {0, -EPERM}, {3, 2}, {2, 1}};
    for (auto &r : rows) {
        const bpf_insn code[] = {I(MOVK, 0, 0, 0, r.answer), I(EXIT)};
        // Lives for one turn of the loop, so each row runs with just its own program attached.
        attached a(8, BPF_CGROUP_INET_EGRESS, code, 2);
        KT_EXPECT(a.ok());
        KT_EXPECT_EQ(__cgroup_bpf_run_filter_skb(sk, skb, BPF_CGROUP_INET_EGRESS), r.ret);
        // The packet came in without a socket and must leave that way, whatever the hook sets for
        // the program's run.
        KT_EXPECT(skb->sk == nullptr);
        // A local socket's packets pass without the programs.
        sk->sk_family = 1;
        // The row answering 0 is the telling one: the same program that has just given -EPERM must
        // not be consulted now.
        KT_EXPECT_EQ(__cgroup_bpf_run_filter_skb(sk, skb, BPF_CGROUP_INET_EGRESS), 0);
        // Restored so that the next row's program is consulted again.
        sk->sk_family = 2;
    }
    kfree_skb(skb);
    kfree(sk);
}

namespace {

char value_store[32];
// Never registered: the cases hand it straight to the filter. Its handler and value_store give the
// filter a current value to read.
const sysctl_entry value_entry = {
    .name = "bpftest", .data = value_store, .maxlen = sizeof(value_store), .mode = 0644,
    .child_table = nullptr, .proc_handler = proc_dostring, .poll_record = nullptr,
    .handler_arg1 = nullptr, .handler_arg2 = nullptr,
};

// Sets the new value to "test" and allows.
constexpr bpf_insn set_test[] = {
    I(MOVX, 6, 1),
    I(BPF_ST | BPF_MEM | BPF_W, 10, 0, -8, 0x74657374),
    I(MOVX, 1, 6),
    I(MOVX, 2, 10),
    I(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -8),
    I(MOVK, 3, 0, 0, 4),
    I(CALL, 0, 0, 0, 104),
    I(MOVK, 0, 0, 0, 1),
    I(EXIT),
};

} // namespace

// set_test stores 0x74657374 at r10 - 8, which big-endian memory holds as the bytes t, e, s, t,
// and passes helper 104 the context, that address and length 4. The context is saved in r6 first.
// The helper's result is ignored and r0 is set to 1, so the access is allowed even when the helper
// fails.
KTEST(bpf_cgroup, sysctl_program_rewrites_writes_only)
{
    // Four bytes, so the terminator is copied with "old".
    memcpy(value_store, "old", 4);
    attached a(23, BPF_CGROUP_SYSCTL, set_test, sizeof(set_test) / sizeof(set_test[0]));
    KT_EXPECT(a.ok());
    char *buf = static_cast<char *>(kzalloc(16, GFP_KERNEL));
    memcpy(buf, "hello", 5);
    size_t count = 5;
    loff_t pos = 0;
    // The third argument, 1, marks a write. Buffer and count go by address because the filter may
    // replace both: "hello" with count 5 comes back as "test" with count 4.
    KT_EXPECT_EQ(cgroup_bpf_run_sysctl_filter(nullptr, &value_entry, 1, &buf, &count, &pos, BPF_CGROUP_SYSCTL), 0);
    KT_EXPECT_EQ(count, 4u);
    KT_EXPECT(memcmp(buf, "test", 4) == 0);
    // Frees whatever buffer the filter left in buf, which need not be the one allocated above.
    kfree(buf);
    // On a read the helper fails and nothing is replaced.
    buf = static_cast<char *>(kzalloc(16, GFP_KERNEL));
    // Kept to compare addresses, since equal contents alone would not show that the buffer was
    // left in place.
    char *before = buf;
    count = 16;
    KT_EXPECT_EQ(cgroup_bpf_run_sysctl_filter(nullptr, &value_entry, 0, &buf, &count, &pos, BPF_CGROUP_SYSCTL), 0);
    KT_EXPECT(buf == before);
    KT_EXPECT_EQ(count, 16u);
    kfree(buf);
}

// The position is a 64-bit field and memory is big-endian, so a plain byte load at its start would
// give the highest byte, 0 for both positions here. The program must see the lowest instead: 0x34
// of 0x1234 is allowed, 0x12 of 0x3412 takes the jump to r0 = 0 and ends in -EPERM.
KTEST(bpf_cgroup, sysctl_position_byte_read_is_the_lowest)
{
    // Allow only when the 1-byte read of the position gives 0x34.
    const bpf_insn code[] = {I(LDB, 2, 1, 4), I(MOVK, 0, 0, 0, 1), I(JNEK, 2, 0, 1, 0x34), I(EXIT),
                             I(MOVK, 0, 0, 0, 0), I(EXIT)};
    attached a(23, BPF_CGROUP_SYSCTL, code, 6);
    KT_EXPECT(a.ok());
    char *buf = nullptr;
    size_t count = 0;
    loff_t pos = 0x1234;
    KT_EXPECT_EQ(cgroup_bpf_run_sysctl_filter(nullptr, &value_entry, 0, &buf, &count, &pos, BPF_CGROUP_SYSCTL), 0);
    pos = 0x3412;
    KT_EXPECT_EQ(cgroup_bpf_run_sysctl_filter(nullptr, &value_entry, 0, &buf, &count, &pos, BPF_CGROUP_SYSCTL),
                 -EPERM);
}

KTEST(bpf_cgroup, sysctl_helpers_name_and_value_rules)
{
    const sysctl_entry *entry = nullptr;
    // A successful lookup holds the header until sysctl_header_leave, and entry is valid with it.
    // The early return below needs no leave, as nothing was obtained.
    sysctl_table_header *head = sysctl_path_lookup("kernel/hostname", &entry);
    KT_EXPECT(!IS_ERR_OR_NULL(head));
    if (IS_ERR_OR_NULL(head))
        return;
    sysctl_hook_ctx ctx = {};
    ctx.head = head;
    ctx.table = entry;
    char name[32];
    // The length leaves out the terminator: 6 for "kernel", 1 for the slash and 8 for "hostname"
    // make 15.
    KT_EXPECT_EQ(bpf_sysctl_get_name(&ctx, name, sizeof(name), 0), 15);
    KT_EXPECT_STREQ(name, "kernel/hostname");
    // Eight bytes hold seven characters and the terminator, so the cut name ends right after the
    // slash.
    KT_EXPECT_EQ(bpf_sysctl_get_name(&ctx, name, 8, 0), -E2BIG);
    KT_EXPECT_STREQ(name, "kernel/");
    // Without a header the directory part can't be found. Flag 1 asks for the last component only,
    // which the table entry supplies, while flag 0 needs the whole path and fails.
    ctx.head = nullptr;
    KT_EXPECT_EQ(bpf_sysctl_get_name(&ctx, name, sizeof(name), 1), 8);
    KT_EXPECT_STREQ(name, "hostname");
    KT_EXPECT_EQ(bpf_sysctl_get_name(&ctx, name, sizeof(name), 0), -EINVAL);
    // Uses the saved head, because ctx.head has been cleared by now.
    sysctl_header_leave(head);

    // Copy rule: exactly as long as the value is one short and terminated.
    char cur[] = "abcd";
    ctx.cur_val = cur;
    // The length excludes the terminator, so "abcd" needs a buffer of five bytes to fit whole.
    ctx.cur_len = 4;
    char out[8];
    // Filled with a non-zero byte so that a missing terminator or a tail left unwritten would show
    // up.
    memset(out, 'x', sizeof(out));
    KT_EXPECT_EQ(bpf_sysctl_get_current_value(&ctx, out, 4), -E2BIG);
    KT_EXPECT_STREQ(out, "abc");
    // A buffer with room to spare is zero-filled to its end: the x bytes that the short copy left
    // in out[4] to out[7] must be gone.
    KT_EXPECT_EQ(bpf_sysctl_get_current_value(&ctx, out, 8), 4);
    KT_EXPECT(memcmp(out, "abcd\0\0\0\0", 8) == 0);
    KT_EXPECT_EQ(bpf_sysctl_get_current_value(&ctx, out, 0), -E2BIG);
    // This context describes no write, so there is no new value to get or set. The failed get
    // still clears the buffer, whose first byte was 'a' until now.
    KT_EXPECT_EQ(bpf_sysctl_get_new_value(&ctx, out, 8), -EINVAL);
    KT_EXPECT_EQ(out[0], 0);
    KT_EXPECT_EQ(bpf_sysctl_set_new_value(&ctx, "x", 1), -EINVAL);
}

KTEST(bpf_cgroup, sockopt_programs_length_and_return_value)
{
    socket *so = nullptr;
    // The sockopt hooks are given so->sk, so this case takes a real socket instead of a zeroed
    // sock.
    KT_EXPECT_EQ(sock_create_kern(&init_net, 2, 2, 0, &so), 0);
    if (!so)
        return;
    // One page with two views: m.user(n) is the address handed to the hooks and m.kernel(n) is
    // where the test reaches the same byte.
    ktest_user_page m;
    {
        // setsockopt: length -1 skips the protocol's handler.
        const bpf_insn code[] = {I(MOVK, 2, 0, 0, -1), I(STW, 1, 2, 32), I(MOVK, 0, 0, 0, 1), I(EXIT)};
        attached a(25, BPF_CGROUP_SETSOCKOPT, code, 4);
        KT_EXPECT(a.ok());
        // Passed by address because the program may change them; here it stores -1 in the length,
        // at context offset 32.
        int level = 1, name = 2, len = 4;
        char *kval = nullptr;
        // The result 1, neither success nor an error, tells the caller to skip the handler. No
        // value is left to pass on, so kval stays null.
        KT_EXPECT_EQ(cgroup_bpf_run_setsockopt_filter(so->sk, &level, &name, m.user(0), &len, &kval), 1);
        KT_EXPECT(kval == nullptr);
    }
    {
        // getsockopt: an error other than the kernel's is refused.
        const bpf_insn code[] = {I(MOVK, 2, 0, 0, -5), I(STW, 1, 2, 36), I(MOVK, 0, 0, 0, 1), I(EXIT)};
        attached a(25, BPF_CGROUP_GETSOCKOPT, code, 4);
        KT_EXPECT(a.ok());
        const int four = 4;
        // The option length is itself read from user memory, so it is placed at offset 64, clear
        // of the value at offset 0.
        memcpy(m.kernel(64), &four, 4);
        // The last argument is the kernel's own result. The program writes -5 at context offset
        // 36: against 0 that is an invented error and becomes -EFAULT, against -5 it changes
        // nothing.
        KT_EXPECT_EQ(cgroup_bpf_run_getsockopt_filter(so->sk, 1, 2, m.user(0),
                                                      reinterpret_cast<int __user *>(m.user(64)), 4, 0),
                     -EFAULT);
        // The kernel's own error may stand.
        KT_EXPECT_EQ(cgroup_bpf_run_getsockopt_filter(so->sk, 1, 2, m.user(0),
                                                      reinterpret_cast<int __user *>(m.user(64)), 4, -5),
                     -5);
    }
    {
        // A getsockopt program may not write the level; a setsockopt
        // program may not read the return value.
        const bpf_insn wr_level[] = {I(MOVK, 2, 0, 0, 1), I(STW, 1, 2, 24), I(MOVK, 0, 0, 0, 1), I(EXIT)};
        KT_EXPECT(!load(25, BPF_CGROUP_GETSOCKOPT, wr_level, 4));
        const bpf_insn rd_ret[] = {I(LDW, 2, 1, 36), I(MOVK, 0, 0, 0, 1), I(EXIT)};
        KT_EXPECT(!load(25, BPF_CGROUP_SETSOCKOPT, rd_ret, 3));
    }
    sock_release(so);
}

KTEST(bpf_cgroup, address_programs_run_at_bind_and_connect)
{
    // Ports sit in the context and in socket addresses in network order, so the immediates are
    // converted in advance and the programs compare and store them unchanged.
    constexpr s32 denied = cpu_to_be16(9), moved = cpu_to_be16(40001), chosen = cpu_to_be16(40002);
    constexpr u8 STH = BPF_ST | BPF_MEM | BPF_H, STWK = BPF_ST | BPF_MEM | BPF_W, JEQK = BPF_JMP | BPF_JEQ | BPF_K;
    // Bind: port 9 is refused, any other port becomes 40001.
    const bpf_insn bind_code[] = {
        I(LDW, 2, 1, 24),     I(JNEK, 2, 0, 2, denied), I(MOVK, 0, 0, 0, 0), I(EXIT),
        I(MOVK, 2, 0, 0, moved), I(STW, 1, 2, 24),      I(MOVK, 0, 0, 0, 1), I(EXIT),
    };
    // Connect: the program binds the socket to port 40002 itself.
    const bpf_insn connect_code[] = {
        I(STH, 10, 0, -16, 2),  I(STH, 10, 0, -14, chosen), I(STWK, 10, 0, -12, 0), I(STWK, 10, 0, -8, 0),
        I(STWK, 10, 0, -4, 0),  I(MOVX, 2, 10),             I(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -16),
        I(MOVK, 3, 0, 0, 16),   I(CALL, 0, 0, 0, 64),       I(MOVK, 6, 0, 0, 1),
        I(JEQK, 0, 0, 1, 0),    I(MOVK, 6, 0, 0, 0),        I(MOVX, 0, 6), I(EXIT),
    };
    socket *a = nullptr, *b = nullptr, *c = nullptr;
    KT_EXPECT_EQ(sock_create_kern(&init_net, 2, 2, 0, &a), 0);
    KT_EXPECT_EQ(sock_create_kern(&init_net, 2, 2, 0, &b), 0);
    KT_EXPECT_EQ(sock_create_kern(&init_net, 2, 2, 0, &c), 0);
    if (!a || !b || !c)
        return;
    {
        // For port 5000 the jump at instruction 1 skips the refusal and the new port is written
        // back to the context; port 9 falls through to r0 = 0.
        attached bp(18, BPF_CGROUP_INET4_BIND, bind_code, sizeof(bind_code) / sizeof(bind_code[0]));
        KT_EXPECT(bp.ok());
        sockaddr_in addr = {};
        addr.sin_family = 2;
        addr.sin_port = cpu_to_be16(5000);
        KT_EXPECT_EQ(kernel_bind(a, &addr, sizeof addr), 0);
        // skc_num is in host order, hence the plain 40001.
        KT_EXPECT_EQ(a->sk->skc_num, 40001);
        addr.sin_port = cpu_to_be16(9);
        KT_EXPECT_EQ(kernel_bind(b, &addr, sizeof addr), -EPERM);
        // The refusal comes before any port is taken, so the socket stays unbound.
        KT_EXPECT_EQ(b->sk->skc_num, 0);
    }
    {
        // The bind helper is offered to connect programs only.
        KT_EXPECT(!load(18, BPF_CGROUP_INET4_BIND, connect_code, sizeof(connect_code) / sizeof(connect_code[0])));
        // The program builds a 16-byte address at r10 - 16: family, port 40002, then zeros for the
        // address and padding. It returns 1 only if helper 64 returned 0, so a failed bind would
        // show up as -EPERM from the connect.
        attached cp(18, BPF_CGROUP_INET4_CONNECT, connect_code, sizeof(connect_code) / sizeof(connect_code[0]));
        KT_EXPECT(cp.ok());
        sockaddr_in peer = {};
        peer.sin_family = 2;
        peer.sin_port = cpu_to_be16(7);
        peer.sin_addr.s_addr = cpu_to_be32(0x7f000001);
        // Any other outcome is accepted, since only the program's verdict is under test.
        KT_EXPECT(kernel_connect(c, &peer, sizeof peer, 0) != -EPERM);
        KT_EXPECT_EQ(c->sk->skc_num, 40002);
    }
    sock_release(a);
    sock_release(b);
    sock_release(c);
}

namespace {

// The smallest of 16 timed calls.
template <typename F> unsigned long best_of_16(F &&op)
{
    // Starts at the largest value so that the first sample replaces it. The minimum is used
    // because interruptions and cold caches only ever lengthen a call.
    unsigned long best = ~0ul;
    for (int i = 0; i < 16; i++) {
        const unsigned long t = ktest::tb();
        op();
        const unsigned long d = ktest::tb() - t;
        if (d < best)
            best = d;
    }
    return ktest::per_op(best, 1);
}

// Clamped at zero: the operands are unsigned, and noise that made 3 - 5 would otherwise print as a
// huge number.
unsigned long less(unsigned long a, unsigned long b) { return a > b ? a - b : 0; }

} // namespace

KTEST(bpf_cgroup, bench_hooks)
{
    // The gate every call site tests, nothing attached anywhere: 1,000
    // passes less an empty loop's.
    KT_ASSERT(!cgroup_bpf_enabled());
    constexpr unsigned N = 1000;
    unsigned hits = 0;
    // Both loops carry the same empty asm, which stops the compiler from dropping them and makes
    // it read memory afresh on each pass, so their difference is the gate alone.
    unsigned long t = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        asm volatile("" ::: "memory");
    const unsigned long empty = ktest::tb() - t;
    t = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        if (cgroup_bpf_enabled())
            hits++;
        asm volatile("" ::: "memory");
    }
    const unsigned long gate = ktest::tb() - t;
    KT_EXPECT_EQ(hits, 0u);

    sock *sk = static_cast<sock *>(kzalloc(sizeof(sock), GFP_KERNEL));
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT(sk && skb);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    sk->sk_family = 2;
    const bpf_insn allow[] = {I(MOVK, 0, 0, 0, 1), I(EXIT)};
    unsigned long egress = 0, egress_prog = 0, device = 0, device_prog = 0;
    // Starting at -1 proves that the timed lambdas really stored a result, since both calls should
    // give 0.
    int hook_ret = -1, check_ret = -1;
    u32 egress_answer = 0, device_answer = 0;
    {
        attached a(8, BPF_CGROUP_INET_EGRESS, allow, 2);
        KT_ASSERT(a.ok());
        // The hook and the bare program are timed under the same attachment, so subtracting one
        // from the other leaves the hook's own cost.
        egress = best_of_16([&] { hook_ret = __cgroup_bpf_run_filter_skb(sk, skb, BPF_CGROUP_INET_EGRESS); });
        egress_prog = best_of_16([&] { egress_answer = bpf_prog_run(a.prog(), skb); });
    }
    {
        attached d(15, BPF_CGROUP_DEVICE, allow, 2);
        KT_ASSERT(d.ok());
        device = best_of_16([&] { check_ret = devcgroup_check_permission(2, 1, 3, 4); });
        // Matches what the check above asks for: access 4 in the upper half, type 2 in the lower,
        // then major 1 and minor 3.
        const cgroup_dev_ctx ctx = {(4u << 16) | 2u, 1, 3};
        device_prog = best_of_16([&] { device_answer = bpf_prog_run(d.prog(), &ctx); });
    }
    KT_EXPECT_EQ(hook_ret, 0);
    KT_EXPECT_EQ(check_ret, 0);
    KT_EXPECT_EQ(egress_answer, 1u);
    KT_EXPECT_EQ(device_answer, 1u);
    kfree_skb(skb);
    kfree(sk);
    // The gate figure is multiplied by 5 before the divisions to limit rounding: a difference of
    // 4,000 ticks prints as 4000 * 5 / 2 / 1000 = 10, while 399 ticks round down to 0.
    printk("bench: bpf_cgroup: egress hook less its two-instruction program %lu instructions (program %lu), "
           "device check on an open less the program %lu (program %lu), gate with nothing attached %lu\n",
           less(egress, egress_prog), egress_prog, less(device, device_prog), device_prog,
           less(gate, empty) * 5 / 2 / N);
}
