// Bus addresses of the tree turned into CPU physical addresses.
#pragma once
#include <morvu/of.h>
#include <morvu/of_fdt.h>

#define OF_MAX_ADDR_CELLS 4
#define OF_RES_IO 0x00000100u
#define OF_RES_MEM 0x00000200u
#define OF_RES_PREFETCH 0x00002000u

const __be32 *of_get_address(of_node *dev, int index, u64 *size, unsigned int *flags);
const __be32 *of_get_pci_address(of_node *dev, int bar_no, u64 *size, unsigned int *flags);
u64 of_translate_address(of_node *dev, const __be32 *in_addr);
u64 of_translate_dma_address(of_node *dev, const __be32 *in_addr);
bool of_dma_is_coherent(of_node *np);

struct resource_node;
// The index-th "reg" entry (or PCI BAR) as a CPU resource, named by
// "reg-names" or the node: 0 or -EINVAL.
[[nodiscard]] int of_address_to_resource(of_node *dev, int index, resource_node *r);
[[nodiscard]] int of_pci_address_to_resource(of_node *dev, int bar, resource_node *r);
// The index-th entry mapped uncached; null on any failure.
void *of_iomap(of_node *np, int index);
// The same, claimed in the memory tree first (under name, or the node's
// name): the mapping, or -EINVAL, -EBUSY or -ENOMEM as an error pointer.
void *of_io_request_and_map(of_node *np, int index, const char *name);

struct of_range_parser {
    of_node *node;
    const struct of_bus_ops *bus;
    const __be32 *range;
    const __be32 *end;
    int na;
    int ns;
    int pna;
    bool dma;
};

struct of_range_entry {
    u64 bus_addr;
    u64 cpu_addr;
    u64 size;
    u32 flags;
};

int of_pci_range_parser_init(of_range_parser *parser, of_node *node);
int of_pci_dma_range_parser_init(of_range_parser *parser, of_node *node);
of_range_entry *of_pci_range_parser_one(of_range_parser *parser, of_range_entry *range);
// A parsed range as a resource: ports for I/O, CPU addresses for memory.
int of_pci_range_to_resource(const of_range_entry *range, of_node *np, resource_node *res);

// One DMA window of a device; a table ends with an all-zero entry.
struct dma_range_map_entry {
    u64 cpu_start;
    u64 dma_start;
    u64 size;
    s64 offset;
};

// Allocates the device's DMA window table (may sleep); the caller frees it.
int of_dma_range_map(of_node *np, dma_range_map_entry **map);
