// The %p dispatch point. The engine hands every %p here with the letters
// that follow it; each letter selects one extension in the table below, and
// a letter without an entry prints the hashed identifier.
#include <morvu/printf_engine.h>
#include <morvu/types.h>
#include <morvu/bitmap.h>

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

// %*pb: 32-bit chunks in hexadecimal from the highest, the field width
// being the bit count; %*pbl: ranges of set bits in decimal.
char *ext_bitmap(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    const int nr_bits = spec.field_width > 0 ? spec.field_width : 0;
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    const unsigned long *map = static_cast<const unsigned long *>(ptr);

    if (fmt[1] == 'l') {
        bool first = true;
        unsigned long cur = find_first_bit(map, nr_bits);
        unsigned long rbot = cur;
        while (cur < static_cast<unsigned long>(nr_bits)) {
            unsigned long rtop = cur;
            cur = find_next_bit(map, nr_bits, cur + 1);
            if (cur < static_cast<unsigned long>(nr_bits) && cur <= rtop + 1)
                continue;
            if (!first) {
                if (out < end)
                    *out = ',';
                out++;
            }
            first = false;
            out = emit_number(out, end, rbot, conv_plain_decimal);
            if (rbot < rtop) {
                if (out < end)
                    *out = '-';
                out++;
                out = emit_number(out, end, rtop, conv_plain_decimal);
            }
            rbot = cur;
        }
        return out;
    }

    conv_spec chunk_spec = {CONV_LITERAL, 0, CONV_SMALL | CONV_ZEROPAD, 16, 0};
    const int chunksz = nr_bits & 31 ? nr_bits & 31 : 32;
    int bits = chunksz;
    bool first = true;
    for (int i = (nr_bits + 31) / 32 - 1; i >= 0; i--) {
        const unsigned long word = map[i / (BITS_PER_LONG / 32)];
        u32 val = static_cast<u32>(word >> ((i % (BITS_PER_LONG / 32)) * 32));
        if (bits < 32)
            val &= (1u << bits) - 1;
        if (!first) {
            if (out < end)
                *out = ',';
            out++;
        }
        first = false;
        chunk_spec.field_width = (bits + 3) / 4;
        out = emit_number(out, end, val, chunk_spec);
        bits = 32;
    }
    return out;
}

// One slot per letter; empty slots fall back to the hashed identifier.
struct pointer_ext_table {
    pointer_ext_fn fn[128];
    constexpr pointer_ext_table() : fn()
    {
        fn[static_cast<unsigned char>('x')] = ext_raw;
        fn[static_cast<unsigned char>('b')] = ext_bitmap;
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
