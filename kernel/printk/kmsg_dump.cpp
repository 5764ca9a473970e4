// Log dumpers: crash recorders called with the log on panic, oops,
// emergency restart and shutdown. The list is walked under RCU, so the
// oops path takes no lock; changes run with interrupts off.
#include <morvu/kmsg_dump.h>
#include <morvu/syslog.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/moduleparam.h>
#include <morvu/irqflags.h>
#include <morvu/spinlock.h>
#include <morvu/rcupdate.h>
#include <morvu/compiler.h>
#include <morvu/errno.h>
#include "log_state.h"

// Calls each registered dumper whose reason limit admits the event, after giving it a window of
// log sequence numbers from cur_seq up to next_seq and setting active. The dump callback then
// pulls records with kmsg_dump_get_line, oldest first, or kmsg_dump_get_buffer, newest block
// first; both move the window, and both return false while active is clear.
constinit bool always_kmsg_dump;
module_param_named("printk", always_kmsg_dump, always_kmsg_dump, bool, 0644);

namespace {

LIST_HEAD(dump_list);
DEFINE_SPINLOCK(dump_list_lock);

// Published last, so a walker sees a whole entry.
void dump_list_add(list_head *n, list_head *head)
{
    list_head *prev = head->prev;
    n->next = head;
    n->prev = prev;
    rcu_assign_pointer(prev->next, n);
    head->prev = n;
}

// The entry keeps its next pointer for walkers still on it.
void dump_list_del(list_head *e)
{
    e->next->prev = e->prev;
    WRITE_ONCE(e->prev->next, e->next);
}

} // namespace

int kmsg_dump_register(kmsg_dumper_rec *dumper)
{
    if (!dumper->dump)
        return -EINVAL;
    irq_save_guard irq;
    spin_lock(&dump_list_lock);
    int err = -EBUSY;
    // Linking an entry twice would break the list: if it were already the tail, its next pointer
    // would end up pointing to itself and a walk would never end.
    if (!dumper->registered) {
        dumper->registered = true;
        dump_list_add(&dumper->list, &dump_list);
        err = 0;
    }
    spin_unlock(&dump_list_lock);
    return err;
}

int kmsg_dump_unregister(kmsg_dumper_rec *dumper)
{
    int err = -EINVAL;
    {
        irq_save_guard irq;
        spin_lock(&dump_list_lock);
        if (dumper->registered) {
            dumper->registered = false;
            dump_list_del(&dumper->list);
            err = 0;
        }
        spin_unlock(&dump_list_lock);
    }
    // Waits for walkers that may still be on the entry, so the caller can free the dumper
    // afterwards. This may sleep, so the block above first drops the lock and restores interrupts.
    // A dump callback must not come here: it runs inside the read section being waited for.
    synchronize_rcu();
    return err;
}

const char *kmsg_dump_reason_str(kmsg_dump_reason reason)
{
    switch (reason) {
    case KMSG_DUMP_PANIC:
        return "Panic";
    case KMSG_DUMP_OOPS:
        return "Oops";
    case KMSG_DUMP_EMERG:
        return "Emergency";
    case KMSG_DUMP_SHUTDOWN:
        return "Shutdown";
    default:
        return "Unknown";
    }
}

void kmsg_dumpers_run(kmsg_dump_reason reason)
{
    rcu_read_lock();
    for (list_head *p = READ_ONCE(dump_list.next); p != &dump_list; p = READ_ONCE(p->next)) {
        kmsg_dumper_rec *d = list_entry(p, kmsg_dumper_rec, list);
        kmsg_dump_reason max = d->max_reason;
        // A dumper without a limit of its own takes part up to KMSG_DUMP_OOPS, or up to
        // KMSG_DUMP_MAX when always_kmsg_dump is set.
        if (max == KMSG_DUMP_UNDEF)
            max = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
        if (reason > max)
            continue;
        d->active = true;
        {
            log_state_guard g;
            d->cur_seq = log_clear_seq;
            d->next_seq = log_ring_next_seq(log_ring_current);
        }
        // Runs inside the RCU read section, so the callback must not sleep.
        d->dump(d, reason);
        d->active = false;
    }
    rcu_read_unlock();
}

