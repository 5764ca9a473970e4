// BPF iterators: targets that walk kernel objects, iterator links, and the
// instances user space reads, with the program run once per object.
#pragma once
#include <morvu/bpf_prog.h>
#include <morvu/list.h>
#include <morvu/seq_file.h>

struct bpf_map;
struct inode;
struct file;

// The user's link parameters.
struct bpf_iter_params {
    u32 map_fd;
};
static_assert(sizeof(bpf_iter_params) == 4);

// What a target's attach hook leaves in the link.
struct bpf_iter_aux {
    bpf_map *map;
};

struct bpf_iter_seq_desc {
    const seq_ops *ops;
    int (*init_private)(void *priv, bpf_iter_aux *aux);
    void (*fini_private)(void *priv);
    u32 priv_size;
};

struct bpf_iter_ctx_arg {
    u32 offset;
    u32 reg_type;
    u32 btf_id;
};

struct bpf_iter_target_reg {
    const char *target_name;
    int (*link_attach_hook)(bpf_prog *prog, const bpf_iter_params *params, bpf_iter_aux *aux);
    void (*link_detach_hook)(bpf_iter_aux *aux);
    void (*fdinfo_hook)(const bpf_iter_aux *aux, seq_file *m);
    int (*link_info_hook)(const bpf_iter_aux *aux, bpf_cmd_attr *info);
    u32 ctx_arg_cnt;
    bpf_iter_ctx_arg ctx_arg_desc[2];
    const bpf_iter_seq_desc *seq_desc;
};

struct bpf_iter_target {
    list_head node;
    const bpf_iter_target_reg *reg;
    u32 cached_type_id;
};

// Handed to the program inside its context, in the first 8-byte slot.
struct bpf_iter_meta_rec {
    union {
        seq_file *seq;
        u64 seq_slot;
    };
    u64 instance_id;
    u64 seq_num;
};

// An 8-byte slot holding a pointer in its first four bytes.
union bpf_iter_slot {
    void *ptr;
    u64 word;
};

constexpr u32 BPF_ITER_BUF_SIZE = 32768;
constexpr u32 BPF_ITER_MAX_OBJECTS = 1000000;

[[nodiscard]] int bpf_iter_target_register(const bpf_iter_target_reg *reg);
void bpf_iter_target_unregister(const bpf_iter_target_reg *reg);
bool bpf_iter_prog_target_check(bpf_prog *prog);
bool bpf_link_kind_is_iter(const bpf_attach_link *link);
int bpf_iter_file_open(inode *in, file *f);
int bpf_iter_file_release(inode *in, file *f);
ssize_t bpf_seq_read(file *f, char *ubuf, size_t size, loff_t *ppos);
bpf_prog *bpf_iter_current_prog(bpf_iter_meta_rec *meta, bool in_stop);
[[nodiscard]] int bpf_iter_prog_run(bpf_prog *prog, void *ctx);
extern const file_operations bpf_iter_file_ops;

// A map type's element walk runs the "bpf_map_elem" program through this,
// with {meta, map, key, value}; the final call has null key and value.
int bpf_iter_map_elem_run(seq_file *seq, bpf_map *map, void *key, void *value, bool in_stop);

// The built-in targets' start-up calls.
int iter_targets_map_init();
int iter_targets_task_init();
int iter_targets_prog_init();
