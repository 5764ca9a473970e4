// Random SQEs through the initialisation and preparation checks of every
// opcode, on plain and busy-poll rings, and random runs of completions and
// consumption through a small CQ and its overflow list: only the checks'
// errors come back, the reserved flag bits and unknown opcodes are always
// refused, and every CQE reaches the program exactly once and in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/io_uring.h>

namespace {

bool known_error(int e)
{
    return e == 0 || e == -EINVAL || e == -EBADF || e == -EOPNOTSUPP || e == -EOVERFLOW || e == -EFAULT;
}

void check_sqe(const io_uring_sqe *s)
{
    const int init = io_sqe_init_check(s);
    if (!known_error(init))
        abort();
    if (((s->flags & 0xc0) || s->opcode >= IORING_OP_LAST) && init != -EINVAL)
        abort();
    static const u32 setups[] = {0u, IORING_SETUP_IOPOLL};
    for (u32 setup : setups) {
        const int prep = io_sqe_check(s, setup);
        if (!known_error(prep) || (s->opcode >= IORING_OP_LAST && prep != -EINVAL))
            abort();
        if (prep != io_sqe_check(s, setup))
            abort();
    }
}

int lost_count;
void free_record(io_overflow_cqe *o) { free(o); }

// Each byte: post (low bit 0) or consume/flush.
void run_cq(const uint8_t *data, size_t size)
{
    alignas(8) static u8 block[48 + 16 * 4];
    memset(block, 0, sizeof block);
    u32 start;
    memcpy(&start, data, 4);
    data += 4;
    size -= 4;
    u32 cached_tail = start;
    io_rb_write(block, IORING_RB_CQ_HEAD, start);
    list_head overflow;
    INIT_LIST_HEAD(&overflow);
    int extra = 0;
    bool pending = false;
    const io_cq_view v = {block, 4, &cached_tail, &overflow, &extra, &pending};
    u64 next_post = 0, next_seen = 0;
    lost_count = 0;
    for (size_t i = 0; i < size && i < 512; i++) {
        const uint8_t op = data[i];
        if (!(op & 1)) {
            const io_uring_cqe c = {next_post++, 0, 0};
            if (!list_empty(&overflow) || !io_cq_write(&v, &c)) {
                auto *o = (op & 2) ? static_cast<io_overflow_cqe *>(malloc(sizeof(io_overflow_cqe))) : nullptr;
                io_cq_overflow(&v, o, &c);
                if (!o) {
                    // Lost: the program never sees it, and the next CQE takes its number.
                    next_post--;
                    lost_count++;
                }
            }
        } else if (op & 2) {
            const u32 h = io_rb_read(block, IORING_RB_CQ_HEAD);
            if (h != cached_tail) {
                const io_uring_cqe c = reinterpret_cast<io_uring_cqe *>(block + 48)[h & 3];
                if (c.user_data != next_seen++)
                    abort();
                io_rb_write(block, IORING_RB_CQ_HEAD, h + 1);
            }
        } else {
            bool empty;
            io_cq_flush_overflow(&v, false, free_record, &empty);
            if (empty != list_empty(&overflow) || pending == empty)
                abort();
        }
        if (cached_tail - io_rb_read(block, IORING_RB_CQ_HEAD) > 4)
            abort();
        if (pending != !list_empty(&overflow))
            abort();
    }
    bool empty;
    for (;;) {
        io_cq_flush_overflow(&v, false, free_record, &empty);
        const u32 h = io_rb_read(block, IORING_RB_CQ_HEAD);
        if (h == cached_tail)
            break;
        const io_uring_cqe c = reinterpret_cast<io_uring_cqe *>(block + 48)[h & 3];
        if (c.user_data != next_seen++)
            abort();
        io_rb_write(block, IORING_RB_CQ_HEAD, h + 1);
    }
    if (!empty || next_seen != next_post || io_rb_read(block, IORING_RB_CQ_OVERFLOW) != (u32)lost_count ||
        extra != -lost_count)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1) {
        if (size >= 5)
            run_cq(data + 1, size - 1);
        return 0;
    }
    data++;
    size--;
    for (; size >= sizeof(io_uring_sqe); data += sizeof(io_uring_sqe), size -= sizeof(io_uring_sqe)) {
        io_uring_sqe s;
        memcpy(&s, data, sizeof s);
        check_sqe(&s);
        // The same SQE with the opcode kept in range.
        s.opcode %= IORING_OP_LAST;
        check_sqe(&s);
    }
    return 0;
}
