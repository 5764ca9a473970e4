// The LEB properties tree: its geometry, the bit-packed on-flash form of
// its four node types, and the initial tree of a new file system.
#include "ubifs.h"
#include <morvu/crc16.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/bitops.h>

namespace {

// One-based position of the highest set bit, which is the number of bits needed to store x:
// fls32(7) is 3 and fls32(8) is 4. Zero is handled apart because __builtin_clz(0) is undefined.
int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

int div_up(int a, int b) { return (a + b - 1) / b; }

// The sum starts after the CRC field, so the field does not cover itself. Everything behind it
// must be final before this is called.
u16 lpt_crc(const void *buf, int size)
{
    return crc16(0xFFFF, static_cast<const u8 *>(buf) + UBIFS_LPT_CRC_BYTES, size - UBIFS_LPT_CRC_BYTES);
}

// Has to be the last step of packing a node, since a later change to the body would make the
// stored sum stale. It starts at bit 0 of the node, ahead of the type field.
void pack_crc(const ubifs_fs_info *c, void *buf, int size)
{
    u8 *addr = static_cast<u8 *>(buf);
    int pos = 0;
    ubifs_lpt_pack_bits(c, &addr, &pos, lpt_crc(buf, size), UBIFS_LPT_CRC_BITS);
}

// The node type at bit 0 of byte 2.
int check_type(const ubifs_fs_info *c, const u8 **addr, int *pos, int type)
{
    int node_type = static_cast<int>(ubifs_lpt_unpack_bits(c, addr, pos, UBIFS_LPT_TYPE_BITS));
    if (node_type != type) {
        ubifs_err(c, "invalid type (%d) in LPT node type %d", node_type, type);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// Uses its own cursor from the start of the node. The unpack functions call it after decoding the
// fields, so their output structure is already filled when it fails and must then be discarded.
int check_crc(const ubifs_fs_info *c, const void *buf, int size)
{
    const u8 *addr = static_cast<const u8 *>(buf);
    int pos = 0;
    u16 crc = static_cast<u16>(ubifs_lpt_unpack_bits(c, &addr, &pos, UBIFS_LPT_CRC_BITS));
    u16 calc = lpt_crc(buf, size);
    if (crc != calc) {
        ubifs_err(c, "invalid crc in LPT node: crc %hx calc %hx", crc, calc);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// Row and column give an nnode's number: 1, then the row's lowest base-4
// digits of the column, lowest first.
int calc_nnode_num(int row, int col)
{
    int num = 1;
    while (row--) {
        num <<= UBIFS_LPT_FANOUT_SHIFT;
        num |= col & (UBIFS_LPT_FANOUT - 1);
        col >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    return num;
}

// Writes of the initial tree: nodes are packed into one LEB buffer, which
// is closed (padded and written atomically) when the next node would not fit.
struct lpt_writer {
    ubifs_fs_info *c;
    u8 *buf;
    int lnum;
    int len;

    // Records the LEB's space before moving on: with 5000 bytes used and a 2048-byte I/O unit,
    // alen is 6144, so 1144 bytes are padding and count as dirty, and the rest of the LEB is free.
    // It needs c->ltab to be set. The buffer is not cleared for the next LEB, because packing
    // stores over old bytes.
    int close()
    {
        int alen = ALIGN(len, c->min_io_size);
        c->ltab[lnum - c->lpt_first].free = c->leb_size - alen;
        c->ltab[lnum - c->lpt_first].dirty = alen - len;
        memset(buf + len, 0xFF, alen - len);
        int err = ubifs_change_leb(c, lnum, buf, alen);
        lnum++;
        len = 0;
        return err;
    }

    // Call before packing each node; lnum and len may change here, so a node's position must be
    // read after the call. An exact fit stays in the current LEB. The size must not exceed a LEB,
    // as it is not compared again after the switch to an empty one.
    int room_for(int size)
    {
        if (len + size <= c->leb_size)
            return 0;
        int err = close();
        if (err)
            return err;
        // The LEB number has moved past the area reserved for the tree, so the calculated geometry
        // was too small for what is being written.
        return lnum > c->lpt_last ? -EINVAL : 0;
    }
};

} // namespace

// Appends a field, low bits first, and advances the cursor. Packing 0xAB in 8 bits at pos 4 shifts
// it to 0xAB0: 0xB0 is ORed into the current byte, 0x0A starts the next, and the cursor ends one
// byte further, again at pos 4.
void ubifs_lpt_pack_bits(const ubifs_fs_info *c, u8 **addr, int *pos, u32 val, int nrbits)
{
    ubifs_fs_info *cc = const_cast<ubifs_fs_info *>(c);
    ubifs_assert(cc, nrbits > 0 && nrbits <= 32);
    ubifs_assert(cc, *pos >= 0 && *pos < 8);
    // A value too wide for its field would spill into the bits of the next one. The 32-bit case is
    // tested first because shifting a u32 by 32 is undefined.
    ubifs_assert(cc, nrbits == 32 || (val >> nrbits) == 0);
    u8 *p = *addr;
    int b = *pos, total = b + nrbits;
    // Up to 7 bits of offset plus 32 bits of value need 39 bits, hence the 64-bit type.
    u64 v = static_cast<u64>(val) << b;
    // A byte begun earlier is ORed into; a byte begun here is stored.
    if (b)
        p[0] |= static_cast<u8>(v);
    else
        p[0] = static_cast<u8>(v);
    // The bound is strict so that a field ending exactly on a byte boundary does not touch the
    // following byte, which may lie beyond the node.
    for (int shift = 8; shift < total; shift += 8)
        p[shift / 8] = static_cast<u8>(v >> shift);
    *addr = p + total / 8;
    *pos = total & 7;
}

// The inverse of ubifs_lpt_pack_bits(): the widths must be requested in the same order as they
// were packed, since nothing in the data marks field borders.
u32 ubifs_lpt_unpack_bits(const ubifs_fs_info *c, const u8 **addr, int *pos, int nrbits)
{
    ubifs_fs_info *cc = const_cast<ubifs_fs_info *>(c);
    ubifs_assert(cc, nrbits > 0 && nrbits <= 32);
    ubifs_assert(cc, *pos >= 0 && *pos < 8);
    const u8 *p = *addr;
    int b = *pos, total = b + nrbits;
    u64 v = 0;
    // Reads just the bytes the field touches, up to five, so the last field of a node does not
    // read past its end.
    for (int i = 0; i < (total + 7) / 8; i++)
        v |= static_cast<u64>(p[i]) << (8 * i);
    v >>= b;
    // Drops bits of the following field. For 32 bits no mask is needed, as the cast on return cuts
    // them off.
    if (nrbits < 32)
        v &= (1ULL << nrbits) - 1;
    *addr = p + total / 8;
    *pos = total & 7;
    return static_cast<u32>(v);
}

// Derives the tree's shape, field widths and node sizes from the LEB counts, leb_size,
// min_io_size, lsave_cnt and big_lpt. These must be set first, and the function must be run again
// whenever one of them changes, because packing and unpacking take their widths from here.
void ubifs_lpt_geometry_calc(ubifs_fs_info *c)
{
    // The height allows for the main area at the largest volume size, so growing the volume needs
    // no extra level. For 100 main LEBs there are 25 pnodes, and m runs 4, 16, 64, giving height
    // 3.
    int n = c->main_lebs + c->max_leb_cnt - c->leb_cnt;
    int max_pnode_cnt = div_up(n, UBIFS_LPT_FANOUT);
    c->lpt_hght = 1;
    for (int m = UBIFS_LPT_FANOUT; m < max_pnode_cnt; m <<= UBIFS_LPT_FANOUT_SHIFT)
        c->lpt_hght++;

    // The node counts, unlike the height, use the current main area. 25 pnodes need 7 + 2 + 1 = 10
    // nnodes. The loop runs for the full height, so upper levels with a single nnode are counted
    // too.
    c->pnode_cnt = div_up(c->main_lebs, UBIFS_LPT_FANOUT);
    n = div_up(c->pnode_cnt, UBIFS_LPT_FANOUT);
    c->nnode_cnt = n;
    for (int i = 1; i < c->lpt_hght; i++) {
        n = div_up(n, UBIFS_LPT_FANOUT);
        c->nnode_cnt += n;
    }

    // Pnodes store space in units of 8 bytes, and a completely free LEB must be representable. For
    // 131072 bytes that is 18 - 3 = 15 bits, enough for 131072 / 8 = 16384.
    c->space_bits = fls32(c->leb_size) - 3;
    // Taken from lpt_lebs and not from lpt_lebs - 1, because the value lpt_lebs itself is used to
    // mark a branch that was never written.
    c->lpt_lnum_bits = fls32(c->lpt_lebs);
    c->lpt_offs_bits = fls32(c->leb_size - 1);
    // The ltab keeps exact byte counts from 0 to leb_size inclusive, since node sizes and padding
    // need not be multiples of 8.
    c->lpt_spc_bits = fls32(c->leb_size);
    c->pcnt_bits = fls32(div_up(c->max_leb_cnt, UBIFS_LPT_FANOUT) - 1);
    c->lnum_bits = fls32(c->max_leb_cnt - 1);

    // Node numbers are stored only in the big model; in the small one they are worked out from the
    // position in the tree. Adding 7 before dividing by 8 rounds each size up to whole bytes.
    int h = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + (c->big_lpt ? c->pcnt_bits : 0);
    c->pnode_sz = (h + UBIFS_LPT_FANOUT * (2 * c->space_bits + 1) + 7) / 8;
    c->nnode_sz = (h + UBIFS_LPT_FANOUT * (c->lpt_lnum_bits + c->lpt_offs_bits) + 7) / 8;
    c->ltab_sz = (UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + 2 * c->lpt_spc_bits * c->lpt_lebs + 7) / 8;
    c->lsave_sz = (UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + c->lnum_bits * c->lsave_cnt + 7) / 8;

    // Widened before multiplying, so that a large tree does not overflow an int.
    c->lpt_sz = static_cast<long long>(c->pnode_cnt) * c->pnode_sz +
                static_cast<long long>(c->nnode_cnt) * c->nnode_sz + c->ltab_sz;
    if (c->big_lpt)
        c->lpt_sz += c->lsave_sz;

    // Each LEB may waste up to one node at its end.
    long long w = max(c->pnode_sz, c->nnode_sz);
    // Walks through the LEBs, adding one node of waste for each. With 4096-byte LEBs, a 512-byte
    // I/O unit, lpt_sz 10000 and w 100, sz goes 10100, 6104, 2108 and total becomes 300. Padding
    // 2108 to 2560 adds 452, so lpt_sz ends as 10752. The loop ends only if a node is smaller than
    // a LEB.
    long long sz = c->lpt_sz + w, total = w;
    while (sz > c->leb_size) {
        sz += w - c->leb_size;
        total += w;
    }
    c->lpt_sz += total + ALIGN(sz, static_cast<long long>(c->min_io_size)) - sz;
}

// For an existing file system, where lpt_lebs is given and has to suffice. Creation works the
// other way round and chooses lpt_lebs to suit the tree.
int ubifs_lpt_geometry_check(ubifs_fs_info *c)
{
    ubifs_lpt_geometry_calc(c);
    // The area must hold at least twice the tree's size, rounded up to whole LEBs.
    // ubifs_lpt_create_default() reserves four times the size.
    long long lebs_needed = (2 * c->lpt_sz + c->leb_size - 1) / c->leb_size;
    if (lebs_needed > c->lpt_lebs) {
        ubifs_err(c, "too few LPT LEBs");
        return -EINVAL;
    }
    if (c->ltab_sz > c->leb_size) {
        ubifs_err(c, "LPT ltab too big");
        return -EINVAL;
    }
    c->lpt_free_check_pending = c->big_lpt;
    return 0;
}

// The order of fields here must match ubifs_lpt_unpack_pnode(). The buffer needs pnode_sz bytes.
// Of the flags, just the index bit goes to flash; the category is worked out again on reading.
void ubifs_lpt_pack_pnode(const ubifs_fs_info *c, void *buf, const ubifs_lpt_pnode *pnode)
{
    u8 *addr = static_cast<u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    ubifs_lpt_pack_bits(c, &addr, &pos, UBIFS_LPT_PNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        ubifs_lpt_pack_bits(c, &addr, &pos, pnode->num, c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        // The shift drops the low three bits, so free and dirty must be multiples of 8 to survive
        // a round trip.
        ubifs_lpt_pack_bits(c, &addr, &pos, pnode->lprops[i].free >> 3, c->space_bits);
        ubifs_lpt_pack_bits(c, &addr, &pos, pnode->lprops[i].dirty >> 3, c->space_bits);
        ubifs_lpt_pack_bits(c, &addr, &pos, (pnode->lprops[i].flags & LPROPS_INDEX) ? 1 : 0, 1);
    }
    pack_crc(c, buf, c->pnode_sz);
}

// Writes each child's position with its LEB number relative to lpt_first, which keeps the field
// narrow. The loaded child pointers, level and parent link exist in memory only.
void ubifs_lpt_pack_nnode(const ubifs_fs_info *c, void *buf, const ubifs_lpt_nnode *nnode)
{
    u8 *addr = static_cast<u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    ubifs_lpt_pack_bits(c, &addr, &pos, UBIFS_LPT_NNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        ubifs_lpt_pack_bits(c, &addr, &pos, nnode->num, c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = nnode->nbranch[i].lnum;
        // A never-written child is stored as one past the last LPT LEB.
        u32 rel = lnum ? lnum - c->lpt_first : c->lpt_lebs;
        ubifs_lpt_pack_bits(c, &addr, &pos, rel, c->lpt_lnum_bits);
        ubifs_lpt_pack_bits(c, &addr, &pos, nnode->nbranch[i].offs, c->lpt_offs_bits);
    }
    pack_crc(c, buf, c->nnode_sz);
}

// Stores free and dirty alone; tgc and cmt are not written. The table also describes the LEB it is
// itself written to, so that entry must already account for this node.
void ubifs_lpt_pack_ltab(const ubifs_fs_info *c, void *buf, const ubifs_ltab_entry *ltab)
{
    u8 *addr = static_cast<u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    ubifs_lpt_pack_bits(c, &addr, &pos, UBIFS_LPT_LTAB, UBIFS_LPT_TYPE_BITS);
    for (int i = 0; i < c->lpt_lebs; i++) {
        ubifs_lpt_pack_bits(c, &addr, &pos, ltab[i].free, c->lpt_spc_bits);
        ubifs_lpt_pack_bits(c, &addr, &pos, ltab[i].dirty, c->lpt_spc_bits);
    }
    pack_crc(c, buf, c->ltab_sz);
}

// Writes exactly lsave_cnt entries, so the caller must fill the whole array, even when it has
// fewer LEBs to name.
void ubifs_lpt_pack_lsave(const ubifs_fs_info *c, void *buf, const int *lsave)
{
    u8 *addr = static_cast<u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    ubifs_lpt_pack_bits(c, &addr, &pos, UBIFS_LPT_LSAVE, UBIFS_LPT_TYPE_BITS);
    for (int i = 0; i < c->lsave_cnt; i++)
        ubifs_lpt_pack_bits(c, &addr, &pos, lsave[i], c->lnum_bits);
    pack_crc(c, buf, c->lsave_sz);
}

// Decodes in three steps: type, fields, then CRC. Link fields and slot LEB numbers are not set
// here; read_pnode_into() adds them.
int ubifs_lpt_unpack_pnode(const ubifs_fs_info *c, const void *buf, ubifs_lpt_pnode *pnode)
{
    const u8 *addr = static_cast<const u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_type(c, &addr, &pos, UBIFS_LPT_PNODE);
    if (err)
        return err;
    if (c->big_lpt)
        pnode->num = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->pcnt_bits));
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        ubifs_leb_props *lprops = &pnode->lprops[i];
        lprops->free = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->space_bits)) << 3;
        lprops->dirty = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->space_bits)) << 3;
        lprops->flags = ubifs_lpt_unpack_bits(c, &addr, &pos, 1) ? LPROPS_INDEX : 0;
        // Has to follow the three reads above, because the category is computed from the slot just
        // decoded and is not stored on flash.
        lprops->flags |= ubifs_lprops_categorize(c, lprops);
    }
    return check_crc(c, buf, c->pnode_sz);
}

