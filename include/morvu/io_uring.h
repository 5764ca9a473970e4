// io_uring: submission and completion rings shared with a program. The user
// records, the ring layout and the rules that need no machine (sizes,
// offsets, ring arithmetic, SQE checks, the drain rule, the overflow list).
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/uaccess.h>

struct file;

struct io_sqring_offsets {
    u32 head;
    u32 tail;
    u32 ring_mask;
    u32 ring_entries;
    u32 flags;
    u32 dropped;
    u32 array;
    u32 resv1;
    u64 resv2;
};
static_assert(sizeof(io_sqring_offsets) == 40);

struct io_cqring_offsets {
    u32 head;
    u32 tail;
    u32 ring_mask;
    u32 ring_entries;
    u32 overflow;
    u32 cqes;
    u32 flags;
    u32 resv1;
    u64 resv2;
};
static_assert(sizeof(io_cqring_offsets) == 40);

struct io_uring_params {
    u32 sq_entries;
    u32 cq_entries;
    u32 flags;
    u32 sq_thread_cpu;
    u32 sq_thread_idle;
    u32 features;
    u32 wq_fd;
    u32 resv[3];
    io_sqring_offsets sq_off;
    io_cqring_offsets cq_off;
};
static_assert(sizeof(io_uring_params) == 120);
static_assert(__builtin_offsetof(io_uring_params, sq_off) == 40 && __builtin_offsetof(io_uring_params, cq_off) == 80);

struct io_uring_sqe {
    u8 opcode;
    u8 flags;
    u16 ioprio;
    s32 fd;
    u64 off; // or addr2
    u64 addr; // or the splice input offset
    u32 len;
    u32 op_flags; // the per-opcode flags word
    u64 user_data;
    u16 buf_index; // or the buffer group
    u16 personality;
    s32 file_index; // or splice_fd_in
    u64 pad[2];
};
static_assert(sizeof(io_uring_sqe) == 64);
static_assert(__builtin_offsetof(io_uring_sqe, op_flags) == 28 && __builtin_offsetof(io_uring_sqe, user_data) == 32 &&
              __builtin_offsetof(io_uring_sqe, file_index) == 44);

struct io_uring_cqe {
    u64 user_data;
    s32 res;
    u32 flags;
};
static_assert(sizeof(io_uring_cqe) == 16);

struct io_uring_getevents_arg {
    u64 sigmask;
    u32 sigmask_sz;
    u32 pad;
    u64 ts;
};
static_assert(sizeof(io_uring_getevents_arg) == 24);

// Set-up flags.
constexpr u32 IORING_SETUP_IOPOLL = 0x1;
constexpr u32 IORING_SETUP_SQPOLL = 0x2;
constexpr u32 IORING_SETUP_SQ_AFF = 0x4;
constexpr u32 IORING_SETUP_CQSIZE = 0x8;
constexpr u32 IORING_SETUP_CLAMP = 0x10;
constexpr u32 IORING_SETUP_ATTACH_WQ = 0x20;
constexpr u32 IORING_SETUP_R_DISABLED = 0x40;
constexpr u32 IORING_SETUP_ALL = 0x7f;
constexpr u32 IORING_FEATURES = 0x7ff;

constexpr u32 IORING_MAX_ENTRIES = 32768;
constexpr u32 IORING_MAX_CQ_ENTRIES = 2 * IORING_MAX_ENTRIES;

// mmap offsets of the ring file.
constexpr u64 IORING_OFF_SQ_RING = 0;
constexpr u64 IORING_OFF_CQ_RING = 0x8000000;
constexpr u64 IORING_OFF_SQES = 0x10000000;

// Fields of the ring block.
constexpr u32 IORING_RB_SQ_HEAD = 0;
constexpr u32 IORING_RB_SQ_TAIL = 4;
constexpr u32 IORING_RB_CQ_HEAD = 8;
constexpr u32 IORING_RB_CQ_TAIL = 12;
constexpr u32 IORING_RB_SQ_MASK = 16;
constexpr u32 IORING_RB_CQ_MASK = 20;
constexpr u32 IORING_RB_SQ_ENTRIES = 24;
constexpr u32 IORING_RB_CQ_ENTRIES = 28;
constexpr u32 IORING_RB_SQ_DROPPED = 32;
constexpr u32 IORING_RB_SQ_FLAGS = 36;
constexpr u32 IORING_RB_CQ_FLAGS = 40;
constexpr u32 IORING_RB_CQ_OVERFLOW = 44;
constexpr u32 IORING_RB_CQES = 48;

