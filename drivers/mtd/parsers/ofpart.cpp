// Partition tables in the device tree: one child node per partition
// ("fixed-partitions"), or the obsolete flat "partitions" property of the
// flash node ("ofoldpart").
#include <morvu/mtd/partitions.h>
#include <morvu/byteorder.h>
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Stands in for a layout-specific fix-up step. Its error does not fail the parse, since
// ofpart_parse_fixed drops the result and keeps the partitions as read.
int ofpart_post_parse_unsupported(mtd_device *, mtd_partition_rec *, int) { return -EOPNOTSUPP; }

// Ties a compatible string to an optional step that runs on the finished partition array; a null
// post_parse means the array is used as read.
struct fixed_row {
    const char *compatible;
    int (*post_parse)(mtd_device *mtd, mtd_partition_rec *parts, int count);
};

constexpr fixed_row fixed_rows[] = {
    {"fixed-partitions", nullptr},
    {"brcm,bcm4908-partitions", ofpart_post_parse_unsupported},
    {"linksys,ns-partitions", ofpart_post_parse_unsupported},
};
static_assert(sizeof(fixed_rows) / sizeof(fixed_rows[0]) == 3);

constexpr of_match_entry ofpart_match[] = {
    {"", "", "fixed-partitions", nullptr},
    {"", "", "brcm,bcm4908-partitions", nullptr},
    {"", "", "linksys,ns-partitions", nullptr},
    {},
};

// Returns the first row the node is compatible with, or null, which the parser takes as "not a
// known partition table".
const fixed_row *row_of(const of_node *np)
{
    for (const fixed_row &row : fixed_rows)
        if (of_device_is_compatible(np, row.compatible))
            return &row;
    return nullptr;
}

// The array comes back zeroed, and the parsers rely on that: flags are OR-ed in, and fields they
// do not set stay null or zero.
mtd_partition_rec *ofpart_alloc_parts(int n)
{
    return static_cast<mtd_partition_rec *>(kcalloc((size_t)n, sizeof(mtd_partition_rec), GFP_KERNEL));
}

// Joins big-endian cells, most significant first: cells 0x1 and 0x80000000 give 0x180000000. No
// cells give 0, and with more than two just the low 64 bits remain.
u64 read_cells(const __be32 *cells, int n)
{
    u64 v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 32) | be32_to_cpu(cells[i]);
    return v;
}

} // namespace

// Counts the partition children, then fills an array of that size in a second pass. Returns the
// number of partitions, 0 when the node holds no table for this parser, or a negative error;
// *pparts is set just on a positive count.
int ofpart_parse_fixed(mtd_device *mtd, const mtd_partition_rec **pparts, void *)
{
    of_node *mtd_node = mtd->dev.of_node;
    if (!mtd_node)
        return 0;
    of_node *ofpart_node;
    // True when the node exists to hold partitions; false when the flash node itself is scanned in
    // the old style. The strict checks below apply to the dedicated case.
    bool dedicated = true;
    if (!mtd_is_partition(mtd)) {
        ofpart_node = of_get_child_by_name(mtd_node, "partitions");
        if (!ofpart_node) {
            ofpart_node = mtd_node;
            dedicated = false;
        }
    } else {
        ofpart_node = mtd_node;
    }
    const fixed_row *row = row_of(ofpart_node);
    if (dedicated && !row)
        return 0; // another parser's node

    int nr_parts = 0;
    for_each_child_of_node(ofpart_node, pp) {
        // A flash node may also have children that are not partitions; those carry a compatible
        // string and are passed over.
        if (!dedicated && of_property_present(pp, "compatible"))
            continue;
        nr_parts++;
    }
    if (!nr_parts)
        return 0;
    mtd_partition_rec *parts = ofpart_alloc_parts(nr_parts);
    if (!parts)
        return -ENOMEM;

    int i = 0;
    for_each_child_of_node(ofpart_node, pp) {
        // This filter must match the one in the counting pass, or the loop could write past the
        // end of the array.
        if (!dedicated && of_property_present(pp, "compatible"))
            continue;
        int len;
        const auto *reg = static_cast<const __be32 *>(of_get_property(pp, "reg", &len));
        if (!reg) {
            if (dedicated) {
                pr_err("%s: error parsing ofpart partition %pOF (%pOF)\n", mtd->name, pp, mtd_node);
                kfree(parts);
                return -EINVAL;
            }
            // Outside a dedicated node a child without "reg" is no error. The count drops and i
            // stays put, so the array has no hole.
            nr_parts--;
            continue;
        }
        const int a_cells = of_n_addr_cells(pp);
        const int s_cells = of_n_size_cells(pp);
        // The property length is in bytes and a cell takes four: with one address cell and one
        // size cell, len must be 8.
        if (len / 4 != a_cells + s_cells) {
            pr_err("%s: error parsing ofpart partition %pOF (%pOF)\n", mtd->name, pp, mtd_node);
            kfree(parts);
            return -EINVAL;
        }
        mtd_partition_rec &p = parts[i];
        p.offset = read_cells(reg, a_cells);
        p.size = read_cells(reg + a_cells, s_cells);
        p.tree_node = pp;
        const char *partname = nullptr;
        // "label" wins; the node's "name" property is the fallback when there is no label.
        if (of_property_read_string(pp, "label", &partname))
            (void)of_property_read_string(pp, "name", &partname);
        p.name = partname;
        // clear_flags names the device flags a partition loses, so read-only is expressed by
        // taking away the writable flag.
        if (of_property_present(pp, "read-only"))
            p.clear_flags |= mtd_flag_writable;
        if (of_property_present(pp, "lock"))
            p.clear_flags |= mtd_flag_powerup_lock;
        if (of_property_present(pp, "slc-mode"))
            p.set_flags |= mtd_flag_slc_emulation;
        i++;
    }
    // The first count was above zero, but the children all lacked "reg", so there is nothing to
    // hand out.
    if (!nr_parts) {
        kfree(parts);
        return 0;
    }
    if (row && row->post_parse)
        (void)row->post_parse(mtd, parts, nr_parts);
    *pparts = parts;
    return nr_parts;
}

