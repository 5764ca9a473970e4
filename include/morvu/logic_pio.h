// Logical port-I/O ranges: bus I/O addresses of a host translated into
// logical port numbers. Nothing in this system registers a range, so the
// registry stays empty and every lookup fails.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct fwnode_handle;
struct logic_pio_host_ops;

// Range kinds.
#define LOGIC_PIO_INDIRECT 0u
#define LOGIC_PIO_CPU_MMIO 1u

struct logic_pio_range {
    list_head list;
    fwnode_handle *fwnode;
    u32 hw_start;
    u32 io_start;
    u32 size;
    u32 flags;
    const logic_pio_host_ops *ops;
    void *hostdata;
};

extern list_head io_range_list;

logic_pio_range *logic_pio_find_range(const fwnode_handle *fwnode);
// The logical port, or 0xffffffff when the node has no suitable range.
u32 logic_pio_translate_hwaddr(const fwnode_handle *fwnode, u32 addr, u32 size);
