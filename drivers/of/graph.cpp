// Graph links between device ports ("port", "endpoint", "remote-endpoint")
// and the table of properties that name a node's suppliers.
#include <morvu/of.h>
#include <morvu/of_graph.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>

namespace {

bool endpoint_parent_warned_parse, endpoint_parent_warned_next;

of_node *ports_or_self(const of_node *parent)
{
    of_node *ports = of_get_child_by_name(parent, "ports");
    return ports ? ports : const_cast<of_node *>(parent);
}

} // namespace

bool of_graph_is_present(const of_node *node)
{
    if (!node)
        return false;
    return of_get_child_by_name(ports_or_self(node), "port") != nullptr;
}

int of_graph_parse_endpoint(const of_node *node, of_endpoint *endpoint)
{
    of_node *port_node = of_get_parent(node);
    if (!port_node && !endpoint_parent_warned_parse) {
        endpoint_parent_warned_parse = true;
        pr_warn("%s(): endpoint %s has no parent node\n", "of_graph_parse_endpoint",
                node ? node->full_name : "<no-node>");
    }
    memset(endpoint, 0, sizeof(*endpoint));
    endpoint->local_node = node;
    of_property_read_u32(port_node, "reg", &endpoint->port);
    of_property_read_u32(node, "reg", &endpoint->id);
    return 0;
}

of_node *of_graph_get_port_by_id(of_node *parent, u32 id)
{
    for_each_child_of_node(ports_or_self(parent), port) {
        if (!of_node_name_eq(port, "port"))
            continue;
        u32 port_id = 0;
        of_property_read_u32(port, "reg", &port_id);
        if (id == port_id)
            return port;
    }
    return nullptr;
}

of_node *of_graph_get_next_endpoint(const of_node *parent, of_node *prev)
{
    if (!parent)
        return nullptr;
    of_node *port;
    if (!prev) {
        parent = ports_or_self(parent);
        port = of_get_child_by_name(parent, "port");
        if (!port) {
            pr_err("OF: graph: no port node found in %s\n", parent->full_name);
            return nullptr;
        }
    } else {
        port = of_get_parent(prev);
        if (!port) {
            if (!endpoint_parent_warned_next) {
                endpoint_parent_warned_next = true;
                pr_warn("%s(): endpoint %s has no parent node\n", "of_graph_get_next_endpoint",
                        prev->full_name);
            }
            return nullptr;
        }
    }
    for (;;) {
        of_node *endpoint = of_get_next_child(port, prev);
        if (endpoint)
            return endpoint;
        prev = nullptr;
        do {
            port = of_get_next_child(port->parent, port);
            if (!port)
                return nullptr;
        } while (!of_node_name_eq(port, "port"));
    }
}

int of_graph_get_endpoint_count(const of_node *np)
{
    int num = 0;
    for (of_node *ep = of_graph_get_next_endpoint(np, nullptr); ep;
         ep = of_graph_get_next_endpoint(np, ep))
        num++;
    return num;
}

of_node *of_graph_get_endpoint_by_regs(const of_node *parent, int port_reg, int reg)
{
    for (of_node *node = of_graph_get_next_endpoint(parent, nullptr); node;
         node = of_graph_get_next_endpoint(parent, node)) {
        of_endpoint ep;
        of_graph_parse_endpoint(node, &ep);
        if ((port_reg == -1 || ep.port == (u32)port_reg) && (reg == -1 || ep.id == (u32)reg))
            return node;
    }
    return nullptr;
}

of_node *of_graph_get_remote_endpoint(const of_node *node)
{
    return of_parse_phandle(node, "remote-endpoint", 0);
}

of_node *of_graph_get_port_parent(of_node *node)
{
    if (!node)
        return nullptr;
    of_node *np = of_get_parent(node);
    if (np && of_node_name_eq(np, "ports"))
        np = of_get_parent(np);
    return np;
}

of_node *of_graph_get_remote_port_parent(const of_node *node)
{
    of_node *np = of_graph_get_remote_endpoint(node);
    return np ? of_graph_get_port_parent(of_get_parent(np)) : nullptr;
}

of_node *of_graph_get_remote_port(const of_node *node)
{
    of_node *np = of_graph_get_remote_endpoint(node);
    return np ? of_get_parent(np) : nullptr;
}

