// In-memory extended attributes until the attribute layer is built.
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/xattr_standin.h>

namespace {
// One allocation holds the record and its value bytes; the name is a separate string. Both have to
// be freed, name first, as the pointer to it lives in the record.
struct mem_xattr {
    list_head link;
    char *name;
    size_t size;
    char value[];
};
} // namespace

// A single lock covers the lists of all owners, so it is held only for searching, copying and
// relinking.
static DEFINE_SPINLOCK(mem_xattr_lock);

// The caller holds mem_xattr_lock, and the result stays valid only until it is dropped.
static mem_xattr *mem_xattr_find(list_head *xattrs, const char *name)
{
    mem_xattr *x;
    list_for_each_entry(x, xattrs, link)
        if (!strcmp(x->name, name))
            return x;
    return nullptr;
}

// For a 5-byte value, size 0 returns 5 and leaves buf alone, size 4 gives -ERANGE, and size 8
// copies 5 bytes and returns 5.
int mem_xattr_get(list_head *xattrs, const char *name, void *buf, size_t size)
{
    spin_lock(&mem_xattr_lock);
    mem_xattr *x = mem_xattr_find(xattrs, name);
    int ret = -ENODATA;
    if (x) {
        ret = static_cast<int>(x->size);
        if (size) {
            if (size < x->size)
                ret = -ERANGE;
            else
                memcpy(buf, x->value, x->size);
        }
    }
    spin_unlock(&mem_xattr_lock);
    return ret;
}

int mem_xattr_set(list_head *xattrs, const char *name, const void *value, size_t size, int flags,
                  ssize_t *removed_size)
{
    *removed_size = -1;
    mem_xattr *fresh = nullptr;
    // A null value means remove, while a non-null value of size 0 stores an empty attribute. The
    // new entry is built before the lock is taken, because GFP_KERNEL allocations may sleep.
    if (value) {
        fresh = static_cast<mem_xattr *>(kmalloc(sizeof(mem_xattr) + size, GFP_KERNEL));
        if (!fresh)
            return -ENOMEM;
        fresh->name = kstrdup(name, GFP_KERNEL);
        if (!fresh->name) {
            kfree(fresh);
            return -ENOMEM;
        }
        fresh->size = size;
        memcpy(fresh->value, value, size);
    }
    spin_lock(&mem_xattr_lock);
    mem_xattr *old = mem_xattr_find(xattrs, name);
    int err = 0;
    if (old && (flags & XATTR_CREATE))
        err = -EEXIST;
    else if (!old && (flags & XATTR_REPLACE))
        err = -ENODATA;
    else if (!old && !value)
        err = -ENODATA;
    if (!err) {
        if (old) {
            *removed_size = static_cast<ssize_t>(old->size);
            // Replacing in place keeps the attribute's position in the listing.
            if (fresh)
                list_replace(&old->link, &fresh->link);
            else
                list_del(&old->link);
        } else {
            list_add_tail(&fresh->link, xattrs);
        }
    }
    spin_unlock(&mem_xattr_lock);
    // On error the unused new entry is dropped, otherwise the one it displaced; either may be
    // null.
    mem_xattr *gone = err ? fresh : old;
    if (gone) {
        kfree(gone->name);
        kfree(gone);
    }
    return err;
}

ssize_t mem_xattr_list(list_head *xattrs, char *buf, size_t size)
{
    spin_lock(&mem_xattr_lock);
    size_t need = 0;
    ssize_t ret = 0;
    mem_xattr *x;
    list_for_each_entry(x, xattrs, link) {
        size_t n = strlen(x->name) + 1;
        if (size) {
            // Names "user.a" and "user.bc" need 7 + 8 = 15 bytes. With size 10 the first is
            // copied, then 7 + 8 > 10 gives -ERANGE, leaving buf partly filled.
            if (need + n > size) {
                ret = -ERANGE;
                break;
            }
            memcpy(buf + need, x->name, n);
        }
        need += n;
    }
    spin_unlock(&mem_xattr_lock);
    return ret ? ret : static_cast<ssize_t>(need);
}

// Takes no lock, so the list must have no other users left.
void mem_xattrs_free(list_head *xattrs)
{
    mem_xattr *x, *tmp;
    list_for_each_entry_safe(x, tmp, xattrs, link) {
        list_del(&x->link);
        kfree(x->name);
        kfree(x);
    }
}
