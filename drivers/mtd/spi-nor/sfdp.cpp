// Serial Flash Discoverable Parameters: the header, the basic flash
// parameter table, the sector map and the 4-byte address instruction table.
// Runs during the scan, before the MTD device exists; may sleep.
#include <morvu/mtd/spi-nor.h>
#include <morvu/byteorder.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Reads len bytes at addr with whatever opcode, dummy and width are set.
int read_loop(spi_nor_device *nor, u32 addr, size_t len, u8 *buf)
{
    // A chunk may return fewer bytes than asked, so the loop carries on from where it stopped. A
    // length of 0 succeeds without touching the bus.
    while (len) {
        const ssize_t got = spi_nor_read_chunk(nor, addr, len, buf);
        if (got < 0)
            return int(got);
        // No progress would loop for ever, and a count above len would make the unsigned
        // subtraction below wrap.
        if (got == 0 || size_t(got) > len)
            return -EIO;
        buf += got;
        addr += u32(got);
        len -= size_t(got);
    }
    return 0;
}

// The SFDP read command over a DMA-safe buffer: 3 address bytes, 8 dummy
// cycles, the protocol still 1-1-1.
int sfdp_read_into(spi_nor_device *nor, u32 addr, size_t len, u8 *buf)
{
    // The scan shares these three settings with ordinary reads, so they are saved here and put
    // back below whether or not the read succeeded.
    const u8 addr_width = nor->addr_width, opcode = nor->read_opcode, dummy = nor->read_dummy;
    nor->addr_width = 3;
    nor->read_opcode = sfdp_read_opcode;
    nor->read_dummy = 8;
    const int ret = read_loop(nor, addr, len, buf);
    nor->addr_width = addr_width;
    nor->read_opcode = opcode;
    nor->read_dummy = dummy;
    return ret;
}

// Reads a table of len bytes into a fresh buffer of at least alloc bytes
// (zeroed beyond len); the caller frees it.
u32 *sfdp_read_words(spi_nor_device *nor, u32 addr, size_t len, size_t alloc, int *err)
{
    // Zeroing matters when len is less than alloc: words the chip's table does not have then read
    // as 0.
    auto *words = static_cast<u32 *>(kzalloc(alloc, GFP_KERNEL));
    if (!words) {
        *err = -ENOMEM;
        return nullptr;
    }
    *err = sfdp_read_into(nor, addr, len, reinterpret_cast<u8 *>(words));
    if (*err) {
        kfree(words);
        return nullptr;
    }
    // Tables are little-endian on the wire. Converting the padding as well does no harm, since 0
    // is the same in either order.
    for (size_t i = 0; i < alloc / 4; i++)
        words[i] = le32_to_cpu(words[i]);
    return words;
}

// Both bounds are inclusive: field(w, 17, 18) shifts by 17 and masks with 3. The range must be
// narrower than 32 bits, or the mask's shift is undefined.
constexpr u32 field(u32 word, u32 lo, u32 hi) { return (word >> lo) & ((1u << (hi - lo + 1)) - 1); }

// Links one read capability to the bit that announces it and to the 16-bit half word with its
// opcode and timing. cap must be a single bit, because parse_bfpt turns it into an index.
struct bfpt_read_mode {
    u32 cap;
    u8 support_word, support_bit, setting_word, setting_shift;
    spi_nor_proto proto;
};

// Word numbers count from 1, as the standard does.
constexpr bfpt_read_mode bfpt_reads[] = {
    {spi_nor_cap_read_1_1_2, 1, 16, 4, 0, spi_nor_proto_1_1_2},
    {spi_nor_cap_read_1_2_2, 1, 20, 4, 16, spi_nor_proto_1_2_2},
    {spi_nor_cap_read_2_2_2, 5, 0, 6, 16, spi_nor_proto_2_2_2},
    {spi_nor_cap_read_1_1_4, 1, 22, 3, 16, spi_nor_proto_1_1_4},
    {spi_nor_cap_read_1_4_4, 1, 21, 3, 0, spi_nor_proto_1_4_4},
    {spi_nor_cap_read_4_4_4, 5, 4, 7, 16, spi_nor_proto_4_4_4},
};
static_assert(sizeof(bfpt_reads) / sizeof(bfpt_reads[0]) == 6);

