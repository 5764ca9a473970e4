// The firmware-node interface over tree nodes, and the fall-through from a
// node to its secondary.
#include "of/of_test_util.h"
#include <morvu/fwnode.h>
#include <morvu/property.h>
#include <morvu/err.h>

using namespace oftest;

namespace {

const char *fw_dts = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    clk: clock { #clock-cells = <1>; };
    soc {
        #address-cells = <1>;
        #size-cells = <1>;
        serial@4500 {
            compatible = "fsl,ns16550", "ns16550";
            reg = <0x4500 0x100>;
            clock-frequency = <0x1fca055>;
            odd = [01 02 03 04 05 06];
            clocks = <&clk 3>, <&clk 4>;
            phy-mode = "RGMII-ID";
            phy-connection-type = "mii";
            mac-address = [01 00 5e 00 00 01];
            local-mac-address = [00 00 00 00 00 00];
            address = [02 11 22 33 44 55];
            off { status = "disabled"; };
            on { };
        };
        eth { phy-connection-type = "sgmii"; mac-address = [02 00 00 00 00 01]; phy-mode = "bogus-mode"; };
        nophy { phy-mode = "bogus"; };
    };
    cam {
        port {
            reg = <1>;
            ep0: endpoint@0 { reg = <0>; remote-endpoint = <&sink_ep>; };
            ep3: endpoint@3 { reg = <3>; remote-endpoint = <&sink_ep>; };
            ep2: endpoint@2 { reg = <2>; remote-endpoint = <&sink_ep>; };
        };
    };
    sink { port { sink_ep: endpoint { remote-endpoint = <&ep0>; }; }; };
};
)";

fwnode_handle *fw(const char *path) { return of_fwnode_handle(of_find_node_by_path(path)); }

TEST(fwnode, reads_tree_properties_through_the_provider)
{
    loaded_tree t(dtb_from_text("fwnode", fw_dts));
    fwnode_handle *serial = fw("/soc/serial@4500");
    u32 v;
    EXPECT_EQ(fwnode_property_read_u32(serial, "clock-frequency", &v), 0);
    EXPECT_EQ(v, 0x1fca055u);
    u32 reg[2];
    EXPECT_EQ(fwnode_property_read_u32_array(serial, "reg", reg, 2), 0);
    EXPECT_EQ(reg[1], 0x100u);
    EXPECT_EQ(fwnode_property_read_u32_array(serial, "reg", nullptr, 0), 2);
    EXPECT_EQ(fwnode_property_read_u32_array(serial, "reg", reg, 3), -EOVERFLOW);
    EXPECT_EQ(fwnode_property_read_u32_array(serial, "missing", reg, 1), -EINVAL);
    EXPECT_EQ(fwnode_property_read_u16_array(serial, "odd", nullptr, 0), 3);
    EXPECT_EQ(fwnode_property_read_u32_array(serial, "odd", nullptr, 0), -EINVAL); // not a multiple
    u64 big;
    EXPECT_EQ(fwnode_property_read_u64_array(serial, "reg", &big, 1), 0);
    EXPECT_EQ(big, 0x450000000100ull);

    const char *s;
    EXPECT_EQ(fwnode_property_read_string(serial, "compatible", &s), 0);
    EXPECT_STREQ(s, "fsl,ns16550");
    EXPECT_EQ(fwnode_property_read_string_array(serial, "compatible", nullptr, 0), 2);
    EXPECT_EQ(fwnode_property_match_string(serial, "compatible", "ns16550"), 1);
    EXPECT_EQ(fwnode_property_match_string(serial, "compatible", "8250"), -ENODATA);
    EXPECT_EQ(fwnode_property_match_string(serial, "missing", "x"), -EINVAL);
    EXPECT_TRUE(fwnode_property_present(serial, "odd"));
    EXPECT_FALSE(fwnode_property_present(serial, "missing"));

    // Null handles.
    EXPECT_EQ(fwnode_property_read_u32(nullptr, "reg", &v), -EINVAL);
    EXPECT_FALSE(fwnode_property_present(nullptr, "reg"));
    EXPECT_EQ(fwnode_get_parent(nullptr), nullptr);
}

TEST(fwnode, names_parents_and_children)
{
    loaded_tree t(dtb_from_text("fwnode", fw_dts));
    fwnode_handle *serial = fw("/soc/serial@4500");
    EXPECT_STREQ(fwnode_get_name(serial), "serial@4500");
    EXPECT_STREQ(fwnode_get_name_prefix(serial), "/");
    EXPECT_STREQ(fwnode_get_name_prefix(fw("/")), "");
    EXPECT_EQ(fwnode_count_parents(serial), 2u);
    EXPECT_EQ(fwnode_count_parents(fw("/")), 0u);
    EXPECT_EQ(fwnode_get_nth_parent(serial, 0), serial);
    EXPECT_EQ(fwnode_get_nth_parent(serial, 2), fw("/"));
    EXPECT_EQ(fwnode_get_nth_parent(serial, 3), nullptr);

    // Disabled children are skipped, by name and in iteration.
    EXPECT_EQ(fwnode_get_named_child_node(serial, "on"), fw("/soc/serial@4500/on"));
    EXPECT_EQ(fwnode_get_named_child_node(serial, "off"), nullptr);
    fwnode_handle *c = fwnode_get_next_child_node(serial, nullptr);
    EXPECT_EQ(c, fw("/soc/serial@4500/on"));
    EXPECT_EQ(fwnode_get_next_child_node(serial, c), nullptr);
    EXPECT_TRUE(fwnode_device_is_available(serial));
    EXPECT_FALSE(fwnode_device_is_available(fw("/soc/serial@4500/off")));
}

