// The root's "pci-OF-bus-map" added from early memory: 256 unmapped buses.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include "of/of_test_util.h"
#include "support/pa_fixture.h"
#include <asm/pci-bridge.h>
#include <morvu/memblock.h>

namespace {

TEST(PciOfBusMap, property_is_added_once_with_every_bus_unmapped)
{
    constexpr size_t SIZE = 1 << 20;
    void *buf = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(buf, MAP_FAILED);
    unsigned long saved = seam_page_offset;
    // Physical address 0 now corresponds to the start of the buffer, so the range 0 to 1 MB given
    // to memblock below is backed by real, writable host pages.
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_reset();
    memblock_add(0, SIZE);
    {
        // The tree goes before the early memory its new property lives in.
        oftest::loaded_tree tree(oftest::dtb_from_text("pci_of_bus_map", "/dts-v1/;\n/ { };\n"));
        of_node *root = of_find_node_by_path("/");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(pci_of_bus_map_prop_add(), 0);
        int len = 0;
        auto *map = static_cast<const u8 *>(of_get_property(root, "pci-OF-bus-map", &len));
        ASSERT_NE(map, nullptr);
        // One byte for each of the 256 possible bus numbers; 0xff in a byte marks that bus as
        // unmapped.
        ASSERT_EQ(len, 256);
        for (int i = 0; i < len; i++)
            ASSERT_EQ(map[i], 0xff) << i;
        auto at = reinterpret_cast<unsigned long>(map);
        // The end may equal the limit, since at + 256 is one past the last byte.
        EXPECT_TRUE(at > seam_page_offset && at + 256 <= seam_page_offset + SIZE); // from early memory
        EXPECT_EQ(pci_of_bus_map_prop_add(), -EEXIST);
    }
    // Runs after the inner scope has destroyed the tree, whose added property still pointed into
    // the buffer unmapped below.
    seam_page_offset = saved;
    memblock_reset();
    munmap(buf, SIZE);
}

} // namespace
