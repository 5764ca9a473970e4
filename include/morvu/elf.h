// 32-bit big-endian PowerPC ELF: the header and program-header fields the
// program loader reads, decoded byte by byte so any host sees the file's
// values, and the checks the loader applies to them. Portable.
#pragma once
#include <morvu/types.h>

constexpr u16 ET_EXEC = 2;
constexpr u16 ET_DYN = 3;
constexpr u16 EM_PPC = 20;
constexpr u32 PT_LOAD = 1;
constexpr u32 PT_INTERP = 3;
constexpr u32 PT_GNU_STACK = 0x6474e551;
constexpr u32 PF_X = 1;
constexpr u32 PF_W = 2;
constexpr u32 PF_R = 4;

constexpr unsigned ELF_HEADER_SIZE = 52;
constexpr unsigned ELF_PHDR_SIZE = 32;
constexpr unsigned ELF_PHDR_TABLE_MAX = 4096;
constexpr unsigned ELF_INTERP_PATH_MIN = 2;
constexpr unsigned ELF_INTERP_PATH_MAX = 4096;
constexpr u32 ELF_USER_TOP = 0xc0000000u;
// Where a position-independent program with an interpreter is placed.
constexpr u32 ELF_ET_DYN_BASE = 0x400000u;

// Stack modes of the stack-permission header.
constexpr int EXSTACK_DEFAULT = 0;
constexpr int EXSTACK_DISABLE_X = 1;
constexpr int EXSTACK_ENABLE_X = 2;

inline u16 elf_be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
inline u32 elf_be32(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

struct elf_header {
    u16 e_type;
    u16 e_machine;
    u32 e_entry;
    u32 e_phoff;
    u16 e_phentsize;
    u16 e_phnum;
};

struct elf_phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};

// Decodes the fields of the first 52 bytes.
elf_header elf_header_decode(const u8 *bytes);
// Entry i of a table of 32-byte entries.
elf_phdr elf_phdr_decode(const u8 *table, unsigned i);

// The four magic bytes.
bool elf_magic_ok(const u8 *bytes);
// Magic, type and machine of a program: 0 or -ENOEXEC.
[[nodiscard]] int elf_program_check(const u8 *bytes);
// Bytes of the program-header table, or 0 when its entry size or count is
// outside what the loader reads (32-byte entries, 1 to 4096 bytes).
u32 elf_phdr_table_bytes(const elf_header &h);
// Stack mode from the stack-permission headers: the last one wins.
int elf_stack_mode(const u8 *table, unsigned count);
// Span of the loadable segments, first to last in table order, page-rounded
// down; 0 without one.
u32 elf_total_mapping_size(const u8 *table, unsigned count);
// The range checks of one loadable segment: 0 or -EINVAL.
[[nodiscard]] int elf_segment_check(const elf_phdr &ph);
// Segment protection bits (read 1, write 2, execute 4) from p_flags.
unsigned elf_segment_prot(u32 p_flags);

// The image layout a loader derives from the table before adding its bias.
struct elf_layout {
    u32 phdr_addr;  // the table's own address, 0 when no segment holds it
    u32 start_code; // lowest executable p_vaddr (~0 when none)
    u32 end_code;
    u32 start_data;
    u32 end_data;   // also where the bss starts
    u32 brk_end;
    unsigned brk_prot;
    u32 total_size;
    u32 max_align;  // largest power-of-two alignment, page-rounded; 0 none
    unsigned loads;
};
// Walks the loadable segments in table order: 0 or -EINVAL (a segment out
// of user space, file part above memory part, or no span at all).
[[nodiscard]] int elf_layout_plan(const elf_header &h, const u8 *table, unsigned count, elf_layout *out);
