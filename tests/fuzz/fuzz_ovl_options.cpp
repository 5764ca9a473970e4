// Fuzzed overlay option text: parsing answers 0 or -EINVAL, the option
// dependencies hold afterwards, the lowerdir split gives at least one name
// inside the copy, and every string is freed (the leak checker sees it).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#undef EDEADLOCK
#include "../../fs/overlayfs/overlayfs.h"
#include <morvu/errno.h>
#include <morvu/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the module-parameter defaults.
    u8 knobs = data[0];
    ovl_redirect_dir_def = knobs & 1;
    ovl_redirect_always_follow = knobs & 2;
    ovl_index_def = knobs & 4;
    ovl_nfs_export_def = knobs & 8;
    ovl_metacopy_def = knobs & 16;
    ovl_xino_auto_def = knobs & 32;
    std::string s(reinterpret_cast<const char *>(data + 1), size - 1);
    s = s.c_str();

    ovl_options o;
    if (ovl_options_defaults(&o))
        abort();
    int rc = ovl_parse_options(s.data(), &o);
    if (rc != 0 && rc != -EINVAL)
        abort();
    if (rc == 0) {
        if (o.metacopy_on && !o.redirect_create)
            abort();
        if (o.nfs_export_on && (!o.index_on || o.metacopy_on))
            abort();
        // The index may still be on here: the mount turns it off without an index directory.
        if (!o.upper_spec && (o.work_spec || o.is_volatile))
            abort();
        if (o.redirect_create && !o.follow_redirects)
            abort();
        if (o.xino < OVL_XINO_OFF || o.xino > OVL_XINO_ON)
            abort();
        if (o.lower_spec) {
            size_t len = strlen(o.lower_spec);
            std::string copy(o.lower_spec, len + 1);
            unsigned n = ovl_split_lowerdirs(copy.data());
            size_t used = 0;
            for (unsigned i = 0; i < n; i++) {
                if (used > len)
                    abort();
                used += strlen(copy.data() + used) + 1;
            }
            if (n < 1 || used > len + 1)
                abort();
        }
        if (o.upper_spec) {
            std::string copy = o.upper_spec;
            ovl_unescape(copy.data());
            if (strlen(copy.c_str()) > strlen(o.upper_spec))
                abort();
        }
    }
    ovl_options_free(&o);
    return 0;
}
