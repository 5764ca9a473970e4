// The %p dispatch point. The engine hands every %p here with the letters
// that follow it; each letter selects one extension in the table below, and
// a letter without an entry prints the hashed identifier.
#include <morvu/printf_engine.h>
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/bitmap.h>
#include <morvu/sprintf.h>
#include <morvu/string_helpers.h>
#include <morvu/errname.h>
#include <morvu/err.h>
#include <morvu/uuid.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/siphash.h>
#include <morvu/random.h>
#include <morvu/workqueue.h>
#include <morvu/bug.h>
#include <morvu/preempt.h>
#include <morvu/cred.h>
#include <morvu/jump_label.h>
#include <morvu/init.h>
#include <morvu/module.h>

// Never printed. Written once, before the switch below is turned off.
constinit siphash_key ptr_hash_key = {};
// On (1) while the hashing key has not been filled: plain pointers then
// print "(ptrval)" so no raw kernel address leaks into the log.
constinit static_key ptr_key_unfilled = STATIC_KEY_INIT_TRUE;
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

inline char *put_char(char *out, char *end, char c)
{
    if (out < end)
        *out = c;
    return out + 1;
}

// %*ph: up to 64 bytes as hexadecimal pairs; the width is the byte count.
char *ext_hex_bytes(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (spec.field_width == 0)
        return out;
    int len = spec.field_width < 0 ? 1 : min(spec.field_width, 64);
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    char sep;
    switch (fmt[1]) {
    case 'C': sep = ':'; break;
    case 'D': sep = '-'; break;
    case 'N': sep = 0; break;
    default: sep = ' '; break;
    }
    const u8 *addr = static_cast<const u8 *>(ptr);
    for (int i = 0; i < len; ++i) {
        out = put_char(out, end, hex_asc_hi(addr[i]));
        out = put_char(out, end, hex_asc_lo(addr[i]));
        if (sep && i != len - 1)
            out = put_char(out, end, sep);
    }
    return out;
}

// %pM, %pm: a 6-byte hardware address; R reverses it, F uses '-'.
char *ext_mac(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    char text[sizeof("xx:xx:xx:xx:xx:xx")];
    char *p = text;
    char sep = fmt[0] == 'M' ? ':' : 0;
    bool reversed = false;
    if (fmt[1] == 'F')
        sep = sep ? '-' : 0;
    else if (fmt[1] == 'R')
        reversed = true;
    const u8 *addr = static_cast<const u8 *>(ptr);
    for (int i = 0; i < 6; i++) {
        const u8 b = reversed ? addr[5 - i] : addr[i];
        *p++ = hex_asc_hi(b);
        *p++ = hex_asc_lo(b);
        if (sep && i != 5)
            *p++ = sep;
    }
    *p = '\0';
    return copy_limited(out, end, text, spec);
}

// %pE: the buffer escaped; the width is its length.
char *ext_escaped(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (spec.field_width == 0)
        return out;
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    unsigned int flags = 0;
    for (++fmt; *fmt; ++fmt) {
        unsigned int f;
        switch (*fmt) {
        case 'a': f = ESC_ANY; break;
        case 'c': f = ESC_SPECIAL; break;
        case 'h': f = ESC_HEX; break;
        case 'n': f = ESC_NUL; break;
        case 'o': f = ESC_OCTAL; break;
        case 'p': f = ESC_NONPRINT; break;
        case 's': f = ESC_WHITESPACE; break;
        default: f = 0; break;
        }
        if (!f)
            break;
        flags |= f;
    }
    if (!flags)
        flags = ESC_ANY_NONPRINT;
    const size_t len = spec.field_width < 0 ? 1 : static_cast<size_t>(spec.field_width);
    const size_t room = out < end ? static_cast<size_t>(end - out) : 0;
    return out + string_escape_mem(static_cast<const char *>(ptr), len, out, room, flags, nullptr);
}

