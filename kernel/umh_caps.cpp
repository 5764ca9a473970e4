// The capability sets user-mode helpers are limited to, as
// kernel/usermodehelper/bset and inheritable: bits can only be taken away.
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/sysctl.h>
#include <morvu/umh.h>

// Capabilities 0 to 40.
constinit u64 umh_bset = (1ull << 41) - 1;
constinit u64 umh_inheritable = (1ull << 41) - 1;

namespace {

// Two unsigned 32-bit words, the low one first.
int umh_cap_sets_io(u64 *set, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    unsigned long words[2] = {(unsigned long)(u32)*set, (unsigned long)(u32)(*set >> 32)};
    sysctl_entry t = {};
    t.data = words;
    t.maxlen = sizeof(words);
    t.mode = 0600;
    int err = proc_doulongvec_minmax(&t, write, buf, lenp, ppos);
    if (err < 0 || !write)
        return err;
    u64 written = (u64)(u32)words[1] << 32 | (u32)words[0];
    *set &= written;
    return 0;
}

} // namespace

int umh_cap_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;
    return umh_cap_sets_io(static_cast<u64 *>(e->data), write, buf, lenp, ppos);
}
