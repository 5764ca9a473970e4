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

// The parameter record's reserved words and flags: 0 or -EINVAL.
[[nodiscard]] int io_uring_params_check(const io_uring_params *p);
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

// --- Registration records and rules ---

enum : u32 {
    IORING_REGISTER_BUFFERS,
    IORING_UNREGISTER_BUFFERS,
    IORING_REGISTER_FILES,
    IORING_UNREGISTER_FILES,
    IORING_REGISTER_EVENTFD,
    IORING_UNREGISTER_EVENTFD,
    IORING_REGISTER_FILES_UPDATE,
    IORING_REGISTER_EVENTFD_ASYNC,
    IORING_REGISTER_PROBE,
    IORING_REGISTER_PERSONALITY,
    IORING_UNREGISTER_PERSONALITY,
    IORING_REGISTER_RESTRICTIONS,
    IORING_REGISTER_ENABLE_RINGS,
    IORING_REGISTER_FILES2,
    IORING_REGISTER_FILES_UPDATE2,
    IORING_REGISTER_BUFFERS2,
    IORING_REGISTER_BUFFERS_UPDATE,
    IORING_REGISTER_IOWQ_AFF,
    IORING_UNREGISTER_IOWQ_AFF,
    IORING_REGISTER_IOWQ_MAX_WORKERS,
    IORING_REGISTER_LAST,
};

struct io_uring_files_update {
    u32 offset;
    u32 resv;
    u64 fds;
};
static_assert(sizeof(io_uring_files_update) == 16);

struct io_uring_rsrc_register {
    u32 nr;
    u32 resv;
    u64 resv2;
    u64 data;
    u64 tags;
};
static_assert(sizeof(io_uring_rsrc_register) == 32);

struct io_uring_rsrc_update2 {
    u32 offset;
    u32 resv;
    u64 data;
    u64 tags;
    u32 nr;
    u32 resv2;
};
static_assert(sizeof(io_uring_rsrc_update2) == 32);

struct io_uring_probe_op {
    u8 op;
    u8 resv;
    u16 flags;
    u32 resv2;
};
static_assert(sizeof(io_uring_probe_op) == 8);

struct io_uring_probe {
    u8 last_op;
    u8 ops_len;
    u16 resv;
    u32 resv2[3];
    io_uring_probe_op ops[];
};
static_assert(sizeof(io_uring_probe) == 16);

struct io_uring_restriction {
    u16 opcode;
    u8 op; // the register operation, SQE opcode or flag set
    u8 resv;
    u32 resv2[3];
};
static_assert(sizeof(io_uring_restriction) == 16);

constexpr u16 IORING_RESTRICTION_REGISTER_OP = 0;
constexpr u16 IORING_RESTRICTION_SQE_OP = 1;
constexpr u16 IORING_RESTRICTION_SQE_FLAGS_ALLOWED = 2;
constexpr u16 IORING_RESTRICTION_SQE_FLAGS_REQUIRED = 3;
constexpr u32 IORING_MAX_RESTRICTIONS = 61;
constexpr u32 IORING_MAX_FIXED_FILES = 32768;
constexpr u32 IORING_MAX_REG_BUFFERS = 16384;
constexpr u32 IO_PROBE_MAX_OPS = 256;
constexpr u16 IO_URING_OP_SUPPORTED = 0x1;

struct io_restriction_sets {
    u32 register_op[1];   // bit per register operation 0-19
    u32 sqe_op[2];        // bit per opcode 0-36
    u8 sqe_flags_allowed;
    u8 sqe_flags_required;
    bool registered;
};

// Fills a zeroed probe record of nr entries: 0, or -EINVAL for a record
// with a non-zero byte or nr above 256.
[[nodiscard]] int io_probe_fill(io_uring_probe *p, u32 nr);

// Whether a polled read or write whose completion came back "try again"
// (res) is issued once more: only from a regular file or a block device,
// only when the caller did not ask for no waiting, and only once, so that a
// device that always answers so cannot keep the request going for ever.
bool io_rw_should_reissue(long res, u32 mode, bool nowait, bool reissued);
// Builds the restriction sets: 0, or -EINVAL (the sets then left empty).
[[nodiscard]] int io_restrictions_parse(const io_uring_restriction *r, u32 nr, io_restriction_sets *out);
// 0, or -EACCES for an SQE the restrictions refuse.
[[nodiscard]] int io_restrictions_check_sqe(const io_restriction_sets *r, u8 opcode, u8 sqe_flags);
inline bool io_restrictions_allow_register(const io_restriction_sets *r, u32 op)
{
    return op < IORING_REGISTER_LAST && (r->register_op[0] >> op & 1);
}

// A fixed table of slots (files or buffers) with optional tags. The owner
// resolves a new value and releases an old one (with the slot's tag).
struct io_rsrc_table {
    void **slots;
    u64 *tags;
    u32 nr;
};
struct io_rsrc_ops {
    // A user value (descriptor) into an object, or an error.
    int (*resolve)(void *ctx, s32 value, void **obj);
    void (*release)(void *ctx, void *obj, u64 tag);
    void *ctx;
};
// Applies sparse updates at offset: -1 empties, -2 (files) leaves a slot.
// Returns the number of slots processed, or the first error when none was.
int io_rsrc_update(io_rsrc_table *t, const io_rsrc_ops *ops, u32 offset, const s32 *values, const u64 *tags,
                   u32 nr);
// Fills a fresh table; on error every object taken is released and the
// table left empty.
[[nodiscard]] int io_rsrc_fill(io_rsrc_table *t, const io_rsrc_ops *ops, const s32 *values, const u64 *tags, u32 nr);

// The next personality id after cursor, cyclic over 1-65535, skipping ids
// in use; 0 when every id is taken.
u32 io_personality_next(u32 cursor, bool (*in_use)(void *data, u32 id), void *data);

// For the files of other subsystems: whether a file is a ring.
bool io_uring_file_is_ring(const file *f);
void io_uring_cancel_on_exit(bool cancel_all);

// The system calls.
long io_uring_setup_syscall(u32 entries, io_uring_params __user *params);
long io_uring_register_syscall(unsigned fd, u32 op, void __user *arg, u32 nr);
long io_uring_enter_syscall(unsigned fd, u32 to_submit, u32 min_complete, u32 flags, const void __user *argp,
                            size_t argsz);
