// Phandle lists with arguments: "clocks = <&a 1 2>, <&b 3>" and the like.
#include <morvu/of.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

// Reads device-tree properties that mix phandles with argument cells, and the map properties that
// redirect such references. The iterator pair does the walking: init sets the bounds, then each
// call of next decodes one entry and finds how many argument cells follow it. ref_parse runs that
// loop to one index, and the parse functions differ in where the argument count comes from.
// of_parse_phandle_with_args_map starts from such a parse and then follows map tables from node to
// node, while of_map_id translates an id through a table of ranges.
const char *node_name_or_none(const of_node *np) { return np ? np->full_name : "<no-node>"; }

// Advances cur over the arguments, so a second call for the same entry would read past them. The
// walk is not disturbed, because next restarts from phandle_end.
int ref_iter_args(of_phandle_iter *it, u32 *args, int size)
{
    int count = (int)it->cur_count;
    if (WARN_ON(size < count))
        count = size;
    for (int i = 0; i < count; i++)
        args[i] = fdt32_ld(it->cur++);
    return count;
}

// Walks from the start, since entries differ in width. For <&a 1 2>, <&b 3> and index 1 the first
// pass skips three cells and the second returns b with the single argument 3.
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
            // A zero phandle is an empty slot: it takes up an index, so later entries keep their
            // positions, but asking for it gives -ENOENT.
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
    // Field by field: a cleared record is what every refusal leaves, and
    // nine stores are cheaper than the clearing call.
    it->cells_name = nullptr;
    it->cell_count = 0;
    it->parent = nullptr;
    it->list_end = nullptr;
    it->phandle_end = nullptr;
    it->cur = nullptr;
    it->cur_count = 0;
    it->phandle = 0;
    it->node = nullptr;
    // One source for the argument count is required: without cells_name, next casts cell_count to
    // u32, and -1 would become 4294967295.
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

