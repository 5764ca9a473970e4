// The early console chosen by name ("earlycon=uart8250,mmio,0x...,115200"):
// the table of known UART flavours, option parsing and the announcement.
#include <morvu/serial_earlycon.h>
#include <morvu/errno.h>
#include <morvu/ioremap.h>
#include <morvu/kstrtox.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/init.h>
#include <morvu/libfdt.h>
#include <morvu/of_fdt.h>

// Picks an early console from a boot option or a device-tree node, fills one device record with
// address, access width and speed, and registers the console once the entry's set-up has given it
// a write routine. Both ways fill earlycon_state, which points at early_con, and end in
// earlycon_start. The boot option only stores its text; earlycon_setup_pending replays it later
// and turns to the tree if the bare option was given and no console is enabled by then.
// CON_ENABLED in early_con.flags makes a further set-up by name fail.
log_console early_con = {
    .name = "uart",
    .write = nullptr,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .exit = nullptr,
    .match = nullptr,
    .flags = CON_PRINTBUFFER | CON_BOOT,
    .index = 0,
    .cflag = 0,
    .ispeed = 0,
    .ospeed = 0,
    .data = nullptr,
    .next = nullptr,
};

earlycon_device earlycon_state = {.con = &early_con, .port = {}, .options = {}, .baud = 0};

// The name "uart" stands in three rows; the empty compatible string marks the one meant for a
// plain name. EARLYCON_TABLE_SIZE must equal the number of rows, as spare rows would hold null
// strings that earlycon_lookup dereferences.
const earlycon_entry earlycon_table[EARLYCON_TABLE_SIZE] = {
    {"uart", "snps,dw-apb-uart", serial8250_early_setup},
    {"uart", "nvidia,tegra20-uart", serial8250_early_setup},
    {"ns16550a", "ns16550a", serial8250_early_setup},
    {"ns16550", "ns16550", serial8250_early_setup},
    {"uart", "", serial8250_early_setup},
    {"uart8250", "", serial8250_early_setup},
};

static u8 *earlycon_map(u32 addr, unsigned long size)
{
    void *base = ioremap(addr, size);
    // A failed mapping is only logged: the null goes on into membase and the callers carry on to
    // the set-up.
    if (!base)
        pr_err("earlycon: %s: Couldn't map %#x\n", "earlycon_map", addr);
    return static_cast<u8 *>(base);
}

// For "mmio32,0x9000,115200" this sets mapbase 0x9000, regshift 2, baud 115200 and the options
// text "115200". On false the port's address and access type are as before.
bool earlycon_parse_options(earlycon_device *device, char *options)
{
    uart_port *port = &device->port;
    u8 iotype;
    u32 addr;
    char *rest;
    if (uart_parse_earlycon(options, &iotype, &addr, &rest))
        return false;
    switch (iotype) {
    case UART_IO_MEM:
        port->mapbase = addr;
        break;
    case UART_IO_MEM16:
        port->regshift = 1;
        port->mapbase = addr;
        break;
    case UART_IO_MEM32:
    case UART_IO_MEM32BE:
        port->regshift = 2;
        port->mapbase = addr;
        break;
    case UART_IO_PORT:
        port->iobase = addr;
        break;
    default:
        return false;
    }
    port->iotype = iotype;
    if (rest) {
        device->baud = unsigned(simple_strtoul(rest, nullptr, 0));
        // Only the first word is kept, cut so that the terminator still fits the buffer.
        size_t n = strcspn(rest, " ");
        if (n > sizeof(device->options) - 1)
            n = sizeof(device->options) - 1;
        memcpy(device->options, rest, n);
        device->options[n] = '\0';
    }
    return true;
}

// Trailing digits become the index: "uart8250" gives the name "uart" and index 8250. "ns16550a"
// ends in a letter, so it stays whole and the index keeps its value.
void earlycon_name_index(earlycon_device *device, const char *name)
{
    log_console *con = device->con;
    size_t len = strlen(name);
    size_t digits_at = len;
    while (digits_at > 0 && name[digits_at - 1] >= '0' && name[digits_at - 1] <= '9')
        digits_at--;
    if (digits_at < len)
        con->index = s16(simple_strtoul(name + digits_at, nullptr, 10));
    size_t n = digits_at < sizeof(con->name) - 1 ? digits_at : sizeof(con->name) - 1;
    memcpy(con->name, name, n);
    con->name[n] = '\0';
    con->data = device;
}

void earlycon_announce(const earlycon_device *device)
{
    const uart_port *port = &device->port;
    const log_console *con = device->con;
    const char *width;
    switch (port->iotype) {
    case UART_IO_MEM: width = ""; break;
    case UART_IO_MEM16: width = "16"; break;
    case UART_IO_MEM32: width = "32"; break;
    default: width = "32be"; break;
    }
    // This relies on the memory types being numbered from UART_IO_MEM upwards. A port type falls
    // into the default arm above, but its width text is not printed.
    if (port->iotype >= UART_IO_MEM)
        pr_info("earlycon: %s%d at MMIO%s %#x (options '%s')\n", con->name, con->index, width, port->mapbase,
                device->options);
    else
        pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index, port->iobase,
                device->options);
}

// The entry's set-up on the filled-in device, then the console.
static int earlycon_start(earlycon_device *device, const earlycon_entry *match, const char *options)
{
    earlycon_name_index(device, match->name);
    int err = match->setup(device, options);
    if (err < 0)
        return err;
    earlycon_announce(device);
    // A set-up may return success without installing a write routine; such a console could print
    // nothing and is not registered.
    if (!early_con.write)
        return -ENODEV;
    register_console(&early_con);
    return 0;
}