// A mask naming kinds by their position before sorting, turned into one
// naming their sorted positions. Absent kinds name nothing.
u8 sorted_mask(const spi_nor_erase_layout &layout, u8 mask)
{
    // Say the table lists 4, 32 and 64 KiB and an absent fourth kind. Sorting puts the absent one
    // first, so mask 0x5 (4 and 64 KiB) becomes 0xA. The size test is needed because absent kinds
    // also have index 0 and would match bit 0.
    u8 out = 0;
    for (u32 j = 0; j < spi_nor_erase_kinds; j++) {
        const spi_nor_erase_kind &k = layout.kinds[j];
        if (k.size && (mask & (1u << k.index)))
            out |= u8(1u << j);
    }
    return out;
}

// The kind that stood at position i before sorting, or null when absent.
spi_nor_erase_kind *kind_by_index(spi_nor_erase_layout &layout, u32 i)
{
    // An absent kind's index is 0 as well, so size has to be checked before index.
    for (auto &k : layout.kinds)
        if (k.size && k.index == i)
            return &k;
    return nullptr;
}

// Turns the kind bits of each zone from table positions into sorted ones. Run it once for each new
// zone table: a second pass would take sorted positions for table positions.
void rewrite_zone_masks(spi_nor_erase_layout &layout)
{
    // There is no count; the walk ends at the zone flagged spi_nor_zone_last, so whoever builds a
    // table must set that flag.
    for (spi_nor_erase_zone *z = layout.zones;; z++) {
        z->offset = (z->offset & ~spi_nor_zone_kind_mask) | sorted_mask(layout, u8(z->offset & spi_nor_zone_kind_mask));
        if (z->offset & spi_nor_zone_last)
            break;
    }
}

void sort_kinds(spi_nor_erase_layout &layout)
{
    // Stable, so kinds of equal size keep the table's order.
    for (u32 i = 1; i < spi_nor_erase_kinds; i++) {
        // Copied by value, because the shifting below overwrites slot i.
        const spi_nor_erase_kind k = layout.kinds[i];
        u32 j = i;
        for (; j > 0 && layout.kinds[j - 1].size > k.size; j--)
            layout.kinds[j] = layout.kinds[j - 1];
        layout.kinds[j] = k;
    }
}