int ubifs_lpt_unpack_nnode(const ubifs_fs_info *c, const void *buf, ubifs_lpt_nnode *nnode)
{
    const u8 *addr = static_cast<const u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_type(c, &addr, &pos, UBIFS_LPT_NNODE);
    if (err)
        return err;
    if (c->big_lpt)
        nnode->num = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->pcnt_bits));
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->lpt_lnum_bits)) + c->lpt_first;
        // Turns the mark back into 0. With lpt_first 7 and lpt_lebs 4, LEB 9 is stored as 2, while
        // a missing child is stored as 4 and decodes to 11, one past lpt_last.
        nnode->nbranch[i].lnum = lnum == c->lpt_last + 1 ? 0 : lnum;
        nnode->nbranch[i].offs = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->lpt_offs_bits));
    }
    return check_crc(c, buf, c->nnode_sz);
}

// Fills the table entry by entry and checks the CRC at the end, so after an error the table may be
// partly overwritten and must not be used.
int ubifs_lpt_unpack_ltab(const ubifs_fs_info *c, const void *buf, ubifs_ltab_entry *ltab)
{
    const u8 *addr = static_cast<const u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_type(c, &addr, &pos, UBIFS_LPT_LTAB);
    if (err)
        return err;
    for (int i = 0; i < c->lpt_lebs; i++) {
        int free = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->lpt_spc_bits));
        int dirty = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->lpt_spc_bits));
        // The field can hold values above leb_size, and two values that are each in range can
        // still add up to more than one LEB.
        if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size || free + dirty > c->leb_size)
            return -EINVAL;
        ltab[i].free = free;
        ltab[i].dirty = dirty;
        ltab[i].tgc = 0;
        ltab[i].cmt = 0;
    }
    return check_crc(c, buf, c->ltab_sz);
}

