// Serial ports described in the device tree: recorded in a fixed table at
// start-up, and the stdout port becomes the debug console.
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/udbg.h>
#include <morvu/console.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>
#include <morvu/libfdt.h>
#include <morvu/of_irq.h>
#include <morvu/platform_device.h>
#include <morvu/serial_8250.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>

// Finds serial ports in the device tree and carries them through to the 8250 driver and the
// console choice. legacy_ports_find has to run first: it fills two tables that share one index,
// notes which entry is the tree's stdout port and sets up early debug output on it.
// legacy_ports_register later completes the entries with interrupts and mappings and passes them
// on as platform data. legacy_console_check names the stdout port as preferred console under the
// same index.
extern char boot_cmdline[];

namespace {
constexpr int MAX_LEGACY_SERIAL_PORTS = 8;
constexpr u8 UPIO_PORT = 0, UPIO_MEM = 2, UPIO_TSI = 5;
constexpr u32 LEGACY_PORT_FLAGS = 0x31000040;

// A port has either iobase or mapbase set, by its iotype; a slot with both zero counts as free.
// membase stays null until legacy_ports_register maps the registers.
struct legacy_port {
    unsigned long iobase;
    void *membase;
    phys_addr_t mapbase;
    unsigned int irq;
    unsigned int uartclk;
    u8 regshift;
    u8 iotype;
    u32 flags;
};

// What the driver's record has no place for, at the same index as in legacy_ports. A zero speed
// means not known yet, and a zero taddr means the port has no translated memory address.
struct legacy_port_info {
    of_node *np;
    unsigned int speed;
    unsigned int clock;
    int irq_check_parent;
    phys_addr_t taddr;
};

constinit legacy_port legacy_ports[MAX_LEGACY_SERIAL_PORTS] = {};
constinit legacy_port_info legacy_infos[MAX_LEGACY_SERIAL_PORTS] = {};
// One past the highest slot in use, not the number of ports: a first port that asks for slot 2
// makes this 3 while slots 0 and 1 are still empty.
constinit unsigned legacy_port_count = 0;
// Negative while no stdout port is known. It must follow its record whenever that moves to another
// slot.
constinit int legacy_console_index = -1;

const of_match_entry soc_parents[] = {
    {"", "soc", "", nullptr},
    {"", "tsi-bridge", "", nullptr},
    {"", "opb", "", nullptr},
    {"", "", "ibm,opb", nullptr},
    {"", "", "simple-bus", nullptr},
    {"", "", "wrs,epld-localbus", nullptr},
    {"", "", "", nullptr},
};

// A node without the property is of no type.
bool node_is_type(const of_node *np, const char *type)
{
    const char *t = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
    return t && !strcmp(t, type);
}

// An unreadable property gives the default, but one that is present as zero gives zero.
u32 prop_u32(const of_node *np, const char *name, u32 dflt)
{
    u32 v;
    if (of_property_read_u32(np, name, &v))
        return dflt;
    return v;
}

// Returns the slot used, or -1 if the table has no room. A wanted slot is honoured even when
// taken: the port already there moves to the end. A negative or too large wish means the next slot
// at the end.
int legacy_port_add(of_node *np, int want_index, u8 iotype, phys_addr_t base, phys_addr_t taddr,
                    unsigned long irq, u32 flags, int irq_check_parent)
{
    u32 clock = prop_u32(np, "clock-frequency", 0);
    // Catches a missing property and a zero one alike, so the clock recorded is never zero.
    if (!clock)
        clock = 1843200;
    u32 speed = prop_u32(np, "current-speed", 0);
    u32 shift = prop_u32(np, "reg-shift", 0);

    int index = (want_index >= 0 && want_index < MAX_LEGACY_SERIAL_PORTS)
                    ? want_index : (int)legacy_port_count;
    if (index >= MAX_LEGACY_SERIAL_PORTS)
        return -1;
    // Raised before the move below, so that a displaced port lands behind the wanted slot. With
    // two ports and slot 0 wanted, the count stays 2, the old port 0 goes to slot 2 and the count
    // becomes 3.
    if ((unsigned)index >= legacy_port_count)
        legacy_port_count = (unsigned)index + 1;

    if (legacy_ports[index].iobase || legacy_ports[index].mapbase) {
        if (legacy_port_count < MAX_LEGACY_SERIAL_PORTS) {
            printk(KERN_DEBUG "Moved legacy port %d -> %d\n", index, legacy_port_count);
            // Both tables and the console index change together, or the port would be paired with
            // another's node and speed.
            legacy_ports[legacy_port_count] = legacy_ports[index];
            legacy_infos[legacy_port_count] = legacy_infos[index];
            if (legacy_console_index == index)
                legacy_console_index = (int)legacy_port_count;
            legacy_port_count++;
        } else {
            printk(KERN_DEBUG "Replacing legacy port %d\n", index);
        }
    }

    legacy_port &p = legacy_ports[index];
    // Clears what the former occupant left, including the address field this port type does not
    // set.
    p = {};
    if (iotype == UPIO_PORT)
        p.iobase = (unsigned long)base;
    else
        p.mapbase = base;
    p.iotype = iotype;
    p.uartclk = clock;
    p.irq = (unsigned)irq;
    p.flags = flags;
    p.regshift = (u8)shift;
    legacy_infos[index] = {np, speed, clock, irq_check_parent, taddr};

    printk(KERN_DEBUG "Found legacy serial port %d for %pOF\n", index, np);
    printk(KERN_DEBUG "  %s=%llx, taddr=%llx, irq=%lx, clk=%d, speed=%d\n",
           iotype == UPIO_PORT ? "port" : "mem", (unsigned long long)base,
           (unsigned long long)taddr, irq, (int)clock, (int)speed);
    return index;
}

// Returns the slot, or -1 for a node that does not qualify or whose address cannot be translated.
// The interrupt is passed as 0 and looked up at registration.
int add_soc_port(of_node *np, of_node *soc)
{
    if (!of_property_present(np, "clock-frequency") || of_property_present(np, "reg-offset") ||
        of_property_present(np, "used-by-rtas"))
        return -1;
    const __be32 *reg = of_get_address(np, 0, nullptr, nullptr);
    if (!reg)
        return -1;
    u64 addr = of_translate_address(np, reg);
    if (addr == fdt_bad_address)
        return -1;
    u8 type = node_is_type(soc, "tsi-bridge") ? UPIO_TSI : UPIO_MEM;
    return legacy_port_add(np, -1, type, (phys_addr_t)addr, (phys_addr_t)addr, 0,
                           LEGACY_PORT_FLAGS, 0);
}

int add_isa_port(of_node *np, of_node *isa)
{
    int len;
    const __be32 *reg = static_cast<const __be32 *>(of_get_property(np, "reg", &len));
    // Two cells are needed: the first has bit 0 set for I/O space and the second is the port
    // number.
    if (!reg || len < 8 || !(fdt32_to_cpu(reg[0]) & 1))
        return -1;
    int index = -1;
    const char *loc = static_cast<const char *>(of_get_property(np, "ibm,aix-loc", nullptr));
    // The location label counts from one: "S1" asks for slot 0 and "S3" for slot 2. "S0" gives -1
    // and "S9" gives 8, both outside the table, so those ports go to the end.
    if (loc && loc[0] == 'S' && loc[1] >= '0' && loc[1] <= '9')
        index = loc[1] - '0' - 1;
    phys_addr_t taddr = 0;
    // An LPC bus without "ranges" offers no memory address to translate to. The port is still
    // recorded, and a zero taddr sends the debug console to port I/O.
    if (!(of_device_is_compatible(isa, "ibm,power8-lpc") && !of_property_present(isa, "ranges"))) {
        u64 t = of_translate_address(np, reg);
        taddr = t == fdt_bad_address ? 0 : (phys_addr_t)t;
    }
    return legacy_port_add(np, index, UPIO_PORT, fdt32_to_cpu(reg[1]), taddr, 0,
                           LEGACY_PORT_FLAGS, 0);
}

// Ports behind a Tsi bridge: the interrupt identification byte lives in
// the third byte of a little-endian word, and IER's bit 0x40 must never
// be written.
unsigned int tsi_uart_in(uart_port *p, int reg)
{
    unsigned int offset = unsigned(reg) << p->regshift;
    // The whole word is read from the port's base and the byte shifted down: 0x00c10000 gives
    // 0xc1.
    if (offset == UART_IIR)
        return (ioread32(p->membase) >> 16) & 0xff;
    return ioread8(p->membase + offset);
}

void tsi_uart_out(uart_port *p, int reg, int value)
{
    unsigned int offset = unsigned(reg) << p->regshift;
    // A value with the forbidden bit is dropped whole, not written with the bit masked off, so IER
    // keeps its old contents.
    if (!(offset == UART_IER && (value & UART_IER_UUE)))
        iowrite8(u8(value), p->membase + offset);
}

// The "morvu,stdout-path" property takes precedence over the plain one. Null if there is no chosen
// node, no path or no node at that path.
of_node *stdout_node()
{
    if (!of_chosen_node)
        return nullptr;
    const char *path = static_cast<const char *>(
        of_get_property(of_chosen_node, "morvu,stdout-path", nullptr));
    if (!path)
        path = static_cast<const char *>(of_get_property(of_chosen_node, "stdout-path", nullptr));
    return path ? of_find_node_by_path(path) : nullptr;
}

void setup_debug_console()
{
    if (legacy_console_index < 0)
        return;
    legacy_port &p = legacy_ports[legacy_console_index];
    legacy_port_info &info = legacy_infos[legacy_console_index];
    unsigned stride = 1u << p.regshift;
    // A translated address is preferred even for a port-type record. Port I/O is the fallback, and
    // a memory port without an address gets no debug console.
    if (info.taddr) {
        void *base = ioremap(info.taddr, 4096);
        if (!base)
            return;
        udbg_uart_init_mmio(base, stride);
    } else if (p.iotype == UPIO_PORT) {
        udbg_uart_init_pio(p.iobase, stride);
    } else {
        return;
    }
    // The probed speed is stored in the table, so legacy_console_check later gives the console the
    // same one.
    if (!info.speed)
        info.speed = udbg_uart_probe_speed(info.clock);
    udbg_uart_setup(info.speed, info.clock);
}
} // namespace

