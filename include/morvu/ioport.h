// Resource trees: who owns which ranges of the physical address space and of
// the I/O-port space. Children are sorted by start and never overlap.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/compiler.h>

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
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_EXT_TYPE_BITS 0x01000000
#define IORESOURCE_SYSRAM 0x01000000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)

#define IORES_DESC_NONE 0
#define IORES_DESC_DEVICE_PRIVATE_MEMORY 6

// region_intersects answers.
#define REGION_INTERSECTS 0
#define REGION_DISJOINT 1
#define REGION_MIXED 2

inline resource_size_t resource_size(const resource_node *r) { return r->end - r->start + 1; }
// Roots of the memory and I/O-port trees.
extern resource_node iomem_resource;
extern resource_node ioport_resource;
// Whether /dev/mem refuses busy exclusive ranges ("iomem=").
extern int iomem_strict_checks;

// Tree changes. None of them sleeps; the callers serialise (one CPU, no
// preemption).
[[nodiscard]] int request_resource(resource_node *root, resource_node *new_res);
// Null on success, else the resource in the way (root for a range outside it).
resource_node *resource_request_or_conflict(resource_node *root, resource_node *new_res);
[[nodiscard]] int insert_resource(resource_node *parent, resource_node *new_res);
int release_resource(resource_node *old);
int remove_resource(resource_node *old);
void resource_release_children(resource_node *r);
[[nodiscard]] int adjust_resource(resource_node *res, resource_size_t start, resource_size_t size);

using resource_alignf = resource_size_t (*)(void *data, const resource_node *avail,
                                            resource_size_t size, resource_size_t align);
[[nodiscard]] int allocate_resource(resource_node *root, resource_node *new_res, resource_size_t size,
                                    resource_size_t min, resource_size_t max, resource_size_t align,
                                    resource_alignf alignf, void *alignf_data);
resource_size_t resource_align_of(const resource_node *res);

// Claims [start, start + n) as a busy region under parent, nesting inside
// non-busy windows: the new record, or null. May sleep (muxed regions, and
// the record allocation).
resource_node *__request_region(resource_node *parent, resource_size_t start, resource_size_t n,
                                const char *name, int flags);
void __release_region(resource_node *parent, resource_size_t start, resource_size_t n);

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(resource_node *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long start_pfn, unsigned long nr_pages, void *arg));
int page_is_ram(unsigned long pfn);
int iomem_range_is_exclusive(u64 addr);

// Resource lists (PCI host bridges): an entry embeds a resource and may
// carry the caller's extra bytes after it.
struct resource_entry_rec {
    list_head node;
    resource_node *res;
    resource_size_t offset;
    resource_node __res;
};
resource_entry_rec *resource_list_create_entry(resource_node *res, size_t extra_size);
void resource_list_free(list_head *head);

// Device-managed forms: released when the driver unbinds.
struct device;
[[nodiscard]] int devm_request_resource(device *dev, resource_node *root, resource_node *new_res);
void devm_release_resource(device *dev, resource_node *new_res);
resource_node *__devm_request_region(device *dev, resource_node *parent, resource_size_t start,
                                     resource_size_t n, const char *name);
void __devm_release_region(device *dev, resource_node *parent, resource_size_t start,
                           resource_size_t n);

// Boot options and the /proc files.
int iomem_option(char *str);
int reserve_option(char *str);
int iomem_proc_init();
