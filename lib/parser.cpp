// Pattern matching of option words (mount options and the like) and the
// wild-card matcher.
#include <morvu/parser.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>
#include <morvu/ctype.h>
#include <morvu/slab.h>
#include <morvu/errno.h>

namespace {

// Matches one pattern against the whole string, capturing into args.
bool match_one(char *s, const char *p, option_substring args[])
{
    int argc = 0;

    if (!p)
        return true;
    for (;;) {
        const char *meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;
        size_t lit = static_cast<size_t>(meta - p);
        if (strncmp(p, s, lit))
            return false;
        s += lit;
        p = meta + 1;

        int len = -1;
        if (isdigit(*p)) {
            len = static_cast<int>(simple_strtoul(p, const_cast<char **>(&p), 10));
        } else if (*p == '%') {
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }

        if (argc >= MAX_OPT_ARGS)
            return false;
        args[argc].from = s;
        switch (*p++) {
        case 's': {
            size_t str_len = strlen(s);
            if (str_len == 0)
                return false;
            if (len == -1 || static_cast<size_t>(len) > str_len)
                len = static_cast<int>(str_len);
            args[argc].to = s + len;
            break;
        }
        case 'd':
            simple_strtol(s, &args[argc].to, 0);
            goto num;
        case 'u':
            simple_strtoul(s, &args[argc].to, 0);
            goto num;
        case 'o':
            simple_strtoul(s, &args[argc].to, 8);
            goto num;
        case 'x':
            simple_strtoul(s, &args[argc].to, 16);
        num:
            if (args[argc].to == args[argc].from)
                return false;
            break;
        default:
            return false;
        }
        s = args[argc].to;
        argc++;
    }
}

// A zero-terminated copy of the substring, or null.
char *substring_copy(const option_substring *s)
{
    size_t len = static_cast<size_t>(s->to - s->from);
    char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return nullptr;
    memcpy(buf, s->from, len);
    buf[len] = '\0';
    return buf;
}

int match_number(option_substring *s, int *result, unsigned base)
{
    char *buf = substring_copy(s);
    if (!buf)
        return -ENOMEM;
    char *endp;
    int ret = 0;
    long val = simple_strtol(buf, &endp, base);
    if (endp == buf)
        ret = -EINVAL;
    else
        *result = static_cast<int>(val);
    kfree(buf);
    return ret;
}

} // namespace

int match_token(char *s, const option_token_pattern *table, option_substring args[])
{
    const option_token_pattern *p;
    for (p = table; !match_one(s, p->pattern, args); p++)
        ;
    return p->token;
}

int match_int(option_substring *s, int *result) { return match_number(s, result, 0); }
int match_octal(option_substring *s, int *result) { return match_number(s, result, 8); }
int match_hex(option_substring *s, int *result) { return match_number(s, result, 16); }

int match_u64(option_substring *s, u64 *result)
{
    char *buf = substring_copy(s);
    if (!buf)
        return -ENOMEM;
    unsigned long long val;
    int ret = kstrtoull(buf, 0, &val);
    if (!ret)
        *result = val;
    kfree(buf);
    return ret;
}

size_t match_strlcpy(char *dest, const option_substring *src, size_t size)
{
    size_t ret = static_cast<size_t>(src->to - src->from);
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}

char *match_strdup(const option_substring *s)
{
    return substring_copy(s);
}

bool match_wildcard(const char *pattern, const char *str)
{
    const char *s = str, *p = pattern;
    bool star = false;

    while (*s) {
        switch (*p) {
        case '?':
            s++;
            p++;
            break;
        case '*':
            star = true;
            str = s;
            if (!*++p)
                return true;
            pattern = p;
            break;
        default:
            if (*s == *p) {
                s++;
                p++;
            } else {
                if (!star)
                    return false;
                str++;
                s = str;
                p = pattern;
            }
            break;
        }
    }
    if (*p == '*')
        ++p;
    return !*p;
}
