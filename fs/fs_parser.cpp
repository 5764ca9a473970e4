// Mount parameter parsing against a file system's description table.
#include <morvu/fs_parser.h>
#include <morvu/fs_context.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>
#include <morvu/errno.h>

// Matches one mount parameter against a file system's table of specs and converts its value into
// an fs_parse_result. fs_parse supplies the context's prefix and log, __fs_parse finds the row
// through fs_lookup_key, and the row's type function checks the value and, for the numeric kinds,
// stores it. A row without a type function is a plain flag. Success returns the row's opt, which
// tells the caller which parameter it was; an unknown name gives -ENOPARAM and a rejected value
// -EINVAL.
static const constant_table bool_names[] = {
    {"0", 0}, {"1", 1}, {"false", 0}, {"no", 0}, {"true", 1}, {"yes", 1}, {nullptr, 0},
};

// The table ends at a null name, and the first of duplicate names wins. Pass a not_found that no
// entry uses, or a miss looks like a hit.
int lookup_constant(const constant_table *tbl, const char *name, int not_found)
{
    for (const constant_table *p = tbl; p->name; p++)
        if (strcmp(name, p->name) == 0)
            return p->value;
    return not_found;
}

static bool is_flag(const fs_parameter_spec *p) { return p->type == nullptr; }

// A name may have two rows, one flag and one taking a value; the row that fits how the parameter
// was given is preferred. A row of the wrong kind is kept in other as a last resort, so the caller
// can report a bad value instead of an unknown name.
static const fs_parameter_spec *fs_lookup_key(const fs_parameter_spec *desc, fs_parameter *param, bool *negated)
{
    const fs_parameter_spec *other = nullptr;
    bool want_flag = param->type == fs_value_is_flag;
    *negated = false;
    for (const fs_parameter_spec *p = desc; p->name; p++) {
        if (strcmp(p->name, param->key) != 0)
            continue;
        if (is_flag(p) == want_flag)
            return p;
        other = p;
    }
    // Only a bare flag can be negated, and something must follow the "no". "noacl" matches a row
    // "acl" marked fs_param_neg_with_no and sets negated, but "noacl=1" does not.
    if (want_flag && param->key[0] == 'n' && param->key[1] == 'o' && param->key[2]) {
        for (const fs_parameter_spec *p = desc; p->name; p++) {
            if ((p->flags & fs_param_neg_with_no) && strcmp(p->name, param->key + 2) == 0) {
                *negated = true;
                return p;
            }
        }
    }
    return other;
}

static int fs_param_bad_value(p_log *log, fs_parameter *param)
{
    logfc(log->log, log->prefix, 'e', "Bad value for '%s'", param->key);
    return -EINVAL;
}

int __fs_parse(p_log *log, const fs_parameter_spec *desc, fs_parameter *param, fs_parse_result *result)
{
    *result = {};
    result->uint_64 = 0;
    const fs_parameter_spec *p = fs_lookup_key(desc, param, &result->negated);
    if (!p)
        return -ENOPARAM;
    // Deprecation only warns; parsing goes on as usual.
    if (p->flags & fs_param_deprecated)
        logfc(log->log, log->prefix, 'w', "Deprecated parameter '%s'", param->key);
    if (is_flag(p)) {
        if (param->type != fs_value_is_flag) {
            logfc(log->log, log->prefix, 'e', "Unexpected value for '%s'", param->key);
            return -EINVAL;
        }
        // For a flag row "acl" that allows negation, "acl" gives true and "noacl" gives false.
        result->boolean = !result->negated;
        return p->opt;
    }
    int ret = p->type(log, p, param, result);
    return ret ? ret : p->opt;
}

int fs_parse(fs_context *fc, const fs_parameter_spec *desc, fs_parameter *param, fs_parse_result *result)
{
    // A context without a log passes null here, and logfc then prints to the kernel log.
    p_log log = {fc->log_prefix, fc->log};
    return __fs_parse(&log, desc, param, result);
}

int fs_param_is_bool(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    // -1 is free to mean "no match" because the table holds only 0 and 1. The comparison is
    // case-sensitive, so "Yes" is rejected.
    int b = lookup_constant(bool_names, param->string, -1);
    if (b == -1)
        return fs_param_bad_value(log, param);
    result->boolean = b != 0;
    return 0;
}

int fs_param_is_u32(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    // The row's data pointer carries the number base itself, not an address. Null gives base 0,
    // where the prefix decides: "0x10" is 16 and "010" is 8.
    unsigned base = (unsigned)(uintptr_t)p->data;
    if (param->type != fs_value_is_string || kstrtouint(param->string, base, &result->uint_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_s32(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *result)
{
    if (param->type != fs_value_is_string || kstrtoint(param->string, 0, &result->int_32) < 0)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_u64(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *result)
{
    unsigned long long v;
    if (param->type != fs_value_is_string || kstrtoull(param->string, 0, &v) < 0)
        return fs_param_bad_value(log, param);
    result->uint_64 = v;
    return 0;
}

int fs_param_is_enum(p_log *log, const fs_parameter_spec *p, fs_parameter *param, fs_parse_result *result)
{
    if (param->type != fs_value_is_string)
        return fs_param_bad_value(log, param);
    // Here data points to a constant_table that must end with a null name.
    for (const constant_table *c = static_cast<const constant_table *>(p->data); c->name; c++) {
        if (strcmp(c->name, param->string) == 0) {
            result->uint_32 = (unsigned)c->value;
            return 0;
        }
    }
    return fs_param_bad_value(log, param);
}

int fs_param_is_string(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *)
{
    if (param->type != fs_value_is_string || !*param->string)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_blob(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *)
{
    if (param->type != fs_value_is_blob)
        return fs_param_bad_value(log, param);
    return 0;
}

int fs_param_is_fd(p_log *log, const fs_parameter_spec *, fs_parameter *param, fs_parse_result *result)
{
    switch (param->type) {
    case fs_value_is_string: {
        unsigned long long v;
        // Descriptors are signed ints, so the limit is the largest positive one; 2147483648 is
        // refused instead of turning negative.
        if (kstrtoull(param->string, 0, &v) < 0 || v > 0x7fffffffull)
            return fs_param_bad_value(log, param);
        result->uint_32 = (unsigned)v;
        return 0;
    }
    case fs_value_is_file:
        // An already opened file brings its number in dirfd, where a negative value means there is
        // none to use.
        if (param->dirfd < 0)
            return fs_param_bad_value(log, param);
        result->uint_32 = (unsigned)param->dirfd;
        return 0;
    default:
        return fs_param_bad_value(log, param);
    }
}

int fs_param_is_blockdev(p_log *, const fs_parameter_spec *, fs_parameter *, fs_parse_result *) { return 0; }
int fs_param_is_path(p_log *, const fs_parameter_spec *, fs_parameter *, fs_parse_result *) { return 0; }
