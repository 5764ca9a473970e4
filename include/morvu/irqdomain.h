// Interrupt domains: one controller's hardware numbers mapped to interrupt
// numbers and back. Mapping creates the descriptor on demand and lets the
// controller install its chip and flow through the map operation.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/radix-tree.h>
#include <morvu/fwnode.h>
#include <morvu/irq.h>
#include <morvu/of.h>

struct of_node;
struct irq_map_domain;

constexpr unsigned int IRQ_DOMAIN_MAX_PARAMS = 16;

// One interrupt specifier, passed by value.
struct irq_fwspec {
    fwnode_handle *fwnode;
    unsigned int param_count;
    u32 param[IRQ_DOMAIN_MAX_PARAMS];
};

// Bus tokens of a domain.
constexpr unsigned int DOMAIN_BUS_ANY = 0;
constexpr unsigned int DOMAIN_BUS_WIRED = 1;
constexpr unsigned int DOMAIN_BUS_PLATFORM_MSI = 4;

// Slots left out of an initialiser are null, so a table can name just the operations its
// controller has. xlate hands back a hardware number and a trigger type through its out pointers;
// map is given both numbers and can refuse through its result, while unmap cannot report a
// failure.
struct irq_domain_ops_table {
    int (*match)(irq_map_domain *d, of_node *node, unsigned int bus_token) = nullptr;
    int (*select)(irq_map_domain *d, irq_fwspec *fwspec, unsigned int bus_token) = nullptr;
    int (*map)(irq_map_domain *d, unsigned int virq, unsigned int hw) = nullptr;
    void (*unmap)(irq_map_domain *d, unsigned int virq) = nullptr;
    int (*xlate)(irq_map_domain *d, of_node *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type) = nullptr;
};

constexpr u32 IRQ_DOMAIN_NAME_ALLOCATED = 0x2;

struct irq_map_domain {
    list_head link;
    const char *name;
    const irq_domain_ops_table *ops;
    void *host_data;
    u32 flags;
    unsigned int mapcount;
    fwnode_handle *fwnode;
    unsigned int bus_token;
    void *gc;
    unsigned int hwirq_max;
    unsigned int revmap_direct_max_irq;
    unsigned int revmap_size;
    radix_tree_root revmap_tree;
    // A sleeping lock, so code that must not sleep, such as an interrupt handler, cannot take it.
    sleep_mutex revmap_tree_mutex;
    // Indexed by hardware number, each slot holding an interrupt number. sizeof leaves the array
    // out, so an allocation must add 4 bytes per entry (256 for 64 entries), and it has to stay
    // the last member. As 0 marks an empty slot, interrupt number 0 cannot be recorded here. With
    // size 64 padded to 128 entries, index 100 reads 0.
    unsigned int linear_revmap[];
};

// Handles of controllers without a tree node.
constexpr int IRQCHIP_FWNODE_REAL = 0;
constexpr int IRQCHIP_FWNODE_NAMED = 1;
constexpr int IRQCHIP_FWNODE_NAMED_ID = 2;
// The handle is embedded, not pointed to, so the enclosing record can be recovered from the
// address of fwnode once is_fwnode_irqchip has confirmed the kind. type takes one of the values
// above.
struct irqchip_fwid {
    fwnode_handle fwnode;
    unsigned int type;
    char *name;
    phys_addr_t pa;
};
extern const fwnode_ops irqchip_fwnode_ops;
inline bool is_fwnode_irqchip(const fwnode_handle *fwnode)
{
    // The address of the operations table is the type tag, so a second table with equal contents
    // would not match. The null test comes first, so a null handle gives false and is not read.
    return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

extern irq_map_domain *irq_default_domain;
extern const irq_domain_ops_table irq_domain_simple_ops;

irq_map_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned int hwirq_max,
                                 unsigned int direct_max, const irq_domain_ops_table *ops, void *host_data);
// The parameter name hides the type of_node, so a definition written this way has to say struct
// of_node to declare another one in its body.
irq_map_domain *irq_domain_add_simple(of_node *of_node, unsigned int size, unsigned int first_irq,
                                      const irq_domain_ops_table *ops, void *host_data);
irq_map_domain *irq_domain_add_legacy(of_node *of_node, unsigned int size, unsigned int first_irq,
                                      unsigned int first_hwirq, const irq_domain_ops_table *ops,
                                      void *host_data);
irq_map_domain *irq_domain_add_linear(of_node *of_node, unsigned int size,
                                      const irq_domain_ops_table *ops, void *host_data);
// The same with the reverse map's array run on to entries words, those
// past size always 0: a reader may index it by any number below entries
// without a bound test (a 0 being "not in the linear map").
irq_map_domain *irq_domain_add_linear_padded(of_node *of_node, unsigned int size, unsigned int entries,
                                             const irq_domain_ops_table *ops, void *host_data);
void irq_domain_remove(irq_map_domain *domain);
void irq_domain_update_bus_token(irq_map_domain *domain, unsigned int bus_token);
void irq_set_default_host(irq_map_domain *domain);
irq_map_domain *irq_find_matching_fwspec(irq_fwspec *fwspec, unsigned int bus_token);
irq_map_domain *irq_find_matching_fwnode(fwnode_handle *fwnode, unsigned int bus_token);
int irq_domain_associate(irq_map_domain *domain, unsigned int virq, unsigned int hwirq);
// Two bases and a count describe a run: bases 16 and 0 with count 16 pair interrupt numbers 16 to
// 31 with hardware numbers 0 to 15. Unlike irq_domain_associate it returns nothing, so the caller
// is not told of a failure.
void irq_domain_associate_many(irq_map_domain *domain, unsigned int irq_base, unsigned int hwirq_base,
                               int count);
unsigned int irq_create_mapping_affinity(irq_map_domain *domain, unsigned int hwirq, const void *affinity);
inline unsigned int irq_create_mapping(irq_map_domain *domain, unsigned int hwirq)
{
    return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
unsigned int irq_create_direct_mapping(irq_map_domain *domain);
int irq_create_strict_mappings(irq_map_domain *domain, unsigned int irq_base, unsigned int hwirq_base,
                               int count);
unsigned int irq_create_fwspec_mapping(irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(of_ref_args *irq_data);
unsigned int irq_find_mapping(irq_map_domain *domain, unsigned int hwirq);
irq_data *irq_domain_get_irq_data(irq_map_domain *domain, unsigned int virq);
void irq_dispose_mapping(unsigned int virq);
void irq_domain_reset_irq_data(irq_data *irq_data);

// The xlate helpers have the signature of the table's xlate slot and can be put there as they
// stand; the translate ones take an irq_fwspec instead and fit no slot.
int irq_domain_xlate_onecell(irq_map_domain *d, of_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_map_domain *d, of_node *ctrlr, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_map_domain *d, of_node *ctrlr, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_translate_onecell(irq_map_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type);
int irq_domain_translate_twocell(irq_map_domain *d, irq_fwspec *fwspec, unsigned long *out_hwirq,
                                 unsigned int *out_type);

fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa);
void irq_domain_free_fwnode(fwnode_handle *fwnode);
