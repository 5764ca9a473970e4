// Partitions: mtd_device records with a parent and no methods of their
// own, created from parser or driver descriptions, and the parser registry
// that finds them (device-tree tables, firmware splitters).
#include <morvu/mtd/partitions.h>
#include "mtdcore.h"
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/module.h>
#include <morvu/of.h>
#include <morvu/of_platform.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>

// Turns tables of partition descriptions into mtd_device records and keeps them as a tree below
// the chip's master device. mtd_parse_partitions tries parsers in order, and the first that finds
// something has its table passed to mtd_add_partitions, which builds, links and registers each
// record and then parses the new partition in turn, so the tree grows by recursion. The child
// lists of a whole tree change under the master's partitions_lock, while the parser list has its
// own spinlock. Looking up a parser takes a reference to its module, which has to be dropped again
// on every path.
constinit bool rootfs_split_done;

namespace {

LIST_HEAD(part_parsers);
DEFINE_SPINLOCK(part_parser_lock);

u64 parent_size(const mtd_device *p) { return mtd_is_partition(p) ? p->part_size : p->size; }

// The unit must not be 0; misaligned in partition_create tests for that before it calls.
u32 mod_u32(u64 x, u32 unit)
{
    u32 rem;
    (void)div_u64_rem32(x, unit, &rem);
    return rem;
}

// The name is the record's own copy, made by partition_create. The record must be off its parent's
// list and not registered by the time it gets here.
void free_partition(mtd_device *part)
{
    kfree(part->name);
    kfree(part);
}

// Builds a record but neither links nor registers it; the caller does both. cur is the offset,
// within the parent, where the previous partition ended, and it matters only for the special
// offset values. A description that does not fit still yields a record, with size 0, so only a
// failed allocation returns an error pointer.
mtd_device *partition_create(mtd_device *parent, const mtd_partition_rec *d, int partno, u64 cur)
{
    mtd_device *master = mtd_get_master(parent);
    u32 unit = (parent->flags & mtd_flag_no_erase) ? master->writesize : master->erasesize;
    const u64 psize = parent_size(parent);

    auto *child = static_cast<mtd_device *>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    char *name = kstrdup(d->name, GFP_KERNEL);
    if (!child || !name) {
        pr_err("memory allocation error while creating partitions for \"%s\"\n", parent->name);
        kfree(name);
        kfree(child);
        return ERR_PTR<mtd_device>(-ENOMEM);
    }
    child->type = parent->type;
    // A bit present in both masks ends up set, because set_flags is applied last. part_flags keeps
    // this result even if the alignment checks below take the writable bit out of flags.
    child->part_flags = (parent->flags & ~d->clear_flags) | d->set_flags;
    child->flags = child->part_flags;
    child->part_size = d->size;
    child->writesize = parent->writesize;
    child->write_buffer_size = parent->write_buffer_size;
    child->oobsize = parent->oobsize;
    child->oobavail = parent->oobavail;
    child->subpage_shift = parent->subpage_shift;
    child->owner_module = parent->owner_module;
    child->name = name;
    // A partition of a partition hangs below it in the device tree, while a partition of the chip
    // becomes a sibling of the chip's own device.
    child->dev.parent = mtd_is_partition(parent) ? &parent->dev : parent->dev.parent;
    child->dev.of_node = d->tree_node;
    child->parent = parent;
    child->part_offset = d->offset;
    INIT_LIST_HEAD(&child->child_partitions);
    INIT_LIST_HEAD(&child->part_link);

    if (child->part_offset == mtdpart_ofs_append) {
        child->part_offset = cur;
    } else if (child->part_offset == mtdpart_ofs_next_block) {
        child->part_offset = cur;
        // Rounds up to the next unit: with cur 0x12345 and unit 0x10000, r is 0x2345, so 0xdcbb is
        // added and the partition starts at 0x20000.
        if (const u32 r = mod_u32(cur, unit)) {
            child->part_offset += unit - r;
            pr_notice("Moving partition %d: 0x%012llx -> 0x%012llx\n", partno, (unsigned long long)cur,
                      (unsigned long long)child->part_offset);
        }
    } else if (child->part_offset == mtdpart_ofs_retain) {
        child->part_offset = cur;
        // Here the described size is the space to leave free behind the partition. With a parent
        // of 0x800000, cur 0x100000 and a size of 0x10000, the partition gets 0x6f0000 bytes.
        if (psize - cur >= child->part_size) {
            child->part_size = psize - cur - child->part_size;
        } else {
            pr_err("mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n", d->name,
                   (unsigned long long)(psize - cur), (unsigned long long)child->part_size);
            // size is assigned only near the end of the function, so it is still 0 here, and the
            // caller registers an empty device.
            return child;
        }
    }
    // Size 0 means the rest of the parent. An offset beyond the end makes the subtraction wrap,
    // but the range check below then resets both values.
    if (!child->part_size)
        child->part_size = psize - child->part_offset;

    pr_notice("0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)child->part_offset,
              (unsigned long long)(child->part_offset + child->part_size), child->name);

    if (child->part_offset >= psize) {
        child->part_offset = 0;
        child->part_size = 0;
        child->erasesize = parent->erasesize;
        pr_err("mtd: partition \"%s\" is out of reach -- disabled\n", d->name);
        return child;
    }
    // The offset is known to be below psize at this point, so the truncated size is at least 1.
    if (child->part_offset + child->part_size > parent->size) {
        child->part_size = psize - child->part_offset;
        pr_warn("mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
                d->name, parent->name, (unsigned long long)child->part_size);
    }

    // With several erase regions, the partition takes the largest erase size among the regions it
    // overlaps. Given 8K blocks from 0 and 64K blocks from 0x10000, a partition from 0xe000 to
    // 0x20000 touches both and gets 64K; its start is no multiple of that, so it loses the
    // writable flag below.
    if (parent->numeraseregions > 1) {
        const mtd_erase_region *regions = parent->erase_regions;
        const u64 end = child->part_offset + child->part_size;
        int i = 0;
        while (i < parent->numeraseregions && regions[i].region_start <= child->part_offset)
            i++;
        if (i)
            i--; // the last region starting at or below the start
        for (; i < parent->numeraseregions && regions[i].region_start < end; i++)
            child->erasesize = max(child->erasesize, regions[i].region_erasesize);
    } else {
        child->erasesize = master->erasesize;
        child->erasesize_minor = master->erasesize_minor;
    }

    u32 minor = 0;
    if (child->flags & mtd_flag_no_erase) {
        unit = master->writesize;
    } else {
        unit = child->erasesize;
        minor = child->erasesize_minor;
    }
    // Alignment is judged by the position on the chip, because an offset that is aligned within a
    // partition need not be aligned on the flash itself.
    const u64 start = mtd_get_master_ofs(child, 0);
    // A remainder is accepted if it is a multiple of the minor erase size. With unit 0x10000 and
    // minor 0x1000, 0x13000 passes, but 0x13800 leaves 0x3800 and counts as misaligned. A unit of
    // 0 accepts everything.
    auto misaligned = [&](u64 at) {
        const u32 r = unit ? mod_u32(at, unit) : 0;
        return r && !(minor && !(r % minor));
    };
    if ((child->flags & mtd_flag_writable) && misaligned(start)) {
        child->flags &= ~mtd_flag_writable;
        pr_warn("mtd: partition \"%s\" doesn't start on an erase/write block boundary -- force read-only\n",
                d->name);
    }
    if ((child->flags & mtd_flag_writable) && misaligned(start + child->part_size)) {
        child->flags &= ~mtd_flag_writable;
        pr_warn("mtd: partition \"%s\" doesn't end on an erase/write block -- force read-only\n", d->name);
    }

    child->size = child->part_size;
    child->ecc_step_size = parent->ecc_step_size;
    child->ecc_strength = parent->ecc_strength;
    child->bitflip_threshold = parent->bitflip_threshold;

    // The method is looked up on the master because partitions have none of their own. The
    // erasesize test keeps the loop's step from being 0, which would never end.
    if (master->block_isbad_fn && child->erasesize) {
        for (u64 ofs = 0; ofs < child->part_size; ofs += child->erasesize) {
            // Reserved is asked first, so a reserved block is not counted as bad as well.
            if (mtd_block_isreserved(child, (loff_t)ofs))
                child->ecc_counters.bbt_blocks++;
            else if (mtd_block_isbad(child, (loff_t)ofs))
                child->ecc_counters.bad_blocks++;
        }
    }
    return child;
}

// The offset shown is relative to the direct parent, which for a nested partition is not its
// position on the chip.
ssize_t offset_show(device *dev, dev_attribute *, char *buf)
{
    const mtd_device *mtd = static_cast<mtd_device *>(dev_get_drvdata(dev));
    return sysfs_emit(buf, "%lld\n", (long long)mtd->part_offset);
}

void add_offset_file(mtd_device *child)
{
    const int err = device_create_file(&child->dev, &mtd_partition_offset_attr);
    if (err)
        pr_warn("mtd: failed to create partition attrs, err=%d\n", err);
}

// Runs before mtd_device_add, so a failed registration has to be undone with unlink_child before
// the record is freed.
void link_child(mtd_device *parent, mtd_device *child)
{
    mtd_device *master = mtd_get_master(parent);
    mutex_lock(&master->partitions_lock);
    list_add_tail(&child->part_link, &parent->child_partitions);
    mutex_unlock(&master->partitions_lock);
}

void unlink_child(mtd_device *child)
{
    mtd_device *master = mtd_get_master(child);
    mutex_lock(&master->partitions_lock);
    list_del(&child->part_link);
    mutex_unlock(&master->partitions_lock);
}

// Deletes a partition with its subtree, children first; the master's
// partitions_lock is held.
int delete_subtree(mtd_device *part)
{
    mtd_device *child, *next;
    // The safe form of the walk is needed because the recursive call frees the child it is given.
    list_for_each_entry_safe(child, next, &part->child_partitions, part_link) {
        const int err = delete_subtree(child);
        if (err)
            return err;
    }
    device_remove_file(&part->dev, &mtd_partition_offset_attr);
    // Unregistering comes before unlinking and freeing: if it is refused, the record is still in
    // use and has to stay valid and on its parent's list.
    const int err = mtd_device_del(part);
    if (err)
        return err;
    list_del(&part->part_link);
    free_partition(part);
    return 0;
}

// Every child of the device, each after its own children; the master's
// partitions_lock is held. The last error, or 0.
int delete_all_locked(mtd_device *mtd)
{
    int ret = 0;
    mtd_device *child, *next;
    list_for_each_entry_safe(child, next, &mtd->child_partitions, part_link) {
        if (!list_empty(&child->child_partitions))
            (void)delete_all_locked(child);
        pr_info("Deleting %s MTD partition\n", child->name);
        const int err = mtd_device_del(child);
        // A refused child stays linked and the walk goes on to its siblings, unlike
        // delete_subtree, which stops at the first error.
        if (err) {
            pr_err("Error when deleting partition \"%s\" (%d)\n", child->name, err);
            ret = err;
            continue;
        }
        list_del(&child->part_link);
        free_partition(child);
    }
    return ret;
}

} // namespace