int parse_bfpt(spi_nor_device *nor, const sfdp_parameter_header *header, spi_nor_params *params)
{
    // Shorter than the first JESD216 table, so the words read without further checks below would
    // not be there.
    if (header->length < bfpt_dword_max_jesd216)
        return -EINVAL;
    // Reads no more than the words known here, so a longer table from a newer revision is cut. A
    // shorter one is padded with zeros by sfdp_read_words.
    const size_t len = header->length * 4u < bfpt_dword_max * 4 ? header->length * 4u : bfpt_dword_max * 4;
    int err;
    u32 *bfpt = sfdp_read_words(nor, sfdp_param_table_addr(*header), len, bfpt_dword_max * 4, &err);
    if (!bfpt)
        return err;
    auto word = [bfpt](u32 n) { return bfpt[n - 1]; };

    // Value 1 means that 3 or 4 bytes both work, and parsing starts with 3. The reserved value
    // leaves the width as it was.
    switch (field(word(1), 17, 18)) {
    case 0:
    case 1:
        nor->addr_width = 3;
        break;
    case 2:
        nor->addr_width = 4;
        break;
    default:
        break;
    }

    const u32 density = word(2);
    const u32 value = density & 0x7FFFFFFF;
    u64 bits;
    // With the top bit clear the field is the size in bits less one: 0x0FFFFFFF gives 2^28 bits,
    // 32 MiB. With it set the field is an exponent: 32 gives 2^32 bits, 512 MiB.
    if (density & 0x80000000) {
        // Shifting a 64-bit one by 64 or more is undefined.
        if (value > 63) {
            kfree(bfpt);
            return -EINVAL;
        }
        bits = 1ull << value;
    } else {
        bits = u64(value) + 1;
    }
    params->size = bits / 8;

    for (const auto &r : bfpt_reads) {
        // Each cap is one bit, so its bit number doubles as its slot in params->reads.
        const u32 index = __builtin_ctz(r.cap);
        if (word(r.support_word) & (1u << r.support_bit)) {
            // The high byte is the opcode, the low byte the timing: 0xEB44 is opcode 0xEB with 2
            // mode clocks and 4 wait states.
            const u32 half = (word(r.setting_word) >> r.setting_shift) & 0xFFFF;
            params->caps |= r.cap;
            params->reads[index] = {.num_mode_clocks = u8(field(half, 5, 7)),
                                    .num_wait_states = u8(field(half, 0, 4)),
                                    .opcode = u8(half >> 8),
                                    .proto = r.proto};
        } else {
            // The table overrules a capability that was set before parsing.
            params->caps &= ~r.cap;
        }
    }

    spi_nor_erase_layout &layout = params->erase_layout;
    memset(&layout, 0, sizeof(layout));
    u8 mask = 0;
    for (u32 i = 0; i < spi_nor_erase_kinds; i++) {
        // Four kinds sit in words 8 and 9, low half first, so i = 3 is the upper half of word 9. A
        // half of 0x200C means 2^12 bytes, 4 KiB, with opcode 0x20; a zero exponent marks an
        // absent kind.
        const u32 half = (word(8 + i / 2) >> (16 * (i % 2))) & 0xFFFF;
        const u32 shift = half & 0xFF;
        if (!shift)
            continue;
        // A kind of 4 GiB or more cannot exist on a 32-bit size.
        if (shift > 31) {
            kfree(bfpt);
            return -EINVAL;
        }
        layout.kinds[i] = {.size = 1u << shift, .size_shift = shift, .size_mask = (1u << shift) - 1,
                           .opcode = u8(half >> 8), .index = u8(i)};
        mask |= u8(1u << i);
    }
    // Until a sector map says otherwise, one zone covers the chip. Its offset is 0, so the field
    // holds just the kind mask and the last-zone flag.
    layout.uniform_zone = {.offset = mask | spi_nor_zone_last, .size = params->size};
    // This points into params itself, so a plain copy of the structure would still refer to the
    // original's zone.
    layout.zones = &layout.uniform_zone;
    // The mask built above uses table positions, so the zones can be rewritten only after the sort
    // has fixed the new ones. uniform_mask is then taken from the rewritten zone.
    sort_kinds(layout);
    rewrite_zone_masks(layout);
    layout.uniform_mask = u8(layout.uniform_zone.offset & spi_nor_zone_kind_mask);

    // Tables of the first revision end before words 11 and 15, so page size and quad enable keep
    // their earlier values.
    if (header->length > bfpt_dword_max_jesd216) {
        // The field is an exponent: 8 gives 256 bytes.
        params->page_size = 1u << field(word(11), 4, 7);
        switch (field(word(15), 20, 22)) {
        case 0:
            params->quad_enable = nullptr;
            break;
        case 1:
        case 4:
            nor->flags |= spi_nor_opt_has_16bit_sr | spi_nor_opt_no_read_cr;
            params->quad_enable = spi_nor_quad_enable_sr2_bit1;
            break;
        case 2:
            nor->flags &= ~spi_nor_opt_has_16bit_sr;
            params->quad_enable = spi_nor_quad_enable_sr1_bit6;
            break;
        case 3:
            nor->flags &= ~spi_nor_opt_has_16bit_sr;
            params->quad_enable = spi_nor_quad_enable_sr2_bit7;
            break;
        // Sets the same bit as cases 1 and 4, but without spi_nor_opt_no_read_cr.
        case 5:
            nor->flags |= spi_nor_opt_has_16bit_sr;
            params->quad_enable = spi_nor_quad_enable_sr2_bit1;
            break;
        default:
            break;
        }
    }

    err = 0;
    // Hooks run last so they can correct what was parsed, and before the table is freed because
    // they read it. The vendor's goes first, so the part's own hook has the final word; a vendor
    // error skips it.
    if (nor->vendor && nor->vendor->hooks && nor->vendor->hooks->post_bfpt)
        err = nor->vendor->hooks->post_bfpt(nor, header, bfpt, params);
    if (!err && nor->part && nor->part->hooks && nor->part->hooks->post_bfpt)
        err = nor->part->hooks->post_bfpt(nor, header, bfpt, params);
    kfree(bfpt);
    return err;
}

