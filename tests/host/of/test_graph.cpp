// Graph walks and the supplier-property table.
#include "of/of_test_util.h"
#include <morvu/of_graph.h>

using namespace oftest;

namespace {

// The first endpoint of src and the one of sink point at each other, so links can be followed both
// ways. The consumer mixes real supplier properties with near misses such as "ngpios" and
// "pinctrl-9", and its "phys" names a node without "#phy-cells".
const char *graph_dts = R"(/dts-v1/;
/ {
    src {
        ports {
            port@0 { reg = <0>; src_ep0: endpoint@0 { reg = <0>; remote-endpoint = <&sink_ep>; }; };
            port@1 { reg = <1>; endpoint@0 { reg = <0>; }; endpoint@1 { reg = <1>; }; };
        };
    };
    sink {
        port { sink_ep: endpoint { remote-endpoint = <&src_ep0>; }; };
    };
    off {
        status = "disabled";
        port { off_ep: endpoint { remote-endpoint = <&src_ep0>; }; };
    };
    lonely { };
    clk: clk { #clock-cells = <1>; };
    gpio: gpio { #gpio-cells = <2>; };
    reg: reg { };
    consumer {
        clocks = <&clk 1>, <&clk 2>;
        reset-gpios = <&gpio 1 0>;
        reset-gpio = <&gpio 2 0>;
        vendor,nr-gpios = <&gpio 3 0>;
        ngpios = <&gpio 4 0>;
        vcc-supply = <&reg>;
        iommu-map = <0 &clk 0 1>;
        interrupt-parent = <&gpio>;
        interrupts = <&gpio>;
        pinctrl-0 = <&reg>;
        pinctrl-9 = <&reg>;
        phys = <&clk>;
        wakeup-parent = <&gpio>;
    };
};
)";

TEST(of_graph, endpoints_ports_and_remotes)
{
    loaded_tree t(dtb_from_text("graph", graph_dts));
    of_node *src = of_find_node_by_path("/src");
    of_node *sink = of_find_node_by_path("/sink");
    // src keeps its ports under a "ports" node while sink has a bare "port"; both layouts count as
    // a graph.
    EXPECT_TRUE(of_graph_is_present(src));
    EXPECT_TRUE(of_graph_is_present(sink));
    EXPECT_FALSE(of_graph_is_present(of_find_node_by_path("/lonely")));
    EXPECT_EQ(of_graph_get_endpoint_count(src), 3);
    EXPECT_EQ(of_graph_get_port_by_id(src, 1), of_find_node_by_path("/src/ports/port@1"));
    of_node *ep = of_graph_get_endpoint_by_regs(src, 1, 1);
    EXPECT_EQ(ep, of_find_node_by_path("/src/ports/port@1/endpoint@1"));
    of_endpoint e;
    ASSERT_EQ(of_graph_parse_endpoint(ep, &e), 0);
    EXPECT_EQ(e.port, 1u);
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(e.local_node, ep);
    // A port number of -1 matches any port. Endpoint 1 exists only under port@1, so the result is
    // the same node as above.
    EXPECT_EQ(of_graph_get_endpoint_by_regs(src, -1, 1), ep);
    EXPECT_EQ(of_graph_get_remote_node(src, 0, 0), sink);
    // The remote endpoint lies under port@0 and "ports", and both levels are skipped to reach src.
    // The next call stops at the port instead.
    EXPECT_EQ(of_graph_get_remote_port_parent(of_find_node_by_path("/sink/port/endpoint")), src);
    EXPECT_EQ(of_graph_get_remote_port(of_find_node_by_path("/sink/port/endpoint")),
              of_find_node_by_path("/src/ports/port@0"));
    seam_log_clear();
    EXPECT_EQ(of_graph_get_next_endpoint(of_find_node_by_path("/lonely"), nullptr), nullptr);
    EXPECT_NE(__builtin_strstr(seam_log(), "OF: graph: no port node found in lonely\n"), nullptr);
}

TEST(of_graph, supplier_parsers_by_name_and_suffix)
{
    loaded_tree t(dtb_from_text("graph", graph_dts));
    of_node *c = of_find_node_by_path("/consumer");
    of_node *clk = of_find_node_by_path("/clk"), *gpio = of_find_node_by_path("/gpio");
    struct {
        const char *prop;
        int row; // 0-based table row, -1 for none
    } cases[] = {{"clocks", 0}, {"iommu-map", 3}, {"reset-gpios", 26}, {"reset-gpio", 25},
                 {"vendor,nr-gpios", -1}, {"ngpios", -1}, {"vcc-supply", 24}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.prop);
        // The row is found by name, but it is returned only if the property also resolves to a
        // supplier node. of_supplier_row_for, used further down, looks at the name alone.
        EXPECT_EQ(of_supplier_parser_for(c, k.prop), k.row);
    }
    EXPECT_EQ(of_supplier_parsers[0](c, "clocks", 1), clk);
    // Each clocks entry is a phandle and one argument cell, so the property has entries 0 and 1,
    // and index 2 is past the end.
    EXPECT_EQ(of_supplier_parsers[0](c, "clocks", 2), nullptr);
    EXPECT_EQ(of_supplier_parsers[26](c, "reset-gpios", 0), gpio);
    EXPECT_EQ(of_supplier_parsers[3](c, "iommu-map", 0), clk);
    // The name classifier picks what trying every parser in order picks.
    int props = 0;
    for (of_property *pp = c->properties; pp; pp = pp->next, props++) {
        SCOPED_TRACE(pp->name);
        int first = -1;
        // A plain search through the null-terminated table, stopping at the first parser that
        // returns a node. If a row is added or moved, the classifier must change with it or this
        // comparison fails.
        for (int i = 0; of_supplier_parsers[i] && first < 0; i++)
            if (of_supplier_parsers[i](c, pp->name, 0))
                first = i;
        EXPECT_EQ(of_supplier_parser_for(c, pp->name), first);
    }
    // The source gives the consumer 13 properties, and unflattening may add a name. The check
    // keeps the loop above from passing on an empty list.
    EXPECT_GE(props, 13);
    // "phys" names a node without "#phy-cells": its row, but no supplier.
    EXPECT_EQ(of_supplier_parser_for(c, "phys"), -1);
    // The pinctrl rows follow the digit, 15 + N for N from 0 to 8, so "pinctrl-8" is row 23, while
    // "pinctrl-9" and "pinctrl-08" have none. Fixed names must match in full: "phys-supply" goes
    // to the supply row 24, not to 13.
    struct {
        const char *prop;
        int row;
    } names[] = {{"clocks", 0}, {"interconnects", 1}, {"iommus", 2}, {"iommu-map", 3}, {"mboxes", 4},
                 {"io-channels", 5}, {"interrupt-parent", 6}, {"dmas", 7}, {"power-domains", 8},
                 {"hwlocks", 9}, {"extcon", 10}, {"interrupts-extended", 11}, {"nvmem-cells", 12},
                 {"phys", 13}, {"wakeup-parent", 14}, {"pinctrl-0", 15}, {"pinctrl-8", 23},
                 {"pinctrl-9", -1}, {"pinctrl-08", -1}, {"pinctrl-", -1}, {"vcc-supply", 24},
                 {"-supply", -1}, {"reset-gpio", 25}, {"-gpio", -1}, {"reset-gpios", 26},
                 {"vendor,nr-gpios", -1}, {"ngpios", -1}, {"interrupts", -1}, {"clock", -1},
                 {"clocksx", -1}, {"", -1}, {"compatible", -1}, {"phys-supply", 24}};
    for (auto &k : names) {
        SCOPED_TRACE(k.prop);
        EXPECT_EQ(of_supplier_row_for(k.prop), k.row);
    }
    EXPECT_TRUE(of_suffix_match("a-supply", "-supply"));
    // A suffix alone is no match, as at least one character has to come before it.
    EXPECT_FALSE(of_suffix_match("-supply", "-supply"));
}

} // namespace