constinit const dev_attribute mtd_partition_offset_attr = {{"offset", 0444}, offset_show, nullptr};

u64 mtd_get_device_size(const mtd_device *mtd)
{
    while (mtd->parent)
        mtd = mtd->parent;
    return mtd->size;
}

// Takes the descriptions in order, since each one may be placed relative to the end of the one
// before. On an error the cleanup starts from the master, so it also removes partitions of this
// chip that existed before the call.
int mtd_add_partitions(mtd_device *parent, const mtd_partition_rec *parts, int count)
{
    mtd_device *master = mtd_get_master(parent);
    pr_notice("Creating %d MTD partitions on \"%s\":\n", count, parent->name);
    u64 cur = 0;
    for (int i = 0; i < count; i++) {
        mtd_device *child = partition_create(parent, &parts[i], i, cur);
        if (IS_ERR(child)) {
            (void)mtd_del_all_partitions(master);
            return (int)PTR_ERR(child);
        }
        link_child(parent, child);
        const int err = mtd_device_add(child);
        // The child is linked but not registered, so it is taken off the list and freed here; the
        // deletion that follows would otherwise try to unregister it.
        if (err) {
            unlink_child(child);
            free_partition(child);
            (void)mtd_del_all_partitions(master);
            return err;
        }
        if (!rootfs_split_done)
            mtd_partition_split_check(child);
        add_offset_file(child);
        (void)mtd_parse_partitions(child, parts[i].sub_parsers, nullptr);
        // Uses the final offset and size, after rounding and truncation, so an appended successor
        // starts where this partition really ends.
        cur = child->part_offset + child->part_size;
    }
    return 0;
}

