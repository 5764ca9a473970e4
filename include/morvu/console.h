// Consoles: drivers that receive the kernel log as text.
#pragma once
#include <morvu/types.h>

// Connects the kernel log to the drivers that show it. Each driver supplies a log_console with its
// callbacks and passes it to register_console; the consoles are chained through next from
// console_drivers. Requested consoles are described separately by name, index and options, the
// same three values that a console's match callback receives.
struct tty_driver;

struct log_console {
    // Room for 15 characters and the terminating zero, the same size as the name in
    // console_cmdline_entry.
    char name[16];
    void (*write)(log_console *con, const char *text, unsigned int len);
    int (*read)(log_console *con, char *buf, unsigned int len);
    tty_driver *(*device)(log_console *con, int *index);
    void (*unblank)();
    int (*setup)(log_console *con, char *options);
    int (*exit)(log_console *con);
    int (*match)(log_console *con, char *name, int idx, char *options);
    u16 flags;
    s16 index;
    int cflag;
    u32 ispeed;
    u32 ospeed;
    void *data;
    log_console *next;
};

#define CON_PRINTBUFFER 0x1
#define CON_CONSDEV 0x2
#define CON_ENABLED 0x4
#define CON_BOOT 0x8
#define CON_ANYTIME 0x10
#define CON_BRL 0x20
#define CON_EXTENDED 0x40

#define MAX_CMDLINECONSOLES 8

struct console_cmdline_entry {
    char name[16];
    int index;
    bool user_specified;
    // Only a pointer is kept, so the text must live as long as the entry.
    char *options;
};

extern log_console *console_drivers;
extern u64 console_next_seq;
extern bool ignore_loglevel;
extern bool keep_bootcon;
extern bool console_suspend_enabled;
extern bool console_set_on_cmdline;
extern int console_msg_format;

void register_console(log_console *newcon);
[[nodiscard]] int unregister_console(log_console *con);
void console_lock();
// May fail instead of waiting, so console_unlock may follow only when the result says the lock was
// taken.
int console_trylock();
void console_unlock();
int is_console_locked();
void console_conditional_schedule();
void console_stop(log_console *con);
void console_start(log_console *con);
[[nodiscard]] int console_preferred_add(const char *name, int idx, char *options);
void consoles_unblank_all();
void console_panic_flush(int mode);
tty_driver *console_tty_driver_find(int *index);
bool console_trylock_handover();
void console_boot_start();

// Boot option handlers.
int console_option_setup(char *str);
int console_msg_format_setup(char *str);
int ignore_loglevel_setup(char *str);
int keep_bootcon_setup(char *str);
int console_suspend_disable(char *str);
