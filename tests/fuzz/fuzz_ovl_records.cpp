// Fuzzed bytes read back from an upper layer, through the overlay's
// validators: as an origin record, an index name, a redirect value and a
// link-count text. Each gets exactly the bytes given, so the sanitizer sees
// any read past them; the answers stay within the documented ones.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#undef EDEADLOCK
#include "../../fs/overlayfs/overlayfs.h"
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto *copy = static_cast<char *>(malloc(size ? size : 1));
    memcpy(copy, data, size);

    int rc = ovl_origin_record_check(reinterpret_cast<ovl_origin_record *>(copy), size);
    if (rc != 0 && rc != -EINVAL && rc != -ENODATA)
        abort();
    if (rc == 0) {
        auto *rec = reinterpret_cast<ovl_origin_record *>(copy);
        if (rec->rec_len > size || rec->rec_len < OVL_ORIGIN_HEAD)
            abort();
        // A sound record names itself back through its index name.
        ovl_file_handle *fh = static_cast<ovl_file_handle *>(kzalloc(OVL_FH_PAD + rec->rec_len, GFP_KERNEL));
        memcpy(&fh->rec, rec, rec->rec_len);
        char *name = nullptr;
        if (ovl_index_name_from_handle(fh, &name))
            abort();
        ovl_file_handle *back = nullptr;
        if (ovl_index_name_decode(name, strlen(name), &back) || memcmp(&back->rec, rec, rec->rec_len))
            abort();
        kfree(back);
        kfree(name);
        kfree(fh);
    }

    ovl_file_handle *fh = nullptr;
    rc = ovl_index_name_decode(copy, size, &fh);
    if (rc != 0 && rc != -EINVAL && rc != -ENODATA)
        abort();
    if (rc == 0) {
        if (fh->rec.rec_len > size / 2)
            abort();
        kfree(fh);
    }

    if (ovl_redirect_valid(copy, size)) {
        size_t len = strnlen(copy, size);
        if (!len || copy[len - 1] == '/')
            abort();
    }

    u32 nlink = 0;
    int status = 0;
    if (ovl_nlink_decode(copy, (int)(size > 64 ? 64 : size), 3, 5, &nlink, &status) && nlink == 0)
        abort();
    free(copy);
    return 0;
}