// Gives 0 with the entry in phandle, node, cur and cur_count, -ENOENT at the end and -EINVAL for a
// bad entry. The previous entry's node is put first, so a caller that keeps it needs its own
// reference.
int of_phandle_iterator_next(of_phandle_iter *it)
{
    of_node_put(it->node);
    it->node = nullptr;
    if (!it->cur || it->phandle_end >= it->list_end)
        return -ENOENT;

    it->cur = it->phandle_end;
    it->phandle = fdt32_ld(it->cur++);
    u32 count = 0;

    // A zero phandle has no arguments: count stays 0 and the entry is one cell wide, even with a
    // fixed cell_count.
    if (it->phandle) {
        it->node = of_find_node_by_phandle(it->phandle);
        if (it->cells_name) {
            // The node is needed here because its property gives the width. With a fixed count an
            // unknown phandle is still a success, with a null node.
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
        // left counts the cells after the phandle. Without this test phandle_end would pass
        // list_end and arguments would be read beyond the property.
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

// With a fixed count of 0 each cell is an entry of its own, so index 2 is the third cell. Null
// covers an error as well as a phandle without a node.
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
    // Empty slots count too, as they hold an index. -ENOENT is the normal end; a malformed entry
    // refuses the whole count.
    while ((rc = of_phandle_iterator_next(&it)) == 0)
        cur_index++;
    if (rc != -ENOENT)
        return rc;
    return cur_index;
}

namespace {

// name = prefix + stem + suffix, bounded by the buffer.
bool build_name(char *buf, size_t size, const char *prefix, const char *stem, const char *suffix)
{
    size_t a = strlen(prefix), b = strlen(stem), c = strlen(suffix);
    if (a + b + c + 1 > size)
        return false;
    memcpy(buf, prefix, a);
    memcpy(buf + a, stem, b);
    memcpy(buf + a + b, suffix, c + 1);
    return true;
}

bool read_one_cell(const of_node *np, const char *name, u32 *out)
{
    int len;
    const void *p = of_get_property(np, name, &len);
    if (!p || len < 4)
        return false;
    *out = fdt32_ld(p);
    return true;
}

} // namespace

// Replaces node and arguments through one map after another until the node reached has no map
// property, which is the successful end. out_args must not be null, as it carries the state
// between steps; after an error it may hold an intermediate step.
int of_parse_phandle_with_args_map(const of_node *np, const char *list_name, const char *stem_name,
                                   int index, of_ref_args *out_args)
{
    if (index < 0)
        return -EINVAL;
    // The names are built on the stack; a stem too long for them cannot be
    // a property name of any binding.
    char cells_name[64], map_name[64], mask_name[64], pass_name[64];
    // The stem gpio gives #gpio-cells, gpio-map, gpio-map-mask and gpio-map-pass-thru. The last
    // suffix is the longest and limits a stem to 49 characters.
    if (!build_name(cells_name, sizeof(cells_name), "#", stem_name, "-cells") ||
        !build_name(map_name, sizeof(map_name), "", stem_name, "-map") ||
        !build_name(mask_name, sizeof(mask_name), "", stem_name, "-map-mask") ||
        !build_name(pass_name, sizeof(pass_name), "", stem_name, "-map-pass-thru"))
        return -ENOMEM;

    int ret = of_parse_phandle_with_args(np, list_name, cells_name, index, out_args);
    if (ret)
        return ret;

    of_node *cur = out_args->np;
    u32 list_size;
    if (!read_one_cell(cur, cells_name, &list_size))
        return -EINVAL;
    if (list_size > OF_MAX_ARGS)
        return -EINVAL;

    __be32 initial_match_array[OF_MAX_ARGS];
    const __be32 *match_array = initial_match_array;
    for (u32 i = 0; i < list_size; i++)
        fdt32_st(&initial_match_array[i], out_args->args[i]);

    static const __be32 dummy_mask[OF_MAX_ARGS] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                                                   0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                                                   0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                                                   0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
    static const __be32 dummy_pass[OF_MAX_ARGS] = {};

    for (;;) {
        int map_len;
        const __be32 *map = static_cast<const __be32 *>(of_get_property(cur, map_name, &map_len));
        if (!map)
            return 0;
        map_len /= 4;

        int mask_len;
        const __be32 *mask = static_cast<const __be32 *>(of_get_property(cur, mask_name, &mask_len));
        if (!mask || mask_len < (int)list_size * 4)
            mask = dummy_mask;

        of_node *new_node = nullptr;
        u32 new_size = 0;
        bool matched = false;
        while (map_len > (int)(list_size + 1)) {
            bool match = true;
            // The loop does not stop at a mismatch, because map has to reach the phandle behind
            // the match cells. Bits outside the mask are ignored: 0x12 against 0x02 with mask 0x0f
            // leaves 0x10 & 0x0f = 0, a match.
            for (u32 i = 0; i < list_size; i++, map_len--)
                match &= !((fdt32_ld(&match_array[i]) ^ fdt32_ld(map++)) & fdt32_ld(&mask[i]));
            // The phandle must resolve even in a row that did not match, since the target's cells
            // property tells how wide the rest of the row is.
            new_node = of_find_node_by_phandle(fdt32_ld(map++));
            map_len--;
            if (!new_node)
                return -EINVAL;
            // An unavailable target cancels the match, but its row is still measured so that a
            // later row can be tried.
            if (!of_device_is_available(new_node))
                match = false;
            if (!read_one_cell(new_node, cells_name, &new_size))
                return -EINVAL;
            if (WARN_ON(new_size > OF_MAX_ARGS))
                return -EINVAL;
            if (map_len < (int)new_size)
                return -EINVAL;
            map += new_size;
            map_len -= (int)new_size;
            if (match) {
                matched = true;
                break;
            }
        }
        if (!matched)
            return -EINVAL;

        int pass_len;
        const __be32 *pass = static_cast<const __be32 *>(of_get_property(cur, pass_name, &pass_len));
        if (!pass || pass_len < (int)list_size * 4)
            pass = dummy_pass;

        // Bits set in the pass-through mask come from the old specifier.
        match_array = map - new_size;
        // map has moved past the row, so match_array points back at its output cells. A map cell
        // 0x100 with old argument 0x3 and pass mask 0xff gives 0x103; cells beyond the old
        // specifier come from the map alone.
        for (u32 i = 0; i < new_size; i++) {
            u32 v = fdt32_ld(&match_array[i]);
            if (i < list_size) {
                u32 p = fdt32_ld(&pass[i]);
                v = (v & ~p) | (out_args->args[i] & p);
            }
            out_args->args[i] = v;
        }
        out_args->np = new_node;
        out_args->args_count = (int)new_size;
        // The next map is matched against the merged arguments, not the raw map cells, so they are
        // stored back in big-endian form.
        for (u32 i = 0; i < new_size; i++)
            fdt32_st(&initial_match_array[i], out_args->args[i]);
        match_array = initial_match_array;
        list_size = new_size;
        cur = new_node;
    }
}

// Rows hold four cells: id base, phandle, output base and length. target works both ways: a node
// in it on entry restricts the search to rows for that node, and a null one is filled with the
// node found.
int of_map_id(const of_node *np, u32 id, const char *map_name, const char *map_mask_name,
              of_node **target, u32 *id_out)
{
    if (!np || !map_name || (!target && !id_out))
        return -EINVAL;
    int map_len;
    const __be32 *map = static_cast<const __be32 *>(of_get_property(np, map_name, &map_len));
    if (!map) {
        if (target)
            return -ENODEV;
        *id_out = id;
        return 0;
    }
    if (!map_len || map_len % (4 * (int)sizeof(*map))) {
        pr_err("OF: %s: Error: Bad %s length: %d\n", np->full_name, map_name, map_len);
        return -EINVAL;
    }
    u32 map_mask = 0xffffffff;
    if (map_mask_name) {
        u32 m;
        if (read_one_cell(np, map_mask_name, &m))
            map_mask = m;
    }
    u32 masked_id = map_mask & id;
    for (; map_len > 0; map_len -= 4 * (int)sizeof(*map), map += 4) {
        u32 id_base = fdt32_ld(map + 0);
        u32 phandle = fdt32_ld(map + 1);
        u32 out_base = fdt32_ld(map + 2);
        u32 id_len = fdt32_ld(map + 3);
        // Such a base has bits the masked id can never have, as with base 0x0001 under mask
        // 0xff00. The lookup ends here even if a later row would fit.
        if (id_base & ~map_mask) {
            pr_err("OF: %s: Invalid %s translation - %s-mask (0x%x) ignores id-base (0x%x)\n",
                   np->full_name, map_name, map_name, map_mask, id_base);
            return -EFAULT;
        }
        // The sum is 64 bits wide because base 0xfffffff0 with length 0x10 ends at 0x100000000,
        // which would wrap to 0 in 32 bits.
        if (masked_id < id_base || (u64)masked_id >= (u64)id_base + id_len)
            continue;
        of_node *phandle_node = of_find_node_by_phandle(phandle);
        if (!phandle_node)
            return -ENODEV;
        if (target) {
            if (*target)
                of_node_put(phandle_node);
            else
                *target = phandle_node;
            if (*target != phandle_node)
                continue;
        }
        // The offset in the row is kept: masked id 0x105 with base 0x100 and output base 0x2000
        // gives 0x2005.
        if (id_out)
            *id_out = masked_id - id_base + out_base;
        return 0;
    }
    pr_info("OF: %s: no %s translation for id 0x%x on %s\n", np->full_name, map_name, id,
            target && *target ? (*target)->full_name : "any target");
    // No matching row is not an error: the id passes through unmasked, and *target is still what
    // it was on entry.
    if (id_out)
        *id_out = id;
    return 0;
}