// Needs main_first and the volume limits to be set beforehand. An entry past the current volume
// but within the largest one is accepted, so callers have to compare with leb_cnt before using it.
int ubifs_lpt_unpack_lsave(const ubifs_fs_info *c, const void *buf, int *lsave)
{
    const u8 *addr = static_cast<const u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_type(c, &addr, &pos, UBIFS_LPT_LSAVE);
    if (err)
        return err;
    for (int i = 0; i < c->lsave_cnt; i++) {
        // mkfs.ubifs saves LEB numbers up to the largest volume, not the
        // current one; the set-up skips those past leb_cnt.
        int lnum = static_cast<int>(ubifs_lpt_unpack_bits(c, &addr, &pos, c->lnum_bits));
        if (lnum < c->main_first || lnum >= max(c->leb_cnt, c->max_leb_cnt))
            return -EINVAL;
        lsave[i] = lnum;
    }
    return check_crc(c, buf, c->lsave_sz);
}

// On entry *main_lebs counts the LEBs shared by the LPT and main areas; on success it is split
// between *main_lebs and *lpt_lebs. Sizes are settled first, then pnodes, nnodes, lsave and ltab
// are written in that order, because each nnode needs the positions of its children and the ltab
// needs the space figures of all earlier LEBs. The positions of root, lsave, ltab and the next
// write are left in c.
int ubifs_lpt_create_default(ubifs_fs_info *c, int *main_lebs, int lpt_first, int *lpt_lebs, int *big_lpt)
{
    int total = *main_lebs, err = 0;
    c->lpt_lebs = 2;
    c->main_lebs = total - c->lpt_lebs;
    if (c->main_lebs <= 0)
        return -EINVAL;
    c->big_lpt = 0;
    ubifs_lpt_geometry_calc(c);
    // The small model is kept only if the whole tree fits one LEB. The big one adds node numbers
    // and the lsave node, so all sizes must be calculated again.
    if (c->lpt_sz > c->leb_size) {
        c->big_lpt = 1;
        ubifs_lpt_geometry_calc(c);
    }
    // Taking LEBs for the tree shrinks the main area and lengthens the ltab, so the sizes are
    // recalculated until the reservation suffices. With 131072-byte LEBs and lpt_sz 100000, needed
    // is 4, which replaces the initial 2. The pass limit guarantees an end.
    for (int i = 0;; i++) {
        int needed = static_cast<int>((4 * c->lpt_sz + c->leb_size - 1) / c->leb_size);
        if (needed <= c->lpt_lebs)
            break;
        if (i == 63)
            return -EINVAL;
        c->lpt_lebs = needed;
        c->main_lebs = total - needed;
        if (c->main_lebs <= 0)
            return -EINVAL;
        ubifs_lpt_geometry_calc(c);
    }
    if (c->ltab_sz > c->leb_size) {
        ubifs_err(c, "LPT ltab too big");
        return -EINVAL;
    }
    *main_lebs = c->main_lebs;
    *lpt_lebs = c->lpt_lebs;
    *big_lpt = c->big_lpt;

    c->lpt_first = lpt_first;
    c->lpt_last = lpt_first + c->lpt_lebs - 1;
    // The main area takes the last LEBs of the volume.
    c->main_first = c->leb_cnt - c->main_lebs;

    // c->ltab is borrowed for the duration of this function and set to null at the end, so a table
    // already there would be lost.
    ubifs_assert(c, !c->ltab);
    int *lsave = static_cast<int *>(kmalloc(sizeof(int) * c->lsave_cnt, GFP_KERNEL));
    auto *pnode = static_cast<ubifs_lpt_pnode *>(kzalloc(sizeof(ubifs_lpt_pnode), GFP_KERNEL));
    auto *nnode = static_cast<ubifs_lpt_nnode *>(kzalloc(sizeof(ubifs_lpt_nnode), GFP_KERNEL));
    u8 *buf = static_cast<u8 *>(kvzalloc(c->leb_size, GFP_KERNEL));
    auto *ltab = static_cast<ubifs_ltab_entry *>(kvzalloc(sizeof(ubifs_ltab_entry) * c->lpt_lebs, GFP_KERNEL));
    lpt_writer w = {c, buf, lpt_first, 0};
    int node_sz, bcnt, cnt, row, i, blnum, boffs, bsz;
    if (!lsave || !pnode || !nnode || !buf || !ltab) {
        err = -ENOMEM;
        goto out;
    }
    // LEBs the writer does not reach keep this entry and are recorded as wholly free.
    for (i = 0; i < c->lpt_lebs; i++)
        ltab[i] = {c->leb_size, 0, 0, 0};
    // lpt_writer::close() records space through c->ltab, so this must come before the first
    // room_for().
    c->ltab = ltab;

    // The first pnode: the root index LEB, the root inode LEB, two empty.
    {
        // The LEB holds one index node with a single branch. Its length is rounded up to 8 and
        // then to the I/O unit; the difference is dirty and the remainder of the LEB is free.
        int s = ALIGN(+UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len + c->hash_len, 8);
        int a = ALIGN(s, c->min_io_size);
        pnode->lprops[0] = {};
        pnode->lprops[0].free = c->leb_size - a;
        pnode->lprops[0].dirty = a - s;
        pnode->lprops[0].flags = LPROPS_INDEX;
        // With a 2048-byte unit, a node of 160 bytes would leave 1888 dirty bytes.
        int b = ALIGN(+UBIFS_INO_NODE_SZ, c->min_io_size);
        pnode->lprops[1] = {};
        pnode->lprops[1].free = c->leb_size - b;
        pnode->lprops[1].dirty = b - UBIFS_INO_NODE_SZ;
        for (i = 2; i < UBIFS_LPT_FANOUT; i++) {
            pnode->lprops[i] = {};
            pnode->lprops[i].free = c->leb_size;
        }
    }
    node_sz = c->pnode_sz;
    for (i = 0; i < c->pnode_cnt; i++) {
        err = w.room_for(node_sz);
        if (err)
            goto out;
        pnode->num = i;
        ubifs_lpt_pack_pnode(c, buf + w.len, pnode);
        w.len += node_sz;
        // The two LEBs in use belong to the first pnode alone. Copying the empty slot 2 over them
        // makes the same structure serve for all later pnodes, where just the number changes.
        if (i == 0)
            for (int j = 0; j < 2; j++)
                pnode->lprops[j] = pnode->lprops[2];
    }

    // Nnodes level by level upward; their branches follow the level below
    // in write order.
    row = 0;
    // Finds the row of the lowest nnodes, counted from the root at 0. For 25 pnodes i passes 4 and
    // 16, so row is 2; it drops by one for each level written.
    for (i = UBIFS_LPT_FANOUT; c->pnode_cnt > i; i <<= UBIFS_LPT_FANOUT_SHIFT)
        row++;
    // blnum and boffs retrace where the children were put, starting from the first pnode. This
    // works only while the step to the next LEB follows the same rule as lpt_writer::room_for().
    // bcnt is the number of children not yet given a parent.
    bcnt = c->pnode_cnt;
    bsz = c->pnode_sz;
    blnum = lpt_first;
    boffs = 0;
    for (;;) {
        // 25 children give 7 nnodes, then 2, then 1. The last of the 7 has one real branch, and
        // its other three are set to zero.
        cnt = div_up(bcnt, UBIFS_LPT_FANOUT);
        for (i = 0; i < cnt; i++) {
            err = w.room_for(c->nnode_sz);
            if (err)
                goto out;
            // A level with a single nnode is the root. Its position is taken after room_for(),
            // which may have moved on to a new LEB.
            if (cnt == 1) {
                c->lpt_lnum = w.lnum;
                c->lpt_offs = w.len;
            }
            for (int j = 0; j < UBIFS_LPT_FANOUT; j++) {
                if (bcnt) {
                    if (boffs + bsz > c->leb_size) {
                        blnum++;
                        boffs = 0;
                    }
                    nnode->nbranch[j].lnum = blnum;
                    nnode->nbranch[j].offs = boffs;
                    boffs += bsz;
                    bcnt--;
                } else {
                    nnode->nbranch[j].lnum = 0;
                    nnode->nbranch[j].offs = 0;
                }
            }
            nnode->num = calc_nnode_num(row, i);
            ubifs_lpt_pack_nnode(c, buf + w.len, nnode);
            w.len += c->nnode_sz;
        }
        if (cnt == 1)
            break;
        // The nnodes just written become the children. blnum and boffs are not reset, since these
        // nnodes directly follow the previous level in write order.
        bcnt = cnt;
        bsz = c->nnode_sz;
        row--;
    }

    if (c->big_lpt) {
        err = w.room_for(c->lsave_sz);
        if (err)
            goto out;
        c->lsave_lnum = w.lnum;
        c->lsave_offs = w.len;
        for (i = 0; i < c->lsave_cnt && i < c->main_lebs; i++)
            lsave[i] = c->main_first + i;
        // Spare entries repeat the first main LEB, because ubifs_lpt_unpack_lsave() rejects
        // numbers below main_first.
        for (; i < c->lsave_cnt; i++)
            lsave[i] = c->main_first;
        ubifs_lpt_pack_lsave(c, buf + w.len, lsave);
        w.len += c->lsave_sz;
    }

    err = w.room_for(c->ltab_sz);
    if (err)
        goto out;
    c->ltab_lnum = w.lnum;
    c->ltab_offs = w.len;
    {
        // This LEB is not closed through the writer: its own entry has to be in the table before
        // the table is packed, whereas close() would fill it in afterwards. The end of the node is
        // therefore calculated first, and padding is counted as dirty as in close().
        int e = w.len + c->ltab_sz, a = ALIGN(e, c->min_io_size);
        ltab[w.lnum - lpt_first].free = c->leb_size - a;
        ltab[w.lnum - lpt_first].dirty = a - e;
        ubifs_lpt_pack_ltab(c, buf + w.len, ltab);
        w.len = e;
        memset(buf + e, 0xFF, a - e);
        err = ubifs_change_leb(c, w.lnum, buf, a);
        if (err)
            goto out;
        // Later LPT writes continue behind the padding, at an offset aligned to the I/O unit.
        c->nhead_lnum = w.lnum;
        c->nhead_offs = a;
    }

out:
    // The table belongs to this function, so the pointer is cleared on success as well as failure.
    // ubifs_lpt_setup() later loads one from flash.
    c->ltab = nullptr;
    kvfree(ltab);
    kvfree(buf);
    kfree(nnode);
    kfree(pnode);
    kfree(lsave);
    return err;
}

