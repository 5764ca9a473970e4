// Formatting into a newly allocated string of exactly the needed size.
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    const int first = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);

    char *p = static_cast<char *>(kmalloc(static_cast<size_t>(first) + 1, gfp));
    if (!p)
        return nullptr;
    const int second = vsnprintf(p, static_cast<size_t>(first) + 1, fmt, ap);
    // An argument changed between the passes; the text is cut, not lost.
    WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first, second, fmt);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
    if (!strchr(fmt, '%'))
        return kstrdup_const(fmt, gfp);
    if (!strcmp(fmt, "%s"))
        return kstrdup_const(va_arg(ap, const char *), gfp);
    return kvasprintf(gfp, fmt, ap);
}
