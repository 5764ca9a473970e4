// Device maps and CPU maps: the redirect targets of XDP programs. The
// XDP core calls the redirect-path functions in the receive softirq.
#pragma once
#include <net/xdp.h>
#include <morvu/bpf.h>
#include <morvu/list.h>
#include <morvu/atomic.h>
#include <morvu/spinlock.h>
#include <morvu/workqueue.h>

struct net_device;
struct skbuff;

constexpr u32 BPF_MAP_TYPE_DEVMAP = 14;
constexpr u32 BPF_MAP_TYPE_DEVMAP_HASH = 25;
constexpr u32 BPF_PROG_TYPE_XDP = 6;
constexpr u32 BPF_XDP_DEVMAP = 33; // expected attach type of entry programs
constexpr unsigned int DEV_MAP_BULK_SIZE = 16;

// The value user space sees: interface index, then on update a program
// descriptor and on lookup the program's id.
struct devmap_val {
    u32 ifindex;
    u32 prog_id;
};

// Frames for one device on this processor, sent at the end of the poll.
struct dev_bulk_queue {
    xdp_frame *q[DEV_MAP_BULK_SIZE];
    list_head flush_node;
    net_device *dev;
    net_device *dev_rx;
    unsigned int count;
};

struct bpf_dtab;
struct dtab_entry {
    net_device *dev; // holds a reference
    hlist_node index_hlist;
    bpf_dtab *dtab;
    bpf_prog *xdp_prog;
    rcu_callback_node rcu;
    unsigned int idx;
    devmap_val val;
};

struct bpf_dtab {
    bpf_map map;
    dtab_entry **netdev_map; // array kind
    list_head list;
    hlist_head *dev_index_head; // hash kind
    spinlock_t index_lock;
    unsigned int items;
    u32 n_buckets;
};

extern const bpf_map_operations dev_map_ops, dev_map_hash_ops;

dtab_entry *devmap_lookup_fast(bpf_map *map, u32 key);
dtab_entry *devmap_hash_lookup_fast(bpf_map *map, u32 key);
bool devmap_allows_program(const bpf_map *map);
[[nodiscard]] int devmap_enqueue_frame(dtab_entry *dst, xdp_buffer *xdp, net_device *dev_rx);
[[nodiscard]] int xdp_enqueue_to_device(net_device *dev, xdp_buffer *xdp, net_device *dev_rx);
// Generic XDP: the packet leaves by the entry's device.
[[nodiscard]] int devmap_generic_redirect(dtab_entry *dst, skbuff *skb, bpf_prog *prog);
void devmap_flush_pending();
int devmap_init();

// ---- CPU maps ----
constexpr u32 BPF_MAP_TYPE_CPUMAP = 16;
constexpr u32 BPF_XDP_CPUMAP = 35;
constexpr unsigned int CPU_MAP_BULK_SIZE = 8;
constexpr u32 CPU_MAP_RING_MAX = 16384;

struct cpumap_val {
    u32 qsize;
    u32 prog_id;
};

// One producer lock, one consumer (the entry's thread); an empty slot is
// null, and the consumer clears slots in batches.
struct frame_ring {
    u32 producer;
    u32 consumer_head;
    u32 consumer_tail;
    u32 batch;
    u32 size;
    spinlock_t producer_lock;
    xdp_frame **queue;
};

struct cpu_map_entry;
struct cpu_bulk_queue {
    xdp_frame *q[CPU_MAP_BULK_SIZE];
    list_head flush_node;
    cpu_map_entry *obj;
    unsigned int count;
};

struct task_struct;
struct bpf_cpu_map;
struct cpu_map_entry {
    u32 cpu;
    int map_id;
    cpu_bulk_queue *bulkq; // one per processor
    bpf_cpu_map *cmap;
    frame_ring *queue;
    task_struct *kthread;
    cpumap_val value;
    bpf_prog *prog;
    atomic_t refcnt; // the map slot and the thread
    rcu_callback_node rcu;
    work_item kthread_stop_wq;
};

struct bpf_cpu_map {
    bpf_map map;
    cpu_map_entry **cpu_map;
};

extern const bpf_map_operations cpu_map_ops;

cpu_map_entry *cpumap_lookup_fast(bpf_map *map, u32 key);
bool cpumap_allows_program(const bpf_map *map);
[[nodiscard]] int cpumap_enqueue_frame(cpu_map_entry *rcpu, xdp_buffer *xdp, net_device *dev_rx);
void cpumap_flush_pending();
int cpumap_init();

// Turns a receive buffer into a frame in its own headroom (a zero-copy
// buffer into a fresh page); none when the buffer lacks the room.
xdp_frame *xdp_convert_buff_to_frame(xdp_buffer *xdp);

// Of the XDP core.
// Warns of the first action a caller cannot carry out, only of that one.
void bpf_warn_invalid_xdp_action(u32 act);
extern bool xdp_invalid_action_warned;
void xdp_redirect_map_forget(bpf_map *map);
