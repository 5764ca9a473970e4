// seccomp's classic-program checker over every code, with its rewrites of
// the absolute and length loads; the runner over seccomp_data and the
// choice of a result over a chain.
#include <gtest/gtest.h>
#include <cstddef>
#include <initializer_list>
#include "seam/host_names.h"
#include <morvu/seccomp.h>
#include <morvu/errno.h>
#include <net/filter_classic.h>
#include <asm/ptrace.h>

namespace {

// Sends each one-byte code through the checker as a program of one instruction. The outcome falls
// into one of four groups: the word load that is rewritten, the two length loads that are
// rewritten, codes that pass unchanged, and codes that are refused.
TEST(Seccomp, check_filter_over_every_code)
{
    // Codes that pass and keep their value. 0x20, 0x80 and 0x81 pass too but are left out, because
    // they come back changed and have branches of their own below.
    static const u16 allowed[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c,
                                  0x1d, 0x24, 0x25, 0x2c, 0x2d, 0x34, 0x35, 0x3c, 0x3d, 0x44, 0x45, 0x4c, 0x4d,
                                  0x54, 0x5c, 0x60, 0x61, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x87, 0xa4, 0xac};
    for (unsigned code = 0; code <= 0xff; code++) {
        // Built anew for each code because the checker writes into it. The k of 8 is a multiple of
        // 4 inside the 64-byte record, so 0x20 is not refused for its offset here.
        sock_filter f = {(u16)code, 1, 2, 8};
        const int err = seccomp_check_filter(&f, 1);
        bool is_allowed = false;
        for (u16 a : allowed)
            is_allowed |= a == code;
        if (code == 0x20) {
            EXPECT_EQ(err, 0);
            // 0x21 is not an accepted input, so a program that went through the checker once
            // cannot go through it again.
            EXPECT_EQ(f.code, 0x21);
            EXPECT_EQ(f.k, 8u);
        } else if (code == 0x80 || code == 0x81) {
            EXPECT_EQ(err, 0) << code;
            // 0x80 becomes 0x00 and 0x81 becomes 0x01, the loads of a constant into A and into X.
            // The record's length is fixed, so the constant 64 replaces the 8 given.
            EXPECT_EQ(f.code, code - 0x80) << code;
            EXPECT_EQ(f.k, 64u) << code;
        } else if (is_allowed) {
            EXPECT_EQ(err, 0) << std::hex << code;
            EXPECT_EQ(f.code, code) << std::hex << code;
            EXPECT_EQ(f.k, 8u);
        } else {
            EXPECT_EQ(err, -EINVAL) << std::hex << code; // modulo, packet loads, unknown codes
        }
        // Checked for refused codes as well: the jump offsets stay as given whatever the verdict.
        EXPECT_EQ(f.jt, 1);
        EXPECT_EQ(f.jf, 2);
    }
    // Out-of-range codes beyond one byte are refused too.
    sock_filter wide = {0x120, 0, 0, 0};
    // The low byte is 0x20, so a test of that byte alone would let this code through.
    EXPECT_EQ(seccomp_check_filter(&wide, 1), -EINVAL);
}

TEST(Seccomp, absolute_loads_stay_inside_seccomp_data)
{
    // An offset passes when it is a multiple of 4 and its word ends within the 64 bytes, so 60 is
    // the last good one. 2 fails on alignment alone and 64 on range alone. 0xfffffffc is aligned,
    // but adding 4 wraps it to 0, which would slip under a limit tested on the end of the word.
    struct {
        u32 k;
        int err;
    } const cases[] = {{0, 0}, {4, 0}, {60, 0}, {62, -EINVAL}, {63, -EINVAL}, {64, -EINVAL}, {2, -EINVAL},
                       {0xfffffffc, -EINVAL}};
    for (const auto &c : cases) {
        sock_filter f = {0x20, 0, 0, c.k};
        EXPECT_EQ(seccomp_check_filter(&f, 1), c.err) << c.k;
    }
}

TEST(Seccomp, a_refused_instruction_anywhere_refuses_the_program)
{
    // The bad instruction stands third, behind a load that the checker would rewrite.
    sock_filter prog[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, 20}, {0x94, 0, 0, 3}, {0x06, 0, 0, 0x7fff0000}};
    EXPECT_EQ(seccomp_check_filter(prog, 4), -EINVAL); // 0x94: modulo
    // The checker rewrites in place: a refused program is discarded whole.
    prog[0].code = 0x20;
    // With the modulo turned into a return the program passes. The first code is put back to 0x20
    // too, since a 0x21 left by the refused pass would itself be refused.
    prog[2].code = 0x06;
    EXPECT_EQ(seccomp_check_filter(prog, 4), 0);
    EXPECT_EQ(prog[0].code, 0x21);
}

} // namespace