namespace {

// Puts the child's digit above the parent's digits. For parent 5 one level below the root and iip
// 2, shft is 2; 5 loses its leading 1 and becomes 1, and (4 + 2) << 2 = 24 is ORed in, giving 25.
int nnode_num_from_parent(const ubifs_fs_info *c, const ubifs_lpt_nnode *parent, int iip)
{
    if (!parent)
        return 1;
    int shft = (c->lpt_hght - parent->level) * UBIFS_LPT_FANOUT_SHIFT;
    int num = parent->num ^ (1 << shft);
    return num | ((UBIFS_LPT_FANOUT + iip) << shft);
}

// The parent's base-4 digits below its leading 1 in reverse, then iip.
int pnode_num_from_parent(const ubifs_fs_info *c, const ubifs_lpt_nnode *parent, int iip)
{
    int pnum = parent->num, num = 0;
    for (int i = 0; i < c->lpt_hght - 1; i++) {
        num = (num << UBIFS_LPT_FANOUT_SHIFT) | (pnum & (UBIFS_LPT_FANOUT - 1));
        pnum >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    return (num << UBIFS_LPT_FANOUT_SHIFT) | iip;
}

// Checks what a matching CRC cannot show: that the node belongs at this place in the tree and that
// its branches point into the LPT area. The number is compared only in the big model, where it was
// stored.
int validate_nnode(const ubifs_fs_info *c, const ubifs_lpt_nnode *nnode, const ubifs_lpt_nnode *parent, int iip)
{
    if (c->big_lpt && nnode->num != nnode_num_from_parent(c, parent, iip))
        return -EINVAL;
    int lvl = parent ? parent->level - 1 : c->lpt_hght;
    if (lvl < 1)
        return -EINVAL;
    // The children of a level 1 nnode are pnodes, those of higher ones are nnodes. The bound keeps
    // the whole child inside its LEB.
    int max_offs = c->leb_size - (lvl == 1 ? c->pnode_sz : c->nnode_sz);
    for (const auto &br : nnode->nbranch) {
        // LEB 0 means the child was never written, and such a branch must have offset 0 too.
        if (br.lnum == 0) {
            if (br.offs)
                return -EINVAL;
            continue;
        }
        if (br.lnum < c->lpt_first || br.lnum > c->lpt_last || br.offs < 0 || br.offs > max_offs)
            return -EINVAL;
    }
    return 0;
}

// Free space is counted in whole I/O units from the end of a LEB, while dirty space needs only
// 8-byte alignment. Together they may not exceed the LEB.
int validate_pnode(const ubifs_fs_info *c, const ubifs_lpt_pnode *pnode, const ubifs_lpt_nnode *parent, int iip)
{
    if (c->big_lpt && pnode->num != pnode_num_from_parent(c, parent, iip))
        return -EINVAL;
    for (const auto &lp : pnode->lprops) {
        if (lp.free < 0 || lp.free > c->leb_size || lp.free % c->min_io_size || (lp.free & 7))
            return -EINVAL;
        if (lp.dirty < 0 || lp.dirty > c->leb_size || (lp.dirty & 7))
            return -EINVAL;
        if (lp.free + lp.dirty > c->leb_size)
            return -EINVAL;
    }
    return 0;
}

// Frees everything below nnode but not nnode itself, which the caller frees. Pnodes are level 0
// and have no branches, so the recursion stops at level 1.
void free_subtree(ubifs_lpt_nnode *nnode)
{
    for (auto &br : nnode->nbranch) {
        if (!br.cnode)
            continue;
        if (nnode->level > 1)
            free_subtree(br.nnode);
        kfree(br.cnode);
    }
}

} // namespace

namespace {

// Reads, checks and numbers the nnode below parent's branch iip (the root
// for a null parent) into nnode, without linking it anywhere.
int read_nnode_into(ubifs_fs_info *c, const ubifs_lpt_nnode *parent, int iip, ubifs_lpt_nnode *nnode)
{
    const ubifs_lpt_branch *branch = parent ? &parent->nbranch[iip] : nullptr;
    int lnum = branch ? branch->lnum : c->lpt_lnum;
    int offs = branch ? branch->offs : c->lpt_offs;
    int err = 0;
    *nnode = {};
    if (lnum == 0) {
        // Never written: its whole subtree describes empty LEBs.
        if (c->big_lpt)
            nnode->num = nnode_num_from_parent(c, parent, iip);
    } else {
        err = ubifs_read_leb(c, lnum, c->lpt_node_buf, offs, c->nnode_sz, 1);
        if (!err)
            err = ubifs_lpt_unpack_nnode(c, c->lpt_node_buf, nnode);
    }
    if (!err)
        err = validate_nnode(c, nnode, parent, iip);
    if (err) {
        ubifs_err(c, "error %d reading nnode at %d:%d", err, lnum, offs);
        dump_stack();
        return err;
    }
    // The small model stores no number, so it is filled in after validation, which compares
    // numbers in the big model alone.
    if (!c->big_lpt)
        nnode->num = nnode_num_from_parent(c, parent, iip);
    nnode->level = parent ? parent->level - 1 : c->lpt_hght;
    nnode->parent = const_cast<ubifs_lpt_nnode *>(parent);
    nnode->iip = iip;
    return 0;
}

// The same for a pnode; its slots get their LEB numbers.
int read_pnode_into(ubifs_fs_info *c, const ubifs_lpt_nnode *parent, int iip, ubifs_lpt_pnode *pnode)
{
    const ubifs_lpt_branch *branch = &parent->nbranch[iip];
    int lnum = branch->lnum, offs = branch->offs, err = 0;
    *pnode = {};
    // A pnode that was never written describes four empty LEBs: all free, with dirty left at 0 by
    // the clearing above.
    if (lnum == 0) {
        for (auto &lp : pnode->lprops) {
            lp.free = c->leb_size;
            lp.flags = ubifs_lprops_categorize(c, &lp);
        }
        if (c->big_lpt)
            pnode->num = pnode_num_from_parent(c, parent, iip);
    } else {
        err = ubifs_read_leb(c, lnum, c->lpt_node_buf, offs, c->pnode_sz, 1);
        if (!err)
            err = ubifs_lpt_unpack_pnode(c, c->lpt_node_buf, pnode);
    }
    if (!err)
        err = validate_pnode(c, pnode, parent, iip);
    if (err) {
        ubifs_err(c, "error %d reading pnode at %d:%d", err, lnum, offs);
        ubifs_dump_lpt_pnode(c, pnode, parent, iip);
        dump_stack();
        ubifs_err(c, "calc num: %d", pnode_num_from_parent(c, parent, iip));
        return err;
    }
    if (!c->big_lpt)
        pnode->num = pnode_num_from_parent(c, parent, iip);
    pnode->parent = const_cast<ubifs_lpt_nnode *>(parent);
    pnode->iip = iip;
    pnode->level = 0;
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        // Pnode 27 slot 1 is the main LEB at index 27*4+1 = 109. The last pnode may reach past the
        // volume; slots there get LEB number 0, which other functions take to mean that the slot
        // is unused.
        int l = c->main_first + pnode->num * UBIFS_LPT_FANOUT + i;
        pnode->lprops[i].lnum = l < c->leb_cnt ? l : 0;
    }
    return 0;
}

// Call once for a pnode, after it has become part of the tree. The slots are filed by address, so
// a temporary copy must not be passed.
void pnode_categorize(ubifs_fs_info *c, ubifs_lpt_pnode *pnode)
{
    c->pnodes_in_memory++;
    for (auto &lp : pnode->lprops) {
        // LEB numbers rise along the slots, so all slots after the first unused one are unused
        // too.
        if (!lp.lnum)
            break;
        ubifs_lprops_add_to_category(c, &lp, lp.flags & LPROPS_CAT_MASK);
    }
}

} // namespace

