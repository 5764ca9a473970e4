// The loader's pure checks: the "#!" line, ELF header and program-header
// checks, the string-room limit and the auxiliary vector layout.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include <morvu/binfmts.h>
#include <morvu/elf.h>
#include <morvu/errno.h>

namespace {

// One "#!" line with the expected outcome. When ret is an error, interp and arg are not looked at
// and may be null, since the loop goes on to the next case before comparing them.
struct ScriptCase {
    const char *line;
    int ret;
    const char *interp;
    const char *arg; // null: none
};

// A 256-byte header buffer holding text, zero-padded as the exec reads it.
std::vector<u8> header(const std::string &text)
{
    // Text longer than the buffer is cut, leaving no zero byte at the end, which is how the
    // long-line tests get a line that never ends.
    std::vector<u8> buf(BINPRM_BUF_SIZE, 0);
    memcpy(buf.data(), text.data(), std::min(text.size(), buf.size()));
    return buf;
}

// Takes the half-open range from..to and trims nothing, so a blank wrongly left inside the
// parser's offsets shows up in the comparison.
std::string slice(const std::vector<u8> &buf, unsigned from, unsigned to)
{
    return std::string(reinterpret_cast<const char *>(buf.data()) + from, to - from);
}

// Everything after the path is one argument, inner blanks included, while blanks around it are
// dropped: "  -e -x \t" gives "-e -x". The lines pass through C strings, so a zero byte inside a
// line needs a test of its own.
TEST(ScriptLine, splits_interpreter_and_single_argument)
{
    const ScriptCase cases[] = {
        {"#!/bin/sh -e -x\n", 0, "/bin/sh", "-e -x"},
        {"#! \t/bin/sh\t  -e -x \t\nrest", 0, "/bin/sh", "-e -x"},
        {"#!/bin/sh\n", 0, "/bin/sh", nullptr},
        {"#!/bin/sh   \n", 0, "/bin/sh", nullptr},
        {"#!/test/echoargs -e -x\n", 0, "/test/echoargs", "-e -x"},
        {"#!/bin/sh", 0, "/bin/sh", nullptr},
        {"#!", 0, "", nullptr}, // a zero byte ends an empty path: the open fails later
        {"#!\n", -ENOEXEC, nullptr, nullptr},
        {"#!   \t\n", -ENOEXEC, nullptr, nullptr},
        {"#", -ENOEXEC, nullptr, nullptr},
        {"!#/bin/sh\n", -ENOEXEC, nullptr, nullptr},
        {"\x7f" "ELF", -ENOEXEC, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto buf = header(c.line);
        script_line l;
        ASSERT_EQ(script_line_parse(buf.data(), (unsigned)buf.size(), &l), c.ret);
        if (c.ret)
            continue;
        EXPECT_EQ(slice(buf, l.interp, l.interp_end), c.interp);
        EXPECT_EQ(l.has_arg, c.arg != nullptr);
        if (c.arg) {
            EXPECT_EQ(slice(buf, l.arg, l.end), c.arg);
        }
    }
}

TEST(ScriptLine, long_line_without_newline_is_cut_or_refused)
{
    // Path ends early: the argument is cut at the buffer's last byte.
    std::string line = "#!/bin/sh " + std::string(290, 'a');
    auto buf = header(line);
    script_line l;
    ASSERT_EQ(script_line_parse(buf.data(), BINPRM_BUF_SIZE, &l), 0);
    EXPECT_EQ(slice(buf, l.interp, l.interp_end), "/bin/sh");
    ASSERT_TRUE(l.has_arg);
    EXPECT_EQ(l.end, BINPRM_BUF_SIZE - 1);
    EXPECT_EQ(l.end - l.arg, BINPRM_BUF_SIZE - 1 - 10);

    // Path runs to byte 255 with no blank: it would be truncated.
    buf = header("#!/" + std::string(300, 'p'));
    EXPECT_EQ(script_line_parse(buf.data(), BINPRM_BUF_SIZE, &l), -ENOEXEC);

    // A path ending exactly at byte 254 followed by a blank still parses.
    std::string edge = "#!/" + std::string(251, 'p') + " ";
    ASSERT_EQ(edge.size(), 255u);
    buf = header(edge + "x");
    ASSERT_EQ(script_line_parse(buf.data(), BINPRM_BUF_SIZE, &l), 0);
    EXPECT_EQ(l.interp_end, 254u);
    EXPECT_FALSE(l.has_arg); // the argument byte is the cut last byte
}

TEST(ScriptLine, zero_byte_ends_the_path_without_argument)
{
    // The explicit length keeps the zero byte and what follows it: 9 bytes of "#!/bin/sh", the
    // zero, then 5 of "junk\n". Without it the string would end at the zero and "junk" would never
    // reach the parser.
    std::string line("#!/bin/sh\0junk\n", 15);
    auto buf = header(line);
    script_line l;
    ASSERT_EQ(script_line_parse(buf.data(), BINPRM_BUF_SIZE, &l), 0);
    EXPECT_EQ(slice(buf, l.interp, l.interp_end), "/bin/sh");
    EXPECT_FALSE(l.has_arg);
}

// A big-endian ELF image builder for the checks.
struct Elf {
    // The file header and the program-header table are separate buffers. The header says the table
    // is at offset 52, but nothing is written there; the checks get table.data() directly. That
    // pointer must be fetched again after each phdr(), which may reallocate the vector.
    std::vector<u8> bytes = std::vector<u8>(BINPRM_BUF_SIZE, 0);
    std::vector<u8> table;
    static void put16(u8 *p, u16 v) { p[0] = (u8)(v >> 8), p[1] = (u8)v; }
    static void put32(u8 *p, u32 v) { p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v; }
    Elf(u16 type = ET_EXEC, u16 machine = EM_PPC)
    {
        // The literal is split after \x7f because a hex escape takes in every hex digit that
        // follows, and 'E' is one.
        memcpy(bytes.data(), "\x7f" "ELF\x01\x02\x01", 7);
        put16(&bytes[16], type);
        put16(&bytes[18], machine);
        put32(&bytes[24], 0x10000100);
        put32(&bytes[28], 52);
        put16(&bytes[42], 32);
    }
    // Appends one 32-byte entry and rewrites the header's entry count, so h() and n() agree. Bytes
    // 12 to 15, the physical address, stay zero.
    void phdr(u32 type, u32 off, u32 vaddr, u32 filesz, u32 memsz, u32 flags, u32 align = 0x10000)
    {
        u8 e[32] = {};
        put32(e, type);
        put32(e + 4, off);
        put32(e + 8, vaddr);
        put32(e + 16, filesz);
        put32(e + 20, memsz);
        put32(e + 24, flags);
        put32(e + 28, align);
        table.insert(table.end(), e, e + 32);
        put16(&bytes[44], (u16)(table.size() / 32));
    }
    elf_header h() const { return elf_header_decode(bytes.data()); }
    unsigned n() const { return (unsigned)(table.size() / 32); }
};

TEST(ElfChecks, header_fields_are_read_big_endian)
{
    Elf e(ET_DYN);
    e.phdr(PT_LOAD, 0, 0, 0x100, 0x100, PF_R | PF_X);
    elf_header h = e.h();
    EXPECT_EQ(h.e_type, ET_DYN);
    EXPECT_EQ(h.e_machine, EM_PPC);
    EXPECT_EQ(h.e_entry, 0x10000100u);
    EXPECT_EQ(h.e_phoff, 52u);
    EXPECT_EQ(h.e_phnum, 1);
    elf_phdr ph = elf_phdr_decode(e.table.data(), 0);
    EXPECT_EQ(ph.p_filesz, 0x100u);
    EXPECT_EQ(ph.p_flags, PF_R | PF_X);
    // The two sets of bits are not in the same order: PF_X is 1 in the file but becomes 4 as a
    // protection, so the flags can't be passed through unchanged.
    EXPECT_EQ(elf_segment_prot(PF_R | PF_W | PF_X), 7u);
    EXPECT_EQ(elf_segment_prot(PF_X), 4u);
}

TEST(ElfChecks, program_check_refuses_bad_magic_type_machine)
{
    // The temporary Elf lives until the end of the full expression, so its buffer is still valid
    // during the call.
    EXPECT_EQ(elf_program_check(Elf().bytes.data()), 0);
    EXPECT_EQ(elf_program_check(Elf(ET_DYN).bytes.data()), 0);
    EXPECT_EQ(elf_program_check(Elf(1).bytes.data()), -ENOEXEC);
    EXPECT_EQ(elf_program_check(Elf(4).bytes.data()), -ENOEXEC);
    EXPECT_EQ(elf_program_check(Elf(ET_EXEC, 21).bytes.data()), -ENOEXEC);
    Elf bad;
    bad.bytes[3] = 'G';
    EXPECT_EQ(elf_program_check(bad.bytes.data()), -ENOEXEC);
}

TEST(ElfChecks, program_header_table_size_limits)
{
    // A refused table gives 0 bytes. 128 entries of 32 bytes make exactly 4096 and pass; 129 would
    // make 4128. Any entry size other than 32 is refused even when the total is small.
    struct {
        u16 entsize, num;
        u32 bytes;
    } cases[] = {{32, 1, 32}, {32, 128, 4096}, {32, 129, 0}, {32, 0, 0}, {56, 4, 0}, {31, 4, 0}};
    for (auto c : cases) {
        elf_header h = {ET_EXEC, EM_PPC, 0, 52, c.entsize, c.num};
        EXPECT_EQ(elf_phdr_table_bytes(h), c.bytes) << c.entsize << " x " << c.num;
    }
}

TEST(ElfChecks, stack_mode_last_header_wins)
{
    Elf e;
    // With no headers the count is 0 and the empty vector's pointer must not be read.
    EXPECT_EQ(elf_stack_mode(e.table.data(), 0), EXSTACK_DEFAULT);
    e.phdr(PT_GNU_STACK, 0, 0, 0, 0, PF_R | PF_W | PF_X);
    EXPECT_EQ(elf_stack_mode(e.table.data(), e.n()), EXSTACK_ENABLE_X);
    // The executable header stays in the table ahead of this one, so the changed answer shows that
    // the later entry decides.
    e.phdr(PT_GNU_STACK, 0, 0, 0, 0, PF_R | PF_W);
    EXPECT_EQ(elf_stack_mode(e.table.data(), e.n()), EXSTACK_DISABLE_X);
}

TEST(ElfChecks, segment_range_checks)
{
    // The end of a segment may touch 0xc0000000 but not pass it: 0xbffff000 + 0x1000 is accepted
    // and one byte more is refused. A start at 0xc0000000 is refused even with size zero, and so
    // is a file size above the memory size.
    struct {
        u32 vaddr, filesz, memsz;
        int ret;
    } cases[] = {
        {0x10000000, 0x100, 0x200, 0},
        {0xbffff000, 0, 0x1000, 0},
        {0xc0000000, 0, 0, -EINVAL},
        {0x10000000, 0x300, 0x200, -EINVAL},
        {0, 0, 0xc0000001, -EINVAL},
        {0xbffff000, 0, 0x1001, -EINVAL},
    };
    for (auto c : cases) {
        elf_phdr ph = {PT_LOAD, 0, c.vaddr, c.filesz, c.memsz, PF_R, 0};
        EXPECT_EQ(elf_segment_check(ph), c.ret) << std::hex << c.vaddr << " " << c.filesz << " " << c.memsz;
    }
}

TEST(ElfChecks, layout_plan_tracks_code_data_bss_and_table)
{
    Elf e;
    e.phdr(PT_INTERP, 0x200, 0, 10, 10, PF_R);
    // This segment maps file offset 0, so the table at offset 52 is found in memory at 0x10000000
    // + 52.
    e.phdr(PT_LOAD, 0, 0x10000000, 0x1234, 0x1234, PF_R | PF_X);
    // Only 0x100 of the 0x3000 bytes come from the file: data ends at 0x10012100, while the break
    // starts from the memory end, 0x10012000 + 0x3000 = 0x10015000.
    e.phdr(PT_LOAD, 0x2000, 0x10012000, 0x100, 0x3000, PF_R | PF_W);
    elf_layout l;
    ASSERT_EQ(elf_layout_plan(e.h(), e.table.data(), e.n(), &l), 0);
    EXPECT_EQ(l.loads, 2u);
    EXPECT_EQ(l.phdr_addr, 0x10000000u + 52);
    EXPECT_EQ(l.start_code, 0x10000000u);
    EXPECT_EQ(l.end_code, 0x10001234u);
    EXPECT_EQ(l.start_data, 0x10012000u);
    EXPECT_EQ(l.end_data, 0x10012100u);
    EXPECT_EQ(l.brk_end, 0x10015000u);
    EXPECT_EQ(l.brk_prot, 3u);
    EXPECT_EQ(l.max_align, 0x10000u);
    // The span covers the whole last segment from the first's page start.
    EXPECT_EQ(l.total_size, 0x10015000u - 0x10000000u);
}

TEST(ElfChecks, layout_plan_refuses_bad_segments_and_empty_position_independent_image)
{
    Elf bad;
    bad.phdr(PT_LOAD, 0, 0x10000000, 0x100, 0x100, PF_R);
    // 0xbfff0000 + 0x20000 is 0xc0010000, past the limit, so the whole plan is refused although
    // the first segment is good.
    bad.phdr(PT_LOAD, 0, 0xbfff0000, 0x100, 0x20000, PF_R);
    elf_layout l;
    EXPECT_EQ(elf_layout_plan(bad.h(), bad.table.data(), bad.n(), &l), -EINVAL);

    // Without a loadable segment an ET_DYN image is refused, while the ET_EXEC one below gets a
    // plan with zero loads.
    Elf pie(ET_DYN);
    pie.phdr(4u, 0, 0, 0, 0, 0);
    EXPECT_EQ(elf_layout_plan(pie.h(), pie.table.data(), pie.n(), &l), -EINVAL);
    Elf fixed;
    fixed.phdr(4u, 0, 0, 0, 0, 0);
    EXPECT_EQ(elf_layout_plan(fixed.h(), fixed.table.data(), fixed.n(), &l), 0);
    EXPECT_EQ(l.loads, 0u);
}

TEST(ElfChecks, total_mapping_size_uses_first_and_last_loadable_segments)
{
    Elf e(ET_DYN);
    EXPECT_EQ(elf_total_mapping_size(e.table.data(), 0), 0u);
    e.phdr(PT_LOAD, 0, 0x123, 0x10, 0x10, PF_R);
    e.phdr(PT_GNU_STACK, 0, 0, 0, 0, PF_R);
    e.phdr(PT_LOAD, 0, 0x20100, 0x10, 0x50, PF_R);
    // From the page start of 0x123, which is 0, to 0x20100 + 0x50. The memory size counts, not the
    // file size, and the stack header in between is skipped.
    EXPECT_EQ(elf_total_mapping_size(e.table.data(), e.n()), 0x20150u);
}

TEST(ExecStringRoom, limit_follows_the_stack_limit_within_its_bounds)
{
    // The room is a quarter of the soft limit, held between 128 KiB and 6 MiB, less 4 bytes per
    // argument and environment pointer: 8 MiB with 3 + 5 pointers gives 2 MiB - 32. In the first
    // -E2BIG case 0x80000 pointers take exactly 2 MiB, so using up the whole room is already
    // refused.
    struct {
        u32 soft;
        int argc, envc;
        long room;
    } cases[] = {
        {8u << 20, 1, 0, (2l << 20) - 4},
        {8u << 20, 0, 0, (2l << 20) - 4},  // argc 0 still reserves one pointer
        {8u << 20, 3, 5, (2l << 20) - 32},
        {256u << 10, 1, 1, 0x20000 - 8},   // a quarter is 64 KiB: the floor of 128 KiB holds
        {0xffffffffu, 1, 0, 0x600000 - 4}, // unlimited: capped at 6 MiB
        {8u << 20, 0x40000, 0x40000, -E2BIG},
        {8u << 20, 0x7fffffff, 0x7fffffff, -E2BIG},
    };
    for (auto c : cases)
        EXPECT_EQ(exec_string_room(c.soft, c.argc, c.envc), c.room) << c.soft << " " << c.argc << " " << c.envc;
}

TEST(Auxv, begins_with_two_ignore_pairs_and_ends_with_null)
{
    auxv_inputs in = {};
    in.dcache_bsize = in.icache_bsize = 32;
    in.phdr_addr = 0x10000034;
    in.phnum = 7;
    in.entry = 0x10000400;
    in.uid = 1000;
    in.euid = 0;
    in.gid = 100;
    in.egid = 101;
    in.secure = 1;
    in.random_addr = 0xbffffe00;
    in.execfn = 0xbfffffe0;
    in.vdso_base = 0x100000;
    in.hwcap = 0x8c008000;
    // The words past the end hold a pattern so that an overrun shows. The rest is left unset, so
    // the last loop passes only if auxv_build clears the unused tail itself.
    u32 w[AUXV_WORDS + 2];
    w[AUXV_WORDS] = w[AUXV_WORDS + 1] = 0xdeadbeef;
    unsigned n = auxv_build(in, w);
    ASSERT_EQ(n, 24u * 2);
    EXPECT_EQ(w[AUXV_WORDS], 0xdeadbeefu);
    // Type and value alternate. A zero value doesn't drop its pair: euid 0 still appears as 12, 0.
    // The platform, base platform and descriptor pairs are missing here because their inputs were
    // left empty.
    const u32 expect[] = {22, 22, 22, 22, 19, 32, 20, 32, 21, 0, 33, 0x100000, 16, 0x8c008000, 6, 4096, 17, 100,
                          3, 0x10000034, 4, 32, 5, 7, 7, 0, 8, 0, 9, 0x10000400, 11, 1000, 12, 0, 13, 100, 14, 101,
                          23, 1, 25, 0xbffffe00, 26, 0, 31, 0xbfffffe0, 0, 0};
    for (unsigned i = 0; i < n; i++)
        EXPECT_EQ(w[i], expect[i]) << "word " << i;
    for (unsigned i = n; i < AUXV_WORDS; i++)
        EXPECT_EQ(w[i], 0u);
}

TEST(Auxv, optional_pairs_come_before_the_terminator_in_order)
{
    auxv_inputs in = {};
    in.platform = 0xbffffff0;
    in.base_platform = 0xbfffffe8;
    in.have_execfd = true;
    in.execfd = 3;
    u32 w[AUXV_WORDS];
    unsigned n = auxv_build(in, w);
    // Three optional pairs on top of the 24 of the previous test. The 23 pairs before the
    // terminator fill words 0 to 45, so the optional ones begin at word 46 and the terminator
    // moves to 52.
    ASSERT_EQ(n, 27u * 2);
    EXPECT_EQ(w[46], 15u);
    EXPECT_EQ(w[47], 0xbffffff0u);
    EXPECT_EQ(w[48], 24u);
    EXPECT_EQ(w[49], 0xbfffffe8u);
    EXPECT_EQ(w[50], 2u);
    EXPECT_EQ(w[51], 3u);
    EXPECT_EQ(w[52], 0u);
    EXPECT_EQ(w[53], 0u);
}

} // namespace
