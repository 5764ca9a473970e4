// Interrupt specifiers of tree nodes, resolved through interrupt maps.
#pragma once
#include <morvu/of.h>

of_node *of_irq_find_parent(of_node *child);
int of_irq_parse_raw(const __be32 *addr, of_ref_args *out_irq);
int of_irq_parse_one(of_node *device, int index, of_ref_args *out_irq);
int of_irq_count(of_node *dev);

struct irq_map_domain;
struct resource_node;
struct device;

// The n-th interrupt of a node as an interrupt number; 0 on any failure.
unsigned int irq_of_parse_and_map(of_node *dev, int index);
// The same with errors; -EPROBE_DEFER while the controller has no domain.
int of_irq_get(of_node *dev, int index);
int of_irq_get_byname(of_node *dev, const char *name);
int of_irq_to_resource(of_node *dev, int index, resource_node *r);
int of_irq_to_resource_table(of_node *dev, resource_node *res, int nr_irqs);
irq_map_domain *irq_domain_find_for_node(of_node *node, unsigned int bus_token);
irq_map_domain *of_msi_get_domain(device *dev, of_node *np, unsigned int token);
void of_msi_configure(device *dev, of_node *np);
