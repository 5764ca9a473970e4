// "of_serial": every NS16550-compatible tree node becomes a template port
// registered into the 8250 table.
#include <morvu/serial_8250.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/interrupt.h>
#include <morvu/of.h>
#include <morvu/of_device.h>
#include <morvu/of_irq.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>
#include <morvu/slab.h>

namespace {

struct of_serial_port_info {
    void *clk;
    void *rst;
    unsigned int type;
    int line;
};

// Packs the port type into the match entry's data pointer. The probe casts it back, so the pointer
// must never be dereferenced.
#define OF_TYPE(n) reinterpret_cast<const void *>(uintptr_t(n))
const of_match_entry of_serial_match_table[] = {
    {"", "", "ns8250", OF_TYPE(PORT_8250)},
    {"", "", "ns16450", OF_TYPE(PORT_16450)},
    {"", "", "ns16550a", OF_TYPE(PORT_16550A)},
    {"", "", "ns16550", OF_TYPE(PORT_16550)},
    {"", "", "ns16750", OF_TYPE(PORT_16750)},
    {"", "", "ns16850", OF_TYPE(PORT_16850)},
    {"", "", "nxp,lpc3220-uart", OF_TYPE(22)},
    {"", "", "ralink,rt2880-uart", OF_TYPE(PORT_RT2880)},
    {"", "", "intel,xscale-uart", OF_TYPE(PORT_XSCALE)},
    {"", "", "altr,16550-FIFO32", OF_TYPE(26)},
    {"", "", "altr,16550-FIFO64", OF_TYPE(27)},
    {"", "", "altr,16550-FIFO128", OF_TYPE(28)},
    {"", "", "mediatek,mtk-btif", OF_TYPE(117)},
    {"", "", "mrvl,mmp-uart", OF_TYPE(PORT_XSCALE)},
    {"", "", "ti,da830-uart", OF_TYPE(95)},
    {"", "", "nuvoton,npcm750-uart", OF_TYPE(PORT_NPCM)},
    {"", "", "", nullptr},
};
#undef OF_TYPE

// Any read failure, including an absent property, yields the default, so callers cannot tell it
// from a property that holds that value.
u32 prop_u32(const of_node *np, const char *name, u32 dflt)
{
    u32 v;
    return of_property_read_u32(np, name, &v) ? dflt : v;
}

// Fills the template from the node; the interrupt is mapped last so every
// earlier failure has nothing to undo.
int of_platform_serial_setup(platform_device *ofdev, unsigned int type, serial8250_port *up)
{
    of_node *np = ofdev->dev.of_node;
    uart_port *port = &up->port;
    u32 clk = prop_u32(np, "clock-frequency", 0);
    u32 spd = prop_u32(np, "current-speed", 0);
    // A speed of 0 would divide by zero: such a node keeps the divisor.
    if (spd && clk)
        port->custom_divisor = clk / (16 * spd);

    // Only the first resource is considered, and it must be I/O or memory. The flags then mark the
    // port as fixed, with the type taken from the match table.
    if (!ofdev->num_resources || !(ofdev->resource[0].flags & (IORESOURCE_IO | IORESOURCE_MEM))) {
        dev_warn(&ofdev->dev, "invalid address\n");
        return -EINVAL;
    }
    const resource_node &res = ofdev->resource[0];
    port->flags = S8250_FLAG_SHARE_IRQ | UART_FLAG_BOOT_AUTOCONF | UART_FLAG_FIXED_PORT | UART_FLAG_FIXED_TYPE;
    if (res.flags & IORESOURCE_IO) {
        port->iotype = UART_IO_PORT;
        port->iobase = (unsigned long)res.start;
    } else {
        port->mapbase = u32(res.start);
        port->mapsize = u32(resource_size(&res));
        u32 offset;
        if (of_property_read_u32(np, "reg-offset", &offset) == 0) {
            // The offset must leave at least one byte of the region. It moves the base up and
            // shrinks the size by the same amount, so the end stays put: a 0x100 region with
            // offset 0x20 leaves 0xe0 bytes.
            if (offset >= port->mapsize) {
                resource_size_t sz = port->mapsize;
                dev_warn(&ofdev->dev, "reg-offset %u exceeds region size %pa\n", offset, &sz);
                return -EINVAL;
            }
            port->mapbase += offset;
            port->mapsize -= offset;
        }
        port->iotype = UART_IO_MEM;
        u32 width;
        if (of_property_read_u32(np, "reg-io-width", &width) == 0) {
            // The width and the node's byte order together choose the accessor type. A negative
            // result means that no accessor fits, and the port is refused instead of being driven
            // at the wrong width.
            int type = uart_io_type_for_width(width, of_device_is_big_endian(np));
            if (type < 0) {
                dev_warn(&ofdev->dev, "unsupported reg-io-width (%d)\n", int(width));
                return -EINVAL;
            }
            port->iotype = u8(type);
        }
        port->flags |= S8250_FLAG_IOREMAP;
    }
    if (of_device_is_compatible(np, "mrvl,mmp-uart"))
        port->regshift = 2;
    u32 v;
    // Read after the compatible check, so an explicit reg-shift overrides the shift of 2 set
    // there.
    if (of_property_read_u32(np, "reg-shift", &v) == 0)
        port->regshift = u8(v);
    if (of_property_read_u32(np, "fifo-size", &v) == 0)
        port->fifosize = v;
    int id = of_alias_get_id(np, "serial");
    if (id >= 0)
        port->line = unsigned(id);

    int irq = of_irq_get(np, 0);
    // Deferral is passed up so that the probe can be repeated once the interrupt controller
    // exists. Any other error or 0 becomes irq 0, which makes the port a polled one.
    if (irq == -EPROBE_DEFER)
        return irq;
    port->irq = irq > 0 ? unsigned(irq) : 0;

    port->type = type;
    port->uartclk = clk;
    if (of_property_present(np, "no-loopback-test"))
        port->flags |= S8250_FLAG_SKIP_TEST;
    port->dev = &ofdev->dev;
    port->rs485_config = serial8250_em485_config;
    up->rs485_tx_on = serial8250_em485_start_tx;
    up->rs485_tx_off = serial8250_em485_stop_tx;
    // Set after the reg-io-width handling so that it replaces whatever type was chosen there.
    if (type == PORT_RT2880)
        port->iotype = UART_IO_AU;
    if (of_device_is_compatible(np, "fsl,ns16550") || of_device_is_compatible(np, "fsl,16550-FIFO64")) {
        port->handle_irq = fsl8250_handle_irq;
        port->has_sysrq = 1;
    }
    return 0;
}

int of_serial_probe(platform_device *ofdev)
{
    of_node *np = ofdev->dev.of_node;
    const of_match_entry *match = of_match_node(of_serial_match_table, np);
    // A node that matched nothing, or the end entry with null data, gives type 0 and is rejected
    // before anything is allocated.
    unsigned int type = match ? unsigned(reinterpret_cast<uintptr_t>(match->data)) : 0;
    if (type == UART_PORT_UNKNOWN)
        return -EINVAL;
    if (of_property_present(np, "used-by-rtas"))
        return -EBUSY;
    auto *info = static_cast<of_serial_port_info *>(kzalloc(sizeof(of_serial_port_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    // The template lives on this stack frame, so only the line number returned by the registration
    // is kept for later.
    serial8250_port tmpl{};
    int ret = of_platform_serial_setup(ofdev, type, &tmpl);
    if (ret) {
        kfree(info);
        return ret;
    }
    uart_port *port = &tmpl.port;
    if (port->fifosize)
        tmpl.caps = S8250_CAP_FIFO;
    u32 v;
    // The burst is the room left once the FIFO has drained to the threshold: 64 bytes with a
    // threshold of 16 gives 48. The size here comes only from the fifo-size property, so without
    // it no threshold is below 0 and the property has no effect.
    if (of_property_read_u32(np, "tx-threshold", &v) == 0 && v < port->fifosize)
        tmpl.tx_burst = port->fifosize - v;
    if (of_property_present(np, "auto-flow-control"))
        tmpl.caps |= S8250_CAP_AFE;
    tmpl.overrun_backoff_ms = prop_u32(np, "overrun-throttle-ms", 0);

    ret = serial8250_register_8250_port(&tmpl);
    if (ret < 0) {
        kfree(info);
        return ret;
    }
    // Stored only after registration succeeded. The line is what of_serial_remove needs to find
    // the port again, and the record is freed there after the port is unregistered.
    info->type = type;
    info->line = ret;
    platform_set_drvdata(ofdev, info);
    return 0;
}

int of_serial_remove(platform_device *ofdev)
{
    auto *info = static_cast<of_serial_port_info *>(platform_get_drvdata(ofdev));
    serial8250_unregister_port(info->line);
    kfree(info);
    return 0;
}

platform_driver of_serial_driver = [] {
    platform_driver d;
    d.probe = of_serial_probe;
    d.remove = of_serial_remove;
    d.driver.name = "of_serial";
    d.driver.of_match_table = of_serial_match_table;
    return d;
}();

} // namespace

int of_serial_driver_register() { return platform_driver_register(&of_serial_driver); }