// One byte with a command descriptor's opcode, address length and dummy.
int read_map_selector(spi_nor_device *nor, u32 first, u32 addr, u8 *byte)
{
    // The dummy, width and opcode set here are not restored; parse_sector_map saves them before
    // its loop. Dummy 0xF and width code 3 mean keep the current setting.
    const u32 dummy = field(first, 16, 19);
    if (dummy != 0xF)
        nor->read_dummy = u8(dummy);
    switch (field(first, 22, 23)) {
    case 0:
        nor->addr_width = 0;
        break;
    case 1:
        nor->addr_width = 3;
        break;
    case 2:
        nor->addr_width = 4;
        break;
    default:
        break;
    }
    nor->read_opcode = u8(field(first, 8, 15));
    const ssize_t got = spi_nor_read_chunk(nor, addr, 1, byte);
    if (got < 0)
        return int(got);
    return got == 1 ? 0 : -EIO;
}

int parse_sector_map(spi_nor_device *nor, const sfdp_parameter_header *header, spi_nor_params *params)
{
    const u32 n = header->length;
    if (!n)
        return -EINVAL;
    int err;
    u32 *smpt = sfdp_read_words(nor, sfdp_param_table_addr(*header), n * 4, n * 4, &err);
    if (!smpt)
        return err;
    // The selector byte gets its own heap buffer, as the bus transfer may need DMA-safe memory,
    // which the stack is not.
    u8 *byte = static_cast<u8 *>(kmalloc(1, GFP_KERNEL));
    if (!byte) {
        kfree(smpt);
        return -ENOMEM;
    }

    const u8 addr_width = nor->addr_width, opcode = nor->read_opcode, dummy = nor->read_dummy;
    u8 map_id = 0;
    u32 i = 0;
    err = 0;
    // Bit 1 clear marks a command descriptor, which takes two words: the command and its address.
    // A map descriptor ends the loop.
    while (i < n && !(smpt[i] & 2)) {
        if (i + 1 >= n) {
            err = -EINVAL;
            break;
        }
        const u32 first = smpt[i];
        err = read_map_selector(nor, first, smpt[i + 1], byte);
        if (err)
            break;
        // Each selector read shifts in one bit, the first ending up highest: set, clear, set gives
        // map id 5.
        map_id = u8(map_id << 1 | ((*byte & field(first, 24, 31)) ? 1 : 0));
        i += 2;
        if (first & 1)
            break;
    }
    nor->addr_width = addr_width;
    nor->read_opcode = opcode;
    nor->read_dummy = dummy;
    kfree(byte);

    // The index stays wide: kept in a byte it could wrap onto itself and
    // never leave the table.
    u32 zones_n = 0;
    // Walks the map descriptors until one carries map_id. Bit 0 marks the last descriptor, so
    // reaching it without a match is an error.
    while (!err) {
        if (i >= n) {
            err = -EINVAL;
            break;
        }
        const u32 d = smpt[i];
        // The count is stored less one, so 0 means one zone and 255 means 256.
        zones_n = field(d, 16, 23) + 1;
        if ((d & 2) && field(d, 8, 15) == map_id)
            break;
        if (d & 1) {
            err = -EINVAL;
            break;
        }
        i += zones_n + 1;
    }
    // The zone words are i + 1 to i + zones_n, and the last must lie inside the table. With n = 6
    // and i = 4, one zone fits and two do not.
    if (!err && i + zones_n >= n)
        err = -EINVAL;
    if (err) {
        kfree(smpt);
        return err;
    }

    // Owned by the device, so this function never frees it, and the layout may go on pointing at
    // it after return.
    auto *zones = static_cast<spi_nor_erase_zone *>(devm_kzalloc(nor->dev, zones_n * sizeof(spi_nor_erase_zone), GFP_KERNEL));
    if (!zones) {
        kfree(smpt);
        return -ENOMEM;
    }
    spi_nor_erase_layout &layout = params->erase_layout;
    layout.zones = zones;
    u64 offset = 0;
    // all keeps the kinds that work in each zone, any those that work in at least one.
    u8 all = 0xF, any = 0;
    for (u32 z = 0; z < zones_n; z++) {
        const u32 w = smpt[i + 1 + z];
        // The top 24 bits count 256-byte units less one: 0x0000FF01 is 0xFF00 + 256, a 64 KiB zone
        // allowing kind 0.
        const u64 size = u64(w & 0xFFFFFF00) + 256;
        const u8 mask = u8(w & 0xF);
        u64 flags = mask;
        for (u32 k = 0; k < spi_nor_erase_kinds; k++) {
            const spi_nor_erase_kind *kind = (mask & (1u << k)) ? kind_by_index(layout, k) : nullptr;
            // The zone is not a whole multiple of this erase size, so one such erase does not
            // divide it evenly.
            if (kind && (size & kind->size_mask))
                flags |= spi_nor_zone_overlaid;
        }
        if (z == zones_n - 1)
            flags |= spi_nor_zone_last;
        // Zone sizes are multiples of 256, so the low byte of each offset is zero and leaves room
        // for the kind bits.
        zones[z] = {.offset = offset | flags, .size = size};
        offset += size;
        all &= mask;
        any |= mask;
    }
    kfree(smpt);

    const u8 old_uniform = layout.uniform_mask;
    layout.uniform_mask = sorted_mask(layout, all);
    if (!any) {
        layout.uniform_mask = old_uniform;
        return -EINVAL;
    }
    // A kind that no zone uses is marked absent by size 0. The array is not sorted again, so gaps
    // may now lie between larger kinds, and code walking it must check size.
    for (auto &k : layout.kinds)
        if (k.size && !(any & (1u << k.index)))
            k.size = 0;
    rewrite_zone_masks(layout);
    return 0;
}

