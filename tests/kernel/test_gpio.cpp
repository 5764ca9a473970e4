// The GPIO core on the machine: dynamic bases, values through an
// in-memory chip, the memory-mapped layer over a RAM window in the
// controller's big-endian layout, and "ktest_user_gpio", a chip registered
// at boot so that user space can drive /sys/class/gpio.
#include <morvu/ktest.h>
#include <morvu/gpio_driver.h>
#include <morvu/gpio_consumer.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/slab.h>

namespace {

u32 kt_levels, kt_out;
int kt_get(gpio_chip *, unsigned int o) { return (kt_levels >> o) & 1; }
void kt_set(gpio_chip *, unsigned int o, int v) { kt_levels = v ? kt_levels | 1u << o : kt_levels & ~(1u << o); }
int kt_dir_in(gpio_chip *, unsigned int o)
{
    kt_out &= ~(1u << o);
    return 0;
}
int kt_dir_out(gpio_chip *gc, unsigned int o, int v)
{
    kt_out |= 1u << o;
    kt_set(gc, o, v);
    return 0;
}
int kt_get_dir(gpio_chip *, unsigned int o) { return (kt_out >> o) & 1 ? 0 : 1; }

void kt_chip(gpio_chip *gc, const char *label, unsigned int ngpio)
{
    *gc = {};
    gc->label = label;
    gc->ngpio = (u16)ngpio;
    gc->base = -1;
    gc->get = kt_get;
    gc->set = kt_set;
    gc->direction_input = kt_dir_in;
    gc->direction_output = kt_dir_out;
    gc->get_direction = kt_get_dir;
}

} // namespace

KTEST(gpio, bases_values_and_release)
{
    static gpio_chip a, b;
    kt_chip(&a, "kt-a", 16);
    kt_chip(&b, "kt-b", 8);
    KT_EXPECT_EQ(gpiochip_add_data(&a, nullptr), 0);
    KT_EXPECT_EQ(gpiochip_add_data(&b, nullptr), 0);
    KT_EXPECT_EQ(b.base, a.base - 8);
    gpio_desc *d = gpio_to_desc((unsigned int)a.base + 3);
    KT_EXPECT(d == gpiochip_get_desc(&a, 3));
    KT_EXPECT_EQ(gpiod_direction_output(d, 1), 0);
    KT_EXPECT_EQ(kt_levels & 8u, 8u);
    gpiod_toggle_active_low(d);
    KT_EXPECT_EQ(gpiod_get_value(d), 0);
    gpiod_set_value(d, 1);
    KT_EXPECT_EQ(kt_levels & 8u, 0u);
    gpiochip_remove(&b);
    gpiochip_remove(&a);
    KT_EXPECT(gpio_to_desc((unsigned int)a.base + 3) == nullptr);
}

KTEST(gpio, memory_mapped_layer_in_big_endian_order)
{
    // A data and a direction register as the SoC block lays them out.
    auto *regs = static_cast<u32 *>(kzalloc(16, GFP_KERNEL));
    KT_EXPECT(regs != nullptr);
    if (!regs)
        return;
    static gpio_chip gc;
    gc = {};
    KT_EXPECT_EQ(bgpio_init(&gc, nullptr, 4, &regs[2], nullptr, nullptr, &regs[0], nullptr,
                            BGPIO_BE_BIT_ORDER | BGPIO_BE_BYTE_ORDER),
                 0);
    gc.label = "kt-mmio";
    KT_EXPECT_EQ(gpiochip_add_data(&gc, nullptr), 0);
    gpio_desc *d0 = gpiochip_get_desc(&gc, 0), *d31 = gpiochip_get_desc(&gc, 31);
    KT_EXPECT_EQ(gpiod_direction_output(d0, 1), 0);
    KT_EXPECT_EQ(regs[0], 0x80000000u);
    KT_EXPECT_EQ(regs[2], 0x80000000u);
    KT_EXPECT_EQ(gpiod_direction_input(d31), 0);
    regs[2] |= 1;
    KT_EXPECT_EQ(gpiod_get_value(d31), 1);
    gpiochip_remove(&gc);
    kfree(regs);
}

namespace {
unsigned long kt_tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}
} // namespace

// Guest instructions per logical set and get of a line on a chip set up as
// the MPC8xxx driver sets up the SoC block (big-endian bit and byte order,
// data at 0x08, direction at 0x00), over a RAM window: the time base runs
// at 400 MHz and, with -icount shift=0, one instruction takes 1 ns.
KTEST(gpio, bench_set_and_get_value)
{
    const unsigned N = 2000;
    auto *regs = static_cast<u32 *>(kzalloc(32, GFP_KERNEL));
    KT_EXPECT(regs != nullptr);
    if (!regs)
        return;
    static gpio_chip gc;
    gc = {};
    KT_EXPECT_EQ(bgpio_init(&gc, nullptr, 4, &regs[2], nullptr, nullptr, &regs[0], nullptr,
                            BGPIO_BE_BIT_ORDER | BGPIO_BE_BYTE_ORDER),
                 0);
    gc.label = "kt-bench";
    KT_EXPECT_EQ(gpiochip_add_data(&gc, nullptr), 0);
    gpio_desc *d = gpiochip_get_desc(&gc, 5);
    KT_EXPECT_EQ(gpiod_direction_output(d, 0), 0);
    gpiod_set_value(d, 1);
    unsigned long t0 = kt_tb();
    for (unsigned i = 0; i < N; i++)
        gpiod_set_value(d, (int)(i & 1));
    unsigned long s = kt_tb() - t0;
    int sum = 0;
    t0 = kt_tb();
    for (unsigned i = 0; i < N; i++)
        sum += gpiod_get_value(d);
    unsigned long g = kt_tb() - t0;
    printk("bench: gpio: gpiod_set_value %lu instructions, gpiod_get_value %lu\n", s * 5 / 2 / N, g * 5 / 2 / N);
    KT_EXPECT(s > 0 && g > 0);
    KT_EXPECT_EQ(sum, (int)N); // the last write left the line high
    gpiochip_remove(&gc);
    kfree(regs);
}

// "ktest_user_gpio": a 32-line chip for the class files.
namespace {

bool kt_user_gpio_wanted;

int __init kt_user_gpio_setup(char *)
{
    kt_user_gpio_wanted = true;
    return 1;
}

int __init kt_user_gpio_startup()
{
    if (!kt_user_gpio_wanted)
        return 0;
    static gpio_chip gc;
    kt_chip(&gc, "ktest-gpio", 32);
    if (gpiochip_add_data(&gc, nullptr))
        pr_err("ktest: user GPIO chip not registered\n");
    return 0;
}

} // namespace

boot_option("ktest_user_gpio", kt_user_gpio_setup);
late_startup_call(kt_user_gpio_startup);
