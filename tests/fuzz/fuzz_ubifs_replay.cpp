// A mkfs.ubifs volume of 20 16-KiB LEBs whose log tail and bud LEBs come
// from the input, brought up read-write as an unclean mount would: master
// and head recovery, LEB properties, journal replay with recovery of torn
// tails, orphans, the size fix-up and the recovery commit. Only the errors
// of those steps come back; nothing crashes or leaks; a successful replay
// leaves an index whose every branch reads.
//
// Input: a flags byte, then up to 15 references (LEB, offset in 512-byte
// units, head: 3 bytes each, the count in the low nibble of the second
// byte) appended to the log after its commit-start node, each in a unit of
// its own; then the bytes of the referenced buds from their offsets on,
// one chunk per reference (2 bytes of length, then the bytes).
//   bit 0: the next byte gives a count of raw bytes written after the last
//     reference, a damaged log tail.
//   bit 1: recompute the CRC of every node the chain of lengths reaches
//     in a filled bud, so that damaged fields reach the checks behind it.
//   bit 2: the master node's dirty flag decides recovery (a clean replay
//     when it is clear); otherwise recovery is forced.
// References name only the LEBs the image leaves empty (16 to 19): a log
// naming a LEB of committed nodes as a bud is not a journal this volume
// could have written, and its recovery may cut those nodes.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include "fuzz_crypto.h"
#include "fuzz_ubifs.h"
#include <morvu/hrtimer.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>

