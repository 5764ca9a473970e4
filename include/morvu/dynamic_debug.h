// Dynamic debug: debug print sites that can be switched on and off at run
// time with queries ("module foo +p"), grouped in one table per module.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/compiler.h>

#ifndef __user
#define __user
#endif

struct seq_buf;
struct device;
struct net_device;

// One debug site. Separately built modules place arrays of these in their
// debug-site section, so the layout is fixed: the last word holds the line
// (bits 31-14) and the flags (bits 13-6).
struct alignas(8) dyndbg_site {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    u32 line_flags;
    u32 pad;
};
static_assert(sizeof(void *) != 4 || sizeof(dyndbg_site) == 24, "debug-site record is 24 bytes");

#define DYNDBG_PRINT 0x01u
#define DYNDBG_MODNAME 0x02u
#define DYNDBG_FUNCNAME 0x04u
#define DYNDBG_LINENO 0x08u
#define DYNDBG_TID 0x10u

constexpr u32 dyndbg_line_flags(unsigned int line, unsigned int flags)
{
    return (line & 0x3ffffu) << 14 | (flags & 0xffu) << 6;
}
inline unsigned int dyndbg_site_line(const dyndbg_site *s) { return s->line_flags >> 14; }
inline unsigned int dyndbg_site_flags(const dyndbg_site *s) { return (s->line_flags >> 6) & 0xffu; }

struct dyndbg_table {
    list_head link;
    const char *mod_name; // compared by identity on removal
    unsigned int num_sites;
    dyndbg_site *sites;
};

struct dyndbg_query {
    const char *filename;
    const char *module;
    const char *function;
    const char *format;
    unsigned int first_lineno;
    unsigned int last_lineno;
};

// "dynamic_debug.verbose": 1 adds informational messages, 2 per-site changes.
extern int dyndbg_verbose;

[[nodiscard]] int dynamic_debug_add_module(dyndbg_site *sites, unsigned int n, const char *modname);
int dynamic_debug_forget_module(const char *modname);
int dyndbg_module_param(char *param, char *val, const char *modname);
// Executes the queries of text (changed in place); the matches, or the
// error of the last failing query.
int dynamic_debug_exec_queries(char *text, const char *modname);

// The "control" file: a write executes queries; the listing holds the table
// lock for the whole pass.
long dyndbg_control_write(const char __user *ubuf, size_t len, loff_t *offp);
void dyndbg_control_show(seq_buf *s);

// Start-up: the boot option "ddebug_query=" and the built-in site table.
int ddebug_setup_query(char *str);
int ddebug_start();
extern bool ddebug_init_success;

// Print back ends of a site whose print flag is set: plain, through the
// device print path, and through the network-device print path.
__printf(2, 3) void __dynamic_pr_debug(dyndbg_site *site, const char *fmt, ...);
__printf(3, 4) void __dynamic_dev_dbg(dyndbg_site *site, const device *dev, const char *fmt, ...);
__printf(3, 4) void __dynamic_netdev_dbg(dyndbg_site *site, const net_device *dev, const char *fmt, ...);
// The prefix chosen by the site's flags: at most 63 characters.
char *dynamic_emit_prefix(const dyndbg_site *site, char *buf);

// A debug call site. Module code (built with MORVU_MODULE_NAME) gets a site
// of its own in the module's "__dyndbg" section, which the loader registers,
// and prints only while the site's print flag is set. The image keeps no
// sites: there the call is only checked and compiled away.
#ifdef MORVU_MODULE_NAME
#define __dynamic_site_call(backend, obj, fmt, ...)                                                        \
    do {                                                                                                   \
        __attribute__((used, section("__dyndbg"))) static dyndbg_site __dd_site = {                        \
            MORVU_MODULE_NAME, __func__, __FILE__, fmt, dyndbg_line_flags(__LINE__, 0), 0};                \
        if (dyndbg_site_flags(&__dd_site) & DYNDBG_PRINT)                                                  \
            backend(&__dd_site, obj, fmt, ##__VA_ARGS__);                                                  \
    } while (0)
#else
#define __dynamic_site_call(backend, obj, fmt, ...)                                                        \
    do {                                                                                                   \
        if (0)                                                                                             \
            backend(nullptr, obj, fmt, ##__VA_ARGS__);                                                     \
    } while (0)
#endif
#define dynamic_dev_dbg(dev, fmt, ...) __dynamic_site_call(__dynamic_dev_dbg, dev, fmt, ##__VA_ARGS__)
#define dynamic_netdev_dbg(dev, fmt, ...) __dynamic_site_call(__dynamic_netdev_dbg, dev, fmt, ##__VA_ARGS__)
