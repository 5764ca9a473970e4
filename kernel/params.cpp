// Kernel and module parameters: the command-line walker and the standard
// setters and getters of typed parameters.
#include <morvu/moduleparam.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/irqflags.h>
#include <morvu/slab.h>
#include <morvu/list.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/panic.h>

// Turns command-line text into typed variables and prints them back. param_args_parse cuts the
// text into names and values, parse_one finds the record that matches a name, and that record's
// ops->set converts the value and stores it through kp->arg. The setter runs between
// kernel_param_lock and kernel_param_unlock, which kparam_array_set insists on. The bool variants
// and the array code reuse simpler setters by passing a copied record whose arg points elsewhere.
// Strings copied by param_set_charp sit on a shared list that decides what may be freed later.
bool slab_is_available();

// Parameter setters may sleep; on this single-processor build without
// preemption the lock only records that it is held, for the array setter.
static int param_lock_depth;

void kernel_param_lock(module *) { param_lock_depth++; }
void kernel_param_unlock(module *) { param_lock_depth--; }

static char dash2underscore(char c) { return c == '-' ? '_' : c; }

// The loop does not stop at a terminator, so for equal strings n must not reach past their ends.
bool param_names_match_n(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    }
    return true;
}

bool param_names_match(const char *a, const char *b)
{
    // Counting the terminator makes this a whole-name match: "foo" against "foo_bar" fails at
    // index 3, where an end meets an underscore. A shorter b mismatches at its own terminator, so
    // the loop does not read beyond it.
    size_t n = strlen(a) + 1;
    return param_names_match_n(a, b, n);
}

static int parse_one(char *param, char *val, const char *doing, const kparam_record *params,
                     unsigned num, s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown)
{
    for (unsigned i = 0; i < num; i++) {
        if (!param_names_match(param, params[i].name))
            continue;
        // A record outside the level window counts as handled, so a pass meant for other levels
        // does not report it as unknown. The search ends at the first name match; a later record
        // of the same name is not tried.
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        // A name without a value arrives with a null val, which is passed on only to setters
        // flagged NOARG.
        if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
            return -EINVAL;
        kernel_param_lock(params[i].mod);
        // The taint comes before the setter, so it stays even if the setter then rejects the
        // value.
        if (params[i].flags & KERNEL_PARAM_FL_UNSAFE) {
            pr_notice("Setting dangerous option %s - tainting kernel\n", params[i].name);
            add_taint(TAINT_USER, LOCKDEP_STILL_OK);
        }
        int err = params[i].ops->set(val, &params[i]);
        kernel_param_unlock(params[i].mod);
        return err;
    }
    if (unknown)
        return unknown(param, val, doing, arg);
    return -ENOENT;
}

// Returns null when all text was consumed without error, the text after a bare "--", or an
// ERR_PTR, which wins over both. An error does not stop the walk: later parameters are still set,
// and the last failure replaces earlier ones.
char *param_args_parse(const char *doing, char *args, const kparam_record *params, unsigned num,
                       s16 min_level, s16 max_level, void *arg, param_unknown_fn unknown)
{
    char *err = nullptr;
    args = skip_spaces(args);
    if (*args)
        pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);
    while (*args) {
        char *param, *val;
        args = cmdline_split_next_arg(args, &param, &val);
        if (!val && strcmp(param, "--") == 0)
            return err ? err : args;
        // Sampled before the call, so that the check afterwards can name a setter that turned
        // interrupts on.
        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
        switch (ret) {
        case 0:
            // This continues the while loop, whereas each break below leaves just the switch and
            // goes on to record the error.
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
            break;
        }
        err = ERR_PTR<char>(ret);
    }
    return err;
}

