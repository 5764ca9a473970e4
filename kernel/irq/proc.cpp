// /proc/irq with each line's "spurious" statistics and handler directories,
// and the per-line rows of /proc/interrupts.
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/irqflags.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/jiffies.h>
#include "internals.h"

// Keeps a tree of proc directories in step with the interrupt descriptors. irq_proc_init makes the
// root and then walks the lines already allocated; before that, irq_proc_add and irq_proc_remove
// return at once. A handler's directory goes inside its line's, so irq_proc_add has to come before
// irq_handler_proc_add. The dir pointers also record what exists, which makes repeated adds
// harmless. irq_interrupts_show stands apart from the tree and prints one row per index, with
// index 0 fixing the column width for the rows after it.
DEFINE_MUTEX(irq_proc_mutex);

namespace {
proc_dir_entry *root_irq_dir;
int irq_proc_width = 3;

// The line number itself is the entry's data, so the descriptor is looked up at every read and a
// line without one gives an empty file.
int irq_spurious_proc_show(seq_file *m, void *)
{
    auto irq = (unsigned int)(uintptr_t)pde_data_of(m);
    irq_descriptor *desc = irq_to_desc(irq);
    if (!desc)
        return 0;
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->note_count, desc->unhandled_count,
               (unsigned int)(desc->last_unhandled * (1000 / HZ)));
    return 0;
}

// Skips new_action itself, which may already be linked into the chain. The caller must have
// checked the descriptor and new_action->name for null.
bool name_unique(unsigned int irq, irq_handler_action *new_action)
{
    irq_descriptor *desc = irq_to_desc(irq);
    irq_save_guard g;
    for (irq_handler_action *action = desc->action; action; action = action->next)
        if (action != new_action && action->name && !strcmp(new_action->name, action->name))
            return false;
    return true;
}
} // namespace

void irq_handler_proc_add(unsigned int irq, irq_handler_action *action)
{
    irq_descriptor *desc = irq_to_desc(irq);
    // The name is tested before name_unique passes it to strcmp. When two handlers on a shared
    // line have the same name, only the first gets a directory.
    if (!desc || !desc->dir || action->dir || !action->name || !name_unique(irq, action))
        return;
    char name[128];
    snprintf(name, sizeof(name), "%s", action->name);
    action->dir = proc_mkdir(name, desc->dir);
}

void irq_handler_proc_remove(irq_handler_action *action)
{
    if (action->dir) {
        proc_remove(action->dir);
        action->dir = nullptr;
    }
}

void irq_proc_add(unsigned int irq, irq_descriptor *desc)
{
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
        return;
    mutex_lock(&irq_proc_mutex);
    // Tested under the mutex, so two concurrent adds for one line make a single directory. If
    // proc_mkdir fails, dir stays null and a later call tries again.
    if (!desc->dir) {
        char name[16];
        snprintf(name, sizeof(name), "%d", (int)irq);
        desc->dir = proc_mkdir(name, root_irq_dir);
        if (desc->dir)
            proc_create_single_data("spurious", 0444, desc->dir, irq_spurious_proc_show,
                                    reinterpret_cast<void *>((uintptr_t)irq));
    }
    mutex_unlock(&irq_proc_mutex);
}

void irq_proc_remove(unsigned int irq, irq_descriptor *desc)
{
    if (!root_irq_dir || !desc->dir)
        return;
    remove_proc_entry("spurious", desc->dir);
    char name[16];
    snprintf(name, sizeof(name), "%u", irq);
    // Handler directories a request left are gone with their line.
    proc_remove(desc->dir);
    // A null pointer lets irq_proc_add build the directory again and stops irq_handler_proc_add
    // from using a removed parent.
    desc->dir = nullptr;
}

void irq_proc_init()
{
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir)
        return;
    for (unsigned int irq = irq_next_allocated(0); irq < nr_irqs; irq = irq_next_allocated(irq + 1)) {
        irq_descriptor *desc = irq_to_desc(irq);
        if (desc)
            irq_proc_add(irq, desc);
    }
}

int irq_interrupts_show(seq_file *p, unsigned int i)
{
    if (i > nr_irqs)
        return 0;
    if (i == nr_irqs)
        return ppc_show_irq_counters(p, irq_proc_width);

    if (i == 0) {
        int w = 3;
        // Three columns are enough up to 999 lines. With nr_irqs at 16384, j goes 16384, 1638, 163
        // and w ends at 5.
        for (unsigned int j = nr_irqs; j >= 1000 && w < 10; j /= 10)
            w++;
        irq_proc_width = w;
        // A row puts width + 2 characters before its ten-column count, so width + 8 blanks make
        // "CPU0" end where the count ends.
        seq_printf(p, "%*s", irq_proc_width + 8, "");
        seq_printf(p, "CPU%-8d", 0);
        seq_putc(p, '\n');
    }

    irq_descriptor *desc = irq_to_desc(i);
    if (!desc || (desc->status_settings & IRQ_HIDE))
        return 0;
    unsigned int any_count = desc->percpu_count ? *desc->percpu_count : 0;
    irq_handler_action *action = desc->action;
    // A line with no handler of its own is still shown once it has counted an event.
    if ((!action || action == &irq_chained_action) && !any_count)
        return 0;

    seq_printf(p, "%*d: ", irq_proc_width, (int)i);
    seq_printf(p, "%10u ", any_count);

    irq_save_guard g;
    const irq_chip_ops *chip = desc->irq_data.chip;
    if (chip) {
        if (chip->irq_print_chip)
            chip->irq_print_chip(&desc->irq_data, p);
        else if (chip->name)
            seq_printf(p, " %8s", chip->name);
        else
            seq_printf(p, " %8s", "-");
    } else {
        seq_printf(p, " %8s", "None");
    }
    if (desc->irq_data.domain)
        seq_printf(p, " %*d", irq_proc_width, (int)desc->irq_data.hwirq);
    else
        seq_printf(p, " %*s", irq_proc_width, "");
    seq_printf(p, " %-8s", (desc->line_state & IRQ_DATA_LEVEL) ? "Level" : "Edge");
    if (desc->name)
        seq_printf(p, "-%-8s", desc->name);
    // Read again because the earlier read was made before interrupts were masked, and the chain
    // may have changed since.
    action = desc->action;
    if (action && action != &irq_chained_action) {
        seq_printf(p, "  %s", action->name);
        while ((action = action->next) != nullptr)
            seq_printf(p, ", %s", action->name);
    }
    seq_putc(p, '\n');
    return 0;
}