// Links the new nnode into its parent, or as the root for a null parent, only after it has been
// read and validated. An existing child pointer would be overwritten, so callers check for one
// first. GFP_NOFS keeps the allocation from re-entering the file system.
int ubifs_lpt_read_nnode(ubifs_fs_info *c, ubifs_lpt_nnode *parent, int iip)
{
    auto *nnode = static_cast<ubifs_lpt_nnode *>(kzalloc(sizeof(ubifs_lpt_nnode), GFP_NOFS));
    if (!nnode) {
        ubifs_err(c, "error %d reading nnode at %d:%d", -ENOMEM, parent ? parent->nbranch[iip].lnum : c->lpt_lnum,
                  parent ? parent->nbranch[iip].offs : c->lpt_offs);
        return -ENOMEM;
    }
    int err = read_nnode_into(c, parent, iip, nnode);
    if (err) {
        kfree(nnode);
        return err;
    }
    if (parent)
        parent->nbranch[iip].nnode = nnode;
    else
        c->lpt_root = nnode;
    return 0;
}

// Returns the loaded child or reads it in. Failure comes back as an error pointer, so test with
// IS_ERR() and not for null.
ubifs_lpt_nnode *ubifs_lpt_get_nnode(ubifs_fs_info *c, ubifs_lpt_nnode *parent, int iip)
{
    if (parent->nbranch[iip].nnode)
        return parent->nbranch[iip].nnode;
    int err = ubifs_lpt_read_nnode(c, parent, iip);
    return err ? ERR_PTR<ubifs_lpt_nnode>(err) : parent->nbranch[iip].nnode;
}

// Categorizes the pnode only when it is read in, so repeated calls do not file its slots twice.
ubifs_lpt_pnode *ubifs_lpt_get_pnode(ubifs_fs_info *c, ubifs_lpt_nnode *parent, int iip)
{
    ubifs_lpt_branch *branch = &parent->nbranch[iip];
    if (branch->pnode)
        return branch->pnode;
    auto *pnode = static_cast<ubifs_lpt_pnode *>(kzalloc(sizeof(ubifs_lpt_pnode), GFP_NOFS));
    if (!pnode)
        return ERR_PTR<ubifs_lpt_pnode>(-ENOMEM);
    int err = read_pnode_into(c, parent, iip, pnode);
    if (err) {
        kfree(pnode);
        return ERR_PTR<ubifs_lpt_pnode>(err);
    }
    branch->pnode = pnode;
    pnode_categorize(c, pnode);
    return pnode;
}

