// The BER decoder. Data comes from an outsider (keys, certificates): every
// byte is checked against the end of the current level before it is read.
#include <morvu/asn1_decoder.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

namespace {
// Instruction lengths; 0 marks a reserved opcode.
constexpr auto op_lengths = [] {
    // A lambda cannot return a plain array, so the table travels inside a struct. Entries not
    // listed below stay 0.
    struct table {
        unsigned char len[256] = {};
    } t;
    const unsigned char ops[][2] = {
        {0x00, 2}, {0x01, 2}, {0x02, 3}, {0x03, 3}, {0x04, 3}, {0x05, 3}, {0x08, 1}, {0x09, 1}, {0x0a, 2},
        {0x0b, 2}, {0x11, 2}, {0x13, 3}, {0x15, 3}, {0x18, 1}, {0x19, 1}, {0x1a, 2}, {0x1b, 2}, {0x1c, 1},
        {0x1d, 1}, {0x1e, 2}, {0x1f, 2}, {0x20, 1}, {0x21, 1}, {0x22, 2}, {0x23, 2}, {0x24, 2}, {0x25, 2},
        {0x26, 3}, {0x27, 3}, {0x28, 1},
    };
    for (const auto &o : ops)
        t.len[o[0]] = o[1];
    return t;
}();
static_assert(op_lengths.len[BER_OP_MATCH_ACT] == 3 && op_lengths.len[0x06] == 0 && op_lengths.len[0x29] == 0);

constexpr unsigned char ASN1_CONS_BIT = 0x20;
constexpr unsigned char ASN1_LONG_TAG = 0x1f;
constexpr unsigned char ASN1_INDEFINITE_LENGTH = 0x80;

constexpr unsigned char FLAG_INDEFINITE_LENGTH = 0x01;
constexpr unsigned char FLAG_MATCHED = 0x02;
constexpr unsigned char FLAG_LAST_MATCHED = 0x04;
// Has the same value as ASN1_CONS_BIT, so optag & FLAG_CONS copies the bit into flags without a
// shift; the two must change together.
constexpr unsigned char FLAG_CONS = 0x20; // the expected tag's constructed bit

// The end-of-contents scan of an indefinite-length element being skipped,
// from its value start; dp ends after the closing marker.
int find_indefinite_length(const unsigned char *data, size_t datalen, size_t *dpp)
{
    size_t dp = *dpp;
    // Counts the open indefinite-length elements, the outer one included. For the content 30 80 00
    // 00 00 00 it goes 1, 2, 1, 0, and dp ends six bytes further on.
    int level = 1;
    for (;;) {
        if (datalen - dp < 2)
            return -EBADMSG;
        const unsigned char tag = data[dp++];
        if (tag == 0) {
            if (data[dp++] != 0)
                return -EBADMSG;
            if (--level == 0) {
                *dpp = dp;
                return 0;
            }
            continue;
        }
        // In the long form the tag number follows in further bytes, the last of which has its top
        // bit clear. Its value is not needed here.
        if ((tag & 0x1f) == ASN1_LONG_TAG) {
            unsigned char c;
            do {
                if (dp >= datalen)
                    return -EBADMSG;
                c = data[dp++];
            } while (c & 0x80);
        }
        if (dp >= datalen)
            return -EBADMSG;
        size_t len = data[dp++];
        if (len == ASN1_INDEFINITE_LENGTH) {
            if (!(tag & ASN1_CONS_BIT))
                return -EBADMSG;
            level++;
            continue;
        }
        if (len > 0x7f) {
            size_t n = len - 0x80;
            // With at most three length bytes the largest value is 0xffffff, which cannot overflow
            // len.
            if (n > 3 || n > datalen - dp)
                return -EBADMSG;
            for (len = 0; n > 0; n--)
                len = (len << 8) | data[dp++];
        }
        if (len > datalen - dp)
            return -EBADMSG;
        dp += len;
    }
}

// One entry for each constructed element the decoder has entered. In outer, 0 can stand for
// indefinite length because a definite-length element is entered only after at least two bytes
// were read, so the end saved for it is above 0.
struct cons_entry {
    size_t dp;      // value start
    size_t outer;   // outer data end, 0 for indefinite length
    size_t loop_dp; // where the last loop back of a -OF element stood
    unsigned char hdr;
};
} // namespace

