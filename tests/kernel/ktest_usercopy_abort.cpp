// Records the user-copy abort report in place of the fatal one.
#include <morvu/usercopy.h>
#include "ktest_usercopy_abort.h"

constinit ktest::usercopy_abort_record ktest::usercopy_abort_seen = {};

void usercopy_report_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
                           unsigned long len)
{
    ktest::usercopy_abort_seen = {name, detail, to_user, offset, len, ktest::usercopy_abort_seen.count + 1};
}
