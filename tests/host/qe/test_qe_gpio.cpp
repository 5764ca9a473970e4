// The QE GPIO banks over the register model: registration of each bank,
// line values through the GPIO core, and single pins claimed, switched to
// GPIO use and handed back to their dedicated function.
#include "qe/qe_fixture.h"
#include "gpio/gpio_fixture.h"
#include "../../../drivers/gpio/gpiolib.h"
#include <morvu/err.h>
#include <morvu/errno.h>

using namespace qetest;

namespace {

// Checks the bank driver from two sides: through the GPIO core's descriptors and through the pin
// handles that a device node's specifiers name. Both end in the same port registers, which the
// tests read back from the model. Set-up seeds port 1 before the banks register, and the pin test
// later expects exactly those values to return. Teardown unregisters the banks, so the next test
// can register them afresh.
constexpr u32 PORT0 = 0x1400, PORT1 = 0x1420;
// DAT and ODR hold one bit per pin with pin 0 at the top. DIR and PAR hold two bits per pin, pins
// 0..15 in the first register and 16..31 in the second; pin 17 is the second field of DIR2, at
// shift 30 - 2 * 1 = 28.
enum { ODR = 0x00, DAT = 0x04, DIR1 = 0x08, DIR2 = 0x0c, PAR1 = 0x10, PAR2 = 0x14 };

bool is_qe_bank(gpio_chip *gc, void *) { return of_device_is_compatible(gc->of_node, "fsl,mpc8323-qe-pario-bank"); }

struct QeGpio : qe_fixture {
    void SetUp() override
    {
        qe_fixture::SetUp();
        dm_start_once();
        gpio_start_once();
        // What the boot loader left: port 1 pin 17 a dedicated open-drain
        // output driven high.
        m.put32(PORT1 + ODR, 0x80000000u >> 17);
        m.put32(PORT1 + DAT, 0x80000000u >> 17);
        m.put32(PORT1 + DIR2, 1u << 28);
        m.put32(PORT1 + PAR2, 2u << 28);
        ASSERT_EQ(qe_gpiochips_startup(), 0);
    }
    void TearDown() override
    {
        // Searches again after each removal, until no bank is left.
        while (gpio_chip *gc = gpiochip_find(nullptr, is_qe_bank)) {
            // The record is fetched while the chip is still registered and freed only once removal
            // is done with it.
            void *rec = gpiochip_get_data(gc);
            of_mm_gpiochip_remove(container_of(gc, of_mm_gpio_chip, gc));
            kfree(rec);
        }
        qe_fixture::TearDown();
    }
    gpio_chip *bank(const char *path)
    {
        of_node *np = of_find_node_by_path(path);
        // The lambda captures nothing so that it converts to a plain function pointer; the node
        // travels through the data argument.
        gpio_chip *gc = gpiochip_find(np, [](gpio_chip *c, void *n) { return c->of_node == n; });
        // ASSERT macros need a void function, so a missing bank is only reported here and callers
        // check for null themselves.
        EXPECT_NE(gc, nullptr) << path;
        return gc;
    }
};

TEST_F(QeGpio, each_bank_is_a_32_line_chip)
{
    gpio_chip *a = bank("/gpio-controller@e0101400"), *b = bank("/gpio-controller@e0101420");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ngpio, 32);
    EXPECT_EQ(b->ngpio, 32);
    EXPECT_NE(a->base, b->base);
    EXPECT_STREQ(a->label, "/gpio-controller@e0101400");
}

TEST_F(QeGpio, lines_drive_and_read_the_port)
{
    gpio_chip *a = bank("/gpio-controller@e0101400");
    ASSERT_NE(a, nullptr);
    gpio_desc *d = gpiochip_get_desc(a, 5);
    ASSERT_EQ(gpiod_request(d, "t"), 0);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(m.get32(PORT0 + DAT), 0x80000000u >> 5);
    EXPECT_EQ(m.get32(PORT0 + DIR1), 1u << 20);
    EXPECT_EQ(m.get32(PORT0 + PAR1), 0u);
    gpiod_set_value(d, 0);
    EXPECT_EQ(m.get32(PORT0 + DAT), 0u);
    ASSERT_EQ(gpiod_direction_input(d), 0);
    EXPECT_EQ(m.get32(PORT0 + DIR1), 2u << 20);
    // Sets the level behind the driver's back, as an outside signal would.
    m.put32(PORT0 + DAT, 0x80000000u >> 5);
    EXPECT_EQ(gpiod_get_value(d), 1);
    gpiod_put(d);

    // Several lines in one write of the shadow.
    unsigned long mask = (1ul << 0) | (1ul << 3) | (1ul << 31), bits = (1ul << 0) | (1ul << 31);
    m.writes.clear();
    a->set_multiple(a, &mask, &bits);
    EXPECT_EQ(m.get32(PORT0 + DAT), 0x80000001u);
    int data_writes = 0;
    for (auto &w : m.writes)
        data_writes += w.first == PORT0 + DAT;
    EXPECT_EQ(data_writes, 1);
}

TEST_F(QeGpio, pins_claimed_once_and_handed_back)
{
    of_node *user = of_find_node_by_path("/pin_user");
    qe_pin_handle *p = qe_pin_request(user, 1);
    ASSERT_FALSE(IS_ERR_OR_NULL(p)) << PTR_ERR(p);
    qe_pin_handle *again = qe_pin_request(user, 1);
    EXPECT_TRUE(IS_ERR(again));
    EXPECT_EQ(PTR_ERR(again), -EBUSY);
    qe_pin_handle *other = qe_pin_request(user, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(other)) << "another pin of another bank";

    qe_pin_set_gpio(p);
    EXPECT_EQ(m.get32(PORT1 + DIR2), 2u << 28) << "a plain input";
    EXPECT_EQ(m.get32(PORT1 + PAR2), 0u);
    EXPECT_EQ(m.get32(PORT1 + ODR), 0u);
    // Clears the data bit by hand, so its return below can only come from the saved state.
    m.put32(PORT1 + DAT, 0);
    qe_pin_set_dedicated(p);
    EXPECT_EQ(m.get32(PORT1 + DIR2), 1u << 28);
    EXPECT_EQ(m.get32(PORT1 + PAR2), 2u << 28);
    EXPECT_EQ(m.get32(PORT1 + ODR), 0x80000000u >> 17);
    EXPECT_EQ(m.get32(PORT1 + DAT), 0x80000000u >> 17);

    qe_pin_free(p);
    qe_pin_handle *later = qe_pin_request(user, 1);
    ASSERT_FALSE(IS_ERR_OR_NULL(later)) << "free releases the claim";
    qe_pin_free(later);
    qe_pin_free(other);
    EXPECT_TRUE(IS_ERR(qe_pin_request(user, 2))) << "no third specifier";
}

} // namespace