// Ports on SoC buses are added first, in tree order; ISA and LPC ports follow and may push them
// out of the slots their labels ask for.
void legacy_ports_find()
{
    of_node *out = stdout_node();

    for (of_node *np = nullptr; (np = of_find_all_nodes(np));) {
        if (!node_is_type(np, "serial") && !of_device_is_compatible(np, "ns16550"))
            continue;
        of_node *parent = of_get_parent(np);
        if (!parent || !of_match_node(soc_parents, parent) || !of_device_is_available(np))
            continue;
        int index = add_soc_port(np, parent);
        // A later call of legacy_port_add may still move this entry, and it then corrects the
        // index itself.
        if (index >= 0 && np == out)
            legacy_console_index = index;
    }

    for (of_node *np = nullptr; (np = of_find_node_by_type(np, "serial"));) {
        of_node *isa = of_get_parent(np);
        if (!isa || !(of_node_name_eq(isa, "isa") || of_node_name_eq(isa, "lpc")))
            continue;
        int index = add_isa_port(np, isa);
        if (index >= 0 && np == out)
            legacy_console_index = index;
    }

    // Only after both passes, when no further port can move the console's entry.
    setup_debug_console();
}

// Device start-up call: the recorded ports become the platform data of
// a "serial8250" device, which the 8250 driver takes over.
int legacy_ports_register()
{
    if (!legacy_port_count)
        return -ENODEV;
    // One record more than the ports: the zero-flag terminator.
    static serial8250_platform_port data[MAX_LEGACY_SERIAL_PORTS + 1];
    for (unsigned i = 0; i < legacy_port_count; i++) {
        legacy_port &p = legacy_ports[i];
        legacy_port_info &info = legacy_infos[i];
        serial8250_platform_port &d = data[i];
        d = {};
        if (!info.np)
            continue;
        // The finders record 0 for an interrupt not looked up yet. The mapping is done here, at
        // device start-up, and kept in the table.
        if (!p.irq) {
            of_node *np = info.np;
            if (info.irq_check_parent && !of_property_present(np, "interrupts"))
                np = of_get_parent(np);
            p.irq = irq_of_parse_and_map(np, 0);
        }
        if (of_device_is_compatible(info.np, "fsl,ns16550"))
            d.handle_irq = fsl8250_handle_irq;
        if (p.iotype == UPIO_PORT) {
            // The host bridge's offset is added to the table entry itself, so running this
            // function twice would add it twice.
            if (pci_hose *hose = pci_hose_for_of_node(info.np))
                p.iobase += (unsigned long)pcibios_io_offset(hose);
        } else if (p.mapbase) {
            p.membase = ioremap(p.mapbase, 256);
        }
        d.iobase = p.iobase;
        d.membase = static_cast<u8 *>(p.membase);
        d.mapbase = (u32)p.mapbase;
        d.irq = p.irq;
        d.uartclk = p.uartclk;
        d.regshift = p.regshift;
        d.iotype = p.iotype;
        d.flags = p.flags;
        // Only these ports need their own accessors; the others leave the pointers null.
        if (p.iotype == UPIO_TSI) {
            d.serial_in = tsi_uart_in;
            d.serial_out = tsi_uart_out;
        }
    }
    // Static, like the data array, because the registered device keeps being used after this
    // function returns.
    static platform_device legacy_serial_device;
    legacy_serial_device.name = "serial8250";
    legacy_serial_device.id = 0;
    legacy_serial_device.dev.platform_data = data;
    return platform_device_register(&legacy_serial_device);
}
device_startup_call(legacy_ports_register);

