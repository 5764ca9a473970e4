// A mkfs.ubifs volume of 24 16-KiB LEBs, damaged by the input, through the
// read-only mount sequence (superblock, master, LEB properties, journal
// replay, orphans), then every leaf of the index read and every data node
// decompressed. Only the mount's own errors come back; the volume is never
// written; a refused mount leaves no memory behind (leaks fail under ASan).
//
// Input: a flags byte (bit 0: recompute the CRC of every node in a patched
// LEB, so damaged fields reach the checks behind the CRC), then patches of
// LEB (1 byte), offset (2 bytes, little-endian), length (1 byte) and bytes.
// The empty input mounts the clean image.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include "fuzz_crypto.h"
#include "fuzz_ubifs.h"
#include <morvu/err.h>
#include <morvu/hrtimer.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>

namespace {

std::vector<u8> base_image()
{
    std::ifstream f(MORVU_UBIFS_FIXTURES "/fuzz.img", std::ios::binary);
    std::vector<u8> img((std::istreambuf_iterator<char>(f)), {});
    // Without its base the target would test nothing.
    if (img.empty() || img.size() % FUZZ_UBIFS_LEB || img.size() > size_t(FUZZ_UBIFS_LEB) * FUZZ_UBIFS_LEBS)
        abort();
    return img;
}

bool mount_error(int err)
{
    switch (err) {
    case -EINVAL:
    case -EUCLEAN:
    case -ENOMEM:
    case -EBADMSG:
    case -EROFS:
    case -ENOSPC:
    case -ENOENT:
        return true;
    default:
        return false;
    }
}

// Recomputes the CRC of every node that the chain of lengths reaches.
void fix_crcs(u8 *leb)
{
    for (int offs = 0; offs + UBIFS_CH_SZ <= FUZZ_UBIFS_LEB;) {
        auto *ch = reinterpret_cast<ubifs_ch *>(leb + offs);
        if (le32_to_cpu(ch->magic) != UBIFS_MAGIC_WORD)
            break;
        u32 len = le32_to_cpu(ch->len);
        if (len < UBIFS_CH_SZ || len > u32(FUZZ_UBIFS_LEB - offs))
            break;
        fuzz_ubifs_fix_crc(leb + offs, len);
        offs += ALIGN(static_cast<int>(len), 8);
    }
}

struct entry_name {
    ubifs_key key;
    std::string name;
};

// Every level-0 branch read through the index; data nodes decompressed;
// each entry found again by its key and name, as a lookup would.
void read_every_leaf(ubifs_fs_info *c)
{
    std::vector<entry_name> entries;
    std::vector<u8> node(UBIFS_MAX_NODE_SZ);
    std::vector<u8> out(UBIFS_BLOCK_SIZE);
    ubifs_key lo = {};
    znode *zn;
    int n;
    mutex_lock(&c->tnc_mutex);
    int found = ubifs_tnc_find_level0(c, &lo, &zn, &n);
    if (found < 0) {
        mutex_unlock(&c->tnc_mutex);
        if (!mount_error(found))
            abort();
        return;
    }
    if (n < 0 && ubifs_tnc_step_next(c, &zn, &n)) {
        mutex_unlock(&c->tnc_mutex);
        return;
    }
    for (int steps = 0; steps < 8192; steps++) {
        if (n < 0 || n >= zn->child_cnt || zn->level)
            abort();
        const zbranch *zbr = &zn->zbranch[n];
        // An accepted branch fits its LEB.
        if (zbr->len > UBIFS_MAX_NODE_SZ || zbr->offs < 0 || zbr->offs + zbr->len > c->leb_size)
            abort();
        int err = ubifs_leaf_read(c, zbr, node.data());
        if (err && !mount_error(err))
            abort();
        if (!err && key_type(&zbr->key) == UBIFS_DATA_KEY) {
            auto *dn = reinterpret_cast<ubifs_data_node *>(node.data());
            int dlen = zbr->len - UBIFS_DATA_NODE_SZ;
            int out_len = UBIFS_BLOCK_SIZE;
            if (dlen >= 0)
                (void)ubifs_data_decompress(c, dn->data, dlen, out.data(), &out_len, le16_to_cpu(dn->compr_type));
            if (out_len > UBIFS_BLOCK_SIZE)
                abort();
        }
        if (!err && is_hash_key(c, &zbr->key)) {
            // Readers take an entry only once it validates; a valid one
            // holds its name within the node.
            auto *dent = reinterpret_cast<ubifs_dent_node *>(node.data());
            int nlen = le16_to_cpu(dent->nlen);
            if (!ubifs_entry_node_validate(c, dent)) {
                if (UBIFS_DENT_NODE_SZ + nlen + 1 > zbr->len)
                    abort();
                entries.push_back({zbr->key, std::string(reinterpret_cast<char *>(dent->name), nlen)});
            }
        }
        if (ubifs_tnc_step_next(c, &zn, &n))
            break;
    }
    mutex_unlock(&c->tnc_mutex);
    for (const auto &e : entries) {
        int err = ubifs_tnc_read_entry(c, &e.key, node.data(), e.name.data(), static_cast<int>(e.name.size()));
        if (err && !mount_error(err))
            abort();
    }
}

// Steps 1 to 17 of a read-only mount, over the test geometry helpers.
int mount_ro(ubifs_fs_info *c)
{
    c->ro_mount = 1;
    c->mount_in_progress = 1;
    int err = ubifs_superblock_read(c);
    if (err)
        return err;
    err = ubifs_test_sb_geometry(c);
    if (err)
        return err;
    err = ubifs_test_jheads_setup(c);
    if (err)
        return err;
    c->max_bud_bytes = 1LL << 40;
    c->bg_bud_bytes = 1LL << 40;
    c->min_log_bytes = c->leb_size;
    err = ubifs_master_read(c);
    if (err)
        return err;
    if (c->master_node->flags & cpu_to_le32(UBIFS_MST_DIRTY))
        c->need_recovery = 1;
    err = ubifs_lpt_setup(c, 1, 0);
    if (err)
        return err;
    err = ubifs_journal_replay(c);
    if (err)
        return err;
    err = ubifs_orphans_mount(c, c->need_recovery, 1);
    if (err)
        return err;
    c->mount_in_progress = 0;
    return 0;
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
    std::vector<u8> damaged = img;
    std::set<size_t> patched;
    u8 flags = size ? data[0] : 0;
    for (size_t i = 1; i + 4 <= size;) {
        size_t lnum = data[i] % (damaged.size() / FUZZ_UBIFS_LEB);
        size_t offs = (data[i + 1] | (data[i + 2] << 8)) % FUZZ_UBIFS_LEB;
        size_t len = std::min(std::min<size_t>(data[i + 3], size - i - 4), size_t(FUZZ_UBIFS_LEB) - offs);
        memcpy(damaged.data() + lnum * FUZZ_UBIFS_LEB + offs, data + i + 4, len);
        patched.insert(lnum);
        i += 4 + len;
    }
    if (flags & 1)
        for (size_t l : patched)
            fix_crcs(damaged.data() + l * FUZZ_UBIFS_LEB);

    {
        fuzz_ubifs_fs fs(512, 512);
        ubifs_fs_info *c = fs.c;
        init_rwsem(&c->commit_sem);
        mutex_init(&c->write_reserve_mutex);
        fs.vol.load_image(damaged);
        std::vector<u8> before = fs.vol.image();
        int err = mount_ro(c);
        if (err && !mount_error(err))
            abort();
        // A clean image must mount.
        if (err && size <= 1)
            abort();
        if (!err)
            read_every_leaf(c);
        if (!fs.vol.log.empty() || fs.vol.image() != before)
            abort();
    }
    return 0;
}