of_node *of_graph_get_remote_node(const of_node *node, u32 port, u32 endpoint)
{
    of_node *ep = of_graph_get_endpoint_by_regs(node, (int)port, (int)endpoint);
    if (!ep)
        return nullptr;
    of_node *remote = of_graph_get_remote_port_parent(ep);
    if (!remote || !of_device_is_available(remote))
        return nullptr;
    return remote;
}

// Supplier properties.

bool of_suffix_match(const char *name, const char *suffix)
{
    size_t len = strlen(name), slen = strlen(suffix);
    return len > slen && !strcmp(name + len - slen, suffix);
}

namespace {

of_node *parse_prop_cells(const of_node *np, const char *prop_name, int index,
                          const char *list_name, const char *cells_name)
{
    if (strcmp(prop_name, list_name))
        return nullptr;
    of_ref_args sup_args;
    int rc = cells_name
                 ? of_parse_phandle_with_args(np, list_name, cells_name, index, &sup_args)
                 : of_parse_phandle_with_fixed_args(np, list_name, 0, index, &sup_args);
    return rc ? nullptr : sup_args.np;
}

of_node *parse_suffix_prop_cells(const of_node *np, const char *prop_name, int index,
                                 const char *suffix, const char *cells_name)
{
    if (!of_suffix_match(prop_name, suffix))
        return nullptr;
    of_ref_args sup_args;
    int rc = cells_name
                 ? of_parse_phandle_with_args(np, prop_name, cells_name, index, &sup_args)
                 : of_parse_phandle_with_fixed_args(np, prop_name, 0, index, &sup_args);
    return rc ? nullptr : sup_args.np;
}

#define SIMPLE_PROP(fname, prop, cells)                                                    \
    of_node *parse_##fname(const of_node *np, const char *prop_name, int index)            \
    {                                                                                      \
        return parse_prop_cells(np, prop_name, index, prop, cells);                        \
    }
#define SUFFIX_PROP(fname, suffix, cells)                                                  \
    of_node *parse_##fname(const of_node *np, const char *prop_name, int index)            \
    {                                                                                      \
        return parse_suffix_prop_cells(np, prop_name, index, suffix, cells);               \
    }

SIMPLE_PROP(clocks, "clocks", "#clock-cells")
SIMPLE_PROP(interconnects, "interconnects", "#interconnect-cells")
SIMPLE_PROP(iommus, "iommus", "#iommu-cells")
SIMPLE_PROP(mboxes, "mboxes", "#mbox-cells")
SIMPLE_PROP(io_channels, "io-channels", "#io-channel-cells")
SIMPLE_PROP(interrupt_parent, "interrupt-parent", nullptr)
SIMPLE_PROP(dmas, "dmas", "#dma-cells")
SIMPLE_PROP(power_domains, "power-domains", "#power-domain-cells")
SIMPLE_PROP(hwlocks, "hwlocks", "#hwlock-cells")
SIMPLE_PROP(extcon, "extcon", nullptr)
SIMPLE_PROP(interrupts_extended, "interrupts-extended", "#interrupt-cells")
SIMPLE_PROP(nvmem_cells, "nvmem-cells", nullptr)
SIMPLE_PROP(phys, "phys", "#phy-cells")
SIMPLE_PROP(wakeup_parent, "wakeup-parent", nullptr)
SIMPLE_PROP(pinctrl0, "pinctrl-0", nullptr)
SIMPLE_PROP(pinctrl1, "pinctrl-1", nullptr)
SIMPLE_PROP(pinctrl2, "pinctrl-2", nullptr)
SIMPLE_PROP(pinctrl3, "pinctrl-3", nullptr)
SIMPLE_PROP(pinctrl4, "pinctrl-4", nullptr)
SIMPLE_PROP(pinctrl5, "pinctrl-5", nullptr)
SIMPLE_PROP(pinctrl6, "pinctrl-6", nullptr)
SIMPLE_PROP(pinctrl7, "pinctrl-7", nullptr)
SIMPLE_PROP(pinctrl8, "pinctrl-8", nullptr)
SUFFIX_PROP(regulators, "-supply", nullptr)
SUFFIX_PROP(gpio, "-gpio", "#gpio-cells")

of_node *parse_iommu_maps(const of_node *np, const char *prop_name, int index)
{
    if (strcmp(prop_name, "iommu-map"))
        return nullptr;
    u32 phandle;
    if (of_property_read_u32_index(np, prop_name, (u32)index * 4 + 1, &phandle))
        return nullptr;
    return of_find_node_by_phandle(phandle);
}

of_node *parse_gpios(const of_node *np, const char *prop_name, int index)
{
    if (of_suffix_match(prop_name, ",nr-gpios"))
        return nullptr;
    return parse_suffix_prop_cells(np, prop_name, index, "-gpios", "#gpio-cells");
}

} // namespace

