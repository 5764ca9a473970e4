// Stand-in type information until BTF loading exists: a type table by id
// and a string section, enough to name function records.
#pragma once
#include <morvu/types.h>

struct btf_type {
    u32 name_off;
    u32 info;
    u32 size_type;
};

struct btf {
    const btf_type *types; // index 0 is the void type
    u32 nr_types;
    const char *strings;
    u32 str_len;
};

const btf_type *btf_type_lookup(const btf *b, u32 id);
const char *btf_name_at(const btf *b, u32 off);