int ofpart_parse_old(mtd_device *mtd, const mtd_partition_rec **pparts, void *)
{
    of_node *dp = mtd->dev.of_node;
    int plen;
    const auto *part = static_cast<const __be32 *>(dp ? of_get_property(dp, "partitions", &plen) : nullptr);
    if (!part)
        return 0;
    pr_warn("Device tree uses obsolete partition map binding: %pOF\n", dp);
    // An entry is two 32-bit cells, offset then size, hence eight bytes.
    const int nr_parts = plen / 8;
    mtd_partition_rec *parts = ofpart_alloc_parts(nr_parts);
    if (!parts)
        return -ENOMEM;
    int names_len = 0;
    const char *names = static_cast<const char *>(of_get_property(dp, "partition-names", &names_len));
    for (int i = 0; i < nr_parts; i++) {
        parts[i].offset = be32_to_cpu(part[0]);
        // Bit 0 of the size cell is the read-only mark and not part of the size: 0x00040001 means
        // 0x40000 bytes, not writable.
        parts[i].size = be32_to_cpu(part[1]) & ~1u;
        if (be32_to_cpu(part[1]) & 1)
            parts[i].clear_flags = mtd_flag_writable;
        parts[i].name = "unnamed";
        if (names && names_len > 0) {
            // A last name without its terminator is not read past the property.
            const int n = (int)strnlen(names, (size_t)names_len);
            // Names are packed one after another. For "boot", "root" and their terminators
            // names_len is 10: the first gives n = 4 and leaves 5, the second leaves 0, and later
            // partitions stay "unnamed".
            if (n < names_len)
                parts[i].name = names;
            names += n + 1;
            names_len -= n + 1;
        }
        part += 2;
    }
    *pparts = parts;
    return nr_parts;
}

constinit mtd_part_parser_rec ofpart_parser = {
    .link = {nullptr, nullptr},
    .owner = nullptr,
    .name = "fixed-partitions",
    .match_table = ofpart_match,
    .parse = ofpart_parse_fixed,
    .cleanup = nullptr,
    .split_type = split_type_device,
};

constinit mtd_part_parser_rec ofoldpart_parser = {
    .link = {nullptr, nullptr},
    .owner = nullptr,
    .name = "ofoldpart",
    .match_table = nullptr,
    .parse = ofpart_parse_old,
    .cleanup = nullptr,
    .split_type = split_type_device,
};

int __init ofpart_init()
{
    (void)register_mtd_parser(&ofpart_parser);
    (void)register_mtd_parser(&ofoldpart_parser);
    return 0;
}
device_startup_call(ofpart_init);
