// Assertion sites in the image: each WARN_ON/BUG_ON is a trap instruction
// with a record in the bug table that the lookup finds by its address.
#include <morvu/ktest.h>
#include <morvu/bug.h>
#include <morvu/string.h>

namespace {

constexpr int warn_line = __LINE__ + 3;
noinline bool warn_site(int x)
{
    return WARN_ON(x == 12345);
}

constexpr int bug_line = __LINE__ + 3;
noinline void bug_site(int x)
{
    BUG_ON(x == 54321);
}

const bug_record *find_record(int line)
{
    for (const bug_record *b = __start___bug_table; b < __stop___bug_table; b++)
        if (b->line == line && b->file && !strcmp(reinterpret_cast<const char *>(b->file), __FILE__))
            return b;
    return nullptr;
}

u32 insn_at(uintptr_t addr) { return *reinterpret_cast<const volatile u32 *>(addr); }

} // namespace

KTEST(lib_bug, warn_on_record_points_at_its_trap)
{
    KT_EXPECT(!warn_site(1)); // does not trap
    const bug_record *rec = find_record(warn_line);
    KT_EXPECT(rec != nullptr);
    if (!rec)
        return;
    KT_EXPECT_EQ(bug_table_lookup(rec->bug_addr), rec);
    KT_EXPECT_EQ(rec->flags, 0x0901u);
    KT_EXPECT(ppc_bug_addr_valid(rec->bug_addr));
    // twnei rX,0: primary opcode 3, condition 24 (less or greater).
    u32 insn = insn_at(rec->bug_addr);
    KT_EXPECT_EQ(insn >> 26, 3u);
    KT_EXPECT_EQ((insn >> 21) & 0x1f, 24u);
    KT_EXPECT(rec->bug_addr >= reinterpret_cast<uintptr_t>(&warn_site));
    KT_EXPECT(rec->bug_addr < reinterpret_cast<uintptr_t>(&warn_site) + 256);
}

KTEST(lib_bug, bug_on_record_is_fatal_kind)
{
    bug_site(1);
    const bug_record *rec = find_record(bug_line);
    KT_EXPECT(rec != nullptr);
    if (!rec)
        return;
    KT_EXPECT_EQ(bug_table_lookup(rec->bug_addr), rec);
    KT_EXPECT_EQ(rec->flags, 0u);
    KT_EXPECT_EQ(insn_at(rec->bug_addr) >> 26, 3u);
}

KTEST(lib_bug, table_has_no_stray_addresses)
{
    // Every record names a kernel address holding a trap instruction
    // (twi, or tw: primary opcode 31 with extended opcode 4).
    unsigned bad = 0;
    for (const bug_record *b = __start___bug_table; b < __stop___bug_table; b++) {
        u32 insn = insn_at(b->bug_addr);
        bool trap = (insn >> 26) == 3 || ((insn >> 26) == 31 && ((insn >> 1) & 0x3ff) == 4);
        if (!ppc_bug_addr_valid(b->bug_addr) || !trap)
            bad++;
    }
    KT_EXPECT_EQ(bad, 0u);
    KT_EXPECT(bug_table_lookup(0xc0000001UL) == nullptr);
}