// Runs the grammar's bytecode with pc in the machine and dp in the data. datalen is the end of the
// innermost definite-length element being decoded, not of the whole buffer; cons gives the outer
// end back. Returns 0 at BER_OP_COMPLETE, the first negative result of an action, or an error of
// its own.
int asn1_ber_decoder(const ber_grammar *grammar, void *context, const unsigned char *data, size_t datalen)
{
    const unsigned char *machine = grammar->machine;
    const size_t machlen = grammar->machlen;
    const ber_action *actions = grammar->actions;

    if (datalen > 65535)
        return -EMSGSIZE;

    cons_entry cons[BER_STACK_DEPTH];
    size_t jumps[BER_STACK_DEPTH];
    unsigned int csp = 0, jsp = 0;
    // tdp, len, tag and hdr describe the last element and outlive the step that set them: a later
    // BER_OP_ACT hands them to its action. The END opcodes set all of them but tag.
    size_t pc = 0, dp = 0, tdp = 0, len = 0;
    unsigned char tag = 0, hdr = 0, flags = 0;
    int ret;

    for (;;) {
        if (pc >= machlen)
            return -EBADMSG;
        const unsigned char op = machine[pc];
        const unsigned char oplen = op_lengths.len[op];
        // Tests the whole instruction at once, so the operand reads at pc + 1 and pc + 2 need no
        // check of their own.
        if (pc + oplen > machlen)
            return -EBADMSG;

        if (oplen && op <= BER_OP_COND_MATCH_ANY_ACT_OR_SKIP) {
            // Conditional after a match, or optional at the end of the level.
            if (((op & BER_OP_MATCH__COND) && (flags & FLAG_MATCHED)) ||
                ((op & BER_OP_MATCH__OPT) && dp == datalen)) {
                flags &= (unsigned char)~FLAG_LAST_MATCHED;
                pc += oplen;
                continue;
            }
            flags = 0;
            hdr = 2;
            if (datalen - dp < 2)
                return -EBADMSG;
            tag = data[dp++];
            if ((tag & 0x1f) == ASN1_LONG_TAG)
                return -EBADMSG; // high tag numbers are not supported
            if (!(op & BER_OP_MATCH__ANY)) {
                // A constructed expected tag requires a constructed element;
                // a primitive one accepts either form.
                const unsigned char optag = machine[pc + 1];
                // With optag 0x30 all eight bits must agree. With optag 0x04 the constructed bit
                // is masked out, so 0x04 and 0x24 both match.
                const unsigned char care = (optag & ASN1_CONS_BIT) ? 0xff : (unsigned char)~ASN1_CONS_BIT;
                flags |= optag & FLAG_CONS;
                if ((optag ^ tag) & care) {
                    if (op & BER_OP_MATCH__OPT) {
                        pc += oplen;
                        // Only the tag byte has been read so far, so one step back leaves dp at
                        // the element for the next instruction to try. FLAG_MATCHED is still
                        // clear, which lets a following conditional match run.
                        dp--;
                        continue;
                    }
                    return -EBADMSG;
                }
            }
            flags |= FLAG_MATCHED;
            len = data[dp++];
            if (len > 0x7f) {
                if (len == ASN1_INDEFINITE_LENGTH) {
                    if (!(tag & ASN1_CONS_BIT) || datalen - dp < 2)
                        return -EBADMSG;
                    flags |= FLAG_INDEFINITE_LENGTH;
                } else {
                    size_t n = len - 0x80;
                    // Two length bytes reach 65535, the largest datalen accepted at entry, so
                    // longer forms are refused, even ones padded with zeroes.
                    if (n > 2 || n > datalen - dp)
                        return -EBADMSG;
                    hdr = (unsigned char)(hdr + n);
                    for (len = 0; n > 0; n--)
                        len = (len << 8) | data[dp++];
                    if (len > datalen - dp)
                        return -EBADMSG;
                }
            } else if (len > datalen - dp) {
                return -EBADMSG;
            }

            // An indefinite length is replaced by the content's true length,
            // so that no action or later step sees more than the data.
            size_t end = 0;
            if (flags & FLAG_INDEFINITE_LENGTH) {
                end = dp;
                ret = find_indefinite_length(data, datalen, &end);
                if (ret < 0)
                    return ret;
                // end lies after the two marker bytes, which are not content: with dp at 10 and
                // end at 20 the value is 8 bytes long.
                len = end - dp - 2;
            }

            if (flags & FLAG_CONS) {
                if (csp >= BER_STACK_DEPTH)
                    return -EBADMSG;
                // The ~0 equals no position in the data, so the first loop back of a -OF element
                // is allowed.
                cons[csp] = {dp, 0, ~(size_t)0, hdr};
                if (!(flags & FLAG_INDEFINITE_LENGTH)) {
                    // The narrowed datalen keeps reads inside this element until its END opcode.
                    // For the indefinite form it stays as it is, and the END opcode looks for the
                    // marker instead.
                    cons[csp].outer = datalen;
                    datalen = dp + len;
                }
                csp++;
            }
            tdp = dp;

            if (op & BER_OP_MATCH__JUMP) {
                if (jsp >= BER_STACK_DEPTH)
                    return -EBADMSG;
                jumps[jsp++] = pc + oplen;
                pc = machine[pc + 2];
                continue;
            }
            if (op & BER_OP_MATCH__ACT) {
                const unsigned char act = (op & BER_OP_MATCH__ANY) ? machine[pc + 1] : machine[pc + 2];
                ret = actions[act](context, hdr, tag, data + tdp, len);
                if (ret < 0)
                    return ret;
            }
            // A constructed element the grammar asked for is entered: dp stays at its value.
            // Others are passed over whole, and for the indefinite form end already includes the
            // marker, which dp + len would miss.
            if (!(flags & FLAG_CONS))
                dp = (flags & FLAG_INDEFINITE_LENGTH) ? end : dp + len;
            pc += oplen;
            continue;
        }

        switch (op) {
        case BER_OP_COND_FAIL:
            if (!(flags & FLAG_MATCHED))
                return -EBADMSG;
            pc += oplen;
            continue;

        case BER_OP_COMPLETE:
            if (jsp || csp) {
                pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", jsp, csp);
                return -EBADMSG;
            }
            return 0;

        case BER_OP_END_SET:
        case BER_OP_END_SET_ACT:
            if (!(flags & FLAG_MATCHED))
                return -EBADMSG;
            [[fallthrough]];
        case BER_OP_END_SEQ:
        case BER_OP_END_SEQ_OF:
        case BER_OP_END_SET_OF:
        case BER_OP_END_SEQ_ACT:
        case BER_OP_END_SEQ_OF_ACT:
        case BER_OP_END_SET_OF_ACT: {
            const bool of = op == BER_OP_END_SEQ_OF || op == BER_OP_END_SET_OF || op == BER_OP_END_SEQ_OF_ACT ||
                            op == BER_OP_END_SET_OF_ACT;
            if (!csp)
                return -EBADMSG;
            // The pop is provisional: loop_back raises csp again, and the entry, still in place,
            // serves the next round.
            cons_entry &c = cons[--csp];
            // Another element of a -OF must first consume something, or an
            // element that matches nothing would loop for ever.
            auto loop_back = [&]() -> bool {
                if (c.loop_dp == dp)
                    return false;
                c.loop_dp = dp;
                csp++;
                pc = machine[pc + 1];
                return true;
            };
            tdp = c.dp;
            hdr = c.hdr;
            if (c.outer == 0) {
                // Indefinite length: the data end stays; look for the EOC.
                if (datalen - dp < 2)
                    return -EBADMSG;
                if (data[dp] != 0) {
                    if (of && loop_back())
                        continue;
                    return -EBADMSG;
                }
                if (data[dp + 1] != 0)
                    return -EBADMSG;
                dp += 2;
                len = dp - tdp - 2;
            } else {
                // datalen still holds this element's own end. The outer end comes back only after
                // dp has met it exactly.
                const size_t end = datalen;
                if (dp < end && of) {
                    if (loop_back())
                        continue;
                    return -EBADMSG;
                }
                if (dp != end)
                    return -EBADMSG;
                datalen = c.outer;
                len = end - tdp;
            }
            if (op == BER_OP_END_SEQ_ACT || op == BER_OP_END_SET_ACT || op == BER_OP_END_SEQ_OF_ACT ||
                op == BER_OP_END_SET_OF_ACT) {
                // The -OF forms carry their loop target at pc + 1, which moves the action index to
                // pc + 2. The action gets tag 0, as cons does not keep the element's tag.
                const unsigned char act = of ? machine[pc + 2] : machine[pc + 1];
                ret = actions[act](context, hdr, 0, data + tdp, len);
                if (ret < 0)
                    return ret;
            }
            pc += oplen;
            continue;
        }

        case BER_OP_MAYBE_ACT:
            // The flag is set by BER_OP_RETURN and cleared when a match is skipped or a new
            // element is tried, so the action runs only if the subroutine before it was really
            // entered.
            if (!(flags & FLAG_LAST_MATCHED)) {
                pc += oplen;
                continue;
            }
            [[fallthrough]];
        case BER_OP_ACT:
            ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
            if (ret < 0)
                return ret;
            pc += oplen;
            continue;

        case BER_OP_RETURN:
            if (!jsp)
                return -EBADMSG;
            pc = jumps[--jsp];
            // Elements decoded in the subroutine have overwritten flags, so the match that led to
            // the jump is recorded again here.
            flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
            continue;

        default:
            pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
            return -EBADMSG;
        }
    }
}
