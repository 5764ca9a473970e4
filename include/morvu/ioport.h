// Resource records: nodes of the I/O-port and memory trees.
#pragma once
#include <morvu/types.h>

struct resource_node {
    resource_size_t start;
    resource_size_t end; // inclusive
    const char *name;
    unsigned long flags;
    unsigned long desc;
    resource_node *parent;
    resource_node *sibling;
    resource_node *child;
};

#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_READONLY 0x00004000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000

inline resource_size_t resource_size(const resource_node *r) { return r->end - r->start + 1; }

// Roots of the memory and I/O-port trees.
extern resource_node iomem_resource;
extern resource_node ioport_resource;

// Claims [start, start + n) as a busy region under parent: the new record,
// or null when the range overlaps a busy one. May sleep.
resource_node *__request_region(resource_node *parent, resource_size_t start, resource_size_t n,
                                const char *name, int flags);
void __release_region(resource_node *parent, resource_size_t start, resource_size_t n);
