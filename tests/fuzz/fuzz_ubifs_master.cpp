// Two arbitrary master LEBs through the master read and its validation:
// only the read's errors come back, the volume is never written, and an
// accepted node satisfies the checks it passed.
#include "fuzz_ubifs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz_ubifs_fs fs;
    ubifs_fs_info *c = fs.c;
    fs.layout(data[0] & 2);
    size_t half = std::min<size_t>((size - 1) / 2, FUZZ_UBIFS_LEB);
    for (int l = 0; l < 2; l++) {
        memcpy(fs.vol.lebs[1 + l].data(), data + 1 + (l ? half : 0), half);
        fs.vol.mapped[1 + l] = true;
        // The same first node in both, with a valid CRC, to reach the checks.
        if ((data[0] & 1) && half >= UBIFS_MST_NODE_SZ) {
            memcpy(fs.vol.lebs[2].data(), fs.vol.lebs[1].data(), UBIFS_MST_NODE_SZ);
            fuzz_ubifs_fix_crc(fs.vol.lebs[1 + l].data(), UBIFS_MST_NODE_SZ);
        }
    }
    int err = ubifs_master_read(c);
    if (err && err != -EINVAL && err != -EUCLEAN && err != -ENOMEM)
        abort();
    if (!err && (c->lst.total_free & 7 || c->lst.empty_lebs > c->main_lebs - 2 || c->zroot.lnum < c->main_first))
        abort();
    if (!fs.vol.log.empty())
        abort();
    return 0;
}