// Number setters store only on success.
#define STANDARD_PARAM(name, type, fmt, strtolfn)                                   \
    int param_set_##name(const char *val, const kparam_record *kp)                 \
    {                                                                               \
        if (!val)                                                                   \
            return -EINVAL;                                                         \
        type v;                                                                     \
        int r = strtolfn(val, 0, &v);                                               \
        if (r)                                                                      \
            return r;                                                               \
        *static_cast<type *>(kp->arg) = v;                                          \
        return 0;                                                                   \
    }                                                                               \
    static int param_get_std_##name(char *buffer, const kparam_record *kp)              \
    {                                                                               \
        return scnprintf_param(buffer, fmt, *static_cast<type *>(kp->arg));         \
    }                                                                               \
    const kparam_ops param_ops_##name = {0, param_set_##name, param_get_std_##name, nullptr}

// The getters write at most one page; the values here are short.
template <typename T>
static int scnprintf_param(char *buf, const char *fmt, T v)
{
    // fmt is one of the fixed formats below: a conversion then "\n".
    char tmp[32];
    // Digits come out lowest first and are copied back in reverse. The do-while makes zero print
    // as "0".
    int n = 0;
    bool hex = strchr(fmt, 'x') != nullptr;
    bool neg = false;
    unsigned long long u;
    if constexpr (T(-1) < T(0)) {
        neg = v < 0;
        // Negating in unsigned arithmetic also covers the most negative value: -5 converts to 2^64
        // - 5, and 0 minus that wraps to 5.
        u = neg ? 0 - (unsigned long long)v : (unsigned long long)v;
    } else {
        u = (unsigned long long)v;
    }
    do {
        tmp[n++] = "0123456789abcdef"[u % (hex ? 16 : 10)];
        u /= hex ? 16 : 10;
    } while (u);
    int len = 0;
    if (hex) {
        // "%#08x": 0x prefix, zero padded to 8 characters in all.
        buf[len++] = '0';
        buf[len++] = 'x';
        // For 255 there are two digits, so four zeros are added and the text is 0x0000ff. Seven or
        // eight digits get no padding.
        for (int pad = 8 - 2 - n; pad > 0; pad--)
            buf[len++] = '0';
    } else if (neg) {
        buf[len++] = '-';
    }
    while (n)
        buf[len++] = tmp[--n];
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

// Each use defines a setter, a getter and an ops table. Base 0 lets the text choose its radix:
// "31", "0x1f" and "037" all store 31.
STANDARD_PARAM(byte, u8, "%hhu\n", kstrtou8);
STANDARD_PARAM(short, s16, "%hi\n", kstrtos16);
STANDARD_PARAM(ushort, u16, "%hu\n", kstrtou16);
STANDARD_PARAM(int, int, "%i\n", kstrtoint);
STANDARD_PARAM(uint, unsigned int, "%u\n", kstrtouint);
STANDARD_PARAM(long, long, "%li\n", kstrtol);
STANDARD_PARAM(ulong, unsigned long, "%lu\n", kstrtoul);
STANDARD_PARAM(ullong, unsigned long long, "%llu\n", kstrtoull);
STANDARD_PARAM(hexint, unsigned int, "%#08x\n", kstrtouint);

int param_get_int(char *buffer, const kparam_record *kp)
{
    return scnprintf_param(buffer, "%i\n", *static_cast<int *>(kp->arg));
}

int param_set_uint_minmax(const char *val, const kparam_record *kp, unsigned int min, unsigned int max)
{
    unsigned int num;
    // The order matters: num is read only after kstrtouint has filled it. Both bounds are
    // inclusive, and every failure becomes -EINVAL with the target untouched.
    if (!val || kstrtouint(val, 0, &num) || num < min || num > max)
        return -EINVAL;
    *static_cast<unsigned int *>(kp->arg) = num;
    return 0;
}

// Strings that param_set_charp copied; only these are ever freed.
struct kparam_string {
    list_head list;
    // The text shares one allocation with its list node, so the address of val identifies the node
    // and one kfree releases both.
    char val[];
};
static LIST_HEAD(kparam_string_list);

static bool charp_owned(char *s, kparam_string **out)
{
    kparam_string *p;
    list_for_each_entry(p, &kparam_string_list, list) {
        if (p->val == s) {
            *out = p;
            return true;
        }
    }
    return false;
}

static void maybe_kfree_parameter(void *s)
{
    kparam_string *p;
    // A pointer that is not on the list, such as a literal default or early command-line text, is
    // left alone.
    if (s && charp_owned(static_cast<char *>(s), &p)) {
        list_del(&p->list);
        kfree(p);
    }
}

int param_set_charp(const char *val, const kparam_record *kp)
{
    char **var = static_cast<char **>(kp->arg);
    if (!val)
        val = "";
    size_t len = strlen(val);
    // 1024 characters pass and 1025 fail. The check precedes the release below, so a refused value
    // leaves the old string in place.
    if (len > 1024) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    maybe_kfree_parameter(*var);
    // Until the allocator is up, the variable points straight at the caller's text, which must
    // then stay in memory. It is not listed, so a later set will not free it.
    if (!slab_is_available()) {
        *var = const_cast<char *>(val);
        return 0;
    }
    auto *p = static_cast<kparam_string *>(kmalloc(sizeof(kparam_string) + len + 1, GFP_KERNEL));
    // The old string may already be freed, so the variable must not keep pointing at it.
    if (!p) {
        *var = nullptr;
        return -ENOMEM;
    }
    list_add(&p->list, &kparam_string_list);
    memcpy(p->val, val, len + 1);
    *var = p->val;
    return 0;
}

static int param_get_charp(char *buffer, const kparam_record *kp)
{
    const char *s = *static_cast<char **>(kp->arg);
    // 4094 characters, the newline and the terminator fill 4096 bytes. A null string reads as an
    // empty line.
    size_t n = strnlen(s ? s : "", 4094);
    memcpy(buffer, s ? s : "", n);
    buffer[n++] = '\n';
    buffer[n] = 0;
    return (int)n;
}

void param_free_charp(void *arg) { maybe_kfree_parameter(*static_cast<char **>(arg)); }

const kparam_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};

