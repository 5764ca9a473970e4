// The 8250 port table's shared pieces: the interrupt-chain walk, poll
// intervals and the port attribute group.
#include <morvu/serial_8250.h>
#include <morvu/sysfs.h>

// Interrupt entry for ports no platform hook replaces; the data path fills
// it in.
int serial8250_irq_default(uart_port *) { return 0; }

// Walks the ring of ports sharing one interrupt until a full lap finds no
// work, or after at most 514 laps so a stuck UART cannot hold the CPU.
int serial8250_chain_walk(list_head *head)
{
    list_head *l = head;
    list_head *end = nullptr;
    int pass_counter = 0;
    int handled = 0;
    do {
        serial8250_port *up = container_of(l, serial8250_port, irq_link);
        if (up->port.handle_irq(&up->port)) {
            handled = 1;
            end = nullptr;
        } else if (end == nullptr) {
            end = l;
        }
        l = l->next;
        if (l == head && pass_counter++ > 512)
            break;
    } while (l != end);
    return handled;
}

unsigned int serial8250_poll_interval(const uart_port *port)
{
    if (port->timeout > 6)
        return port->timeout / 2 - 2;
    return 1;
}

namespace {
attribute rx_trig_bytes_attr = {"rx_trig_bytes", 0644};
attribute *serial8250_dev_attrs[] = {&rx_trig_bytes_attr, nullptr};
} // namespace

const attribute_group serial8250_dev_attr_group = {.name = nullptr, .is_visible = nullptr,
                                                   .is_bin_visible = nullptr, .attrs = serial8250_dev_attrs,
                                                   .bin_attrs = nullptr};
