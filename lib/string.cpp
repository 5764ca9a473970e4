// Portable string functions.
#include <morvu/string.h>
#include <morvu/compiler.h>

// The architecture may supply tuned versions of the weak ones.

__weak size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
}

__weak int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    for (; *s != (char)c; s++)
        if (!*s)
            return nullptr;
    return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    do {
        if (*s == (char)c)
            last = s;
    } while (*s++);
    return const_cast<char *>(last);
}

char *strcpy(char *dst, const char *src)
{
    char *d = dst;
    while ((*d++ = *src++))
        ;
    return dst;
}

__weak char *strncpy(char *dst, const char *src, size_t n)
{
    char *d = dst;
    while (n) {
        if ((*d = *src))
            src++;
        d++;
        n--;
    }
    return dst;
}

__weak void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return const_cast<unsigned char *>(p);
    return nullptr;
}
