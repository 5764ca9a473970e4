// A 16 KiB LEB of arbitrary bytes through the LEB scan: either an error of
// the scan's own or a node list whose nodes lie inside the LEB, in order,
// up to an end point on a write unit followed by erased bytes only.
#include "fuzz_ubifs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static constexpr int units[] = {8, 512, 2048, 4096};
    int min_io = units[data[0] & 3];
    fuzz_ubifs_fs fs(min_io, 4096);
    ubifs_fs_info *c = fs.c;
    size_t n = std::min<size_t>(size - 1, FUZZ_UBIFS_LEB);
    memcpy(fs.vol.lebs[9].data(), data + 1, n);
    fs.vol.mapped[9] = true;
    if (data[0] & 8)
        for (size_t at = 0; at + UBIFS_CH_SZ <= n; at += 8)
            if (get_unaligned_le32(data + 1 + at) == UBIFS_MAGIC_WORD)
                fuzz_ubifs_fix_crc(fs.vol.lebs[9].data() + at, FUZZ_UBIFS_LEB - at);
    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, 9, 0, c->sbuf, (data[0] & 4) ? 1 : 0);
    if (IS_ERR(sleb)) {
        long err = PTR_ERR(sleb);
        if (err != -EUCLEAN && err != -EINVAL && err != -ENOMEM)
            abort();
        return 0;
    }
    if (sleb->endpt % c->min_io_size || sleb->endpt > FUZZ_UBIFS_LEB)
        abort();
    int prev_end = 0;
    ubifs_scanned_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        if (snod->offs < prev_end || snod->offs + snod->len > sleb->endpt || snod->type == UBIFS_PAD_NODE)
            abort();
        prev_end = snod->offs + snod->len;
    }
    for (int i = sleb->endpt; i < FUZZ_UBIFS_LEB; i++)
        if (fs.vol.lebs[9][i] != 0xFF)
            abort();
    ubifs_scan_free(sleb);
    if (!fs.vol.log.empty())
        abort();
    return 0;
}