// Adds one partition at an offset relative to the parent. Unlike mtd_add_partitions, it does not
// run parsers on the result, though the split check may still add more partitions.
int mtd_add_partition(mtd_device *parent, const char *name, s64 offset, s64 length)
{
    // Both values mean a place after the previous partition, and a single addition has no previous
    // one.
    if (offset == (s64)mtdpart_ofs_append || offset == (s64)mtdpart_ofs_next_block)
        return -EINVAL;
    // Length 0 extends to the parent's end: offset 0x700000 in a parent of 0x800000 gives
    // 0x100000. An offset at or past the end gives 0 or less and is refused below.
    if (length == 0)
        length = (s64)parent_size(parent) - offset;
    if (length <= 0)
        return -EINVAL;
    const mtd_partition_rec d = {name, nullptr, (u64)length, (u64)offset, 0, 0, nullptr};
    mtd_device *child = partition_create(parent, &d, -1, (u64)offset);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    link_child(parent, child);
    const int err = mtd_device_add(child);
    if (err) {
        unlink_child(child);
        free_partition(child);
        return err;
    }
    if (!rootfs_split_done)
        mtd_partition_split_check(child);
    add_offset_file(child);
    return 0;
}

// Only direct children are searched, and -EINVAL means none has this index. A match goes together
// with everything below it.
int mtd_del_partition(mtd_device *mtd, int index)
{
    mtd_device *master = mtd_get_master(mtd);
    int ret = -EINVAL;
    mutex_lock(&master->partitions_lock);
    mtd_device *child;
    list_for_each_entry(child, &mtd->child_partitions, part_link) {
        if (child->index == index) {
            ret = delete_subtree(child);
            // The walk has to stop here, because the child may have been freed and its link can no
            // longer be followed.
            break;
        }
    }
    mutex_unlock(&master->partitions_lock);
    return ret;
}