// Multiplying i by 4 turns it into a main LEB index, to be split into base-4 digits from the top.
// With height 3, pnode 27 becomes 108, and shifts of 6, 4 and 2 select branches 1, 2 and 3.
ubifs_lpt_pnode *ubifs_lpt_pnode_at(ubifs_fs_info *c, int i)
{
    if (!c->lpt_root) {
        int err = ubifs_lpt_read_nnode(c, nullptr, 0);
        if (err)
            return ERR_PTR<ubifs_lpt_pnode>(err);
    }
    ubifs_lpt_nnode *nnode = c->lpt_root;
    int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    i <<= UBIFS_LPT_FANOUT_SHIFT;
    for (int h = 1; h < c->lpt_hght; h++) {
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_lpt_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return ERR_CAST<ubifs_lpt_pnode>(nnode);
    }
    return ubifs_lpt_get_pnode(c, nnode, (i >> shft) & (UBIFS_LPT_FANOUT - 1));
}

// Loads the path but marks nothing dirty, so the result is for reading; ubifs_lpt_lookup_dirty()
// prepares a slot for changes. lnum must lie in the main area.
ubifs_leb_props *ubifs_lpt_lookup_clean(ubifs_fs_info *c, int lnum)
{
    int i = lnum - c->main_first;
    ubifs_lpt_pnode *pnode = ubifs_lpt_pnode_at(c, i / UBIFS_LPT_FANOUT);
    if (IS_ERR(pnode))
        return ERR_CAST<ubifs_leb_props>(pnode);
    return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

// The write part uses c->ltab and lpt_node_buf, so the read part must have run before, in this
// call or an earlier one. Any failure releases all LPT state, including what an earlier call set
// up.
int ubifs_lpt_setup(ubifs_fs_info *c, int rd, int wr)
{
    int err = -ENOMEM;
    if (rd) {
        c->ltab = static_cast<ubifs_ltab_entry *>(kvzalloc(sizeof(ubifs_ltab_entry) * c->lpt_lebs, GFP_KERNEL));
        c->lpt_node_buf = kmalloc(max(c->pnode_sz, c->nnode_sz), GFP_KERNEL);
        if (!c->ltab || !c->lpt_node_buf)
            goto out;
        for (auto &heap : c->lprops_heaps) {
            heap.arr = static_cast<ubifs_leb_props **>(kmalloc(sizeof(void *) * LPT_HEAP_CAPACITY, GFP_KERNEL));
            heap.cnt = 0;
            heap.capacity = LPT_HEAP_CAPACITY;
            if (!heap.arr)
                goto out;
        }
        c->dirty_idx.arr = static_cast<ubifs_leb_props **>(kmalloc(sizeof(void *) * LPT_HEAP_CAPACITY, GFP_KERNEL));
        c->dirty_idx.cnt = 0;
        c->dirty_idx.capacity = LPT_HEAP_CAPACITY;
        if (!c->dirty_idx.arr)
            goto out;
        void *buf = kvzalloc(c->ltab_sz, GFP_KERNEL);
        if (!buf)
            goto out;
        err = ubifs_read_leb(c, c->ltab_lnum, buf, c->ltab_offs, c->ltab_sz, 1);
        if (!err)
            err = ubifs_lpt_unpack_ltab(c, buf, c->ltab);
        kvfree(buf);
        if (err)
            goto out;
    }
    if (wr) {
        // The read part leaves err at 0, so it must be set again for the allocation failures that
        // follow.
        err = -ENOMEM;
        c->ltab_commit_copy =
            static_cast<ubifs_ltab_entry *>(kvzalloc(sizeof(ubifs_ltab_entry) * c->lpt_lebs, GFP_KERNEL));
        c->lpt_leb_buf = kvzalloc(c->leb_size, GFP_KERNEL);
        if (!c->ltab_commit_copy || !c->lpt_leb_buf)
            goto out;
        if (c->big_lpt) {
            c->lsave = static_cast<int *>(kmalloc(sizeof(int) * c->lsave_cnt, GFP_KERNEL));
            void *buf = kvzalloc(c->lsave_sz, GFP_KERNEL);
            if (!c->lsave || !buf) {
                kvfree(buf);
                goto out;
            }
            err = ubifs_read_leb(c, c->lsave_lnum, buf, c->lsave_offs, c->lsave_sz, 1);
            if (!err)
                err = ubifs_lpt_unpack_lsave(c, buf, c->lsave);
            kvfree(buf);
            if (err)
                goto out;
            // Saved LEBs past a shrunk volume are skipped.
            for (int i = 0; i < c->lsave_cnt; i++) {
                if (c->lsave[i] >= c->leb_cnt)
                    continue;
                // The result itself is not used: the lookup brings the pnode into memory and files
                // its slots in their categories.
                ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, c->lsave[i]);
                if (IS_ERR(lp)) {
                    err = static_cast<int>(PTR_ERR(lp));
                    goto out;
                }
            }
        }
        // Wholly free LEBs hold no part of the tree, so any old mapping can be dropped. This
        // relies on the table loaded by the read part.
        for (int i = 0; i < c->lpt_lebs; i++) {
            if (c->ltab[i].free != c->leb_size)
                continue;
            err = ubifs_unmap_leb(c, i + c->lpt_first);
            if (err)
                goto out;
        }
    }
    return 0;
out:
    ubifs_lpt_release(c);
    return err;
}

// Obsolete copies go first: they are no longer linked in the tree, so freeing the tree would miss
// them. Nodes still in the tree are merely taken off the commit list here and freed with the tree
// below. Pointers are reset, so a second call finds nothing to free.
void ubifs_lpt_release(ubifs_fs_info *c)
{
    // A commit that never finished leaves its list and obsolete copies.
    if (c->lpt_commit_list) {
        ubifs_lpt_cnode *cn = c->lpt_commit_list;
        do {
            // Must be read before cn may be freed.
            ubifs_lpt_cnode *next = cn->cnext;
            if (test_bit(OBSOLETE_CNODE, &cn->flags))
                kfree(cn);
            else
                cn->cnext = nullptr;
            cn = next;
        } while (cn != c->lpt_commit_list && cn);
        c->lpt_commit_list = nullptr;
    }
    if (c->lpt_root) {
        free_subtree(c->lpt_root);
        kfree(c->lpt_root);
        c->lpt_root = nullptr;
    }
    kvfree(c->ltab);
    kvfree(c->ltab_commit_copy);
    kvfree(c->lpt_leb_buf);
    kfree(c->lpt_node_buf);
    kfree(c->lsave);
    for (auto &heap : c->lprops_heaps) {
        kfree(heap.arr);
        heap = {};
    }
    kfree(c->dirty_idx.arr);
    c->dirty_idx = {};
    c->ltab = c->ltab_commit_copy = nullptr;
    c->lpt_leb_buf = c->lpt_node_buf = nullptr;
    c->lsave = nullptr;
    c->pnodes_in_memory = 0;
    c->in_a_category_cnt = 0;
    c->freeable_cnt = 0;
    // The lists may still hold slots of pnodes that were just freed, so they are emptied by
    // initializing them again.
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
}

// Adds space to the in-memory table only. LEB 0 is ignored because a node that was never written
// leaves no old copy on flash.
void ubifs_lpt_add_dirt(ubifs_fs_info *c, int lnum, int dirty)
{
    if (!dirty || !lnum)
        return;
    ubifs_assert(c, lnum >= c->lpt_first && lnum <= c->lpt_last);
    if (lnum < c->lpt_first || lnum > c->lpt_last)
        return;
    c->ltab[lnum - c->lpt_first].dirty += dirty;
}

// Charges the LEB that holds the node's present flash copy, whose position is kept in the parent's
// branch, or in c for the root. It must run before that position is replaced.
void ubifs_lpt_add_nnode_dirt(ubifs_fs_info *c, ubifs_lpt_nnode *nnode)
{
    ubifs_lpt_nnode *np = nnode->parent;
    if (np) {
        ubifs_lpt_add_dirt(c, np->nbranch[nnode->iip].lnum, c->nnode_sz);
        return;
    }
    ubifs_lpt_add_dirt(c, c->lpt_lnum, c->nnode_sz);
    // Every LPT commit writes a new ltab node.
    if (!(c->lpt_dirty_flags & LPT_FLAG_LTAB_DIRTY)) {
        c->lpt_dirty_flags |= LPT_FLAG_LTAB_DIRTY;
        ubifs_lpt_add_dirt(c, c->ltab_lnum, c->ltab_sz);
    }
}

