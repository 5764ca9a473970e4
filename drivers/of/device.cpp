// The tree's side of devices: match tables, module aliases, the uevent
// keys that describe a node, and DMA limits from "dma-ranges".
#include <morvu/of_device.h>
#include <morvu/of_address.h>
#include <morvu/dma-mapping.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/module.h>
#include "of_private.h"

extern sleep_mutex of_tree_mutex;

const of_match_entry *of_match_device(const of_match_entry *matches, const device *dev)
{
    if (!matches || !dev->of_node)
        return nullptr;
    return of_match_node(matches, dev->of_node);
}

const void *of_device_get_match_data(const device *dev)
{
    if (!dev->driver)
        return nullptr;
    const of_match_entry *match = of_match_device(dev->driver->of_match_table, dev);
    return match ? match->data : nullptr;
}

ssize_t of_device_modalias_text(device *dev, char *str, ssize_t len)
{
    if (!dev || !dev->of_node)
        return -ENODEV;
    of_node *np = dev->of_node;
    const char *type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
    // "of:N", the name without its unit address, "T" and the type ("(null)"
    // without one), as snprintf would print them: the length needed is
    // answered even when it does not fit, and a short buffer takes what
    // fits, terminated.
    const char *name = np->full_name ? np->full_name : "";
    if (const char *slash = strrchr(name, '/'))
        name = slash + 1;
    const size_t nl = (size_t)(strchrnul(name, '@') - name);
    const char *tp = type ? type : "(null)";
    const size_t tl = strlen(tp);
    ssize_t csize = (ssize_t)(4 + nl + 1 + tl);
    if (str && len > 0) {
        char *p = str, *const last = str + len - 1;
        auto put = [&](const char *from, size_t n) {
            while (n-- && p != last)
                *p++ = *from++;
        };
        put("of:N", 4);
        put(name, nl);
        put("T", 1);
        put(tp, tl);
        *p = 0;
    }
    ssize_t tsize = csize;
    if (str && csize < len) {
        str += csize;
        len -= csize;
    } else {
        len = 0;
    }

    int lenp;
    const char *compat = static_cast<const char *>(of_get_property(np, "compatible", &lenp));
    const char *end = compat ? compat + lenp : nullptr;
    for (const char *c = compat; c && c < end; c += strlen(c) + 1) {
        csize = (ssize_t)strnlen(c, (size_t)(end - c)) + 1;
        tsize += csize;
        if (csize >= len)
            continue;
        // "C" and the string with its spaces as underscores, terminated.
        str[0] = 'C';
        for (ssize_t i = 0; i < csize - 1; i++)
            str[1 + i] = c[i] == ' ' ? '_' : c[i];
        str[csize] = '\0';
        len -= csize;
        str += csize;
    }
    return tsize;
}

ssize_t of_device_modalias(device *dev, char *str, ssize_t len)
{
    if (len < 2)
        return -ENOMEM;
    ssize_t sl = of_device_modalias_text(dev, str, len - 2);
    if (sl < 0)
        return sl;
    if (sl > len - 2)
        return -ENOMEM;
    str[sl++] = '\n';
    str[sl] = 0;
    return sl;
}

int of_device_request_module(device *dev)
{
    if (!dev || !dev->of_node)
        return -ENODEV;
    const ssize_t size = of_device_modalias_text(dev, nullptr, 0);
    if (size < 0)
        return (int)size;
    char *alias = static_cast<char *>(kmalloc((size_t)size + 1, GFP_KERNEL));
    if (!alias)
        return -ENOMEM;
    (void)of_device_modalias_text(dev, alias, size + 1);
    // The alias is a name, never a format: the tree may hold a '%'.
    const int ret = __request_module(true, "%s", alias);
    kfree(alias);
    return ret;
}

int of_device_uevent_modalias(device *dev, uevent_env *env)
{
    if (!dev || !dev->of_node)
        return -ENODEV;
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    // Written over the terminator of the empty value just added.
    ssize_t room = (ssize_t)sizeof(env->buf) - env->buflen;
    ssize_t sl = of_device_modalias_text(dev, &env->buf[env->buflen - 1], room);
    if (sl < 0)
        return (int)sl;
    if (sl >= room)
        return -ENOMEM;
    env->buflen += (int)sl;
    return 0;
}

