// The user-name copy into a name record, in line where the open call takes
// it; namei.cpp holds the call and the uncommon endings.
#pragma once
#include <morvu/compiler.h>
#include <morvu/err.h>
#include <morvu/fs_internal.h>
#include <morvu/namei.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>

constexpr size_t EMBEDDED_NAME_MAX = PATH_MAX - __builtin_offsetof(filename, iname);
static_assert(EMBEDDED_NAME_MAX == 4080 || sizeof(void *) == 8);

// What the common copy leaves: a name too long for the record's own text,
// an empty one, or a failed copy (len, as the copy returned it).
filename *filename_from_user_rest(filename *result, const char __user *uptr, long len, unsigned flags, int *empty);

__always_inline filename *filename_from_user_inline(const char __user *uptr, unsigned flags, int *empty)
{
    auto *result = static_cast<filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!result)
        return ERR_PTR<filename>(-ENOMEM);
    char *kname = reinterpret_cast<char *>(result->iname);
    result->name = kname;
    long len = strncpy_from_user_object(names_cachep, result, kname, uptr, (long)EMBEDDED_NAME_MAX);
    if (likely(len > 0) && likely(len < (long)EMBEDDED_NAME_MAX)) {
        result->refcnt = 1;
        result->uptr = uptr;
        result->aname = nullptr;
        return result;
    }
    return filename_from_user_rest(result, uptr, len, flags, empty);
}
