// The set of XDP programs attached to any device, kept for a generated
// direct-call image; with no generator here XDP calls programs indirectly.
#pragma once
#include <morvu/bpf.h>
#include <morvu/mutex.h>
#include <morvu/refcount.h>

constexpr u32 BPF_DISPATCHER_MAX = 48;
constexpr u32 BPF_DISPATCHER_HALF = 2048;

struct bpf_dispatcher_prog {
    bpf_prog *prog;
    refcount_t users;
};

struct bpf_dispatcher {
    sleep_mutex lock;
    void *func;
    bpf_dispatcher_prog progs[BPF_DISPATCHER_MAX];
    int num_progs;
    void *image;
    u32 image_off;
    bpf_image_sym ksym;
};

void bpf_dispatcher_update(bpf_dispatcher *d, bpf_prog *from, bpf_prog *to);
[[nodiscard]] int dispatcher_image_prepare(bpf_dispatcher *d, void *image);
[[nodiscard]] int dispatcher_arch_generate(void *image, const u64 *addrs, int count);

// Executable pages and their symbols (trampoline.cpp).
void *bpf_exec_page_alloc();
void bpf_exec_page_free(void *page);
void bpf_image_symbol_set(void *page, bpf_image_sym *sym);
