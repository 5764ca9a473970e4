// The kernel's exception-table lookup and its text and read-only-data
// range tests. Runs in fault context: no locks, no sleeping.
#include <morvu/extable.h>
#include <morvu/printk.h>
#include <morvu/system_state.h>
#include <asm/setup.h>

extern "C" char _sinittext[], _einittext[], __start_rodata[], __end_rodata[];

// Cleared by the image build once it has sorted the table; an image linked
// without that step sorts itself at start-up.
__attribute__((used)) constinit u32 __ex_table_unsorted = 1;

void exception_table_sort_at_boot()
{
    if (!__ex_table_unsorted)
        return;
    pr_notice("Sorting __ex_table...\n");
    exception_table_sort(__start___ex_table, __stop___ex_table);
    __ex_table_unsorted = 0;
}

const exception_entry *exception_table_lookup(unsigned long address)
{
    const exception_entry *e = exception_table_search(
        __start___ex_table, static_cast<unsigned>(__stop___ex_table - __start___ex_table), address);
    if (!e)
        e = module_extable_search(address);
    if (!e)
        e = bpf_image_extable_search(address);
    return e;
}

static bool in_range(unsigned long address, const char *start, const char *end)
{
    return address >= reinterpret_cast<unsigned long>(start) &&
           address < reinterpret_cast<unsigned long>(end);
}

bool addr_in_core_text(unsigned long address)
{
    if (in_range(address, _stext, _etext))
        return true;
    return system_state < SYSTEM_RUNNING && in_range(address, _sinittext, _einittext);
}

bool is_kernel_rodata(unsigned long address) { return in_range(address, __start_rodata, __end_rodata); }

bool addr_in_kernel_text(unsigned long address)
{
    return in_range(address, _stext, _etext) || in_range(address, _sinittext, _einittext) ||
           module_is_text_addr(address) || bpf_address_in_image(address);
}