namespace {

TEST(Seccomp, actions_logged_names_and_mask)
{
    // The eight names with their spaces take 62 characters, so the longest list fits with its
    // terminator.
    char buf[64];
    seccomp_names_from_mask(0xbf, buf, sizeof(buf));
    EXPECT_STREQ(buf, "kill_process kill_thread trap errno user_notif trace log");
    // This mask differs from 0xbf in bit 0x40 alone, so that bit is allow. It can be printed, but
    // the table below shows that it is refused as input.
    seccomp_names_from_mask(0xff, buf, sizeof(buf));
    EXPECT_STREQ(buf, "kill_process kill_thread trap errno user_notif trace log allow");
    seccomp_names_from_mask(0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    struct {
        const char *text;
        int err;
        u32 mask;
    } const cases[] = {
        {"kill_process allow", -EINVAL, 0},
        {"allow", -EINVAL, 0},
        {"tarp", -EINVAL, 0},
        {"", 0, 0},
        {"\n", 0, 0},
        {"trap  errno", 0, 0x4}, // an empty name ends the list
        {"trap errno\n", 0, 0xc},
        {"user_notif log", 0, 0xa0},
        {"kill_thread trap errno user_notif trace log kill_process trace XXXXXXXX", 0, 0xbf}, // cut at 62
    };
    for (const auto &c : cases) {
        // Preset to an unlikely value, so that a refusal which stored a partial mask would show.
        u32 mask = 0x12345;
        EXPECT_EQ(seccomp_mask_from_names(c.text, &mask), c.err) << c.text;
        EXPECT_EQ(mask, c.err ? 0x12345u : c.mask) << c.text;
    }
}

} // namespace

namespace {

// A program as the attach path makes it: the classic checks, then seccomp's
// rewrites.
struct built_program {
    // Raw storage for the header and up to 16 instructions of 8 bytes each, which follow the
    // header directly. The alignment makes the cast in get() valid.
    alignas(classic_filter_program) unsigned char bytes[FILTER_PROGRAM_HEADER + 8 * 16] = {};
    classic_filter_program *get() { return reinterpret_cast<classic_filter_program *>(bytes); }
};

// Fills out in place instead of returning a program, because the ASSERT macros need a function
// that returns void. A failed ASSERT leaves this helper but not the test that called it.
void build(built_program &out, std::initializer_list<sock_filter> insns)
{
    ASSERT_LE(insns.size(), 16u);
    classic_filter_program *p = out.get();
    p->len = (u32)insns.size();
    unsigned i = 0;
    for (const sock_filter &f : insns)
        p->insns[i++] = f;
    // The classic check sees the codes as the test wrote them, and seccomp's pass then rewrites
    // them. In the other order the classic check would be given 0x21 in place of 0x20.
    ASSERT_EQ(classic_filter_check(p->insns, p->len), 0);
    ASSERT_EQ(seccomp_check_filter(p->insns, p->len), 0);
}

// Offsets of the low and high 32-bit halves of a 64-bit field.
constexpr bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
// Filters load 32 bits at a time, so a test on a 64-bit field must name a half. The second
// argument starts at 24: its low half is at 24 on a little-endian host and at 28 on a big-endian
// one.
constexpr u32 lo(u32 off) { return off + (big_endian ? 4 : 0); }
constexpr u32 hi(u32 off) { return off + (big_endian ? 0 : 4); }
constexpr u32 ARG1 = offsetof(seccomp_data, args) + 8, IP = offsetof(seccomp_data, instruction_pointer);

// Makes a record with the expected architecture and zeros in the arguments that are not set, so a
// case names just the fields its program reads.
seccomp_data data_of(s32 nr, u64 ip = 0x10000100, u64 arg1 = 0)
{
    seccomp_data d = {};
    d.nr = nr;
    d.arch = SECCOMP_ARCH_PPC;
    d.instruction_pointer = ip;
    d.args[1] = arg1;
    return d;
}

TEST(Seccomp, runner_over_seccomp_data)
{
    built_program nr_errno, arch_only, arg_bit, ip_high, length, scratch, div_zero, wide_shift, neg, ranges;
    // A jump counts from the next instruction. When the number is 20 the jt of 0 falls into the
    // errno return, otherwise the jf of 1 skips it and allows.
    build(nr_errno, {{0x20, 0, 0, 0}, {0x15, 0, 1, 20}, {0x06, 0, 0, SECCOMP_RET_ERRNO | 1}, {0x06, 0, 0, SECCOMP_RET_ALLOW}});
    build(arch_only, {{0x20, 0, 0, 4}, {0x15, 1, 0, 0x14}, {0x06, 0, 0, SECCOMP_RET_KILL_PROCESS}, {0x06, 0, 0, SECCOMP_RET_ALLOW}});
    // 0x45 tests bits, not equality: the trap is taken if bit 4 is set in the low half of the
    // second argument.
    build(arg_bit, {{0x20, 0, 0, lo(ARG1)}, {0x45, 0, 1, 4}, {0x06, 0, 0, SECCOMP_RET_TRAP | 9}, {0x06, 0, 0, SECCOMP_RET_ALLOW}});
    build(ip_high, {{0x20, 0, 0, hi(IP)}, {0x15, 1, 0, 0}, {0x06, 0, 0, SECCOMP_RET_KILL_THREAD}, {0x06, 0, 0, SECCOMP_RET_ALLOW}});
    build(length, {{0x80, 0, 0, 0}, {0x81, 0, 0, 0}, {0x0c, 0, 0, 0}, {0x16, 0, 0, 0}}); // 64 + 64
    // Number 40 goes to scratch cell 3, then A is overwritten with the 7 from X. Loading the cell
    // back gives 40, and adding X gives 47, so a lost cell or a lost X changes the result.
    build(scratch, {{0x20, 0, 0, 0}, {0x02, 0, 0, 3}, {0x01, 0, 0, 7}, {0x87, 0, 0, 0}, {0x60, 0, 0, 3}, {0x0c, 0, 0, 0},
                    {0x16, 0, 0, 0}});
    // The division ends the run with 0, so the allow after it is not reached.
    build(div_zero, {{0x00, 0, 0, 9}, {0x01, 0, 0, 0}, {0x3c, 0, 0, 0}, {0x06, 0, 0, SECCOMP_RET_ALLOW}});
    // Shifting by 33 must clear A. A shift count taken modulo 32 would give 2 instead.
    build(wide_shift, {{0x00, 0, 0, 1}, {0x01, 0, 0, 33}, {0x6c, 0, 0, 0}, {0x16, 0, 0, 0}});
    // Negating 1 gives 0xffffffff, and the mask cuts that to 0xffff.
    build(neg, {{0x20, 0, 0, 0}, {0x84, 0, 0, 0}, {0x54, 0, 0, 0xffff}, {0x16, 0, 0, 0}});
    // Greater than 100 is tested before greater or equal, so 101 lands on errno 2, just 100 itself
    // reaches errno 3, and 99 falls through to the allow.
    build(ranges, {{0x20, 0, 0, 0}, {0x25, 2, 0, 100}, {0x35, 2, 0, 100}, {0x06, 0, 0, SECCOMP_RET_ALLOW},
                   {0x06, 0, 0, SECCOMP_RET_ERRNO | 2}, {0x06, 0, 0, SECCOMP_RET_ERRNO | 3}});
    struct {
        built_program *prog;
        seccomp_data data;
        // The whole returned word, so the data in its low bits is compared along with the action.
        u32 want;
    } const cases[] = {
        {&nr_errno, data_of(20), SECCOMP_RET_ERRNO | 1},
        {&nr_errno, data_of(21), SECCOMP_RET_ALLOW},
        {&arch_only, data_of(3), SECCOMP_RET_ALLOW},
        {&arg_bit, data_of(3, 0, 0x4), SECCOMP_RET_TRAP | 9},
        {&arg_bit, data_of(3, 0, 0x400000000ull), SECCOMP_RET_ALLOW}, // the high half is not the low
        {&ip_high, data_of(3, 0x10000100), SECCOMP_RET_ALLOW},
        {&ip_high, data_of(3, 0x100000000ull), SECCOMP_RET_KILL_THREAD},
        {&length, data_of(0), 128},
        {&scratch, data_of(40), 47},
        {&div_zero, data_of(0), 0}, // division by a zero X kills
        {&wide_shift, data_of(0), 0},
        {&neg, data_of(1), 0xffff},
        {&ranges, data_of(101), SECCOMP_RET_ERRNO | 2},
        {&ranges, data_of(100), SECCOMP_RET_ERRNO | 3},
        {&ranges, data_of(99), SECCOMP_RET_ALLOW},
        {&ranges, data_of(-1), SECCOMP_RET_ERRNO | 2}, // unsigned compare
    };
    for (const auto &c : cases)
        EXPECT_EQ(seccomp_run_program(c.prog->get(), &c.data), c.want) << std::hex << c.want;
    seccomp_data wrong_arch = data_of(3);
    // The program compares with 0x14, so a value one higher falls into the kill.
    wrong_arch.arch = 0x15;
    EXPECT_EQ(seccomp_run_program(arch_only.get(), &wrong_arch), SECCOMP_RET_KILL_PROCESS);
}

// A call's frame read word by word gives what its filled record would:
// the number, the architecture, the address and the arguments (the first as
// saved at entry) in 64-bit fields with zero high halves.
TEST(Seccomp, programs_read_a_frame_as_its_record)
{
    pt_regs regs = {};
    // A different value in each register shows up a read of the wrong one.
    for (unsigned i = 0; i < 32; i++)
        regs.gpr[i] = 0x1000 + i;
    regs.gpr[0] = 20;
    regs.gpr[3] = (unsigned long)-38; // the result preset over the first argument
    // The first argument must come from here, because gpr[3] has already been overwritten with the
    // preset result.
    regs.orig_gpr3 = 0x3333;
    regs.nip = 0x10000abc;
    seccomp_data rec = {};
    rec.nr = 20;
    rec.arch = SECCOMP_ARCH_PPC;
    rec.instruction_pointer = 0x10000abc;
    rec.args[0] = 0x3333;
    // Argument i sits in register 3 + i, so the second argument is gpr[4], or 0x1004.
    for (unsigned i = 1; i < 6; i++)
        rec.args[i] = 0x1003 + i;
    // The number is passed beside the frame. With -1 it differs from the 20 still in gpr[0], so a
    // runner that took the number from the register would fail.
    for (int nr : {20, -1}) {
        rec.nr = nr;
        for (u32 k = 0; k < 64; k += 4) {
            built_program load;
            // Loads the word at k and returns it, which exposes the raw word each runner sees at
            // that offset.
            build(load, {{0x20, 0, 0, k}, {0x16, 0, 0, 0}});
            const u32 want = seccomp_run_program(load.get(), &rec);
            EXPECT_EQ(seccomp_run_program_on_frame(load.get(), &regs, nr), want) << k << " " << nr;
            // A distinct value everywhere but the high halves.
            EXPECT_EQ(want == 0, k >= 8 && (k - 8) % 8 == (big_endian ? 0 : 4)) << k;
        }
    }
    // A chain over the frame picks as over the record; an allow is 0 for the
    // entry check of one filter.
    built_program first, second;
    build(first, {{0x20, 0, 0, lo(ARG1)}, {0x15, 0, 1, 0x1004}, {0x06, 0, 0, SECCOMP_RET_ERRNO | 4},
                  {0x06, 0, 0, SECCOMP_RET_ALLOW}});
    // rec.nr is still -1 after the loop, so this filter allows over the record, while over the
    // frame, called with 20, it asks for a trace. The errno of the older filter wins against both.
    build(second, {{0x20, 0, 0, 0}, {0x15, 0, 1, 20}, {0x06, 0, 0, SECCOMP_RET_TRACE}, {0x06, 0, 0, SECCOMP_RET_ALLOW}});
    seccomp_filter older = {}, newer = {};
    older.prog = first.get();
    newer.prog = second.get();
    newer.prev = &older;
    const seccomp_filter *on_frame = nullptr, *on_record = nullptr;
    EXPECT_EQ(seccomp_chain_result_on_frame(&newer, &regs, 20, &on_frame), SECCOMP_RET_ERRNO | 4);
    EXPECT_EQ(seccomp_chain_result(&newer, &rec, &on_record), SECCOMP_RET_ERRNO | 4);
    EXPECT_EQ(on_frame, &older);
    EXPECT_EQ(on_record, &older);
    // The second argument no longer matches 0x1004, so the older filter now allows.
    regs.gpr[4] = 0x5;
    EXPECT_EQ(seccomp_check_one_on_frame(&older, &regs, 20), 0);
    // The plain runner returns the allow word itself; the conversion to 0 belongs to the
    // one-filter check above.
    EXPECT_EQ(seccomp_run_program_on_frame(second.get(), &regs, 21), SECCOMP_RET_ALLOW);
}

TEST(Seccomp, chain_results_by_signed_priority)
{
    // An action without a name. As a number it lies above kill_thread and below trap, and the rows
    // below expect it to win or lose by that position.
    constexpr u32 UNKNOWN = 0x00010000;
    struct {
        std::initializer_list<u32> oldest_first;
        // An allow comes back without its data bits, while the other actions keep theirs.
        u32 want;
        int match; // index from the oldest, -1 for none
    } const cases[] = {
        {{SECCOMP_RET_ERRNO | 5, SECCOMP_RET_ERRNO | 7}, SECCOMP_RET_ERRNO | 7, 1}, // equals: the newest
        {{SECCOMP_RET_ERRNO | 5, SECCOMP_RET_LOG}, SECCOMP_RET_ERRNO | 5, 0},
        {{SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_KILL_THREAD}, SECCOMP_RET_KILL_PROCESS, 0},
        {{SECCOMP_RET_KILL_THREAD, SECCOMP_RET_KILL_PROCESS}, SECCOMP_RET_KILL_PROCESS, 1},
        {{SECCOMP_RET_ALLOW, SECCOMP_RET_LOG, SECCOMP_RET_TRACE | 1, SECCOMP_RET_USER_NOTIF}, SECCOMP_RET_USER_NOTIF, 3},
        {{SECCOMP_RET_TRAP | 3, SECCOMP_RET_ERRNO | 2, SECCOMP_RET_TRACE}, SECCOMP_RET_TRAP | 3, 0},
        {{SECCOMP_RET_TRAP, UNKNOWN | 4}, UNKNOWN | 4, 1},
        {{SECCOMP_RET_KILL_THREAD | 2, UNKNOWN}, SECCOMP_RET_KILL_THREAD | 2, 0},
        {{SECCOMP_RET_ALLOW | 1, SECCOMP_RET_ALLOW | 2}, SECCOMP_RET_ALLOW, -1},
        {{SECCOMP_RET_ALLOW, SECCOMP_RET_LOG | 6, SECCOMP_RET_ALLOW}, SECCOMP_RET_LOG | 6, 1},
        {{0xfffe0000u, SECCOMP_RET_KILL_PROCESS}, SECCOMP_RET_KILL_PROCESS, 1}, // most negative wins
    };
    for (const auto &c : cases) {
        built_program progs[4];
        seccomp_filter filters[4] = {};
        seccomp_filter *newest = nullptr;
        unsigned n = 0;
        for (u32 r : c.oldest_first) {
            // A single return of r, so each filter's answer is fixed and the choice among them is
            // the thing under test.
            build(progs[n], {{0x06, 0, 0, r}});
            filters[n].prog = progs[n].get();
            // Each filter points back to the one built before it, so the last built is the head
            // that the chain walk starts from.
            filters[n].prev = newest;
            newest = &filters[n++];
        }
        const seccomp_data d = data_of(20);
        // Preset to a real filter, so the rows where everything allows prove that the pointer is
        // set to null.
        const seccomp_filter *match = &filters[0];
        EXPECT_EQ(seccomp_chain_result(newest, &d, &match), c.want) << std::hex << c.want;
        EXPECT_EQ(match, c.match < 0 ? nullptr : &filters[c.match]) << std::hex << c.want;
    }
}

} // namespace