static bool earlycon_name_matches(const char *text, const char *name)
{
    size_t n = strlen(name);
    // The name must be followed by the end or a comma: "uart8250,io,0x3f8" does not match "uart",
    // as text[4] is '8'.
    return strncmp(text, name, n) == 0 && (text[n] == '\0' || text[n] == ',');
}

// Entries without a tree match first, so a plain name picks its own.
static const earlycon_entry *earlycon_lookup(const char *text)
{
    // The second pass admits the rows with a compatible string, without which "ns16550a" would not
    // be found by name.
    for (int pass = 0; pass < 2; pass++)
        for (const earlycon_entry &e : earlycon_table)
            if ((pass == 1 || !e.compatible[0]) && earlycon_name_matches(text, e.name))
                return &e;
    return nullptr;
}

int earlycon_setup_by_name(char *text)
{
    if (!*text)
        return -EINVAL;
    // Tested before anything is written to earlycon_state, which a running console still uses.
    if (early_con.flags & CON_ENABLED)
        return -EALREADY;
    const earlycon_entry *match = earlycon_lookup(text);
    if (!match)
        return -ENOENT;

    earlycon_device *device = &earlycon_state;
    char *options = text + strlen(match->name);
    if (*options == ',')
        options++;
    else
        options = nullptr;
    // Options that parse are handed over through the device and the set-up gets null; text in
    // another form reaches it unchanged.
    const char *unparsed = nullptr;
    if (options && !earlycon_parse_options(device, options))
        unparsed = options;
    device->port.uartclk = 115200 * 16;
    // A port I/O address leaves mapbase alone, so nothing is mapped for it.
    if (device->port.mapbase)
        device->port.membase = earlycon_map(device->port.mapbase, 64);
    return earlycon_start(device, match, unparsed);
}

static u32 fdt_prop_u32(const void *fdt, int node, const char *name, bool *found)
{
    int len;
    const void *v = fdt_getprop(fdt, node, name, &len);
    *found = v && len >= 4;
    // Zero is also a legal property value, so callers must test found to tell it from a missing or
    // too short property.
    return *found ? fdt32_to_cpu(*static_cast<const __be32 *>(v)) : 0;
}

int earlycon_setup_from_dt(const earlycon_entry *match, int node, const char *options)
{
    const void *fdt = boot_fdt;
    earlycon_device *device = &earlycon_state;
    uart_port *port = &device->port;
    port->iotype = UART_IO_MEM;
    u64 addr = fdt_translate_reg(fdt, node);
    if (addr == fdt_bad_address) {
        pr_warn("earlycon: [%s] bad address\n", match->name);
        return -ENXIO;
    }
    bool found;
    u32 v = fdt_prop_u32(fdt, node, "reg-offset", &found);
    // The offset has to be in mapbase before the mapping is made: 0xe0000000 with a reg-offset of
    // 0x100 maps 0xe0000100.
    port->mapbase = u32(addr) + (found ? v : 0);
    port->membase = earlycon_map(port->mapbase, 4096);
    v = fdt_prop_u32(fdt, node, "reg-shift", &found);
    if (found)
        port->regshift = u8(v);
    bool big_endian = fdt_getprop(fdt, node, "big-endian", nullptr) || fdt_getprop(fdt, node, "native-endian", nullptr);
    v = fdt_prop_u32(fdt, node, "reg-io-width", &found);
    if (found) {
        int type = uart_io_type_for_width(v, big_endian);
        if (type < 0) {
            pr_warn("earlycon: [%s] unsupported reg-io-width\n", match->name);
            return -EINVAL;
        }
        port->iotype = u8(type);
    }
    v = fdt_prop_u32(fdt, node, "current-speed", &found);
    if (found)
        device->baud = v;
    v = fdt_prop_u32(fdt, node, "clock-frequency", &found);
    if (found)
        port->uartclk = v;
    // Handled after the tree's properties, so a speed in the text replaces current-speed.
    if (options) {
        device->baud = unsigned(simple_strtoul(options, nullptr, 0));
        size_t n = strnlen(options, sizeof(device->options) - 1);
        memcpy(device->options, options, n);
        device->options[n] = '\0';
    }
    return earlycon_start(device, match, options);
}

// The option is read in the boot head's tree scan, before the registers
// are mapped: it only keeps its text there, and the set-up runs from the
// architecture set-up. "console=" texts come here too: only the first
// text naming an early console is kept, as a second one would be refused.
namespace {
constinit char *earlycon_text = nullptr;
constinit bool earlycon_from_tree = false;
} // namespace

int earlycon_param(char *text)
{
    if (text) {
        if (!earlycon_text && (!*text || earlycon_lookup(text)))
            earlycon_text = text;
    } else
        earlycon_from_tree = true;
    return 0;
}

int earlycon_setup_pending()
{
    int err = 0;
    if (char *text = earlycon_text) {
        // Cleared before use, so a second call does not run the same text again.
        earlycon_text = nullptr;
        err = earlycon_setup_by_name(text);
        // An unknown name or an already enabled console is no failure of the boot.
        if (err == -ENOENT || err == -EALREADY)
            err = 0;
    }
    if (earlycon_from_tree) {
        earlycon_from_tree = false;
        // Without text the tree's stdout-path decides.
        if (!(early_con.flags & CON_ENABLED))
            err = fdt_chosen_stdout_console();
    }
    return err;
}

early_boot_option("earlycon", earlycon_param);
