// Sequential files: text produced into a caller's buffer. This is the
// subset the library's debug dumps use; overflow is recorded, not written.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

struct seq_file {
    char *buf;
    size_t size;
    size_t count; // == size once the buffer overflowed
    void *private_data = nullptr;
};

// The iterator a sequential file walks: start and next answer a record or
// null at the end, show prints one.
struct seq_operations {
    void *(*start)(seq_file *m, loff_t *pos);
    void (*stop)(seq_file *m, void *v);
    void *(*next)(seq_file *m, void *v, loff_t *pos);
    int (*show)(seq_file *m, void *v);
};

void seq_putc(seq_file *m, char c);
void seq_puts(seq_file *m, const char *s);
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
// Delimiter (may be null) then the number in decimal.
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num);
// Delimiter (may be null) then the number in lower-case hexadecimal,
// zero-padded to at least width digits.
void seq_put_hex_ll(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }
