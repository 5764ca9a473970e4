// Classic filters compiled to native code on the machine: each program of
// a table, compiled with "bpf_jit_enable" at 1, answers every packet as
// its translation run by the interpreter does; programs the compiler
// leaves alone still answer through the translation; compiled images go
// back to the page allocator when their program is destroyed.
#include <morvu/ktest.h>
#include <morvu/bpf.h>
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <morvu/page_alloc.h>
#include <morvu/vmalloc.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <net/filter_classic.h>
#include <net/net_core_sysctl.h>
#include "ktest_assert.h"
#include "ktest_free_pages.h"
#include "ktest_threads.h"

namespace {

// The offset is negative, so the cast gives a large unsigned constant, and adding a field number
// yields the k by which a load names that field instead of a packet byte.
constexpr u32 AD = (u32)SKF_AD_OFF;

// The members follow the order of sock_filter, so rows can be written as in a classic filter;
// create copies them member by member.
struct insn_row {
    u16 code;
    u8 jt, jf;
    u32 k;
};

// Classic codes by name.
constexpr u16 LD = BPF_LD | BPF_IMM, LDX = BPF_LDX | BPF_IMM, ST = BPF_ST, STX = BPF_STX,
              LDW = BPF_LD | BPF_W | BPF_ABS, LDH = BPF_LD | BPF_H | BPF_ABS, LDB = BPF_LD | BPF_B | BPF_ABS,
              LDWI = BPF_LD | BPF_W | BPF_IND, LDHI = BPF_LD | BPF_H | BPF_IND, LDBI = BPF_LD | BPF_B | BPF_IND,
              LDM = BPF_LD | BPF_MEM, LDXM = BPF_LDX | BPF_MEM, LEN = BPF_LD | BPF_W | BPF_LEN,
              LDXLEN = BPF_LDX | BPF_W | BPF_LEN, MSH = BPF_LDX | BPF_B | BPF_MSH, TAX = BPF_MISC | BPF_TAX,
              TXA = BPF_MISC | BPF_TXA, RET = BPF_RET | BPF_K, RETA = BPF_RET | BPF_A, JA = BPF_JMP | BPF_JA;
// The flag selects register X as the second operand in place of the constant k. This holds for jmp
// as well.
constexpr u16 alu(u16 op, bool x = false) { return (u16)(BPF_ALU | op | (x ? BPF_X : BPF_K)); }
constexpr u16 jmp(u16 op, bool x = false) { return (u16)(BPF_JMP | op | (x ? BPF_X : BPF_K)); }

// The "compiles" member is the expected decision of the compiler, not a request to it. Entries
// past n are zero-filled and are not passed on, so n must match the rows written.
struct prog_row {
    const char *what;
    bool compiles;
    unsigned n;
    insn_row insns[16];
};

// In the port 80 row, the nibble load at 14 reads 0x45 and sets X to 5 * 4 = 20, so the load at X
// + 16 reads bytes 36 and 37, which hold 80, and the answer is 96. In "indirect loads", 0xffff0000
// + 0x10005 wraps to offset 5. A word at 90 would need bytes up to 93 of a 92-byte frame, so that
// program ends with 0.
const prog_row progs[] = {
    {"constant return", true, 1, {{RET, 0, 0, 65535}}},
    {"upper-half constant", true, 2, {{LD, 0, 0, 305397760}, {RETA, 0, 0, 0}}},
    {"ALU with constants", true, 14,
     {{LD, 0, 0, 1000}, {alu(BPF_ADD), 0, 0, 0x12345}, {alu(BPF_SUB), 0, 0, 40000}, {alu(BPF_MUL), 0, 0, 40000},
      {alu(BPF_MUL), 0, 0, 3}, {alu(BPF_DIV), 0, 0, 7}, {alu(BPF_MOD), 0, 0, 0xfff1}, {alu(BPF_OR), 0, 0, 0x10000},
      {alu(BPF_AND), 0, 0, 0xfff0f}, {alu(BPF_XOR), 0, 0, 0x8000ffff}, {alu(BPF_LSH), 0, 0, 3},
      {alu(BPF_RSH), 0, 0, 1}, {alu(BPF_NEG), 0, 0, 0}, {RETA, 0, 0, 0}}},
    {"ALU with X", true, 14,
     {{LD, 0, 0, 0xfedcba98}, {LDX, 0, 0, 5}, {alu(BPF_ADD, true), 0, 0, 0}, {alu(BPF_SUB, true), 0, 0, 0},
      {alu(BPF_MUL, true), 0, 0, 0}, {alu(BPF_DIV, true), 0, 0, 0}, {alu(BPF_MOD, true), 0, 0, 0},
      {alu(BPF_OR, true), 0, 0, 0}, {alu(BPF_AND, true), 0, 0, 0}, {alu(BPF_XOR, true), 0, 0, 0},
      {alu(BPF_LSH, true), 0, 0, 0}, {alu(BPF_RSH, true), 0, 0, 0}, {TAX, 0, 0, 0}, {RETA, 0, 0, 0}}},
    {"division by X = 0 without an earlier return of 0", true, 4,
     {{LD, 0, 0, 9}, {LDX, 0, 0, 0}, {alu(BPF_DIV, true), 0, 0, 0}, {RET, 0, 0, 5}}},
    {"remainder by X = 0 after a return of 0", true, 6,
     {{LDB, 0, 0, 0}, {jmp(BPF_JEQ), 0, 1, 0x77}, {RET, 0, 0, 0}, {LD, 0, 0, 9}, {alu(BPF_MOD, true), 0, 0, 0},
      {RET, 0, 0, 5}}},
    {"scratch words", true, 7,
     {{LD, 0, 0, 11}, {ST, 0, 0, 3}, {LDX, 0, 0, 4}, {STX, 0, 0, 15}, {LDM, 0, 0, 15}, {LDXM, 0, 0, 3},
      {RETA, 0, 0, 0}}},
    {"every jump form", true, 16,
     {{LDB, 0, 0, 23}, {jmp(BPF_JEQ), 1, 0, 6}, {RET, 0, 0, 10}, {jmp(BPF_JGT), 0, 1, 0x8000},
      {JA, 0, 0, 1}, {RET, 0, 0, 11}, {jmp(BPF_JGE), 1, 2, 6}, {RET, 0, 0, 12}, {jmp(BPF_JSET), 0, 1, 0x70004},
      {jmp(BPF_JSET, true), 1, 2, 0}, {RET, 0, 0, 13}, {RET, 0, 0, 14}, {LDX, 0, 0, 6},
      {jmp(BPF_JGT, true), 0, 1, 0}, {RET, 0, 0, 16}, {RET, 0, 0, 17}}},
    {"IPv4 TCP port 80", true, 9,
     {{LDH, 0, 0, 12}, {jmp(BPF_JEQ), 0, 6, 0x800}, {LDB, 0, 0, 23}, {jmp(BPF_JEQ), 0, 4, 6}, {MSH, 0, 0, 14},
      {LDHI, 0, 0, 16}, {jmp(BPF_JEQ), 0, 1, 80}, {RET, 0, 0, 96}, {RET, 0, 0, 0}}},
    {"loads across the linear end", true, 7,
     {{LDW, 0, 0, 28}, {TAX, 0, 0, 0}, {LDH, 0, 0, 29}, {alu(BPF_ADD, true), 0, 0, 0}, {LDB, 0, 0, 31},
      {alu(BPF_ADD, true), 0, 0, 0}, {RETA, 0, 0, 0}}},
    {"word at the last two bytes", true, 2, {{LDW, 0, 0, 90}, {RETA, 0, 0, 0}}},
    {"loads past the end", true, 4, {{LDW, 0, 0, 89}, {TAX, 0, 0, 0}, {LDB, 0, 0, 92}, {RET, 0, 0, 1}}},
    {"indirect loads", true, 6,
     {{LDX, 0, 0, 0xffff0000}, {LDBI, 0, 0, 0x10005}, {TAX, 0, 0, 0}, {LDWI, 0, 0, 1}, {LDX, 0, 0, 200},
      {RETA, 0, 0, 0}}},
    {"indirect load past the end", true, 3, {{LDX, 0, 0, 90}, {LDWI, 0, 0, 0}, {RET, 0, 0, 1}}},
    {"link-layer base", true, 2, {{LDH, 0, 0, (u32)SKF_LL_OFF + 12}, {RETA, 0, 0, 0}}},
    {"link-layer base at -0x200000", true, 2, {{LDB, 0, 0, (u32)SKF_LL_OFF}, {RETA, 0, 0, 0}}},
    {"below the link-layer base", true, 2, {{LDB, 0, 0, (u32)SKF_LL_OFF - 1}, {RET, 0, 0, 1}}},
    {"network-relative word and nibble", true, 4,
     {{LDW, 0, 0, (u32)SKF_NET_OFF + 12}, {MSH, 0, 0, (u32)SKF_NET_OFF}, {alu(BPF_ADD, true), 0, 0, 0},
      {RETA, 0, 0, 0}}},
    {"lengths", true, 4, {{LEN, 0, 0, 0}, {LDXLEN, 0, 0, 0}, {alu(BPF_ADD, true), 0, 0, 0}, {RETA, 0, 0, 0}}},
    {"ancillary fields", true, 16,
     {{LDW, 0, 0, AD + SKF_AD_PROTOCOL}, {TAX, 0, 0, 0}, {LDW, 0, 0, AD + SKF_AD_PKTTYPE}, {alu(BPF_ADD, true), 0, 0, 0},
      {TAX, 0, 0, 0}, {LDH, 0, 0, AD + SKF_AD_MARK}, {alu(BPF_ADD, true), 0, 0, 0}, {TAX, 0, 0, 0},
      {LDB, 0, 0, AD + SKF_AD_QUEUE}, {alu(BPF_ADD, true), 0, 0, 0}, {TAX, 0, 0, 0}, {LDW, 0, 0, AD + SKF_AD_RXHASH},
      {alu(BPF_ADD, true), 0, 0, 0}, {TAX, 0, 0, 0}, {LDW, 0, 0, AD + SKF_AD_ALU_XOR_X}, {RETA, 0, 0, 0}}},
    {"VLAN and processor fields", true, 8,
     {{LDW, 0, 0, AD + SKF_AD_VLAN_TAG}, {TAX, 0, 0, 0}, {LDW, 0, 0, AD + SKF_AD_VLAN_TAG_PRESENT},
      {alu(BPF_ADD, true), 0, 0, 0}, {TAX, 0, 0, 0}, {LDW, 0, 0, AD + SKF_AD_CPU}, {alu(BPF_ADD, true), 0, 0, 0},
      {RETA, 0, 0, 0}}},
    {"device fields", true, 5,
     {{LDW, 0, 0, AD + SKF_AD_IFINDEX}, {TAX, 0, 0, 0}, {LDW, 0, 0, AD + SKF_AD_HATYPE}, {alu(BPF_ADD, true), 0, 0, 0},
      {RETA, 0, 0, 0}}},
    {"netlink attribute", false, 2, {{LDW, 0, 0, AD + SKF_AD_NLATTR}, {RETA, 0, 0, 0}}},
    {"nested netlink attribute", false, 2, {{LDW, 0, 0, AD + SKF_AD_NLATTR_NEST}, {RETA, 0, 0, 0}}},
    {"payload offset", false, 2, {{LDW, 0, 0, AD + SKF_AD_PAY_OFFSET}, {RETA, 0, 0, 0}}},
    {"random number", false, 3, {{LDW, 0, 0, AD + SKF_AD_RANDOM}, {LD, 0, 0, 3}, {RETA, 0, 0, 0}}},
    {"VLAN protocol", false, 2, {{LDW, 0, 0, AD + SKF_AD_VLAN_TPID}, {RETA, 0, 0, 0}}},
};

// Shared by the full-size packets. Tests set its index and type before running programs that load
// them.
net_device kt_dev;

// A TCP frame of 92 bytes: linear, split after 30 bytes, and a short one
// without a device.
skbuff *make_packet(unsigned variant)
{
    static const u8 hdr[54] = {
        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00,                          // Ethernet
        0x45, 0, 0, 78, 0, 1, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,          // IPv4
        0x04, 0xd2, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0, // TCP
    };
    u8 frame[92];
    memcpy(frame, hdr, sizeof(hdr));
    // The filler changes from byte to byte, so a load from a neighbouring offset gives a different
    // value.
    for (unsigned i = sizeof(hdr); i < sizeof(frame); i++)
        frame[i] = (u8)(i * 7);
    // Variant 2 has 3 bytes, too few for most loads in the tables, which therefore takes the
    // failing path of a load.
    const unsigned len = variant == 2 ? 3 : sizeof(frame);
    // In variant 1 the first 30 bytes are linear and the other 62 lie in a page. A word load at 28
    // then needs two bytes from each part.
    const unsigned linear = variant == 1 ? 30 : len;
    skbuff *skb = alloc_skb(64 + linear, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    memcpy(skb_put(skb, linear), frame, linear);
    if (len > linear) {
        page *p = alloc_page(GFP_KERNEL);
        if (!p) {
            kfree_skb(skb);
            return nullptr;
        }
        memcpy(page_address(p), frame + linear, len - linear);
        // The fragment also adds its 62 bytes to the packet's length. The page now belongs to the
        // packet and goes with it when that is freed.
        skb_add_rx_frag(skb, 0, p, 0, (int)(len - linear), PAGE_SIZE);
    }
    skb_reset_mac_header(skb);
    // Network-relative loads start after the 14-byte Ethernet header. The 3-byte packet has no
    // such header, so its network offset stays at 0.
    skb_set_network_header(skb, variant == 2 ? 0 : ETH_HLEN);
    // The short packet keeps its fields and device pointer unset, so it covers device loads
    // without a device. The others get distinct values, some with the top bit set.
    if (variant != 2) {
        skb->dev = &kt_dev;
        skb->protocol = cpu_to_be16(0x0800);
        skb->pkttype = 3;
        skb->mark = 0x80000001;
        skb->hash = 0xdeadbeef;
        skb->queue_index = 2;
        skb->vlan_tci = 0x0123;
        skb->vlan_tag_present = 1;
    }
    return skb;
}

// Returns null if the program is refused. At most 16 rows fit in the local array, so longer
// programs have to be built by the caller.
classic_filter_program *create(const insn_row *rows, unsigned n, int jit)
{
    sock_filter insns[16];
    for (unsigned i = 0; i < n; i++)
        insns[i] = {rows[i].code, rows[i].jt, rows[i].jf, rows[i].k};
    sock_fprog fprog = {(u16)n, insns};
    // The switch is global, so it is changed only around the creation and then put back, error or
    // not. Programs created later keep the setting they had.
    const int saved = bpf_jit_enable;
    bpf_jit_enable = jit;
    classic_filter_program *fp = nullptr;
    const int err = bpf_prog_create(&fp, &fprog);
    bpf_jit_enable = saved;
    return err ? nullptr : fp;
}

// Finds the rows whose result depends on the packet's device. Their answers for the packet without
// one are expected to differ between the two forms.
bool device_load(const prog_row &r)
{
    for (unsigned i = 0; i < r.n; i++)
        if (r.insns[i].k == AD + SKF_AD_IFINDEX || r.insns[i].k == AD + SKF_AD_HATYPE)
            return true;
    return false;
}

} // namespace

KTEST(bpf_jit_classic, compiled_programs_answer_as_their_translation)
{
    kt_dev.ifindex = 6;
    kt_dev.type = 1;
    skbuff *pkts[3];
    for (unsigned v = 0; v < 3; v++) {
        pkts[v] = make_packet(v);
        KT_ASSERT(pkts[v]);
    }
    for (const prog_row &r : progs) {
        classic_filter_program *native = create(r.insns, r.n, 1);
        // The same rows are created with the compiler off, which gives the reference answers for
        // every packet.
        classic_filter_program *interp = create(r.insns, r.n, 0);
        KT_EXPECT(native && interp);
        if (!native || !interp) {
            pr_info("bpf_jit_classic: %s: not created\n", r.what);
            bpf_prog_destroy(native);
            bpf_prog_destroy(interp);
            continue;
        }
        // The row's name is logged first, because the check that follows does not say which
        // program failed.
        if ((bool)native->jited != r.compiles)
            pr_info("bpf_jit_classic: %s: compiled %d\n", r.what, native->jited);
        KT_EXPECT_EQ((bool)native->jited, r.compiles);
        KT_EXPECT(!interp->jited);
        // Two runs may draw different random numbers, so the answers of this row are not compared;
        // whether it was compiled is still checked.
        const bool random = r.insns[0].k == AD + SKF_AD_RANDOM;
        for (unsigned v = 0; v < 3; v++) {
            const u32 got = classic_filter_program_run(native, pkts[v]);
            u32 want = classic_filter_program_run(interp, pkts[v]);
            // Without a device the compiled code returns 0, the translation A.
            if (v == 2 && device_load(r))
                want = 0;
            if (got != want && !random)
                pr_info("bpf_jit_classic: %s, packet %u: native %u, interpreted %u\n", r.what, v, got, want);
            KT_EXPECT(random || got == want);
        }
        bpf_prog_destroy(native);
        bpf_prog_destroy(interp);
    }
    for (skbuff *skb : pkts)
        kfree_skb(skb);
}

// Values the comparison above would miss when both forms read alike.
KTEST(bpf_jit_classic, compiled_loads_give_known_values)
{
    skbuff *linear = make_packet(0), *paged = make_packet(1), *tiny = make_packet(2);
    KT_ASSERT(linear && paged && tiny);
    // The expected values are in packet order: linear, split, short. The word at 28 joins bytes 0,
    // 1 with 10, 0 across the split and gives 0x00010a00. The header length is 20, from the low
    // nibble of 0x45 times 4. In the division row X has not been set and is 0, so the program ends
    // with 0 and does not reach its return of 5.
    struct row {
        insn_row insns[3];
        unsigned n;
        u32 want[3];
    } rows[] = {
        {{{LDH, 0, 0, 12}, {RETA, 0, 0, 0}}, 2, {0x800, 0x800, 0}},
        {{{LDW, 0, 0, 26}, {RETA, 0, 0, 0}}, 2, {0x0a000001, 0x0a000001, 0}},
        {{{LDW, 0, 0, 28}, {RETA, 0, 0, 0}}, 2, {0x00010a00, 0x00010a00, 0}}, // across the split
        {{{LDW, 0, 0, AD + SKF_AD_PKTTYPE}, {RETA, 0, 0, 0}}, 2, {3, 3, 0}},
        {{{LDW, 0, 0, AD + SKF_AD_VLAN_TAG_PRESENT}, {RETA, 0, 0, 0}}, 2, {1, 1, 0}},
        {{{LDW, 0, 0, AD + SKF_AD_MARK}, {RETA, 0, 0, 0}}, 2, {0x80000001, 0x80000001, 0}},
        {{{MSH, 0, 0, 14}, {TXA, 0, 0, 0}, {RETA, 0, 0, 0}}, 3, {20, 20, 0}},
        {{{LDB, 0, 0, (u32)SKF_NET_OFF + 9}, {RETA, 0, 0, 0}}, 2, {6, 6, 0}},
        {{{LDB, 0, 0, (u32)SKF_LL_OFF + 12}, {RETA, 0, 0, 0}}, 2, {8, 8, 0}},
        {{{LDB, 0, 0, (u32)SKF_LL_OFF - 1}, {RET, 0, 0, 1}}, 2, {0, 0, 0}},
        {{{LD, 0, 0, 9}, {alu(BPF_DIV, true), 0, 0, 0}, {RET, 0, 0, 5}}, 3, {0, 0, 0}},
    };
    skbuff *pkts[3] = {linear, paged, tiny};
    for (const row &r : rows) {
        classic_filter_program *fp = create(r.insns, r.n, 1);
        // The program must really have been compiled, otherwise the values would say nothing about
        // the native code.
        KT_EXPECT(fp && fp->jited);
        if (!fp)
            continue;
        for (unsigned v = 0; v < 3; v++) {
            const u32 got = classic_filter_program_run(fp, pkts[v]);
            if (got != r.want[v])
                pr_info("bpf_jit_classic: row %d packet %u: %u, want %u\n", (int)(&r - rows), v, got, r.want[v]);
            KT_EXPECT_EQ(got, r.want[v]);
        }
        bpf_prog_destroy(fp);
    }
    for (skbuff *skb : pkts)
        kfree_skb(skb);
}

// Over a thousand loads: the first loads reach the exit only through the
// long branch form, and a jump across them through the unconditional one.
KTEST(bpf_jit_classic, long_programs_branch_through_the_long_form)
{
    constexpr unsigned n = 1600;
    // On the heap, since 1600 instructions of 8 bytes take 12800 bytes, too much for a kernel
    // stack.
    auto *insns = static_cast<sock_filter *>(kmalloc(n * sizeof(sock_filter), GFP_KERNEL));
    KT_ASSERT(insns);
    insns[0] = {LDB, 0, 0, 5};
    insns[1] = {jmp(BPF_JEQ), 0, 1, 5};
    // A jump counts from the following instruction: 2 + 1 + (n - 5) is n - 2, the addition, so all
    // the loads are skipped with byte 5 still in A.
    insns[2] = {JA, 0, 0, n - 5};
    // Offsets stay below 40, inside the full frame, so none of these loads ends the program there.
    // Each one overwrites A, and only the last affects the answer.
    for (unsigned i = 3; i < n - 2; i++)
        insns[i] = {LDB, 0, 0, i % 40};
    // The added 1000 separates a normal result from the 0 that a failed load returns.
    insns[n - 2] = {alu(BPF_ADD), 0, 0, 1000};
    insns[n - 1] = {RETA, 0, 0, 0};
    sock_fprog fprog = {(u16)n, insns};
    skbuff *skb = make_packet(0), *tiny = make_packet(2);
    KT_ASSERT(skb && tiny);
    // The compiled form runs first, then the translation, with the same expectations for both.
    for (int jit = 1; jit >= 0; jit--) {
        const int saved = bpf_jit_enable;
        bpf_jit_enable = jit;
        classic_filter_program *fp = nullptr;
        const int err = bpf_prog_create(&fp, &fprog);
        bpf_jit_enable = saved;
        KT_EXPECT_EQ(err, 0);
        if (err)
            continue;
        KT_EXPECT_EQ((int)fp->jited, jit);
        // Byte 5 is 5: the jump over the loads.
        KT_EXPECT_EQ(classic_filter_program_run(fp, skb), 5u + 1000);
        // The first load already lies past the 3-byte packet, so this takes the exit from the far
        // end of the program.
        KT_EXPECT_EQ(classic_filter_program_run(fp, tiny), 0u);
        // Otherwise the last load decides.
        u8 other = 4, last = 0;
        // With 4 in byte 5 the comparison fails, and its false branch skips the long jump and
        // enters the loads.
        KT_EXPECT_EQ(skb_store_bits(skb, 5, &other, 1), 0);
        // The last load has index n - 3 = 1597, and 1597 % 40 is 37. That byte is 80 in this
        // frame, so the answer is 1080.
        KT_EXPECT_EQ(skb_copy_bits(skb, (int)((n - 3) % 40), &last, 1), 0);
        KT_EXPECT_EQ(classic_filter_program_run(fp, skb), (u32)last + 1000);
        // The packet is used again in the next pass, whose first check needs byte 5 to be 5.
        other = 5;
        KT_EXPECT_EQ(skb_store_bits(skb, 5, &other, 1), 0);
        bpf_prog_destroy(fp);
    }
    kfree_skb(skb);
    kfree_skb(tiny);
    kfree(insns);
}

KTEST(bpf_jit_classic, unknown_codes_stay_uncompiled_and_images_are_freed)
{
    // A code the checks would refuse, offered to the compiler directly.
    bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(2), 0);
    KT_ASSERT(prog);
    const sock_filter bad[2] = {{0x0d, 0, 0, 0}, {RET, 0, 0, 1}};
    // The compiler reads classic instructions from the program's own instruction array, so they
    // are placed there by hand, with the length set to match.
    memcpy(prog->insnsi, bad, sizeof(bad));
    prog->len = 2;
    const int saved = bpf_jit_enable;
    bpf_jit_enable = 1;
    bpf_cbpf_jit_compile(prog);
    bpf_jit_enable = saved;
    // A refused program must look untouched: neither the native flag nor a run entry may be set,
    // or a caller could jump to code that does not exist.
    KT_EXPECT(!(prog->prog_bits & BPF_PROG_RUNS_NATIVE));
    KT_EXPECT(!prog->run_entry);
    bpf_cbpf_jit_free(prog);