constexpr of_supplier_parse of_supplier_parsers[] = {
    parse_clocks, parse_interconnects, parse_iommus, parse_iommu_maps, parse_mboxes,
    parse_io_channels, parse_interrupt_parent, parse_dmas, parse_power_domains, parse_hwlocks,
    parse_extcon, parse_interrupts_extended, parse_nvmem_cells, parse_phys, parse_wakeup_parent,
    parse_pinctrl0, parse_pinctrl1, parse_pinctrl2, parse_pinctrl3, parse_pinctrl4,
    parse_pinctrl5, parse_pinctrl6, parse_pinctrl7, parse_pinctrl8, parse_regulators, parse_gpio,
    parse_gpios, nullptr,
};
static_assert(ARRAY_SIZE(of_supplier_parsers) == 28);

namespace {

// An in-line compare against a short literal: these run for every
// property of every waiting device, so they avoid the library calls.
template <size_t N> bool same_as(const char *s, const char (&lit)[N])
{
    for (size_t i = 0; i < N; i++)
        if (s[i] != lit[i])
            return false;
    return true;
}

template <size_t N> bool starts_with(const char *s, const char (&lit)[N])
{
    for (size_t i = 0; i < N - 1; i++)
        if (s[i] != lit[i])
            return false;
    return true;
}

template <size_t N> bool ends_with(const char *name, size_t len, const char (&suffix)[N])
{
    return len > N - 1 && same_as(name + len - (N - 1), suffix);
}

} // namespace

// No name passes two rows' name tests, so the row whose test the name
// passes is the only parser that can find a supplier. Every property of
// every waiting device is classified each time a device is added: the
// length and the first or last character pick the one candidate.
int of_supplier_row_for(const char *n)
{
    size_t len = strlen(n);
    switch (len) {
    case 4:
        if (same_as(n, "dmas"))
            return 7;
        if (same_as(n, "phys"))
            return 13;
        break;
    case 6:
        if (same_as(n, "clocks"))
            return 0;
        if (same_as(n, "iommus"))
            return 2;
        if (same_as(n, "mboxes"))
            return 4;
        if (same_as(n, "extcon"))
            return 10;
        break;
    case 7:
        if (same_as(n, "hwlocks"))
            return 9;
        break;
    case 9:
        if (same_as(n, "iommu-map"))
            return 3;
        if (starts_with(n, "pinctrl-") && n[8] >= '0' && n[8] <= '8')
            return 15 + (n[8] - '0');
        break;
    case 11:
        if (same_as(n, "io-channels"))
            return 5;
        if (same_as(n, "nvmem-cells"))
            return 12;
        break;
    case 13:
        if (same_as(n, "interconnects"))
            return 1;
        if (same_as(n, "power-domains"))
            return 8;
        if (same_as(n, "wakeup-parent"))
            return 14;
        break;
    case 16:
        if (same_as(n, "interrupt-parent"))
            return 6;
        break;
    case 19:
        if (same_as(n, "interrupts-extended"))
            return 11;
        break;
    }
    switch (len ? n[len - 1] : 0) {
    case 'y':
        return ends_with(n, len, "-supply") ? 24 : -1;
    case 'o':
        return ends_with(n, len, "-gpio") ? 25 : -1;
    case 's':
        return ends_with(n, len, "-gpios") && !ends_with(n, len, ",nr-gpios") ? 26 : -1;
    }
    return -1;
}

int of_supplier_parser_for(const of_node *np, const char *prop_name)
{
    int k = of_supplier_row_for(prop_name);
    return k >= 0 && of_supplier_parsers[k](np, prop_name, 0) ? k : -1;
}
