// The GUID partition table: a protective MBR, a primary header at LBA 1
// with its entry array, and an alternate header (normally at the last LBA).
#include "check.h"
#include <morvu/byteorder.h>
#include <morvu/crc32.h>
#include <morvu/ctype.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>

// Fills the slots of a partition scan from a GUID partition table. gpt_table_parse gets a header
// and entry array from find_valid_gpt, which wants a protective MBR and then has header_check read
// and verify the header at LBA 1 and the alternate it names. header_check passes two allocations
// to its caller: find_valid_gpt frees the losing pair, gpt_table_parse the chosen one. LBAs on
// disk count logical blocks, while reads and slots count 512-byte sectors, so lba_factor converts.
// This flag, set by the boot option, skips the MBR test and permits a try at the last LBA.
constinit bool gpt_forced;

namespace {

// The on-disk header; every number is little-endian.
struct gpt_header {
    u8 signature[8];
    u32 revision;
    u32 header_size;
    // Covers header_size bytes and is computed with this field itself taken as zero.
    u32 header_crc32;
    u32 reserved1;
    u64 my_lba;
    u64 alternate_lba;
    u64 first_usable_lba;
    u64 last_usable_lba;
    u8 disk_guid[16];
    u64 partition_entry_lba;
    u32 num_partition_entries;
    u32 sizeof_partition_entry;
    u32 partition_entry_array_crc32;
} __attribute__((packed));
// The structs are laid straight over disk bytes, so these offsets pin the layout at build time; a
// shifted field would be read from the wrong place.
static_assert(offsetof(gpt_header, header_size) == 12 && offsetof(gpt_header, header_crc32) == 16 &&
              offsetof(gpt_header, my_lba) == 24 && offsetof(gpt_header, alternate_lba) == 32 &&
              offsetof(gpt_header, first_usable_lba) == 40 && offsetof(gpt_header, last_usable_lba) == 48 &&
              offsetof(gpt_header, disk_guid) == 56 && offsetof(gpt_header, partition_entry_lba) == 72 &&
              offsetof(gpt_header, num_partition_entries) == 80 && offsetof(gpt_header, sizeof_partition_entry) == 84 &&
              offsetof(gpt_header, partition_entry_array_crc32) == 88 && sizeof(gpt_header) == 92);

struct gpt_entry {
    // All zero marks the entry as unused.
    u8 type_guid[16];
    u8 unique_guid[16];
    u64 starting_lba;
    // Inclusive: a partition from 34 to 34 is one block long.
    u64 ending_lba;
    u64 attributes;
    u16 name[36];
} __attribute__((packed));
static_assert(offsetof(gpt_entry, unique_guid) == 16 && offsetof(gpt_entry, starting_lba) == 32 &&
              offsetof(gpt_entry, ending_lba) == 40 && offsetof(gpt_entry, attributes) == 48 &&
              offsetof(gpt_entry, name) == 56 && sizeof(gpt_entry) == 128);

constexpr u8 gpt_signature[8] = {0x45, 0x46, 0x49, 0x20, 0x50, 0x41, 0x52, 0x54};
// The entry count comes from the disk, so the allocation needs a bound: 4 MiB, or 32768 entries of
// 128 bytes.
constexpr u32 gpt_array_max = 4194304;
// A19D880F-05FC-4D3B-A006-743F0F84911E in its stored byte order.
constexpr u8 raid_guid[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                              0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// The seed of all ones and the final inversion give the CRC-32 form that GPT stores.
u32 gpt_crc(const void *p, size_t len) { return ~crc32_le(~0u, static_cast<const u8 *>(p), len); }

// Number of 512-byte sectors in a logical block: 8 for 4096-byte blocks. A block size under 512
// yields 1, so a multiplied LBA does not collapse to zero.
u64 lba_factor(const part_scan_state *state)
{
    const unsigned lbs = part_scan_block_size(state);
    return lbs / 512 ? lbs / 512 : 1;
}

// Last logical block, not last sector: 2097152 sectors with 4096-byte blocks are 262144 blocks, so
// the result is 262143. A disk smaller than one block gives 0 instead of wrapping.
u64 gpt_last_lba_of(const part_scan_state *state)
{
    const u64 bytes = part_scan_capacity(state) * 512;
    const unsigned lbs = part_scan_block_size(state);
    const u64 n = bytes / lbs;
    return n ? n - 1 : 0;
}

// Copies count bytes starting at a logical block, one 512-byte sector at a time, and returns the
// number copied. A failed sector read ends the loop early, so callers must compare the result with
// what they asked for.
size_t gpt_lba_read(part_scan_state *state, u64 lba, u8 *buf, size_t count)
{
    if (!buf || lba > gpt_last_lba_of(state))
        return 0;
    u64 n = lba * lba_factor(state);
    size_t total = 0;
    while (count) {
        part_sector h;
        const u8 *data = part_sector_read(state, n++, &h);
        if (!data)
            break;
        // The last piece may be short: 600 bytes take 512 from one sector and 88 from the next.
        const size_t copied = min<size_t>(count, 512);
        memcpy(buf, data, copied);
        part_sector_put(&h);
        buf += copied;
        total += copied;
        count -= copied;
    }
    return total;
}

// Reads the header at lba and its entry array, and accepts them only if each check passes. On
// success the caller owns both results and must release the header with kfree and the array with
// vfree. On failure both outputs stay null and nothing is left allocated.
bool header_check(part_scan_state *state, u64 lba, gpt_header **out, gpt_entry **ptes)
{
    *out = nullptr;
    *ptes = nullptr;
    const unsigned lbs = part_scan_block_size(state);
    auto *raw = static_cast<u8 *>(kzalloc(lbs, GFP_KERNEL));
    if (!raw)
        return false;
    auto *gpt = reinterpret_cast<gpt_header *>(raw);
    const u64 last = gpt_last_lba_of(state);
    // Declared before the first goto, because a jump to fail may not cross an initialised
    // variable; the braces around the CRC step serve the same end.
    u64 array_bytes;
    u8 *array = nullptr;
    if (gpt_lba_read(state, lba, raw, lbs) < lbs)
        goto fail;
    if (memcmp(gpt->signature, gpt_signature, 8))
        goto fail;
    {
        const u32 hsize = le32_to_cpu(gpt->header_size);
        // The lower bound keeps every declared field under the checksum; the upper one keeps
        // gpt_crc inside the one-block buffer.
        if (hsize < sizeof(gpt_header) || hsize > lbs)
            goto fail;
        const u32 stored = le32_to_cpu(gpt->header_crc32);
        gpt->header_crc32 = 0;
        const u32 crc = gpt_crc(raw, hsize);
        // Restores the stored value so that the caller sees the header as it is on disk.
        gpt->header_crc32 = cpu_to_le32(stored);
        if (crc != stored)
            goto fail;
    }
    // The CRC alone cannot tell where a header belongs: a primary header copied to another block
    // still has a good CRC but fails here.
    if (le64_to_cpu(gpt->my_lba) != lba)
        goto fail;
    if (le64_to_cpu(gpt->first_usable_lba) > last || le64_to_cpu(gpt->last_usable_lba) > last ||
        le64_to_cpu(gpt->last_usable_lba) < le64_to_cpu(gpt->first_usable_lba))
        goto fail;
    // The array is indexed as gpt_entry, so any other entry size would misplace every element
    // after the first.
    if (le32_to_cpu(gpt->sizeof_partition_entry) != sizeof(gpt_entry))
        goto fail;
    // In 64 bits: a count near 2^25 must not wrap to a small array.
    array_bytes = (u64)le32_to_cpu(gpt->num_partition_entries) * le32_to_cpu(gpt->sizeof_partition_entry);
    // The usual 128 entries of 128 bytes make 16384 bytes.
    if (!array_bytes || array_bytes > gpt_array_max)
        goto fail;
    array = static_cast<u8 *>(vzalloc((unsigned long)array_bytes));
    if (!array)
        goto fail;
    if (gpt_lba_read(state, le64_to_cpu(gpt->partition_entry_lba), array, (size_t)array_bytes) < array_bytes)
        goto fail;
    if (gpt_crc(array, (size_t)array_bytes) != le32_to_cpu(gpt->partition_entry_array_crc32))
        goto fail;
    *out = gpt;
    *ptes = reinterpret_cast<gpt_entry *>(array);
    return true;
// Reached with array still null when a check before the allocation fails.
fail:
    vfree(array);
    kfree(raw);
    return false;
}

bool entry_used(const gpt_entry *e, u64 last_lba)
{
    static constexpr u8 zero[16] = {};
    if (!memcmp(e->type_guid, zero, 16))
        return false;
    const u64 first = le64_to_cpu(e->starting_lba), end = le64_to_cpu(e->ending_lba);
    // An end below the start would wrap the length: the table never said that.
    return first <= last_lba && end <= last_lba && end >= first;
}

// True if sector 0 has the boot signature and one of its four records has type 0xee and starts at
// LBA 1, where the primary header lies.
bool protective_mbr(part_scan_state *state)
{
    part_sector h;
    const u8 *mbr = part_sector_read(state, 0, &h);
    if (!mbr)
        return false;
    bool found = false;
    if (get_unaligned_le16(mbr + 510) == 0xaa55)
        for (int i = 0; i < 4; i++) {
            const u8 *rec = mbr + 446 + 16 * i;
            if (rec[4] == 0xee && get_unaligned_le32(rec + 8) == 1)
                found = true;
        }
    part_sector_put(&h);
    return found;
}

// Only warns about differences between two headers that each passed header_check; the caller uses
// the primary whatever is found here.
void compare_gpts(const gpt_header *pgpt, const gpt_header *agpt, u64 last)
{
    int errors = 0;
    if (le64_to_cpu(pgpt->my_lba) != le64_to_cpu(agpt->alternate_lba)) {
        pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
        pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->my_lba), (long long)le64_to_cpu(agpt->alternate_lba));
        errors++;
    }
    if (le64_to_cpu(pgpt->alternate_lba) != le64_to_cpu(agpt->my_lba)) {
        pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
        pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->alternate_lba), (long long)le64_to_cpu(agpt->my_lba));
        errors++;
    }
    if (le64_to_cpu(pgpt->first_usable_lba) != le64_to_cpu(agpt->first_usable_lba)) {
        pr_warn("GPT:first_usable_lbas don't match.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->first_usable_lba),
                (long long)le64_to_cpu(agpt->first_usable_lba));
        errors++;
    }
    if (le64_to_cpu(pgpt->last_usable_lba) != le64_to_cpu(agpt->last_usable_lba)) {
        pr_warn("GPT:last_usable_lbas don't match.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->last_usable_lba),
                (long long)le64_to_cpu(agpt->last_usable_lba));
        errors++;
    }
    if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16)) {
        pr_warn("GPT:disk_guids don't match.\n");
        errors++;
    }
    // Equality holds in either byte order, so the raw values are compared and converted only for
    // printing.
    if (pgpt->num_partition_entries != agpt->num_partition_entries) {
        pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", le32_to_cpu(pgpt->num_partition_entries),
                le32_to_cpu(agpt->num_partition_entries));
        errors++;
    }
    if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
        pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
                le32_to_cpu(pgpt->sizeof_partition_entry), le32_to_cpu(agpt->sizeof_partition_entry));
        errors++;
    }
    if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
        pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
                le32_to_cpu(pgpt->partition_entry_array_crc32), le32_to_cpu(agpt->partition_entry_array_crc32));
        errors++;
    }
    // On a disk that has grown, both headers can agree with each other and still fail this and the
    // next test.
    if (le64_to_cpu(pgpt->alternate_lba) != last) {
        pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->alternate_lba), (long long)last);
        errors++;
    }
    if (le64_to_cpu(agpt->my_lba) != last) {
        pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(agpt->my_lba), (long long)last);
        errors++;
    }
    if (errors)
        pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// Chooses the header to use; false when neither is valid.
