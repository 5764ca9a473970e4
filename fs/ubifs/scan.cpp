// LEB scanning: a LEB read into the caller's buffer and turned into the
// list of its nodes, with strict rules for padding and for the erased
// space after the last node.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sched.h>
#include <morvu/hex.h>
#include <morvu/printk.h>

// A positive result is a number of padding bytes to skip; otherwise it is one of the SCANNED_
// codes. At least the first four bytes must be readable, which the loop in ubifs_leb_scan ensures
// by its limit of 8.
int ubifs_scan_one_node(const ubifs_fs_info *c, void *buf, int len, int lnum, int offs, int quiet)
{
    const ubifs_ch *ch = static_cast<const ubifs_ch *>(buf);
    const u8 *p = static_cast<const u8 *>(buf);
    u32 magic = le32_to_cpu(ch->magic);
    // Erased flash reads as 0xFF. Only the first word is tested here; ubifs_leb_scan checks the
    // rest.
    if (magic == 0xFFFFFFFF)
        return SCANNED_EMPTY_SPACE;
    if (magic != UBIFS_MAGIC_WORD) {
        // Gaps too small for a padding node are filled with single bytes. Such a run must be a
        // multiple of 8 long: 8 bytes are skipped, 5 count as garbage.
        int n = 0, lim = min(UBIFS_PAD_NODE_SZ, len);
        while (n < lim && p[n] == UBIFS_FILL_BYTE)
            n++;
        if (n && !(n & 7))
            return n;
        return SCANNED_GARBAGE;
    }
    if (len < UBIFS_CH_SZ)
        return SCANNED_GARBAGE;
    if (ubifs_node_check(c, buf, lnum, offs, quiet, 1))
        return SCANNED_A_CORRUPT_NODE;
    if (ch->node_type == UBIFS_PAD_NODE) {
        const ubifs_pad_node *pad = static_cast<const ubifs_pad_node *>(buf);
        int pad_len = static_cast<int>(le32_to_cpu(pad->pad_len));
        int node_len = static_cast<int>(le32_to_cpu(ch->len));
        // A length of 2^31 or more turns negative in the cast and is refused. The sum is 64-bit,
        // so a large pad_len cannot wrap past the LEB limit.
        if (pad_len < 0 || static_cast<long long>(offs) + node_len + pad_len > c->leb_size) {
            if (!quiet) {
                ubifs_err(c, "bad pad node at LEB %d:%d", lnum, offs);
                ubifs_node_dump(c, buf);
            }
            return SCANNED_A_BAD_PAD_NODE;
        }
        // Whatever follows must start on an 8-byte boundary: 28 + 100 = 128 is accepted, 28 + 98 =
        // 126 is not.
        if ((node_len + pad_len) & 7) {
            if (!quiet)
                ubifs_err(c, "bad padding length %d - %d", offs, offs + node_len + pad_len);
            return SCANNED_A_BAD_PAD_NODE;
        }
        return node_len + pad_len;
    }
    return SCANNED_A_NODE;
}

// Data lands at the same offset in sbuf as in the LEB. The buffer stays the caller's, while the
// returned descriptor is freed with ubifs_scan_free.
ubifs_scanned_leb *ubifs_scan_begin(const ubifs_fs_info *c, int lnum, int offs, void *sbuf)
{
    auto *sleb = static_cast<ubifs_scanned_leb *>(kzalloc(sizeof(ubifs_scanned_leb), GFP_NOFS));
    if (!sleb)
        return static_cast<ubifs_scanned_leb *>(ERR_PTR(-ENOMEM));
    sleb->lnum = lnum;
    INIT_LIST_HEAD(&sleb->nodes);
    sleb->buf = sbuf;
    // -EBADMSG is left to the CRC checks of the scan.
    int err = ubifs_read_leb(c, lnum, static_cast<u8 *>(sbuf) + offs, offs, c->leb_size - offs, 0);
    if (err && err != -EBADMSG) {
        ubifs_err(c, "cannot read %d bytes from LEB %d:%d, error %d", c->leb_size - offs, lnum, offs, err);
        kfree(sleb);
        return static_cast<ubifs_scanned_leb *>(ERR_PTR(err));
    }
    return sleb;
}

// Records where the used part of the LEB ends, which must be a write unit boundary.
void ubifs_scan_finish(const ubifs_fs_info *c, ubifs_scanned_leb *sleb, int, int offs)
{
    ubifs_assert(const_cast<ubifs_fs_info *>(c), offs % c->min_io_size == 0);
    sleb->endpt = offs;
}

