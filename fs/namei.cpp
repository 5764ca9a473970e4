// Path names: hashing of name components.
#include <morvu/namei.h>

static inline u32 name_hash_step(u32 h, unsigned char c) { return (h + ((u32)c << 4) + (c >> 4)) * 11; }
static inline u32 name_hash_end(u32 h) { return h * 0x61C88647u; }

u32 full_name_hash(const void *salt, const char *name, unsigned len)
{
    u32 h = (u32)(uintptr_t)salt;
    while (len--)
        h = name_hash_step(h, (unsigned char)*name++);
    return name_hash_end(h);
}

u64 hashlen_string(const void *salt, const char *name)
{
    u32 h = (u32)(uintptr_t)salt;
    u32 len = 0;
    for (unsigned char c; (c = (unsigned char)name[len]) != 0; len++)
        h = name_hash_step(h, c);
    return ((u64)len << 32) | name_hash_end(h);
}
