// Lines as interrupt sources (locking, the "interrupt" label, deferral
// during set-up, shared interrupt-chip tables, tree default triggers) and
// /sys/class/gpio with the "gpio-export" driver, over a chip whose
// interrupt part is a recording test controller.
#include "gpio/gpio_fixture.h"
#include "irq/irq_fixture.h"
#include "of/of_test_util.h"
#include "seam/seam_workqueue.h"
#include "../../../drivers/gpio/gpiolib.h"
#include <morvu/hardirq.h>
#include <morvu/of_platform.h>
#include <morvu/platform_device.h>

using namespace oftest;

// The export case at the end of the file registers this driver itself, since a device made from
// the tree needs it to probe.
extern platform_driver gpio_export_driver;

namespace {

// Entries read "operation:line", with "=type" added for set-type calls. Cases clear it just before
// the step they examine, so calls left from set-up cannot satisfy a check.
std::vector<std::string> irq_calls;
void rec_mask(irq_data *d) { irq_calls.push_back("mask:" + std::to_string(d->hwirq)); }
void rec_unmask(irq_data *d) { irq_calls.push_back("unmask:" + std::to_string(d->hwirq)); }
int rec_set_type(irq_data *d, unsigned int type)
{
    irq_calls.push_back("type:" + std::to_string(d->hwirq) + "=" + std::to_string(type));
    return 0;
}
// Fields not set here stay null. The shared-table case relies on that when it expects
// irq_request_resources to be null again after both chips are removed.
irq_chip_ops fresh_irq_chip()
{
    irq_chip_ops c{};
    c.name = "gpiotest";
    c.irq_mask = rec_mask;
    c.irq_unmask = rec_unmask;
    c.irq_set_type = rec_set_type;
    return c;
}

const char tree_text[] = R"(
/dts-v1/;
/ {
    gc: gpio-s { gpio-controller; #gpio-cells = <2>; };
    export {
        compatible = "gpio-export";
        relay { gpio-export,name = "relay"; gpio-export,output = <0>; gpios = <&gc 5 0>; };
        pair { gpio-export,direction_may_change; gpios = <&gc 6 0>, <&gc 7 1>; };
    };
};
)";

irqreturn_t nop_handler(int, void *) { return IRQ_RET_HANDLED; }

struct GpioIrqSysfs : gpio_fixture {
    // Each case gets its own table, because registering a chip can alter the callbacks in it and
    // one case must not see another's changes.
    irq_chip_ops irqchip = fresh_irq_chip();
    std::unique_ptr<loaded_tree> tree;
    void SetUp() override
    {
        gpio_fixture::SetUp();
        irqtest::ensure_descs();
        irq_calls.clear();
    }
    void TearDown() override
    {
        // The order matters: the base fixture goes first, then work still queued is run, and the
        // tree is freed last because a chip's of_node may point into it.
        gpio_fixture::TearDown();
        (void)seam_workqueue_run();
        tree.reset();
    }
    // The chip is returned before it is added, so a case can still set init_hw, of_node or a
    // default trigger. A base of -1 leaves the numbering to the core.
    test_gpio_chip *irq_chip(const char *label, irq_chip_ops *ic)
    {
        auto *t = chip(label, 8, -1, false);
        t->gc.irq.chip = ic;
        t->gc.irq.handler = handle_simple_irq;
        return t;
    }
};

TEST_F(GpioIrqSysfs, output_lines_cannot_be_locked_and_irq_claims_label_the_line)
{
    auto *t = irq_chip("irqs", &irqchip);
    ASSERT_EQ(t->add(), 0);
    gpio_desc *out = t->line(1);
    ASSERT_EQ(gpiod_request(out, "drv"), 0);
    ASSERT_EQ(gpiod_direction_output(out, 0), 0);
    seam_log_clear();
    EXPECT_EQ(gpiochip_lock_as_irq(&t->gc, 1), -EIO);
    EXPECT_TRUE(gpio_logged("(irqs): gpiochip_lock_as_irq: tried to flag a GPIO set as output for IRQ"));
    // Setting the descriptor flag directly turns the same output into an open-drain one without
    // requesting it again. Such a line can be released and read back, so locking it is allowed.
    gpio_flag_set(out, DESC_OPEN_DRAIN);
    EXPECT_EQ(gpiochip_lock_as_irq(&t->gc, 1), 0) << "open drain may be both";
    gpiochip_unlock_as_irq(&t->gc, 1);
    gpiod_put(out);

    int irq = gpiod_to_irq(t->line(2));
    ASSERT_GT(irq, 0);
    ASSERT_EQ(request_irq((unsigned int)irq, nop_handler, 0, "user", nullptr), 0);
    EXPECT_STREQ(t->line(2)->label, "interrupt");
    EXPECT_TRUE(gpiochip_line_is_irq(&t->gc, 2));
    EXPECT_TRUE(gpio_flag_test(t->line(2), DESC_IRQ_ENABLED));
    (void)free_irq((unsigned int)irq, nullptr);
    EXPECT_EQ(t->line(2)->label, nullptr);
    EXPECT_FALSE(gpiochip_line_is_irq(&t->gc, 2));
}

// Kept at namespace scope because init_hw is a plain function pointer, and a lambda converted to
// one cannot capture a local variable.
int to_irq_in_set_up;

TEST_F(GpioIrqSysfs, to_irq_defers_while_the_interrupt_part_is_set_up)
{
    auto *t = irq_chip("setup", &irqchip);
    to_irq_in_set_up = 0;
    // This runs inside add(), when the descriptors exist but the interrupt part is not finished. A
    // consumer asking now must be told to try later, not be given a bad number.
    t->gc.irq.init_hw = [](gpio_chip *gc) {
        to_irq_in_set_up = gpiod_to_irq(gpiochip_get_desc(gc, 0));
        return 0;
    };
    ASSERT_EQ(t->add(), 0);
    EXPECT_EQ(to_irq_in_set_up, -EPROBE_DEFER);
    EXPECT_GT(gpiod_to_irq(t->line(0)), 0);
}

TEST_F(GpioIrqSysfs, shared_interrupt_chip_table_is_reported_once)
{
    auto *a = irq_chip("share-a", &irqchip);
    auto *b = irq_chip("share-b", &irqchip);
    ASSERT_EQ(a->add(), 0);
    // Clearing here leaves out the first chip's messages, so the count of one below belongs to the
    // second add.
    seam_log_clear();
    ASSERT_EQ(b->add(), 0);
    EXPECT_TRUE(gpio_logged("(share-b): detected irqchip that is shared with multiple gpiochips"));
    EXPECT_EQ(irqtest::count_of(seam_log(), "shared with multiple"), 1);
    // Both removed, the table is the provider's own again.
    b->remove();
    a->remove();
    EXPECT_EQ(irqchip.irq_mask, rec_mask);
    EXPECT_EQ(irqchip.irq_unmask, rec_unmask);
    EXPECT_EQ(irqchip.irq_request_resources, nullptr);
}

TEST_F(GpioIrqSysfs, tree_chip_ignores_a_default_trigger)
{
    // The tree must be loaded before the node lookup below, and it is held by the fixture so that
    // the node outlasts the chip.
    tree = std::make_unique<loaded_tree>(dtb_from_text("gpio-irq", tree_text));
    auto *t = irq_chip("typed", &irqchip);
    t->gc.of_node = of_find_node_by_path("/gpio-s");
    t->gc.irq.default_type = IRQ_TRIGGER_FALLING;
    seam_log_clear();
    ASSERT_EQ(t->add(), 0);
    EXPECT_TRUE(gpio_logged(": Ignoring 2 default trigger"));
    irq_calls.clear();
    EXPECT_GT(gpiod_to_irq(t->line(3)), 0);
    for (auto &c : irq_calls)
        EXPECT_EQ(c.rfind("type:", 0), std::string::npos) << "mapped without a type";
    t->remove();
}

TEST_F(GpioIrqSysfs, export_drive_and_unexport_through_the_class_files)
{
    auto *t = irq_chip("sys", &irqchip);
    ASSERT_EQ(t->add(), 0);
    ASSERT_EQ(t->gc.base, 504);
    EXPECT_EQ(gpio_read("gpiochip504", "base"), "504\n");
    EXPECT_EQ(gpio_read("gpiochip504", "label"), "sys\n");
    EXPECT_EQ(gpio_read("gpiochip504", "ngpio"), "8\n");
    EXPECT_EQ(sysfs_write("class/gpio/export", "504"), 3);
    EXPECT_EQ(gpio_read("gpio504", "direction"), "in\n");
    EXPECT_EQ(gpio_read("gpio504", "edge"), "none\n");
    EXPECT_EQ(gpio_read("gpio504", "active_low"), "0\n");
    EXPECT_STREQ(t->line(0)->label, "sysfs");
    EXPECT_EQ(sysfs_write("class/gpio/export", "504"), -EBUSY);
    seam_log_clear();
    EXPECT_EQ(sysfs_write("class/gpio/export", "100"), -EINVAL);
    EXPECT_TRUE(gpio_logged("export_store: invalid GPIO 100"));
    EXPECT_EQ(sysfs_write("class/gpio/export", "-3"), -EINVAL);
    EXPECT_EQ(sysfs_write("class/gpio/export", "nonsense"), -EINVAL);

    EXPECT_EQ(gpio_write("gpio504", "value", "1"), -EPERM);
    EXPECT_EQ(gpio_write("gpio504", "direction", "sideways"), -EINVAL);
    EXPECT_EQ(gpio_write("gpio504", "direction", "out\n"), 4);
    EXPECT_EQ(t->level & 1, 0u);
    // Any nonzero number drives the line high, so "2" and "-7" both give 1, while "0x0" shows that
    // hexadecimal is parsed too.
    struct {
        const char *text;
        u64 level;
    } writes[] = {{"1\n", 1}, {"0", 0}, {"2", 1}, {"0x0", 0}, {"-7", 1}};
    for (auto &w : writes) {
        EXPECT_EQ(gpio_write("gpio504", "value", w.text), (ssize_t)strlen(w.text)) << w.text;
        EXPECT_EQ(t->level & 1, w.level) << w.text;
    }
    // The refused write leaves the line as "-7" set it, which is why the next read gives 1. With
    // active_low set, that same high level then reads as 0.
    EXPECT_EQ(gpio_write("gpio504", "value", "x"), -EINVAL);
    EXPECT_EQ(gpio_read("gpio504", "value"), "1\n");
    EXPECT_EQ(gpio_write("gpio504", "active_low", "1"), 1);
    EXPECT_EQ(gpio_read("gpio504", "value"), "0\n");
    EXPECT_EQ(gpio_write("gpio504", "direction", "high"), 4);
    EXPECT_EQ(t->level & 1, 1u) << "direction words are raw levels";

    // Edge detection follows the polarity: falling on an active-low line
    // asks the controller for rising edges, and a level change notifies.
    EXPECT_EQ(gpio_write("gpio504", "direction", "in"), 2);
    irq_calls.clear();
    EXPECT_EQ(gpio_write("gpio504", "edge", "falling"), 7);
    EXPECT_EQ(gpio_read("gpio504", "edge"), "falling\n");
    bool rising = false;
    for (auto &c : irq_calls)
        rising |= c == "type:0=1";
    EXPECT_TRUE(rising) << "set-type calls: " << irq_calls.size();
    EXPECT_TRUE(gpiochip_line_is_irq(&t->gc, 0));
    EXPECT_EQ(gpio_write("gpio504", "edge", "up"), -EINVAL);
    irq_calls.clear();
    EXPECT_EQ(gpio_write("gpio504", "active_low", "0"), 1);
    bool falling = false;
    for (auto &c : irq_calls)
        falling |= c == "type:0=2";
    EXPECT_TRUE(falling) << "re-armed for the new polarity";
    int irq = gpiod_to_irq(t->line(0));
    // Raises the interrupt by hand as a controller would, inside hard-interrupt context, and puts
    // the flag back before the ordinary attribute writes that follow.
    seam_irq_flag = 0;
    hardirq_enter();
    generic_handle_irq((unsigned int)irq);
    hardirq_exit();
    seam_irq_flag = 1;
    // Turning edge detection off gives up the interrupt, which also unlocks the line.
    EXPECT_EQ(gpio_write("gpio504", "edge", "none"), 4);
    EXPECT_FALSE(gpiochip_line_is_irq(&t->gc, 0));

    EXPECT_EQ(sysfs_write("class/gpio/unexport", "504"), 3);
    EXPECT_EQ(gpio_read("gpio504", "value"), "error -2");
    EXPECT_FALSE(gpio_flag_test(t->line(0), DESC_REQUESTED));
    EXPECT_EQ(sysfs_write("class/gpio/unexport", "504"), -EINVAL);
    // Removing the chip releases lines exported through the class file.
    EXPECT_EQ(sysfs_write("class/gpio/export", "505"), 3);
    t->remove();
    EXPECT_EQ(gpio_read("gpio505", "value"), "error -2");
    EXPECT_EQ(gpio_read("gpiochip504", "base"), "error -2");
}

TEST_F(GpioIrqSysfs, gpio_export_nodes_appear_under_their_names)
{
    tree = std::make_unique<loaded_tree>(dtb_from_text("gpio-export", tree_text));
    auto *t = chip("exp", 8, -1, false);
    t->gc.of_node = of_find_node_by_path("/gpio-s");
    t->level = 0xff;
    ASSERT_EQ(t->add(), 0);
    // The registration outlives the case, so a repeated run in the same process must not register
    // the driver again.
    static bool registered;
    if (!registered) {
        registered = true;
        ASSERT_EQ(platform_driver_register(&gpio_export_driver), 0);
    }
    seam_log_clear();
    platform_device *p = of_platform_device_create(of_find_node_by_path("/export"), nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    // One line from "relay" and two from "pair". The pair has no name property, so its lines
    // appear by number: 504 + 6 = 510 and 504 + 7 = 511.
    EXPECT_TRUE(gpio_logged("3 gpio(s) exported"));
    EXPECT_EQ(gpio_read("relay", "value"), "0\n");
    EXPECT_EQ((t->level >> 5) & 1, 0u) << "driven low";
    EXPECT_EQ(gpio_read("relay", "direction"), "error -2") << "direction may not change";
    EXPECT_EQ(gpio_read("gpio510", "direction"), "in\n");
    EXPECT_EQ(gpio_read("gpio511", "active_low"), "1\n");
    EXPECT_EQ(sysfs_write("class/gpio/unexport", "509"), -EINVAL) << "not exported through the class file";
    platform_device_unregister(p);
    EXPECT_FALSE(gpio_flag_test(t->line(5), DESC_REQUESTED)) << "the managed claims go with the driver";
    EXPECT_EQ(gpio_read("relay", "value"), "error -2");
}

} // namespace
