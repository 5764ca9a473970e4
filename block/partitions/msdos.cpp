// The MS-DOS partition table: four primary entries in sector 0 and a chain
// of extended boot records for the logical partitions.
#include "check.h"
#include <morvu/byteorder.h>
#include <morvu/kernel.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// One 16-byte entry of a table sector.
struct msdos_entry {
    // In sector 0 only 0 and 0x80 are accepted; any other value means these bytes are not a table
    // entry.
    u8 boot_ind;
    u8 start_chs[3];
    u8 sys_ind;
    u8 end_chs[3];
    // Kept as bytes because the table starts at 0x1be, which puts this field at offset 454, not a
    // multiple of four.
    u8 start_sect[4]; // little-endian
    u8 nr_sects[4];
};
static_assert(sizeof(msdos_entry) == 16);
static_assert(offsetof(msdos_entry, sys_ind) == 4 && offsetof(msdos_entry, start_sect) == 8 &&
              offsetof(msdos_entry, nr_sects) == 12);

constexpr unsigned table_offset = 0x1be;
constexpr unsigned signature_offset = 0x1b8;

// Entries 0 to 3 start at 0x1be, 0x1ce, 0x1de and 0x1ee; the last one ends at 510, where the
// signature begins.
const msdos_entry *entry_at(const u8 *sector, int i)
{
    return reinterpret_cast<const msdos_entry *>(sector + table_offset + 16 * i);
}
u32 entry_start(const msdos_entry *e) { return get_unaligned_le32(e->start_sect); }
u32 entry_size(const msdos_entry *e) { return get_unaligned_le32(e->nr_sects); }

bool is_extended(u8 id) { return id == 0x05 || id == 0x0f || id == 0x85; }
bool has_signature(const u8 *sector) { return sector[510] == 0x55 && sector[511] == 0xaa; }

// Ids that a genuine table holds and an AIX label does not.
bool aix_excluded(u8 id) { return is_extended(id) || id == 0x82 || id == 0x83 || id == 0x8e || id == 0xfd; }

// True only if sector 0 starts with the label bytes, none of its entries has an excluded id, and
// sector 7 starts with the second magic. The id test lets a real table win over stale label bytes.
bool aix_magic_present(part_scan_state *state, const u8 *sector0)
{
    static constexpr u8 aix_label[4] = {0xc9, 0xc2, 0xd4, 0xc1};
    static constexpr u8 lvm_magic[4] = {0x5f, 0x4c, 0x56, 0x4d};
    if (memcmp(sector0, aix_label, 4))
        return false;
    for (int i = 0; i < 4; i++)
        if (aix_excluded(entry_at(sector0, i)->sys_ind))
            return false;
    part_sector h;
    const u8 *d = part_sector_read(state, 7, &h);
    const bool found = d && !memcmp(d, lvm_magic, 4);
    part_sector_put(&h);
    return found;
}

// A FAT boot sector: reserved sectors, FAT count and a media byte.
bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }

void set_info(part_scan_state *state, int slot, u32 disksig, u8 id)
{
    if (slot >= state->limit)
        return;
    part_slot &s = state->slots[slot];
    // The slot is printed in hex: signature 0x1234abcd and slot 10 give 1234abcd-0a.
    snprintf(s.info.uuid, sizeof(s.info.uuid), "%08x-%02x", disksig, (unsigned)slot);
    s.info.volname[0] = 0;
    s.has_info = true;
    if (id == 0xfd)
        s.flags = add_part_flag_raid;
}

// Walks the chain of boot records, adding logical partitions from state->next upwards. All
// positions are in 512-byte sectors. It stops at an unreadable or unsigned record, at one without
// a link, or when the slots run out.
void parse_extended(part_scan_state *state, u64 first_sector, u64 first_size, u32 disksig, unsigned ss)
{
    u64 this_sector = first_sector, this_size = first_size;
    int loopct = 0;
    for (;;) {
        // The counter restarts at each partition found, so it limits runs of records that add
        // nothing; a chain that loops through empty records ends after 100.
        if (++loopct > 100 || state->next >= state->limit)
            return;
        part_sector h;
        const u8 *data = part_sector_read(state, this_sector, &h);
        if (!data)
            return;
        if (!has_signature(data)) {
            part_sector_put(&h);
            return;
        }
        for (int i = 0; i < 4; i++) {
            const msdos_entry *p = entry_at(data, i);
            const u64 size = (u64)entry_size(p) * ss;
            if (!size || is_extended(p->sys_ind))
                continue;
            const u64 offs = (u64)entry_start(p) * ss;
            // A partition's start is relative to the record that holds it, while a link is
            // relative to the start of the whole extended partition. With first_sector 1000, a
            // link of 500 leads to a record at 1500, and a start of 63 there means 1563.
            const u64 next = this_sector + offs;
            // The last two entries of a record often hold garbage.
            if (i >= 2 && (offs + size > this_size || next < first_sector || next + size > first_sector + first_size))
                continue;
            part_slot_put(state, state->next, next, size);
            set_info(state, state->next, disksig, p->sys_ind);
            loopct = 0;
            if (++state->next >= state->limit) {
                part_sector_put(&h);
                return;
            }
        }
        // Only the first link of a record is followed: the chain is a list.
        int i = 0;
        for (; i < 4; i++) {
            const msdos_entry *p = entry_at(data, i);
            if (entry_size(p) && is_extended(p->sys_ind))
                break;
        }
        if (i == 4) {
            part_sector_put(&h);
            return;
        }
        const msdos_entry *link = entry_at(data, i);
        this_sector = first_sector + (u64)entry_start(link) * ss;
        this_size = (u64)entry_size(link) * ss;
        part_sector_put(&h);
    }
}