// %pU: 8-4-4-4-12 digits; b/B in stored order, l/L in GUID order; B and L
// in upper case.
char *ext_uuid(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    char text[UUID_STRING_LEN + 1];
    char *p = text;
    const u8 *index = uuid_index;
    bool upper = false;
    switch (fmt[1]) {
    case 'L': upper = true; [[fallthrough]];
    case 'l': index = guid_index; break;
    case 'B': upper = true; break;
    default: break;
    }
    const u8 *addr = static_cast<const u8 *>(ptr);
    for (int i = 0; i < 16; i++) {
        const u8 b = addr[index[i]];
        *p++ = upper ? hex_asc_upper_hi(b) : hex_asc_hi(b);
        *p++ = upper ? hex_asc_upper_lo(b) : hex_asc_lo(b);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = '\0';
    return copy_limited(out, end, text, spec);
}

// %pV: a nested format with its own argument list (left unadvanced).
char *ext_nested(const char *, char *out, char *end, void *ptr, conv_spec spec)
{
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    const va_format *vf = static_cast<const va_format *>(ptr);
    va_list copy;
    va_copy(copy, *vf->va);
    const size_t room = out < end ? static_cast<size_t>(end - out) : 0;
    out += vsnprintf(out, room, vf->fmt, copy);
    va_end(copy);
    return out;
}

// %pNF: a 64-bit feature word as 0x and 16 digits.
char *ext_netdev_features(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    if (fmt[1] != 'F')
        return emit_error_text(out, end, "(%pN?)", spec);
    u64 v;
    __builtin_memcpy(&v, ptr, sizeof(v));
    return special_hex(out, end, v, 8);
}

// %pa: physical and bus addresses are both 32 bits here.
char *ext_address(const char *, char *out, char *end, void *ptr, conv_spec spec)
{
    if (check_pointer_arg(&out, end, ptr, spec))
        return out;
    phys_addr_t v;
    __builtin_memcpy(&v, ptr, sizeof(v));
    return special_hex(out, end, v, sizeof(v));
}

// %pe: an error pointer by its symbolic name, else as a signed number;
// other pointers are hashed.
char *ext_error(const char *, char *out, char *end, void *ptr, conv_spec spec)
{
    if (!IS_ERR(ptr))
        return hashed_pointer(out, end, ptr, spec);
    const long err = PTR_ERR(ptr);
    if (const char *name = errno_symbol_name(static_cast<int>(err)))
        return copy_limited(out, end, name, spec);
    spec.base = 10;
    spec.flags |= CONV_SIGNED;
    return emit_number(out, end, static_cast<u64>(static_cast<s64>(err)), spec);
}

// %pK: by the restriction level; level 1 shows the raw value only to a
// task that may read the log and runs with its own ids.
char *ext_restricted(const char *, char *out, char *end, void *ptr, conv_spec spec)
{
    const int level = __atomic_load_n(&kptr_restrict, __ATOMIC_RELAXED);
    if (level == 0)
        return hashed_pointer(out, end, ptr, spec);
    if (level == 1) {
        if (in_interrupt()) {
            if (spec.field_width == -1)
                spec.field_width = 8;
            return emit_error_text(out, end, "pK-error", spec);
        }
        const task_struct *task = get_current();
        if (!task_has_capability_quiet(task, CAP_SYSLOG) || !task_ids_unchanged(task))
            ptr = nullptr;
    } else {
        ptr = nullptr;
    }
    return pointer_hex(out, end, reinterpret_cast<unsigned long>(ptr), spec);
}

// %pks, %pus: a string (kernel or user, the same memory here).
char *ext_string(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    if (fmt[1] != 's')
        return emit_error_text(out, end, "(einval)", spec);
    return emit_string(out, end, static_cast<const char *>(ptr), spec);
}

// %pS, %ps, %pB: no symbol table of the kernel is built in, so its
// addresses print as numbers; a loaded module's function prints as
// "name+offset/size [module]" (%ps: the name alone).
char *ext_symbol(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    char text[223];
    unsigned long size, offset;
    const char *modname;
    const char *name = module_address_lookup(reinterpret_cast<unsigned long>(ptr), &size, &offset, &modname);
    if (name && fmt[0] == 's')
        snprintf(text, sizeof(text), "%s", name);
    else if (name)
        snprintf(text, sizeof(text), "%s+0x%lx/0x%lx [%s]", name, offset, size, modname);
    else
        snprintf(text, sizeof(text), "0x%lx", reinterpret_cast<unsigned long>(ptr));
    return emit_string(out, end, text, spec);
}

// One slot per letter; empty slots fall back to the hashed identifier.
struct pointer_ext_table {
    pointer_ext_fn fn[128];
    constexpr pointer_ext_table() : fn()
    {
        fn[static_cast<unsigned char>('x')] = ext_raw;
        fn[static_cast<unsigned char>('b')] = ext_bitmap;
        fn[static_cast<unsigned char>('h')] = ext_hex_bytes;
        fn[static_cast<unsigned char>('M')] = ext_mac;
        fn[static_cast<unsigned char>('m')] = ext_mac;
        fn[static_cast<unsigned char>('E')] = ext_escaped;
        fn[static_cast<unsigned char>('U')] = ext_uuid;
        fn[static_cast<unsigned char>('V')] = ext_nested;
        fn[static_cast<unsigned char>('N')] = ext_netdev_features;
        fn[static_cast<unsigned char>('a')] = ext_address;
        fn[static_cast<unsigned char>('e')] = ext_error;
        fn[static_cast<unsigned char>('k')] = ext_string;
        fn[static_cast<unsigned char>('u')] = ext_string;
        fn[static_cast<unsigned char>('S')] = ext_symbol;
        fn[static_cast<unsigned char>('s')] = ext_symbol;
        fn[static_cast<unsigned char>('B')] = ext_symbol;
        fn[static_cast<unsigned char>('K')] = ext_restricted;
        fn[static_cast<unsigned char>('R')] = format_resource;
        fn[static_cast<unsigned char>('r')] = format_resource;
        fn[static_cast<unsigned char>('I')] = format_ip_address;
        fn[static_cast<unsigned char>('i')] = format_ip_address;
        fn[static_cast<unsigned char>('G')] = format_flags;
        fn[static_cast<unsigned char>('O')] = format_of_node;
        fn[static_cast<unsigned char>('t')] = format_time;
        fn[static_cast<unsigned char>('C')] = format_clock;
        fn[static_cast<unsigned char>('d')] = format_dentry;
        fn[static_cast<unsigned char>('D')] = format_dentry;
        fn[static_cast<unsigned char>('g')] = format_object_waiting;
        fn[static_cast<unsigned char>('f')] = format_object_waiting;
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
    if (static_key_enabled(&ptr_key_unfilled)) {
        spec.field_width = 8;
        return emit_error_text(out, end, "(ptrval)", spec);
    }
    const u32 hash = static_cast<u32>(siphash_1u32(static_cast<u32>(v), &ptr_hash_key));
    return pointer_hex(out, end, hash, spec);
}

namespace {

constinit work_item ptr_key_work = WORK_ITEM_INIT(ptr_key_work, ptr_key_fill_work);
constinit notifier_entry ptr_key_ready_nb = {};

// Each key word is the big-endian reading of its eight bytes; the
// caller's copy is wiped.
void ptr_key_store(u8 *key)
{
    for (int w = 0; w < 2; w++) {
        u64 v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 8 | key[w * 8 + i];
        (w ? ptr_hash_key.k1 : ptr_hash_key.k0) = v;
    }
    __builtin_memset(key, 0, sizeof(ptr_hash_key));
}

// May run in interrupt context: the fill itself waits for process context.
int ptr_key_random_ready(notifier_entry *, unsigned long, void *)
{
    queue_work_on(WORK_CPU_UNBOUND, system_unbound_wq, &ptr_key_work);
    return 0;
}

} // namespace

void ptr_key_fill_work(work_item *)
{
    u8 key[sizeof(ptr_hash_key)];
    get_random_bytes(key, sizeof(key));
    ptr_key_store(key);
    static_key_disable(&ptr_key_unfilled);
}

// Early start-up: the architecture's source if it delivers all 16 bytes,
// else wait for the generator to become ready.
int ptr_key_setup()
{
    INIT_WORK(&ptr_key_work, ptr_key_fill_work);
    u8 key[sizeof(ptr_hash_key)];
    if (get_random_bytes_arch(key, sizeof(key)) >= sizeof(key)) {
        ptr_key_store(key);
        static_key_disable(&ptr_key_unfilled);
        return 0;
    }
    ptr_key_ready_nb.notifier_call = ptr_key_random_ready;
    ptr_key_ready_nb.priority = 0;
    const int ret = random_ready_notifier_register(&ptr_key_ready_nb);
    if (ret == -EALREADY) {
        ptr_key_fill_work(&ptr_key_work);
        return 0;
    }
    return ret;
}
early_startup_call(ptr_key_setup);

char *format_pointer(const char *fmt, char *out, char *end, void *ptr, conv_spec spec)
{
    const unsigned char c = static_cast<unsigned char>(*fmt);
    if (c < 128 && pointer_extensions.fn[c])
        return pointer_extensions.fn[c](fmt, out, end, ptr, spec);
    return hashed_pointer(out, end, ptr, spec);
}

// Boot option "debug_boot_weak_hash" (takes no value).
int __init weak_hash_option(char *)
{
    debug_boot_weak_hash = 1;
    pr_info("debug_boot_weak_hash enabled\n");
    return 0;
}
early_boot_option("debug_boot_weak_hash", weak_hash_option);