namespace {

void add_pnode_dirt(ubifs_fs_info *c, ubifs_lpt_pnode *pnode)
{
    ubifs_lpt_add_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
}

// A node a running commit owns is copied, and the copy is changed instead.
ubifs_lpt_nnode *nnode_make_dirty(ubifs_fs_info *c, ubifs_lpt_nnode *nnode)
{
    if (!test_bit(COW_CNODE, &nnode->flags)) {
        if (!test_and_set_bit(DIRTY_CNODE, &nnode->flags)) {
            c->dirty_nn_cnt++;
            ubifs_lpt_add_nnode_dirt(c, nnode);
        }
        return nnode;
    }
    auto *n = static_cast<ubifs_lpt_nnode *>(kmemdup(nnode, sizeof(*nnode), GFP_NOFS));
    if (!n)
        return ERR_PTR<ubifs_lpt_nnode>(-ENOMEM);
    // The copy is not part of the running commit's list and is not owned by it, so the inherited
    // link and COW bit are cleared.
    n->cnext = nullptr;
    __set_bit(DIRTY_CNODE, &n->flags);
    n->flags &= ~(1UL << COW_CNODE);
    // The copy shares its children with the original, and their parent links have to follow it;
    // otherwise later changes to them would be recorded in the obsolete nnode.
    for (auto &br : n->nbranch)
        if (br.cnode)
            br.cnode->parent = n;
    ubifs_assert(c, !test_bit(OBSOLETE_CNODE, &nnode->flags));
    // The original stays allocated because the commit still uses it. If the commit never finishes,
    // ubifs_lpt_release() finds it by this bit.
    __set_bit(OBSOLETE_CNODE, &nnode->flags);
    c->dirty_nn_cnt++;
    ubifs_lpt_add_nnode_dirt(c, nnode);
    if (nnode->parent)
        nnode->parent->nbranch[n->iip].nnode = n;
    else
        c->lpt_root = n;
    return n;
}

// Works like nnode_make_dirty(), but the slots are also filed in categories, so these entries have
// to be moved to the copy.
ubifs_lpt_pnode *pnode_make_dirty(ubifs_fs_info *c, ubifs_lpt_pnode *pnode)
{
    if (!test_bit(COW_CNODE, &pnode->flags)) {
        if (!test_and_set_bit(DIRTY_CNODE, &pnode->flags)) {
            c->dirty_pn_cnt++;
            add_pnode_dirt(c, pnode);
        }
        return pnode;
    }
    auto *p = static_cast<ubifs_lpt_pnode *>(kmemdup(pnode, sizeof(*pnode), GFP_NOFS));
    if (!p)
        return ERR_PTR<ubifs_lpt_pnode>(-ENOMEM);
    p->cnext = nullptr;
    __set_bit(DIRTY_CNODE, &p->flags);
    p->flags &= ~(1UL << COW_CNODE);
    // Unused slots were never filed, so there is nothing to move for them.
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
        if (pnode->lprops[i].lnum)
            ubifs_lprops_replace_category(c, &pnode->lprops[i], &p->lprops[i]);
    ubifs_assert(c, !test_bit(OBSOLETE_CNODE, &pnode->flags));
    __set_bit(OBSOLETE_CNODE, &pnode->flags);
    c->dirty_pn_cnt++;
    add_pnode_dirt(c, pnode);
    pnode->parent->nbranch[p->iip].pnode = p;
    return p;
}

} // namespace

