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

// The registry. All trees and header counts are under sysctl_tree_lock.
struct sysctl_table_header;
struct sysctl_dir;
struct sysctl_set;
struct sysctl_root;
struct iov_iter;
struct completion_event;

struct sysctl_node {
    rb_node node;
    sysctl_table_header *header;
};

struct sysctl_table_header {
    union {
        struct {
            const sysctl_entry *table;
            int use_count;
        };
        rcu_callback_node rcu; // once the record is dead
    };
    int ref_count;
    int reg_count;
    completion_event *unregistering;
    const sysctl_entry *caller_table;
    sysctl_root *root;
    sysctl_set *set;
    sysctl_dir *parent;
    sysctl_node *nodes;
    list_head inodes; // /proc inodes pointing here
};

struct sysctl_dir {
    sysctl_table_header header;
    rb_root entries;
};

struct sysctl_set {
    int (*is_seen)(sysctl_set *set);
    sysctl_dir top_dir;
};

struct sysctl_root {
    sysctl_set default_set;
    sysctl_set *(*lookup)(sysctl_root *root);
    void (*set_ownership)(sysctl_table_header *head, const sysctl_entry *entry, u32 *uid, u32 *gid);
    int (*permissions)(sysctl_table_header *head, const sysctl_entry *entry);
};

struct sysctl_path_part {
    const char *name;
};

extern sysctl_root sysctl_global_root;

sysctl_table_header *register_sysctl(const char *path, const sysctl_entry *table);
sysctl_table_header *register_sysctl_paths(const sysctl_path_part *path, const sysctl_entry *table);
sysctl_table_header *register_sysctl_table(const sysctl_entry *table);
// May sleep until handlers running on the table's entries return.
void unregister_sysctl_table(sysctl_table_header *header);
sysctl_table_header *sysctl_table_register_in_set(sysctl_set *set, const char *path, const sysctl_entry *table);
void sysctl_register_at_boot(const char *path, const sysctl_entry *table, const char *table_name);
void sysctl_set_init(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *));
void sysctl_set_retire(sysctl_set *set);
void sysctl_poll_notify(sysctl_poll *poll);

bool sysctl_header_use(sysctl_table_header *head);
void sysctl_header_unuse(sysctl_table_header *head);
[[nodiscard]] sysctl_table_header *sysctl_header_enter(sysctl_table_header *head);
void sysctl_header_leave(sysctl_table_header *head);
const sysctl_entry *sysctl_dir_find_entry(sysctl_dir *dir, const char *name, size_t len,
                                          sysctl_table_header **head);
[[nodiscard]] int sysctl_link_follow(sysctl_table_header **head, const sysctl_entry **entry);
[[nodiscard]] int sysctl_access_check(sysctl_table_header *head, const sysctl_entry *entry, int requested);
// Drops a reference an inode held; the record goes one grace period later.
void sysctl_header_put(sysctl_table_header *head);

// Read (write 0) or write count bytes between the iterator and the entry's
// handler through one kernel buffer of count + 1 bytes; the bytes moved or
// an error. The file layer calls it with the file's position.
[[nodiscard]] ssize_t sysctl_call_handler(sysctl_table_header *head, const sysctl_entry *entry, iov_iter *iter,
                                          loff_t *ppos, int write);

// Start-up: the base tables, and the "sysctl." boot arguments.
void sysctl_fs_init();
void sysctl_base_init();
void do_sysctl_args();