// The entry points into the scan buffer and copies only header fields and the key, so the buffer
// must outlive the list. Adding at the tail keeps the nodes in flash order.
int ubifs_scan_add_node(const ubifs_fs_info *, ubifs_scanned_leb *sleb, void *buf, int offs)
{
    const ubifs_ch *ch = static_cast<const ubifs_ch *>(buf);
    auto *snod = static_cast<ubifs_scanned_node *>(kmalloc(sizeof(ubifs_scanned_node), GFP_NOFS));
    if (!snod)
        return -ENOMEM;
    snod->sqnum = le64_to_cpu(ch->sqnum);
    snod->type = ch->node_type;
    snod->offs = offs;
    snod->len = static_cast<int>(le32_to_cpu(ch->len));
    snod->node = buf;
    switch (ch->node_type) {
    case UBIFS_INO_NODE:
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
    case UBIFS_DATA_NODE:
        // The key sits at offset 24 in all four.
        key_read(static_cast<const ubifs_ino_node *>(buf)->key, &snod->key);
        break;
    // Other node types get an invalid key, so that snod->key is never left uninitialised.
    default:
        invalid_key_init(&snod->key);
        break;
    }
    list_add_tail(&snod->list, &sleb->nodes);
    sleb->nodes_cnt++;
    return 0;
}

void ubifs_scan_report_corruption(const ubifs_fs_info *c, int lnum, int offs, void *buf)
{
    int len = min(c->leb_size - offs, 8192);
    ubifs_err(c, "corruption at LEB %d:%d", lnum, offs);
    ubifs_err(c, "first %d bytes from LEB %d:%d", len, lnum, offs);
    print_hex_dump(KERN_DEBUG, "", HEXDUMP_PREFIX_OFFSET, 32, 4, buf, len, true);
}

ubifs_scanned_leb *ubifs_leb_scan(const ubifs_fs_info *c, int lnum, int offs, void *sbuf, int quiet)
{
    ubifs_scanned_leb *sleb = ubifs_scan_begin(c, lnum, offs, sbuf);
    if (IS_ERR(sleb))
        return sleb;
    u8 *buf = static_cast<u8 *>(sbuf) + offs;
    int len = c->leb_size - offs, err;

    // Fewer than 8 bytes cannot hold a node; such a rest goes straight to the checks for empty
    // space.
    while (len >= 8) {
        cond_resched();
        int ret = ubifs_scan_one_node(c, buf, len, lnum, offs, quiet);
        if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }
        if (ret == SCANNED_EMPTY_SPACE)
            break;
        switch (ret) {
        case SCANNED_GARBAGE:
            ubifs_err(c, "garbage");
            goto corrupted;
        case SCANNED_A_NODE:
            break;
        case SCANNED_A_CORRUPT_NODE:
        case SCANNED_A_BAD_PAD_NODE:
            ubifs_err(c, "bad node");
            goto corrupted;
        default:
            ubifs_err(c, "unknown");
            err = -EINVAL;
            goto error;
        }
        err = ubifs_scan_add_node(c, sleb, buf, offs);
        if (err)
            goto error;
        // Nodes start on 8-byte boundaries, so a node of length 61 moves the position by 64.
        int node_len = ALIGN(static_cast<int>(le32_to_cpu(reinterpret_cast<ubifs_ch *>(buf)->len)), 8);
        offs += node_len;
        buf += node_len;
        len -= node_len;
    }

    // Writing happens in whole units, so with 2048-byte units free space may start at 4096 but not
    // at 4104. A completely filled LEB passes, as its end is aligned.
    if (offs % c->min_io_size) {
        if (!quiet)
            ubifs_err(c, "empty space starts at non-aligned offset %d", offs);
        goto corrupted;
    }
    ubifs_scan_finish(c, sleb, lnum, offs);

    {
        // The empty space starts on a write unit: aligned words, all but
        // the last one to four bytes (left to the byte check).
        const u32 *w = reinterpret_cast<const u32 *>(buf);
        // For 2048 remaining bytes up to 511 words are skipped, leaving 4 bytes. If the count
        // stops short, the loop below starts at that word and finds the exact offset of the bad
        // byte.
        const int words = len > 4 ? (int)mem_ones_words(w, (size_t)(len - 1) / 4) : 0;
        offs += 4 * words;
        buf += 4 * words;
        len -= 4 * words;
    }
    for (; len; offs++, buf++, len--) {
        if (*buf != 0xFF) {
            if (!quiet)
                ubifs_err(c, "corrupt empty space at LEB %d:%d", lnum, offs);
            goto corrupted;
        }
    }
    return sleb;

// offs and buf have moved together, so the dump starts at the place of the fault. Corruption is
// reported as -EUCLEAN, which tells it apart from the failures handled under error.
corrupted:
    if (!quiet) {
        ubifs_scan_report_corruption(c, lnum, offs, buf);
        ubifs_err(c, "LEB %d scanning failed", lnum);
    }
    ubifs_scan_free(sleb);
    return static_cast<ubifs_scanned_leb *>(ERR_PTR(-EUCLEAN));
error:
    ubifs_err(c, "LEB %d scanning failed, error %d", lnum, err);
    ubifs_scan_free(sleb);
    return static_cast<ubifs_scanned_leb *>(ERR_PTR(err));
}

void ubifs_scan_free(ubifs_scanned_leb *sleb)
{
    ubifs_scanned_node *node, *tmp;
    // The safe form fetches the next entry first, since the current one is freed in the body. The
    // scan buffer is left to its owner.
    list_for_each_entry_safe(node, tmp, &sleb->nodes, list) {
        list_del(&node->list);
        kfree(node);
    }
    kfree(sleb);
}
