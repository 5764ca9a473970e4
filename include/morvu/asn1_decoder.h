// ASN.1 BER (and DER) decoding under a grammar compiled ahead of time into
// bytecode: which tags to expect, what is optional, where constructed
// elements begin and end, and which action gets each element's value.
// Reentrant: all state lives on the caller's stack.
#pragma once
#include <morvu/types.h>

// Tag-matching opcodes are built from these bits.
#define BER_OP_MATCH__OPT 0x01  // optional: mismatch or end of level moves on
#define BER_OP_MATCH__ACT 0x02  // call an action with the element
#define BER_OP_MATCH__JUMP 0x04 // call a subroutine for the contents
#define BER_OP_MATCH__ANY 0x08  // any tag (no tag operand)
#define BER_OP_MATCH__COND 0x10 // skipped once an earlier alternative matched

enum ber_opcode : u8 {
    BER_OP_MATCH = 0x00,
    BER_OP_MATCH_OR_SKIP = 0x01,
    BER_OP_MATCH_ACT = 0x02,
    BER_OP_MATCH_ACT_OR_SKIP = 0x03,
    BER_OP_MATCH_JUMP = 0x04,
    BER_OP_MATCH_JUMP_OR_SKIP = 0x05,
    BER_OP_MATCH_ANY = 0x08,
    BER_OP_MATCH_ANY_OR_SKIP = 0x09,
    BER_OP_MATCH_ANY_ACT = 0x0a,
    BER_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,
    BER_OP_COND_MATCH_OR_SKIP = 0x11,
    BER_OP_COND_MATCH_ACT_OR_SKIP = 0x13,
    BER_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,
    BER_OP_COND_MATCH_ANY = 0x18,
    BER_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
    BER_OP_COND_MATCH_ANY_ACT = 0x1a,
    BER_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b,
    BER_OP_COND_FAIL = 0x1c,
    BER_OP_COMPLETE = 0x1d,
    BER_OP_ACT = 0x1e,
    BER_OP_MAYBE_ACT = 0x1f,
    BER_OP_END_SEQ = 0x20,
    BER_OP_END_SET = 0x21,
    BER_OP_END_SEQ_OF = 0x22,
    BER_OP_END_SET_OF = 0x23,
    BER_OP_END_SEQ_ACT = 0x24,
    BER_OP_END_SET_ACT = 0x25,
    BER_OP_END_SEQ_OF_ACT = 0x26,
    BER_OP_END_SET_OF_ACT = 0x27,
    BER_OP_RETURN = 0x28,
};

#define BER_STACK_DEPTH 10

// A negative result stops decoding and is returned as it is.
using ber_action = int (*)(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);

struct ber_grammar {
    const unsigned char *machine;
    size_t machlen;
    const ber_action *actions;
};

// 0, -EMSGSIZE for more than 65,535 bytes, -EBADMSG for malformed data or
// grammar, or an action's error. Data before the failure may already have
// been passed to actions.
[[nodiscard]] int asn1_ber_decoder(const ber_grammar *grammar, void *context, const unsigned char *data,
                                   size_t datalen);
