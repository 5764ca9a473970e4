// The assertion table: lookup, once-records, report texts and kinds; and
// the dec-and-lock primitive.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "kernel/module_elf_fixture.h"
#include <morvu/bug.h>
#include <morvu/module.h>
#include <morvu/dec_and_lock.h>
#include <morvu/string.h>

namespace {
// The records below hold the address of this string as an integer, so it must stay in place for
// the whole run.
const char file_a[] = "lib/string.c";

// Fake sites at addresses the host seam treats as kernel text; the linker
// collects them between __start___bug_table and __stop___bug_table.
__attribute__((used, section("__bug_table"))) bug_record test_records[] = {
    {0xc0001000, reinterpret_cast<uintptr_t>(file_a), 10, BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN)},
    {0xc0001004, reinterpret_cast<uintptr_t>(file_a), 11, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)},
    {0xc0001008, reinterpret_cast<uintptr_t>(file_a), 12, BUGFLAG_WARNING | BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_WARN)},
    {0xc000100c, reinterpret_cast<uintptr_t>(file_a), 13, 0},
    {0xc0001010, 0, 0, 0},
    {0x00001014, reinterpret_cast<uintptr_t>(file_a), 15, BUGFLAG_WARNING},
};

// Counts matches of needle. The search resumes one character after each match, so overlapping
// matches count separately.
int count(const char *hay, const char *needle)
{
    int n = 0;
    for (const char *p = strstr(hay, needle); p; p = strstr(p + 1, needle))
        n++;
    return n;
}
} // namespace

TEST(bug_table, lookup_finds_exact_trap_addresses)
{
    EXPECT_EQ(bug_table_lookup(0xc0001004), &test_records[1]);
    // This address falls between two records and must not be rounded to either.
    EXPECT_EQ(bug_table_lookup(0xc0001006), nullptr);
    EXPECT_EQ(bug_table_lookup(0xc0002000), nullptr);
    // A lower bound, since other objects linked into the same program may add records to the
    // section.
    EXPECT_GE(__stop___bug_table - __start___bug_table, 6);
}