bool find_valid_gpt(part_scan_state *state, gpt_header **gpt, gpt_entry **ptes)
{
    *gpt = nullptr;
    *ptes = nullptr;
    if (!gpt_forced && !protective_mbr(state))
        return false;
    const u64 last = gpt_last_lba_of(state);
    gpt_header *pgpt = nullptr, *agpt = nullptr;
    gpt_entry *pptes = nullptr, *aptes = nullptr;
    const bool good_p = header_check(state, 1, &pgpt, &pptes);
    bool good_a = false;
    // The alternate is looked up through the primary, so without a good primary its position is
    // unknown and only the forced path below goes on searching.
    if (good_p)
        good_a = header_check(state, le64_to_cpu(pgpt->alternate_lba), &agpt, &aptes);
    if (!good_a && gpt_forced)
        good_a = header_check(state, last, &agpt, &aptes);
    if (good_p && good_a) {
        compare_gpts(pgpt, agpt, last);
    } else if (good_p) {
        pr_warn("Alternate GPT is invalid, using primary GPT.\n");
    } else if (good_a) {
        pr_warn("Primary GPT is invalid, using alternate GPT.\n");
    }
    // A good primary wins even when the alternate is good too. If the alternate failed,
    // header_check left agpt and aptes null.
    if (good_p) {
        *gpt = pgpt;
        *ptes = pptes;
        kfree(agpt);
        vfree(aptes);
        return true;
    }
    if (good_a) {
        *gpt = agpt;
        *ptes = aptes;
        return true;
    }
    return false;
}

} // namespace

