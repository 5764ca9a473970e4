// Random registration inputs through the rules that need no machine: probe
// records of random contents and counts, restriction lists, and fixed
// tables filled and updated sparsely with random descriptors and tags
// against fake objects. Only the rules' errors come back; a refused fill
// holds nothing; the live objects are exactly the occupied slots; a tag is
// posted once, for a released slot that carried it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/io_uring.h>

namespace {

struct reader {
    const uint8_t *d;
    size_t n;
    u32 u32v()
    {
        u32 v = 0;
        for (int i = 0; i < 4 && n; i++, d++, n--)
            v = v << 8 | *d;
        return v;
    }
    // Exhausted input reads as zeros, so short inputs still run to the end.
    u8 byte()
    {
        if (!n)
            return 0;
        n--;
        return *d++;
    }
};

constexpr u32 SLOTS = 64;
// Objects resolved and not yet released; an object named by two slots counts twice.
int live;
// Summed over all inputs and not reset, so tables() compares differences.
u64 posted_tags;
u8 objects[1024];

// Descriptors: multiples of 3 fail, others name a fake object.
int resolve(void *, s32 v, void **obj)
{
    // 0 counts as a multiple of 3 and is refused too.
    if (v < 0 || v % 3 == 0)
        return -EBADF;
    *obj = &objects[v % 1024];
    live++;
    return 0;
}

void release(void *, void *, u64 tag)
{
    live--;
    posted_tags += tag;
}

// -1 asks for an empty slot and -2 for a slot left as it is; half of the selector values give a
// descriptor from 0 to 199.
s32 value(reader &r)
{
    switch (r.byte() % 4) {
    case 0:
        return -1;
    case 1:
        return -2;
    default:
        return (s32)(r.byte() % 200);
    }
}

void tables(reader &r)
{
    void *slots[SLOTS] = {};
    u64 tags[SLOTS] = {};
    io_rsrc_table t = {slots, tags, (u32)(r.byte() % SLOTS) + 1};
    const io_rsrc_ops ops = {resolve, release, nullptr};
    live = 0;
    s32 vals[SLOTS];
    u64 vtags[SLOTS];
    for (u32 i = 0; i < t.nr; i++) {
        vals[i] = value(r);
        vtags[i] = r.byte() % 4 == 0 ? r.byte() : 0;
    }
    const int err = io_rsrc_fill(&t, &ops, vals, vtags, t.nr);
    if (err && err != -EBADF && err != -EINVAL)
        abort();
    // A fill is all or nothing: objects resolved before the failing entry must have been released
    // again.
    if (err) {
        for (u32 i = 0; i < t.nr; i++)
            if (slots[i])
                abort();
        if (live)
            abort();
        return;
    }
    while (r.n) {
        // off reaches 67 and nr 7, so some updates pass the end even of a full 64-slot table.
        const u32 off = r.byte() % (SLOTS + 4), nr = r.byte() % 8;
        u64 sum_expected = 0;
        s32 uv[8];
        u64 ut[8];
        for (u32 i = 0; i < nr; i++) {
            uv[i] = value(r);
            ut[i] = r.byte() % 3 == 0 ? r.byte() : 0;
        }
        const u64 before = posted_tags;
        // The tags of slots that an update will release, counted ahead.
        int processed_max = 0;
        // An update stops at its first bad entry and returns the count before it: {4, -2, 6}
        // without tags gives 2, since 4 resolves, -2 keeps its slot and 6 fails. The slots are
        // read ahead of the call because it overwrites them.
        for (u32 i = 0; i < nr && off + i < t.nr; i++) {
            // Neither value installs an object that could carry the tag, so the entry is bad.
            if ((uv[i] == -1 || uv[i] == -2) && ut[i])
                break;
            if (uv[i] == -2) {
                processed_max++;
                continue;
            }
            if (uv[i] != -1 && (uv[i] < 0 || uv[i] % 3 == 0))
                break;
            if (slots[off + i])
                sum_expected += tags[off + i];
            processed_max++;
        }
        const int ret = io_rsrc_update(&t, &ops, off, uv, ut, nr);
        // A range past the end is refused whole: with 10 slots, off 8 and nr 3 change nothing,
        // although two entries would fit.
        if (off + nr > t.nr) {
            if (ret != -EINVAL || posted_tags != before)
                abort();
            continue;
        }
        if (ret < 0 && ret != -EINVAL && ret != -EBADF)
            abort();
        if (ret >= 0 && ret != processed_max)
            abort();
        if (ret >= 0 && nr && posted_tags - before != sum_expected)
            abort();
        int occupied = 0;
        for (u32 i = 0; i < t.nr; i++)
            occupied += slots[i] != nullptr;
        if (occupied != live)
            abort();
    }
    // Tag 0 leaves posted_tags as it is while live is brought back to 0.
    for (u32 i = 0; i < t.nr; i++)
        if (slots[i])
            release(nullptr, slots[i], 0);
    if (live)
        abort();
}

void probe(reader &r)
{
    static u8 buf[sizeof(io_uring_probe) + 300 * sizeof(io_uring_probe_op)];
    const u32 nr = r.byte() | (r.byte() & 1) << 8;
    memset(buf, 0, sizeof buf);
    // The stray byte may land just behind the records, where it must not matter; nr % 300 keeps it
    // inside buf.
    if (r.byte() & 1)
        buf[r.byte() % (sizeof(io_uring_probe) + (nr % 300) * 8 + 1)] = 1;
    auto *p = reinterpret_cast<io_uring_probe *>(buf);
    bool zero = true;
    // Checked before io_probe_fill, which writes into the same buffer. Above 256 the count alone
    // is refused, so the records need no scan.
    for (size_t i = 0; i < sizeof(io_uring_probe) + (nr > 256 ? 0 : nr) * 8; i++)
        zero &= buf[i] == 0;
    const int err = io_probe_fill(p, nr);
    if (nr > 256 || !zero) {
        if (err != -EINVAL)
            abort();
        return;
    }
    // last_op does not depend on nr, while ops_len is the smaller of nr and IORING_OP_LAST.
    if (err || p->last_op != IORING_OP_LAST - 1 || p->ops_len != (nr < IORING_OP_LAST ? nr : IORING_OP_LAST))
        abort();
    for (u32 i = 0; i < p->ops_len; i++)
        if (p->ops[i].op != i || (p->ops[i].flags & ~IO_URING_OP_SUPPORTED))
            abort();
}

void restrictions(reader &r)
{
    io_uring_restriction res[IORING_MAX_RESTRICTIONS] = {};
    const u32 nr = r.byte() % (IORING_MAX_RESTRICTIONS + 1);
    for (u32 i = 0; i < nr; i++) {
        res[i].opcode = r.byte() % 5;
        res[i].op = r.byte() % 48;
    }
    io_restriction_sets sets;
    const int err = io_restrictions_parse(res, nr, &sets);
    if (err && err != -EINVAL)
        abort();
    if (err) {
        // A refused list must leave no part of itself in the sets.
        if (sets.registered || sets.register_op[0] || sets.sqe_op[0] || sets.sqe_op[1])
            abort();
        return;
    }
    // The required flags are passed along so that only the opcode decides the result.
    for (u32 i = 0; i < nr; i++)
        if (res[i].opcode == IORING_RESTRICTION_SQE_OP &&
            io_restrictions_check_sqe(&sets, res[i].op, sets.sqe_flags_required) != 0)
            abort();
    // This must hold for an empty list too.
    if (io_restrictions_check_sqe(&sets, IORING_OP_LAST, sets.sqe_flags_required) != -EACCES)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r = {data, size};
    // Empty input reads as 0 and goes to tables() with one empty slot.
    switch (r.byte() % 3) {
    case 0:
        tables(r);
        break;
    case 1:
        probe(r);
        break;
    default:
        restrictions(r);
        break;
    }
    return 0;
}
