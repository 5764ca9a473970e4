// The memory summary printed on memory exhaustion, on request and at
// panic. Zone counters are read without locks: a snapshot.
#include <morvu/show_mem.h>
#include <morvu/printk.h>
#include <morvu/page_alloc.h>
#include <morvu/mmzone.h>

void show_mem_summary(unsigned int filter, const nodemask_t *nodemask)
{
    printk("Mem-Info:\n");
    free_areas_report(filter, const_cast<nodemask_t *>(nodemask));
    unsigned long total = 0, reserved = 0;
    for (pglist_data *pgdat = first_node_data(); pgdat; pgdat = next_node_data(pgdat)) {
        for (const zone &z : pgdat->node_zones) {
            if (!populated_zone(&z))
                continue;
            total += z.present_pages;
            reserved += z.present_pages - zone_managed_pages(&z);
        }
    }
    printk("%lu pages RAM\n", total);
    // No high-memory zone in this build.
    printk("%lu pages HighMem/MovableOnly\n", 0ul);
    printk("%lu pages reserved\n", reserved);
}