// Returns 1 when a table was used and 0 when none was accepted.
int gpt_table_parse(part_scan_state *state)
{
    gpt_header *gpt;
    gpt_entry *ptes;
    if (!find_valid_gpt(state, &gpt, &ptes))
        return 0;
    const u64 last = gpt_last_lba_of(state);
    const u64 factor = lba_factor(state);
    const u32 entries = le32_to_cpu(gpt->num_partition_entries);
    // Slot numbers are entry index plus one, so the loop stops one early: with a limit of 256 the
    // last index is 254, in slot 255. Unused entries leave gaps and do not renumber later ones.
    for (u32 i = 0; i < entries && (int)i < state->limit - 1; i++) {
        const gpt_entry *e = &ptes[i];
        if (!entry_used(e, last))
            continue;
        const u64 start = le64_to_cpu(e->starting_lba) * factor;
        // The end is inclusive, hence the plus one: blocks 2048 to 4095 are 2048 blocks, or 16384
        // sectors with 4096-byte blocks.
        const u64 size = (le64_to_cpu(e->ending_lba) - le64_to_cpu(e->starting_lba) + 1) * factor;
        const int slot = (int)i + 1;
        part_slot_put(state, slot, start, size);
        part_slot &s = state->slots[slot];
        if (!memcmp(e->type_guid, raid_guid, 16))
            s.flags = add_part_flag_raid;
        snprintf(s.info.uuid, sizeof(s.info.uuid), "%pUl", e->unique_guid);
        unsigned n = 0;
        // Bounded by both the 36 stored units and the room in volname, keeping one byte for the
        // terminator. A zero unit does not end the loop; it is copied as a zero byte.
        for (; n < 36 && n < sizeof(s.info.volname) - 1; n++) {
            // Only the low byte of each 16-bit unit is kept, and a nonzero unprintable one becomes
            // an exclamation mark.
            const u8 c = (u8)(get_unaligned_le16(&e->name[n]) & 0xff);
            s.info.volname[n] = (c && !isprint(c)) ? '!' : (char)c;
        }
        s.info.volname[n] = 0;
        s.has_info = true;
    }
    vfree(ptes);
    kfree(gpt);
    part_log(state, "\n");
    return 1;
}

static int __init gpt_option(char *)
{
    gpt_forced = true;
    return 1;
}
boot_option("gpt", gpt_option);
