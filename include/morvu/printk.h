// Kernel log entry points. A message starts with the byte 0x01 and a level
// character; messages without one get the default level.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

__printf(1, 2) int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);

struct log_dev_info;
struct log_record_info;
struct log_record_buf;
struct log_ring;

// Console level, default message level, minimum and default console level.
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15

// Level -1 takes the level from the text; -2 stores without driving the
// consoles (for callers holding scheduler or timer locks).
#define LOGLEVEL_DEFAULT (-1)
#define LOGLEVEL_SCHED (-2)

int vprintk_emit(int facility, int level, const log_dev_info *dev_info, const char *fmt,
                 va_list args);
int vprintk_default(const char *fmt, va_list args);
__printf(1, 2) int log_printf_deferred(const char *fmt, ...);

// Log state shared by the log, its consoles and its readers.
extern log_ring *log_ring_current;
extern bool printk_time;
extern bool printk_suppressed;
extern int printk_delay_msec;
u32 log_buf_len_get();

// The final ring: "log_buf_len" asks for its size (0 when nothing is
// pending), the start routine sets it up once.
int log_buf_len_setup(char *str);
u32 log_buf_len_pending();
void log_buf_setup();

// True when the caller may print: the shared limit, by default 10 per 5
// seconds (kernel/printk_ratelimit and kernel/printk_ratelimit_burst).
struct ratelimit_record;
extern ratelimit_record printk_ratelimit_state;
int __printk_ratelimit(const char *func);
// True when the word is 0 or more than the interval has passed since the
// jiffies it holds; then it takes the current jiffies.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

#define LOG_PREFIX_MAX 32
#define LOG_LINE_MAX 1024
#define LOG_EXT_MAX 8192
#define LOG_TEXT_MAX 992

size_t log_format_prefix(const log_record_info *info, bool syslog, bool time, char *buf);
size_t log_format_text(log_record_buf *r, bool syslog, bool time);
size_t log_plain_size(const log_record_info *info, unsigned int line_count, bool syslog, bool time);
size_t log_format_ext_header(char *buf, size_t size, const log_record_info *info);
size_t log_format_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                           const log_dev_info *dev_info);

void log_readers_wake();
void console_output_defer();
void log_pending_work();

// Code working on log state runs with interrupts off inside this context;
// a printk made there goes to a side buffer instead of recursing.
void printk_safe_context_enter();
void printk_safe_context_exit();
void printk_safe_flush();

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) do { if (0) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); } while (0)

#define printk_once(fmt, ...) ({                 \
    static bool __print_once;                    \
    bool __ret_print_once = !__print_once;       \
    if (!__print_once) {                         \
        __print_once = true;                     \
        printk(fmt, ##__VA_ARGS__);              \
    }                                            \
    unlikely(__ret_print_once); })
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
