// The destination of a core dump from the "core_pattern" template: a file
// name, or a helper's command line split at blanks before expansion.
#include <morvu/coredump.h>
#include <morvu/compiler.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// Expands a core pattern character by character into a heap text that grows on demand; name_code
// supplies the value for the letter after a percent sign. core_name_format drives the work: text
// goes through name_vprintf, which enlarges the buffer and prints again when a piece does not fit,
// and host, command and path values are also escaped by name_append_escaped. With a leading '|'
// the same text holds NUL-separated arguments whose starts are kept as offsets. The result owns
// its heap buffers until core_name_free, also when formatting stops half-way.
constexpr int core_max_args = 64;

// Raised to the largest name any dump needed.
constinit int core_name_size_hint = 128;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The extra byte is for the terminating NUL: size 128 with a need of 5 becomes 134. On failure cn
// still owns the old text, since krealloc leaves the block alone when it returns null.
int name_grow(core_name_result *cn, int need)
{
    int size = cn->size + need + 1;
    auto *text = static_cast<char *>(krealloc(cn->text, (size_t)size, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    cn->text = text;
    cn->size = size;
    if (size > READ_ONCE(core_name_size_hint))
        WRITE_ONCE(core_name_size_hint, size);
    return 0;
}

__printf(2, 0) int name_vprintf(core_name_result *cn, const char *fmt, va_list ap)
{
    // With 4 bytes free and n = 10 the buffer gains 6 + 1 bytes, so 11 are free and the second try
    // holds the 10 characters and their NUL.
    for (;;) {
        int free = cn->size - cn->used;
        va_list copy;
        // vsnprintf uses up its va_list, so a repeated try needs a fresh copy.
        va_copy(copy, ap);
        int n = vsnprintf(cn->text + cn->used, (size_t)free, fmt, copy);
        va_end(copy);
        // Equality is not enough, because n leaves out the terminating NUL.
        if (n < free) {
            cn->used += n;
            return 0;
        }
        if (int err = name_grow(cn, n - free))
            return err;
    }
}

__printf(2, 3) int name_printf(core_name_result *cn, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int err = name_vprintf(cn, fmt, ap);
    va_end(ap);
    return err;
}

// An expanded value may not climb out of the directory: "." or ".." as a
// whole component, an empty component, and every "/" become "!".
int name_append_escaped(core_name_result *cn, const char *value)
{
    const int start = cn->used;
    if (int err = name_printf(cn, "%s", value))
        return err;
    // Taken after the append, which may have moved the text.
    char *s = cn->text + start;
    const int len = cn->used - start;
    const bool component_start = start == 0 || cn->text[start - 1] == '/' || cn->text[start - 1] == 0;
    if (component_start) {
        if (len == 0)
            return name_printf(cn, "!");
        // One changed character is enough: ".." turns into "!.".
        if ((len == 1 && s[0] == '.') || (len == 2 && s[0] == '.' && s[1] == '.'))
            s[0] = '!';
    }
    for (int i = 0; i < len; i++)
        if (s[i] == '/')
            s[i] = '!';
    return 0;
}

int name_args_grow(core_name_result *cn)
{
    // 64 slots at first, then 128, 256 and so on.
    const int room = cn->argv_room ? 2 * cn->argv_room : core_max_args;
    auto *offsets = static_cast<int *>(krealloc(cn->argv_offsets, (size_t)room * sizeof(int), GFP_KERNEL));
    if (!offsets)
        return -ENOMEM;
    cn->argv_offsets = offsets;
    cn->argv_room = room;
    return 0;
}

// Without a path the command name stands in, so "sh" gives "sh (path unknown)" whatever name_only
// says. A full path keeps its directories, but escaping turns "/bin/sh" into "!bin!sh".
int name_exe(core_name_result *cn, const core_name_values *v, bool name_only)
{
    if (!v->exe_path) {
        char unknown[40];
        snprintf(unknown, sizeof unknown, "%s (path unknown)", v->comm);
        return name_append_escaped(cn, unknown);
    }
    const char *p = v->exe_path;
    if (name_only) {
        const char *slash = strrchr(p, '/');
        if (slash)
            p = slash + 1;
    }
    return name_append_escaped(cn, p);
}

// A letter without a case adds nothing and is no error. Only 'p' sets pid_in_pattern; 'P' does not
// keep the caller from appending the pid.
int name_code(core_name_result *cn, char code, const core_name_values *v, bool *pid_in_pattern)
{
    switch (code) {
    case '%':
        return name_printf(cn, "%%");
    case 'p':
        *pid_in_pattern = true;
        return name_printf(cn, "%d", v->tgid);
    case 'P':
        return name_printf(cn, "%d", v->tgid_init);
    case 'i':
        return name_printf(cn, "%d", v->tid);
    case 'I':
        return name_printf(cn, "%d", v->tid_init);
    case 'u':
        return name_printf(cn, "%u", v->uid);
    case 'g':
        return name_printf(cn, "%u", v->gid);
    case 'd':
        return name_printf(cn, "%u", v->dumpable);
    case 's':
        return name_printf(cn, "%d", v->signo);
    case 't':
        return name_printf(cn, "%lld", (long long)v->time);
    case 'h':
        return name_append_escaped(cn, v->hostname);
    case 'e':
        return name_append_escaped(cn, v->comm);
    case 'f':
        return name_exe(cn, v, true);
    case 'E':
        return name_exe(cn, v, false);
    case 'c':
        return name_printf(cn, "%lu", v->limit);
    default:
        return 0;
    }
}

} // namespace

// Returns 1 for a helper command line, 0 for a file name, or a negative errno. Buffers stay in cn
// on failure, so the caller has to run core_name_free after errors too.
int core_name_format(const char *pattern, const core_name_values *v, bool uses_pid, core_name_result *cn)
{
    *cn = {};
    cn->size = READ_ONCE(core_name_size_hint);
    cn->text = static_cast<char *>(kmalloc((size_t)cn->size, GFP_KERNEL));
    if (!cn->text)
        return -ENOMEM;
    cn->text[0] = 0;
    const bool ispipe = pattern[0] == '|';
    if (ispipe) {
        if (int err = name_args_grow(cn))
            return err;
        // An offset and not a pointer, because growing can move the text.
        cn->argv_offsets[cn->argc++] = 0;
        if (!*++pattern)
            return -EINVAL;
    }
    bool pid_in_pattern = false, was_space = false;
    for (const char *p = pattern; *p; p++) {
        int err;
        if (ispipe) {
            if (is_blank(*p)) {
                // Blanks before the first text are ignored and later ones only set the flag, so a
                // run of blanks makes one separator and trailing blanks make no empty argument.
                if (cn->used)
                    was_space = true;
                continue;
            }
            if (was_space) {
                was_space = false;
                // The NUL counts as one printed character, so the next argument starts at the new
                // cn->used. For "|/bin/a b" the offsets are 0 and 7.
                if ((err = name_printf(cn, "%c", '\0')))
                    return err;
                if (cn->argc == cn->argv_room && (err = name_args_grow(cn)))
                    return err;
                cn->argv_offsets[cn->argc++] = cn->used;
            }
        }
        if (*p != '%') {
            err = name_printf(cn, "%c", *p);
        } else {
            // A lone percent sign at the end of the pattern is dropped.
            if (!*++p)
                break;
            err = name_code(cn, *p, v, &pid_in_pattern);
        }
        if (err)
            return err;
    }
    // Pattern "core" with tgid 42 becomes "core.42".
    if (!ispipe && !pid_in_pattern && uses_pid) {
        if (int err = name_printf(cn, ".%d", v->tgid))
            return err;
    }
    return ispipe;
}

void core_name_free(core_name_result *cn)
{
    kfree(cn->text);
    kfree(cn->argv_offsets);
    *cn = {};
}