// Console start-up call: the tree's stdout port becomes the preferred
// "ttyS" console unless the command line chose one.
int legacy_console_check()
{
    // A console named by the user wins over the tree's.
    if (strstr(boot_cmdline, "console="))
        return -EBUSY;
    if (!of_chosen_node || legacy_console_index < 0)
        return -ENODEV;
    of_node *out = stdout_node();
    if (!out)
        return -ENODEV;
    const char *name = static_cast<const char *>(of_get_property(out, "name", nullptr));
    // The "name" property decides if there is one; otherwise the node's own name is compared.
    if (!(name ? !strcmp(name, "serial") : of_node_name_eq(out, "serial")))
        return -ENODEV;
    u32 speed = prop_u32(out, "current-speed", 0);
    int index = -1;
    // Finds the slot by node, since the console number must be the index under which the port was
    // registered. The recorded speed replaces the tree's because it may have been probed.
    for (unsigned i = 0; i < legacy_port_count; i++) {
        if (legacy_infos[i].np == out) {
            index = (int)i;
            speed = legacy_infos[i].speed;
            break;
        }
    }
    if (index < 0)
        return -ENODEV;
    // Static so that the text outlives this call: a speed of 115200 is passed on as "115200". With
    // speed 0 the options stay null.
    static char opt[16];
    char *options = nullptr;
    if (speed) {
        snprintf(opt, sizeof(opt), "%d", (int)speed);
        options = opt;
    }
    return console_preferred_add("ttyS", index, options);
}
console_startup_call(legacy_console_check);