// Takes the master's partitions_lock itself, so the caller must not hold it.
int mtd_del_all_partitions(mtd_device *mtd)
{
    // A device that never went through registration has no list.
    if (!mtd->child_partitions.next)
        return 0;
    mtd_device *master = mtd_get_master(mtd);
    pr_info("Deleting MTD partitions on \"%s\":\n", mtd->name);
    mutex_lock(&master->partitions_lock);
    const int ret = delete_all_locked(mtd);
    mutex_unlock(&master->partitions_lock);
    return ret;
}

// ---- Parser registry ----

int __register_mtd_parser(mtd_part_parser_rec *parser, module *owner)
{
    parser->owner = owner;
    // Filled in before the parser is put on the list, since lookups can find it from then on.
    if (!parser->cleanup)
        parser->cleanup = mtd_parser_free_parts;
    spin_lock(&part_parser_lock);
    // Adds at the head, so where several parsers match, the one registered last is found first.
    list_add(&parser->link, &part_parsers);
    spin_unlock(&part_parser_lock);
    return 0;
}

void deregister_mtd_parser(mtd_part_parser_rec *parser)
{
    spin_lock(&part_parser_lock);
    list_del(&parser->link);
    spin_unlock(&part_parser_lock);
}

// Frees the array alone. Names or other memory that a parser allocates separately need a cleanup
// method of its own.
void mtd_parser_free_parts(const mtd_partition_rec *parts, int) { kfree(parts); }