// Returns a slot that may be changed, with every node from the root down to it dirty. Working from
// the top matters: once a parent has been copied, its children point to the copy, so a child's
// replacement is linked into the current parent. An error midway leaves the upper nodes dirty.
ubifs_leb_props *ubifs_lpt_lookup_dirty(ubifs_fs_info *c, int lnum)
{
    if (!c->lpt_root) {
        int err = ubifs_lpt_read_nnode(c, nullptr, 0);
        if (err)
            return ERR_PTR<ubifs_leb_props>(err);
    }
    ubifs_lpt_nnode *nnode = nnode_make_dirty(c, c->lpt_root);
    if (IS_ERR(nnode))
        return ERR_CAST<ubifs_leb_props>(nnode);
    // With height 3, index 109 uses shifts 6, 4 and 2 to select branches 1, 2 and 3, and its
    // lowest digit picks slot 1.
    int i = lnum - c->main_first;
    int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (int h = 1; h < c->lpt_hght; h++) {
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_lpt_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return ERR_CAST<ubifs_leb_props>(nnode);
        nnode = nnode_make_dirty(c, nnode);
        if (IS_ERR(nnode))
            return ERR_CAST<ubifs_leb_props>(nnode);
    }
    ubifs_lpt_pnode *pnode = ubifs_lpt_get_pnode(c, nnode, (i >> shft) & (UBIFS_LPT_FANOUT - 1));
    if (IS_ERR(pnode))
        return ERR_CAST<ubifs_leb_props>(pnode);
    pnode = pnode_make_dirty(c, pnode);
    if (IS_ERR(pnode))
        return ERR_CAST<ubifs_leb_props>(pnode);
    ubifs_assert(c, test_bit(DIRTY_CNODE, &pnode->flags));
    return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

namespace {

// One level of a scan's path: the tree's node, or a private copy.
struct scan_slot {
    bool in_tree;
    ubifs_lpt_cnode *node;
    union {
        ubifs_lpt_nnode nnode;
        ubifs_lpt_pnode pnode;
    };
};

// Fills path levels from..lpt_hght for pnode index i below path[from - 1].
int scan_descend(ubifs_fs_info *c, scan_slot *path, int from, int i)
{
    for (int h = from; h <= c->lpt_hght; h++) {
        auto *parent = reinterpret_cast<ubifs_lpt_nnode *>(path[h - 1].node);
        int shft = (c->lpt_hght - h) * UBIFS_LPT_FANOUT_SHIFT;
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        scan_slot *s = &path[h];
        // Below a private node nothing is loaded, so all deeper levels are read privately too.
        ubifs_lpt_cnode *child = path[h - 1].in_tree ? parent->nbranch[iip].cnode : nullptr;
        if (child) {
            s->in_tree = true;
            s->node = child;
            continue;
        }
        s->in_tree = false;
        int err = h < c->lpt_hght ? read_nnode_into(c, parent, iip, &s->nnode)
                                  : read_pnode_into(c, parent, iip, &s->pnode);
        if (err)
            return err;
        s->node = reinterpret_cast<ubifs_lpt_cnode *>(h < c->lpt_hght ? static_cast<void *>(&s->nnode)
                                                                         : static_cast<void *>(&s->pnode));
    }
    return 0;
}

// Links every private node of the path into the tree.
int scan_keep(ubifs_fs_info *c, scan_slot *path)
{
    for (int h = 1; h <= c->lpt_hght; h++) {
        scan_slot *s = &path[h];
        if (s->in_tree)
            continue;
        auto *parent = reinterpret_cast<ubifs_lpt_nnode *>(path[h - 1].node);
        bool pnode = h == c->lpt_hght;
        void *dup = kmemdup(s->node, pnode ? sizeof(ubifs_lpt_pnode) : sizeof(ubifs_lpt_nnode), GFP_NOFS);
        if (!dup)
            return -ENOMEM;
        auto *cn = static_cast<ubifs_lpt_cnode *>(dup);
        // Until now the link may have pointed into the path array, which is freed when the scan
        // ends.
        cn->parent = parent;
        parent->nbranch[cn->iip].cnode = cn;
        s->node = cn;
        s->in_tree = true;
        if (pnode)
            pnode_categorize(c, static_cast<ubifs_lpt_pnode *>(dup));
    }
    return 0;
}

} // namespace

// Visits LEBs from start_lnum to end_lnum inclusive, wrapping from the end of the volume to
// main_first. It returns 0 once the callback reports LPT_SCAN_DONE, -ENOSPC if end_lnum passes
// without that, or the callback's negative error. A start of -1 means a full round beginning just
// after end_lnum.
int ubifs_lpt_scan(ubifs_fs_info *c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb, void *data)
{
    if (start_lnum == -1) {
        start_lnum = end_lnum + 1;
        if (start_lnum >= c->leb_cnt)
            start_lnum = c->main_first;
    }
    ubifs_assert(c, start_lnum >= c->main_first && start_lnum < c->leb_cnt);
    ubifs_assert(c, end_lnum >= c->main_first && end_lnum < c->leb_cnt);
    if (!c->lpt_root) {
        int err = ubifs_lpt_read_nnode(c, nullptr, 0);
        if (err)
            return err;
    }
    auto *path = static_cast<scan_slot *>(kcalloc(c->lpt_hght + 1, sizeof(scan_slot), GFP_NOFS));
    if (!path)
        return -ENOMEM;
    path[0].in_tree = true;
    path[0].node = reinterpret_cast<ubifs_lpt_cnode *>(c->lpt_root);

    int lnum = start_lnum, err;
    int pidx = (lnum - c->main_first) / UBIFS_LPT_FANOUT;
    err = scan_descend(c, path, 1, pidx);
    while (!err) {
        auto *pnode = reinterpret_cast<ubifs_lpt_pnode *>(path[c->lpt_hght].node);
        ubifs_leb_props *lp = &pnode->lprops[(lnum - c->main_first) & (UBIFS_LPT_FANOUT - 1)];
        // The third argument tells the callback whether lp lies in the tree. If it does not, lp is
        // in a temporary copy that the scan later overwrites or frees, so the pointer must not be
        // kept.
        int ret = scan_cb(c, lp, path[c->lpt_hght].in_tree, data);
        if (ret < 0) {
            err = ret;
            break;
        }
        if (ret & LPT_SCAN_KEEP) {
            // Must be saved first, since scan_keep() sets in_tree. A pnode that was private has
            // just been categorized there, and lp still points to the old copy, so only a slot
            // already in the tree is handled below.
            bool was_in_tree = path[c->lpt_hght].in_tree;
            err = scan_keep(c, path);
            if (err)
                break;
            if (was_in_tree)
                ubifs_lprops_ensure_category(c, lp);
            if (ubifs_dbg_is_chk_lprops(c)) {
                err = ubifs_lpt_check_cnodes(c, reinterpret_cast<ubifs_lpt_cnode *>(c->lpt_root), 0, 0);
                if (!err)
                    err = ubifs_lprops_check_categories(c);
                if (err)
                    break;
            }
        }
        if (ret & LPT_SCAN_DONE)
            break;
        // Tested after the callback, so end_lnum itself is visited.
        if (lnum == end_lnum) {
            err = -ENOSPC;
            break;
        }
        lnum = lnum + 1 >= c->leb_cnt ? c->main_first : lnum + 1;
        int next = (lnum - c->main_first) / UBIFS_LPT_FANOUT;
        if (next == pidx)
            continue;
        // Keep the levels the two pnodes share.
        int from = 1;
        // With height 3, going from pnode 27 to 28, level 1 compares 1 with 1 and is kept, while
        // level 2 compares 6 with 7. The descent therefore restarts at level 2. The pnode level
        // itself is always filled again.
        while (from < c->lpt_hght) {
            int shft = (c->lpt_hght - from) * UBIFS_LPT_FANOUT_SHIFT;
            if ((next >> shft) != (pidx >> shft))
                break;
            from++;
        }
        pidx = next;
        err = scan_descend(c, path, from, pidx);
    }
    kfree(path);
    return err;
}

namespace {

// Compares the pnode with its expected number and each slot's category with its flags and space.
// Slots past the end of the volume are not examined.
int check_pnode(ubifs_fs_info *c, const ubifs_lpt_pnode *pnode, int col)
{
    int pnum = pnode->parent ? pnode->parent->num : 0;
    if (pnode->num != col) {
        ubifs_err(c, "pnode num %d expected %d parent num %d iip %d", pnode->num, col, pnum, pnode->iip);
        return -EINVAL;
    }
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        const ubifs_leb_props *lp = &pnode->lprops[i];
        int lnum = pnode->num * UBIFS_LPT_FANOUT + i + c->main_first;
        if (lnum >= c->leb_cnt)
            break;
        if (lp->lnum != lnum) {
            ubifs_err(c, "bad LEB number %d expected %d", lp->lnum, lnum);
            return -EINVAL;
        }
        int cat = lp->flags & LPROPS_CAT_MASK;
        // A taken LEB must be uncategorized, and this is tested before the index flag because it
        // applies to index LEBs as well.
        if (lp->flags & LPROPS_TAKEN) {
            if (cat != LPROPS_UNCAT) {
                ubifs_err(c, "LEB %d taken but not uncat %d", lp->lnum, cat);
                return -EINVAL;
            }
        } else if (lp->flags & LPROPS_INDEX) {
            if (cat != LPROPS_UNCAT && cat != LPROPS_DIRTY_IDX && cat != LPROPS_FRDI_IDX) {
                ubifs_err(c, "LEB %d index but cat %d", lp->lnum, cat);
                return -EINVAL;
            }
        } else if (cat != LPROPS_UNCAT && cat != LPROPS_DIRTY && cat != LPROPS_FREE && cat != LPROPS_EMPTY &&
                   cat != LPROPS_FREEABLE) {
            ubifs_err(c, "LEB %d not index but cat %d", lp->lnum, cat);
            return -EINVAL;
        }
        if (!ubifs_lprops_filed(c, lp, cat)) {
            ubifs_err(c, "LEB %d cat %d not found in cat heap/list", lp->lnum, cat);
            return -EINVAL;
        }
        // An empty LEB must be entirely free. Both freeable kinds may contain dirty space, but
        // free and dirty together must fill the LEB.
        bool bad = cat == LPROPS_EMPTY ? lp->free != c->leb_size
                   : cat == LPROPS_FREEABLE || cat == LPROPS_FRDI_IDX ? lp->free + lp->dirty != c->leb_size
                                                                        : false;
        if (bad) {
            ubifs_err(c, "LEB %d cat %d free %d dirty %d", lp->lnum, cat, lp->free, lp->dirty);
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace

// Debug check of the loaded part of the tree, started at the root with row 0 and column 0; it
// returns 0 at once when the check is off. Children not in memory are null and pass.
int ubifs_lpt_check_cnodes(ubifs_fs_info *c, ubifs_lpt_cnode *cnode, int row, int col)
{
    if (!ubifs_dbg_is_chk_lprops(c) || !cnode)
        return 0;
    if (cnode->level == 0)
        return check_pnode(c, reinterpret_cast<ubifs_lpt_pnode *>(cnode), col);
    auto *nnode = reinterpret_cast<ubifs_lpt_nnode *>(cnode);
    int num = calc_nnode_num(row, col);
    if (nnode->num != num) {
        ubifs_err(c, "nnode num %d expected %d parent num %d iip %d", nnode->num, num,
                  nnode->parent ? nnode->parent->num : 0, nnode->iip);
        return -EINVAL;
    }
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        // The column is the node's index within its row: branch 3 of the nnode in column 6 leads
        // to column 27, which on the lowest level is the pnode number itself.
        int err = ubifs_lpt_check_cnodes(c, nnode->nbranch[i].cnode, row + 1, col * UBIFS_LPT_FANOUT + i);
        if (err)
            return err;
    }
    return 0;
}
