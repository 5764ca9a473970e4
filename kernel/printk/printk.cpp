// printk: turns a format into a log record (level, flags, timestamp, caller)
// in the current log ring, and the text forms records are shown in.
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/console.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/irqflags.h>
#include <morvu/atomic.h>
#include <morvu/delay.h>
#include <morvu/sched_clock.h>
#include <morvu/udbg.h>
#include <morvu/init.h>
#include <morvu/moduleparam.h>
#include <morvu/parser.h>
#include <morvu/memblock.h>
#include <morvu/bitops.h>
#include <morvu/ratelimit.h>
#include <morvu/jiffies.h>
#include <morvu/errno.h>
#include <morvu/syslog.h>

constinit int console_printk[4] = {7, 4, 1, 7};
constinit bool printk_time = true;
module_param_named("printk", time, printk_time, bool, 0644);
constinit bool printk_suppressed = false;
constinit int printk_delay_msec = 0;

// Set once the final ring is in place; until then no deferred work exists
// and consoles are driven only from the printing path.
static constinit bool printk_ready = false;

// The static ring: usable from the first instruction, no set-up call.
static char log_buf_static[1u << 17] __aligned(4);
static constinit log_static_descs<12> log_descs_static;
static constinit log_ring log_ring_static = LOG_RING_STATIC_INIT(log_buf_static, 17, log_descs_static, 12);
constinit log_ring *log_ring_current = &log_ring_static;
static constinit char *log_buf = log_buf_static;
static constinit u32 log_buf_len = 1u << 17;
// Asked for by "log_buf_len"; the final ring is set up by log_buf_setup.
static constinit u32 new_log_buf_len = 0;
static constinit log_ring log_ring_dynamic = {};

u32 log_buf_len_get() { return log_buf_len; }

// 1: wake readers, 2: console output pending.
static constinit unsigned int log_pending_flags = 0;

// Context word of the writer: the task's pid in task context. Only the boot
// task (pid 0) runs so far and nothing tells interrupt context apart yet.
static u32 printk_caller_id()
{
    return 0;
}

static int log_store_message(int facility, int level, const log_dev_info *dev_info,
                             const char *fmt, va_list args)
{
    // Used only with interrupts off inside the safe context. One byte more
    // than the longest text, so that its newline is seen too.
    static char textbuf[LOG_TEXT_MAX + 1];
    size_t text_len = vscnprintf(textbuf, sizeof(textbuf), fmt, args);
    u8 lflags = 0;
    char *text = textbuf;

    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        lflags |= LOG_NEWLINE;
    }
    if (text_len > LOG_TEXT_MAX - 1)
        text_len = LOG_TEXT_MAX - 1;
    // Records from /dev/kmsg keep their text as written.
    if (facility == 0) {
        while (text_len >= 2 && text[0] == KERN_SOH_ASCII) {
            char c = text[1];
            if (c >= '0' && c <= '7') {
                if (level == LOGLEVEL_DEFAULT)
                    level = c - '0';
            } else if (c == 'c') {
                lflags |= LOG_CONT;
            } else {
                break;
            }
            text += 2;
            text_len -= 2;
        }
    }
    if (level == LOGLEVEL_DEFAULT)
        level = default_message_loglevel;
    if (dev_info)
        lflags |= LOG_NEWLINE;
    u32 caller_id = printk_caller_id();

    log_reservation e;
    log_record_buf r;
    if (lflags & LOG_CONT) {
        log_record_buf_init(&r, nullptr, nullptr, text_len);
        if (log_ring_reserve_in_last(&e, log_ring_current, &r, caller_id, LOG_TEXT_MAX)) {
            memcpy(&r.text_buf[r.info->text_len], text, text_len);
            r.info->text_len += text_len;
            if (lflags & LOG_NEWLINE) {
                r.info->flags |= LOG_NEWLINE;
                log_ring_final_commit(&e);
            } else {
                log_ring_commit(&e);
            }
            return text_len;
        }
    }

    size_t trunc_len = 0;
    log_record_buf_init(&r, nullptr, nullptr, text_len);
    if (!log_ring_reserve(&e, log_ring_current, &r)) {
        static const char trunc_msg[] = "<truncated>";
        text_len = min<size_t>(text_len, log_buf_len / 4);
        if (text_len >= sizeof(trunc_msg) - 1) {
            text_len -= sizeof(trunc_msg) - 1;
            trunc_len = sizeof(trunc_msg) - 1;
        }
        log_record_buf_init(&r, nullptr, nullptr, text_len + trunc_len);
        if (!log_ring_reserve(&e, log_ring_current, &r))
            return 0;
        if (trunc_len)
            memcpy(&r.text_buf[text_len], trunc_msg, trunc_len);
    }
    if (text_len)
        memcpy(r.text_buf, text, text_len);
    r.info->text_len = text_len + trunc_len;
    r.info->facility = facility;
    r.info->level = level & 7;
    r.info->flags = lflags & 0x1f;
    r.info->ts_nsec = sched_clock();
    r.info->caller_id = caller_id;
    if (dev_info)
        memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));
    if (lflags & LOG_NEWLINE)
        log_ring_final_commit(&e);
    else
        log_ring_commit(&e);
    return text_len + trunc_len;
}

