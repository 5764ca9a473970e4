// Typed readers of property values: big-endian cells and string lists.
#include <morvu/of.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

namespace {

// The value-of-size check shared by every reader.
const void *find_value_of_size(const of_node *np, const char *propname, u32 min, u32 max,
                               size_t *len, int *err)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop) {
        *err = -EINVAL;
        return nullptr;
    }
    if (!prop->value) {
        *err = -ENODATA;
        return nullptr;
    }
    if ((u32)prop->length < min || (max && (u32)prop->length > max)) {
        *err = -EOVERFLOW;
        return nullptr;
    }
    if (len)
        *len = (size_t)prop->length;
    *err = 0;
    return prop->value;
}

template <typename T>
T load_be(const u8 *p)
{
    if constexpr (sizeof(T) == 1)
        return *p;
    else if constexpr (sizeof(T) == 2)
        return (T)(p[0] << 8 | p[1]);
    else if constexpr (sizeof(T) == 4)
        return fdt32_ld(p);
    else
        return fdt64_ld(p);
}

template <typename T>
int read_variable_array(const of_node *np, const char *propname, T *out, size_t sz_min,
                        size_t sz_max)
{
    size_t sz;
    int err;
    const u8 *val = static_cast<const u8 *>(find_value_of_size(
        np, propname, (u32)(sz_min * sizeof(T)), (u32)(sz_max * sizeof(T)), &sz, &err));
    if (!val)
        return err;
    size_t count = sz_max ? sz / sizeof(T) : sz_min;
    for (size_t i = 0; i < count; i++)
        out[i] = load_be<T>(val + i * sizeof(T));
    return (int)count;
}

// Walks the strings of a list property; fn returns true to stop.
template <typename F>
int walk_strings(const of_node *np, const char *propname, F fn)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *p = static_cast<const char *>(prop->value);
    const char *end = p + prop->length;
    for (int i = 0; p < end; i++) {
        size_t l = strnlen(p, end - p) + 1;
        if (p + l > end)
            return -EILSEQ;
        if (fn(p, i))
            return i;
        p += l;
    }
    return -ENODATA;
}

} // namespace

int of_property_count_elems_of_size(const of_node *np, const char *propname, int elem_size)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    if (elem_size <= 0 || prop->length % elem_size != 0) {
        pr_err("OF: size of %s in node %s is not a multiple of %d\n", propname, np->full_name,
               elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

int of_property_read_u32_index(const of_node *np, const char *propname, u32 index,
                               u32 *out_value)
{
    int err;
    const u8 *val = static_cast<const u8 *>(
        find_value_of_size(np, propname, (index + 1) * 4, 0, nullptr, &err));
    if (!val)
        return err;
    *out_value = fdt32_ld(val + index * 4);
    return 0;
}

int of_property_read_u64_index(const of_node *np, const char *propname, u32 index,
                               u64 *out_value)
{
    int err;
    const u8 *val = static_cast<const u8 *>(
        find_value_of_size(np, propname, (index + 1) * 8, 0, nullptr, &err));
    if (!val)
        return err;
    *out_value = fdt64_ld(val + index * 8);
    return 0;
}

int of_property_read_u64(const of_node *np, const char *propname, u64 *out_value)
{
    return of_property_read_u64_index(np, propname, 0, out_value);
}

int of_property_read_variable_u8_array(const of_node *np, const char *propname, u8 *out_values,
                                       size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const of_node *np, const char *propname,
                                        u16 *out_values, size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const of_node *np, const char *propname,
                                        u32 *out_values, size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const of_node *np, const char *propname,
                                        u64 *out_values, size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_string(const of_node *np, const char *propname, const char **out_string)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *s = static_cast<const char *>(prop->value);
    if ((int)strnlen(s, prop->length) >= prop->length)
        return -EILSEQ;
    *out_string = s;
    return 0;
}

int of_property_match_string(const of_node *np, const char *propname, const char *string)
{
    return walk_strings(np, propname, [&](const char *p, int) { return !strcmp(string, p); });
}

int of_property_read_string_helper(const of_node *np, const char *propname,
                                   const char **out_strs, size_t sz, int skip)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    int seen = 0;
    int rc = walk_strings(np, propname, [&](const char *p, int i) {
        if (out_strs && (size_t)i >= skip + sz)
            return true;
        if (out_strs && i >= skip)
            out_strs[i - skip] = p;
        seen = i + 1;
        return false;
    });
    if (rc == -EILSEQ)
        return rc;
    int count = seen - skip;
    return count <= 0 ? -ENODATA : count;
}

const __be32 *of_prop_next_u32(const of_property *prop, const __be32 *cur, u32 *pu)
{
    if (!prop)
        return nullptr;
    const __be32 *first = static_cast<const __be32 *>(prop->value);
    const __be32 *end = first + prop->length / 4;
    const __be32 *next = cur ? cur + 1 : first;
    if (!first || next >= end)
        return nullptr;
    *pu = fdt32_ld(next);
    return next;
}

const char *of_prop_next_string(const of_property *prop, const char *cur)
{
    if (!prop || !prop->value)
        return nullptr;
    const char *first = static_cast<const char *>(prop->value);
    const char *end = first + prop->length;
    if (!cur)
        return prop->length ? first : nullptr;
    size_t l = strnlen(cur, end - cur);
    const char *next = cur + l + 1;
    return next >= end ? nullptr : next;
}
