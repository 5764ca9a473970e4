// The user-name copy into a name record and its put, in line where the open
// call takes them; namei.cpp holds the calls and the uncommon endings.
#pragma once
#include <morvu/bug.h>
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

// A name too long for its record's own text: the text's buffer and the
// record go apart.
void filename_free_separate(filename *name);

__always_inline void filename_put_inline(filename *name)
{
    BUG_ON(name->refcnt <= 0);
    if (--name->refcnt > 0)
        return;
    if (likely(name->name == reinterpret_cast<const char *>(name->iname)))
        kmem_cache_free(names_cachep, name);
    else
        filename_free_separate(name);
}