namespace {

// Returns a parser with a reference to its module held, which the caller drops with parser_put.
// The reference is taken under the lock, so the parser cannot be deregistered between match and
// pin; if it is refused, the search goes on. match runs under a spinlock and must not sleep.
template <typename Match>
mtd_part_parser_rec *parser_find(Match match)
{
    mtd_part_parser_rec *found = nullptr, *p;
    spin_lock(&part_parser_lock);
    list_for_each_entry(p, &part_parsers, link) {
        if (match(p) && try_module_get(p->owner)) {
            found = p;
            break;
        }
    }
    spin_unlock(&part_parser_lock);
    return found;
}

mtd_part_parser_rec *parser_find_by_name(const char *name)
{
    auto by_name = [name](const mtd_part_parser_rec *p) { return !strcmp(p->name, name); };
    mtd_part_parser_rec *p = parser_find(by_name);
    // Tries to load a module named like the parser and looks once more. parser_find has released
    // the spinlock by now, which matters because loading can sleep.
    if (!p) {
        (void)__request_module(true, "%s", name);
        p = parser_find(by_name);
    }
    return p;
}

bool table_has(const of_match_entry *table, const char *compat)
{
    // The table ends at an entry whose three strings are all empty; an entry that merely lacks a
    // compatible string does not end it. A null table matches nothing.
    for (; table && (table->name[0] || table->type[0] || table->compatible[0]); table++)
        if (!strcmp(table->compatible, compat))
            return true;
    return false;
}

void parser_put(mtd_part_parser_rec *p) { module_put(p->owner); }

// A parser found partitions: they are added to the device and released.
int add_found(mtd_device *mtd, mtd_part_parser_rec *p, const mtd_partition_rec *parts, int n)
{
    // partition_create copies the names and values it needs, so the parser's array can be released
    // afterwards, whether or not adding succeeded.
    const int err = mtd_add_partitions(mtd, parts, n);
    if (p->cleanup)
        p->cleanup(parts, n);
    // Comes after cleanup, whose code may belong to the module being released.
    parser_put(p);
    return err ? err : n;
}

// With a positive result the module reference stays held for add_found to drop; otherwise it is
// dropped here.
int run_parser(mtd_device *mtd, mtd_part_parser_rec *p, const mtd_partition_rec **parts)
{
    const int r = p->parse(mtd, parts, nullptr);
    if (r > 0)
        pr_notice("%d %s partitions found on MTD device %s\n", r, p->name, mtd->name);
    else
        parser_put(p);
    return r;
}

void populate_children(mtd_device *mtd, of_node *np)
{
    if (np)
        (void)of_platform_populate(np, nullptr, nullptr, mtd_is_partition(mtd) ? &mtd->dev : mtd->dev.parent);
}

// *found tells the caller that a parser's partitions were added (the
// result is then theirs) rather than the first parse error.
int parse_of(mtd_device *mtd, bool *found)
{
    *found = true;
    // A chip describes its layout in a child node called "partitions", while a partition's own
    // node is the description.
    of_node *np = mtd_is_partition(mtd) ? mtd->dev.of_node
                                        : (mtd->dev.of_node ? of_get_child_by_name(mtd->dev.of_node, "partitions") : nullptr);
    int err = 0;
    const mtd_partition_rec *parts = nullptr;
    if (of_property *compat = np ? of_find_property(np, "compatible", nullptr) : nullptr) {
        for (const char *s = of_prop_next_string(compat, nullptr); s; s = of_prop_next_string(compat, s)) {
            mtd_part_parser_rec *p =
                parser_find([s](const mtd_part_parser_rec *rec) { return table_has(rec->match_table, s); });
            // This lookup does not load modules, so a compatible string without a registered
            // parser is passed over.
            if (!p)
                continue;
            const int r = run_parser(mtd, p, &parts);
            if (r > 0) {
                populate_children(mtd, np);
                return add_found(mtd, p, parts, r);
            }
            if (r < 0 && !err)
                err = r;
        }
    }
    populate_children(mtd, np);
    // The fallback when no compatible string led to partitions. Being a lookup by name, it can
    // load the parser's module.
    mtd_part_parser_rec *p = parser_find_by_name("fixed-partitions");
    if (!p) {
        *found = false;
        return err;
    }
    const int r = run_parser(mtd, p, &parts);
    if (r > 0)
        return add_found(mtd, p, parts, r);
    if (r < 0 && !err)
        err = r;
    *found = false;
    return err;
}

// Order is priority: a layout found by the first entry keeps the second from being tried.
constexpr const char *chip_default_parsers[] = {"cmdlinepart", "ofpart", nullptr};
constexpr const char *partition_default_parsers[] = {"ofpart", nullptr};

void run_split_parsers(mtd_device *part, mtd_split_type type)
{
    mtd_part_parser_rec *p;
    spin_lock(&part_parser_lock);
    list_for_each_entry(p, &part_parsers, link) {
        if (p->split_type != type || !try_module_get(p->owner))
            continue;
        // The spinlock is released because the parser may sleep and adding partitions takes a
        // mutex.
        spin_unlock(&part_parser_lock);
        const mtd_partition_rec *parts = nullptr;
        const int r = p->parse(part, &parts, nullptr);
        parser_put(p);
        if (r > 0) {
            pr_notice("%d %s partitions found on MTD device %s\n", r, p->name, part->name);
            // The pieces become siblings of the split partition, not children, so their offsets
            // are shifted into the parent's terms: a piece at 0x180000 in a partition at 0x50000
            // is added at 0x1d0000.
            for (int i = 0; i < r; i++)
                (void)mtd_add_partition(part->parent, parts[i].name, (s64)(parts[i].offset + part->part_offset),
                                        (s64)parts[i].size);
            kfree(parts);
            return;
        }
        spin_lock(&part_parser_lock);
    }
    spin_unlock(&part_parser_lock);
}

} // namespace

