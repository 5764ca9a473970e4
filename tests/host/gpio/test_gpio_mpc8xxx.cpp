// The MPC8xxx GPIO driver bound to tree nodes over a register model with
// the controller's event (write 1 to clear), mask and edge-control
// semantics, and a parent interrupt from a test controller.
#include "gpio/gpio_fixture.h"
#include "irq/irq_fixture.h"
#include "of/of_test_util.h"
#include "seam/seam_workqueue.h"
#include <asm/io.h>
#include "../../../drivers/gpio/gpiolib.h"
#include <map>
#include <morvu/hardirq.h>
#include <morvu/of_platform.h>
#include <morvu/platform_device.h>

using namespace oftest;

extern platform_driver mpc8xxx_plat_driver;

namespace {

// One controller's registers; pins are what the outside drives on inputs.
struct mpc_model {
    // ibe repeats what is written at the icr2 offset, so tests can name the register by the
    // meaning it has on the chip in question.
    u32 dir = 0, odr = 0, latch = 0, ier = 0, imr = 0, icr = 0, icr2 = 0, ibe = 0;
    u32 pins = 0;
    bool dat_reads_pins = false; // outputs wired low: the data register reads the pins only
    // Output lines read back the latch and input lines the pins: dir and latch 0x80000000 with
    // pins 0x1 give 0x80000001.
    u32 dat() const { return dat_reads_pins ? pins : (latch & dir) | (pins & ~dir); }
    // An input change raises events as the control register says.
    void drive(u32 now)
    {
        u32 falling = pins & ~now, rising = ~pins & now;
        pins = now;
        // Events add up whatever imr says, so a masked line becomes pending too; output lines
        // raise none. icr is read as one bit per line here, so the two-bit control is not
        // simulated.
        ier |= (falling | (rising & ~icr)) & ~dir;
    }
};
std::map<phys_addr_t, mpc_model> banks;
std::vector<std::pair<phys_addr_t, u32>> mpc_writes;

// Clearing the low 12 bits gives the bank's base, so 0xf00c belongs to 0xf000. The first access
// creates a zeroed bank.
mpc_model &bank_of(phys_addr_t a) { return banks[a & ~0xffful]; }
u32 mpc_rd(phys_addr_t a)
{
    mpc_model &m = bank_of(a);
    switch (a & 0xff) {
    case 0x00: return m.dir;
    case 0x04: return m.odr;
    case 0x08: return m.dat();
    case 0x0c: return m.ier;
    case 0x10: return m.imr;
    case 0x14: return m.icr;
    case 0x18: return m.icr2;
    }
    return 0;
}
void mpc_wr(phys_addr_t a, u32 v)
{
    mpc_model &m = bank_of(a);
    mpc_writes.push_back({a, v});
    switch (a & 0xff) {
    case 0x00: m.dir = v; break;
    case 0x04: m.odr = v; break;
    case 0x08: m.latch = v; break;
    // Writing ones clears them: with 0x80000001 pending, a write of 0x80000000 leaves 0x1, so
    // acknowledging one line cannot lose another.
    case 0x0c: m.ier &= ~v; break;
    case 0x10: m.imr = v; break;
    case 0x14: m.icr = v; break;
    // The same offset serves as second control register or as input buffer enable, depending on
    // the chip, so both fields take the value.
    case 0x18: m.icr2 = v; m.ibe = v; break;
    }
}
seam_mmio_model mpc_mmio = {mpc_rd, mpc_wr};

// The nodes differ on purpose. f000 and d000 have a parent interrupt, 47 and 48, while the rest
// have none; c000 alone is marked little-endian. The unit addresses are the keys under which the
// tests find their bank.
const char tree_text[] = R"(
/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    pic: pic { interrupt-controller; #interrupt-cells = <2>; };
    gpio@f000 {
        compatible = "fsl,pq3-gpio";
        reg = <0xf000 0x100>;
        gpio-controller; #gpio-cells = <2>;
        interrupt-controller; #interrupt-cells = <2>;
        interrupt-parent = <&pic>;
        interrupts = <47 2>;
    };
    gpio@e000 { compatible = "fsl,mpc8572-gpio"; reg = <0xe000 0x100>; gpio-controller; #gpio-cells = <2>; };
    gpio@d000 { compatible = "fsl,mpc5121-gpio"; reg = <0xd000 0x100>; gpio-controller; #gpio-cells = <2>;
                interrupt-parent = <&pic>; interrupts = <48 2>; };
    gpio@c000 { compatible = "fsl,mpc5125-gpio"; reg = <0xc000 0x100>; gpio-controller; #gpio-cells = <2>;
                little-endian; };
    gpio@b000 { compatible = "fsl,qoriq-gpio"; reg = <0xb000 0x100>; gpio-controller; #gpio-cells = <2>; };
};
)";

void pic_noop(irq_data *) {}
const irq_chip_ops pic_chip = {.name = "testpic", .irq_mask = pic_noop, .irq_unmask = pic_noop};
int pic_map(irq_map_domain *, unsigned int irq, unsigned int)
{
    irq_set_chip_and_handler(irq, &pic_chip, handle_simple_irq);
    // The descriptor must be open to requests before it can be claimed.
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
    return 0;
}
// Two cells per interrupt match #interrupt-cells of the pic node, so <47 2> gives hardware number
// 47 and trigger type 2.
const irq_domain_ops_table pic_ops = {.map = pic_map, .xlate = irq_domain_xlate_twocell};

int hits[32];
irqreturn_t count_hit(int, void *cookie)
{
    // The cookie is the line number itself cast to a pointer, not an address, so (void *)31 counts
    // in hits[31]. free_irq needs the same cookie again.
    hits[(uintptr_t)cookie]++;
    return IRQ_RET_HANDLED;
}

// Each test loads the tree, sets up the parent controller and then calls bind() for the nodes it
// needs. A bind runs the driver's probe against the register model, so model, tree and domain must
// all exist by then.
struct Mpc8xxx : gpio_fixture {
    std::unique_ptr<loaded_tree> tree;
    seam_mmio_model *saved = nullptr;
    irq_map_domain *pic = nullptr;
    std::vector<platform_device *> pdevs;

    void SetUp() override
    {
        gpio_fixture::SetUp();
        irqtest::ensure_descs();
        static bool registered;
        // The driver stays registered for the whole process, as TearDown unregisters devices only;
        // registering it again for each test would be an error.
        if (!registered) {
            registered = true;
            ASSERT_EQ(platform_driver_register(&mpc8xxx_plat_driver), 0);
        }
        saved = seam_mmio;
        seam_mmio = &mpc_mmio;
        banks.clear();
        mpc_writes.clear();
        memset(hits, 0, sizeof(hits));
        tree = std::make_unique<loaded_tree>(dtb_from_text("mpc8xxx", tree_text));
        // 64 inputs cover both numbers used in the tree.
        pic = irq_domain_add_linear(of_find_node_by_path("/pic"), 64, &pic_ops, nullptr);
        ASSERT_NE(pic, nullptr);
    }
    void TearDown() override
    {
        // Devices go first, while the registers they may touch and the parent interrupts they use
        // are still there.
        for (platform_device *p : pdevs)
            platform_device_unregister(p);
        (void)seam_workqueue_run();
        // The mapping exists only if the test bound the node that names it, so a missing one is
        // skipped. Mappings must be gone before the domain is removed.
        for (unsigned int hw : {47u, 48u}) {
            unsigned int irq = irq_find_mapping(pic, hw);
            if (irq)
                irq_dispose_mapping(irq);
        }
        irq_domain_remove(pic);
        seam_mmio = saved;
        // Runs last because it reports chip records that are still listed, and those belong to the
        // devices unregistered above.
        gpio_fixture::TearDown();
    }
    gpio_chip *bind(const char *path)
    {
        platform_device *p = of_platform_device_create(of_find_node_by_path(path), nullptr, nullptr);
        EXPECT_NE(p, nullptr) << path;
        if (!p)
            return nullptr;
        // Recorded before the driver is checked, so a device whose probe failed is unregistered as
        // well.
        pdevs.push_back(p);
        EXPECT_EQ(p->dev.driver, &mpc8xxx_plat_driver.driver) << path;
        // The cast relies on the driver storing the address of its gpio_chip as driver data;
        // changing what it stores there would break every test here.
        return static_cast<gpio_chip *>(platform_get_drvdata(p));
    }
    // Imitates interrupt entry: the seam's interrupt flag is 0 and the hard-interrupt count raised
    // while the handlers run, and both are put back afterwards.
    void fire(unsigned int irq)
    {
        seam_irq_flag = 0;
        hardirq_enter();
        generic_handle_irq(irq);
        hardirq_exit();
        seam_irq_flag = 1;
    }
};

TEST_F(Mpc8xxx, big_endian_registers_put_line_0_at_the_top)
{
    gpio_chip *gc = bind("/gpio@f000");
    ASSERT_NE(gc, nullptr);
    EXPECT_EQ(gc->ngpio, 32);
    mpc_model &m = banks[0xf000];
    EXPECT_EQ(m.ier, 0u);
    EXPECT_EQ(m.imr, 0u) << "everything acknowledged and masked at probe";
    gpio_desc *d = gpiochip_get_desc(gc, 0);
    ASSERT_EQ(gpiod_request(d, "t"), 0);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(m.dir, 0x80000000u);
    EXPECT_EQ(m.latch, 0x80000000u);
    gpiod_set_value(d, 0);
    EXPECT_EQ(m.latch, 0u);
    gpiod_put(d);
    gpio_desc *in = gpiochip_get_desc(gc, 31);
    ASSERT_EQ(gpiod_request(in, "in"), 0);
    ASSERT_EQ(gpiod_direction_input(in), 0);
    // Set directly and not through drive(), so the level changes without raising an event.
    m.pins = 0x1;
    EXPECT_EQ(gpiod_get_value(in), 1);
    gpiod_put(in);
}

TEST_F(Mpc8xxx, little_endian_node_swaps_bytes)
{
    gpio_chip *gc = bind("/gpio@c000");
    ASSERT_NE(gc, nullptr);
    gpio_desc *d = gpiochip_get_desc(gc, 4);
    ASSERT_EQ(gpiod_request(d, "t"), 0);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(banks[0xc000].dir, __builtin_bswap32(0x80000000u >> 4));
    gpiod_put(d);
}

TEST_F(Mpc8xxx, input_only_lines_of_the_5121_and_5125_refuse_output)
{
    struct {
        const char *path;
        unsigned int refused, allowed;
    } cases[] = {{"/gpio@d000", 29, 27}, {"/gpio@c000", 2, 4}};
    for (auto &c : cases) {
        gpio_chip *gc = bind(c.path);
        ASSERT_NE(gc, nullptr);
        gpio_desc *no = gpiochip_get_desc(gc, c.refused), *yes = gpiochip_get_desc(gc, c.allowed);
        // Requesting an input-only line succeeds; the refusal comes only when output is asked for.
        ASSERT_EQ(gpiod_request(no, "x"), 0);
        ASSERT_EQ(gpiod_request(yes, "x"), 0);
        EXPECT_EQ(gpiod_direction_output(no, 1), -EINVAL) << c.path;
        EXPECT_EQ(gpiod_direction_output(yes, 1), 0) << c.path;
        gpiod_put(no);
        gpiod_put(yes);
    }
}

TEST_F(Mpc8xxx, mpc8572_reads_outputs_from_the_shadow)
{
    gpio_chip *gc = bind("/gpio@e000");
    ASSERT_NE(gc, nullptr);
    gpio_desc *d = gpiochip_get_desc(gc, 3);
    ASSERT_EQ(gpiod_request(d, "t"), 0);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    // From here the data register shows the pins, which are 0, so the 1 read back below can only
    // come from the driver's own copy.
    banks[0xe000].dat_reads_pins = true;
    EXPECT_EQ(mpc_rd(0xe008) & (0x80000000u >> 3), 0u);
    EXPECT_EQ(gpiod_get_value(d), 1);
    // No interrupt in the node: the lines have none.
    EXPECT_EQ(gpiod_to_irq(d), -ENXIO);
    gpiod_put(d);
}

TEST_F(Mpc8xxx, qoriq_enables_every_input_buffer)
{
    ASSERT_NE(bind("/gpio@b000"), nullptr);
    EXPECT_EQ(banks[0xb000].ibe, 0xffffffffu);
    ASSERT_NE(bind("/gpio@e000"), nullptr);
    // The counterpart: a chip of another kind must not have its register at this offset filled
    // with ones.
    EXPECT_EQ(banks[0xe000].ibe, 0u);
}

TEST_F(Mpc8xxx, edge_types_and_one_cascade_dispatches_every_pending_line)
{
    gpio_chip *gc = bind("/gpio@f000");
    ASSERT_NE(gc, nullptr);
    mpc_model &m = banks[0xf000];
    int irq0 = gpiod_to_irq(gpiochip_get_desc(gc, 0));
    int irq31 = gpiod_to_irq(gpiochip_get_desc(gc, 31));
    ASSERT_GT(irq0, 0);
    ASSERT_GT(irq31, 0);
    EXPECT_EQ(request_irq((unsigned int)irq0, count_hit, IRQ_TRIGGER_RISING, "r", (void *)0), -EINVAL)
        << "the one-bit control has no rising-only edge";
    // The refused request left the line free, so the same interrupt can now be claimed with a
    // falling edge.
    ASSERT_EQ(request_irq((unsigned int)irq0, count_hit, IRQ_TRIGGER_FALLING, "f", (void *)0), 0);
    EXPECT_EQ(m.icr, 0x80000000u);
    ASSERT_EQ(request_irq((unsigned int)irq31, count_hit, IRQ_TRIGGER_BOTH, "b", (void *)31), 0);
    EXPECT_EQ(m.icr, 0x80000000u);
    EXPECT_EQ(m.imr, 0x80000001u) << "both unmasked";
    // Line 0 falls, line 31 rises: one cascade call runs both.
    m.pins = 0x80000000u;
    // Starts with nothing pending, so that the events checked next come from this one drive()
    // call.
    m.ier = 0;
    m.drive(0x00000001u);
    EXPECT_EQ(m.ier, 0x80000001u);
    unsigned int parent = irq_find_mapping(pic, 47);
    ASSERT_GT(parent, 0u);
    fire(parent);
    EXPECT_EQ(hits[0], 1);
    EXPECT_EQ(hits[31], 1);
    EXPECT_EQ(m.ier, 0u) << "each line acknowledged";
    // A masked line stays pending and is not run.
    disable_irq((unsigned int)irq31);
    m.drive(0x0u);
    fire(parent);
    EXPECT_EQ(hits[31], 1);
    enable_irq((unsigned int)irq31);
    (void)free_irq((unsigned int)irq0, (void *)0);
    (void)free_irq((unsigned int)irq31, (void *)31);
}

TEST_F(Mpc8xxx, two_bit_control_of_the_5121_takes_rising_edges)
{
    gpio_chip *gc = bind("/gpio@d000");
    ASSERT_NE(gc, nullptr);
    mpc_model &m = banks[0xd000];
    int irq1 = gpiod_to_irq(gpiochip_get_desc(gc, 1));
    int irq17 = gpiod_to_irq(gpiochip_get_desc(gc, 17));
    ASSERT_GT(irq1, 0);
    ASSERT_EQ(request_irq((unsigned int)irq1, count_hit, IRQ_TRIGGER_RISING, "r", (void *)1), 0);
    ASSERT_EQ(request_irq((unsigned int)irq17, count_hit, IRQ_TRIGGER_FALLING, "f", (void *)17), 0);
    EXPECT_EQ(m.icr, 1u << 28) << "line 1: field 01 at bits 28-29";
    EXPECT_EQ(m.icr2, 2u << 28) << "line 17: field 10 at bits 28-29";
    (void)free_irq((unsigned int)irq1, (void *)1);
    (void)free_irq((unsigned int)irq17, (void *)17);
}

} // namespace