int vprintk_emit(int facility, int level, const log_dev_info *dev_info, const char *fmt,
                 va_list args)
{
    if (unlikely(printk_suppressed))
        return 0;
    bool in_sched = false;
    if (level == LOGLEVEL_SCHED) {
        level = LOGLEVEL_DEFAULT;
        in_sched = true;
    }
    for (int ms = printk_delay_msec; ms > 0; ms--)
        udelay(1000);

    int printed_len;
    {
        irq_save_guard irq;
        printk_safe_context_enter();
        printed_len = log_store_message(facility, level, dev_info, fmt, args);
        printk_safe_context_exit();
    }

    if (!in_sched) {
        if (console_trylock_handover())
            console_unlock();
    }
    log_readers_wake();
    return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int log_printf_deferred(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
    va_end(args);
    console_output_defer();
    return r;
}

// Safe-context side buffer: messages printed while log state is being
// worked on, copied into the log later.

static constinit int printk_safe_nesting = 0;

static constexpr int SAFE_BUF_SIZE = 8172;
struct printk_safe_buf {
    atomic_t len;
    atomic_t message_lost;
    char buffer[SAFE_BUF_SIZE];
};
static constinit printk_safe_buf safe_buf = {};

void printk_safe_context_enter()
{
    irq_save_guard irq;
    printk_safe_nesting++;
}

void printk_safe_context_exit()
{
    irq_save_guard irq;
    printk_safe_nesting--;
}

static void printk_safe_queue_flush()
{
    // The flush runs from irq work once the log is ready and irq work
    // exists; until then log_buf_setup and the panic path flush.
    if (!printk_ready)
        return;
}

static void printk_safe_setup()
{
    // What was stored before the flush work existed.
    printk_safe_flush();
}

static int printk_safe_store(const char *fmt, va_list args)
{
    for (;;) {
        int len = atomic_read(&safe_buf.len);
        if (len >= SAFE_BUF_SIZE - 1) {
            atomic_inc(&safe_buf.message_lost);
            printk_safe_queue_flush();
            return 0;
        }
        va_list ap;
        va_copy(ap, args);
        int add = vscnprintf(safe_buf.buffer + len, SAFE_BUF_SIZE - len, fmt, ap);
        va_end(ap);
        if (!add)
            return 0;
        if (atomic_cmpxchg(&safe_buf.len, len, len + add) != len)
            continue;
        printk_safe_queue_flush();
        return add;
    }
}

static void printk_safe_flush_line(const char *text, int len)
{
    log_printf_deferred("%.*s", len, text);
}

// Prints start..end of the buffer line by line. A level marker inside a
// line starts a new one.
static void printk_safe_flush_buffer(const char *start, size_t len)
{
    const char *c = start, *end = start + len;
    const char *line = start;
    while (c < end) {
        if (*c == '\n') {
            printk_safe_flush_line(line, c - line + 1);
            line = ++c;
            continue;
        }
        if (*c == KERN_SOH_ASCII && c + 1 < end && c > line &&
            ((c[1] >= '0' && c[1] <= '7') || c[1] == 'c')) {
            printk_safe_flush_line(line, c - line);
            line = c;
        }
        c++;
    }
    if (line < end) {
        printk_safe_flush_line(line, end - line);
        printk_safe_flush_line(KERN_CONT "\n", 3);
    }
}

void printk_safe_flush()
{
    irq_save_guard irq;
    int printed = 0;
    for (;;) {
        int len = atomic_read(&safe_buf.len);
        if (len > SAFE_BUF_SIZE || len < printed) {
            log_printf_deferred("printk_safe_flush: internal error\n");
            break;
        }
        if (len > printed) {
            printk_safe_flush_buffer(safe_buf.buffer + printed, len - printed);
            printed = len;
        }
        if (atomic_cmpxchg(&safe_buf.len, len, 0) == len)
            break;
    }
    int lost = atomic_xchg(&safe_buf.message_lost, 0);
    if (lost)
        log_printf_deferred("Lost %d message(s)!\n", lost);
}

static int printk_context_dispatch(const char *fmt, va_list args)
{
    if (printk_safe_nesting)
        return printk_safe_store(fmt, args);
    return vprintk_default(fmt, args);
}

int vprintk(const char *fmt, va_list args)
{
    return printk_context_dispatch(fmt, args);
}

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

// Rate limits for callers that print on events outside their control.

constinit ratelimit_record printk_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);

