// Stand-in for the memory summary until the zone records exist: the page
// count is the stand-in allocator's, nothing is reserved, and there is no
// free-area report to run yet.
#include <morvu/show_mem.h>
#include <morvu/printk.h>
#include <morvu/mm.h>

void show_mem_summary(unsigned int, const nodemask_t *)
{
    printk("Mem-Info:\n");
    printk("%lu pages RAM\n", _totalram_pages);
    printk("%lu pages HighMem/MovableOnly\n", 0ul);
    printk("%lu pages reserved\n", 0ul);
}
