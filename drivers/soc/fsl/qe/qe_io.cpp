// The engine's parallel I/O ports: per pin an open-drain bit, a data bit,
// and 2-bit direction and function-assignment fields split over two
// registers (pin 0 is the most significant bit).
#include "qe_internal.h"
#include <asm/io.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/irqflags.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/printk.h>

// Maps the port registers and configures pins, either one at a time or from a device tree table.
// par_io_map_ports must run first, as the other entry points refuse to work while par_io is null.
// par_io_config_pin and par_io_of_config both check port and pin, then go through
// __par_io_config_pin, which checks neither.
constinit qe_pio_regs *par_io = nullptr;
constinit unsigned int num_par_io_ports = 0;

constexpr unsigned int NUM_OF_PINS = 32;

int par_io_map_ports(of_node *np)
{
    resource_node res = {};
    int ret = of_address_to_resource(np, 0, &res);
    if (ret)
        return ret;
    par_io = static_cast<qe_pio_regs *>(ioremap(res.start, res.end - res.start + 1));
    if (!par_io)
        return -ENOMEM;
    u32 n;
    // Without the property the count keeps its old value, 0 at start, and then no port number
    // passes the checks below.
    if (!of_property_read_u32(np, "num-ports", &n))
        num_par_io_ports = n;
    return 0;
}

static void rmw32(__be32 *reg, u32 clear, u32 set)
{
    iowrite32be((ioread32be(reg) & ~clear) | set, reg);
}

void __par_io_config_pin(qe_pio_regs *regs, u8 pin, int dir, int open_drain, int assignment, int)
{
    // Pin 17 gives bit 14 here. Below it is the second pin of the upper half, so its shift is 2 *
    // (16 - 2) = 28, in cpdir2 and cppar2.
    u32 pin_mask1bit = 1u << (NUM_OF_PINS - (pin + 1u));
    rmw32(&regs->cpodr, pin_mask1bit, open_drain ? pin_mask1bit : 0);

    // Two bits per pin, in the register of the pin's half.
    unsigned int shift = 2 * ((NUM_OF_PINS / 2) - (pin % (NUM_OF_PINS / 2) + 1u));
    u32 pin_mask2bits = 3u << shift;
    __be32 *dir_reg = pin > NUM_OF_PINS / 2 - 1 ? &regs->cpdir2 : &regs->cpdir1;
    __be32 *par_reg = pin > NUM_OF_PINS / 2 - 1 ? &regs->cppar2 : &regs->cppar1;
    // The field is cleared and filled in separate writes, so the pin passes through value 0 on the
    // way.
    rmw32(dir_reg, pin_mask2bits, 0);
    rmw32(dir_reg, 0, ((u32)dir & 3) << shift);
    rmw32(par_reg, pin_mask2bits, 0);
    rmw32(par_reg, 0, ((u32)assignment & 3) << shift);
}

int par_io_config_pin(u8 port, u8 pin, int dir, int open_drain, int assignment, int has_irq)
{
    if (!par_io || port >= num_par_io_ports)
        return -EINVAL;
    if (pin >= NUM_OF_PINS)
        return -EINVAL;
    // Keeps an interrupt on this CPU from changing the same register between the read and the
    // write.
    irq_save_guard irqs;
    __par_io_config_pin(&par_io[port], pin, dir, open_drain, assignment, has_irq);
    return 0;
}

int par_io_data_set(u8 port, u8 pin, u8 val)
{
    if (!par_io || port >= num_par_io_ports)
        return -EINVAL;
    if (pin >= NUM_OF_PINS)
        return -EINVAL;
    u32 pin_mask = 1u << (NUM_OF_PINS - 1 - pin);
    irq_save_guard irqs;
    rmw32(&par_io[port].cpdata, pin_mask, val ? pin_mask : 0);
    return 0;
}

int par_io_of_config(of_node *np)
{
    if (!par_io) {
        pr_err("par_io not initialized\n");
        return -1;
    }
    of_node *pio = of_parse_phandle(np, "pio-handle", 0);
    if (!pio) {
        pr_err("pio-handle not available\n");
        return -1;
    }
    int len;
    const __be32 *map = static_cast<const __be32 *>(of_get_property(pio, "pio-map", &len));
    if (!map) {
        pr_err("pio-map is not set!\n");
        return -1;
    }
    // Six cells a row, and nothing read past the property.
    len /= (int)sizeof(u32);
    // len now counts cells: a property of 48 bytes has 12 cells, which makes two rows.
    if (len % 6) {
        pr_err("pio-map format wrong!\n");
        return -1;
    }
    for (; len > 0; len -= 6, map += 6) {
        u8 port = (u8)be32_to_cpu(map[0]);
        u8 pin = (u8)be32_to_cpu(map[1]);
        int dir = (int)be32_to_cpu(map[2]);
        int open_drain = (int)be32_to_cpu(map[3]);
        int assignment = (int)be32_to_cpu(map[4]);
        int has_irq = (int)be32_to_cpu(map[5]);
        // A row out of range is skipped, not reported: the remaining rows still apply and the
        // result is 0.
        if (port >= num_par_io_ports)
            continue;
        // A pin past the port's width would shift outside its registers.
        if (pin >= NUM_OF_PINS)
            continue;
        // The guard lasts for one row, so interrupts can be served between rows.
        irq_save_guard irqs;
        __par_io_config_pin(&par_io[port], pin, dir, open_drain, assignment, has_irq);
    }
    return 0;
}