namespace {

constexpr int LEBS = 20;

std::vector<u8> base_image()
{
    std::ifstream f(MORVU_UBIFS_FIXTURES "/fuzz.img", std::ios::binary);
    std::vector<u8> img((std::istreambuf_iterator<char>(f)), {});
    if (img.empty() || img.size() % FUZZ_UBIFS_LEB || img.size() > size_t(FUZZ_UBIFS_LEB) * LEBS)
        abort();
    img.resize(size_t(FUZZ_UBIFS_LEB) * LEBS, 0xFF);
    return img;
}

bool step_error(int err)
{
    switch (err) {
    case -EINVAL:
    case -EUCLEAN:
    case -ENOMEM:
    case -EBADMSG:
    case -EROFS:
    case -ENOSPC:
    case -ENOENT:
    case -EPERM:
        return true;
    default:
        return false;
    }
}

void fix_crcs(u8 *leb, int from)
{
    for (int offs = from; offs + UBIFS_CH_SZ <= FUZZ_UBIFS_LEB;) {
        auto *ch = reinterpret_cast<ubifs_ch *>(leb + offs);
        u32 len = le32_to_cpu(ch->len);
        if (len < UBIFS_CH_SZ || len > u32(FUZZ_UBIFS_LEB - offs))
            break;
        fuzz_ubifs_fix_crc(leb + offs, len);
        offs += ALIGN(static_cast<int>(len), 8);
    }
}

u8 *leb_of(std::vector<u8> &img, int lnum) { return img.data() + size_t(lnum) * FUZZ_UBIFS_LEB; }

// The first byte after the last node of a LEB's chain: where a log
// section of mkfs ends.
int chain_end(const u8 *leb)
{
    int offs = 0;
    while (offs + UBIFS_CH_SZ <= FUZZ_UBIFS_LEB) {
        const auto *ch = reinterpret_cast<const ubifs_ch *>(leb + offs);
        if (le32_to_cpu(ch->magic) != UBIFS_MAGIC_WORD)
            break;
        u32 len = le32_to_cpu(ch->len);
        if (len < UBIFS_CH_SZ || len > u32(FUZZ_UBIFS_LEB - offs))
            break;
        offs += ALIGN(static_cast<int>(len), 8);
    }
    return offs;
}

void build(std::vector<u8> &img, const uint8_t *data, size_t size, std::set<std::pair<int, int>> &filled)
{
    u8 flags = data[0];
    if (size < 3)
        return;
    int refs = data[1] & 15;
    size_t i = 2;
    u8 *log = leb_of(img, UBIFS_LOG_LNUM);
    int offs = ALIGN(chain_end(log), 512);
    std::vector<std::pair<int, int>> buds;
    for (int r = 0; r < refs && i + 3 <= size && offs + UBIFS_REF_NODE_SZ <= FUZZ_UBIFS_LEB; r++, i += 3) {
        std::vector<u8> node = std::vector<u8>(UBIFS_REF_NODE_SZ, 0);
        auto *ref = reinterpret_cast<ubifs_ref_node *>(node.data());
        ref->ch.magic = cpu_to_le32(UBIFS_MAGIC_WORD);
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->ch.len = cpu_to_le32(UBIFS_REF_NODE_SZ);
        ref->ch.sqnum = cpu_to_le64(1000 + r);
        int lnum = 16 + data[i] % (LEBS - 16);
        int boffs = (data[i + 1] % (FUZZ_UBIFS_LEB / 512)) * 512;
        ref->lnum = cpu_to_le32(lnum);
        ref->offs = cpu_to_le32(boffs);
        ref->jhead = cpu_to_le32(data[i + 2] % 4);
        ref->ch.crc = cpu_to_le32(crc32_le(0xFFFFFFFF, node.data() + 8, UBIFS_REF_NODE_SZ - 8));
        memcpy(log + offs, node.data(), UBIFS_REF_NODE_SZ);
        // Each reference alone in its unit, as the log writes them.
        offs += 512;
        buds.push_back({lnum, boffs});
    }
    if ((flags & 1) && i < size) {
        size_t n = std::min<size_t>(std::min<size_t>(data[i], size - i - 1), size_t(FUZZ_UBIFS_LEB - offs));
        memcpy(log + offs, data + i + 1, n);
        i += 1 + n;
    }
    for (auto [lnum, boffs] : buds) {
        if (i + 2 > size)
            break;
        size_t n = data[i] | (data[i + 1] << 8);
        i += 2;
        n = std::min(std::min(n, size - i), size_t(FUZZ_UBIFS_LEB - boffs));
        memcpy(leb_of(img, lnum) + boffs, data + i, n);
        filled.insert({lnum, boffs});
        i += n;
    }
}

// Every level-0 branch of the index reads.
void read_every_branch(ubifs_fs_info *c)
{
    std::vector<u8> node(UBIFS_MAX_NODE_SZ);
    ubifs_key lo = {};
    znode *zn;
    int n;
    mutex_lock(&c->tnc_mutex);
    int found = ubifs_tnc_find_level0(c, &lo, &zn, &n);
    if (found < 0)
        abort();
    if (n < 0 && ubifs_tnc_step_next(c, &zn, &n)) {
        mutex_unlock(&c->tnc_mutex);
        return;
    }
    for (int steps = 0; steps < 65536; steps++) {
        if (n < 0 || n >= zn->child_cnt || zn->level)
            abort();
        if (int e = ubifs_leaf_read(c, &zn->zbranch[n], node.data())) {
            if (getenv("FUZZ_DEBUG"))
                fprintf(stderr, "branch %d:%d len %d key %08x %08x err %d\n%s\n", zn->zbranch[n].lnum,
                        zn->zbranch[n].offs, zn->zbranch[n].len, zn->zbranch[n].key.u32s[0],
                        zn->zbranch[n].key.u32s[1], e, seam_log());
            abort();
        }
        if (ubifs_tnc_step_next(c, &zn, &n))
            break;
    }
    mutex_unlock(&c->tnc_mutex);
}

// The read-write mount's steps from the superblock to the end of recovery.
int bring_up(ubifs_fs_info *c, bool force_recovery)
{
    c->mount_in_progress = 1;
    int err = ubifs_superblock_read(c);
    if (!err)
        err = ubifs_test_sb_geometry(c);
    if (!err)
        err = ubifs_test_jheads_setup(c);
    if (err)
        return err;
    c->max_bud_bytes = 1LL << 40;
    c->bg_bud_bytes = 1LL << 40;
    c->min_log_bytes = c->leb_size;
    c->max_orphans = 64;
    // c->sbuf comes with the early geometry.
    c->ileb_buf = kvmalloc(c->leb_size, GFP_KERNEL);
    c->idx_write_buf = kmalloc(ubifs_idx_write_buf_size(c), GFP_KERNEL);
    if (!c->sbuf || !c->ileb_buf || !c->idx_write_buf)
        return -ENOMEM;
    err = ubifs_master_read(c);
    if (err)
        return err;
    if (force_recovery || (c->master_node->flags & cpu_to_le32(UBIFS_MST_DIRTY)))
        c->need_recovery = 1;
    if (c->need_recovery) {
        err = ubifs_heads_recover(c, c->sbuf);
        if (err)
            return err;
    }
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    err = ubifs_lpt_setup(c, 1, 1);
    if (err)
        return err;
    err = ubifs_journal_replay(c);
    if (err)
        return err;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    err = ubifs_orphans_mount(c, c->need_recovery, 0);
    if (err)
        return err;
    if (c->need_recovery) {
        err = ubifs_size_fixup(c, 1);
        if (!err)
            err = ubifs_recovery_gc_commit(c);
    } else {
        err = ubifs_gc_leb_take(c);
    }
    c->mount_in_progress = 0;
    return err;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<u8> img;
    if (img.empty()) {
        fuzz_crypto_setup();
        if (ubifs_compressors_setup())
            abort();
        hrtimer_boot_init();
        img = base_image();
    }
    if (!size)
        return 0;
    std::vector<u8> damaged = img;
    std::set<std::pair<int, int>> filled;
    build(damaged, data, size, filled);
    if (data[0] & 2)
        for (auto [lnum, offs] : filled)
            fix_crcs(leb_of(damaged, lnum), offs);

    fuzz_ubifs_fs fs(512, 512, LEBS);
    ubifs_fs_info *c = fs.c;
    init_rwsem(&c->commit_sem);
    mutex_init(&c->write_reserve_mutex);
    init_waitqueue_head(&c->cmt_wq);
    fs.vol.load_image(damaged);
    int err = bring_up(c, !(data[0] & 4));
    if (err && !step_error(err))
        abort();
    if (getenv("FUZZ_DEBUG"))
        fprintf(stderr, "bring-up %d, %zu flash changes\n", err, fs.vol.log.size());
    if (!err)
        read_every_branch(c);
    ubifs_gc_idx_list_free(c);
    kfree(c->idx_write_buf);
    kvfree(c->ileb_buf);
    c->idx_write_buf = nullptr;
    c->ileb_buf = nullptr;
    return 0;
}
