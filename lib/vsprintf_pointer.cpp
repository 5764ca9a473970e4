// The %p dispatch point. The engine hands every %p here with the letters
// that follow it; each letter selects one extension in the table below, and
// a letter without an entry prints the hashed identifier.
#include <morvu/printf_engine.h>
#include <morvu/types.h>

// Set while the hashing key has not been filled: plain pointers then print
// "(ptrval)" so no raw kernel address leaks into the log.
constinit bool ptr_key_unfilled = true;
// Multiplicative hash in place of the keyed one (boot option
// "debug_boot_weak_hash"): the same identifiers in every run.
constinit int debug_boot_weak_hash;

namespace {

using pointer_ext_fn = char *(*)(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);

char *ext_raw(const char *, char *out, char *end, void *ptr, conv_spec spec)
{
    return pointer_hex(out, end, reinterpret_cast<unsigned long>(ptr), spec);
}

// One slot per letter; empty slots fall back to the hashed identifier.
struct pointer_ext_table {
    pointer_ext_fn fn[128];
    constexpr pointer_ext_table() : fn()
    {
        fn[static_cast<unsigned char>('x')] = ext_raw;
    }
};
constexpr pointer_ext_table pointer_extensions;

} // namespace

char *hashed_pointer(char *out, char *end, const void *ptr, conv_spec spec)
{
    const unsigned long v = reinterpret_cast<unsigned long>(ptr);
    if (!ptr || v > static_cast<unsigned long>(-4096))
        return pointer_hex(out, end, v, spec);
    if (debug_boot_weak_hash)
        return pointer_hex(out, end, static_cast<u32>(v * 0x61C88647u), spec);
    // Nothing fills the key yet: the keyed hash comes with the random
    // generator, so every plain pointer is still hidden.
    spec.field_width = 8;
    return emit_error_text(out, end, "(ptrval)", spec);
}

char *format_pointer(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    const unsigned char c = static_cast<unsigned char>(*fmt);
    if (c < 128 && pointer_extensions.fn[c])
        return pointer_extensions.fn[c](fmt, out, end, ptr, spec);
    return hashed_pointer(out, end, ptr, spec);
}