constexpr u32 IORING_SQ_NEED_WAKEUP = 0x1;
constexpr u32 IORING_SQ_CQ_OVERFLOW = 0x2;
constexpr u32 IORING_CQ_EVENTFD_DISABLED = 0x1;

// SQE flags.
constexpr u8 IOSQE_FIXED_FILE = 0x1;
constexpr u8 IOSQE_IO_DRAIN = 0x2;
constexpr u8 IOSQE_IO_LINK = 0x4;
constexpr u8 IOSQE_IO_HARDLINK = 0x8;
constexpr u8 IOSQE_ASYNC = 0x10;
constexpr u8 IOSQE_BUFFER_SELECT = 0x20;
constexpr u8 IOSQE_VALID = 0x3f;

// CQE flags.
constexpr u32 IORING_CQE_F_BUFFER = 0x1;
constexpr u32 IORING_CQE_F_MORE = 0x2;
constexpr u32 IORING_CQE_BUFFER_SHIFT = 16;

// Enter flags.
constexpr u32 IORING_ENTER_GETEVENTS = 0x1;
constexpr u32 IORING_ENTER_SQ_WAKEUP = 0x2;
constexpr u32 IORING_ENTER_SQ_WAIT = 0x4;
constexpr u32 IORING_ENTER_EXT_ARG = 0x8;
constexpr u32 IORING_ENTER_ALL = 0xf;

enum : u8 {
    IORING_OP_NOP,
    IORING_OP_READV,
    IORING_OP_WRITEV,
    IORING_OP_FSYNC,
    IORING_OP_READ_FIXED,
    IORING_OP_WRITE_FIXED,
    IORING_OP_POLL_ADD,
    IORING_OP_POLL_REMOVE,
    IORING_OP_SYNC_FILE_RANGE,
    IORING_OP_SENDMSG,
    IORING_OP_RECVMSG,
    IORING_OP_TIMEOUT,
    IORING_OP_TIMEOUT_REMOVE,
    IORING_OP_ACCEPT,
    IORING_OP_ASYNC_CANCEL,
    IORING_OP_LINK_TIMEOUT,
    IORING_OP_CONNECT,
    IORING_OP_FALLOCATE,
    IORING_OP_OPENAT,
    IORING_OP_CLOSE,
    IORING_OP_FILES_UPDATE,
    IORING_OP_STATX,
    IORING_OP_READ,
    IORING_OP_WRITE,
    IORING_OP_FADVISE,
    IORING_OP_MADVISE,
    IORING_OP_SEND,
    IORING_OP_RECV,
    IORING_OP_OPENAT2,
    IORING_OP_EPOLL_CTL,
    IORING_OP_SPLICE,
    IORING_OP_PROVIDE_BUFFERS,
    IORING_OP_REMOVE_BUFFERS,
    IORING_OP_TEE,
    IORING_OP_SHUTDOWN,
    IORING_OP_RENAMEAT,
    IORING_OP_UNLINKAT,
    IORING_OP_LAST,
};
static_assert(IORING_OP_LAST == 37);

// Opcode properties: one word per opcode, the async-data size in the low half.
using io_uring_opcode_def = u32;
constexpr u32 IO_OP_NEEDS_FILE = 0x80000000;
constexpr u32 IO_OP_HASH_REG = 0x40000000;
constexpr u32 IO_OP_UNBOUND_NONREG = 0x20000000;
constexpr u32 IO_OP_NOT_SUPPORTED = 0x10000000;
constexpr u32 IO_OP_POLLIN = 0x08000000;
constexpr u32 IO_OP_POLLOUT = 0x04000000;
constexpr u32 IO_OP_BUFFER_SELECT = 0x02000000;
constexpr u32 IO_OP_NEEDS_ASYNC_SETUP = 0x01000000;
constexpr u32 IO_OP_PLUG = 0x00800000;
extern const io_uring_opcode_def io_uring_opcode_table[IORING_OP_LAST];
inline bool io_op_has(u8 op, u32 bit) { return op < IORING_OP_LAST && (io_uring_opcode_table[op] & bit); }
inline u32 io_op_async_size(u8 op) { return op < IORING_OP_LAST ? (io_uring_opcode_table[op] & 0xffff) : 0; }

