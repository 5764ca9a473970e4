// The 8250 port table and its console, the interrupt chains, the poll and
// THRE back-up timers and the port attribute group.
#include <morvu/serial_8250.h>
#include <morvu/sysfs.h>
#include <morvu/errno.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>
#include <morvu/console.h>
#include <morvu/init.h>
#include <morvu/moduleparam.h>
#include <morvu/string.h>

// Walks the ring of ports sharing one interrupt until a full lap finds no
// work, or after at most 514 laps so a stuck UART cannot hold the CPU.
int serial8250_chain_walk(list_head *head)
{
    // `l` is the port being asked and `end` is the first idle port since the last one that had
    // work. If A has work once and B is idle, A is served, B sets `end`, A is asked again and has
    // nothing, and the walk stops on reaching B. A must be asked again because a port that raises
    // its request during the lap could keep an edge-triggered line active with no new edge to
    // report it.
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
        // The counter moves only when the walk is back at its starting link, so the limit is in
        // laps and does not shrink as more ports join. Work already done is still reported through
        // `handled` after the break.
        if (l == head && pass_counter++ > 512)
            break;
    } while (l != end);
    return handled;
}

// Gives the jiffies between polls, a little under half of the port's timeout: 20 gives 8 and 7
// gives 1. At 4 the formula would give 0, and below that it would wrap to a huge unsigned delay,
// so every timeout up to 6 uses 1.
unsigned int serial8250_poll_interval(const uart_port *port)
{
    if (port->timeout > 6)
        return port->timeout / 2 - 2;
    return 1;
}

// Ports without an interrupt are served from their poll timer.
void serial8250_poll_tick(wheel_timer *t)
{
    serial8250_port *up = container_of(t, serial8250_port, poll_timer);
    up->port.handle_irq(&up->port);
    // The tick re-arms itself, so polling goes on until serial8250_irq_detach deletes the timer.
    // The interval is worked out afresh each time, so a new port timeout takes effect after the
    // next tick.
    mod_timer(&up->poll_timer, u32(jiffies) + serial8250_poll_interval(&up->port));
}

// A UART that does not re-raise THRE is kicked every fifth of a second
// past the poll interval so its transmission never stalls.
constexpr u32 THRE_BACKUP_EXTRA = HZ / 5;

// Runs on the same timer as serial8250_poll_tick once serial8250_timer_arm has swapped the
// function. It looks at the transmitter directly and sends waiting characters even when IIR
// reports no interrupt, provided THRI is enabled and the holding register is empty.
void serial8250_thre_backup_tick(wheel_timer *t)
{
    serial8250_port *up = container_of(t, serial8250_port, poll_timer);
    uart_port *port = &up->port;
    {
        spin_lock_irqsave_guard guard(&port->lock);
        unsigned int ier = 0;
        // On a port with a real interrupt, IER is cleared while the timer examines the UART and is
        // written back afterwards. A polled port has irq 0 and skips both steps.
        if (port->irq) {
            ier = serial_in(up, UART_IER);
            serial_out(up, UART_IER, 0);
        }
        unsigned int iir = serial_in(up, UART_IIR);
        unsigned int lsr = serial_in(up, UART_LSR);
        // Reading LSR clears its break and error bits in the hardware, so they are collected in
        // lsr_pending, where a later reader can still find them.
        up->lsr_pending |= u8(lsr & UART_LSR_BRK_ERROR_BITS);
        // The state pointer is tested first, so a port that has none yet counts as having nothing
        // to send and its buffer is not touched.
        bool work = port->state && (!uart_circ_empty(&port->state->xmit) || port->x_char);
        if (!(iir & UART_IIR_NO_INT) || ((up->ier & UART_IER_THRI) && (lsr & UART_LSR_THRE) && work))
            serial8250_tx_chars(up);
        if (port->irq)
            serial_out(up, UART_IER, int(ier));
    }
    mod_timer(&up->poll_timer, u32(jiffies) + serial8250_poll_interval(port) + THRE_BACKUP_EXTRA);
}

