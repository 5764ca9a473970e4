// Stand-in for the per-user object counts until the process core lands: one
// record for everybody, never over a limit.
#include <morvu/fs_internal.h>

struct ucount_entry {
    int count;
};
static constinit ucount_entry everybody = {0};

ucount_entry *ucount_charge(user_namespace *, kuid_t, int)
{
    everybody.count++;
    return &everybody;
}

void ucount_uncharge(ucount_entry *uc, int) { uc->count--; }