int __printk_ratelimit(const char *func)
{
    return ___ratelimit(&printk_ratelimit_state, func);
}

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    unsigned long now = jiffies;
    // Unsigned distance: a word from the future counts as long ago.
    if (*caller_jiffies && now - *caller_jiffies <= msecs_to_jiffies(interval_msecs))
        return false;
    *caller_jiffies = now;
    return true;
}

// "log_buf_len": the size of the final ring, a power of two.
int __init log_buf_len_setup(char *str)
{
    if (!str)
        return -EINVAL;
    unsigned long long size = memparse(str, &str);
    if (size > (1ull << 31)) {
        pr_err("printk: log_buf over 2G is not supported.\n");
        size = 1ull << 31;
    }
    if (!size)
        return 0;
    size = roundup_pow_of_two((unsigned long)size);
    if (size > log_buf_len)
        new_log_buf_len = (u32)size;
    return 0;
}
early_boot_option("log_buf_len", log_buf_len_setup);

u32 log_buf_len_pending() { return new_log_buf_len; }

// Copies every readable record of src into dst, in order; returns the
// sequence number after the last one read and lowers *free by the text
// space each copy takes.
static u64 __init log_ring_copy(log_ring *dst, log_ring *src, u32 *free)
{
    static char text[LOG_TEXT_MAX] __initdata;
    log_record_info info;
    log_record_buf r;
    u64 seq = 0;
    for (;;) {
        log_record_buf_init(&r, &info, text, sizeof(text));
        if (!log_ring_read_valid(src, seq, &r))
            break;
        seq = info.seq + 1;
        unsigned int len = min<unsigned int>(info.text_len, sizeof(text));
        log_reservation e;
        log_record_buf w;
        log_record_buf_init(&w, nullptr, nullptr, len);
        if (!log_ring_reserve(&e, dst, &w))
            break;
        memcpy(w.text_buf, text, len);
        w.info->text_len = len;
        w.info->facility = info.facility;
        w.info->level = info.level;
        w.info->flags = info.flags;
        w.info->ts_nsec = info.ts_nsec;
        w.info->caller_id = info.caller_id;
        w.info->dev_info = info.dev_info;
        log_ring_final_commit(&e);
        *free -= log_ring_text_space(&e);
    }
    return seq;
}

