// The timer report of /proc/timer_list and of panic and the system-request
// key. Each queued timer is copied with interrupts off and printed with
// them on; the queue is walked again from its head for every entry, so a
// freed timer is never read (an entry may show twice or not at all).
#include <morvu/timer_list.h>
#include <morvu/hrtimer.h>
#include <morvu/clockevents.h>
#include <morvu/tick.h>
#include <morvu/timekeeping.h>
#include <morvu/jiffies.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/kernel.h>
#include <morvu/proc_fs.h>
#include <morvu/errno.h>
#include <morvu/init.h>

// Pieces of one line go to the log as continuations of its record.
void timer_list_emit(seq_file *m, const char *fmt, ...)
{
    // Holds, across calls, whether the last piece sent to the log lacked a newline. After " #0: "
    // it is true, so the next piece continues that record; the closing "\n" clears it and the
    // piece after that starts a new one. Output to a seq_file returns earlier and leaves it alone.
    static bool mid_line;
    char line[160];
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    if (m) {
        seq_puts(m, line);
        return;
    }
    if (mid_line)
        printk(KERN_CONT "%s", line);
    else
        printk("%s", line);
    mid_line = n && line[n - 1] != '\n';
}

static void print_name_offset(seq_file *m, const void *sym) { timer_list_emit(m, "<%pK>", sym); }

// Prints entry idx on each round and stops when the walk runs out; now must be on the base's own
// clock. If an entry ahead of position 3 leaves the queue after round 2, the old entry 3 moves to
// 2 and round 3 misses it.
static void print_active_timers(seq_file *m, hr_clock_base *base, ktime_t now)
{
    for (int idx = 0;; idx++) {
        hr_timer *timer, tmp;
        {
            // The guard covers the walk and the copy. Leaving the block, also by the return,
            // restores the interrupt state before anything is printed.
            irq_save_guard g;
            timerqueue_link *curr = timerqueue_getnext(&base->active);
            for (int i = 0; curr && i < idx; i++)
                curr = timerqueue_iterate_next(curr);
            if (!curr)
                return;
            timer = container_of(curr, hr_timer, node);
            // Past this block the fields come from tmp; timer serves only as an address to print,
            // since the object may be gone by then.
            tmp = *timer;
        }
        timer_list_emit(m, " #%d: ", idx);
        print_name_offset(m, timer);
        timer_list_emit(m, ", ");
        print_name_offset(m, reinterpret_cast<const void *>(tmp.function));
        timer_list_emit(m, ", S:%02x", tmp.state);
        timer_list_emit(m, "\n");
        // The differences are signed, so an overdue timer shows as negative: with now 1000, a soft
        // expiry of 900 and a hard one of 1200 print as "in -100 to 200 nsecs".
        timer_list_emit(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n",
                        (unsigned long long)hrtimer_get_softexpires(&tmp), (unsigned long long)hrtimer_get_expires(&tmp),
                        (long long)(hrtimer_get_softexpires(&tmp) - now), (long long)(hrtimer_get_expires(&tmp) - now));
    }
}