int param_set_copystring(const char *val, const kparam_record *kp)
{
    auto *kps = static_cast<const kparam_string_buf *>(kp->arg);
    if (!val)
        val = "";
    // maxlen counts the terminator: a maxlen of 16 takes at most 15 characters.
    if (strlen(val) + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    memcpy(kps->string, val, strlen(val) + 1);
    return 0;
}

static int param_get_string(char *buffer, const kparam_record *kp)
{
    auto *kps = static_cast<const kparam_string_buf *>(kp->arg);
    size_t n = strnlen(kps->string, 4094);
    memcpy(buffer, kps->string, n);
    buffer[n++] = '\n';
    buffer[n] = 0;
    return (int)n;
}

const kparam_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};

int param_set_bool(const char *val, const kparam_record *kp)
{
    // A bare name switches the option on.
    if (!val)
        val = "1";
    bool v;
    int r = kstrtobool(val, &v);
    if (r)
        return r;
    *static_cast<bool *>(kp->arg) = v;
    return 0;
}

int param_get_bool(char *buffer, const kparam_record *kp)
{
    buffer[0] = *static_cast<bool *>(kp->arg) ? 'Y' : 'N';
    buffer[1] = '\n';
    buffer[2] = 0;
    return 2;
}

const kparam_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};

int param_set_bool_enable_only(const char *val, const kparam_record *kp)
{
    bool *orig = static_cast<bool *>(kp->arg);
    bool v;
    // Parsing into a local through a copied record keeps the real variable untouched until the new
    // value is known.
    kparam_record dummy = *kp;
    dummy.arg = &v;
    int err = param_set_bool(val, &dummy);
    if (err)
        return err;
    if (v) {
        *orig = true;
        return 0;
    }
    // Switching off is refused once the option is on; writing "0" while it is already off succeeds
    // and changes nothing.
    return *orig ? -EROFS : 0;
}

