// Console option texts: the "earlycon" value split into I/O type, address
// and options, the console name and index taken from an entry name, speed
// and line options, and terminal device names. Options stay terminated
// within their 15 characters, names within theirs, and every parse answers
// only its documented results.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#undef EDEADLOCK
#include <morvu/serial_earlycon.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/tty.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();

    std::string a = s;
    u8 iotype = 0xff;
    u32 addr = 0;
    char *options = nullptr;
    int ret = uart_parse_earlycon(a.data(), &iotype, &addr, &options);
    if (ret != 0 && ret != -EINVAL)
        abort();
    if (ret == 0) {
        if (iotype != UART_IO_PORT && iotype != UART_IO_MEM && iotype != UART_IO_MEM16 &&
            iotype != UART_IO_MEM32 && iotype != UART_IO_MEM32BE)
            abort();
        if (options && (options < a.data() || options > a.data() + a.size()))
            abort();
    }

    std::string b = s;
    earlycon_device device{};
    log_console con{};
    device.con = &con;
    earlycon_parse_options(&device, b.data());
    if (strnlen(device.options, sizeof(device.options)) >= sizeof(device.options))
        abort();
    earlycon_name_index(&device, s.c_str());
    if (strnlen(con.name, sizeof(con.name)) >= sizeof(con.name))
        abort();

    int baud = 0, parity = 'n', bits = 8, flow = 'n';
    uart_parse_options(s.c_str(), &baud, &parity, &bits, &flow);

    dev_t number = 0;
    ret = tty_dev_name_to_number(s.c_str(), &number);
    if (ret != 0 && ret != -ENODEV && ret != -EINVAL && ret != -ERANGE)
        abort();
    return 0;
}
