// Arbitrary bytes as the root index node (its header made valid) and as
// the LEBs its branches point into, through znode loading, lookups and a
// walk over every level-0 branch: only errors come back, nothing crashes.
#include "fuzz_ubifs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < UBIFS_IDX_NODE_SZ)
        return 0;
    fuzz_ubifs_fs fs;
    ubifs_fs_info *c = fs.c;
    fs.layout(false);
    c->fanout = 3 + data[0] % 6;
    (void)ubifs_test_sb_geometry(c);
    // The bytes fill the main area from its first LEB on.
    for (size_t i = 0; i < size; i++) {
        size_t l = c->main_first + i / FUZZ_UBIFS_LEB;
        if (l >= fs.vol.lebs.size())
            break;
        fs.vol.lebs[l][i % FUZZ_UBIFS_LEB] = data[i];
        fs.vol.mapped[l] = true;
    }
    int len = static_cast<int>(std::min<size_t>(size, c->max_idx_node_sz));
    len = std::max(len, c->node_len_rules[UBIFS_IDX_NODE].min_len);
    auto *root = reinterpret_cast<ubifs_idx_node *>(fs.vol.lebs[c->main_first].data());
    root->ch.magic = cpu_to_le32(UBIFS_MAGIC_WORD);
    root->ch.node_type = UBIFS_IDX_NODE;
    root->ch.len = cpu_to_le32(len);
    root->ch.crc = cpu_to_le32(crc32_le(0xFFFFFFFF, reinterpret_cast<u8 *>(root) + 8, len - 8));
    c->zroot.lnum = c->main_first;
    c->zroot.offs = 0;
    c->zroot.len = len;

    znode *zn;
    int n;
    for (size_t i = 0; i + 8 <= size && i < 64; i += 8) {
        ubifs_key k;
        key_read(data + i, &k);
        if (key_type(&k) >= UBIFS_INVALID_KEY)
            continue;
        int found = ubifs_tnc_find_level0(c, &k, &zn, &n);
        if (found > 1 || (found >= 0 && (n < -1 || n >= zn->child_cnt)))
            abort();
    }
    ubifs_key lo = {};
    int found = ubifs_tnc_find_level0(c, &lo, &zn, &n);
    if (found >= 0) {
        if (n < 0 && ubifs_tnc_step_next(c, &zn, &n))
            return 0;
        for (int steps = 0; steps < 4096; steps++) {
            if (n < 0 || n >= zn->child_cnt || zn->level)
                abort();
            if (ubifs_tnc_step_next(c, &zn, &n))
                break;
        }
    }
    return 0;
}
