// The logical port-I/O registry, read by the device-tree address
// translation for I/O ranges.
#include <morvu/logic_pio.h>
#include <morvu/printk.h>

// Finds a registered I/O range by its firmware node and turns a hardware address inside it into
// the matching logical port number, or gives all ones on failure.
constinit LIST_HEAD(io_range_list);

logic_pio_range *logic_pio_find_range(const fwnode_handle *fwnode)
{
    for (logic_pio_range *r : list_items(&io_range_list, &logic_pio_range::list))
        if (r->fwnode == fwnode)
            return r;
    return nullptr;
}

u32 logic_pio_translate_hwaddr(const fwnode_handle *fwnode, u32 addr, u32 size)
{
    const logic_pio_range *range = logic_pio_find_range(fwnode);
    // A range flagged LOGIC_PIO_CPU_MMIO is refused just like an unknown node.
    if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
        pr_err("LOGIC PIO: IO range not found or invalid\n");
        return 0xffffffffu;
    }
    if (range->size < size) {
        phys_addr_t want = size, have = range->size;
        pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &want, &have);
        return 0xffffffffu;
    }
    // Moves the offset to the new base: 0x1010 with hw_start 0x1000 and io_start 0x400 gives
    // 0x410.
    return addr - range->hw_start + range->io_start;
}
