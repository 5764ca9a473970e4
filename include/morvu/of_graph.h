// Graph links between device ports, and the properties naming suppliers.
#pragma once
#include <morvu/of.h>

struct of_endpoint {
    u32 port;
    u32 id;
    const of_node *local_node;
};

bool of_graph_is_present(const of_node *node);
int of_graph_parse_endpoint(const of_node *node, of_endpoint *endpoint);
of_node *of_graph_get_port_by_id(of_node *parent, u32 id);
of_node *of_graph_get_next_endpoint(const of_node *parent, of_node *prev);
int of_graph_get_endpoint_count(const of_node *np);
of_node *of_graph_get_endpoint_by_regs(const of_node *parent, int port_reg, int reg);
of_node *of_graph_get_remote_endpoint(const of_node *node);
of_node *of_graph_get_port_parent(of_node *node);
of_node *of_graph_get_remote_port_parent(const of_node *node);
of_node *of_graph_get_remote_port(const of_node *node);
of_node *of_graph_get_remote_node(const of_node *node, u32 port, u32 endpoint);

// A supplier parser: the index-th supplier node a property names, or null
// when the property is not of its kind. The table ends with a null entry.
using of_supplier_parse = of_node *(*)(const of_node *np, const char *prop_name, int index);
extern const of_supplier_parse of_supplier_parsers[];
bool of_suffix_match(const char *name, const char *suffix);
// Index of the first parser that finds a supplier at index 0, or -1.
int of_supplier_parser_for(const of_node *np, const char *prop_name);
// The row whose name test the property passes (no parsing), or -1.
int of_supplier_row_for(const char *prop_name);