// Start-up, once, before the page allocator: the final ring replaces the
// static one when "log_buf_len" asked for a larger one.
void __init log_buf_setup()
{
    printk_safe_setup();
    printk_ready = true;
    if (log_buf != log_buf_static || !new_log_buf_len)
        return;
    u32 new_len = new_log_buf_len;
    u32 count = new_len / 32;
    if (!count) {
        pr_err("printk: new_log_buf_len: %lu too small\n", (unsigned long)new_len);
        return;
    }
    auto *text = static_cast<char *>(memblock_alloc(new_len, 4));
    if (!text) {
        pr_err("printk: log_buf_len: %lu text bytes not available\n", (unsigned long)new_len);
        return;
    }
    size_t descs_size = count * sizeof(log_desc);
    auto *descs = static_cast<log_desc *>(memblock_alloc(descs_size, 4));
    if (!descs) {
        pr_err("printk: log_buf_len: %zu desc bytes not available\n", descs_size);
        memblock_free(reinterpret_cast<uintptr_t>(text) - memblock_virt_base, new_len);
        return;
    }
    size_t infos_size = count * sizeof(log_record_info);
    auto *infos = static_cast<log_record_info *>(memblock_alloc(infos_size, 4));
    if (!infos) {
        pr_err("printk: log_buf_len: %zu info bytes not available\n", infos_size);
        memblock_free(reinterpret_cast<uintptr_t>(descs) - memblock_virt_base, descs_size);
        memblock_free(reinterpret_cast<uintptr_t>(text) - memblock_virt_base, new_len);
        return;
    }
    log_ring_init(&log_ring_dynamic, text, (unsigned)ilog2(new_len), descs, (unsigned)ilog2(count), infos);

    u32 free = sizeof(log_buf_static);
    u64 seq;
    {
        irq_save_guard irq;
        printk_safe_context_enter();
        log_buf = text;
        log_buf_len = new_len;
        new_log_buf_len = 0;
        seq = log_ring_copy(&log_ring_dynamic, &log_ring_static, &free);
        log_ring_current = &log_ring_dynamic;
        printk_safe_context_exit();
    }
    u64 next = log_ring_next_seq(&log_ring_static);
    if (seq != next)
        pr_err("printk: dropped %llu messages\n", (unsigned long long)(next - seq));
    pr_info("printk: log_buf_len: %u bytes\n", new_len);
    pr_info("printk: early log buf free: %u(%u%%)\n", free, free * 100 / (u32)sizeof(log_buf_static));
}

// Deferred work of the log: waking readers and driving the consoles from
// irq work. Nothing is queued before the log is ready.

void log_readers_wake()
{
    if (!printk_ready)
        return;
    __atomic_or_fetch(&log_pending_flags, 1u, __ATOMIC_SEQ_CST);
}

void console_output_defer()
{
    if (!printk_ready)
        return;
    __atomic_or_fetch(&log_pending_flags, 2u, __ATOMIC_SEQ_CST);
}

void log_pending_work()
{
    unsigned int pending = __atomic_exchange_n(&log_pending_flags, 0u, __ATOMIC_SEQ_CST);
    if (pending & 1)
        wake_up_interruptible(&log_wait_queue);
    if ((pending & 2) && console_trylock())
        console_unlock();
}

// Text forms.

size_t log_format_prefix(const log_record_info *info, bool syslog, bool time, char *buf)
{
    size_t len = 0;
    if (syslog)
        len = sprintf(buf, "<%u>", (unsigned int)(info->facility << 3 | info->level));
    if (time) {
        u64 ts = info->ts_nsec;
        unsigned long secs = (unsigned long)(ts / 1000000000ULL);
        unsigned long usecs = (unsigned long)(ts % 1000000000ULL) / 1000;
        len += sprintf(buf + len, "[%5lu.%06lu]", secs, usecs);
        buf[len++] = ' ';
    }
    buf[len] = 0;
    return len;
}