// Parsers of labels nested in a primary partition. None reads anything
// here; the table lets one be supplied.
struct nested_label {
    u8 id;
    void (*parse)(part_scan_state *state, u64 offset, u64 size, int slot);
};
// Does nothing, so the pass over nested labels in msdos_table_parse adds no slots.
void nested_none(part_scan_state *, u64, u64, int) {}
constexpr nested_label msdos_nested_labels[] = {
    {0xa5, nested_none}, {0xa9, nested_none}, {0xa6, nested_none}, {0x81, nested_none},
    {0x63, nested_none}, {0x82, nested_none}, {0xbf, nested_none}, {0x2e, nested_none},
};
static_assert(sizeof(msdos_nested_labels) / sizeof(msdos_nested_labels[0]) == 8);

} // namespace

// Returns 1 when the sector was handled, 0 when it holds no table for this parser, and -1 when it
// cannot be read. Each exit after the read releases the sector.
int msdos_table_parse(part_scan_state *state)
{
    const unsigned lbs = part_scan_block_size(state);
    // Table values count logical blocks; this factor turns them into 512-byte sectors.
    const unsigned ss = lbs / 512 ? lbs / 512 : 1;
    part_sector h;
    const u8 *data = part_sector_read(state, 0, &h);
    if (!data)
        return -1;
    if (aix_magic_present(state, data)) {
        part_sector_put(&h);
        part_log(state, " [AIX]");
        return 0;
    }
    if (!has_signature(data)) {
        part_sector_put(&h);
        return 0;
    }
    for (int slot = 1; slot <= 4; slot++) {
        const u8 ind = entry_at(data, slot - 1)->boot_ind;
        // A valid flag moves on to the next entry; the first bad one decides the result.
        if (ind == 0 || ind == 0x80)
            continue;
        // Boot code where the first entry would be: a FAT file system
        // without a table, else no table at all.
        const bool fat = slot == 1 && get_unaligned_le16(data + 14) && data[16] && fat_valid_media(data[21]);
        part_sector_put(&h);
        if (fat) {
            part_log(state, "\n");
            return 1;
        }
        return 0;
    }
    for (int slot = 1; slot <= 4; slot++) {
        // An entry of this type is what protective_mbr looks for, so the disk is left to the GUID
        // parser.
        if (entry_at(data, slot - 1)->sys_ind == 0xee) {
            part_sector_put(&h);
            return 0;
        }
    }
    const u32 disksig = get_unaligned_le32(data + signature_offset);
    // Logical partitions start at 5 even when some of the four primary slots are empty.
    state->next = 5;
    for (int slot = 1; slot <= 4; slot++) {
        const msdos_entry *p = entry_at(data, slot - 1);
        const u64 start = (u64)entry_start(p) * ss;
        const u64 size = (u64)entry_size(p) * ss;
        if (!size)
            continue;
        if (is_extended(p->sys_ind)) {
            // A small stub stands for the extended partition itself.
            const u64 n = min<u64>(size, max<u64>(ss, 2));
            part_slot_put(state, slot, start, n);
            part_log(state, " <");
            // Receives the full size, not the stub's, because the bounds checks on logical
            // partitions need the real extent.
            parse_extended(state, start, size, disksig, ss);
            part_log(state, " >");
            continue;
        }
        part_slot_put(state, slot, start, size);
        set_info(state, slot, disksig, p->sys_ind);
        if (p->sys_ind == 0x54)
            part_log(state, "[DM]");
        if (p->sys_ind == 0x55)
            part_log(state, "[EZD]");
    }
    part_log(state, "\n");
    for (int slot = 1; slot <= 4; slot++) {
        const msdos_entry *p = entry_at(data, slot - 1);
        if (!entry_size(p))
            continue;
        for (const nested_label &l : msdos_nested_labels)
            if (l.id == p->sys_ind)
                l.parse(state, (u64)entry_start(p) * ss, (u64)entry_size(p) * ss, slot);
    }
    // Held until now because the loop above still reads the entries from it.
    part_sector_put(&h);
    return 1;
}
