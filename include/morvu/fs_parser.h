// Mount parameter parsing: a file system describes its options in a static
// table; each parameter resolves to the entry's option number with the
// value checked and converted.
#pragma once
#include <morvu/types.h>

struct fs_context;
struct fs_parameter;
struct fs_parameter_spec;
struct fc_log;

// The parser's log target: the context's log and its prefix (the type name).
struct p_log {
    const char *prefix;
    fc_log *log;
};

struct fs_parse_result {
    bool negated;
    union {
        bool boolean;
        int int_32;
        unsigned int uint_32;
        u64 uint_64;
    };
};

using fs_param_type = int(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result);

constexpr u16 fs_param_neg_with_no = 0x2;
constexpr u16 fs_param_neg_with_empty = 0x4;
constexpr u16 fs_param_deprecated = 0x8;

struct fs_parameter_spec {
    const char *name;
    fs_param_type *type;
    u8 opt;
    u16 flags;
    const void *data;
};

struct constant_table {
    const char *name;
    int value;
};

fs_param_type fs_param_is_bool, fs_param_is_u32, fs_param_is_s32, fs_param_is_u64, fs_param_is_enum,
    fs_param_is_string, fs_param_is_blob, fs_param_is_fd, fs_param_is_blockdev, fs_param_is_path;

int lookup_constant(const constant_table *tbl, const char *name, int not_found);
int __fs_parse(p_log *log, const fs_parameter_spec *desc, fs_parameter *param, fs_parse_result *result);
int fs_parse(fs_context *fc, const fs_parameter_spec *desc, fs_parameter *param, fs_parse_result *result);