// A port with the THRE erratum gets the back-up function and the longer delay. If it also has no
// interrupt, the second mod_timer brings the first expiry forward to the plain poll interval, but
// the back-up function stays in place. A port with an interrupt and no erratum arms no timer at
// all.
void serial8250_timer_arm(serial8250_port *up)
{
    if (up->errata & S8250_ERRATUM_THRE) {
        up->poll_timer.function = serial8250_thre_backup_tick;
        mod_timer(&up->poll_timer, u32(jiffies) + serial8250_poll_interval(&up->port) + THRE_BACKUP_EXTRA);
    }
    if (!up->port.irq)
        mod_timer(&up->poll_timer, u32(jiffies) + serial8250_poll_interval(&up->port));
}

// The end of an overrun back-off: reception comes back on.
void serial8250_overrun_resume(work_item *work)
{
    auto *dwork = container_of(work, delayed_work_item, work);
    serial8250_port *up = container_of(dwork, serial8250_port, overrun_backoff_work);
    spin_lock_irqsave_guard guard(&up->port.lock);
    // The shadow in up->ier and the register change together under the port lock. If only the
    // register were written, the next path that writes up->ier would switch reception off again.
    up->ier |= UART_IER_RLSI | UART_IER_RDI;
    up->port.read_status_mask |= UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
}

// One chain per interrupt line in use: a headless ring of the ports on it.
struct serial8250_irq_chain {
    hlist_node node;
    unsigned int irq;
    // Points at the irq_link of one member port, not at a separate list head. Null therefore means
    // no member, and a link that points to itself means exactly one.
    list_head *head;
};

namespace {
constexpr unsigned int IRQ_HASH_BUCKETS = 32;
constinit hlist_head serial8250_irq_hash[IRQ_HASH_BUCKETS] = {};
// Serialises attach and detach, which look up, create and free chains. The interrupt handler
// cannot sleep on a mutex, so it does no lookup and receives its chain as dev_id.
DEFINE_MUTEX(serial8250_hash_mutex);
} // namespace

