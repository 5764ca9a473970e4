// Interrupt specifiers of tree nodes, resolved through interrupt maps.
#pragma once
#include <morvu/of.h>

of_node *of_irq_find_parent(of_node *child);
int of_irq_parse_raw(const __be32 *addr, of_ref_args *out_irq);
int of_irq_parse_one(of_node *device, int index, of_ref_args *out_irq);
int of_irq_count(of_node *dev);
