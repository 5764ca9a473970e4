// User copies until the architecture's copy routines and user address spaces
// exist: no user memory is mapped yet, so every user access faults; ranges
// reaching the kernel half are refused as the real routines do.
#include <morvu/uaccess_standin.h>
#include <morvu/string.h>

unsigned long _copy_from_user(void *to, const void __user *, unsigned long n)
{
    memset(to, 0, n);
    return n;
}

unsigned long _copy_to_user(void __user *, const void *, unsigned long n) { return n; }

long strnlen_user(const char __user *, long) { return 0; }

namespace {
int pagefault_disable_count;
}

void pagefault_disable() { pagefault_disable_count++; }
void pagefault_enable() { pagefault_disable_count--; }
bool pagefault_disabled() { return pagefault_disable_count != 0; }