// Returns the number of partitions found by the first successful parser, or the error from adding
// them. If none finds any, the result is the first parse error, or 0. A null types selects the
// defaults.
int mtd_parse_partitions(mtd_device *mtd, const char *const *types, void *data)
{
    if (!types)
        types = mtd_is_partition(mtd) ? partition_default_parsers : chip_default_parsers;
    int err = 0;
    for (; *types; types++) {
        int r;
        if (!strcmp(*types, "ofpart")) {
            bool found;
            r = parse_of(mtd, &found);
            // Once a table was found the search is over, even if adding its partitions failed and
            // r is negative.
            if (found)
                return r;
        } else {
            mtd_part_parser_rec *p = parser_find_by_name(*types);
            // A parser that is not available is no error; the next name is tried.
            if (!p)
                continue;
            const mtd_partition_rec *parts = nullptr;
            r = p->parse(mtd, &parts, data);
            if (r > 0) {
                pr_notice("%d %s partitions found on MTD device %s\n", r, p->name, mtd->name);
                return add_found(mtd, p, parts, r);
            }
            parser_put(p);
        }
        if (r < 0 && !err)
            err = r;
    }
    return err;
}

// Callers come here only while rootfs_split_done is false. Pieces of a firmware split are added
// through mtd_add_partition, which calls this again, so a piece named "rootfs" is split in turn.
void mtd_partition_split_check(mtd_device *part)
{
    of_node *np = part->dev.of_node;
    if (of_property_present(np, "morvu,rootfs") || !strcmp(part->name, "rootfs")) {
        run_split_parsers(part, split_type_rootfs);
        // Set even if no parser found anything, and it ends the firmware check for later
        // partitions too.
        rootfs_split_done = true;
    }
    if (!strcmp(part->name, "firmware") && !of_property_present(np, "compatible"))
        run_split_parsers(part, split_type_firmware);
}
