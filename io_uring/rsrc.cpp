// The rules of registration that need no machine: the probe record,
// restriction sets, fixed tables with sparse updates, personality ids.
#include <morvu/io_uring.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <uapi/errno.h>

// Checks that the user's whole record is zero, then describes the first nr opcodes. ops_len is cut
// to the number of opcodes that exist, and entries beyond it stay zero.
int io_probe_fill(io_uring_probe *p, u32 nr)
{
    if (nr > IO_PROBE_MAX_OPS)
        return -EINVAL;
    const u8 *bytes = reinterpret_cast<const u8 *>(p);
    for (size_t i = 0; i < sizeof(io_uring_probe) + nr * sizeof(io_uring_probe_op); i++)
        if (bytes[i])
            return -EINVAL;
    p->last_op = IORING_OP_LAST - 1;
    p->ops_len = (u8)(nr < (u32)IORING_OP_LAST ? nr : (u32)IORING_OP_LAST);
    for (u32 i = 0; i < p->ops_len; i++) {
        p->ops[i].op = (u8)i;
        if (!io_op_has((u8)i, IO_OP_NOT_SUPPORTED))
            p->ops[i].flags = IO_URING_OP_SUPPORTED;
    }
    return 0;
}

// Builds the sets from a list of rules. Opcode rules add up, while a repeated flags rule replaces
// the one before. One bad rule clears everything, so no half-built set remains.
int io_restrictions_parse(const io_uring_restriction *r, u32 nr, io_restriction_sets *out)
{
    *out = {};
    for (u32 i = 0; i < nr; i++) {
        switch (r[i].opcode) {
        case IORING_RESTRICTION_REGISTER_OP:
            if (r[i].op >= IORING_REGISTER_LAST)
                goto bad;
            out->register_op[0] |= 1u << r[i].op;
            break;
        case IORING_RESTRICTION_SQE_OP:
            if (r[i].op >= IORING_OP_LAST)
                goto bad;
            // One bit for each opcode in 32-bit words: opcode 35 is bit 3 of word 1.
            out->sqe_op[r[i].op / 32] |= 1u << (r[i].op % 32);
            break;
        case IORING_RESTRICTION_SQE_FLAGS_ALLOWED:
            out->sqe_flags_allowed = r[i].op;
            break;
        case IORING_RESTRICTION_SQE_FLAGS_REQUIRED:
            out->sqe_flags_required = r[i].op;
            break;
        default:
            goto bad;
        }
    }
    out->registered = true;
    return 0;
bad:
    *out = {};
    return -EINVAL;
}

// Required flags must all be present and count as allowed too. With required 1 and allowed 2,
// flags 3 pass, 2 lack the required bit and 5 carry a forbidden one.
int io_restrictions_check_sqe(const io_restriction_sets *r, u8 opcode, u8 sqe_flags)
{
    if (opcode >= IORING_OP_LAST || !(r->sqe_op[opcode / 32] >> (opcode % 32) & 1))
        return -EACCES;
    if ((sqe_flags & r->sqe_flags_required) != r->sqe_flags_required)
        return -EACCES;
    if (sqe_flags & ~(r->sqe_flags_allowed | r->sqe_flags_required))
        return -EACCES;
    return 0;
}

int io_rsrc_update(io_rsrc_table *t, const io_rsrc_ops *ops, u32 offset, const s32 *values, const u64 *tags,
                   u32 nr)
{
    u32 end;
    if (__builtin_add_overflow(offset, nr, &end))
        return -EOVERFLOW;
    if (end > t->nr)
        return -EINVAL;
    int err = 0;
    u32 done = 0;
    for (; done < nr; done++) {
        const u32 i = offset + done;
        const s32 v = values[done];
        const u64 tag = tags ? tags[done] : 0;
        // -1 empties the slot and -2 skips it. Neither brings in a resource, so a tag would have
        // nothing to belong to.
        if ((v == -2 || v == -1) && tag) {
            err = -EINVAL;
            break;
        }
        if (v == -2)
            continue;
        void *obj = nullptr;
        if (v != -1) {
            // The new object is resolved before the old one is released, so a failure leaves the
            // slot as it was.
            err = ops->resolve(ops->ctx, v, &obj);
            if (err)
                break;
        }
        if (t->slots[i])
            ops->release(ops->ctx, t->slots[i], t->tags ? t->tags[i] : 0);
        t->slots[i] = obj;
        if (t->tags)
            t->tags[i] = tag;
    }
    // Progress hides the error: if the third entry fails, the result is 2.
    return done ? (int)done : err;
}

// Fills a zeroed table, all or nothing. -2 has no special meaning here and goes to the resolver. A
// resolver must not write its slot on failure, because the undo loop covers only earlier slots.
// The caller frees the arrays.
int io_rsrc_fill(io_rsrc_table *t, const io_rsrc_ops *ops, const s32 *values, const u64 *tags, u32 nr)
{
    for (u32 i = 0; i < nr; i++) {
        const u64 tag = tags ? tags[i] : 0;
        int err = 0;
        if (values[i] == -1) {
            if (tag)
                err = -EINVAL;
        } else {
            err = ops->resolve(ops->ctx, values[i], &t->slots[i]);
        }
        if (err) {
            for (u32 j = 0; j < i; j++)
                if (t->slots[j]) {
                    // Tag 0 keeps an abandoned registration from posting completions.
                    ops->release(ops->ctx, t->slots[j], 0);
                    t->slots[j] = nullptr;
                }
            return err;
        }
        if (t->tags)
            t->tags[i] = tag;
    }
    return 0;
}

// Tries each id from 1 to 65535 once, starting after cursor. 65535 wraps to 1, so 0 is free to
// mean that none is left.
u32 io_personality_next(u32 cursor, bool (*in_use)(void *data, u32 id), void *data)
{
    for (u32 n = 0; n < 65535; n++) {
        cursor = cursor >= 65535 ? 1 : cursor + 1;
        if (!in_use(data, cursor))
            return cursor;
    }
    return 0;
}