namespace {

const char *node_base(const of_node *np)
{
    const char *name = np->full_name ? np->full_name : "";
    const char *slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// "OF_NAME=" and "OF_FULLNAME=" keys as %pOFn and %pOF print them, built
// here without the general formatter; false when one would not fit.
bool node_name_keys(const of_node *np, char *name_key, size_t name_size, char *path_key, size_t path_size)
{
    const char *base = node_base(np);
    const size_t len = (size_t)(strchrnul(base, '@') - base);
    constexpr size_t name_prefix = sizeof("OF_NAME=") - 1, path_prefix = sizeof("OF_FULLNAME=") - 1;
    if (name_prefix + len >= name_size)
        return false;
    memcpy(name_key, "OF_NAME=", name_prefix);
    memcpy(name_key + name_prefix, base, len);
    name_key[name_prefix + len] = 0;
    // The path from the root down, at most 64 levels as the formatter
    // takes them; the root alone is "/".
    const of_node *chain[64];
    int depth = 0;
    for (const of_node *n = np; n && n->parent && depth < (int)ARRAY_SIZE(chain); n = n->parent)
        chain[depth++] = n;
    char *p = path_key, *const end = path_key + path_size - 1;
    memcpy(p, "OF_FULLNAME=", path_prefix);
    p += path_prefix;
    if (!depth)
        *p++ = '/';
    while (depth--) {
        const char *b = node_base(chain[depth]);
        const size_t bl = strlen(b);
        if ((size_t)(end - p) < bl + 1)
            return false;
        *p++ = '/';
        memcpy(p, b, bl);
        p += bl;
    }
    *p = 0;
    return true;
}

} // namespace

int of_device_uevent_keys(device *dev, uevent_env *env)
{
    if (!dev || !dev->of_node)
        return 0;
    of_node *np = dev->of_node;
    char name_key[64], path_key[256];
    if (node_name_keys(np, name_key, sizeof(name_key), path_key, sizeof(path_key))) {
        if (add_uevent_var(env, "%s", name_key) || add_uevent_var(env, "%s", path_key))
            return -ENOMEM;
    } else if (add_uevent_var(env, "OF_NAME=%pOFn", np) || add_uevent_var(env, "OF_FULLNAME=%pOF", np)) {
        return -ENOMEM;
    }
    const char *type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
    if (type && add_uevent_var(env, "OF_TYPE=%s", type))
        return -ENOMEM;

    int seen = 0, lenp;
    const char *compat = static_cast<const char *>(of_get_property(np, "compatible", &lenp));
    const char *end = compat ? compat + lenp : nullptr;
    for (const char *c = compat; c && c < end; c += strlen(c) + 1) {
        if (add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen, c))
            return -ENOMEM;
        seen++;
    }
    if (add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen))
        return -ENOMEM;

    int ret = 0;
    seen = 0;
    mutex_lock(&of_tree_mutex);
    for (list_head *l = of_alias_list.next; l != &of_alias_list; l = l->next) {
        auto *app = container_of(l, of_alias_entry, link);
        if (app->np != np)
            continue;
        if (add_uevent_var(env, "OF_ALIAS_%d=%s", seen, app->alias)) {
            ret = -ENOMEM;
            break;
        }
        seen++;
    }
    mutex_unlock(&of_tree_mutex);
    return ret;
}

namespace {

// The device keeps the core's record form: offset = DMA address - CPU address.
bus_dma_region *dma_regions_from(const dma_range_map_entry *map)
{
    size_t n = 0;
    while (map[n].size)
        n++;
    auto *r = static_cast<bus_dma_region *>(kcalloc(n + 1, sizeof(bus_dma_region), GFP_KERNEL));
    if (!r)
        return nullptr;
    for (size_t i = 0; i < n; i++)
        r[i] = {(phys_addr_t)map[i].cpu_start, (dma_addr_t)map[i].dma_start, map[i].size,
                map[i].dma_start - map[i].cpu_start};
    return r;
}

} // namespace

int of_dma_configure_id(device *dev, of_node *np, bool force_dma, const u32 *)
{
    dma_range_map_entry *map = nullptr;
    u64 dma_start = 0, size = 0;
    int ret = of_dma_range_map(np, &map);
    if (ret < 0) {
        if (!force_dma)
            return ret == -ENODEV ? 0 : ret;
        map = nullptr;
    } else {
        u64 dma_end = 0;
        dma_start = ~0ULL;
        for (const dma_range_map_entry *r = map; r->size; r++) {
            if (r->dma_start < dma_start)
                dma_start = r->dma_start;
            if (r->dma_start + r->size > dma_end)
                dma_end = r->dma_start + r->size;
        }
        if (dma_start == ~0ULL)
            dma_start = 0;
        size = dma_end - dma_start;
        if (size & 1) {
            dev_warn(dev, "Invalid size 0x%llx for dma-range(s)\n", (unsigned long long)size);
            size = size + 1;
        }
        if (!size) {
            dev_err(dev, "Adjusted size 0x%llx invalid\n", (unsigned long long)size);
            kfree(map);
            return -EINVAL;
        }
    }

    if (!dev->dma_mask) {
        dev_warn(dev, "DMA mask not set\n");
        dev->dma_mask = &dev->coherent_dma_mask;
    }
    if (!size) {
        if (dev->coherent_dma_mask)
            size = dev->coherent_dma_mask + 1 ? dev->coherent_dma_mask + 1 : dev->coherent_dma_mask;
        else
            size = 1ULL << 32;
    }

    u64 end = dma_start + size - 1;
    u64 mask = end ? ~0ULL >> __builtin_clzll(end) : 0;
    dev->coherent_dma_mask &= mask;
    *dev->dma_mask &= mask;
    if (map) {
        bus_dma_region *regions = dma_regions_from(map);
        kfree(map);
        if (!regions)
            return -ENOMEM;
        dev->bus_dma_limit = end;
        kfree(dev->dma_range_map);
        dev->dma_range_map = regions;
    }
    return 0;
}