TEST(fwnode, references_carry_their_arguments)
{
    loaded_tree t(dtb_from_text("fwnode", fw_dts));
    fwnode_handle *serial = fw("/soc/serial@4500");
    fwnode_reference_args args;
    ASSERT_EQ(fwnode_property_get_reference_args(serial, "clocks", "#clock-cells", 0, 1, &args), 0);
    EXPECT_EQ(args.fwnode, fw("/clock"));
    EXPECT_EQ(args.nargs, 1u);
    EXPECT_EQ(args.args[0], 4u);
    EXPECT_EQ(args.args[1], 0u);
    EXPECT_EQ(fwnode_property_get_reference_args(serial, "clocks", "#clock-cells", 0, 2, &args), -ENOENT);
    EXPECT_EQ(fwnode_find_reference(serial, "clocks", 0), fw("/clock"));
    EXPECT_TRUE(IS_ERR(fwnode_find_reference(serial, "missing", 0)));
    EXPECT_EQ(PTR_ERR(fwnode_find_reference(nullptr, "clocks", 0)), -EINVAL);
}

TEST(fwnode, phy_mode_and_mac_address)
{
    loaded_tree t(dtb_from_text("fwnode", fw_dts));
    fwnode_handle *serial = fw("/soc/serial@4500");
    EXPECT_EQ(fwnode_get_phy_mode(serial), 9); // rgmii-id, any case
    EXPECT_EQ(fwnode_get_phy_mode(fw("/soc/eth")), -ENODEV); // phy-mode read first
    EXPECT_EQ(fwnode_get_phy_mode(fw("/soc/nophy")), -ENODEV);
    EXPECT_EQ(fwnode_get_phy_mode(fw("/cam")), -EINVAL);

    // Group address and all zeros are refused: "address" is the first valid one.
    char mac[6];
    ASSERT_EQ(fwnode_get_mac_address(serial, mac, 6), mac);
    EXPECT_EQ(memcmp(mac, "\x02\x11\x22\x33\x44\x55", 6), 0);
    EXPECT_EQ(fwnode_get_mac_address(fw("/soc/eth"), mac, 6), mac);
    EXPECT_EQ(memcmp(mac, "\x02\x00\x00\x00\x00\x01", 6), 0);
    EXPECT_EQ(fwnode_get_mac_address(fw("/soc/eth"), mac, 5), nullptr);
    EXPECT_EQ(fwnode_get_mac_address(fw("/soc/nophy"), mac, 6), nullptr);
}

TEST(fwnode, endpoint_by_id_takes_the_nearest_higher_with_the_next_flag)
{
    loaded_tree t(dtb_from_text("fwnode", fw_dts));
    fwnode_handle *cam = fw("/cam");
    EXPECT_EQ(fwnode_graph_get_endpoint_by_id(cam, 1, 1, FWNODE_GRAPH_ENDPOINT_NEXT),
              fw("/cam/port/endpoint@2"));
    EXPECT_EQ(fwnode_graph_get_endpoint_by_id(cam, 1, 1, 0), nullptr);
    EXPECT_EQ(fwnode_graph_get_endpoint_by_id(cam, 1, 3, 0), fw("/cam/port/endpoint@3"));
    EXPECT_EQ(fwnode_graph_get_endpoint_by_id(cam, 0, 0, FWNODE_GRAPH_ENDPOINT_NEXT), nullptr);

    fwnode_endpoint ep;
    ASSERT_EQ(fwnode_graph_parse_endpoint(fw("/cam/port/endpoint@3"), &ep), 0);
    EXPECT_EQ(ep.port, 1u);
    EXPECT_EQ(ep.id, 3u);
    EXPECT_EQ(fwnode_graph_parse_endpoint(nullptr, &ep), -EINVAL);
    EXPECT_EQ(fwnode_graph_get_remote_node(cam, 1, 0), fw("/sink"));
    EXPECT_EQ(fwnode_graph_get_remote_port_parent(fw("/sink/port/endpoint")), cam);
    EXPECT_EQ(fwnode_graph_get_remote_port(fw("/sink/port/endpoint")), fw("/cam/port"));

    // The graph pass finds the sink; without a graph the reference pass runs.
    auto name_of = [](fwnode_handle *node, const char *, void *) -> void * {
        return const_cast<char *>(fwnode_get_name(node));
    };
    EXPECT_STREQ(static_cast<char *>(fwnode_connection_find_match(cam, "x", nullptr, name_of)), "sink");
    EXPECT_STREQ(static_cast<char *>(fwnode_connection_find_match(fw("/soc/serial@4500"), "clocks",
                                                                  nullptr, name_of)),
                 "clock");
    EXPECT_EQ(fwnode_connection_find_match(fw("/soc"), "clocks", nullptr, name_of), nullptr);
}

