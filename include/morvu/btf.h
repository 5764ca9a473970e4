// Type information objects: the blob format user space hands in, the
// loaded object with its resolution results, and the queries the rest of
// BPF makes on it.
#pragma once
#include <morvu/compiler.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/types.h>

#ifndef __user
#define __user
#endif

struct bpf_vlog;
struct bpf_cmd_attr;
struct seq_file;

constexpr u16 BTF_MAGIC = 0xeb9f;
constexpr u32 BTF_MAX_SIZE = 16 * 1024 * 1024;
constexpr u32 BTF_MAX_TYPE = 0xfffff;
constexpr u32 BTF_MAX_NAME_OFFSET = 0xffffff;
constexpr u32 BTF_NAME_LEN = 128;
constexpr u32 BTF_MAX_RESOLVE_DEPTH = 32;

enum : u8 {
    BTF_KIND_UNKN, BTF_KIND_INT, BTF_KIND_PTR, BTF_KIND_ARRAY, BTF_KIND_STRUCT, BTF_KIND_UNION,
    BTF_KIND_ENUM, BTF_KIND_FWD, BTF_KIND_TYPEDEF, BTF_KIND_VOLATILE, BTF_KIND_CONST, BTF_KIND_RESTRICT,
    BTF_KIND_FUNC, BTF_KIND_FUNC_PROTO, BTF_KIND_VAR, BTF_KIND_DATASEC, BTF_KIND_COUNT,
};

constexpr u32 BTF_INT_SIGNED = 1, BTF_INT_CHAR = 2, BTF_INT_BOOL = 4;

// Records are read in place from the blob, whose header length need not
// keep them word aligned.
struct __attribute__((packed)) btf_header {
    u16 magic;
    u8 version;
    u8 flags;
    u32 hdr_len;
    u32 type_off;
    u32 type_len;
    u32 str_off;
    u32 str_len;
};

struct __attribute__((packed)) btf_type_record {
    u32 name_off;
    u32 info;
    u32 size_type; // size for sized kinds, else a type id
};

struct __attribute__((packed)) btf_array_data {
    u32 type;
    u32 index_type;
    u32 nelems;
};

struct __attribute__((packed)) btf_member {
    u32 name_off;
    u32 type;
    u32 offset;
};

struct __attribute__((packed)) btf_enum_entry {
    u32 name_off;
    s32 val;
};

struct __attribute__((packed)) btf_param {
    u32 name_off;
    u32 type;
};

struct __attribute__((packed)) btf_var_secinfo {
    u32 type;
    u32 offset;
    u32 size;
};

inline u32 btf_kind_of(const btf_type_record *t) { return (t->info >> 24) & 0x0f; }
inline u16 btf_vlen_of(const btf_type_record *t) { return (u16)(t->info & 0xffff); }
inline bool btf_kflag_of(const btf_type_record *t) { return t->info >> 31; }
struct __attribute__((packed)) btf_word {
    u32 v;
};
inline u32 btf_int_data(const btf_type_record *t) { return reinterpret_cast<const btf_word *>(t + 1)->v; }
inline u32 btf_int_encoding(u32 d) { return (d >> 24) & 0x0f; }
inline u32 btf_int_offset(u32 d) { return (d >> 16) & 0xff; }
inline u32 btf_int_bits(u32 d) { return d & 0xff; }
inline const btf_member *btf_members_of(const btf_type_record *t)
{
    return reinterpret_cast<const btf_member *>(t + 1);
}
inline const btf_array_data *btf_array_of(const btf_type_record *t)
{
    return reinterpret_cast<const btf_array_data *>(t + 1);
}
inline const btf_enum_entry *btf_enums_of(const btf_type_record *t)
{
    return reinterpret_cast<const btf_enum_entry *>(t + 1);
}
inline const btf_param *btf_params_of(const btf_type_record *t) { return reinterpret_cast<const btf_param *>(t + 1); }
inline const btf_var_secinfo *btf_secinfos_of(const btf_type_record *t)
{
    return reinterpret_cast<const btf_var_secinfo *>(t + 1);
}
inline u32 btf_member_bit_offset(const btf_type_record *s, const btf_member *m)
{
    return btf_kflag_of(s) ? m->offset & 0xffffff : m->offset;
}
inline u32 btf_member_bitfield_size(const btf_type_record *s, const btf_member *m)
{
    return btf_kflag_of(s) ? m->offset >> 24 : 0;
}

struct btf {
    u8 *data;
    const btf_type_record **types;
    u32 *resolved_ids;
    u32 *resolved_sizes;
    const char *strings;
    const u8 *nohdr_data;
    btf_header hdr;
    u32 nr_types;
    u32 types_size;
    u32 data_size;
    refcount_t refcnt;
    u32 id;
    rcu_callback_node rcu;
};

extern const btf_type_record btf_void_record;

// Loading (btf.cpp). btf_parse checks a blob already in kernel memory and
// takes ownership of it; the result has one reference and no id yet.
[[nodiscard]] long btf_load_from_user(const bpf_cmd_attr *attr);
[[nodiscard]] btf *btf_parse(u8 *data, u32 size, bpf_vlog *log);
[[nodiscard]] int btf_publish_id(btf *b);
[[nodiscard]] long btf_fd_for_id(u32 id);
[[nodiscard]] long btf_new_fd(btf *b);
btf *btf_from_fd(int fd);
// The operations of a type-information object's file.
struct file_operations;
extern const file_operations btf_fops;
[[nodiscard]] int btf_info_to_user(const btf *b, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
u32 btf_id_of(const btf *b);
// The type-information id table and its lock, walked by the id commands.
struct idr;
struct raw_spinlock_t;
extern idr btf_idr;
extern raw_spinlock_t btf_idr_lock;
void btf_ref_get(btf *b);
void btf_ref_put(btf *b);
const btf_type_record *btf_type_lookup(const btf *b, u32 id);
const char *btf_name_at(const btf *b, u32 off);
const char *btf_name_or_anon(const btf *b, u32 off);
const char *btf_kind_log_name(u32 kind);
bool btf_name_offset_valid(const btf *b, u32 off);

// Per-kind rules, resolution and size queries (btf_kinds.cpp).
const btf_type_record *btf_sized_type_of(const btf *b, u32 *id, u32 *size);
const btf_type_record *btf_skip_modifiers(const btf *b, u32 id, u32 *res_id);
const btf_type_record *btf_pointee_of(const btf *b, u32 id, u32 *res_id);
const btf_type_record *btf_type_strip_modifiers(const btf *b, u32 id);
[[nodiscard]] int btf_type_find_by_name_kind(const btf *b, const char *name, u32 kind);
const btf_type_record *btf_resolved_size_of(const btf *b, const btf_type_record *t, u32 *size);
const btf_type_record *btf_resolved_size_full(const btf *b, const btf_type_record *t, u32 *size,
                                              const btf_type_record **elem_type, u32 *elem_id,
                                              u32 *total_nelems, u32 *type_id);
bool btf_int_is_regular(const btf_type_record *t);
bool btf_member_is_plain_int(const btf *b, const btf_type_record *s, const btf_member *m, u32 expected_offset,
                             u32 expected_size);
bool btf_is_void_record(const btf_type_record *t);
bool btf_type_is_modifier(const btf_type_record *t);
bool btf_type_needs_resolve(const btf_type_record *t);