const kparam_ops param_ops_bool_enable_only = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only,
                                               param_get_bool, nullptr};

int param_set_invbool(const char *val, const kparam_record *kp)
{
    bool v;
    kparam_record dummy = *kp;
    dummy.arg = &v;
    int r = param_set_bool(val, &dummy);
    if (r == 0)
        *static_cast<bool *>(kp->arg) = !v;
    return r;
}

int param_get_invbool(char *buffer, const kparam_record *kp)
{
    buffer[0] = *static_cast<bool *>(kp->arg) ? 'N' : 'Y';
    buffer[1] = '\n';
    buffer[2] = 0;
    return 2;
}

// Without the NOARG flag, parse_one refuses a bare name here, although the setter itself would
// read null as true.
const kparam_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};

int param_set_bint(const char *val, const kparam_record *kp)
{
    // The target is an int, so the bool is parsed separately and then widened to a full 0 or 1.
    bool v;
    kparam_record dummy = *kp;
    dummy.arg = &v;
    int r = param_set_bool(val, &dummy);
    if (r == 0)
        *static_cast<int *>(kp->arg) = v;
    return r;
}

const kparam_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};

int kparam_array_set(const char *val, const kparam_record *kp)
{
    auto *arr = static_cast<const kparam_array_desc *>(kp->arg);
    u32 temp_num;
    u32 *num = arr->num ? arr->num : &temp_num;
    *num = 0;
    if (!val)
        return -EINVAL;
    kparam_record kp_elem = *kp;
    for (;;) {
        // With max 2, "1,2,3" stores 1 and 2 and fails here when the third is due. The stored
        // elements and the count stay.
        if (*num == arr->max) {
            pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
            return -EINVAL;
        }
        size_t len = 0;
        while (val[len] && val[len] != ',')
            len++;
        // The walker hands over text it owns; the piece is cut in place.
        char *cut = const_cast<char *>(val) + len;
        // The comma is put back before the result is checked, so the walker's error message can
        // still print the whole value.
        char save = *cut;
        *cut = 0;
        BUG_ON(param_lock_depth <= 0);
        kp_elem.arg = static_cast<char *>(arr->elem) + arr->elemsize * *num;
        int ret = arr->ops->set(val, &kp_elem);
        *cut = save;
        if (ret)
            return ret;
        (*num)++;
        if (save != ',')
            return 0;
        // After a trailing comma the next piece is empty and still goes to the element setter, so
        // "5," fails for number types.
        val += len + 1;
    }
}

int kparam_array_get(char *buffer, const kparam_record *kp)
{
    auto *arr = static_cast<const kparam_array_desc *>(kp->arg);
    kparam_record p = *kp;
    int off = 0;
    u32 n = arr->num ? *arr->num : arr->max;
    for (u32 i = 0; i < n; i++) {
        // Each element getter ends its text with a newline, which becomes the comma before the
        // next one: "1\n" and "2\n" give "1,2\n". No elements give an empty string and length 0.
        if (i)
            buffer[off - 1] = ',';
        p.arg = static_cast<char *>(arr->elem) + arr->elemsize * i;
        int ret = arr->ops->get(buffer + off, &p);
        if (ret < 0)
            return ret;
        off += ret;
    }
    buffer[off] = '\0';
    return off;
}

void kparam_array_free(void *arg)
{
    auto *arr = static_cast<const kparam_array_desc *>(arg);
    if (!arr->ops->free)
        return;
    u32 n = arr->num ? *arr->num : arr->max;
    for (u32 i = 0; i < n; i++)
        arr->ops->free(static_cast<char *>(arr->elem) + arr->elemsize * i);
}

const kparam_ops param_array_ops = {0, kparam_array_set, kparam_array_get, kparam_array_free};

void params_release_all(const kparam_record *params, unsigned num)
{
    // Only types with a free hook own memory, such as copied strings and arrays of them.
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
}
