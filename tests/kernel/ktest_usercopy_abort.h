// The test image records user-copy aborts instead of stopping the task.
#pragma once

namespace ktest {
struct usercopy_abort_record {
    const char *name, *detail;
    bool to_user;
    unsigned long offset, len;
    int count;
};
extern usercopy_abort_record usercopy_abort_seen;
} // namespace ktest
