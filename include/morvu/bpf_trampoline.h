// Per-target records through which entry, exit and modify-return programs
// attach to a function, and extensions replace one. This processor has no
// image generator and no text patcher, so every attachment is undone and
// answers -ENOTSUPP; the records still keep their counts exactly.
#pragma once
#include <morvu/bpf.h>
#include <morvu/btf_services.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/percpu_refcount.h>
#include <morvu/refcount.h>
#include <morvu/workqueue.h>

struct bpf_attach_target;

constexpr u32 BPF_TRAMP_TABLE_BITS = 10;
constexpr u32 BPF_TRAMP_TABLE_SIZE = 1u << BPF_TRAMP_TABLE_BITS;
constexpr u32 BPF_MAX_TRAMP_PROGS = 40;

// Program kinds, in the order of the trampoline's lists; extensions have
// no list.
enum : int { BPF_TRAMP_FENTRY, BPF_TRAMP_FEXIT, BPF_TRAMP_MODIFY_RETURN, BPF_TRAMP_MAX, BPF_TRAMP_REPLACE };

// Flags handed to the generator.
constexpr u32 BPF_TRAMP_F_RESTORE_REGS = 1;
constexpr u32 BPF_TRAMP_F_CALL_ORIG = 2;
constexpr u32 BPF_TRAMP_F_SKIP_FRAME = 4;
constexpr u32 BPF_TRAMP_F_RET_FENTRY_RET = 16;

// Patch kinds of the text patcher.
constexpr int BPF_MOD_CALL = 0, BPF_MOD_JUMP = 1;

struct bpf_trampoline_image {
    void *image;
    bpf_image_sym ksym;
    percpu_ref pcref;
    void *ip_after_call;
    void *ip_epilogue;
    union {
        rcu_callback_node rcu;
        work_item work;
    };
};

struct bpf_trampoline_record {
    hlist_node hlist;
    sleep_mutex mutex;
    refcount_t refcnt;
    u64 key;
    struct {
        btf_call_model model;
        void *addr;
        bool ftrace_managed;
    } func;
    bpf_prog *extension_prog;
    hlist_head progs_hlist[BPF_TRAMP_MAX];
    int progs_cnt[BPF_TRAMP_MAX];
    bpf_trampoline_image *cur_image;
    u64 selector;
};

struct bpf_tramp_progs {
    bpf_prog *progs[BPF_MAX_TRAMP_PROGS];
    int nr_progs;
};

bpf_trampoline_record *bpf_trampoline_get(u64 key, const bpf_attach_target *tgt);
void bpf_trampoline_put(bpf_trampoline_record *tr);
// The record of a key, without a reference; for tests and inspection.
bpf_trampoline_record *bpf_trampoline_lookup(u64 key);
[[nodiscard]] int bpf_trampoline_link_prog(bpf_prog *prog, bpf_trampoline_record *tr);
[[nodiscard]] int bpf_trampoline_unlink_prog(bpf_prog *prog, bpf_trampoline_record *tr);
u32 bpf_trampoline_bucket(u64 key);
int bpf_trampoline_kind(const bpf_prog *prog);
// Key of a target: the target program's id above the type id, or the
// type id alone for a kernel function.
inline u64 bpf_trampoline_key(u32 prog_id, u32 btf_id) { return (u64)prog_id << 32 | btf_id; }

[[nodiscard]] int bpf_trampoline_image_alloc(u64 key, u32 idx, bpf_trampoline_image **out);
void bpf_trampoline_image_put(bpf_trampoline_image *im);

// The architecture's generator: negative error or the bytes written.
[[nodiscard]] int bpf_arch_trampoline_generate(bpf_trampoline_image *im, void *image, void *image_end,
                                               const btf_call_model *m, u32 flags, bpf_tramp_progs *tprogs,
                                               void *orig_call);
[[nodiscard]] int bpf_trampoline_startup();
