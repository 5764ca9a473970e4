// The kernel log ring: lockless storage of log records by sequence number.
// A descriptor array carries each record's state, a parallel info array its
// metadata, and a byte ring its text as variable-size blocks.
#pragma once
#include <morvu/types.h>

struct log_dev_info {
    char subsystem[16];
    char device[48];
};

struct log_record_info {
    u64 seq;
    u64 ts_nsec;
    u16 text_len;
    u8 facility;
    u8 flags : 5;
    u8 level : 3;
    u32 caller_id;
    log_dev_info dev_info;
};

// Record flags.
#define LOG_NEWLINE 2
#define LOG_CONT 8

// Text block positions; two odd values stand for records without a block.
struct log_text_pos {
    u32 begin;
    u32 next;
};

#define LOG_FAILED_LPOS 0x1
#define LOG_EMPTY_LPOS 0x3

struct log_desc {
    u32 state_var; // state in the top two bits, record id below
    log_text_pos text_pos;
};

enum log_desc_state : u32 {
    desc_reserved = 0,
    desc_committed = 1,
    desc_finalized = 2,
    desc_reusable = 3,
    desc_miss = 0xffffffffu, // the slot holds another record
};

#define LOG_DESC_STATE_SHIFT 30
#define LOG_DESC_ID_MASK 0x3fffffffu
#define LOG_DESC_SV(id, state) (((u32)(state) << LOG_DESC_STATE_SHIFT) | ((id) & LOG_DESC_ID_MASK))

struct log_desc_ring {
    unsigned int count_bits;
    log_desc *descs;
    log_record_info *infos;
    u32 head_id;
    u32 tail_id;
};

struct log_text_ring {
    unsigned int size_bits;
    char *data;
    u32 head_lpos;
    u32 tail_lpos;
};

struct log_ring {
    log_desc_ring desc_ring;
    log_text_ring text_ring;
    u32 fail;
};

// A writer's handle from reserve to commit.
struct log_reservation {
    log_ring *rb;
    unsigned long irqflags;
    u32 id;
    unsigned int text_space;
};

// One record as the caller sees it: a writer asks for text_buf_size bytes
// and gets pointers into the ring; a reader supplies its own buffers.
struct log_record_buf {
    log_record_info *info;
    char *text_buf;
    unsigned int text_buf_size;
};

// Identity of the slot that holds record 0 one wrap before the first record.
constexpr u32 log_desc0_id(unsigned int count_bits)
{
    return (u32)(-(1u << count_bits) - 1) & LOG_DESC_ID_MASK;
}
constexpr u32 log_text0_lpos(unsigned int size_bits)
{
    return (u32)-(1u << size_bits);
}

// Statically initialised descriptor and info arrays in the initial state, so
// a ring can be used before any set-up code has run.
template <unsigned int D>
struct log_static_descs {
    static constexpr unsigned int count = 1u << D;
    log_desc descs[count];
    log_record_info infos[count];

    constexpr log_static_descs() : descs{}, infos{}
    {
        descs[count - 1].state_var = LOG_DESC_SV(log_desc0_id(D), desc_reusable);
        descs[count - 1].text_pos = {LOG_FAILED_LPOS, LOG_FAILED_LPOS};
        infos[0].seq = -(u64)count;
        infos[count - 1].seq = 0;
    }
};

#define LOG_RING_STATIC_INIT(text, T, d, D)                                            \
    {                                                                                 \
        {D, (d).descs, (d).infos, log_desc0_id(D), log_desc0_id(D)},                  \
        {T, (text), log_text0_lpos(T), log_text0_lpos(T)},                            \
        0,                                                                            \
    }

void log_ring_init(log_ring *rb, char *text_buf, unsigned int textbits, log_desc *descs,
                   unsigned int descbits, log_record_info *infos);
bool log_ring_reserve(log_reservation *e, log_ring *rb, log_record_buf *r);
bool log_ring_reserve_in_last(log_reservation *e, log_ring *rb, log_record_buf *r,
                              u32 caller_id, unsigned int max_size);
void log_ring_commit(log_reservation *e);
void log_ring_final_commit(log_reservation *e);
unsigned int log_ring_text_space(const log_reservation *e);
bool log_ring_read_valid(log_ring *rb, u64 seq, log_record_buf *r);
bool log_ring_read_valid_info(log_ring *rb, u64 seq, log_record_info *info,
                              unsigned int *line_count);
u64 log_ring_first_valid_seq(log_ring *rb);
u64 log_ring_next_seq(log_ring *rb);

inline void log_record_buf_init(log_record_buf *r, log_record_info *info, char *text_buf,
                                unsigned int text_buf_size)
{
    r->info = info;
    r->text_buf = text_buf;
    r->text_buf_size = text_buf_size;
}