TEST(bug_table, warning_reports_with_cut_here_and_taint)
{
    seam_log_clear();
    EXPECT_EQ(bug_trap_report(0xc0001000, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_STREQ(seam_log(), "------------[ cut here ]------------\n"
                             "WARNING: CPU: 0 PID: 0 at lib/string.c:10 0xc0001000 taint 9\n");
    seam_log_clear();
    EXPECT_EQ(bug_trap_report(0xc0001008, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(count(seam_log(), "cut here"), 0) << "the site printed its own marker";
    EXPECT_EQ(count(seam_log(), "lib/string.c:12"), 1);
}

TEST(bug_table, once_warning_reports_again_after_clear)
{
    // The done flag lives in the record and outlasts a test, so it is reset before counting.
    bug_table_clear_once();
    seam_log_clear();
    EXPECT_EQ(bug_trap_report(0xc0001004, nullptr), BUG_TRAP_TYPE_WARN);
    // The second trap still returns the warning type, so the caller can carry on; only the text is
    // held back. The log is not cleared after this, which is why the final count is 2.
    EXPECT_EQ(bug_trap_report(0xc0001004, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(count(seam_log(), "lib/string.c:11"), 1);
    EXPECT_TRUE(test_records[1].flags & BUGFLAG_DONE);
    bug_table_clear_once();
    EXPECT_FALSE(test_records[1].flags & BUGFLAG_DONE);
    EXPECT_EQ(bug_trap_report(0xc0001004, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(count(seam_log(), "lib/string.c:11"), 2);
}

TEST(bug_table, bug_reports_are_fatal_kinds)
{
    seam_log_clear();
    // A record without BUGFLAG_WARNING is reported as a BUG. The next one also has no file, so the
    // report has to do without a location.
    EXPECT_EQ(bug_trap_report(0xc000100c, nullptr), BUG_TRAP_TYPE_BUG);
    EXPECT_NE(strstr(seam_log(), "kernel BUG at lib/string.c:13!\n"), nullptr);
    seam_log_clear();
    EXPECT_EQ(bug_trap_report(0xc0001010, nullptr), BUG_TRAP_TYPE_BUG);
    EXPECT_NE(strstr(seam_log(), "[verbose debug info unavailable]"), nullptr);
}

TEST(bug_table, addresses_outside_kernel_are_not_assertions)
{
    seam_log_clear();
    // The table does hold a record for 0x1014, so the address check alone must reject it. The next
    // address is the opposite case: in the kernel range but without a record.
    EXPECT_EQ(bug_trap_report(0x1014, nullptr), BUG_TRAP_TYPE_NONE) << "even with a matching record";
    EXPECT_EQ(bug_trap_report(0xc0003000, nullptr), BUG_TRAP_TYPE_NONE);
    EXPECT_STREQ(seam_log(), "");
}

TEST(bug_table, host_macros_report_and_return_condition)
{
    seam_log_clear();
    EXPECT_FALSE(WARN_ON(1 == 2));
    EXPECT_STREQ(seam_log(), "");
    EXPECT_TRUE(WARN_ON(2 > 1));
    EXPECT_NE(strstr(seam_log(), "WARNING: at"), nullptr);
    seam_log_clear();
    // Only the first pass prints, so the text carries the value of i from that pass, 0.
    for (int i = 0; i < 3; i++)
        WARN_ONCE(true, "value %d\n", i);
    EXPECT_EQ(count(seam_log(), "value 0\n"), 1);
    EXPECT_EQ(count(seam_log(), "value"), 1);
}

namespace {

// A decoded object whose "__bug_table" (when given) holds the records at
// table: the loader leaves the section's load address in its record.
struct bug_object {
    // The info member points into img and sec, so both must outlive its use. A copy of this object
    // would still point at the buffers of the first.
    std::vector<u8> img;
    std::vector<mod_section> sec;
    module_elf info{};
    // Builds a small module image, decodes it, then redirects the table section to the given
    // records. The section's own contents are zeros and matter only for their size, from which the
    // record count follows.
    bug_object(bug_record *table, unsigned n)
    {
        modelf::Object o;
        modelf::module_base(o, "mod_b");
        // Section 0 of an ELF file is the reserved null section, so 0 can stand for "no table".
        unsigned idx = 0;
        if (table)
            idx = o.add(modelf::Sec{"__bug_table", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE,
                                    std::vector<u8>(n * sizeof(bug_record), 0)});
        img = o.build();
        u16 shnum = 0;
        EXPECT_EQ(module_elf_header_check(img.data(), (u32)img.size(), &shnum), 0);
        // The header check supplies the section count, so it has to run before this array is
        // sized, and the decode needs the array in place.
        sec.assign(shnum, mod_section{});
        info.image = img.data();
        info.len = (u32)img.size();
        info.sec = sec.data();
        EXPECT_EQ(module_elf_decode(&info), 0);
        // Set after the decode, so that nothing the decode stores can replace it.
        if (idx)
            sec[idx].addr = reinterpret_cast<unsigned long>(table);
    }
};

// Address 0xc8000104 appears both here and in mod_c_bugs, so the record returned by a lookup shows
// which module was searched first.
bug_record mod_a_bugs[] = {
    {0xc8000100, reinterpret_cast<uintptr_t>(file_a), 40, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)},
    {0xc8000104, reinterpret_cast<uintptr_t>(file_a), 41, 0},
};
bug_record mod_c_bugs[] = {
    {0xc8000104, reinterpret_cast<uintptr_t>(file_a), 50, BUGFLAG_WARNING},
};

} // namespace

// Loaded modules' tables are searched after the kernel's, newest first; a
// module without a table is linked all the same; unlinking ends the search.
TEST(bug_table, module_tables_are_searched_newest_first_until_unlinked)
{
    // The list links are inside these objects, so a module must stay alive for as long as it is
    // linked.
    static module a{}, b{}, c{};
    bug_object oa(mod_a_bugs, 2), ob(nullptr, 0), oc(mod_c_bugs, 1);
    module_bug_link(&oa.info, &a);
    EXPECT_EQ(a.num_bugs, 2u);
    EXPECT_EQ(bug_table_lookup(0xc8000104), &mod_a_bugs[1]);
    module_bug_link(&ob.info, &b);
    EXPECT_EQ(b.num_bugs, 0u);
    EXPECT_EQ(b.bug_table, nullptr);
    EXPECT_NE(b.bug_list.prev, nullptr) << "linked without a table";
    // Linking c last puts its record for the shared address ahead of the one from a.
    module_bug_link(&oc.info, &c);
    EXPECT_EQ(bug_table_lookup(0xc8000104), &mod_c_bugs[0]) << "the newest module first";
    EXPECT_EQ(bug_table_lookup(0xc8000108), nullptr);

    seam_log_clear();
    EXPECT_EQ(bug_trap_report(0xc8000100, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(bug_trap_report(0xc8000100, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(count(seam_log(), "lib/string.c:40"), 1);
    bug_table_clear_once();
    EXPECT_FALSE(mod_a_bugs[0].flags & BUGFLAG_DONE) << "module records are reset too";

    module_bug_unlink(&c);
    EXPECT_EQ(bug_table_lookup(0xc8000104), &mod_a_bugs[1]);
    // A second unlink of c must leave the list usable, so that a and b can still be taken off
    // normally.
    module_bug_unlink(&c);
    module_bug_unlink(&a);
    EXPECT_EQ(bug_table_lookup(0xc8000104), nullptr);
    EXPECT_EQ(bug_trap_report(0xc8000104, nullptr), BUG_TRAP_TYPE_NONE);
    // Removes the last of the three, leaving none of them on the list for later tests.
    module_bug_unlink(&b);
}

TEST(dec_and_lock, takes_lock_only_on_last_reference)
{
    atomic_t cnt = ATOMIC_INIT(3);
    DEFINE_SPINLOCK(lock);
    // Going from 3 to 2 leaves the lock alone. Only the drop to 0 returns true, and then the lock
    // is held and the caller must release it.
    EXPECT_FALSE(_atomic_dec_and_lock(&cnt, &lock));
    EXPECT_EQ(atomic_read(&cnt), 2);
    EXPECT_FALSE(spin_is_locked(&lock));
    atomic_set(&cnt, 1);
    EXPECT_TRUE(_atomic_dec_and_lock(&cnt, &lock));
    EXPECT_EQ(atomic_read(&cnt), 0);
    EXPECT_TRUE(spin_is_locked(&lock));
    spin_unlock(&lock);
    unsigned long flags = 0;
    atomic_set(&cnt, 1);
    EXPECT_TRUE(atomic_dec_and_lock_irqsave(&cnt, &lock, flags));
    EXPECT_TRUE(spin_is_locked(&lock));
    spin_unlock_irqrestore(&lock, flags);
    atomic_set(&cnt, 2);
    // On false the lock is not held, so there is no matching unlock here.
    EXPECT_FALSE(atomic_dec_and_lock_irqsave(&cnt, &lock, flags));
    EXPECT_EQ(atomic_read(&cnt), 1);
}
