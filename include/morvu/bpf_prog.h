// Loaded programs and what holds them: the load command, references and
// descriptors of programs, the program types' operation records, the
// attach, query and test-run commands, and link objects with their ids.
#pragma once
#include <morvu/bpf.h>
#include <morvu/err.h>

struct file;
struct file_operations;
struct seq_file;
struct idr;

// A program type's run operations; the first slot is the test runner.
struct bpf_prog_run_ops {
    int (*test_run)(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr) = nullptr;
};

// Program types 0 to 30; an empty slot cannot be loaded. Writable so that
// tests may register a type of their own.
constexpr unsigned BPF_PROG_TYPE_SLOTS = 31;
extern const bpf_prog_run_ops *bpf_prog_types[BPF_PROG_TYPE_SLOTS];
// The networking types' records.
struct bpf_verifier_operations;
extern const bpf_prog_run_ops sk_filter_prog_ops;
extern const bpf_prog_run_ops cg_skb_prog_ops;
extern const bpf_verifier_operations sk_filter_verifier_ops;
extern const bpf_verifier_operations cg_skb_verifier_ops;
// The cgroup device, sysctl and socket-option types (cgroup_progs.cpp).
extern const bpf_prog_run_ops cg_dev_prog_ops, cg_sysctl_prog_ops, cg_sockopt_prog_ops;
extern const bpf_verifier_operations cg_dev_verifier_ops, cg_sysctl_verifier_ops, cg_sockopt_verifier_ops;

// Fields of the load record.
namespace bpf_load_off {
constexpr unsigned prog_type = 0, insn_cnt = 4, insns = 8, log_level = 24, log_size = 28, log_buf = 32,
                   kern_version = 40, prog_flags = 44, prog_name = 48, prog_ifindex = 64,
                   expected_attach_type = 68, prog_btf_fd = 72, attach_btf_id = 108, attach_prog_fd = 112;
constexpr unsigned end = 116;
} // namespace bpf_load_off

// Load flags.
constexpr u32 BPF_F_STRICT_ALIGNMENT = 0x1;
constexpr u32 BPF_F_ANY_ALIGNMENT = 0x2;
constexpr u32 BPF_F_TEST_RND_HI32 = 0x4;
constexpr u32 BPF_F_TEST_STATE_FREQ = 0x8;
constexpr u32 BPF_F_SLEEPABLE = 0x10;

constexpr u32 BPF_MAXINSNS_UNPRIV = 4096;
constexpr u32 BPF_MAXINSNS_PRIV = 1000000;

// Program references and descriptors (prog_load.cpp).
long bpf_prog_load_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
void bpf_prog_inc(bpf_prog *prog);
void bpf_prog_add(bpf_prog *prog, int n);
void bpf_prog_sub(bpf_prog *prog, int n);
bpf_prog *bpf_prog_inc_not_zero(bpf_prog *prog);
// No type filter.
constexpr u32 BPF_PROG_TYPE_ANY = ~0U;
bool bpf_prog_type_ok(const bpf_prog *prog, u32 type, bool accept_dev_bound);
bpf_prog *bpf_prog_get_filtered(int fd, u32 type, bool accept_dev_bound);
bpf_prog *bpf_prog_get_type_dev(int fd, u32 type, bool accept_dev_bound);
bpf_prog *bpf_prog_get_from_fd(int fd);
bpf_prog *bpf_prog_file_check(file *f);
[[nodiscard]] int bpf_prog_install_fd(bpf_prog *prog);
void bpf_prog_print_fdinfo(seq_file *m, file *f);
extern const file_operations bpf_prog_fops;
// The program-id table (ids.cpp), locked with interrupts masked.
extern idr bpf_prog_idr;
[[nodiscard]] int bpf_prog_alloc_id(bpf_prog *prog);
void bpf_prog_free_id(bpf_prog *prog);
bpf_prog *bpf_prog_by_id(u32 id);
bpf_prog *bpf_prog_next_live(u32 *id);

// Attach types 0 to 37 and their program types (0: none).
constexpr u32 BPF_ATTACH_TYPE_MAX = 37;
extern const u8 bpf_attach_prog_type[BPF_ATTACH_TYPE_MAX + 1];
constexpr bool bpf_prog_type_is_cgroup(u32 t)
{
    return t == 8 || t == 9 || t == 13 || t == 15 || t == 18 || t == 23 || t == 25;
}

// Attach, detach, query, test run, descriptor query and map binding
// (attach.cpp).
[[nodiscard]] int bpf_prog_attach_type_check(const bpf_prog *prog, u32 attach_type);
long bpf_prog_attach_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_prog_detach_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_prog_query_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
long bpf_prog_test_run_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
long bpf_task_fd_query_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
long bpf_prog_bind_map_cmd(const bpf_cmd_attr *attr, unsigned size);

