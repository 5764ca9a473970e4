// A small io_uring library for the project's test programs: set-up, the
// three mappings, getting SQEs, submitting, taking CQEs and waiting.
#pragma once
#include "user.h"
#include <morvu/io_uring.h>

namespace uring {



// A ring is opened by setup, which fills in the offsets that locate the shared words and arrays
// inside the mappings. Requests are then built with get, which moves only a private tail, and
// submit publishes that tail and enters the kernel. Completions come back through wait, ready and
// pop, where advancing the head returns the slot to the kernel.
inline long setup(u32 entries, io_uring_params *p) { return sys(__NR_io_uring_setup, entries, p); }
inline long enter(int fd, u32 submit, u32 min, u32 flags, const void *arg = nullptr, unsigned long argsz = 0)
{
    return sys(__NR_io_uring_enter, fd, submit, min, flags, arg, argsz);
}
inline long reg(int fd, u32 op, const void *arg, u32 nr) { return sys(__NR_io_uring_register, fd, op, arg, nr); }
// mmap2 counts its offset in 4096-byte units, so 0x10000000 is passed as 0x10000.
inline long map(int fd, unsigned long len, unsigned long off)
{
    return sys(__NR_mmap2, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off >> 12);
}
// Errors are the top 4095 values of the address range: -12 becomes 0xfffffff4 and is rejected.
inline bool mapped(long addr) { return (unsigned long)addr < -4095ul; }

// One ring with its three views.
struct ring {
    int fd;
    io_uring_params p;
    volatile u8 *rb;
    io_uring_sqe *sqes;
    io_uring_cqe *cqes;
    u32 *array;
    u32 tail;

    volatile u32 &word(u32 off) { return *reinterpret_cast<volatile u32 *>(rb + off); }

    bool open(u32 entries, u32 flags = 0, u32 cq = 0, u32 idle_ms = 0)
    {
        memset(&p, 0, sizeof p);
        p.flags = flags;
        p.cq_entries = cq;
        p.sq_thread_idle = idle_ms;
        return open_with(entries);
    }

    // With the parameters already in p.
    bool open_with(u32 entries)
    {
        const long r = setup(entries, &p);
        if (r < 0)
            return false;
        fd = (int)r;
        // The index array ends the part that is needed, with 4 bytes per entry.
        const unsigned long rlen = p.sq_off.array + 4 * p.sq_entries;
        rb = reinterpret_cast<volatile u8 *>(map(fd, rlen, IORING_OFF_SQ_RING));
        sqes = reinterpret_cast<io_uring_sqe *>(map(fd, 64 * p.sq_entries, IORING_OFF_SQES));
        cqes = reinterpret_cast<io_uring_cqe *>(const_cast<u8 *>(rb) + p.cq_off.cqes);
        array = reinterpret_cast<u32 *>(const_cast<u8 *>(rb) + p.sq_off.array);
        tail = word(p.sq_off.tail);
        return mapped((long)rb) && mapped((long)sqes);
    }

    io_uring_sqe *get(u8 op, int fd_, u64 data)
    {
        // The entry count is a power of two, so the mask wraps the running tail: 9 of 8 entries
        // gives slot 1.
        const u32 idx = tail & (p.sq_entries - 1);
        io_uring_sqe *s = &sqes[idx];
        memset(s, 0, sizeof *s);
        s->opcode = op;
        s->fd = fd_;
        s->user_data = data;
        array[idx] = idx;
        tail++;
        return s;
    }

    // The release order makes the filled entries visible before the tail that announces them.
    void publish() { __atomic_store_n(reinterpret_cast<u32 *>(const_cast<u8 *>(rb) + p.sq_off.tail), tail, __ATOMIC_RELEASE); }

    long submit(u32 min = 0)
    {
        // Unsigned subtraction stays right when the counters wrap.
        const u32 n = tail - word(p.sq_off.head);
        publish();
        return enter(fd, n, min, min ? IORING_ENTER_GETEVENTS : 0);
    }

    // Waits for min CQEs at most ms milliseconds: 0, -ETIME or another error.
    long wait(u32 min, long ms)
    {
        struct {
            long long sec;
            long long nsec;
        } ts = {ms / 1000, (ms % 1000) * 1000000ll};
        // The cast through unsigned long keeps a high 32-bit address from being sign-extended.
        io_uring_getevents_arg arg = {0, 8, 0, (u64)(unsigned long)&ts};
        return enter(fd, 0, min, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof arg);
    }

    u32 ready() { return word(p.cq_off.tail) - word(p.cq_off.head); }

    // Takes the next CQE; false when there is none.
    bool pop(io_uring_cqe *out)
    {
        const u32 head = word(p.cq_off.head);
        if (head == word(p.cq_off.tail))
            return false;
        *out = cqes[head & (p.cq_entries - 1)];
        // Only after the copy, since the kernel may reuse the slot once the head moves.
        word(p.cq_off.head) = head + 1;
        return true;
    }

    void close() { sys_close(fd); }
};

} // namespace uring