// A second provider over property entries, standing in as a secondary.
struct entry_node {
    fwnode_handle fwnode;
    const property_entry *props;
};
const property_entry *props_of(const fwnode_handle *f)
{
    return reinterpret_cast<const entry_node *>(f)->props;
}
bool entry_present(const fwnode_handle *f, const char *n) { return property_entry_present(props_of(f), n); }
int entry_read_int(const fwnode_handle *f, const char *n, unsigned int sz, void *v, size_t nv)
{
    return property_entry_read_int_array(props_of(f), n, sz, v, nv);
}
int entry_read_str(const fwnode_handle *f, const char *n, const char **v, size_t nv)
{
    return property_entry_read_string_array(props_of(f), n, v, nv);
}
constexpr fwnode_ops entry_ops = {
    .property_present = entry_present,
    .property_read_int_array = entry_read_int,
    .property_read_string_array = entry_read_str,
};
constexpr fwnode_ops presence_only_ops = {.property_present = entry_present};
int calls_to_secondary;
bool counting_present(const fwnode_handle *, const char *)
{
    calls_to_secondary++;
    return true;
}
int counting_read(const fwnode_handle *, const char *, unsigned int, void *, size_t)
{
    calls_to_secondary++;
    return 0;
}
constexpr fwnode_ops counting_ops = {.property_present = counting_present,
                                     .property_read_int_array = counting_read};

TEST(fwnode, secondary_answers_what_the_primary_lacks)
{
    loaded_tree t(dtb_from_text("fwnode", fw_dts));
    fwnode_handle *serial = fw("/soc/serial@4500");
    static const u32 speed = 115200;
    static const char *const names[] = {"a", "b"};
    property_entry props[4] = {};
    props[0] = {"current-speed", 4, false, DEV_PROP_U32, {}};
    props[0].value.pointer = &speed;
    props[1] = {"clock-frequency", 4, false, DEV_PROP_U32, {}};
    props[1].value.pointer = &speed;
    props[2] = {"labels", sizeof(names), false, DEV_PROP_STRING, {}};
    props[2].value.pointer = names;
    entry_node sec = {{nullptr, &entry_ops, nullptr}, props};
    serial->secondary = &sec.fwnode;

    u32 v = 0;
    EXPECT_EQ(fwnode_property_read_u32(serial, "current-speed", &v), 0);
    EXPECT_EQ(v, 115200u);
    EXPECT_EQ(fwnode_property_read_u32(serial, "clock-frequency", &v), 0);
    EXPECT_EQ(v, 0x1fca055u); // the primary's own value wins
    EXPECT_EQ(fwnode_property_read_u32_array(serial, "reg", &v, 3), -EOVERFLOW); // not passed on
    EXPECT_EQ(fwnode_property_read_u32(serial, "nowhere", &v), -EINVAL);
    EXPECT_TRUE(fwnode_property_present(serial, "current-speed"));
    EXPECT_EQ(fwnode_property_match_string(serial, "labels", "b"), 1);

    // A secondary without readers: -ENXIO; an error pointer is never asked.
    entry_node mute = {{nullptr, &presence_only_ops, nullptr}, props};
    serial->secondary = &mute.fwnode;
    EXPECT_EQ(fwnode_property_read_u32(serial, "current-speed", &v), -ENXIO);
    EXPECT_TRUE(fwnode_property_present(serial, "current-speed"));
    serial->secondary = ERR_PTR<fwnode_handle>(-ENODEV);
    EXPECT_EQ(fwnode_property_read_u32(serial, "current-speed", &v), -EINVAL);
    EXPECT_FALSE(fwnode_property_present(serial, "current-speed"));
    serial->secondary = nullptr;

    // A primary without an integer reader gives -ENXIO without asking its
    // secondary; one without a presence test asks it.
    entry_node counting = {{nullptr, &counting_ops, nullptr}, nullptr};
    entry_node primary = {{&counting.fwnode, &presence_only_ops, nullptr}, nullptr};
    calls_to_secondary = 0;
    EXPECT_EQ(fwnode_property_read_u32(&primary.fwnode, "x", &v), -ENXIO);
    EXPECT_EQ(calls_to_secondary, 0);
    EXPECT_TRUE(fwnode_property_present(&primary.fwnode, "x"));
    EXPECT_EQ(calls_to_secondary, 1);
    entry_node bare = {{&counting.fwnode, nullptr, nullptr}, nullptr};
    EXPECT_TRUE(fwnode_property_present(&bare.fwnode, "x"));
    EXPECT_EQ(fwnode_property_read_u32(&bare.fwnode, "x", &v), -ENXIO);

    EXPECT_EQ(fwnode_irq_get(&primary.fwnode, 0), -EINVAL);
    EXPECT_EQ(fwnode_irq_get(nullptr, 0), -EINVAL);
}

} // namespace
