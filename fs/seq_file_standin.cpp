// The output side of sequential files, without the file plumbing, until
// the file-system core provides them.
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>

// Appends characters, strings and numbers to a record buffer, with count as the shared fill mark.
// Whatever does not fit sets count equal to size, and from then on every append leaves count
// there, so one test at the end finds the overflow.
void seq_putc(seq_file *m, char c)
{
    // One byte stays free for the terminator: with size 8 the seventh character is the last one
    // stored, and the eighth marks the overflow.
    if (m->count + 1 < m->size) {
        m->buf[m->count++] = c;
        m->buf[m->count] = 0;
    } else {
        m->count = m->size;
    }
}

void seq_puts(seq_file *m, const char *s)
{
    while (*s)
        seq_putc(m, *s++);
}

// Formats straight into the buffer; text that does not fit marks the
// overflow as seq_putc does.
void seq_printf(seq_file *m, const char *fmt, ...)
{
    size_t room = m->count < m->size ? m->size - m->count : 0;
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(m->buf + m->count, room, fmt, ap);
    va_end(ap);
    if (len >= 0 && m->count + (size_t)len < m->size)
        m->count += (size_t)len;
    else
        m->count = m->size;
}

static void put_digits(seq_file *m, unsigned long long v, unsigned int base, unsigned int width)
{
    char tmp[24];
    unsigned int n = 0;
    // Runs at least once, so a value of 0 still gives one digit. Digits come out lowest first and
    // are sent in reverse below.
    do {
        unsigned int d = (unsigned int)(v % base);
        tmp[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v);
    while (n < width && n < sizeof(tmp))
        tmp[n++] = '0';
    while (n)
        seq_putc(m, tmp[--n]);
}

void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num)
{
    if (delimiter)
        seq_puts(m, delimiter);
    put_digits(m, num, 10, 0);
}

void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num)
{
    if (delimiter)
        seq_puts(m, delimiter);
    if (num < 0) {
        seq_putc(m, '-');
        // Negated as unsigned, which is defined even for the lowest long long.
        put_digits(m, 0ULL - (unsigned long long)num, 10, 0);
    } else {
        put_digits(m, (unsigned long long)num, 10, 0);
    }
}

void seq_put_hex_ll(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
    if (delimiter)
        seq_puts(m, delimiter);
    put_digits(m, v, 16, width);
}