// Returns one record per call. A null line asks for the size alone but still steps past the
// record, so a read after it gets the next one. next_seq is not checked, so records stored during
// the dump are returned too.
bool kmsg_dump_get_line(kmsg_dumper_rec *dumper, bool syslog, char *line, size_t size, size_t *len)
{
    log_state_guard g;
    size_t l = 0;
    bool ret = false;
    log_record_info info;
    if (dumper->active) {
        if (line) {
            log_record_buf r;
            log_record_buf_init(&r, &info, line, (unsigned int)size);
            if (log_ring_read_valid(log_ring_current, dumper->cur_seq, &r)) {
                l = log_format_text(&r, syslog, printk_time);
                ret = true;
            }
        } else {
            unsigned int lines;
            if (log_ring_read_valid_info(log_ring_current, dumper->cur_seq, &info, &lines)) {
                l = log_plain_size(&info, lines, syslog, printk_time);
                ret = true;
            }
        }
        if (ret)
            dumper->cur_seq = info.seq + 1;
    }
    if (len)
        *len = l;
    return ret;
}

bool kmsg_dump_get_buffer(kmsg_dumper_rec *dumper, bool syslog, char *buf, size_t size, size_t *len)
{
    log_state_guard g;
    size_t l = 0;
    bool ret = false;
    if (!dumper->active || !buf || !size)
        goto out;
    {
        log_record_info info;
        unsigned int lines;
        if (log_ring_read_valid_info(log_ring_current, dumper->cur_seq, &info, &lines) &&
            info.seq != dumper->cur_seq)
            dumper->cur_seq = info.seq; // overwritten: the oldest left
        if (dumper->cur_seq >= dumper->next_seq)
            goto out;
        const bool time = printk_time;
        u64 seq;
        // The newest records that fit before next_seq.
        for (seq = dumper->cur_seq; seq < dumper->next_seq &&
                                    log_ring_read_valid_info(log_ring_current, seq, &info, &lines);
             seq = info.seq + 1)
            l += log_plain_size(&info, lines, syslog, time);
        // Drops the oldest records until the rest is below size. With records 10 to 14 of 30 bytes
        // each and a size of 100, the sum 150 falls to 120, then 90, and copying starts at 12.
        for (seq = dumper->cur_seq; l >= size && seq < dumper->next_seq &&
                                    log_ring_read_valid_info(log_ring_current, seq, &info, &lines);
             seq = info.seq + 1)
            l -= log_plain_size(&info, lines, syslog, time);
        u64 first = seq;
        l = 0;
        log_record_buf r;
        char text[LOG_LINE_MAX + LOG_PREFIX_MAX];
        while (seq < dumper->next_seq) {
            log_record_buf_init(&r, &info, text, sizeof(text));
            if (!log_ring_read_valid(log_ring_current, seq, &r))
                break;
            size_t n = log_format_text(&r, syslog, time);
            if (l + n > size)
                break;
            __builtin_memcpy(buf + l, text, n);
            l += n;
            seq = info.seq + 1;
        }
        // The next call stops where this block began: after 12 to 14 it returns 10 and 11, and the
        // call after that finds the window empty.
        dumper->next_seq = first;
        ret = true;
    }
out:
    if (len)
        *len = l;
    return ret;
}

// Undoes the moves of both get functions; next_seq is read afresh, so records stored since the
// dump began are included.
void kmsg_dump_rewind(kmsg_dumper_rec *dumper)
{
    log_state_guard g;
    dumper->cur_seq = log_clear_seq;
    dumper->next_seq = log_ring_next_seq(log_ring_current);
}
