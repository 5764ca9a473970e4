// Bridge port numbering and path cost on the host: the lowest free number
// is reused, the 1024th port is refused, and the cost follows the link
// speed with the device name as the fallback.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include <net/br_private.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

struct numbered_bridge {
    bridge_priv br{};
    std::vector<bridge_port> ports;
    explicit numbered_bridge(std::initializer_list<u16> numbers) : ports(numbers.size())
    {
        INIT_LIST_HEAD(&br.port_list);
        size_t i = 0;
        for (u16 n : numbers) {
            ports[i].port_no = n;
            list_add(&ports[i].list, &br.port_list);
            i++;
        }
    }
};

TEST(BrIf, port_number_is_the_lowest_free_one)
{
    struct {
        std::initializer_list<u16> used;
        int expect;
    } cases[] = {
        {{}, 1},
        {{1}, 2},
        {{1, 2, 3}, 4},
        {{2, 3}, 1},       // number 1 freed by a release is reused first
        {{1, 3, 4}, 2},
        {{1, 2, 1023}, 3},
    };
    for (const auto &c : cases) {
        numbered_bridge b(c.used);
        EXPECT_EQ(br_port_number_find(&b.br), c.expect);
    }
}

TEST(BrIf, port_number_map_full_at_1023_ports)
{
    std::vector<u16> all;
    for (u16 n = 1; n < BR_MAX_PORTS; n++)
        all.push_back(n);
    numbered_bridge b{std::initializer_list<u16>{}};
    b.ports.resize(all.size());
    for (size_t i = 0; i < all.size(); i++) {
        b.ports[i].port_no = all[i];
        list_add(&b.ports[i].list, &b.br.port_list);
    }
    EXPECT_EQ(br_port_number_find(&b.br), -EXFULL);
    list_del(&b.ports[500].list); // port 501 leaves
    EXPECT_EQ(br_port_number_find(&b.br), 501);
}

TEST(BrIf, port_no_pick_skips_set_bits_across_words)
{
    unsigned long map[BR_MAX_PORTS / (8 * sizeof(unsigned long))] = {};
    memset(map, 0xff, sizeof map);
    EXPECT_EQ(br_port_no_pick(map, BR_MAX_PORTS), -EXFULL);
    map[3] &= ~(1ul << 5);
    EXPECT_EQ(br_port_no_pick(map, BR_MAX_PORTS), (int)(3 * 8 * sizeof(unsigned long) + 5));
}

TEST(BrIf, path_cost_by_speed_then_name)
{
    struct {
        u32 speed;
        const char *name;
        u32 cost;
    } cases[] = {
        {10, "eth0", 100},   {100, "eth0", 19},   {1000, "eth0", 4},  {10000, "eth0", 2},
        {2500, "eth0", 100}, // no table entry
        {0, "plip0", 2500},  {0, "lec3", 7},      {0, "eth1", 100},   {1000, "plip0", 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(br_port_cost_for_speed(c.speed, c.name), c.cost) << c.speed << " " << c.name;
}

TEST(BrIf, bridge_id_text_is_priority_dot_mac)
{
    bridge_id id = {{0x80, 0x00}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    char buf[32];
    EXPECT_EQ(br_format_bridge_id(buf, &id), 18);
    EXPECT_STREQ(buf, "8000.001122334455\n");
}

} // namespace