static irqreturn_t serial8250_chain_handler(int, void *dev_id)
{
    auto *chain = static_cast<serial8250_irq_chain *>(dev_id);
    return serial8250_chain_walk(chain->head) ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

static serial8250_irq_chain *serial8250_chain_find(unsigned int irq)
{
    // Interrupts that are equal modulo 32, such as 5 and 37, share a bucket, so the number is
    // compared as well. Both callers hold serial8250_hash_mutex during the search and while they
    // use the result.
    for (hlist_node *n = serial8250_irq_hash[irq % IRQ_HASH_BUCKETS].first; n; n = n->next) {
        serial8250_irq_chain *chain = container_of(n, serial8250_irq_chain, node);
        if (chain->irq == irq)
            return chain;
    }
    return nullptr;
}

// Takes the port off its chain; the last member frees the chain.
static void serial8250_chain_unlink(serial8250_irq_chain *chain, serial8250_port *up)
{
    bool last;
    {
        // Local interrupts are off while the ring changes, so the chain handler cannot interrupt
        // this CPU halfway through and follow a half-updated link.
        unsigned long flags = arch_local_irq_save();
        last = list_empty(&up->irq_link);
        if (!last) {
            // If the chain starts at the departing port, the start moves to the next member first.
            // Otherwise the handler would begin its walk on a link that is no longer in the ring.
            if (chain->head == &up->irq_link)
                chain->head = chain->head->next;
            list_del_init(&up->irq_link);
        } else {
            chain->head = nullptr;
        }
        arch_local_irq_restore(flags);
    }
    if (last) {
        hlist_del(&chain->node);
        kfree(chain);
    }
}

int serial8250_irq_attach(serial8250_port *up)
{
    unsigned int irq = up->port.irq;
    if (!irq)
        return 0;
    mutex_lock(&serial8250_hash_mutex);
    serial8250_irq_chain *chain = serial8250_chain_find(irq);
    if (!chain) {
        chain = static_cast<serial8250_irq_chain *>(kzalloc(sizeof(*chain), GFP_KERNEL));
        if (!chain) {
            mutex_unlock(&serial8250_hash_mutex);
            return -ENOMEM;
        }
        chain->irq = irq;
        hlist_add_head(&chain->node, &serial8250_irq_hash[irq % IRQ_HASH_BUCKETS]);
    }
    int ret = 0;
    // A chain with members already has its handler registered, so a further port only joins the
    // ring. The irqflags and name given to request_irq are therefore those of the first port.
    if (chain->head) {
        unsigned long flags = arch_local_irq_save();
        list_add(&up->irq_link, chain->head);
        arch_local_irq_restore(flags);
    } else {
        // The port must be a complete ring of one before request_irq, because the handler may run
        // as soon as it is registered. If the request fails, the port is still the sole member, so
        // the unlink also frees the new chain.
        INIT_LIST_HEAD(&up->irq_link);
        chain->head = &up->irq_link;
        ret = request_irq(irq, serial8250_chain_handler, up->port.irqflags, up->port.name, chain);
        if (ret < 0)
            serial8250_chain_unlink(chain, up);
    }
    mutex_unlock(&serial8250_hash_mutex);
    return ret;
}

void serial8250_irq_detach(serial8250_port *up)
{
    // The timer goes first, also for polled ports, and the call waits for a tick that is still
    // running. Restoring the plain poll function stops the next start from inheriting the THRE
    // back-up.
    timer_delete_sync(&up->poll_timer);
    up->poll_timer.function = serial8250_poll_tick;
    unsigned int irq = up->port.irq;
    if (!irq)
        return;
    mutex_lock(&serial8250_hash_mutex);
    serial8250_irq_chain *chain = serial8250_chain_find(irq);
    if (!chain || !chain->head) {
        mutex_unlock(&serial8250_hash_mutex);
        pr_err("serial8250: port on irq %u is on no chain\n", irq);
        return;
    }
    // The last member gives up the interrupt before the unlink frees the chain, since the handler
    // dereferences that chain. While other ports remain, the registration stays.
    if (list_empty(chain->head))
        free_irq(irq, chain);
    serial8250_chain_unlink(chain, up);
    mutex_unlock(&serial8250_hash_mutex);
}

namespace {
attribute rx_trig_bytes_attr = {"rx_trig_bytes", 0644};
attribute *serial8250_dev_attrs[] = {&rx_trig_bytes_attr, nullptr};
} // namespace

const attribute_group serial8250_dev_attr_group = {.name = nullptr, .is_visible = nullptr,
                                                   .is_bin_visible = nullptr, .attrs = serial8250_dev_attrs,
                                                   .bin_attrs = nullptr};

// The port table: every 16550 line lives here, whoever registered it.
namespace {
constinit unsigned int nr_uarts = SERIAL8250_NR_LINES;
constinit unsigned int share_irqs = 1;
constinit unsigned int skip_txen_test = 0;
constinit serial8250_port serial8250_port_table[SERIAL8250_NR_LINES] = {};
// The table's ports point at this writable copy of serial8250_uart_ops. It is filled at the end of
// serial8250_table_init, after the ports have taken its address.
constinit uart_ops serial8250_table_ops = {};
constinit bool serial8250_table_ready = false;
} // namespace
module_param_named("8250", nr_uarts, nr_uarts, uint, 0644);
module_param_named("8250", share_irqs, share_irqs, uint, 0644);
module_param_named("8250", skip_txen_test, skip_txen_test, uint, 0644);

static constexpr serial8250_driver_ops serial8250_table_driver_ops = {
    .irq_attach = serial8250_irq_attach,
    .irq_detach = serial8250_irq_detach,
    .timer_arm = serial8250_timer_arm,
};

unsigned int serial8250_nr_uarts() { return nr_uarts; }
bool serial8250_share_irqs() { return share_irqs != 0; }
bool serial8250_skip_txen_test() { return skip_txen_test != 0; }

// The line is used as an index as it stands, so the caller must pass 0 to SERIAL8250_NR_LINES - 1.
serial8250_port *serial8250_get_port(int line) { return &serial8250_port_table[line]; }

void serial8250_table_init()
{
    // Console start-up and early port setup both call this, in either order. Only the first call
    // does the work; a second pass would reset ports that have been filled in since.
    if (serial8250_table_ready)
        return;
    serial8250_table_ready = true;
    if (nr_uarts > SERIAL8250_NR_LINES)
        nr_uarts = SERIAL8250_NR_LINES;
    for (unsigned int i = 0; i < nr_uarts; i++) {
        serial8250_port *up = &serial8250_port_table[i];
        up->port.line = i;
        serial8250_init_port(up);
        // serial8250_init_port also sets the ops pointer, so the table's own one has to be stored
        // after it.
        up->port.ops = &serial8250_table_ops;
        timer_setup(&up->poll_timer, serial8250_poll_tick, 0);
        up->driver_ops = &serial8250_table_driver_ops;
        up->mcr_keep_mask = 0xff;
        up->mcr_force_bits = 0;
        serial8250_set_defaults(up);
    }
    serial8250_table_ops = serial8250_uart_ops;
}

int serial8250_early_port_setup(const uart_port *desc)
{
    if (desc->line >= SERIAL8250_NR_LINES || !nr_uarts)
        return -ENODEV;
    serial8250_table_init();
    serial8250_port *up = &serial8250_port_table[desc->line];
    uart_port *p = &up->port;
    p->iobase = desc->iobase;
    p->membase = desc->membase;
    p->irq = desc->irq;
    p->irqflags = desc->irqflags;
    p->uartclk = desc->uartclk;
    p->fifosize = desc->fifosize;
    p->regshift = desc->regshift;
    p->iotype = desc->iotype;
    p->flags = desc->flags;
    p->mapbase = desc->mapbase;
    p->mapsize = desc->mapsize;
    p->private_data = desc->private_data;
    p->type = desc->type;
    p->line = desc->line;
    // This picks the register accessors and handle_irq from the I/O type. It has to follow the
    // copying of iotype, type and flags, and come before the descriptor's own hooks, which it
    // would otherwise overwrite.
    serial8250_set_defaults(up);
    if (desc->serial_in)
        p->serial_in = desc->serial_in;
    if (desc->serial_out)
        p->serial_out = desc->serial_out;
    if (desc->handle_irq)
        p->handle_irq = desc->handle_irq;
    return 0;
}

// The "ttyS" console: polled output on the table port of its index.
static void serial8250_console_write(log_console *co, const char *s, unsigned int count)
{
    serial8250_console_emit(&serial8250_port_table[co->index], s, count);
}

static int serial8250_console_setup(log_console *co, char *options)
{
    if (co->index < 0 || unsigned(co->index) >= nr_uarts)
        co->index = 0;
    serial8250_port *up = &serial8250_port_table[co->index];
    up->port.cons = co;
    int ret = serial8250_console_configure(up, options, false);
    if (ret)
        up->port.cons = nullptr;
    return ret;
}

static int serial8250_console_exit(log_console *co)
{
    return serial8250_console_release(&serial8250_port_table[co->index]);
}

// An early console named "uart..." hands over to the table port at the
// same address.
static int serial8250_console_match(log_console *co, char *name, int, char *options)
{
    if (strncmp(name, "uart", 4) != 0)
        return -ENODEV;
    if (!options)
        return -ENODEV;
    u8 iotype;
    u32 addr;
    char *rest = nullptr;
    if (uart_parse_earlycon(options, &iotype, &addr, &rest))
        return -ENODEV;
    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_port *p = &serial8250_port_table[i].port;
        if (p->iotype != iotype)
            continue;
        bool same;
        // The I/O type already agrees here, so only the address is compared: the mapped base for
        // memory types, the port number for port I/O. Other types never match.
        switch (iotype) {
        case UART_IO_MEM:
        case UART_IO_MEM32:
        case UART_IO_MEM32BE:
        case UART_IO_MEM16:
            same = p->mapbase == addr;
            break;
        case UART_IO_PORT:
            same = p->iobase == addr;
            break;
        default:
            same = false;
            break;
        }
        if (!same)
            continue;
        co->index = s16(i);
        p->cons = co;
        return serial8250_console_configure(&serial8250_port_table[i], rest, true);
    }
    return -ENODEV;
}

constinit log_console serial8250_console = {
    .name = "ttyS",
    .write = serial8250_console_write,
    .read = nullptr,
    .device = uart_console_device,
    .unblank = nullptr,
    .setup = serial8250_console_setup,
    .exit = serial8250_console_exit,
    .match = serial8250_console_match,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
    .cflag = 0,
    .ispeed = 0,
    .ospeed = 0,
    .data = &serial8250_uart_driver,
    .next = nullptr,
};

int serial8250_console_init()
{
    if (!nr_uarts)
        return -ENODEV;
    // The table has to be set up before registration, because register_console may call the match
    // and setup hooks at once and both use its ports.
    serial8250_table_init();
    register_console(&serial8250_console);
    return 0;
}
console_startup_call(serial8250_console_init);
