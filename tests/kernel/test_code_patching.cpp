// Feature sections patched at boot against the e500v2 feature words, the
// branch encoders, and the ordering and byte order of the I/O accessors.
#include <morvu/ktest.h>
#include <asm/code-patching.h>
#include <asm/feature-fixups.h>
#include <asm/cputable.h>
#include <asm/io.h>

extern "C" {
int ftr_fixture_kept();
int ftr_fixture_replaced();
extern u32 ftr_fixture_replaced_code[];
}

// e500v2 CPU features are 0x10010128: bit 0x100 is set, bit 0x80 is not.
// The kept fixture's entry asks for 0x100 (present: code stays); the
// replaced one asks for 0x80 (absent: the alternative, two words with a
// branch out of itself, goes in and the third word becomes a nop).
__asm__(".text\n"
        ".globl ftr_fixture_kept\n"
        "ftr_fixture_kept:\n"
        "91: li 3, 1\n"
        "    nop\n"
        "92: blr\n"
        ".pushsection .rodata.ftr_alt, \"a\"\n"
        ".balign 4\n"
        "93: li 3, 7\n"
        "94:\n"
        ".popsection\n"
        FTR_SECTION_ENTRY("__ftr_fixup", 0x100, 0x100, "91b", "92b", "93b", "94b")
        ".globl ftr_fixture_replaced\n"
        ".globl ftr_fixture_replaced_code\n"
        "ftr_fixture_replaced:\n"
        "ftr_fixture_replaced_code:\n"
        "95: li 3, 1\n"
        "    li 3, 3\n"
        "    li 3, 4\n"
        "96: blr\n"
        "97: addi 3, 3, 10\n"
        "    blr\n"
        ".pushsection .rodata.ftr_alt, \"a\"\n"
        ".balign 4\n"
        "98: li 3, 2\n"
        "    b 97b\n"
        "99:\n"
        ".popsection\n"
        FTR_SECTION_ENTRY("__ftr_fixup", 0x80, 0x80, "95b", "96b", "98b", "99b"));

KTEST(patching, boot_feature_sections_follow_the_cpu_features)
{
    KT_EXPECT_EQ(cur_cpu_spec->cpu_features & 0x180ul, 0x100ul);
    KT_EXPECT_EQ(ftr_fixture_kept(), 1);
    // The alternative's branch was re-targeted to the same outside label.
    KT_EXPECT_EQ(ftr_fixture_replaced(), 12);
    KT_EXPECT_EQ(ftr_fixture_replaced_code[0], 0x38600002u); // li r3,2
    KT_EXPECT_EQ(ftr_fixture_replaced_code[1] >> 26, 18u);   // b
    KT_EXPECT_EQ(ftr_fixture_replaced_code[2], PPC_INST_NOP);
    KT_EXPECT_EQ(insn_branch_target(&ftr_fixture_replaced_code[1]),
                 (unsigned long)&ftr_fixture_replaced_code[4]);
}

KTEST(patching, branch_encoders)
{
    KT_EXPECT(branch_offset_ok(0x1fffffc));
    KT_EXPECT(!branch_offset_ok(0x2000000));
    KT_EXPECT(branch_offset_ok(-0x2000000));
    KT_EXPECT(!branch_offset_ok(2));
    static u32 site[4];
    u32 insn = 0xdeadbeef;
    KT_EXPECT_EQ(insn_make_cond_branch(&insn, site, (unsigned long)site + 0x8000, 0), 1);
    KT_EXPECT_EQ(insn, 0xdeadbeefu);
    KT_EXPECT_EQ(insn_make_cond_branch(&insn, site, (unsigned long)site + 0x7ffc, 0), 0);
    KT_EXPECT_EQ(insn, 0x40007ffcu);
    KT_EXPECT_EQ(insn_make_cond_branch(&insn, &site[1], (unsigned long)&site[0], 0), 0);
    KT_EXPECT_EQ(insn, 0x4000fffcu);
    site[0] = insn;
    KT_EXPECT(insn_is_relative_branch(insn));
    KT_EXPECT(!insn_is_relative_branch(0x48000002)); // absolute
    KT_EXPECT(!insn_is_relative_branch(PPC_INST_NOP));
    // A branch moved to a new site keeps its target.
    site[1] = 0x48000011; // bl +16
    u32 moved;
    KT_EXPECT_EQ(insn_translate_branch(&moved, &site[3], &site[1]), 0);
    KT_EXPECT_EQ(moved, 0x48000009u);
    KT_EXPECT_EQ(insn_translate_branch(&moved, &site[3], &site[2]), 1); // not a branch
}

namespace {
noinline u32 io_load(const volatile void *a) { return ioread32(a); }
noinline void io_store(u32 v, volatile void *a) { iowrite32be(v, a); }

bool code_has(const void *fn, u32 want, u32 mask, int within)
{
    const u32 *p = static_cast<const u32 *>(fn);
    for (int i = 0; i < within; i++)
        if ((p[i] & mask) == want)
            return true;
    return false;
}
} // namespace

KTEST(io, accessors_swap_little_endian_registers)
{
    static volatile u8 reg[4] = {0x12, 0x34, 0x56, 0x78};
    KT_EXPECT_EQ(ioread8(reg), 0x12);
    KT_EXPECT_EQ(ioread16(reg), 0x3412);
    KT_EXPECT_EQ(ioread16be(reg), 0x1234);
    KT_EXPECT_EQ(ioread32(reg), 0x78563412u);
    KT_EXPECT_EQ(ioread32be(reg), 0x12345678u);
    iowrite16(0xabcd, reg);
    KT_EXPECT_EQ(reg[0], 0xcd);
    KT_EXPECT_EQ(reg[1], 0xab);
    iowrite32(0x01020304, reg);
    KT_EXPECT_EQ(reg[0], 0x04);
    KT_EXPECT_EQ(reg[3], 0x01);
    iowrite32be(0x01020304, reg);
    KT_EXPECT_EQ(reg[0], 0x01);
    iowrite16be(0xbeef, reg);
    KT_EXPECT_EQ(reg[1], 0xef);
    iowrite8(0x99, reg + 2);
    KT_EXPECT_EQ(reg[2], 0x99);
    KT_EXPECT_EQ((unsigned long)ioport_map(0x3f8, 8), isa_io_base + 0x3f8);

    static u32 buf[3];
    static volatile u32 fifo = 0x11223344;
    ioread32_rep(&fifo, buf, 3);
    KT_EXPECT_EQ(buf[2], 0x11223344u); // repeated reads do not swap
}

KTEST(io, accessors_order_with_barriers)
{
    static volatile u32 word;
    io_store(0x5, &word);
    KT_EXPECT_EQ(io_load(&word), 0x05000000u);
    // sync before every access; after a load, a dependent trap and isync.
    KT_EXPECT(code_has((const void *)io_load, 0x7c0004ac, 0xffffffff, 8));     // sync
    KT_EXPECT(code_has((const void *)io_load, 0x7c00042c, 0xfc0007fe, 8));     // lwbrx
    KT_EXPECT(code_has((const void *)io_load, 0x0c000000, 0xffe0ffff, 8));     // twi 0,rX,0
    KT_EXPECT(code_has((const void *)io_load, 0x4c00012c, 0xffffffff, 8));     // isync
    KT_EXPECT(code_has((const void *)io_store, 0x7c0004ac, 0xffffffff, 8));    // sync
    KT_EXPECT(!code_has((const void *)io_store, 0x4c00012c, 0xffffffff, 8));   // no isync
}
