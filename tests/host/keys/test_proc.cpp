// The timeout column of /proc/keys.
#include "keys_fixture.h"

namespace {

// Checks key_timeout_text with expiries set around a fixed clock. The time left is cut down to
// whole units of the largest that fits, so 90 seconds print "1m" and one second short of a week
// prints "6d". An expiry equal to now already counts as expired.
TEST(KeyProc, timeout_text_units)
{
    struct timeout_case {
        s64 expiry;
        const char *text;
    };
    const s64 now = 5000;
    const timeout_case cases[] = {
        {KEY_EXPIRY_NEVER, "perm"}, {now, "expd"},          {now - 1, "expd"},         {now + 59, "59s"},
        {now + 60, "1m"},           {now + 90, "1m"},       {now + 3599, "59m"},       {now + 3600, "1h"},
        {now + 86399, "23h"},       {now + 86400, "1d"},    {now + 7 * 86400, "1w"},   {now + 7 * 86400 - 1, "6d"},
    };
    for (const timeout_case &c : cases) {
        char buf[16];
        key_timeout_text(buf, sizeof(buf), c.expiry, now);
        EXPECT_STREQ(buf, c.text) << c.expiry - now;
    }
}

} // namespace
