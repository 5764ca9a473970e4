// Kernel image layout queries until the section helpers exist.
#include <morvu/vm_standin.h>

extern "C" char __start_rodata[], __end_rodata[];

bool is_kernel_rodata(unsigned long addr)
{
    return addr >= reinterpret_cast<unsigned long>(__start_rodata) &&
           addr < reinterpret_cast<unsigned long>(__end_rodata);
}
