// Phandle lists with arguments: "clocks = <&a 1 2>, <&b 3>" and the like.
#include <morvu/of.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

const char *node_name_or_none(const of_node *np) { return np ? np->full_name : "<no-node>"; }

int ref_iter_args(of_phandle_iter *it, u32 *args, int size)
{
    int count = (int)it->cur_count;
    if (WARN_ON(size < count))
        count = size;
    for (int i = 0; i < count; i++)
        args[i] = fdt32_ld(it->cur++);
    return count;
}

int ref_parse(const of_node *np, const char *list_name, const char *cells_name, int cell_count,
              int index, of_ref_args *out_args)
{
    of_phandle_iter it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, cell_count);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0) {
        if (cur_index == index) {
            if (!it.phandle)
                return -ENOENT;
            if (out_args) {
                out_args->np = it.node;
                out_args->args_count = ref_iter_args(&it, out_args->args, OF_MAX_ARGS);
            }
            return 0;
        }
        cur_index++;
    }
    return rc;
}

} // namespace

int of_phandle_iterator_init(of_phandle_iter *it, const of_node *np, const char *list_name,
                             const char *cells_name, int cell_count)
{
    memset(it, 0, sizeof(*it));
    if (cell_count < 0 && !cells_name)
        return -EINVAL;
    int size;
    const __be32 *list = static_cast<const __be32 *>(of_get_property(np, list_name, &size));
    if (!list)
        return -ENOENT;
    it->cells_name = cells_name;
    it->cell_count = cell_count;
    it->parent = np;
    it->list_end = list + size / 4;
    it->phandle_end = list;
    it->cur = list;
    return 0;
}

int of_phandle_iterator_next(of_phandle_iter *it)
{
    of_node_put(it->node);
    it->node = nullptr;
    if (!it->cur || it->phandle_end >= it->list_end)
        return -ENOENT;

    it->cur = it->phandle_end;
    it->phandle = fdt32_ld(it->cur++);
    u32 count = 0;

    if (it->phandle) {
        it->node = of_find_node_by_phandle(it->phandle);
        if (it->cells_name) {
            if (!it->node) {
                pr_err("OF: %s: could not find phandle\n", it->parent->full_name);
                goto err;
            }
            int len;
            const void *cells = of_get_property(it->node, it->cells_name, &len);
            if (cells && len >= 4) {
                count = fdt32_ld(cells);
            } else if (it->cell_count >= 0) {
                count = (u32)it->cell_count;
            } else {
                pr_err("OF: %s: could not get %s for %s\n", it->parent->full_name,
                       it->cells_name, it->node->full_name);
                goto err;
            }
        } else {
            count = (u32)it->cell_count;
        }
        long left = it->list_end - it->cur;
        if (count > (u32)left) {
            if (it->cells_name)
                pr_err("OF: %s: %s = %d found %ld\n", it->parent->full_name, it->cells_name,
                       (int)count, left);
            else
                pr_err("OF: %s: phandle %s needs %d, found %ld\n", it->parent->full_name,
                       node_name_or_none(it->node), (int)count, left);
            goto err;
        }
    }
    it->phandle_end = it->cur + count;
    it->cur_count = count;
    return 0;

err:
    of_node_put(it->node);
    it->node = nullptr;
    return -EINVAL;
}

of_node *of_parse_phandle(const of_node *np, const char *phandle_name, int index)
{
    of_ref_args args;
    if (index < 0)
        return nullptr;
    if (ref_parse(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.np;
}

int of_parse_phandle_with_args(const of_node *np, const char *list_name, const char *cells_name,
                               int index, of_ref_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    return ref_parse(np, list_name, cells_name, -1, index, out_args);
}

int of_parse_phandle_with_fixed_args(const of_node *np, const char *list_name, int cell_count,
                                     int index, of_ref_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    return ref_parse(np, list_name, nullptr, cell_count, index, out_args);
}

int of_count_phandle_with_args(const of_node *np, const char *list_name, const char *cells_name)
{
    if (!cells_name) {
        int size;
        if (!of_get_property(np, list_name, &size))
            return -ENOENT;
        return size / 4;
    }
    of_phandle_iter it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
    if (rc)
        return rc;
    int cur_index = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0)
        cur_index++;
    if (rc != -ENOENT)
        return rc;
    return cur_index;
}
