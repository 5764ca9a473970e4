#include <gtest/gtest.h>
#include <cstring>
#include "containers_support.h"
#include <morvu/seq_file.h>

// Formatted output fills the buffer as character output would: text that
// fits is kept with its terminator, the first that does not marks the
// overflow, and nothing is written after it.
TEST(seq_file_output, printf_keeps_what_fits_and_marks_overflow_like_puts)
{
    const struct {
        const char *first, *second;
    } cases[] = {{"abc", "defg"}, {"1234567", ""}, {"1234567", "x"}, {"12345678", "y"}, {"", "abcdefgh"}};
    for (const auto &c : cases) {
        char pbuf[8], sbuf[8];
        memset(pbuf, '#', sizeof(pbuf));
        memset(sbuf, '#', sizeof(sbuf));
        seq_file p = {pbuf, sizeof(pbuf), 0}, s = {sbuf, sizeof(sbuf), 0};
        seq_printf(&p, "%s", c.first);
        seq_printf(&p, "%s", c.second);
        seq_puts(&s, c.first);
        seq_puts(&s, c.second);
        EXPECT_EQ(p.count, s.count) << c.first << "|" << c.second;
        EXPECT_EQ(seq_has_overflowed(&p), seq_has_overflowed(&s)) << c.first << "|" << c.second;
        if (!seq_has_overflowed(&p)) {
            EXPECT_STREQ(pbuf, sbuf) << c.first << "|" << c.second;
        }
    }
    char buf[16];
    seq_file m = {buf, sizeof(buf), 0};
    seq_printf(&m, "%d-%s", 42, "ok");
    EXPECT_STREQ(buf, "42-ok");
    EXPECT_EQ(m.count, 5u);
}
