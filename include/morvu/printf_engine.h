// Building blocks of the formatted-output engine, shared with the pointer
// extensions. Every emitting routine advances its output position for each
// character it produces but stores only while the position is below end; the
// position may run past end and the callers' length arithmetic relies on it.
#pragma once
#include <morvu/types.h>

enum conv_kind : u8 {
    CONV_LITERAL,
    CONV_WIDTH_ARG,
    CONV_PRECISION_ARG,
    CONV_CHAR,
    CONV_STRING,
    CONV_POINTER,
    CONV_PERCENT,
    CONV_INVALID,
    CONV_LONG_LONG,
    CONV_ULONG,
    CONV_LONG,
    CONV_UBYTE,
    CONV_BYTE,
    CONV_USHORT,
    CONV_SHORT,
    CONV_UINT,
    CONV_INT,
    CONV_SIZE,
    CONV_PTRDIFF,
};

// Flag bits of conv_spec::flags.
#define CONV_SIGNED 0x01u
#define CONV_LEFT 0x02u
#define CONV_PLUS 0x04u
#define CONV_SPACE 0x08u
#define CONV_ZEROPAD 0x10u
#define CONV_SMALL 0x20u
#define CONV_SPECIAL 0x40u

#define CONV_MAX_WIDTH ((1 << 23) - 1)
#define CONV_MAX_PRECISION ((1 << 15) - 1)

// One decoded conversion; passed by value so no formatting state is shared.
struct conv_spec {
    unsigned int kind : 8;
    signed int field_width : 24;
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16;
};
static_assert(sizeof(conv_spec) == 8, "conv_spec packs into two words");

constexpr conv_spec conv_plain_decimal = {CONV_LITERAL, -1, 0, 10, -1};
constexpr conv_spec conv_dec2 = {CONV_LITERAL, 2, CONV_ZEROPAD, 10, -1};
constexpr conv_spec conv_dec4 = {CONV_LITERAL, 4, CONV_ZEROPAD, 10, -1};
constexpr conv_spec conv_flag_hex = {CONV_LITERAL, -1, CONV_SPECIAL | CONV_SMALL, 16, -1};
constexpr conv_spec conv_plain_string = {CONV_LITERAL, -1, 0, 10, -1};

int decode_conversion(const char *fmt, conv_spec *spec);
char *emit_number(char *out, char *end, u64 value, conv_spec spec);
char *emit_string(char *out, char *end, const char *s, conv_spec spec);
char *copy_limited(char *out, char *end, const char *s, conv_spec spec);
char *emit_error_text(char *out, char *end, const char *text, conv_spec spec);
int check_pointer_arg(char **out, char *end, const void *ptr, conv_spec spec);
char *pad_field(char *out, int count, char *end, conv_spec spec);
char *pointer_hex(char *out, char *end, unsigned long value, conv_spec spec);
char *special_hex(char *out, char *end, u64 value, int size);
char *decimal_digits(char *scratch, u64 value);

// The %p dispatcher: fmt points just after the 'p'.
char *format_pointer(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
// Plain pointers become identifiers; "(ptrval)" until the key is filled.
char *hashed_pointer(char *out, char *end, const void *ptr, conv_spec spec);

// The boot option that selects the multiplicative pointer hash.
extern int debug_boot_weak_hash;
int weak_hash_option(char *arg);

// Pointer-hashing key and its switch: an enable count, 1 (unfilled) until
// the key has been written.
struct siphash_key;
struct static_key;
extern siphash_key ptr_hash_key;
extern static_key ptr_key_unfilled;
int ptr_key_setup();
struct work_item;
void ptr_key_fill_work(work_item *work);

// Extensions for kernel objects; fmt points at their letter.
char *format_resource(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
char *format_ip_address(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
char *format_flags(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
char *format_of_node(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
char *format_time(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
char *format_clock(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
char *format_dentry(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
char *format_object_waiting(const char *fmt, char *out, char *end, void *ptr, conv_spec spec);
void ipv6_compressed_text(char *buf, size_t size, const u8 *addr);
