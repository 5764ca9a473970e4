// Sysctl entries, their value handlers and the registry of /proc/sys.
// A handler gets a kernel buffer: the text written (NUL-terminated by the
// registry) or room to fill; *lenp is the length in and the bytes used or
// produced out; *ppos is the file position, moved by the handler.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/wait.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/rcupdate.h>

struct sysctl_entry;
struct sysctl_poll;
struct completion;
struct static_key;

using sysctl_handler = int (*)(const sysctl_entry *entry, int write, void *buffer, size_t *lenp,
                               loff_t *ppos);

// A table is an array of these ended by one whose name is null.
struct sysctl_entry {
    const char *name;
    void *data;
    int maxlen;
    unsigned short mode;
    const sysctl_entry *child_table;
    sysctl_handler proc_handler;
    sysctl_poll *poll_record;
    void *handler_arg1; // the bounded handlers' minimum
    void *handler_arg2; // and maximum
};

struct sysctl_poll {
    atomic_t event;
    wait_queue wait;
};

// Limits the bounded handlers point at.
enum : unsigned int {
    SYSCTL_VAL_NEG_ONE,
    SYSCTL_VAL_ZERO,
    SYSCTL_VAL_ONE,
    SYSCTL_VAL_TWO,
    SYSCTL_VAL_FOUR,
    SYSCTL_VAL_ONE_HUNDRED,
    SYSCTL_VAL_TWO_HUNDRED,
    SYSCTL_VAL_ONE_THOUSAND,
    SYSCTL_VAL_THREE_THOUSAND,
    SYSCTL_VAL_INT_MAX,
    SYSCTL_VALS_COUNT
};
extern const int sysctl_vals[SYSCTL_VALS_COUNT];
#define SYSCTL_LIMIT(which) (const_cast<int *>(&sysctl_vals[SYSCTL_VAL_##which]))
#define SYSCTL_ZERO SYSCTL_LIMIT(ZERO)
#define SYSCTL_ONE SYSCTL_LIMIT(ONE)
#define SYSCTL_TWO SYSCTL_LIMIT(TWO)
#define SYSCTL_INT_MAX SYSCTL_LIMIT(INT_MAX)

// 1 strict, 0 warn, -1 legacy: what a write at a non-zero position does.
extern int sysctl_writes_strict;

[[nodiscard]] int proc_dostring(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int proc_dointvec(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int proc_dointvec_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int proc_dointvec_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int proc_dointvec_userhz_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                               loff_t *ppos);
[[nodiscard]] int proc_dointvec_ms_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                           loff_t *ppos);
[[nodiscard]] int proc_dobool(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int proc_douintvec(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int proc_douintvec_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int proc_dou8vec_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int proc_doulongvec_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                         loff_t *ppos);
[[nodiscard]] int proc_doulongvec_ms_jiffies_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                                    loff_t *ppos);
// The data is the bitmap itself and maxlen its number of bits.
[[nodiscard]] int proc_do_large_bitmap(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                       loff_t *ppos);

// Handlers of single kernel settings.
[[nodiscard]] int sysctl_core_pattern_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                              loff_t *ppos);
[[nodiscard]] int sysctl_suid_dumpable_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                               loff_t *ppos);
[[nodiscard]] int sysctl_taint_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int sysctl_sysrq_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int sysctl_cad_pid_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int sysctl_int_minmax_sysadmin(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                             loff_t *ppos);
[[nodiscard]] int sysctl_bpf_unpriv_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                            loff_t *ppos);
[[nodiscard]] int sysctl_bpf_stats_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                           loff_t *ppos);
// The data is a static_key.
[[nodiscard]] int sysctl_static_key_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                            loff_t *ppos);
[[nodiscard]] int sysctl_pipe_max_size_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp,
                                               loff_t *ppos);

// Whether the handler is one of the standard ones whose data and maxlen the
// registry checks.
bool sysctl_is_standard_handler(sysctl_handler h);

// Settings owned here.
extern char core_pattern[128];
extern int suid_dumpable;