// Set-up arithmetic. Fills sq_entries and cq_entries (flags already
// checked): 0 or -EINVAL.
[[nodiscard]] int io_uring_size_rings(u32 entries, io_uring_params *p);
void io_uring_fill_offsets(io_uring_params *p);
// The ring block's size (CQEs then the SQ index array): 0 or -EOVERFLOW.
[[nodiscard]] int io_uring_ring_bytes(u32 sq_entries, u32 cq_entries, size_t *size);
[[nodiscard]] int io_uring_sqes_bytes(u32 sq_entries, size_t *size);
// Which region an mmap offset selects: 0 ring block, 1 SQE array, -EINVAL.
int io_uring_mmap_region(u64 offset);

// Ring arithmetic over free-running counters.
inline u32 io_sq_ready(u32 tail, u32 cached_head) { return tail - cached_head; }
inline bool io_sq_full(u32 tail, u32 head, u32 entries) { return tail - head >= entries; }
inline bool io_cq_full(u32 cached_tail, u32 head, u32 entries) { return cached_tail - head >= entries; }

// The preparation checks every opcode makes of the SQE alone: request flags
// (already the SQE's flags), and whether the ring busy-polls. 0 or the error.
[[nodiscard]] int io_sqe_check(const io_uring_sqe *sqe, u32 setup_flags);
// The common request check at initialisation: invalid flag bits, opcode
// range and buffer-select support.
[[nodiscard]] int io_sqe_init_check(const io_uring_sqe *sqe);

// Drain: a request may run when every earlier request has posted.
inline bool io_drain_ready(u32 seq, u32 cq_extra, u32 cached_cq_tail) { return seq + cq_extra == cached_cq_tail; }

// One CQE waiting for room in a full CQ.
struct io_overflow_cqe {
    list_head list;
    io_uring_cqe cqe;
};

// The CQ as the fill and flush rules see it.
struct io_cq_view {
    u8 *block;          // the ring block
    u32 entries;        // cq_entries
    u32 *cached_tail;   // the kernel's produce counter
    list_head *overflow;
    int *cq_extra;
    bool *overflow_pending;
};

// Writes the CQE in the next slot: false when the CQ is full.
bool io_cq_write(const io_cq_view *v, const io_uring_cqe *cqe);
// Full CQ: appends the record (or, without one, counts the CQE as lost).
void io_cq_overflow(const io_cq_view *v, io_overflow_cqe *ocqe, const io_uring_cqe *cqe);
// Moves waiting CQEs into free slots, in order; forced, those without room
// are lost. Freed records go to free_fn. Returns how many moved or were lost
// and leaves *empty telling whether the list is now empty.
unsigned io_cq_flush_overflow(const io_cq_view *v, bool force, void (*free_fn)(io_overflow_cqe *), bool *empty);

inline u32 io_rb_read(const u8 *block, u32 off) { return __atomic_load_n(reinterpret_cast<const u32 *>(block + off), __ATOMIC_ACQUIRE); }
inline void io_rb_write(u8 *block, u32 off, u32 v) { __atomic_store_n(reinterpret_cast<u32 *>(block + off), v, __ATOMIC_RELEASE); }

// For the files of other subsystems: whether a file is a ring.
bool io_uring_file_is_ring(const file *f);
void io_uring_cancel_on_exit(bool cancel_all);

// The system calls.
long io_uring_setup_syscall(u32 entries, io_uring_params __user *params);
long io_uring_enter_syscall(unsigned fd, u32 to_submit, u32 min_complete, u32 flags, const void __user *argp,
                            size_t argsz);