size_t log_plain_size(const log_record_info *info, unsigned int line_count, bool syslog, bool time)
{
    char prefix[LOG_PREFIX_MAX];
    size_t prefix_len = log_format_prefix(info, syslog, time, prefix);
    return prefix_len * line_count + info->text_len + 1;
}

// Rewrites the record's text in place: each line gets the prefix and a
// newline. What does not fit is cut at the end of the buffer.
size_t log_format_text(log_record_buf *r, bool syslog, bool time)
{
    size_t text_len = r->info->text_len;
    size_t buf_size = r->text_buf_size;
    char *text = r->text_buf;
    char prefix[LOG_PREFIX_MAX];
    size_t prefix_len = log_format_prefix(r->info, syslog, time, prefix);
    size_t len = 0;

    if (text_len > buf_size)
        text_len = buf_size;
    for (;;) {
        const char *next = static_cast<const char *>(memchr(text, '\n', text_len));
        size_t line_len = next ? (size_t)(next - text) : text_len;
        bool last = !next;
        // The rest of the text, its prefix, a newline and the terminator.
        if (len + prefix_len + text_len + 1 + 1 > buf_size) {
            if (len + prefix_len + 1 + 1 > buf_size)
                break;
            line_len = min(line_len, buf_size - len - prefix_len - 2);
            text_len = line_len;
            last = true;
        }
        memmove(text + prefix_len, text, text_len);
        memcpy(text, prefix, prefix_len);
        len += prefix_len + line_len + 1;
        if (last) {
            text[prefix_len + line_len] = '\n';
            break;
        }
        text += prefix_len + line_len + 1;
        text_len -= line_len + 1;
    }
    if (buf_size)
        r->text_buf[len] = 0;
    return len;
}

size_t log_format_ext_header(char *buf, size_t size, const log_record_info *info)
{
    return scnprintf(buf, size, "%u,%llu,%llu,%c%s;", (unsigned int)(info->facility << 3 | info->level),
                     (unsigned long long)info->seq, (unsigned long long)(info->ts_nsec / 1000),
                     (info->flags & LOG_CONT) ? 'c' : '-', "");
}

static size_t ext_escape(char *buf, size_t pos, size_t size, const char *s, size_t n)
{
    for (size_t i = 0; i < n && pos < size; i++) {
        unsigned char c = s[i];
        if (c < ' ' || c >= 127 || c == '\\')
            pos += scnprintf(buf + pos, size - pos, "\\x%02x", c);
        else
            buf[pos++] = c;
    }
    return pos;
}

static size_t ext_putc(char *buf, size_t pos, size_t size, char c)
{
    if (pos < size)
        buf[pos++] = c;
    return pos;
}

size_t log_format_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                           const log_dev_info *dev_info)
{
    size_t pos = ext_escape(buf, 0, size, text, text_len);
    pos = ext_putc(buf, pos, size, '\n');
    if (!dev_info)
        return pos;
    static const char *const keys[] = {"SUBSYSTEM", "DEVICE"};
    const char *vals[] = {dev_info->subsystem, dev_info->device};
    size_t lens[] = {strnlen(dev_info->subsystem, sizeof(dev_info->subsystem)),
                     strnlen(dev_info->device, sizeof(dev_info->device))};
    for (int k = 0; k < 2; k++) {
        if (!lens[k])
            continue;
        pos = ext_putc(buf, pos, size, ' ');
        pos = ext_escape(buf, pos, size, keys[k], strlen(keys[k]));
        pos = ext_putc(buf, pos, size, '=');
        pos = ext_escape(buf, pos, size, vals[k], lens[k]);
        pos = ext_putc(buf, pos, size, '\n');
    }
    return pos;
}