static void print_base(seq_file *m, hr_clock_base *base, ktime_t now)
{
    timer_list_emit(m, "  .base:       %pK\n", base);
    timer_list_emit(m, "  .index:      %d\n", (int)base->index);
    timer_list_emit(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
    timer_list_emit(m, "  .get_time:   ");
    print_name_offset(m, reinterpret_cast<const void *>(base->get_time));
    timer_list_emit(m, "\n");
    timer_list_emit(m, "  .offset:     %llu nsecs\n", (unsigned long long)base->offset);
    timer_list_emit(m, "active timers:\n");
    // Expiries are compared on the base's clock, so now is shifted first: with now 5000 and offset
    // 1000, an expiry of 6500 is 500 ahead.
    print_active_timers(m, base, now + base->offset);
}

// cpu only labels the output; the figures come from the one hrtimer_bases and the one tick state
// whatever number is passed.
void timer_list_show_cpu(seq_file *m, int cpu, ktime_t now)
{
    hrtimer_cpu_state *cpu_base = &hrtimer_bases;
    timer_list_emit(m, "cpu: %d\n", cpu);
    for (unsigned i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        timer_list_emit(m, " clock %d:\n", (int)i);
        print_base(m, &cpu_base->clock_base[i], now);
    }
    auto ns = [m](const char *name, s64 v) {
        timer_list_emit(m, "  .%-15s: %llu nsecs\n", name, (unsigned long long)v);
    };
    auto plain = [m](const char *name, u64 v) { timer_list_emit(m, "  .%-15s: %llu\n", name, (unsigned long long)v); };
    ns("expires_next", cpu_base->expires_next);
    plain("hres_active", (cpu_base->flags & HRS_HRES_ACTIVE) ? 1 : 0);
    plain("nr_events", cpu_base->nr_events);
    plain("nr_retries", cpu_base->nr_retries);
    plain("nr_hangs", cpu_base->nr_hangs);
    plain("max_hang_time", cpu_base->max_hang_time);

    tick_emulation_state *ts = tick_emulation_get();
    plain("nohz_mode", ts->nohz_mode);
    ns("last_tick", ts->last_tick);
    plain("tick_stopped", (ts->flags & TS_FLAG_STOPPED) ? 1 : 0);
    plain("idle_jiffies", ts->idle_jiffies);
    plain("idle_calls", ts->idle_calls);
    plain("idle_sleeps", ts->idle_sleeps);
    ns("idle_entrytime", ts->idle_entrytime);
    ns("idle_waketime", ts->idle_waketime);
    ns("idle_exittime", ts->idle_exittime);
    ns("idle_sleeptime", ts->idle_sleeptime);
    ns("iowait_sleeptime", ts->iowait_sleeptime);
    plain("last_jiffies", ts->last_jiffies);
    plain("next_timer", ts->next_timer);
    ns("idle_expires", ts->idle_expires);
    timer_list_emit(m, "jiffies: %llu\n", (unsigned long long)jiffies);
    timer_list_emit(m, "\n");
}

void timer_list_show_tick_device(seq_file *m, clock_event_dev *dev, int mode, int cpu)
{
    timer_list_emit(m, "Tick Device: mode:     %d\n", mode);
    if (cpu < 0)
        timer_list_emit(m, "Broadcast device\n");
    else
        timer_list_emit(m, "Per CPU device: %d\n", cpu);
    timer_list_emit(m, "Clock Event Device: ");
    // The lines below read through dev, so an absent device ends the report here.
    if (!dev) {
        timer_list_emit(m, "<NULL>\n");
        return;
    }
    timer_list_emit(m, "%s\n", dev->name);
    timer_list_emit(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    timer_list_emit(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    timer_list_emit(m, " mult:           %u\n", dev->mult);
    timer_list_emit(m, " shift:          %u\n", dev->shift);
    timer_list_emit(m, " mode:           %d\n", (int)dev->state);
    timer_list_emit(m, " next_event:     %lld nsecs\n", (long long)dev->next_event);
    timer_list_emit(m, " set_next_event: ");
    print_name_offset(m, reinterpret_cast<const void *>(dev->set_next_event));
    timer_list_emit(m, "\n");
    struct {
        const char *label;
        int (*op)(clock_event_dev *);
    } const ops[] = {
        {" shutdown: ", dev->set_state_shutdown},          {" periodic: ", dev->set_state_periodic},
        {" oneshot:  ", dev->set_state_oneshot},           {" oneshot stopped: ", dev->set_state_oneshot_stopped},
        {" resume:   ", dev->tick_resume},
    };
    // An operation the device lacks gets no line at all, whereas set_next_event and event_handler
    // are printed even when null.
    for (const auto &op : ops) {
        if (!op.op)
            continue;
        timer_list_emit(m, "%s", op.label);
        print_name_offset(m, reinterpret_cast<const void *>(op.op));
        timer_list_emit(m, "\n");
    }
    timer_list_emit(m, " event_handler:  ");
    print_name_offset(m, reinterpret_cast<const void *>(dev->event_handler));
    timer_list_emit(m, "\n");
    timer_list_emit(m, " retries:        %lu\n", (unsigned long)dev->retries);
    timer_list_emit(m, "\n");
}

static void timer_list_header(seq_file *m, ktime_t now)
{
    timer_list_emit(m, "Timer List Version: v0.8\n");
    timer_list_emit(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", (int)HRTIMER_MAX_CLOCK_BASES);
    timer_list_emit(m, "now at %lld nsecs\n", (long long)now);
    timer_list_emit(m, "\n");
}

// The null seq_file sends the pieces to the log. One clock reading serves the header and the
// timers, so the relative times share a reference.
void timer_list_dump()
{
    ktime_t now = ktime_get();
    timer_list_header(nullptr, now);
    timer_list_show_cpu(nullptr, 0, now);
    tick_dev_slot_rec *td = tick_slot_get();
    timer_list_show_tick_device(nullptr, td->evtdev, td->mode, 0);
}

// The walk: the header, CPU 0, the (empty) broadcast slot, CPU 0's tick
// device, the end.
constexpr int TIMER_LIST_LAST_CPU = 0;

// Moves (cpu, second_pass) through (-1, false), (0, false), (-1, true) and (0, true). One more
// step makes cpu 1 in the second pass and returns false, so positions 0 to 3 exist and 4 is the
// end.
static bool timer_list_step(timer_list_cursor *c)
{
    c->cpu++;
    if (c->cpu <= TIMER_LIST_LAST_CPU)
        return true;
    if (c->second_pass)
        return false;
    c->cpu = -1;
    c->second_pass = true;
    return true;
}

void *timer_list_seq_start(seq_file *m, loff_t *pos)
{
    auto *c = static_cast<timer_list_cursor *>(m->private_data);
    // The time is taken only at position 0 and kept in the cursor, so a read resumed at a later
    // position reports against the same instant.
    if (!*pos)
        c->now = ktime_get();
    // The cursor is rebuilt by replaying the steps, so its old cpu and pass do not matter.
    // Position 3 takes three steps to (0, true); position 4 fails on its fourth step and returns
    // null.
    c->cpu = -1;
    c->second_pass = false;
    for (loff_t n = *pos; n > 0; n--) {
        if (!timer_list_step(c))
            return nullptr;
    }
    return c;
}

void *timer_list_seq_next(seq_file *, void *v, loff_t *pos)
{
    // The position advances even when the step fails, so a later start finds the end instead of
    // showing the last entry again.
    ++*pos;
    return timer_list_step(static_cast<timer_list_cursor *>(v)) ? v : nullptr;
}

void timer_list_seq_stop(seq_file *, void *) {}

int timer_list_seq_show(seq_file *m, void *v)
{
    auto *c = static_cast<timer_list_cursor *>(v);
    // The second pass with cpu -1 matches neither branch and prints nothing; that is the empty
    // broadcast slot.
    if (!c->second_pass) {
        if (c->cpu < 0)
            timer_list_header(m, c->now);
        else
            timer_list_show_cpu(m, c->cpu, c->now);
    } else if (c->cpu >= 0) {
        tick_dev_slot_rec *td = tick_slot_get();
        timer_list_show_tick_device(m, td->evtdev, td->mode, c->cpu);
    }
    return 0;
}

constinit const seq_operations timer_list_sops = {
    .start = timer_list_seq_start,
    .stop = timer_list_seq_stop,
    .next = timer_list_seq_next,
    .show = timer_list_seq_show,
};

int timer_list_proc_init()
{
    // Mode 0400 gives read permission to the owner alone. The size passed is that of the cursor
    // which timer_list_seq_start expects in private_data.
    if (!proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_sops, sizeof(timer_list_cursor), nullptr))
        return -ENOMEM;
    return 0;
}
device_startup_call(timer_list_proc_init);