// The hook owners: control groups and network namespaces, and the
// express-data-path links of the devices.
[[nodiscard]] int cgroup_bpf_attach_cmd(const bpf_cmd_attr *attr, u32 prog_type, bpf_prog *prog);
[[nodiscard]] int cgroup_bpf_detach_cmd(const bpf_cmd_attr *attr, u32 prog_type);
[[nodiscard]] int cgroup_bpf_query_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
[[nodiscard]] int cgroup_bpf_link_create(const bpf_cmd_attr *attr, bpf_prog *prog);
[[nodiscard]] int netns_bpf_prog_attach(const bpf_cmd_attr *attr, bpf_prog *prog);
[[nodiscard]] int netns_bpf_prog_detach(const bpf_cmd_attr *attr, u32 prog_type);
[[nodiscard]] int netns_bpf_prog_query(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
[[nodiscard]] int netns_bpf_link_create(const bpf_cmd_attr *attr, bpf_prog *prog);
[[nodiscard]] int xdp_link_create(const bpf_cmd_attr *attr, bpf_prog *prog);
// The iterator layer.
struct bpf_attach_link;
[[nodiscard]] int bpf_iter_link_attach(const bpf_cmd_attr *attr, bpf_prog *prog);
[[nodiscard]] int bpf_iter_new_fd(bpf_attach_link *link);

// Links (link.cpp). Each kind embeds the record first in its own.
struct bpf_attach_link;
struct bpf_link_operations {
    void (*release)(bpf_attach_link *link) = nullptr;
    void (*dealloc)(bpf_attach_link *link) = nullptr;
    int (*detach)(bpf_attach_link *link) = nullptr;
    int (*replace_prog)(bpf_attach_link *link, bpf_prog *new_prog, bpf_prog *old_prog) = nullptr;
    void (*print_fdinfo)(const bpf_attach_link *link, seq_file *m) = nullptr;
    int (*fill_info)(const bpf_attach_link *link, bpf_cmd_attr *info) = nullptr;
};

constexpr u32 BPF_LINK_TYPE_UNSPEC = 0;
constexpr u32 BPF_LINK_TYPE_RAW_TRACEPOINT = 1;
constexpr u32 BPF_LINK_TYPE_TRACING = 2;
constexpr u32 BPF_LINK_TYPE_CGROUP = 3;
constexpr u32 BPF_LINK_TYPE_ITER = 4;
constexpr u32 BPF_LINK_TYPE_NETNS = 5;
constexpr u32 BPF_LINK_TYPE_XDP = 6;

struct bpf_attach_link {
    atomic64_t refcnt;
    u32 id;
    u32 link_type;
    const bpf_link_operations *kind_ops;
    bpf_prog *prog;
    work_item free_work;
};

struct bpf_link_pending {
    bpf_attach_link *link;
    file *link_file;
    s32 fd;
    u32 id;
};

void bpf_link_setup(bpf_attach_link *link, u32 kind, const bpf_link_operations *ops, bpf_prog *prog);
[[nodiscard]] int bpf_link_prepare(bpf_attach_link *link, bpf_link_pending *pending);
int bpf_link_publish(bpf_link_pending *pending);
void bpf_link_abort(bpf_link_pending *pending);
void bpf_link_take(bpf_attach_link *link);
void bpf_link_drop(bpf_attach_link *link);
bpf_attach_link *bpf_link_from_handle(int fd);
[[nodiscard]] int bpf_link_install_fd(bpf_attach_link *link);
void bpf_link_print_fdinfo(seq_file *m, file *f);
extern const file_operations bpf_link_fops;
// The link-id table: a prepared link is found but not yet published.
extern idr bpf_link_idr;
[[nodiscard]] int bpf_link_alloc_id(bpf_attach_link *link);
void bpf_link_publish_id(bpf_attach_link *link, u32 id);
void bpf_link_free_id(u32 id);
bpf_attach_link *bpf_link_find_id(u32 id);
bpf_attach_link *bpf_link_find_id_nonzero(u32 id);
[[nodiscard]] int bpf_tracing_attach(bpf_prog *prog, int target_fd, u32 type_id);

long bpf_link_create_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_link_update_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_link_detach_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_iter_create_cmd(const bpf_cmd_attr *attr, unsigned size);

// Object ids and information records (ids.cpp).
struct raw_spinlock_t;
long bpf_next_id_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, idr *table, raw_spinlock_t *lock);
extern raw_spinlock_t bpf_map_idr_lock, bpf_prog_idr_lock, bpf_link_idr_lock;
long bpf_prog_get_fd_by_id_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_map_get_fd_by_id_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_link_get_fd_by_id_cmd(const bpf_cmd_attr *attr, unsigned size);
long bpf_obj_get_info_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
[[nodiscard]] int bpf_prog_info_fill(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
// Record sizes of command 15.
constexpr u32 BPF_PROG_INFO_SIZE = 208, BPF_MAP_INFO_SIZE = 80, BPF_LINK_INFO_SIZE = 32, BPF_BTF_INFO_SIZE = 16;

// The "bpf" file system (inode.cpp).
enum class bpf_obj_kind : u8 { none = 0, prog = 1, map = 2, link = 3 };
long bpf_obj_pin_cmd(u32 fd, const char __user *pathname);
long bpf_obj_get_cmd(const char __user *pathname, u32 flags);
bpf_prog *bpf_prog_get_type_path(const char *name, u32 type);
void bpf_object_put(void *obj, bpf_obj_kind kind);
int bpf_fs_register();
long bpf_raw_tracepoint_open_cmd(const bpf_cmd_attr *attr, unsigned size);
