// Exception tables: which kernel instructions may fault on a user address
// and where execution goes on after such a fault. Entries hold offsets
// relative to their own fields, so a table is valid wherever it is placed.
#pragma once
#include <morvu/types.h>

struct exception_entry {
    s32 insn;
    s32 fixup;
};
static_assert(sizeof(exception_entry) == 8, "exception_entry is two words");

inline unsigned long exception_entry_insn(const exception_entry *e)
{
    return reinterpret_cast<unsigned long>(&e->insn) + static_cast<long>(e->insn);
}

inline unsigned long exception_entry_fixup(const exception_entry *e)
{
    return reinterpret_cast<unsigned long>(&e->fixup) + static_cast<long>(e->fixup);
}

int exception_entry_compare(const void *a, const void *b);
void exception_entry_swap(void *a, void *b, int size);
int exception_entry_match(const void *key, const void *elt);

// Sorts [start, finish) by instruction address, ascending.
void exception_table_sort(exception_entry *start, exception_entry *finish);
const exception_entry *exception_table_search(const exception_entry *base, unsigned num,
                                              unsigned long address);

// The table fields of a module record.
struct module_extable {
    unsigned num_exentries;
    exception_entry *extable;
    unsigned long init_base;
    unsigned long init_size;
};
void exception_table_trim_init(module_extable *mod);

// The kernel's own table and the word the image build clears once it has
// sorted it.
extern exception_entry __start___ex_table[], __stop___ex_table[];
extern u32 __ex_table_unsorted;

// Kernel table, then module tables, then BPF images.
const exception_entry *exception_table_lookup(unsigned long address);
void exception_table_sort_at_boot();
bool addr_in_core_text(unsigned long address);
bool addr_in_kernel_text(unsigned long address);
// The image's read-only data section.
bool is_kernel_rodata(unsigned long address);

// Tables of loaded modules and BPF images.
const exception_entry *module_extable_search(unsigned long address);
const exception_entry *bpf_image_extable_search(unsigned long address);
bool module_is_text_addr(unsigned long address);
bool bpf_address_in_image(unsigned long address);
