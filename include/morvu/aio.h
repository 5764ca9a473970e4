// Native asynchronous I/O: contexts with a completion ring shared with the
// process, request blocks submitted without waiting, and their events.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>

struct mm_struct;
struct kiocb;
struct vm_area_struct;

// The user request block (64 bytes, big-endian like all user data).
struct iocb_record {
    u64 aio_data;
    u32 aio_rw_flags;
    u32 aio_key;
    u16 aio_lio_opcode;
    s16 aio_reqprio;
    u32 aio_fildes;
    u64 aio_buf;
    u64 aio_nbytes;
    s64 aio_offset;
    u64 aio_reserved2;
    u32 aio_flags;
    u32 aio_resfd;
};
static_assert(sizeof(iocb_record) == 64);
static_assert(__builtin_offsetof(iocb_record, aio_key) == 12 && __builtin_offsetof(iocb_record, aio_buf) == 24);

struct io_event_record {
    u64 data;
    u64 obj;
    s64 res;
    s64 res2;
};
static_assert(sizeof(io_event_record) == 32);

struct aio_ring_header {
    u32 id;
    u32 nr;
    u32 head;
    u32 tail;
    u32 magic;
    u32 compat_features;
    u32 incompat_features;
    u32 header_length;
};
static_assert(sizeof(aio_ring_header) == 32);

constexpr u16 IOCB_CMD_PREAD = 0;
constexpr u16 IOCB_CMD_PWRITE = 1;
constexpr u16 IOCB_CMD_FSYNC = 2;
constexpr u16 IOCB_CMD_FDSYNC = 3;
constexpr u16 IOCB_CMD_POLL = 5;
constexpr u16 IOCB_CMD_PREADV = 7;
constexpr u16 IOCB_CMD_PWRITEV = 8;
constexpr u32 IOCB_FLAG_RESFD = 0x1;
constexpr u32 IOCB_FLAG_IOPRIO = 0x2;
constexpr u32 AIO_RING_MAGIC = 0xa10a10a1;
constexpr unsigned AIO_EVENTS_PER_PAGE = 4096 / sizeof(io_event_record);

// fs.aio-nr and fs.aio-max-nr.
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

// The checks of one request block before anything is taken: 0 or -EINVAL.
[[nodiscard]] int aio_iocb_check(const iocb_record *iocb);
// Where event i of a ring of nr events lives: page and index in it.
inline void aio_ring_slot(unsigned i, unsigned *page, unsigned *index)
{
    *page = (i + 1) / AIO_EVENTS_PER_PAGE;
    *index = (i + 1) % AIO_EVENTS_PER_PAGE;
}
// Events waiting in a ring from head to tail, both taken modulo nr (the
// head is written by user space and may hold anything).
unsigned aio_ring_avail(unsigned head, unsigned tail, unsigned nr);
// The next run of events to copy from head (already below nr): it stops at
// the tail, at the ring's end, at a page end and at wanted; 0 when empty.
unsigned aio_ring_next_run(unsigned head, unsigned tail, unsigned nr, unsigned long wanted);

void aio_exit_mm(mm_struct *mm);
void kiocb_set_cancel_fn(kiocb *req, int (*cancel)(kiocb *));

long io_setup_syscall(unsigned nr_events, unsigned long __user *ctxp);
long io_destroy_syscall(unsigned long ctx);
long io_submit_syscall(unsigned long ctx_id, long nr, u32 __user *iocbpp);
long io_cancel_syscall(unsigned long ctx_id, iocb_record __user *iocb, io_event_record __user *result);
long io_getevents_syscall(unsigned long ctx_id, long min_nr, long nr, io_event_record __user *events,
                          const void __user *timeout);
long io_pgetevents_syscall(unsigned long ctx_id, long min_nr, long nr, io_event_record __user *events,
                           const void __user *timeout, const void __user *usig);
long io_pgetevents_time64_syscall(unsigned long ctx_id, long min_nr, long nr, io_event_record __user *events,
                                  const void __user *timeout, const void __user *usig);
