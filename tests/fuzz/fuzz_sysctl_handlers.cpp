// Any text, length and position into every standard sysctl handler, then a
// read: only 0, -EINVAL or -ENOMEM; nothing written outside the variable;
// no value the limits refuse is stored; strings stay terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>

namespace {

// Picks one sysctl handler, gives it a variable fenced on both sides by fill bytes, writes the
// fuzzed text through it, and reads the value back into a fenced buffer. The first four bytes
// choose the handler, the strictness setting, the file position and the shape of the variable.
// Variable, limits and buffers are built anew for each input, and the global strictness is set
// again each time.
constexpr size_t GUARD = 16;
constexpr unsigned char FILL = 0xa5;

struct handler_case {
    sysctl_handler h;
    size_t elem;  // bytes per element, 0 for a string, 1 bit for the bitmap
    bool limits;
};

const handler_case handlers[] = {
    {proc_dostring, 0, false},
    {proc_dointvec, 4, false},
    {proc_dointvec_minmax, 4, true},
    {proc_dointvec_jiffies, 4, false},
    {proc_dointvec_userhz_jiffies, 4, false},
    {proc_dointvec_ms_jiffies, 4, false},
    {proc_dobool, 1, false},
    {proc_douintvec, 4, false},
    {proc_douintvec_minmax, 4, true},
    {proc_dou8vec_minmax, 1, true},
    {proc_doulongvec_minmax, sizeof(unsigned long), true},
    {proc_doulongvec_ms_jiffies_minmax, sizeof(unsigned long), true},
    {proc_do_large_bitmap, 0, false},
};

bool guards_intact(const unsigned char *area, size_t len)
{
    // For a 4-byte variable this covers bytes 0 to 15 and 20 to 35 of the area.
    for (size_t i = 0; i < GUARD; i++)
        if (area[i] != FILL || area[GUARD + len + i] != FILL)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const handler_case &hc = handlers[data[0] % (sizeof(handlers) / sizeof(handlers[0]))];
    // A byte of 0, 1 or 2 gives -1, 0 or 1.
    sysctl_writes_strict = (data[1] % 3) - 1;
    loff_t pos = data[2] % 8;
    const unsigned int shape = data[3];
    data += 4;
    size -= 4;

    // One element, or up to four; the bitmap gets 1 to 256 bits.
    const bool bitmap = hc.h == proc_do_large_bitmap;
    const bool string = hc.h == proc_dostring;
    size_t count = (shape & 3) + 1;
    if (hc.h == proc_douintvec || hc.h == proc_douintvec_minmax || hc.h == proc_dou8vec_minmax)
        count = 1;
    int maxlen;
    size_t var_len;
    if (bitmap) {
        maxlen = static_cast<int>(shape) + 1;
        // The maximum counts bits while storage is whole 64-bit words: 65 bits take 16 bytes.
        var_len = (static_cast<size_t>(maxlen) + 63) / 64 * 8;
    } else if (string) {
        maxlen = static_cast<int>(shape % 16) + 1;
        var_len = static_cast<size_t>(maxlen);
    } else {
        maxlen = static_cast<int>(count * hc.elem);
        var_len = static_cast<size_t>(maxlen);
    }

    std::vector<unsigned char> area(var_len + 2 * GUARD, FILL);
    unsigned char *var = area.data() + GUARD;
    // Start from a valid value: zeros, a short string.
    memset(var, 0, var_len);
    // The text and its NUL need three bytes; a shorter buffer stays all zeros and so is still
    // terminated.
    if (string && maxlen > 2)
        memcpy(var, "ab", 3);

    const int imin = -100, imax = 1000;
    const unsigned int umin = 3, umax = 200;
    const unsigned long lmin = 2, lmax = 100000;
    void *a1 = nullptr, *a2 = nullptr;
    if (hc.limits) {
        if (hc.h == proc_dointvec_minmax) {
            a1 = const_cast<int *>(&imin);
            a2 = const_cast<int *>(&imax);
        } else if (hc.h == proc_doulongvec_minmax || hc.h == proc_doulongvec_ms_jiffies_minmax) {
            a1 = const_cast<unsigned long *>(&lmin);
            a2 = const_cast<unsigned long *>(&lmax);
        } else {
            // The u8 handler too is given unsigned int limits, not bytes.
            a1 = const_cast<unsigned int *>(&umin);
            a2 = const_cast<unsigned int *>(&umax);
        }
        // Zero lies below these minimums, so the variable starts at the minimum; otherwise a
        // refused write would leave a zero that fails the limit check below. The int range
        // includes zero and needs no such start.
        if (hc.h == proc_douintvec_minmax)
            memcpy(var, &umin, sizeof(umin));
        if (hc.h == proc_dou8vec_minmax)
            var[0] = static_cast<unsigned char>(umin);
        if (hc.h == proc_doulongvec_minmax || hc.h == proc_doulongvec_ms_jiffies_minmax)
            for (size_t i = 0; i < count; i++)
                memcpy(var + i * sizeof(unsigned long), &lmin, sizeof(lmin));
    }
    const sysctl_entry e = {"fuzz", var, maxlen, 0644, nullptr, hc.h, nullptr, a1, a2};
    // Taken after the start value is in place, as the checks on refused writes compare with it.
    std::vector<unsigned char> before(var, var + var_len);

    // The registry's buffer: the text and a NUL.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    size_t len = size;
    int ret = hc.h(&e, 1, text.data(), &len, &pos);
    if (ret != 0 && ret != -EINVAL && ret != -ENOMEM)
        abort();
    if (len > size || !guards_intact(area.data(), var_len))
        abort();
    // With several elements, those before a bad one may already be stored, so only a single
    // element has to be unchanged.
    if (ret && count == 1 && !bitmap && !string && memcmp(before.data(), var, var_len))
        abort();
    if (ret && bitmap && memcmp(before.data(), var, var_len))
        abort();
    // strnlen returns var_len when no NUL lies inside the variable.
    if (string && strnlen(reinterpret_cast<char *>(var), var_len) >= var_len)
        abort();
    if (hc.limits) {
        // Runs after refused writes too, so even a partly stored vector must hold only values
        // within the limits.
        for (size_t i = 0; i < count; i++) {
            const unsigned char *el = var + i * hc.elem;
            if (hc.h == proc_dointvec_minmax) {
                int v;
                memcpy(&v, el, 4);
                if (v != 0 && (v < imin || v > imax))
                    abort();
            } else if (hc.elem == sizeof(unsigned long) && hc.h != proc_dou8vec_minmax) {
                unsigned long v;
                memcpy(&v, el, sizeof(v));
                if (v < lmin || v > lmax)
                    abort();
            } else if (hc.h == proc_douintvec_minmax) {
                unsigned int v;
                memcpy(&v, el, 4);
                if (v < umin || v > umax)
                    abort();
            } else if (hc.h == proc_dou8vec_minmax && (el[0] < umin || el[0] > umax)) {
                abort();
            }
        }
    }

    // Read back into a guarded buffer of a fuzzed room.
    const size_t room = shape % 48;
    // Room runs from 0 to 47 bytes, so a read may be cut short or get no space at all.
    std::vector<unsigned char> out(room + 2 * GUARD, FILL);
    len = room;
    loff_t rpos = 0;
    ret = hc.h(&e, 0, out.data() + GUARD, &len, &rpos);
    // A read from position 0 must succeed whatever the room, even 0.
    if (ret != 0 || len > room || !guards_intact(out.data(), room))
        abort();
    return 0;
}
