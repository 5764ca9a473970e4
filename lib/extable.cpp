// Sorting and searching exception tables. Every field is an offset from
// itself, so moving an entry corrects both offsets by the distance moved.
#include <morvu/extable.h>
#include <morvu/sort.h>

int exception_entry_compare(const void *a, const void *b)
{
    unsigned long x = exception_entry_insn(static_cast<const exception_entry *>(a));
    unsigned long y = exception_entry_insn(static_cast<const exception_entry *>(b));
    if (x > y)
        return 1;
    if (x < y)
        return -1;
    return 0;
}

void exception_entry_swap(void *a, void *b, int)
{
    auto *x = static_cast<exception_entry *>(a);
    auto *y = static_cast<exception_entry *>(b);
    // Offsets wrap like the addresses they stand for.
    u32 delta = static_cast<u32>(reinterpret_cast<uintptr_t>(y) - reinterpret_cast<uintptr_t>(x));
    exception_entry t = *x;
    x->insn = static_cast<s32>(static_cast<u32>(y->insn) + delta);
    y->insn = static_cast<s32>(static_cast<u32>(t.insn) - delta);
    x->fixup = static_cast<s32>(static_cast<u32>(y->fixup) + delta);
    y->fixup = static_cast<s32>(static_cast<u32>(t.fixup) - delta);
}

int exception_entry_match(const void *key, const void *elt)
{
    unsigned long address = *static_cast<const unsigned long *>(key);
    unsigned long insn = exception_entry_insn(static_cast<const exception_entry *>(elt));
    if (address > insn)
        return 1;
    if (address < insn)
        return -1;
    return 0;
}

void exception_table_sort(exception_entry *start, exception_entry *finish)
{
    sort(start, static_cast<size_t>(finish - start), sizeof(exception_entry),
         exception_entry_compare, exception_entry_swap);
}

const exception_entry *exception_table_search(const exception_entry *base, unsigned num,
                                              unsigned long address)
{
    return static_cast<const exception_entry *>(
        bsearch(&address, base, num, sizeof(exception_entry), exception_entry_match));
}

void exception_table_trim_init(module_extable *mod)
{
    auto in_init = [mod](const exception_entry *e) {
        unsigned long a = exception_entry_insn(e);
        return a >= mod->init_base && a - mod->init_base < mod->init_size;
    };
    while (mod->num_exentries && in_init(&mod->extable[0])) {
        mod->extable++;
        mod->num_exentries--;
    }
    while (mod->num_exentries && in_init(&mod->extable[mod->num_exentries - 1]))
        mod->num_exentries--;
}
