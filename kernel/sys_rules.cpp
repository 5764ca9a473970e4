// The rules of the system-information calls that need no machine: the
// 2.6-style release, scaling memory figures to bytes and the address-space
// layout check of prctl.
#include <morvu/resource.h>
#include <morvu/utsname.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

constexpr unsigned long USER_END = 0xc0000000ul;

int uname_release_override(char *field, size_t size, const char *release)
{
    // The leading digits and dots, up to the third dot, are replaced.
    const char *rest = release;
    int dots = 0;
    unsigned int second = 0;
    for (; *rest; rest++) {
        if (*rest == '.') {
            if (++dots >= 3)
                break;
            continue;
        }
        if (*rest < '0' || *rest > '9')
            break;
        if (dots == 1)
            second = second * 10 + (unsigned)(*rest - '0');
    }
    char buf[UTS_NAME_LEN];
    int n = snprintf(buf, sizeof(buf), "2.6.%u%s", 60 + second, rest);
    if (n >= 0 && (size_t)n < size) {
        memcpy(field, buf, (size_t)n + 1);
        return 0;
    }
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "Buffer overflow detected (%d < %lu)!\n", (int)size - 1, (unsigned long)n);
    }
    if (size) {
        memcpy(field, buf, size - 1);
        field[size - 1] = 0;
    }
    return -EOVERFLOW;
}

void sysinfo_scale_to_bytes(sysinfo_record *si)
{
    const u32 unit = si->mem_unit;
    if (unit <= 1 || (unit & (unit - 1)))
        return;
    const u64 total = (u64)si->totalram + si->totalswap;
    const int shift = __builtin_ctz(unit);
    // Both the sum and every figure scaled to bytes must fit 32 bits.
    if (total > 0xffffffffull || (total << shift) > 0xffffffffull)
        return;
    si->totalram <<= shift;
    si->freeram <<= shift;
    si->sharedram <<= shift;
    si->bufferram <<= shift;
    si->totalswap <<= shift;
    si->freeswap <<= shift;
    si->totalhigh <<= shift;
    si->freehigh <<= shift;
    si->mem_unit = 1;
}

bool mm_layout_valid(const mm_layout *l, unsigned long min_addr, u32 data_limit)
{
    for (unsigned long v : l->f)
        if (v >= USER_END || v < min_addr)
            return false;
    const unsigned long *f = l->f;
    if (f[mm_start_code] >= f[mm_end_code] || f[mm_start_data] >= f[mm_end_data])
        return false;
    if (f[mm_start_brk] > f[mm_brk] || f[mm_arg_start] > f[mm_arg_end] || f[mm_env_start] > f[mm_env_end])
        return false;
    const u64 size = (u64)(f[mm_brk] - f[mm_start_brk]) + (f[mm_end_data] - f[mm_start_data]);
    return data_limit == RLIM_INFINITY || size <= data_limit;
}

