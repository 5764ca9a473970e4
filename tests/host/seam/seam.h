// Test-side controls of the host stand-ins.
#pragma once
#include <morvu/types.h>

void seam_log_append(const char *s, size_t n);
const char *seam_log();
void seam_log_clear();

// Allocation failure injection: the next n allocations succeed, then all
// fail; -1 turns it off.
void seam_fail_allocations_after(long n);
// Allocations larger than this many bytes fail; 0 turns it off.
void seam_fail_allocations_above(size_t size);
// While set, kmalloc serves from this arena (crypto tests put it over the
// page fixture so that kmalloc'd memory can sit in scatterlists).
struct seam_slab_arena {
    void *(*alloc)(size_t size);
    bool (*release)(const void *p); // false: not the arena's
    size_t (*size)(const void *p);  // 0: not the arena's
};
extern seam_slab_arena *seam_slab_arena_hook;
long seam_live_objects();
// Calls of kmem_cache_free_bulk so far.
extern int seam_bulk_frees;

// The tick counter: its low word set (the high one kept), or advanced.
void seam_jiffies_set(u32 value);
void seam_jiffies_advance(u32 ticks);

// Level of the newest record since the last seam_log_clear(), -1 if none.
int seam_log_last_level();

// Taint flags set so far, cleared for a test of its own.
void seam_taint_clear();

// ioremap: the last request, the mappings not yet undone, and a failure of
// the next request.
extern phys_addr_t seam_ioremap_addr;
extern unsigned long seam_ioremap_size;
extern int seam_ioremap_live;
extern int seam_ioport_live;
void seam_ioremap_fail_next();

// Sets what the monotonic clock reads (nanoseconds) in a process whose
// timekeeping never started (the time code's own tests start it in a child).
void seam_ktime_set(long long ns);

// A quiescent state followed by the RCU softirq: every callback queued so
// far runs (seam_rcu.cpp).
void seam_rcu_quiescent();

// The DMA layer's platform mask hook: the last mask and the call count.
extern u64 seam_dma_arch_mask;
extern int seam_dma_arch_calls;

// The device-layer fakes of the packet-buffer code (seam_net.cpp): device
// checksum faults reported, buffers handed to the interrupt-context free
// (chained through next, for the test to free), destination releases.
struct skbuff;
extern int seam_rx_csum_faults;
extern int seam_dst_releases;
// Set: dst_release does what the kernel does instead of only counting.
extern bool seam_dst_real_release;
// The locked-sock sends: every byte taken, in order, and per call at most
// seam_send_chunk bytes (0: all) until seam_send_room runs out, then
// seam_send_error. The calls are counted by kind.
extern unsigned char seam_sent[8192];
extern size_t seam_sent_len;
extern size_t seam_send_chunk, seam_send_room;
extern int seam_send_error, seam_sendmsg_calls, seam_sendpage_calls;
// Pieces a splice queued, in order, while seam_pipe_room slots last.
struct seam_pipe_piece {
    struct page *page;
    u32 offset, len;
    const struct pipe_buf_ops *ops;
};
extern seam_pipe_piece seam_pipe[64];
extern unsigned int seam_pipe_len, seam_pipe_room;
// User-page attachment: each call takes at most seam_zc_take bytes of the
// iterator as one fresh page fragment, then returns seam_zc_result.
extern size_t seam_zc_take;
extern int seam_zc_result;
// Host socket files: a file with these operations carries its socket in
// private_data, as sock_from_file reads it; its last close calls
// seam_socket_file_release (when set) with that socket.
extern const struct file_operations seam_socket_file_ops;
extern void (*seam_socket_file_release)(struct socket *so);