    const insn_row port[] = {{LDH, 0, 0, 12}, {jmp(BPF_JEQ), 0, 1, 0x800}, {RET, 0, 0, 96}, {RET, 0, 0, 0}};
    // Other boots' daemons give pages back meanwhile: a freed image leaves
    // at least as many free pages as there were.
    const long before = ktest::settled_free_pages();
    classic_filter_program *fp = create(port, 4, 1);
    KT_ASSERT(fp && fp->jited);
    // The address is saved now because the runner that holds it goes away with the program.
    // Afterwards it serves only as a key for the area lookup and must not be called.
    void *image = reinterpret_cast<void *>(fp->runner->run_entry);
    KT_EXPECT(vm_area_find_by_addr(image) != nullptr);
    bpf_prog_destroy(fp);
    // The address no longer belonging to an area shows that the mapping is gone; the page count
    // below covers the memory behind it.
    KT_EXPECT(vm_area_find_by_addr(image) == nullptr);
    KT_EXPECT(ktest::settled_free_pages() >= before);
}

// At 2 the compiler reports both passes and dumps the image (the boot's
// console is checked by the emulator test).
KTEST(bpf_jit_classic, debug_switch_prints_the_passes_and_the_image)
{
    const insn_row ret[] = {{RET, 0, 0, 65535}};
    classic_filter_program *fp = create(ret, 1, 2);
    KT_ASSERT(fp);
    KT_EXPECT(fp->jited);
    // The exact size of the native code for one constant return. A change in what the compiler
    // emits around a return has to be matched here.
    KT_EXPECT_EQ(fp->runner->native_len, 12u);
    bpf_prog_destroy(fp);
}