struct bait_mode {
    u32 bit;
    u32 cap;
};

constexpr bait_mode bait_reads[] = {
    {0, spi_nor_cap_read},           {1, spi_nor_cap_read_fast},      {2, spi_nor_cap_read_1_1_2},
    {3, spi_nor_cap_read_1_2_2},     {4, spi_nor_cap_read_1_1_4},     {5, spi_nor_cap_read_1_4_4},
    {13, spi_nor_cap_read_1_1_1_dtr}, {14, spi_nor_cap_read_1_2_2_dtr}, {15, spi_nor_cap_read_1_4_4_dtr},
};

// Holds the opcode and protocol too, since parse_4bait writes whole program entries, while for
// reads it only converts opcodes that parse_bfpt already stored.
struct bait_program {
    u32 bit;
    u32 cap;
    u8 opcode;
    spi_nor_proto proto;
};

constexpr bait_program bait_programs[] = {
    {6, spi_nor_cap_pp, 0x12, spi_nor_proto_1_1_1},
    {7, spi_nor_cap_pp_1_1_4, 0x34, spi_nor_proto_1_1_4},
    {8, spi_nor_cap_pp_1_4_4, 0x3E, spi_nor_proto_1_4_4},
};

int parse_4bait(spi_nor_device *nor, const sfdp_parameter_header *header, spi_nor_params *params)
{
    // Two words are needed: the support bits and the four erase opcodes.
    if (header->major != 1 || header->length < 2)
        return -EINVAL;
    int err;
    u32 *w = sfdp_read_words(nor, sfdp_param_table_addr(*header), 8, 8, &err);
    if (!w)
        return err;
    const u32 support = w[0], erase_ops = w[1];
    kfree(w);

    u32 read_caps = 0, described = 0, program_caps = 0;
    for (const auto &r : bait_reads) {
        described |= r.cap;
        // A read mode must be announced by this table and already be in params->caps. The program
        // modes below need this table's word alone.
        if ((support & (1u << r.bit)) && (params->caps & r.cap))
            read_caps |= r.cap;
    }
    for (const auto &p : bait_programs) {
        described |= p.cap;
        if (support & (1u << p.bit))
            program_caps |= p.cap;
    }
    spi_nor_erase_layout &layout = params->erase_layout;
    // Bits 9 to 12 number the kinds as the basic table did, so they are translated to sorted
    // positions.
    const u8 erase_mask = sorted_mask(layout, u8(field(support, 9, 12)));
    // Switching to 4-byte opcodes needs a read, a program and an erase. If one is lacking, nothing
    // has been changed yet and the chip stays as parsed; this is not an error.
    if (!read_caps || !program_caps || !erase_mask)
        return 0;

    // Only capabilities this table can describe are replaced; others, such as 2-2-2 reads, stay.
    params->caps = (params->caps & ~described) | read_caps | program_caps;
    for (auto &r : params->reads)
        r.opcode = spi_nor_convert_3to4_read(r.opcode);
    for (const auto &p : bait_programs)
        if (program_caps & p.cap)
            params->programs[spi_nor_program_index(p.cap)] = {.opcode = p.opcode, .proto = p.proto};
    for (u32 j = 0; j < spi_nor_erase_kinds; j++) {
        spi_nor_erase_kind &k = layout.kinds[j];
        // Opcodes are stored one per byte by table position, hence k.index and not j: index 2
        // takes bits 16 to 23. Kinds without a 4-byte opcode are dropped, because the address
        // width is 4 from here on.
        if (erase_mask & (1u << j))
            k.opcode = u8(erase_ops >> (8 * k.index));
        else
            k.size = 0;
    }
    nor->addr_width = 4;
    nor->flags |= spi_nor_opt_4b_opcodes | spi_nor_opt_has_4bait;
    return 0;
}

} // namespace

