// Arbitrary "security.capability" values through the decoder and the
// reader and setter conversions, with the file system and caller in the
// initial namespace or a child of it. Only the documented results come
// back, and an accepted conversion decodes to the same capability words.
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/capability_file.h>
#include <morvu/errno.h>

namespace {
bool same_words(const file_caps &a, const file_caps &b)
{
    return cap_equal(a.permitted, b.permitted) && cap_equal(a.inheritable, b.inheritable) &&
           (a.magic_etc & VFS_CAP_FLAGS_EFFECTIVE) == (b.magic_etc & VFS_CAP_FLAGS_EFFECTIVE);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static user_namespace child = [] {
        user_namespace ns{};
        ns.parent = &init_user_ns;
        ns.level = 1;
        ns.uid_map = {1, {{{0, 100000, 1000}}}};
        return ns;
    }();
    const u8 sel = data[0];
    const user_namespace *fs = sel & 1 ? &child : &init_user_ns;
    const user_namespace *other = sel & 2 ? &child : &init_user_ns;
    const u8 *v = data + 1;
    const size_t n = size - 1;

    file_caps fc;
    const int dec = file_caps_decode(v, n, fs, &fc);
    if (dec != 0 && dec != -EINVAL)
        abort();

    u8 out[XATTR_CAPS_SZ_MAX];
    const int r = file_caps_encode_for_reader(v, n, fs, other, out);
    if (r != 20 && r != 24 && r != -EINVAL && r != -EOVERFLOW)
        abort();
    if (r > 0) {
        // A revision-3 result names the same root in the reader's ids; a
        // revision-2 one means the reader's own root owns it.
        file_caps back;
        if (dec || file_caps_decode(out, (size_t)r, other, &back) || !same_words(fc, back) ||
            (r == 24 && back.rootid != fc.rootid))
            abort();
    }

    const int s = file_caps_encode_for_store(v, n, other, fs, sel & 4, out);
    if (s != 20 && s != 24 && s != -EINVAL)
        abort();
    if (s > 0) {
        file_caps back;
        if (dec || file_caps_decode(out, (size_t)s, fs, &back) || !same_words(fc, back))
            abort();
    }
    return 0;
}
