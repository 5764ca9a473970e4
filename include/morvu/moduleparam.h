// Kernel and module parameters, and the command-line walker.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

struct module;
struct kparam_record;

#define KERNEL_PARAM_OPS_FL_NOARG 1u
#define KERNEL_PARAM_FL_UNSAFE 1u
#define KERNEL_PARAM_FL_HWPARAM 2u

struct kparam_ops {
    u32 flags;
    int (*set)(const char *val, const kparam_record *kp);
    int (*get)(char *buffer, const kparam_record *kp);
    void (*free)(void *arg);
};

struct kparam_record {
    const char *name;
    module *mod;
    const kparam_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    void *arg;
};

struct kparam_string_buf {
    u32 maxlen;
    char *string;
};

struct kparam_array_desc {
    u32 max;
    u32 elemsize;
    u32 *num;
    const kparam_ops *ops;
    void *elem;
};

extern const kparam_ops param_ops_byte, param_ops_short, param_ops_ushort, param_ops_int,
    param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong, param_ops_hexint,
    param_ops_charp, param_ops_string, param_ops_bool, param_ops_bool_enable_only,
    param_ops_invbool, param_ops_bint, param_array_ops;

using param_unknown_fn = int (*)(char *param, char *val, const char *doing, void *arg);

// Returns null when the text was used up, the text after a lone "--", or
// the last error as an error pointer.
char *param_args_parse(const char *doing, char *args, const kparam_record *params, unsigned num,
                       s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown);
bool param_names_match(const char *a, const char *b);
bool param_names_match_n(const char *a, const char *b, size_t n);
void kernel_param_lock(module *mod);
void kernel_param_unlock(module *mod);
int param_set_uint_minmax(const char *val, const kparam_record *kp, unsigned int min, unsigned int max);

int param_set_byte(const char *val, const kparam_record *kp);
int param_set_short(const char *val, const kparam_record *kp);
int param_set_ushort(const char *val, const kparam_record *kp);
int param_set_int(const char *val, const kparam_record *kp);
int param_set_uint(const char *val, const kparam_record *kp);
int param_set_long(const char *val, const kparam_record *kp);
int param_set_ulong(const char *val, const kparam_record *kp);
int param_set_ullong(const char *val, const kparam_record *kp);
int param_set_hexint(const char *val, const kparam_record *kp);
int param_set_charp(const char *val, const kparam_record *kp);
void param_free_charp(void *arg);
int param_set_copystring(const char *val, const kparam_record *kp);
int param_set_bool(const char *val, const kparam_record *kp);
int param_set_bool_enable_only(const char *val, const kparam_record *kp);
int param_set_invbool(const char *val, const kparam_record *kp);
int param_set_bint(const char *val, const kparam_record *kp);
int param_get_bool(char *buffer, const kparam_record *kp);
int param_get_invbool(char *buffer, const kparam_record *kp);
int param_get_int(char *buffer, const kparam_record *kp);
int kparam_array_set(const char *val, const kparam_record *kp);
int kparam_array_get(char *buffer, const kparam_record *kp);
void kparam_array_free(void *arg);
// Runs each record's free hook on its argument (a module going away).
void params_release_all(const kparam_record *params, unsigned num);

// Built-in records live in a section of their own.
#define __kparam_define(prefix, name, ops_, arg_, perm_, flags_)                          \
    static const char __kparam_str_##name[] = prefix #name;                                \
    __attribute__((used, section("__param"), aligned(4))) static const kparam_record     \
        __kparam_##name = {__kparam_str_##name, nullptr, &(ops_), (perm_), -1, (flags_), (arg_)}

#define core_param(name, var, type, perm) __kparam_define("", name, param_ops_##type, &(var), perm, 0)
#define module_param_named(prefix, name, var, type, perm) \
    __kparam_define(prefix ".", name, param_ops_##type, &(var), perm, 0)


// The built-in parameter table.
extern const kparam_record __start___param[];
extern const kparam_record __stop___param[];