int sfdp_read_bytes(spi_nor_device *nor, u32 addr, size_t len, void *buf)
{
    // Going through a heap buffer lets callers pass stack memory, as sfdp_parse does for its
    // header. On failure buf is left untouched.
    u8 *tmp = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    const int err = sfdp_read_into(nor, addr, len, tmp);
    if (!err)
        memcpy(buf, tmp, len);
    kfree(tmp);
    return err;
}

int sfdp_parse(spi_nor_device *nor, spi_nor_params *params)
{
    sfdp_header header;
    int err = sfdp_read_bytes(nor, 0, sizeof(header), &header);
    if (err)
        return err;
    if (le32_to_cpu(header.signature) != sfdp_signature || header.major != 1 ||
        sfdp_param_id(header.bfpt_header) != sfdp_bfpt_id || header.bfpt_header.major != 1)
        return -EINVAL;

    sfdp_parameter_header *extra = nullptr;
    const sfdp_parameter_header *bfpt = &header.bfpt_header;
    if (header.nph) {
        // nph counts the headers after the first one, which is already part of sfdp_header.
        const size_t len = header.nph * sizeof(sfdp_parameter_header);
        extra = static_cast<sfdp_parameter_header *>(kmalloc(len, GFP_KERNEL));
        if (!extra)
            return -ENOMEM;
        err = sfdp_read_bytes(nor, sizeof(header), len, extra);
        if (err) {
            kfree(extra);
            return err;
        }
        for (u32 i = 0; i < header.nph; i++) {
            const sfdp_parameter_header &h = extra[i];
            if (sfdp_param_id(h) != sfdp_bfpt_id || h.major != 1)
                continue;
            // The highest minor revision wins, then the longer table; on a full tie the earlier
            // header stays. bfpt may now point into extra, so extra must outlive parse_bfpt.
            if (h.minor > bfpt->minor || (h.minor == bfpt->minor && h.length > bfpt->length))
                bfpt = &h;
        }
    }

    // Must come before the optional tables: they look up the erase kinds and read capabilities it
    // fills in. Its failure fails the whole parse.
    err = parse_bfpt(nor, bfpt, params);
    if (err) {
        kfree(extra);
        return err;
    }

    for (u32 i = 0; i < header.nph; i++) {
        const sfdp_parameter_header &h = extra[i];
        const u16 id = sfdp_param_id(h);
        int ret;
        if (id == sfdp_sector_map_id)
            ret = parse_sector_map(nor, &h, params);
        else if (id == sfdp_4bait_id)
            ret = parse_4bait(nor, &h, params);
        else
            continue;
        // An optional table that fails only gets a warning, and the parse still returns 0.
        if (ret)
            dev_warn(nor->dev, "Failed to parse optional parameter table: %04x\n", id);
    }
    kfree(extra);
    return 0;
}
