// The networking program types: which context accesses each type's check
// accepts, programs verified and rewritten onto the packet and XDP buffers
// and run by the interpreter, the unclone prologue on shared packets, and
// the helper list that makes the verifier forget packet pointers.
#include <sys/mman.h>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "skb_test.h"
#include "../bpf/verifier_fixture.h"
#include <net/filter_bpf.h>
#include <net/filter_progtypes.h>
#include <net/xdp.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/netdevice.h>
#include <morvu/cgroup_bpf.h>
#include <net/sock.h>
#include <net/filter_sk_lookup.h>
#include <net/flow_dissector_bpf.h>
#include <net/filter_reuseport.h>
#include <uapi/in.h>
#include <uapi/in6.h>

using namespace vtest;

namespace {

// Checks the networking program types along two paths. The first asks a type's operations table
// directly whether a context access or helper is allowed. The second builds a small program,
// passes it through the verifier by load(), which hands back the rewritten instructions, and gives
// those to run() with the kernel-side object they now address. The result comes back in register 0
// or as a change to that object. The capability flag and the allocation-failure switch are global,
// so code that changes them puts them back before going on. Tests that allocate packet buffers
// free them at the end, in most cases just before the leak check.
struct ProgTypeTest : skb_env {};

// The table has no slot for type 0, so type 3 is found at index 2. Passing 0 would wrap the
// unsigned index and read far outside the table.
const bpf_verifier_operations *ops_of(u32 type) { return bpf_verifier_ops_by_type[type - 1]; }

// Here src is the base register and dst receives the value. A size other than 1, 2 or 8 falls
// through to the four-byte form, so a mistaken size such as 3 would not be reported but would load
// a word.
bpf_insn ldx(int size, unsigned dst, unsigned src, s16 off)
{
    const u8 sz = size == 1 ? BPF_B : size == 2 ? BPF_H : size == 8 ? BPF_DW : BPF_W;
    return op(BPF_LDX | BPF_MEM | sz, dst, src, off);
}
// The roles are the reverse of ldx: dst is the base register that off is added to, and src holds
// the value to store. stx(4, 1, 2, off) therefore writes register 2 into the context held in
// register 1.
bpf_insn stx(int size, unsigned dst, unsigned src, s16 off)
{
    const u8 sz = size == 1 ? BPF_B : size == 2 ? BPF_H : size == 8 ? BPF_DW : BPF_W;
    return op(BPF_STX | BPF_MEM | sz, dst, src, off);
}
// The helper number travels in the immediate. The caller must have put the arguments in registers
// 1 to 5 beforehand; the helper's result appears in register 0, and registers 1 to 5 cannot be
// used afterwards without being set again.
bpf_insn call(s32 n) { return op(BPF_JMP | BPF_CALL, 0, 0, 0, n); }

// Loads p as a program of type, keeping the rewritten instructions.
struct loaded {
    // Zero when the verifier accepted the program, otherwise a negative error. Callers test it
    // before passing insns to run(), because after a refusal the instructions are not fit to
    // execute.
    int err;
    std::string log;
    prog insns;
};
loaded load(const prog &p, u32 type, bool priv = true, u32 attach = 0)
{
    prog_buf pb(p, type, attach);
    // The 64 KiB buffer starts zeroed, so reading it back as a C string gives an empty string if
    // the verifier wrote nothing.
    std::vector<char> log(1 << 16, 0);
    load_attr la;
    la.put32(BPF_ATTR_LOG_LEVEL, 1);
    la.put32(BPF_ATTR_LOG_SIZE, (u32)log.size());
    la.put64(BPF_ATTR_LOG_BUF, (u64)(uintptr_t)log.data());
    // The flag is global, so it is lowered just for the verifier call and raised again right after
    // it. Leaving it false would make later loads run as unprivileged and fail for the wrong
    // reason.
    seam_capable = priv;
    // The verifier takes the address of a program pointer, hence the local copy. The instructions
    // are read back from pb, which must outlive the call.
    bpf_prog *bp = pb.get();
    const int err = bpf_verify_program(&bp, &la.a, nullptr);
    seam_capable = true;
    return {err, std::string(log.data()), pb.insns()};
}

u64 run(const prog &insns, const void *ctx)
{
    // The context becomes register 1, where programs expect it, and the other four argument
    // registers start at 0. ctx has to be the kernel's own object, such as a skbuff or xdp_buffer,
    // because verification has already turned the view offsets into offsets of that object.
    return bpf_interp_entries_args[BPF_INTERP_ENTRIES - 1]((u64)(uintptr_t)ctx, 0, 0, 0, 0, insns.data());
}

TEST_F(ProgTypeTest, context_access_rules_by_type)
{
    constexpr u32 SF = 1, TC = 3, CG = 8, LWT = 11;
    constexpr int R = BPF_ACCESS_READ, W = BPF_ACCESS_WRITE;
    // Each row is one access and the answer wanted. Reading eight bytes at control-word offset 8
    // passes, while the same read at 16 would cover bytes 16 to 23 and is refused. A two-byte read
    // of the hash passes at offset 2 but not at 1, where it would straddle the halves.
    struct row {
        u32 type;
        int off, size, kind;
        bool priv, ok;
        // Compared only for accepted accesses; the 0 in refused rows is a filler.
        u32 reg_type;
    } rows[] = {
        {SF, SKB_CTX_DATA, 4, R, true, false, 0},
        {TC, SKB_CTX_DATA, 4, R, true, true, RT_PKT},
        {TC, SKB_CTX_DATA_END, 4, R, true, true, RT_PKT_END},
        {TC, SKB_CTX_DATA_META, 4, R, true, true, RT_PKT_META},
        {LWT, SKB_CTX_DATA_META, 4, R, true, false, 0},
        {TC, SKB_CTX_DATA, 8, R, true, false, 0},
        {TC, SKB_CTX_DATA, 4, W, true, false, 0},
        {CG, SKB_CTX_DATA, 4, R, true, true, RT_PKT},
        {CG, SKB_CTX_DATA, 4, R, false, false, 0},
        {CG, SKB_CTX_TSTAMP, 8, W, false, false, 0},
        {CG, SKB_CTX_TSTAMP, 8, W, true, true, RT_SCALAR},
        {CG, SKB_CTX_TSTAMP, 4, R, true, false, 0},
        {CG, SKB_CTX_MARK, 4, W, false, true, RT_SCALAR},
        {SF, SKB_CTX_MARK, 4, W, true, false, 0},
        {SF, SKB_CTX_MARK, 4, R, true, true, RT_SCALAR},
        {SF, SKB_CTX_CB + 3, 1, W, true, true, RT_SCALAR},
        {SF, SKB_CTX_CB + 8, 8, R, true, true, RT_SCALAR},
        {SF, SKB_CTX_CB + 16, 8, R, true, false, 0},
        {SF, SKB_CTX_HASH + 2, 2, R, true, true, RT_SCALAR},
        {SF, SKB_CTX_HASH + 1, 2, R, true, false, 0},
        {SF, SKB_CTX_HASH + 2, 2, W, true, false, 0},
        {TC, SKB_CTX_MARK + 2, 2, W, true, false, 0},
        {SF, SKB_CTX_TC_CLASSID, 4, R, true, false, 0},
        {TC, SKB_CTX_TC_CLASSID, 4, W, true, true, RT_SCALAR},
        {TC, SKB_CTX_TC_INDEX, 4, W, true, true, RT_SCALAR},
        {CG, SKB_CTX_TC_INDEX, 4, W, true, false, 0},
        {SF, SKB_CTX_FAMILY, 4, R, true, false, 0},
        {CG, SKB_CTX_FAMILY, 4, R, true, true, RT_SCALAR},
        {CG, SKB_CTX_REMOTE_IP6 + 4, 4, R, true, true, RT_SCALAR},
        {CG, SKB_CTX_REMOTE_IP6 + 4, 2, R, true, false, 0},
        {TC, SKB_CTX_FLOW_KEYS, 8, R, true, false, 0},
        {TC, SKB_CTX_WIRE_LEN, 4, R, true, true, RT_SCALAR},
        {TC, SKB_CTX_WIRE_LEN, 4, W, true, false, 0},
        {CG, SKB_CTX_WIRE_LEN, 4, R, true, false, 0},
        {SF, SKB_CTX_SK, 8, R, true, true, RT_SOCK_COMMON_OR_NULL},
        {SF, SKB_CTX_SK, 4, R, true, false, 0},
        {SF, SKB_CTX_GSO_SIZE + 4, 4, R, true, false, 0},
        {SF, 184, 4, R, true, false, 0},
        {SF, -4, 4, R, true, false, 0},
    };
    for (const row &r : rows) {
        // The one-instruction program is never run. It is there because the check takes a program
        // as an argument and may look at its type.
        prog_buf pb({exit_()}, r.type);
        // Set afresh for each row so that a pointer type left by an earlier access cannot satisfy
        // a later one. It starts as a scalar, which means a check may accept a plain field without
        // touching it.
        bpf_ctx_access_info info = {RT_SCALAR, 0, 0, nullptr};
        // Privilege alone can decide a row: reading the data pointer from type 8 passes with it
        // and fails without, and so does the eight-byte timestamp store. The mark store in the
        // same type passes without it.
        seam_capable = r.priv;
        const bool ok = ops_of(r.type)->is_valid_access(r.off, r.size, r.kind, pb.get(), &info);
        seam_capable = true;
        EXPECT_EQ(ok, r.ok) << "type " << r.type << " off " << r.off << " size " << r.size << " kind " << r.kind;
        if (ok && r.ok) {
            EXPECT_EQ(info.reg_type, r.reg_type) << "off " << r.off;
        }
    }
}

TEST_F(ProgTypeTest, xdp_context_is_read_only_and_has_no_egress_device)
{
    // The two programs differ only in attach type, 0 against 33. Both are refused the egress index
    // below, so the attach type does not open that field.
    prog_buf plain({exit_()}, BPF_PROG_TYPE_XDP), devmap({exit_()}, BPF_PROG_TYPE_XDP, 33);
    const bpf_verifier_operations *ops = ops_of(BPF_PROG_TYPE_XDP);
    bpf_ctx_access_info info = {RT_SCALAR, 0, 0, nullptr};
    EXPECT_TRUE(ops->is_valid_access(XDP_CTX_DATA, 4, BPF_ACCESS_READ, plain.get(), &info));
    EXPECT_EQ(info.reg_type, RT_PKT);
    EXPECT_FALSE(ops->is_valid_access(XDP_CTX_DATA, 4, BPF_ACCESS_WRITE, plain.get(), &info));
    // Two bytes of a four-byte field are refused here, whereas the packet context accepts some
    // narrow reads.
    EXPECT_FALSE(ops->is_valid_access(XDP_CTX_RX_QUEUE_INDEX, 2, BPF_ACCESS_READ, plain.get(), &info));
    EXPECT_FALSE(ops->is_valid_access(XDP_CTX_EGRESS_IFINDEX, 4, BPF_ACCESS_READ, plain.get(), &info));
    EXPECT_FALSE(ops->is_valid_access(XDP_CTX_EGRESS_IFINDEX, 4, BPF_ACCESS_READ, devmap.get(), &info));
    // The offset equals the size of the view, so this is the first position past its end.
    EXPECT_FALSE(ops->is_valid_access(XDP_CTX_SIZE, 4, BPF_ACCESS_READ, plain.get(), &info));
}

TEST_F(ProgTypeTest, verified_reads_see_the_packet_buffer)
{
    // Zeroed raw bytes stand in for a device, since the programs need nothing from it but the
    // interface index. The vector has to outlive the buffer's use of dev.
    std::vector<u8> devraw(sizeof(net_device), 0);
    auto *dev = reinterpret_cast<net_device *>(devraw.data());
    dev->ifindex = 7;
    skbuff *skb = linear(60, 32);
    // Four different bytes let a narrow read show exactly which part it fetched. On this
    // big-endian layout offset 0 holds 0x11, so two bytes at offset 0 give 0x1122, two at offset 2
    // give 0x3344, and one at offset 3 gives 0x44.
    skb->mark = 0x11223344;
    skb->priority = 6;
    skb->hash = 0xaabbccdd;
    skb->pkttype = 3;
    skb->vlan_tag_present = 1;
    skb->vlan_tci = 0x0123;
    skb->protocol = cpu_to_be16(0x0800);
    skb->queue_index = 9;
    skb->iif = 4;
    skb->tstamp = 0x0102030405060708ULL;
    skb_sinfo(skb)->gso_segs = 3;
    skb_sinfo(skb)->gso_size = 1400;
    // Chosen to differ from the buffer's own length of 60, so a wire-length read that fell back to
    // the ordinary length would be noticed.
    bpf_skb_cb_of(skb)->pkt_len = 77;
    bpf_skb_cb_of(skb)->data[4] = 0x5a;
    // The interface index row wants 0 while the buffer has no device, so the rewritten load has to
    // test the pointer before following it. The protocol row wants the stored big-endian value
    // unchanged.
    struct row {
        u32 type;
        int off, size;
        u64 want;
    } rows[] = {
        {1, SKB_CTX_LEN, 4, 60},
        {1, SKB_CTX_MARK, 4, 0x11223344},
        {1, SKB_CTX_MARK + 2, 2, 0x3344},
        {1, SKB_CTX_MARK, 2, 0x1122},
        {1, SKB_CTX_MARK + 3, 1, 0x44},
        {1, SKB_CTX_HASH + 2, 2, 0xccdd},
        {1, SKB_CTX_PKT_TYPE, 4, 3},
        {1, SKB_CTX_VLAN_PRESENT, 4, 1},
        {1, SKB_CTX_VLAN_TCI, 4, 0x0123},
        {1, SKB_CTX_PROTOCOL, 4, cpu_to_be16(0x0800)},
        {1, SKB_CTX_QUEUE_MAPPING, 4, 9},
        {1, SKB_CTX_PRIORITY, 4, 6},
        {1, SKB_CTX_INGRESS_IFINDEX, 4, 4},
        {1, SKB_CTX_IFINDEX, 4, 0},
        {1, SKB_CTX_CB + 4, 1, 0x5a},
        {1, SKB_CTX_GSO_SEGS, 4, 3},
        {1, SKB_CTX_GSO_SIZE, 4, 1400},
        {3, SKB_CTX_WIRE_LEN, 4, 77},
        {3, SKB_CTX_TSTAMP, 8, 0x0102030405060708ULL},
    };
    for (const row &r : rows) {
        // The field is loaded straight into register 0 and returned, which works because types 1
        // and 3 may return any value. Types limited to 0 or 1 need the comparison form used
        // further down.
        loaded l = load({ldx(r.size, 0, 1, (s16)r.off), exit_()}, r.type);
        ASSERT_EQ(l.err, 0) << r.off << " " << l.log;
        EXPECT_EQ(run(l.insns, skb), r.want) << "type " << r.type << " off " << r.off << " size " << r.size;
    }
    // Without a socket its fields read 0; control-group programs answer 0 or 1.
    loaded fam = load({ldx(4, 2, 1, SKB_CTX_FAMILY), mov64i(0, 1), jmpi(BPF_JEQ, 2, 0, 1), mov64i(0, 0), exit_()}, 8);
    ASSERT_EQ(fam.err, 0) << fam.log;
    // The family goes into register 2 while register 0 is preset to 1. If the family is 0, the
    // jump skips the instruction that clears register 0, so a result of 1 means the missing socket
    // was read as 0 rather than dereferenced.
    EXPECT_EQ(run(fam.insns, skb), 1u);
    // With a device the index comes through it.
    skb->dev = dev;
    for (u32 type : {1u, 3u}) {
        loaded l = load({ldx(4, 0, 1, SKB_CTX_IFINDEX), exit_()}, type);
        ASSERT_EQ(l.err, 0) << l.log;
        EXPECT_EQ(run(l.insns, skb), 7u);
    }
    // The device lives in a local vector, so it is detached before the buffer is freed.
    skb->dev = nullptr;
    kfree_skb(skb);
    expect_no_leaks();
}

// Cgroup socket programs read the socket itself through its 80-byte view;
// narrow reads pick big-endian bytes out of each view word.
TEST_F(ProgTypeTest, cgroup_socket_view_reads_and_writes_the_socket)
{
    std::vector<u8> raw(sizeof(sock), 0);
    auto *sk = reinterpret_cast<sock *>(raw.data());
    sk->sk_bound_dev_if = 3;
    sk->sk_family = 10;
    sk->sk_type = 2;
    sk->sk_protocol = 17;
    sk->sk_mark = 0x11223344;
    sk->sk_priority = 6;
    sk->skc_rcv_saddr = 0x0a000001;
    sk->skc_num = 4000;
    // The view shows this 16-bit port as the first half of a word. Four bytes therefore read
    // 0x1b590000, two bytes at offset 0 read 0x1b59, and one byte at offset 1 reads 0x59. The
    // second half holds no port, and the table of refusals rejects reads that start there.
    sk->skc_dport = 0x1b59;
    sk->skc_daddr = 0x0a000002;
    // One nonzero byte is placed in each address, inside the word that is read later: byte 7 in
    // the word at 4, byte 15 in the word at 12. The neighbouring words stay zero, so a load from
    // the wrong word cannot match.
    sk->sk_v6_rcv_saddr[7] = 0x42;
    sk->sk_v6_daddr[15] = 1;
    sk->sk_state = 7;
    // This 16-bit value is expected to read as 0xffffffff, not 0x0000ffff: the rewritten load has
    // to turn it into an all-ones word.
    sk->sk_rx_queue_mapping = 0xffff;
    constexpr u32 CREATE = 2, BIND4 = 12, BIND6 = 13;
    // Address words are the socket's bytes as the machine loads them.
    u32 dst6_last, src6_second;
    memcpy(&dst6_last, sk->sk_v6_daddr + 12, 4);
    memcpy(&src6_second, sk->sk_v6_rcv_saddr + 4, 4);
    // The 16-bit family appears as a full word with the bytes 0, 0, 0, 10. That is why one byte at
    // offset 3 and two bytes at offset 2 both read 10, while two bytes at offset 0 read 0.
    struct row {
        u32 attach;
        int off, size;
        u64 want;
    } rows[] = {
        {CREATE, SOCK_CTX_BOUND_DEV_IF, 4, 3},
        {CREATE, SOCK_CTX_FAMILY, 4, 10},
        {CREATE, SOCK_CTX_FAMILY + 3, 1, 10},
        {CREATE, SOCK_CTX_FAMILY + 2, 2, 10},
        {CREATE, SOCK_CTX_FAMILY, 2, 0},
        {CREATE, SOCK_CTX_TYPE, 4, 2},
        {CREATE, SOCK_CTX_PROTOCOL, 4, 17},
        {CREATE, SOCK_CTX_MARK, 4, 0x11223344},
        {CREATE, SOCK_CTX_MARK + 1, 1, 0x22},
        {CREATE, SOCK_CTX_PRIORITY, 4, 6},
        {CREATE, SOCK_CTX_DST_PORT, 4, 0x1b590000},
        {CREATE, SOCK_CTX_DST_PORT, 2, 0x1b59},
        {CREATE, SOCK_CTX_DST_PORT + 1, 1, 0x59},
        {CREATE, SOCK_CTX_DST_IP4, 4, 0x0a000002},
        {CREATE, SOCK_CTX_DST_IP6 + 12, 4, dst6_last},
        {CREATE, SOCK_CTX_STATE, 4, 7},
        {CREATE, SOCK_CTX_RX_QUEUE_MAPPING, 4, 0xffffffff},
        {BIND4, SOCK_CTX_SRC_IP4, 4, 0x0a000001},
        {BIND4, SOCK_CTX_SRC_PORT, 4, 4000},
        {BIND6, SOCK_CTX_SRC_IP6 + 4, 4, src6_second},
        {BIND6, SOCK_CTX_SRC_PORT + 2, 2, 4000},
    };
    // Socket programs answer 0 or 1: 1 when the field reads as wanted.
    for (const row &r : rows) {
        // The comparison is the 32-bit form on purpose. A 64-bit compare would sign-extend the
        // immediate, so 0xffffffff would become sixteen f digits and never equal the zero-extended
        // word in register 2. A mismatch jumps over the last move and leaves register 0 at 0.
        loaded l = load({ldx(r.size, 2, 1, (s16)r.off), mov64i(0, 0),
                         op(BPF_JMP32 | BPF_JNE | BPF_K, 2, 0, 1, (s32)(u32)r.want), mov64i(0, 1), exit_()},
                        9, true, r.attach);
        ASSERT_EQ(l.err, 0) << r.off << " " << l.log;
        EXPECT_EQ(run(l.insns, sk), 1u) << "attach " << r.attach << " off " << r.off << " size " << r.size;
    }
    // Creation may set the mark, priority and device; nothing else is written.
    loaded w = load({mov64i(2, 9), stx(4, 1, 2, SOCK_CTX_MARK), stx(4, 1, 2, SOCK_CTX_PRIORITY), mov64i(0, 1), exit_()},
                    9, true, CREATE);
    ASSERT_EQ(w.err, 0) << w.log;
    EXPECT_EQ(run(w.insns, sk), 1u);
    EXPECT_EQ(sk->sk_mark, 9u);
    EXPECT_EQ(sk->sk_priority, 9u);
    // The family was never stored to, so its old value shows that the two rewritten stores hit
    // just their own fields.
    EXPECT_EQ(sk->sk_family, 10);

    // The refusals come in several kinds: a field the attach type does not offer, such as the IPv6
    // source for a program attached at 12; a store to a read-only field; a store narrower than its
    // field; a read wider than its field; and offsets in the port's empty half or past the view.
    struct refused {
        u32 attach;
        int off, size, kind;
    } bad[] = {
        {BIND4, SOCK_CTX_MARK, 4, BPF_ACCESS_READ},      {CREATE, SOCK_CTX_SRC_IP4, 4, BPF_ACCESS_READ},
        {BIND6, SOCK_CTX_SRC_IP4, 4, BPF_ACCESS_READ},   {BIND4, SOCK_CTX_SRC_IP6, 4, BPF_ACCESS_READ},
        {CREATE, SOCK_CTX_SRC_PORT, 4, BPF_ACCESS_READ}, {CREATE, SOCK_CTX_FAMILY, 4, BPF_ACCESS_WRITE},
        {CREATE, SOCK_CTX_MARK, 2, BPF_ACCESS_WRITE},    {CREATE, SOCK_CTX_MARK, 8, BPF_ACCESS_READ},
        {CREATE, SOCK_CTX_DST_PORT + 2, 2, BPF_ACCESS_READ}, {CREATE, SOCK_CTX_DST_PORT + 3, 1, BPF_ACCESS_READ},
        {CREATE, SOCK_CTX_SIZE, 4, BPF_ACCESS_READ},     {CREATE, SOCK_CTX_TYPE + 1, 2, BPF_ACCESS_READ},
    };
    for (const refused &r : bad) {
        prog_buf pb({exit_()}, 9, r.attach);
        bpf_ctx_access_info info = {};
        EXPECT_FALSE(ops_of(9)->is_valid_access(r.off, r.size, r.kind, pb.get(), &info))
            << "attach " << r.attach << " off " << r.off << " size " << r.size << " kind " << r.kind;
    }
}

TEST_F(ProgTypeTest, verified_writes_reach_the_packet_buffer)
{
    skbuff *skb = linear(60);
    // A starting queue other than 0 makes an ignored store visible: the field must still be 2
    // after the program tries 0xffff.
    skb->queue_index = 2;
    const prog p = {
        mov64i(2, 0x77), stx(4, 1, 2, SKB_CTX_MARK),
        mov64i(2, 0x10), stx(4, 1, 2, SKB_CTX_TC_CLASSID),
        mov64i(2, 0xffff), stx(4, 1, 2, SKB_CTX_QUEUE_MAPPING),   // out of range: ignored
        mov64i(2, 0x33), stx(4, 1, 2, SKB_CTX_CB + 16),
        mov64i(0, 0), exit_(),
    };
    loaded l = load(p, BPF_PROG_TYPE_SCHED_CLS);
    ASSERT_EQ(l.err, 0) << l.log;
    EXPECT_EQ(run(l.insns, skb), 0u);
    EXPECT_EQ(skb->mark, 0x77u);
    EXPECT_EQ(bpf_skb_cb_of(skb)->tc_classid, 0x10);
    EXPECT_EQ(skb->queue_index, 2) << "0xffff is no queue";
    // The control data is a byte array, so the word is copied out rather than read through a cast
    // pointer.
    u32 w;
    memcpy(&w, bpf_skb_cb_of(skb)->data + 16, 4);
    EXPECT_EQ(w, 0x33u);

    // The counterpart of the ignored store: 5 is an acceptable queue number and must reach the
    // field.
    loaded q = load({mov64i(2, 5), stx(4, 1, 2, SKB_CTX_QUEUE_MAPPING), mov64i(0, 0), exit_()},
                    BPF_PROG_TYPE_SCHED_CLS);
    ASSERT_EQ(q.err, 0) << q.log;
    run(q.insns, skb);
    EXPECT_EQ(skb->queue_index, 5);

    EXPECT_EQ(load({mov64i(2, 5), stx(4, 1, 2, SKB_CTX_MARK), mov64i(0, 0), exit_()}, 1).err, -EACCES)
        << "socket filters only read mark";
    EXPECT_EQ(load({ldx(4, 0, 1, SKB_CTX_DATA), exit_()}, 1).err, -EACCES) << "nor see data";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(ProgTypeTest, socket_filters_get_zeroed_control_words_and_give_them_back)
{
    // r0 = cb[1]; cb[0] = 5
    const prog p = {ldx(4, 0, 1, SKB_CTX_CB + 4), mov64i(2, 5), stx(4, 1, 2, SKB_CTX_CB), exit_()};
    // This goes to the verifier directly rather than through load(), because the program object
    // itself is needed afterwards for its flag and its entry point.
    prog_buf pb(p, 1);
    load_attr la;
    bpf_prog *bp = pb.get();
    ASSERT_EQ(bpf_verify_program(&bp, &la.a, nullptr), 0);
    // Verification sets this bit because the program touches control words.
    EXPECT_TRUE(bp->prog_bits & BPF_PROG_CB_TOUCHED);
    // Verification is the only loading step taken here, so the entry point is filled in by hand.
    // It has to be set before the program is run through its own object.
    bp->run_entry = bpf_interp_entries[BPF_INTERP_ENTRIES - 1];
    skbuff *skb = linear(60);
    u8 before[SKB_CB_SIZE];
    // A recognisable pattern stands in for bytes another layer left behind. If the control words
    // were not cleared first, the program would return part of this pattern instead of 0.
    for (unsigned i = 0; i < SKB_CB_SIZE; i++)
        skb->control_block[i] = (u8)(0xc0 + i);
    memcpy(before, skb->control_block, sizeof before);
    EXPECT_EQ(bpf_prog_run_save_cb(bp, skb), 0u) << "the program saw zeroed words";
    // The comparison covers the program's own store as well: the 5 written to the first control
    // word must be gone once the old bytes are restored.
    EXPECT_EQ(memcmp(before, skb->control_block, sizeof before), 0) << "and the layer's bytes came back";
    kfree_skb(skb);
    expect_no_leaks();
}

// Writes byte 0 of the packet to 0xab after the bounds check.
prog direct_writer()
{
    // Registers 2 and 3 hold the start and end of the data, and register 4 is start plus 1. If
    // that passes the end, the jump skips the two instructions that do the store and the program
    // returns 0. The verifier accepts the one-byte store because of this comparison.
    return {
        ldx(4, 2, 1, SKB_CTX_DATA), ldx(4, 3, 1, SKB_CTX_DATA_END),
        mov64r(4, 2), alu64i(BPF_ADD, 4, 1),
        jmpr(BPF_JGT, 4, 3, 2),
        mov64i(5, 0xab), stx(1, 2, 5, 0),
        mov64i(0, 0), exit_(),
    };
}

TEST_F(ProgTypeTest, direct_writers_get_an_unshared_head_first)
{
    loaded l = load(direct_writer(), BPF_PROG_TYPE_SCHED_CLS);
    ASSERT_EQ(l.err, 0) << l.log;
    // The program has nine instructions and no call of its own, so the call found at index 5 was
    // inserted in front of it. This size check also keeps the indexing below in bounds.
    ASSERT_GE(l.insns.size(), 11u);
    EXPECT_EQ(l.insns[5].code, BPF_JMP | BPF_CALL) << "the pull call";
    EXPECT_EQ(l.insns[7].imm, (s32)TC_ACT_SHOT);

    skbuff *skb = linear(60);
    // The original's first byte is saved before cloning, because clone and original share one head
    // until the program's prologue separates them.
    const u8 first = skb->data[0];
    skbuff *clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(run(l.insns, clone), 0u);
    EXPECT_EQ(clone->data[0], 0xab);
    EXPECT_EQ(skb->data[0], first) << "the clone's pull gave it its own head";

    // Without a share the program writes in place.
    skbuff *own = linear(60);
    const u8 *head = own->head;
    EXPECT_EQ(run(l.insns, own), 0u);
    EXPECT_EQ(own->data[0], 0xab);
    EXPECT_EQ(own->head, head);

    // A failed pull ends the run with the drop verdict.
    skbuff *again = skb_clone(skb, GFP_KERNEL);
    seam_fail_allocations_after(0);
    EXPECT_EQ(run(l.insns, again), TC_ACT_SHOT);
    // Minus one turns the failures off again; the frees and the load that follow must run
    // normally.
    seam_fail_allocations_after(-1);
    kfree_skb(again);
    kfree_skb(clone);
    kfree_skb(own);
    kfree_skb(skb);
    expect_no_leaks();

    // Readers get no prologue.
    loaded r = load({ldx(4, 0, 1, SKB_CTX_LEN), exit_()}, BPF_PROG_TYPE_SCHED_CLS);
    ASSERT_EQ(r.err, 0);
    // The program went in with two instructions and comes out with two: the length read becomes a
    // single load and nothing is put in front.
    EXPECT_EQ(r.insns.size(), 2u);
}

TEST_F(ProgTypeTest, xdp_programs_read_their_buffer)
{
    std::vector<u8> devraw(sizeof(net_device), 0);
    auto *dev = reinterpret_cast<net_device *>(devraw.data());
    dev->ifindex = 3;
    xdp_rxq_info rxq = {};
    rxq.dev = dev;
    rxq.queue_index = 2;
    // The data starts 256 bytes into the block and ends at 356, which leaves 100 bytes of packet
    // and room on both sides for the helper to move the start.
    std::vector<u8> block(4096, 0);
    xdp_buffer xdp = {};
    xdp.data_hard_start = block.data();
    xdp.data = xdp.data_meta = block.data() + 256;
    xdp.data_end = xdp.data + 100;
    xdp.rxq = &rxq;
    xdp.frame_sz = 4096;
    const prog len = {ldx(4, 2, 1, XDP_CTX_DATA), ldx(4, 3, 1, XDP_CTX_DATA_END), alu64r(BPF_SUB, 3, 2),
                      mov64r(0, 3), exit_()};
    loaded l = load(len, BPF_PROG_TYPE_XDP);
    ASSERT_EQ(l.err, 0) << l.log;
    EXPECT_EQ(run(l.insns, &xdp), 100u);
    loaded i = load({ldx(4, 0, 1, XDP_CTX_INGRESS_IFINDEX), exit_()}, BPF_PROG_TYPE_XDP);
    ASSERT_EQ(i.err, 0) << i.log;
    // The interface index is not stored in the buffer itself; the rewritten load has to go through
    // the receive-queue record to its device.
    EXPECT_EQ(run(i.insns, &xdp), 3u);
    loaded q = load({ldx(4, 0, 1, XDP_CTX_RX_QUEUE_INDEX), exit_()}, BPF_PROG_TYPE_XDP);
    ASSERT_EQ(q.err, 0) << q.log;
    EXPECT_EQ(run(q.insns, &xdp), 2u);
    // Pulling 14 bytes off the head through the helper.
    loaded a = load({mov64i(2, 14), call(44), exit_()}, BPF_PROG_TYPE_XDP);
    ASSERT_EQ(a.err, 0) << a.log;
    EXPECT_EQ(run(a.insns, &xdp), 0u);
    // Register 1 still holds the context when the helper is called, and register 2 asks for a move
    // of 14. The start goes from 256 to 270 while the end stays at 356, leaving 86 bytes.
    EXPECT_EQ(xdp.data_end - xdp.data, 86);
}

TEST_F(ProgTypeTest, absolute_loads_run_in_filters_and_classifiers)
{
    skbuff *skb = linear(60);
    const u8 *d = skb->data;
    // Absolute loads return packet bytes converted from network order, so the expected values are
    // assembled with the highest byte first.
    const u32 want16 = (u32)d[12] << 8 | d[13];
    const u32 want32 = (u32)d[20] << 24 | (u32)d[21] << 16 | (u32)d[22] << 8 | d[23];
    // These loads take the packet implicitly from register 6, so each program first copies the
    // context there. In the indirect row, register 7 holds 16 and the immediate adds 4, giving
    // byte 20. In the last row offset 60 is one past a 60-byte packet, so the later move of 7
    // never runs.
    struct row {
        u32 type;
        prog p;
        u64 want;
    } rows[] = {
        {1, {mov64r(6, 1), op(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 12), exit_()}, want16},
        {3, {mov64r(6, 1), op(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 20), exit_()}, want32},
        {1, {mov64r(6, 1), mov64i(7, 16), op(BPF_LD | BPF_IND | BPF_B, 0, 7, 0, 4), exit_()}, d[20]},
        // Past the end the program stops with 0.
        {1, {mov64r(6, 1), op(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 60), mov64i(0, 7), exit_()}, 0},
    };
    for (const row &r : rows) {
        loaded l = load(r.p, r.type);
        ASSERT_EQ(l.err, 0) << l.log;
        EXPECT_EQ(run(l.insns, skb), r.want) << "type " << r.type;
    }
    EXPECT_NE(load({mov64r(6, 1), op(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 12), exit_()}, 6).err, 0)
        << "not in XDP programs";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(ProgTypeTest, helper_sets_and_the_packet_changers)
{
    // One program of type 1 serves the whole table: the type under test is chosen by the
    // operations table being asked, not by this program.
    prog_buf pb({exit_()}, 1);
    struct row {
        u32 type, id;
        bool offered, changes;
    } rows[] = {
        {1, 26, true, false},  {1, 9, false, false},  {1, 68, true, false}, {3, 9, true, true},
        {3, 10, true, true},   {3, 11, true, true},   {3, 26, true, false}, {3, 28, true, false},
        {3, 38, true, true},   {3, 39, true, true},   {3, 43, true, true},  {3, 18, true, true},
        {3, 23, true, false},  {3, 48, true, false},  {6, 44, true, true},  {6, 54, true, true},
        {6, 65, true, true},   {6, 26, false, false}, {8, 26, true, false}, {8, 9, false, false},
        {12, 9, true, true},   {11, 9, false, false}, {3, 1, true, false},
        {3, 31, true, true},   {3, 50, true, true},   {1, 31, false, false}, {3, 20, true, false},
        {3, 21, true, false},  {12, 30, true, false}, {11, 21, false, false}, {6, 100, true, false},
        {3, 110, true, false}, {1, 100, false, false},
        {3, 13, true, true},   {12, 13, true, true},  {11, 13, false, false}, {3, 17, true, false},
        {11, 24, true, false}, {11, 33, true, false}, {12, 40, true, false},  {1, 40, false, false},
        {3, 66, true, false},  {8, 79, true, false},  {8, 83, true, false},   {8, 97, true, false},
        {1, 97, false, false}, {12, 135, true, false}, {11, 135, false, false}, {3, 151, true, false},
        {3, 69, true, false},  {6, 69, true, false},  {1, 69, false, false},
        {9, 107, true, false}, {9, 46, true, false},  {9, 108, false, false},
    };
    for (const row &r : rows) {
        const bpf_helper_proto *p = ops_of(r.type)->get_func_proto(r.id, pb.get());
        EXPECT_EQ(p != nullptr, r.offered) << "type " << r.type << " helper " << r.id;
        // An offered prototype may have no function attached, so the question of whether it moves
        // the packet is asked only when there is one.
        if (p && p->func) {
            EXPECT_EQ(bpf_helper_changes_packet(p->func), r.changes) << "helper " << r.id;
        }
    }
    // A packet pointer is forgotten across a changing helper.
    const prog stale = {
        mov64r(6, 1), ldx(4, 2, 1, SKB_CTX_DATA), ldx(4, 3, 1, SKB_CTX_DATA_END),
        mov64r(4, 2), alu64i(BPF_ADD, 4, 1), jmpr(BPF_JGT, 4, 3, 6),
        mov64r(7, 2), mov64r(1, 6), mov64i(2, 0), call(39),
        ldx(1, 0, 7, 0), exit_(),
        mov64i(0, 0), exit_(),
    };
    // The data pointer is copied to register 7, which survives calls, so the later read can fail
    // only because the pointer was invalidated, not because the call clobbered its register. The
    // context is kept in register 6 for the helper's first argument.
    loaded l = load(stale, BPF_PROG_TYPE_SCHED_CLS);
    EXPECT_EQ(l.err, -EACCES);
    EXPECT_NE(l.log.find("R7 invalid mem access"), std::string::npos) << l.log;
    prog kept = stale;
    // Index 9 is the call. Changing that one instruction makes the program acceptable, which ties
    // the refusal to the helper and not to the bounds check or the read.
    kept[9] = call(34); // the hash does not move data
    EXPECT_EQ(load(kept, BPF_PROG_TYPE_SCHED_CLS).err, 0);
}

TEST_F(ProgTypeTest, head_pull_type_and_hash_helpers)
{
    skbuff *skb = linear(60, 8);
    // This asks for 16070 more bytes on a 60-byte packet, 16130 in total and one above 16129, so
    // it is refused. The next call is refused for its nonzero flags.
    EXPECT_EQ((s64)bpf_skb_change_head(skb, 16129 - 60 + 1, 0), -EINVAL);
    EXPECT_EQ((s64)bpf_skb_change_head(skb, 4, 1), -EINVAL);
    const u8 first = skb->data[0];
    EXPECT_EQ((s64)bpf_skb_change_head(skb, 20, 0), 0) << "headroom grown";
    EXPECT_EQ(skb->len, 80u);
    // The added bytes must read as zero rather than expose whatever was in the headroom, and the
    // old first byte moves to index 20.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(skb->data[i], 0);
    EXPECT_EQ(skb->data[20], first);
    EXPECT_EQ(skb_mac_header(skb), skb->data);

    EXPECT_EQ((s64)bpf_skb_change_type(skb, 4), -EINVAL);
    EXPECT_EQ((s64)bpf_skb_change_type(skb, 2), 0);
    EXPECT_EQ(skb->pkttype, 2);
    // The present type matters as well as the requested one: 0 is a valid target, yet the change
    // is refused when starting from 5.
    skb->pkttype = 5;
    EXPECT_EQ((s64)bpf_skb_change_type(skb, 0), -EINVAL) << "from a type above 3";

    EXPECT_EQ((s64)bpf_set_hash(skb, 0x1234), 0);
    EXPECT_EQ(bpf_get_hash_recalc(skb), 0x1234u) << "a stored hash is kept";
    EXPECT_EQ((s64)bpf_set_hash_invalid(skb), 0);
    EXPECT_EQ(skb->hash, 0u);

    // The packet has been 80 bytes long since the head was extended, so 81 is one more than it
    // holds.
    EXPECT_EQ((s64)bpf_skb_pull_data(skb, 81), -ENOMEM);
    EXPECT_EQ((s64)bpf_skb_pull_data(skb, 0), 0);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(ProgTypeTest, relative_loads_stay_in_the_head)
{
    skbuff *skb = linear(60);
    skb_reset_mac_header(skb);
    // The network header is placed 14 bytes after the link header. A last argument of 1 measures
    // from the network header and 0 from the link header, so offset 0 with 1 compares with byte
    // 14, and offset 2 with 0 compares with byte 2.
    skb->net_hdr = (u16)(skb->mac_hdr + 14);
    u8 out[4];
    EXPECT_EQ((s64)bpf_skb_load_bytes_relative(skb, 0, out, 4, 1), 0);
    EXPECT_EQ(memcmp(out, skb->data + 14, 4), 0);
    EXPECT_EQ((s64)bpf_skb_load_bytes_relative(skb, 2, out, 4, 0), 0);
    EXPECT_EQ(memcmp(out, skb->data + 2, 4), 0);
    // The filler makes the clearing visible: a failed load must zero the output instead of leaving
    // old bytes. The load below starts at 14 + 44 = 58 and needs bytes up to 62, but the head
    // holds 60.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ((s64)bpf_skb_load_bytes_relative(skb, 44, out, 4, 1), -EFAULT) << "past the head";
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ((s64)bpf_skb_load_bytes_relative(skb, 0, out, 4, 2), -EFAULT);
    EXPECT_EQ((s64)bpf_skb_load_bytes_relative(skb, 0x10000, out, 4, 1), -EFAULT);
    kfree_skb(skb);
    expect_no_leaks();
}

// ---- socket-address programs ----

constexpr u32 SA = BPF_PROG_TYPE_CGROUP_SOCK_ADDR;

TEST_F(ProgTypeTest, socket_address_fields_follow_the_attach_type)
{
    constexpr int R = BPF_ACCESS_READ, W = BPF_ACCESS_WRITE;
    constexpr u32 BIND4 = 8, BIND6 = 9, CONNECT4 = 10, SEND4 = 14, SEND6 = 15, GETPEER4 = 29;
    // Reads may be narrower than a field but stores may not: one byte of the IPv4 address can be
    // read, while a two-byte store is refused. An eight-byte store passes over the last half of
    // the IPv6 address, and one starting at offset 12 of the source address would end at 20, past
    // its 16 bytes.
    struct row {
        u32 attach;
        int off, size, kind;
        bool ok;
        u32 reg_type;
    } rows[] = {
        {BIND4, SOCK_ADDR_CTX_USER_IP4, 4, W, true, RT_SCALAR},
        {BIND4, SOCK_ADDR_CTX_USER_IP6, 4, W, false, 0},
        {BIND4, SOCK_ADDR_CTX_USER_IP6, 4, R, false, 0},
        {BIND6, SOCK_ADDR_CTX_USER_IP6 + 12, 4, W, true, RT_SCALAR},
        {BIND6, SOCK_ADDR_CTX_USER_IP6 + 8, 8, W, true, RT_SCALAR},
        {BIND6, SOCK_ADDR_CTX_USER_IP6 + 4, 8, W, false, 0},
        {BIND6, SOCK_ADDR_CTX_USER_IP6, 8, R, false, 0},
        {BIND6, SOCK_ADDR_CTX_USER_IP4, 4, R, false, 0},
        {GETPEER4, SOCK_ADDR_CTX_USER_IP4, 4, W, true, RT_SCALAR},
        {CONNECT4, SOCK_ADDR_CTX_USER_IP4 + 3, 1, R, true, RT_SCALAR},
        {CONNECT4, SOCK_ADDR_CTX_USER_IP4 + 2, 2, W, false, 0},
        {CONNECT4, SOCK_ADDR_CTX_USER_PORT, 4, W, true, RT_SCALAR},
        {BIND6, SOCK_ADDR_CTX_USER_PORT + 2, 2, R, true, RT_SCALAR},
        {CONNECT4, SOCK_ADDR_CTX_USER_FAMILY, 4, W, false, 0},
        {CONNECT4, SOCK_ADDR_CTX_FAMILY, 4, R, true, RT_SCALAR},
        {CONNECT4, SOCK_ADDR_CTX_PROTOCOL, 4, W, false, 0},
        {CONNECT4, SOCK_ADDR_CTX_MSG_SRC_IP4, 4, R, false, 0},
        {SEND4, SOCK_ADDR_CTX_MSG_SRC_IP4, 4, W, true, RT_SCALAR},
        {SEND4, SOCK_ADDR_CTX_MSG_SRC_IP6, 4, R, false, 0},
        {SEND6, SOCK_ADDR_CTX_MSG_SRC_IP6 + 4, 8, W, true, RT_SCALAR},
        {SEND6, SOCK_ADDR_CTX_MSG_SRC_IP6 + 12, 8, W, false, 0},
        {CONNECT4, 60, 4, R, false, 0},
        {CONNECT4, SOCK_ADDR_CTX_SK, 8, R, true, RT_SOCK},
        {CONNECT4, SOCK_ADDR_CTX_SK, 8, W, false, 0},
        {CONNECT4, SOCK_ADDR_CTX_SK, 4, R, false, 0},
        {CONNECT4, SOCK_ADDR_CTX_SIZE, 4, R, false, 0},
    };
    for (const row &r : rows) {
        // The program is rebuilt for each row because its attach type decides which address
        // family's fields may be touched.
        prog_buf pb({exit_()}, SA, r.attach);
        bpf_ctx_access_info info = {RT_SCALAR, 0, 0, nullptr};
        const bool ok = ops_of(SA)->is_valid_access(r.off, r.size, r.kind, pb.get(), &info);
        EXPECT_EQ(ok, r.ok) << "attach " << r.attach << " off " << r.off << " size " << r.size << " kind " << r.kind;
        if (ok && r.ok) {
            EXPECT_EQ(info.reg_type, r.reg_type) << "off " << r.off;
        }
    }
}

// A connect or send program's view of one call: the socket, the caller's
// address and the source address of a datagram.
struct addr_call {
    std::vector<u8> skraw = std::vector<u8>(sizeof(sock), 0);
    sockaddr_in6 a6 = {};
    sockaddr_in a4 = {};
    in6_addr src6 = {};
    u32 src4 = 0;
    sock_addr_hook_ctx ctx = {};
    sock *sk() { return reinterpret_cast<sock *>(skraw.data()); }
    // The context built here points at members of this same object, so an instance must stay where
    // it was constructed. A copy would still refer to the first object's addresses.
    addr_call(bool v6)
    {
        sk()->sk_family = v6 ? 10 : 2;
        sk()->sk_type = 2;
        sk()->sk_protocol = 17;
        a4.sin_family = 2;
        a4.sin_port = 0x1f90;
        a4.sin_addr.s_addr = 0x0a0b0c0d;
        a6.sin6_family = 10;
        a6.sin6_port = 0x1234;
        // Sixteen different bytes, 0xa0 to 0xaf, make each word of the address unique, so a read
        // from the wrong word is caught.
        for (int i = 0; i < 16; i++)
            a6.sin6_addr.s6_addr[i] = (u8)(0xa0 + i);
        ctx.sk = sk();
        ctx.uaddr = v6 ? reinterpret_cast<sockaddr *>(&a6) : reinterpret_cast<sockaddr *>(&a4);
        ctx.t_ctx = v6 ? static_cast<void *>(&src6) : static_cast<void *>(&src4);
    }
};

// Loads the word in the machine's own byte order, as a program's four-byte load does, and puts no
// alignment demand on the pointer.
u32 word_at(const void *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

TEST_F(ProgTypeTest, socket_address_reads_see_the_call)
{
    addr_call c4(false), c6(true);
    c4.src4 = 0x01020304;
    struct row {
        u32 attach;
        addr_call *c;
        int off, size;
        u32 want;
    } rows[] = {
        {10, &c4, SOCK_ADDR_CTX_USER_FAMILY, 4, 2},
        {10, &c4, SOCK_ADDR_CTX_USER_IP4, 4, 0x0a0b0c0d},
        {10, &c4, SOCK_ADDR_CTX_USER_IP4 + 3, 1, 0x0d},
        {10, &c4, SOCK_ADDR_CTX_USER_IP4, 2, 0x0a0b},
        {10, &c4, SOCK_ADDR_CTX_USER_PORT, 4, 0x1f90},
        {10, &c4, SOCK_ADDR_CTX_FAMILY, 4, 2},
        {10, &c4, SOCK_ADDR_CTX_TYPE, 4, 2},
        {10, &c4, SOCK_ADDR_CTX_PROTOCOL, 4, 17},
        {14, &c4, SOCK_ADDR_CTX_MSG_SRC_IP4, 4, 0x01020304},
        {11, &c6, SOCK_ADDR_CTX_USER_FAMILY, 4, 10},
        {11, &c6, SOCK_ADDR_CTX_USER_IP6 + 4, 4, word_at(&c6.a6.sin6_addr.s6_addr[4])},
        {11, &c6, SOCK_ADDR_CTX_USER_PORT, 4, 0x1234},
        {11, &c6, SOCK_ADDR_CTX_FAMILY, 4, 10},
    };
    for (const row &r : rows) {
        // Programs answer 0 or 1: 1 when the field holds the value.
        const prog p = {ldx(r.size, 2, 1, (s16)r.off), op(BPF_LD | BPF_IMM | BPF_DW, 3, 0, 0, (s32)r.want),
                        op(0, 0, 0, 0, 0), mov64i(0, 0), jmpr(BPF_JNE, 2, 3, 1), mov64i(0, 1), exit_()};
        // The expected value is a two-slot constant whose upper half is 0, so the 64-bit
        // comparison sees it zero-extended, just like the loaded field. If the two differ, the
        // jump skips the last move and the program returns 0.
        loaded l = load(p, SA, true, r.attach);
        ASSERT_EQ(l.err, 0) << r.off << " " << l.log;
        EXPECT_EQ(run(l.insns, &r.c->ctx), 1u) << "attach " << r.attach << " off " << r.off << " size " << r.size;
    }
}

TEST_F(ProgTypeTest, socket_address_writes_rewrite_the_address)
{
    addr_call c4(false), c6(true);
    // The last store goes through register 3, a copy of the context pointer, so the rewrite must
    // work for a context held outside register 1. Attach type 14 is used because the datagram
    // source address is offered there and not for a connect.
    const prog p4 = {mov64i(2, 0x7f000001), stx(4, 1, 2, SOCK_ADDR_CTX_USER_IP4), mov64i(2, 0x2345),
                     stx(4, 1, 2, SOCK_ADDR_CTX_USER_PORT), mov64r(3, 1), mov64i(2, 0x55),
                     stx(4, 3, 2, SOCK_ADDR_CTX_MSG_SRC_IP4), mov64i(0, 1), exit_()};
    loaded l4 = load(p4, SA, true, 14);
    ASSERT_EQ(l4.err, 0) << l4.log;
    EXPECT_EQ(run(l4.insns, &c4.ctx), 1u);
    EXPECT_EQ(c4.a4.sin_addr.s_addr, 0x7f000001u);
    EXPECT_EQ(c4.a4.sin_port, 0x2345);
    EXPECT_EQ(c4.src4, 0x55u);
    EXPECT_EQ(c4.a4.sin_family, 2) << "the family stays";
    // An 8-byte store fills the second half of the address only.
    const prog p6 = {op(BPF_LD | BPF_IMM | BPF_DW, 9, 0, 0, 0x11223344), op(0, 0, 0, 0, 0x55667788),
                     stx(8, 1, 9, SOCK_ADDR_CTX_USER_IP6 + 8), mov64i(0, 1), exit_()};
    // The first half of the address is saved so that the eight-byte store can be shown not to
    // spill into it.
    const u64 before = [&] { u64 v; memcpy(&v, &c6.a6.sin6_addr.s6_addr[0], 8); return v; }();
    loaded l6 = load(p6, SA, true, 11);
    ASSERT_EQ(l6.err, 0) << l6.log;
    EXPECT_EQ(run(l6.insns, &c6.ctx), 1u);
    u64 low, high;
    memcpy(&high, &c6.a6.sin6_addr.s6_addr[0], 8);
    memcpy(&low, &c6.a6.sin6_addr.s6_addr[8], 8);
    // The first slot of the constant supplies the low 32 bits and the second the high 32, so
    // register 9 holds 0x55667788 above 0x11223344 when it is stored.
    EXPECT_EQ(low, 0x5566778811223344ull);
    EXPECT_EQ(high, before);
    EXPECT_EQ(c6.a6.sin6_port, 0x1234);
    // Wrong attach type: the store is refused at load.
    EXPECT_NE(load(p4, SA, true, 11).err, 0);
    const prog fam = {mov64i(2, 10), stx(4, 1, 2, SOCK_ADDR_CTX_FAMILY), mov64i(0, 1), exit_()};
    EXPECT_NE(load(fam, SA, true, 10).err, 0);
}

TEST_F(ProgTypeTest, socket_address_helpers_by_attach_type)
{
    struct row {
        u32 attach, id;
        bool offered;
    } rows[] = {
        {10, 64, true},  {11, 64, true},  {8, 64, false}, {14, 64, false}, {10, 49, true},  {8, 49, false},
        {11, 57, true},  {9, 57, false},  {8, 46, true},  {8, 122, true},  {8, 84, true},   {8, 86, true},
        {8, 107, true},  {8, 80, true},   {8, 123, true}, {8, 14, true},   {8, 1, true},    {8, 26, false},
        {8, 9, false},
    };
    for (const row &r : rows) {
        // The lookup is given a program with the row's attach type, because that decides the
        // answer: helper 64 is offered at 10 and 11 but not at 8 or 14.
        prog_buf pb({exit_()}, SA, r.attach);
        EXPECT_EQ(ops_of(SA)->get_func_proto(r.id, pb.get()) != nullptr, r.offered)
            << "attach " << r.attach << " helper " << r.id;
    }
}

TEST_F(ProgTypeTest, socket_lookup_context_is_read_only_and_reads_the_lookup)
{
    constexpr u32 SL = BPF_PROG_TYPE_SK_LOOKUP;
    constexpr int R = BPF_ACCESS_READ, W = BPF_ACCESS_WRITE;
    struct access {
        int off, size, kind;
        bool ok;
        u32 reg_type;
    } access_rows[] = {
        {SK_LOOKUP_CTX_SK, 8, R, true, RT_SOCK_OR_NULL}, {SK_LOOKUP_CTX_SK, 4, R, false, 0},
        {SK_LOOKUP_CTX_SK, 8, W, false, 0},              {SK_LOOKUP_CTX_FAMILY, 4, W, false, 0},
        {SK_LOOKUP_CTX_LOCAL_PORT + 2, 2, R, true, RT_SCALAR}, {SK_LOOKUP_CTX_REMOTE_IP6 + 4, 4, R, true, RT_SCALAR},
        {SK_LOOKUP_CTX_REMOTE_IP6 + 4, 8, R, false, 0},  {SK_LOOKUP_CTX_SIZE, 4, R, false, 0},
    };
    prog_buf pb({exit_()}, SL, 36);
    for (const access &r : access_rows) {
        bpf_ctx_access_info info = {RT_SCALAR, 0, 0, nullptr};
        const bool ok = ops_of(SL)->is_valid_access(r.off, r.size, r.kind, pb.get(), &info);
        EXPECT_EQ(ok, r.ok) << "off " << r.off << " size " << r.size << " kind " << r.kind;
        if (ok && r.ok) {
            EXPECT_EQ(info.reg_type, r.reg_type) << "off " << r.off;
        }
    }
    // The lookup record holds IPv4 addresses by value but IPv6 addresses by pointer, so the
    // rewritten IPv6 loads have an extra step. Both address objects must stay alive through the
    // runs.
    in6_addr src6 = {}, dst6 = {};
    src6.s6_addr[7] = 5;
    dst6.s6_addr[15] = 9;
    sk_lookup_kern v4 = {}, v6 = {};
    v4.family = 2;
    v4.protocol = 17;
    v4.v4_saddr = 0x0a000001;
    v4.v4_daddr = 0x7f000001;
    v4.sport = 0x1234;
    // The port is 0x1e61 and fills the low half of the view's word, so two bytes at offset 2 read
    // the same 7777 as the full word.
    v4.dport = 7777;
    v6.family = 10;
    v6.v6_saddr = &src6;
    v6.v6_daddr = &dst6;
    struct read {
        sk_lookup_kern *ctx;
        int off, size;
        u32 want;
    } reads[] = {
        {&v4, SK_LOOKUP_CTX_FAMILY, 4, 2},
        {&v4, SK_LOOKUP_CTX_PROTOCOL, 4, 17},
        {&v4, SK_LOOKUP_CTX_REMOTE_IP4, 4, 0x0a000001},
        {&v4, SK_LOOKUP_CTX_LOCAL_IP4, 4, 0x7f000001},
        {&v4, SK_LOOKUP_CTX_REMOTE_PORT, 4, 0x1234},
        {&v4, SK_LOOKUP_CTX_LOCAL_PORT, 4, 7777},
        {&v4, SK_LOOKUP_CTX_LOCAL_PORT + 2, 2, 7777},
        {&v6, SK_LOOKUP_CTX_FAMILY, 4, 10},
        {&v6, SK_LOOKUP_CTX_REMOTE_IP6 + 4, 4, word_at(&src6.s6_addr[4])},
        {&v6, SK_LOOKUP_CTX_LOCAL_IP6 + 12, 4, word_at(&dst6.s6_addr[12])},
    };
    for (const read &r : reads) {
        const prog p = {ldx(r.size, 2, 1, (s16)r.off), op(BPF_LD | BPF_IMM | BPF_DW, 3, 0, 0, (s32)r.want),
                        op(0, 0, 0, 0, 0), mov64i(0, 0), jmpr(BPF_JNE, 2, 3, 1), mov64i(0, 1), exit_()};
        loaded l = load(p, SL, true, 36);
        ASSERT_EQ(l.err, 0) << r.off << " " << l.log;
        EXPECT_EQ(run(l.insns, r.ctx), 1u) << "off " << r.off << " size " << r.size;
    }
    // The selection is null-checked before use.
    const prog unchecked = {ldx(8, 2, 1, SK_LOOKUP_CTX_SK), ldx(4, 0, 2, 0), mov64i(0, 1), exit_()};
    // The socket field has a may-be-null type, so reading through it without comparing it with 0
    // first must fail at load.
    EXPECT_NE(load(unchecked, SL, true, 36).err, 0);
}

TEST_F(ProgTypeTest, flow_dissector_programs_read_data_and_write_their_keys)
{
    constexpr u32 FD = BPF_PROG_TYPE_FLOW_DISSECTOR;
    constexpr int R = BPF_ACCESS_READ, W = BPF_ACCESS_WRITE;
    struct access {
        int off, size, kind;
        bool ok;
        u32 reg_type;
    } rows[] = {
        {SKB_CTX_DATA, 4, R, true, RT_PKT},          {SKB_CTX_DATA_END, 4, R, true, RT_PKT_END},
        {SKB_CTX_FLOW_KEYS, 8, R, true, RT_FLOW_KEYS}, {SKB_CTX_FLOW_KEYS, 4, R, false, 0},
        {SKB_CTX_DATA, 4, W, false, 0},              {SKB_CTX_LEN, 4, R, false, 0},
        {SKB_CTX_MARK, 4, R, false, 0},              {SKB_CTX_CB, 4, R, false, 0},
    };
    prog_buf pb({exit_()}, FD, 17);
    for (const access &r : rows) {
        bpf_ctx_access_info info = {RT_SCALAR, 0, 0, nullptr};
        const bool ok = ops_of(FD)->is_valid_access(r.off, r.size, r.kind, pb.get(), &info);
        EXPECT_EQ(ok, r.ok) << "off " << r.off << " size " << r.size;
        if (ok && r.ok) {
            EXPECT_EQ(info.reg_type, r.reg_type) << "off " << r.off;
        }
    }
    EXPECT_NE(ops_of(FD)->get_func_proto(26, pb.get()), nullptr);
    EXPECT_EQ(ops_of(FD)->get_func_proto(9, pb.get()), nullptr) << "no packet writes";

    // Reads the first byte of the data into the keys' IP protocol; the
    // keys are reached through their pointer, the data bounded by its end.
    const prog p = {
        ldx(8, 6, 1, SKB_CTX_FLOW_KEYS), ldx(4, 2, 1, SKB_CTX_DATA), ldx(4, 3, 1, SKB_CTX_DATA_END),
        mov64i(0, 0), mov64r(4, 2), alu64i(BPF_ADD, 4, 1), jmpr(BPF_JGT, 4, 3, 2),
        ldx(1, 5, 2, 0), stx(1, 6, 5, (s16)offsetof(bpf_flow_keys, ip_proto)), exit_(),
    };
    // Register 0 is cleared before the bounds check, so the jump past the load and the store still
    // ends with a valid return value. The keys pointer needs no null test or end check, as its
    // accesses are checked against the record's fixed size.
    loaded l = load(p, FD, true, 17);
    ASSERT_EQ(l.err, 0) << l.log;
    u8 data[20] = {0x11};
    bpf_flow_keys keys{};
    // The context is filled without a packet buffer: the program needs only the keys and the two
    // ends of the data.
    bpf_flow_dissector ctx = {&keys, nullptr, data, data + sizeof data};
    EXPECT_EQ(run(l.insns, &ctx), 0u);
    EXPECT_EQ(keys.ip_proto, 0x11);
    // Past the keys record is refused.
    prog bad = p;
    // Index 8 is the store into the keys. Moving it to offset 56 puts its single byte just beyond
    // the record, while the rest of the program stays valid.
    bad[8] = stx(1, 6, 5, 56);
    EXPECT_EQ(load(bad, FD, true, 17).err, -EACCES);
}

TEST_F(ProgTypeTest, reuseport_context_reads_the_packet_socket_and_run)
{
    constexpr u32 RP = BPF_PROG_TYPE_SK_REUSEPORT;
    constexpr int R = BPF_ACCESS_READ, W = BPF_ACCESS_WRITE;
    // The data pointers are read here as eight-byte fields, and a four-byte read is refused, the
    // opposite of the packet context. The Ethernet protocol can be read down to its two-byte half
    // but not as a single byte, and the hash only as a whole word.
    struct access {
        int off, size, kind;
        bool ok;
        u32 reg_type;
    } rows[] = {
        {RP_CTX_DATA, 8, R, true, RT_PKT},          {RP_CTX_DATA_END, 8, R, true, RT_PKT_END},
        {RP_CTX_DATA, 4, R, false, 0},              {RP_CTX_LEN, 4, W, false, 0},
        {RP_CTX_LEN + 3, 1, R, true, RT_SCALAR},    {RP_CTX_ETH_PROTOCOL + 2, 2, R, true, RT_SCALAR},
        {RP_CTX_ETH_PROTOCOL + 3, 1, R, false, 0},  {RP_CTX_IP_PROTOCOL + 3, 1, R, true, RT_SCALAR},
        {RP_CTX_BIND_INANY, 2, R, true, RT_SCALAR}, {RP_CTX_HASH, 4, R, true, RT_SCALAR},
        {RP_CTX_HASH + 2, 2, R, false, 0},          {RP_CTX_HASH + 4, 4, R, false, 0},
        {RP_CTX_SIZE, 4, R, false, 0},
    };
    prog_buf pb({exit_()}, RP);
    for (const access &r : rows) {
        bpf_ctx_access_info info = {RT_SCALAR, 0, 0, nullptr};
        const bool ok = ops_of(RP)->is_valid_access(r.off, r.size, r.kind, pb.get(), &info);
        EXPECT_EQ(ok, r.ok) << "off " << r.off << " size " << r.size << " kind " << r.kind;
        if (ok && r.ok) {
            EXPECT_EQ(info.reg_type, r.reg_type) << "off " << r.off;
        }
    }
    for (u32 id : {26u, 68u, 82u, 1u})
        EXPECT_NE(ops_of(RP)->get_func_proto(id, pb.get()), nullptr) << id;
    for (u32 id : {9u, 84u, 124u})
        EXPECT_EQ(ops_of(RP)->get_func_proto(id, pb.get()), nullptr) << id;

    skbuff *skb = linear(60);
    skb->protocol = cpu_to_be16(0x86dd);
    skb->data[0] = 0x5a;
    std::vector<u8> raw(sizeof(sock), 0);
    sock *sk = reinterpret_cast<sock *>(raw.data());
    sk->sk_protocol = 17;
    // The end pointer is taken from the linear part of the packet, since programs may directly
    // touch only bytes that lie there.
    sk_reuseport_kern ctx = {skb, sk, nullptr, skb->data + skb_headlen(skb), 0xabcd1234u, 7, 1};
    struct read {
        int off, size;
        // The Ethernet protocol row takes its value straight from the buffer, so it must arrive in
        // the stored byte order with no swap.
        u32 want;
    } reads[] = {
        {RP_CTX_LEN, 4, 60},         {RP_CTX_LEN + 2, 2, 60},          {RP_CTX_ETH_PROTOCOL, 4, skb->protocol},
        {RP_CTX_IP_PROTOCOL, 4, 17}, {RP_CTX_IP_PROTOCOL + 3, 1, 17}, {RP_CTX_BIND_INANY, 4, 1},
        {RP_CTX_HASH, 4, 0xabcd1234u},
    };
    for (const read &r : reads) {
        const prog p = {ldx(r.size, 2, 1, (s16)r.off), op(BPF_LD | BPF_IMM | BPF_DW, 3, 0, 0, (s32)r.want),
                        op(0, 0, 0, 0, 0), mov64i(0, 0), jmpr(BPF_JNE, 2, 3, 1), mov64i(0, 1), exit_()};
        loaded l = load(p, RP);
        ASSERT_EQ(l.err, 0) << r.off << " " << l.log;
        EXPECT_EQ(run(l.insns, &ctx), 1u) << "off " << r.off << " size " << r.size;
    }
    // The first packet byte, bounded by the end of the linear data.
    const prog first = {ldx(8, 2, 1, RP_CTX_DATA), ldx(8, 3, 1, RP_CTX_DATA_END), mov64i(0, 0), mov64r(4, 2),
                        alu64i(BPF_ADD, 4, 1), jmpr(BPF_JGT, 4, 3, 1), ldx(1, 0, 2, 0), exit_()};
    loaded l = load(first, RP);
    ASSERT_EQ(l.err, 0) << l.log;
    EXPECT_EQ(run(l.insns, &ctx), 0x5au);
    // With the end equal to the start, start plus 1 lies beyond it. The same loaded program then
    // skips its read and returns the 0 it placed in register 0 beforehand.
    ctx.data_end = skb->data;
    EXPECT_EQ(run(l.insns, &ctx), 0u) << "no linear bytes";
    const prog unbounded = {ldx(8, 2, 1, RP_CTX_DATA), ldx(1, 0, 2, 0), exit_()};
    // Without a comparison against the end pointer the verifier knows of no readable byte, so even
    // a one-byte load is refused.
    EXPECT_NE(load(unbounded, RP).err, 0);
    kfree_skb(skb);
}

} // namespace
