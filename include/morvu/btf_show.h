// Printing a value as text by walking its type.
#pragma once
#include <morvu/btf.h>
// Values are printed by walking their type, with one btf_show_state carrying the output routine,
// the position in the type and the object being read. The routine gets its destination through
// target, so the walk is independent of where text goes.
struct seq_file;

// Each flag is a separate bit, so they combine by OR: compact with zero values is 1 | 8 = 9.
constexpr u64 BTF_SHOW_COMPACT = 1, BTF_SHOW_NONAME = 2, BTF_SHOW_PTR_RAW = 4, BTF_SHOW_ZERO = 8,
              BTF_SHOW_UNSAFE = 16;
constexpr u32 BTF_SHOW_NAME_SIZE = 80, BTF_SHOW_OBJ_SAFE_SIZE = 32, BTF_SHOW_OBJ_BASE_TYPE_SIZE = 16;

struct btf_show_state {
    u64 flags;
    void *target;
    void (*showfn)(btf_show_state *show, const char *fmt, va_list args);
    const btf *b;
    struct {
        u8 depth;
        u8 depth_to_show;
        u8 depth_check;
        u8 array_member : 1;
        u8 array_terminated : 1;
        u16 array_encoding;
        u32 type_id;
        int status;
        const btf_type_record *type;
        const btf_member *member;
        char name[BTF_SHOW_NAME_SIZE];
    } state;
    struct {
        u32 size;
        const void *head;
        const void *data;
        // Holds 32 bytes, room for two base-type values of 16.
        u8 safe[BTF_SHOW_OBJ_SAFE_SIZE];
    } obj;
};

int btf_value_seq_show(const btf *b, u32 type_id, const void *obj, seq_file *m);
int btf_value_seq_show_flags(const btf *b, u32 type_id, const void *obj, seq_file *m, u64 flags);
// The same walk through any output routine.
int btf_value_show(const btf *b, u32 type_id, const void *obj, u64 flags,
                   void (*showfn)(btf_show_state *show, const char *fmt, va_list args), void *target);
