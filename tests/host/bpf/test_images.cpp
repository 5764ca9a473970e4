// The executable-image registry: address tests at the image bounds, symbol
// names, the exception search and the executable-memory account.
#include "bpf_asm.h"
#include <cstdlib>
#include <morvu/errno.h>
#include <morvu/extable.h>
#include <morvu/string.h>
#include <morvu/btf.h>

// Gives a hand-built program image to the registry and checks what lookups by address, symbol
// names, exception searches and page accounting report. The fixture fakes a native program: zeroed
// pages with a header and a program object whose run entry points into them. Tests then vary one
// field at a time around bpf_prog_syms_add and bpf_prog_syms_del_all. The registry, seam_capable
// and the page counters are shared by the whole process, so tests restore what they change, and an
// image must leave the registry before its memory is freed.
extern bool seam_capable;

using namespace bpf_asm;

namespace {

// The header claims two pages while three are allocated. The third lies outside the image but
// close to it, which gives the exception test a place for its table. The tag formula yields 0x0f,
// 0x1e, 0x2d and so on to 0x78, the digits that the name tests expect.
struct bpf_images : bpf_env {
    void *image = nullptr;
    bpf_prog *fp = nullptr;
    void SetUp() override
    {
        bpf_env::SetUp();
        image = aligned_alloc(4096, 3 * 4096);
        memset(image, 0, 3 * 4096);
        static_cast<bpf_native_header *>(image)->pages = 2;
        fp = bpf_prog_alloc(4096, 0);
        fp->prog_type = 1;
        fp->prog_bits |= BPF_PROG_RUNS_NATIVE;
        fp->run_entry = reinterpret_cast<bpf_run_fn>(static_cast<u8 *>(image) + 64);
        for (int i = 0; i < 8; i++)
            fp->prog_tag[i] = (u8)(0x10 * i + 0x0f - i);
    }
    void TearDown() override
    {
        // The lookup tells whether this program is still registered, as after a test that does not
        // remove it. Removal has to come before the two frees, or the registry would keep a symbol
        // inside released memory.
        if (bpf_ksym_find_by_addr(base() + 64) == &fp->aux->image_sym)
            bpf_prog_syms_del_all(fp);
        bpf_prog_free_memory(fp);
        free(image);
        seam_capable = true;
        bpf_env::TearDown();
    }
    unsigned long base() const { return reinterpret_cast<unsigned long>(image); }
};

TEST_F(bpf_images, bounds_include_last_addr)
{
    bpf_prog_syms_add(fp);
    const bpf_image_sym &s = fp->aux->image_sym;
    EXPECT_EQ(s.first_addr, base() + 64);
    // The end comes from the page count in the header, 2 * 4096 = 8192 bytes from the base, and
    // not from the entry point. This last address itself still counts as inside.
    EXPECT_EQ(s.last_addr, base() + 2 * 4096);
    EXPECT_TRUE(s.is_prog);
    EXPECT_TRUE(bpf_address_in_image(base() + 64));
    EXPECT_TRUE(bpf_address_in_image(s.last_addr));
    EXPECT_FALSE(bpf_address_in_image(s.last_addr + 1));
    EXPECT_FALSE(bpf_address_in_image(base() + 63));
    EXPECT_EQ(bpf_ksym_find_by_addr(base() + 4096), &fp->aux->image_sym);
    EXPECT_STREQ(s.sym_name, "bpf_prog_0f1e2d3c4b5a6978") << "no name: ends after the digits";
    bpf_prog_syms_del_all(fp);
    EXPECT_FALSE(bpf_address_in_image(base() + 64));
}

TEST_F(bpf_images, several_images_and_unknown_removal)
{
    bpf_image_sym a = {}, b = {}, never = {};
    for (bpf_image_sym *s : {&a, &b, &never})
        INIT_LIST_HEAD(&s->list_node);
    // The higher range is added first, so lookups cannot depend on insertion in address order. The
    // gap between the ranges gives an address, 0x20000, that belongs to neither.
    a.first_addr = 0x10000;
    a.last_addr = 0x10fff;
    b.first_addr = 0x30000;
    b.last_addr = 0x30010;
    bpf_image_sym_add(&b);
    bpf_image_sym_add(&a);
    bpf_prog_syms_add(fp);
    EXPECT_EQ(bpf_ksym_find_by_addr(0x10800), &a);
    EXPECT_EQ(bpf_ksym_find_by_addr(0x30010), &b);
    EXPECT_EQ(bpf_ksym_find_by_addr(0x20000), nullptr);
    EXPECT_EQ(bpf_ksym_find_by_addr(base() + 100), &fp->aux->image_sym);
    bpf_image_sym_del(&never); // never added: nothing changes
    EXPECT_EQ(bpf_ksym_find_by_addr(0x10800), &a);
    EXPECT_EQ(bpf_ksym_find_by_addr(0x30000), &b);
    EXPECT_EQ(bpf_image_extable_search(0x10800), nullptr) << "not a program image";
    bpf_image_sym_del(&a);
    EXPECT_EQ(bpf_ksym_find_by_addr(0x10800), nullptr);
    EXPECT_EQ(bpf_ksym_find_by_addr(0x30000), &b);
    bpf_image_sym_del(&b);
    EXPECT_EQ(bpf_ksym_find_by_addr(0x30000), nullptr);
    EXPECT_EQ(bpf_ksym_find_by_addr(base() + 100), &fp->aux->image_sym);
}

TEST_F(bpf_images, second_add_warns_and_keeps_the_registry)
{
    bpf_prog_syms_add(fp);
    // The repeated add must not link the node twice: the single removal below has to be enough to
    // make the address unknown again.
    bpf_prog_syms_add(fp);
    EXPECT_TRUE(log_has("WARNING:"));
    bpf_prog_syms_del_all(fp);
    EXPECT_FALSE(bpf_address_in_image(base() + 64));
    INIT_LIST_HEAD(&fp->aux->image_sym.list_node);
}

TEST_F(bpf_images, names_from_function_records_or_the_program)
{
    // The 16 characters fill the field with no room for a terminator, so the name builder must
    // stop at the field's size.
    memcpy(fp->aux->obj_name, "sixteen_chars_ab", 16); // not terminated within 16
    bpf_prog_syms_add(fp);
    EXPECT_STREQ(fp->aux->image_sym.sym_name, "bpf_prog_0f1e2d3c4b5a6978_sixteen_chars_ab");
    bpf_prog_syms_del_all(fp);
    INIT_LIST_HEAD(&fp->aux->image_sym.list_node);

    static const char strings[] = "\0main\0helper_two\0";
    // The first number is an offset into strings: 1 is "main" and 6 is "helper_two". Type 0 is a
    // placeholder, which is why nr_types is 2 for a table of three. With subprog_index 1 the
    // second function record is used, whose type id 2 leads to "helper_two", and this name wins
    // over obj_name.
    static const btf_type_record types[] = {{0, 0, 0}, {1, 0, 0}, {6, 0, 0}};
    const btf_type_record *table[] = {&types[0], &types[1], &types[2]};
    btf b = {};
    b.types = table;
    b.nr_types = 2;
    b.strings = strings;
    b.hdr.str_len = sizeof(strings);
    bpf_func_info fi[2] = {{0, 1}, {10, 2}};
    fp->aux->prog_btf = &b;
    fp->aux->func_info = fi;
    fp->aux->func_info_count = 2;
    fp->aux->subprog_index = 1;
    bpf_prog_syms_add(fp);
    EXPECT_STREQ(fp->aux->image_sym.sym_name, "bpf_prog_0f1e2d3c4b5a6978_helper_two");
    bpf_prog_syms_del_all(fp);
    INIT_LIST_HEAD(&fp->aux->image_sym.list_node);
    // The records live on this test's stack, so the program must not carry the pointer into
    // TearDown.
    fp->aux->func_info = nullptr;
    fp->aux->func_info_count = 0;
}

TEST_F(bpf_images, classic_and_unprivileged_programs_stay_out)
{
    // Each condition is broken alone and put back before the next, so every refusal has a single
    // cause: the program type, the missing capability, then the missing native flag.
    fp->prog_type = 0;
    bpf_prog_syms_add(fp);
    EXPECT_FALSE(bpf_address_in_image(base() + 64));
    fp->prog_type = 1;
    seam_capable = false;
    bpf_prog_syms_add(fp);
    EXPECT_FALSE(bpf_address_in_image(base() + 64));
    seam_capable = true;
    fp->prog_bits &= (u16)~BPF_PROG_RUNS_NATIVE;
    bpf_prog_syms_add(fp);
    EXPECT_FALSE(bpf_address_in_image(base() + 64));
}

TEST_F(bpf_images, exception_search_uses_the_program_table)
{
    // Entries hold 32-bit self-relative offsets: keep them near the code.
    auto *table = reinterpret_cast<exception_entry *>(static_cast<u8 *>(image) + 2 * 4096 + 512);
    const unsigned long fault1 = base() + 128, fault2 = base() + 256;
    // An entry stores the distance from its own field to the target. The table starts 8704 bytes
    // into the allocation and the first fault is at 128, so the offset is about -8576. The entries
    // are in rising fault order.
    table[0].insn = (s32)(fault1 - reinterpret_cast<unsigned long>(&table[0].insn));
    table[0].fixup = (s32)(fault1 + 4 - reinterpret_cast<unsigned long>(&table[0].fixup));
    table[1].insn = (s32)(fault2 - reinterpret_cast<unsigned long>(&table[1].insn));
    table[1].fixup = (s32)(fault2 + 4 - reinterpret_cast<unsigned long>(&table[1].fixup));
    fp->aux->fixup_table = table;
    bpf_prog_syms_add(fp);
    EXPECT_EQ(bpf_image_extable_search(fault2), nullptr) << "no entries counted";
    fp->aux->fixup_cnt = 2;
    EXPECT_EQ(bpf_image_extable_search(fault2), &table[1]);
    EXPECT_EQ(exception_entry_fixup(bpf_image_extable_search(fault1)), fault1 + 4);
    EXPECT_EQ(bpf_image_extable_search(fault1 + 1), nullptr);
    fp->aux->fixup_table = nullptr;
    fp->aux->fixup_cnt = 0;
}

TEST_F(bpf_images, native_memory_limit)
{
    const long used = bpf_native_pages_used;
    const u64 saved = bpf_native_limit;
    // The limit is in bytes and the charge in pages. With room for exactly two more pages, the
    // charge of 2 reaches the limit and passes, and one more page goes over it. The privileged
    // charge brings the total to used + 3, hence the uncharge of 3.
    bpf_native_limit = (u64)(used + 2) * 4096;
    EXPECT_EQ(bpf_native_mem_charge(2), 0);
    seam_capable = false;
    EXPECT_EQ(bpf_native_mem_charge(1), -EPERM);
    EXPECT_EQ(bpf_native_pages_used, used + 2) << "a refused charge leaves the count";
    seam_capable = true;
    EXPECT_EQ(bpf_native_mem_charge(1), 0) << "capability 21 may pass the limit";
    bpf_native_mem_uncharge(3);
    EXPECT_EQ(bpf_native_pages_used, used);
    bpf_native_limit = saved;
}

} // namespace
