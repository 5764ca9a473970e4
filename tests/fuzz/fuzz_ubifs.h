// What the UBIFS fuzz targets share: a file system record over a fake UBI
// volume of small LEBs, with the geometry a mount would give it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fs/ubifs/geometry.h"
#include <morvu/crc32.h>

constexpr int FUZZ_UBIFS_LEB = 16384;
constexpr int FUZZ_UBIFS_LEBS = 24;

struct fuzz_ubifs_fs {
    fake_ubi_volume vol;
    ubifs_fs_info *c;
    explicit fuzz_ubifs_fs(int min_io = 512, int max_write = 2048, int lebs = FUZZ_UBIFS_LEBS)
        : vol(lebs, FUZZ_UBIFS_LEB, min_io, max_write),
          c(static_cast<ubifs_fs_info *>(calloc(1, sizeof(ubifs_fs_info))))
    {
        ubifs_test_early_geometry(c, &vol);
        c->key_len = UBIFS_SK_LEN;
    }
    ~fuzz_ubifs_fs()
    {
        ubifs_test_release(c);
        free(c);
    }
    // The superblock's part of the geometry: log 2, LPT 2, orphan 1, fanout 8.
    void layout(bool big_lpt)
    {
        c->fanout = 8;
        c->lsave_cnt = 16;
        c->log_lebs = 2;
        c->lpt_lebs = 2;
        c->orph_lebs = 1;
        c->jhead_cnt = UBIFS_JHEAD_CNT;
        c->max_leb_cnt = c->leb_cnt;
        c->big_lpt = big_lpt;
        c->log_last_lnum = UBIFS_LOG_LNUM + c->log_lebs - 1;
        c->lpt_first = c->log_last_lnum + 1;
        c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
        c->orph_first = c->lpt_last + 1;
        c->orph_last = c->orph_first;
        c->main_first = c->orph_last + 1;
        c->main_lebs = c->leb_cnt - c->main_first;
        (void)ubifs_test_sb_geometry(c);
    }
};

// Recomputes the CRC of the node at p when its header says it fits.
inline void fuzz_ubifs_fix_crc(u8 *p, size_t room)
{
    if (room < UBIFS_CH_SZ)
        return;
    auto *ch = reinterpret_cast<ubifs_ch *>(p);
    u32 len = le32_to_cpu(ch->len);
    if (len < UBIFS_CH_SZ || len > room)
        return;
    ch->magic = cpu_to_le32(UBIFS_MAGIC_WORD);
    ch->crc = cpu_to_le32(crc32_le(0xFFFFFFFF, p + 8, len - 8));
}