// Guest instructions for a 10-instruction filter over a 64-byte IPv4 TCP
// frame (half at 12, the protocol byte, the fragment bits, then the
// accepting return): compiled, and translated for the interpreter.
KTEST(bpf_jit_classic, bench_ten_instruction_filter)
{
    // For this frame the half at 12 is 0x800, the protocol byte is 6 and the half at 20 is 0, so
    // the fragment test falls through to the return of 65535. Eight of the ten instructions run.
    static const insn_row filter[10] = {
        {LDH, 0, 0, 12},     {jmp(BPF_JEQ), 6, 0, 0x86dd}, {jmp(BPF_JEQ), 0, 5, 0x800},
        {LDB, 0, 0, 23},     {jmp(BPF_JEQ), 0, 3, 6},      {LDH, 0, 0, 20},
        {jmp(BPF_JSET), 1, 0, 0x1fff}, {RET, 0, 0, 65535}, {RET, 0, 0, 0}, {RET, 0, 0, 1},
    };
    kt_dev.ifindex = 6;
    kt_dev.type = 1;
    skbuff *skb = make_packet(0);
    KT_ASSERT(skb);
    // Shortens the 92-byte frame to the size being measured. The furthest load reads byte 23, so
    // the result does not change.
    skb_trim(skb, 64);
    classic_filter_program *native = create(filter, 10, 1);
    classic_filter_program *interp = create(filter, 10, 0);
    KT_EXPECT(native && native->jited);
    KT_EXPECT(interp && !interp->jited);
    if (native && interp) {
        // The answers are checked before measuring, so that the figures do not describe a filter
        // that gave up early.
        KT_EXPECT_EQ(classic_filter_program_run(native, skb), 65535u);
        KT_EXPECT_EQ(classic_filter_program_run(interp, skb), 65535u);
        // Measures the cost of the measuring loop itself, which is then taken off both figures.
        // The barrier keeps the empty body from being optimised away.
        unsigned long empty = ktest::smallest_per_op(8, 200, [] { barrier(); });
        unsigned long compiled = ktest::smallest_per_op(8, 200, [&] { (void)classic_filter_program_run(native, skb); });
        unsigned long translated = ktest::smallest_per_op(8, 200, [&] { (void)classic_filter_program_run(interp, skb); });
        // The values are unsigned, so a measurement at or below the empty loop is printed as 0
        // instead of wrapping to a huge number.
        printk("bench: classic 10-insn filter compiled %lu, translated %lu instructions\n",
               compiled > empty ? compiled - empty : 0, translated > empty ? translated - empty : 0);
    }
    bpf_prog_destroy(native);
    bpf_prog_destroy(interp);
    kfree_skb(skb);
}
