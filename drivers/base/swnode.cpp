// Software nodes: firmware properties built in memory from property entries.
#include <morvu/property.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>

static const property_entry *entry_by_name(const property_entry *props, const char *propname)
{
    if (!props)
        return nullptr;
    for (; props->name; props++)
        if (!strcmp(props->name, propname))
            return props;
    return nullptr;
}

static const void *entry_value(const property_entry *prop)
{
    return prop->is_inline ? static_cast<const void *>(&prop->value) : prop->value.pointer;
}

const void *property_entry_find(const property_entry *props, const char *propname, size_t length)
{
    const property_entry *prop = entry_by_name(props, propname);
    if (!prop)
        return ERR_PTR(-EINVAL);
    const void *pointer = entry_value(prop);
    if (!pointer || !prop->length)
        return ERR_PTR(-ENODATA);
    if (length > prop->length)
        return ERR_PTR(-EOVERFLOW);
    return pointer;
}

bool property_entry_present(const property_entry *props, const char *propname)
{
    return entry_by_name(props, propname) != nullptr;
}

int property_entry_read_int_array(const property_entry *props, const char *propname,
                                  unsigned int elem_size, void *val, size_t nval)
{
    if (!val) {
        const property_entry *prop = entry_by_name(props, propname);
        return prop ? (int)(prop->length / elem_size) : -EINVAL;
    }
    if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
        return -ENXIO;
    size_t length = nval * elem_size;
    const void *pointer = property_entry_find(props, propname, length);
    if (IS_ERR(pointer))
        return (int)PTR_ERR(pointer);
    // No kind check: bytes read as wider values come out in memory order.
    memcpy(val, pointer, length);
    return 0;
}

int property_entry_read_string_array(const property_entry *props, const char *propname,
                                     const char **strings, size_t nval)
{
    const property_entry *prop = entry_by_name(props, propname);
    if (!prop)
        return -EINVAL;
    size_t n = prop->length / sizeof(const char *);
    if (!strings)
        return (int)n;
    size_t count = n < nval ? n : nval;
    size_t length = count * sizeof(const char *);
    const void *pointer = property_entry_find(props, propname, length);
    if (IS_ERR(pointer))
        return (int)PTR_ERR(pointer);
    memcpy(strings, pointer, length);
    return (int)count;
}

static void property_entry_free_data(const property_entry *p)
{
    const void *pointer = entry_value(p);
    if (p->type == DEV_PROP_STRING && pointer) {
        auto *strs = static_cast<char *const *>(pointer);
        for (size_t i = 0; i < p->length / sizeof(const char *); i++)
            kfree(strs[i]);
    }
    if (!p->is_inline)
        kfree(const_cast<void *>(p->value.pointer));
    kfree(const_cast<char *>(p->name));
}

static bool copy_strings(const char **dst, const char *const *src, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        dst[i] = src[i] ? kstrdup(src[i], GFP_KERNEL) : nullptr;
        if (src[i] && !dst[i]) {
            while (i--)
                kfree(const_cast<char *>(dst[i]));
            return false;
        }
    }
    return true;
}

static int property_entry_copy_data(property_entry *dst, const property_entry *src)
{
    const void *pointer = entry_value(src);
    if (!src->is_inline && !src->length)
        return -ENODATA;
    // References always live out of line: their records outgrow the entry.
    if (src->type == DEV_PROP_REF && src->is_inline)
        return -EINVAL;

    void *dst_ptr;
    if (src->length <= sizeof(dst->value)) {
        dst_ptr = &dst->value;
        dst->is_inline = true;
    } else {
        dst_ptr = kmalloc(src->length, GFP_KERNEL);
        if (!dst_ptr)
            return -ENOMEM;
        dst->value.pointer = dst_ptr;
    }
    if (src->type == DEV_PROP_STRING) {
        if (!copy_strings(static_cast<const char **>(dst_ptr), static_cast<const char *const *>(pointer),
                          src->length / sizeof(const char *))) {
            if (!dst->is_inline)
                kfree(dst_ptr);
            return -ENOMEM;
        }
    } else {
        memcpy(dst_ptr, pointer, src->length);
    }
    dst->length = src->length;
    dst->type = src->type;
    dst->name = kstrdup(src->name, GFP_KERNEL);
    if (!dst->name) {
        property_entry_free_data(dst);
        return -ENOMEM;
    }
    return 0;
}

property_entry *property_entries_dup(const property_entry *properties)
{
    if (!properties)
        return nullptr;
    size_t n = 0;
    while (properties[n].name)
        n++;
    auto *p = static_cast<property_entry *>(kcalloc(n + 1, sizeof(property_entry), GFP_KERNEL));
    if (!p)
        return ERR_PTR<property_entry>(-ENOMEM);
    for (size_t i = 0; i < n; i++) {
        int ret = property_entry_copy_data(&p[i], &properties[i]);
        if (ret) {
            while (i--)
                property_entry_free_data(&p[i]);
            kfree(p);
            return ERR_PTR<property_entry>(ret);
        }
    }
    return p;
}

void property_entries_free(const property_entry *properties)
{
    if (!properties)
        return;
    for (const property_entry *p = properties; p->name; p++)
        property_entry_free_data(p);
    kfree(const_cast<property_entry *>(properties));
}
