// Arbitrary map text through the parser and through the writer into a fresh
// child of the initial name space: never two overlapping extents, never
// more than 340, both sorted arrays consistent with the searches, and
// nothing left installed when the write fails.
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/user_namespace.h>
#include <morvu/errno.h>
#include <morvu/fs.h>

namespace {
bool overlap(u32 a, u32 b, u32 n, u32 m) { return a <= b + m - 1 && b <= a + n - 1; }

// Searches need the installed form: past five extents, the sorted arrays.
void check_map(const userns_id_map *m, bool installed)
{
    const u32 n = m->nr_extents;
    if (n == 0 || n > USERNS_MAX_EXTENTS)
        abort();
    for (u32 i = 0; i < n; i++) {
        const userns_id_extent *e = idmap_extent_at(m, i);
        if (e->count == 0 || e->first + e->count - 1 < e->first || e->lower_first + e->count - 1 < e->lower_first)
            abort();
        for (u32 j = 0; j < i; j++) {
            const userns_id_extent *o = idmap_extent_at(m, j);
            if (overlap(e->first, o->first, e->count, o->count) ||
                overlap(e->lower_first, o->lower_first, e->count, o->count))
                abort();
        }
        if (!installed)
            continue;
        // Both searches find every extent's ends.
        const u32 last = e->count - 1;
        if (idmap_ns_range_to_kernel(m, e->first, 1) != e->lower_first ||
            idmap_ns_range_to_kernel(m, e->first + last, 1) != e->lower_first + last ||
            idmap_kernel_to_ns(m, e->lower_first + last) != e->first + last ||
            idmap_ns_range_to_kernel(m, e->first, e->count) != e->lower_first)
            abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    userns_id_map m = {};
    const int err = idmap_parse(text, &m);
    if (err) {
        if (err != -EINVAL || m.nr_extents || m.forward)
            abort();
    } else {
        check_map(&m, false);
        idmap_free_arrays(&m);
    }
    free(text);

    static credentials cred;
    static file *f = [] {
        memcpy(&cred, &init_credentials, sizeof(cred));
        atomic_set(&cred.usage, 1 << 30);
        auto *fp = static_cast<file *>(calloc(1, sizeof(file)));
        fp->f_creds = &cred;
        return fp;
    }();
    user_namespace ns{};
    ns.parent = &init_user_ns;
    ns.level = 1;
    ns.flags = USERNS_SETGROUPS_ALLOWED;
    loff_t pos = 0;
    const ssize_t w = idmap_file_write(f, &ns, IDMAP_UID, reinterpret_cast<const char *>(data), size, &pos);
    if (w < 0) {
        if (ns.uid_map.nr_extents || (w != -EINVAL && w != -EPERM))
            abort();
    } else {
        if ((size_t)w != size || pos != (loff_t)size)
            abort();
        check_map(&ns.uid_map, true);
        for (u32 i = 1; i < ns.uid_map.nr_extents && ns.uid_map.nr_extents > USERNS_INLINE_EXTENTS; i++)
            if (ns.uid_map.forward[i - 1].first >= ns.uid_map.forward[i].first ||
                ns.uid_map.reverse[i - 1].lower_first >= ns.uid_map.reverse[i].lower_first)
                abort();
        idmap_free_arrays(&ns.uid_map);
    }
    return 0;
}
