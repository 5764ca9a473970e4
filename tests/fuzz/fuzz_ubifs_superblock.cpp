// Arbitrary bytes as LEB 0 through the superblock read: only its errors
// come back, nothing is written, and an accepted superblock leaves a
// layout whose areas fit the volume.
#include "fuzz_ubifs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_ubifs_fs fs;
    ubifs_fs_info *c = fs.c;
    c->ro_mount = data[0] & 1;
    size_t n = std::min<size_t>(size - 1, FUZZ_UBIFS_LEB);
    memcpy(fs.vol.lebs[0].data(), data + 1, n);
    fs.vol.mapped[0] = true;
    if (data[0] & 2) {
        auto *sup = reinterpret_cast<ubifs_sb_node *>(fs.vol.lebs[0].data());
        sup->ch.len = cpu_to_le32(UBIFS_SB_NODE_SZ);
        sup->ch.node_type = UBIFS_SB_NODE;
        fuzz_ubifs_fix_crc(fs.vol.lebs[0].data(), FUZZ_UBIFS_LEB);
    }
    int err = ubifs_superblock_read(c);
    if (err && err != -EINVAL && err != -EROFS && err != -EUCLEAN && err != -ENOMEM)
        abort();
    if (!err && (c->main_first + c->main_lebs != c->leb_cnt || c->leb_cnt > FUZZ_UBIFS_LEBS || c->main_lebs < 9 ||
                 c->jhead_cnt != 3))
        abort();
    if (!fs.vol.log.empty())
        abort();
    return 0;
}
