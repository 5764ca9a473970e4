// The superblock node in LEB 0: read and checked at every mount, written
// back when it changes, and, on an empty volume, the default file system
// created around it first.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uuid.h>
#include <morvu/timekeeping.h>
#include <morvu/fs.h>

// The format version of new file systems (4 or 5).
constinit int ubifs_default_version = UBIFS_FORMAT_VERSION;

namespace {

constexpr int DEFAULT_JNL_PERCENT = 5;
// 32 MiB, compared with the journal size in bytes, so the number of journal LEBs this allows
// depends on the LEB size.
constexpr long long DEFAULT_MAX_JNL = 32 * 1024 * 1024;
constexpr int DEFAULT_LSAVE_CNT = 256;
constexpr int DEFAULT_FANOUT = 8;
// Stored in the superblock as the count of data heads only. The reader adds NONDATA_JHEADS_CNT,
// giving 1 + 2 = 3, the one total validate_sb accepts.
constexpr int DEFAULT_JHEADS_CNT = 1;
constexpr int NONDATA_JHEADS_CNT = 2;
constexpr u32 DEFAULT_TIME_GRAN = 1000000000;
constexpr int DEFAULT_RP_PERCENT = 5;
constexpr long long DEFAULT_MAX_RP_SIZE = 5 * 1024 * 1024;
constexpr int UBIFS_FIRST_INO = 64;
constexpr int UBIFS_ROOT_INO = 1;
// In octal this is 040755: a directory with rwxr-xr-x permissions.
constexpr u32 ROOT_MODE = 0x41ED;

// The first compressor at hand in the order zstd, LZO, zlib.
int default_compressor(const ubifs_fs_info *c)
{
    // A compressor set by mount option is returned as it is, without asking whether it is present;
    // only the default order below does that.
    if (c->option_state.override_compr)
        return c->option_state.compr_type;
    static constexpr int order[] = {UBIFS_COMPR_ZSTD, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB};
    for (int t : order)
        if (ubifs_compr_present(c, t))
            return t;
    return UBIFS_COMPR_NONE;
}

// The length is rounded up to whole write units, so a 160-byte node with 2048-byte units gets a
// 2048-byte buffer. The memory is zeroed, so fields the caller does not set stay zero.
void *alloc_node(const ubifs_fs_info *c, int len) { return kzalloc(ALIGN(len, c->min_io_size), GFP_KERNEL); }

// Sizes the areas first, then builds five nodes in memory, then writes them. The main area starts
// with the root index node in its first LEB and the root inode in its second, and the third is
// named for garbage collection. Expects the LEB count, LEB size and write unit to be set in c
// already.
int create_default_filesystem(ubifs_fs_info *c)
{
    int jnl_lebs, log_lebs, max_buds, main_lebs, main_first, lpt_first, lpt_lebs = 0, orph_lebs, big_lpt = 0;
    int min_leb_cnt = UBIFS_MIN_LEB_CNT, err;
    u32 sup_flags = 0;

    c->key_len = UBIFS_SK_LEN;
    c->key_hash = ubifs_name_hash_r5;
    c->key_hash_type = UBIFS_KEY_HASH_R5;

    // Up to this count the product with 5 fits an int: 429496728 * 5 = 2147483640. Larger volumes
    // divide first, which loses at most a few LEBs to rounding.
    if (c->leb_cnt > 429496728)
        jnl_lebs = c->leb_cnt / 100 * DEFAULT_JNL_PERCENT;
    else
        jnl_lebs = c->leb_cnt * DEFAULT_JNL_PERCENT / 100;
    if (jnl_lebs < UBIFS_MIN_JNL_LEBS)
        jnl_lebs = UBIFS_MIN_JNL_LEBS;
    // The cap comes after the minimum, so it wins if both apply. With 128 KiB LEBs, an 8000-LEB
    // volume asks for 400 journal LEBs (50 MiB) and gets 256.
    if (static_cast<long long>(jnl_lebs) * c->leb_size > DEFAULT_MAX_JNL)
        jnl_lebs = static_cast<int>(DEFAULT_MAX_JNL / c->leb_size);

    // Two reference nodes per bud and one LEB for the commit.
    long long tmp = 2LL * c->ref_node_aligned * jnl_lebs + c->leb_size - 1;
    // Rounds the reference space up to whole LEBs, then adds the commit LEB. For 200 journal LEBs
    // of 128 KiB and 2048-byte references, 819200 bytes need 7 LEBs, so the log gets 8.
    log_lebs = static_cast<int>(tmp / c->leb_size) + 1;
    // A volume with room to spare gets one more log LEB. The minimum is raised with it, so that
    // the orphan test below does not count the same spare LEB twice.
    if (c->leb_cnt - min_leb_cnt > 8) {
        log_lebs += 1;
        min_leb_cnt += 1;
    }
    max_buds = jnl_lebs - log_lebs;
    if (max_buds < UBIFS_MIN_BUD_LEBS)
        max_buds = UBIFS_MIN_BUD_LEBS;
    orph_lebs = UBIFS_MIN_ORPH_LEBS;
    if (c->leb_cnt - min_leb_cnt > 1)
        orph_lebs += 1;

    // This count still includes the LPT area, whose size is not known yet. The LPT call gets the
    // address of main_lebs, so main_first may only be worked out after it returns.
    main_lebs = c->leb_cnt - UBIFS_LOG_LNUM - log_lebs - orph_lebs;
    lpt_first = UBIFS_LOG_LNUM + log_lebs;
    c->lsave_cnt = DEFAULT_LSAVE_CNT;
    c->max_leb_cnt = c->leb_cnt;
    err = ubifs_lpt_create_default(c, &main_lebs, lpt_first, &lpt_lebs, &big_lpt);
    if (err)
        return err;
    main_first = c->leb_cnt - main_lebs;

    // Room for exactly one branch, the one that points to the root inode; key and hash lengths are
    // part of a branch.
    int idx_node_size = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len + c->hash_len;
    auto *sup = static_cast<ubifs_sb_node *>(alloc_node(c, UBIFS_SB_NODE_SZ));
    auto *mst = static_cast<ubifs_mst_node *>(alloc_node(c, UBIFS_MST_NODE_SZ));
    auto *idx = static_cast<ubifs_idx_node *>(alloc_node(c, idx_node_size));
    auto *ino = static_cast<ubifs_ino_node *>(alloc_node(c, UBIFS_INO_NODE_SZ));
    auto *cs = static_cast<ubifs_cs_node *>(alloc_node(c, UBIFS_CS_NODE_SZ));
    // One test covers all five buffers, because kfree accepts null and the exit path can free
    // whatever was allocated.
    if (!sup || !mst || !idx || !ino || !cs) {
        err = -ENOMEM;
        goto out;
    }

    if (big_lpt)
        sup_flags |= UBIFS_FLG_BIGLPT;
    // validate_sb refuses format 5 without this flag, so the version written below and the flag
    // must go together.
    if (ubifs_default_version > 4)
        sup_flags |= UBIFS_FLG_DOUBLE_HASH;

    sup->ch.node_type = UBIFS_SB_NODE;
    sup->key_hash = UBIFS_KEY_HASH_R5;
    sup->key_fmt = UBIFS_SIMPLE_KEY_FMT;
    sup->flags = cpu_to_le32(sup_flags);
    sup->min_io_size = cpu_to_le32(c->min_io_size);
    sup->leb_size = cpu_to_le32(c->leb_size);
    sup->leb_cnt = cpu_to_le32(c->leb_cnt);
    sup->max_leb_cnt = cpu_to_le32(c->max_leb_cnt);
    sup->max_bud_bytes = cpu_to_le64(static_cast<u64>(max_buds) * c->leb_size);
    sup->log_lebs = cpu_to_le32(log_lebs);
    sup->lpt_lebs = cpu_to_le32(lpt_lebs);
    sup->orph_lebs = cpu_to_le32(orph_lebs);
    sup->jhead_cnt = cpu_to_le32(DEFAULT_JHEADS_CNT);
    sup->fanout = cpu_to_le32(DEFAULT_FANOUT);
    sup->lsave_cnt = cpu_to_le32(c->lsave_cnt);
    sup->fmt_version = cpu_to_le32(ubifs_default_version);
    sup->time_gran = cpu_to_le32(DEFAULT_TIME_GRAN);
    sup->default_compr = cpu_to_le16(default_compressor(c));
    generate_random_uuid(sup->uuid);
    {
        // The reserve is 5% of the main area, at most 5 MiB. With 1000 main LEBs of 128 KiB, 5% is
        // 6553600 bytes, so the cap of 5242880 is stored.
        long long rp = static_cast<long long>(main_lebs) * c->leb_size * DEFAULT_RP_PERCENT / 100;
        if (rp > DEFAULT_MAX_RP_SIZE)
            rp = DEFAULT_MAX_RP_SIZE;
        sup->rp_size = cpu_to_le64(rp);
    }
    sup->ro_compat_version = cpu_to_le32(UBIFS_RO_COMPAT_VERSION);
    sup->hash_algo = cpu_to_le16(0xFFFF);

    mst->ch.node_type = UBIFS_MST_NODE;
    mst->log_lnum = cpu_to_le32(UBIFS_LOG_LNUM);
    mst->highest_inum = cpu_to_le64(UBIFS_FIRST_INO);
    mst->cmt_no = 0;
    mst->root_lnum = cpu_to_le32(main_first);
    mst->root_offs = 0;
    mst->root_len = cpu_to_le32(idx_node_size);
    mst->gc_lnum = cpu_to_le32(main_first + 2);
    mst->ihead_lnum = cpu_to_le32(main_first);
    // The index head stands at the first write unit after the root index node, in the same LEB.
    mst->ihead_offs = cpu_to_le32(ALIGN(idx_node_size, c->min_io_size));
    mst->index_size = cpu_to_le64(ALIGN(idx_node_size, 8));
    mst->lpt_lnum = cpu_to_le32(c->lpt_lnum);
    mst->lpt_offs = cpu_to_le32(c->lpt_offs);
    mst->nhead_lnum = cpu_to_le32(c->nhead_lnum);
    mst->nhead_offs = cpu_to_le32(c->nhead_offs);
    mst->ltab_lnum = cpu_to_le32(c->ltab_lnum);
    mst->ltab_offs = cpu_to_le32(c->ltab_offs);
    mst->lsave_lnum = cpu_to_le32(c->lsave_lnum);
    mst->lsave_offs = cpu_to_le32(c->lsave_offs);
    mst->lscan_lnum = cpu_to_le32(main_first);
    // The index LEB and the inode LEB are in use; the LEB named in gc_lnum still counts as empty.
    mst->empty_lebs = cpu_to_le32(main_lebs - 2);
    mst->idx_lebs = cpu_to_le32(1);
    mst->leb_cnt = cpu_to_le32(c->leb_cnt);
    {
        // Both nodes occupy whole write units, and the unused tail of the last unit is dirty, not
        // free: a 160-byte node in a 2048-byte unit leaves 1888 dirty bytes. Free, dirty and used
        // bytes plus the index node add up to the whole main area, and a change to one figure must
        // keep that sum.
        long long idx_al = ALIGN(idx_node_size, c->min_io_size), ino_al = ALIGN(+UBIFS_INO_NODE_SZ, c->min_io_size);
        long long free = static_cast<long long>(main_lebs) * c->leb_size - idx_al - ino_al;
        long long dirty = idx_al - idx_node_size + ino_al - UBIFS_INO_NODE_SZ;
        mst->total_free = cpu_to_le64(free);
        mst->total_dirty = cpu_to_le64(dirty);
        mst->total_used = cpu_to_le64(UBIFS_INO_NODE_SZ);
        mst->total_dead = 0;
        // Dark space is counted for all main LEBs but one, since the index LEB does not contribute
        // to it.
        mst->total_dark = cpu_to_le64(static_cast<long long>(main_lebs - 1) * c->dark_wm);
    }

    {
        ubifs_key key;
        // The same key goes into the index branch and into the inode node, which is how a lookup
        // through the index matches the inode.
        ino_key_init(&key, UBIFS_ROOT_INO);
        idx->ch.node_type = UBIFS_IDX_NODE;
        idx->child_cnt = cpu_to_le16(1);
        idx->level = 0;
        auto *br = reinterpret_cast<ubifs_branch *>(idx->branches);
        br->lnum = cpu_to_le32(main_first + 1);
        br->offs = 0;
        br->len = cpu_to_le32(UBIFS_INO_NODE_SZ);
        key_write(&key, br->key);

        ino->ch.node_type = UBIFS_INO_NODE;
        key_write_slot(&key, ino->key);
        ino->creat_sqnum = cpu_to_le64(++c->last_sqnum);
        // A directory without subdirectories has two links, and the root is created empty.
        ino->nlink = cpu_to_le32(2);
        u64 now = static_cast<u64>(ktime_get_real_seconds());
        ino->atime_sec = ino->ctime_sec = ino->mtime_sec = cpu_to_le64(now);
        ino->mode = cpu_to_le32(ROOT_MODE);
        ino->size = cpu_to_le64(UBIFS_INO_NODE_SZ);
        ino->flags = cpu_to_le32(UBIFS_COMPR_FL);
    }
    cs->ch.node_type = UBIFS_CS_NODE;
    cs->cmt_no = 0;

    // The inode is written before the index node that points to it, and both before the two master
    // copies that point to the index. A master copy therefore never refers to a node that has not
    // been written yet. The first error ends the sequence.
    err = ubifs_node_write_auth(c, sup, UBIFS_SB_NODE_SZ, 0, 0, UBIFS_SB_HMAC_OFFS);
    if (err)
        goto out;
    err = ubifs_node_write(c, ino, UBIFS_INO_NODE_SZ, main_first + 1, 0);
    if (err)
        goto out;
    err = ubifs_node_write(c, idx, idx_node_size, main_first, 0);
    if (err)
        goto out;
    err = ubifs_node_write_auth(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0, UBIFS_MST_HMAC_OFFS);
    if (err)
        goto out;
    err = ubifs_node_write_auth(c, mst, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM + 1, 0, UBIFS_MST_HMAC_OFFS);
    if (err)
        goto out;
    // The log opens with a commit start node whose number, 0, equals the one in the master node.
    err = ubifs_node_write(c, cs, UBIFS_CS_NODE_SZ, UBIFS_LOG_LNUM, 0);
    if (err)
        goto out;
    ubifs_msg(c, "default file-system created");

// Success falls through to here as well, with err 0 from the last write; the buffers are not
// needed after that.
out:
    kfree(cs);
    kfree(ino);
    kfree(idx);
    kfree(mst);
    kfree(sup);
    return err;
}

// Clamps to the symmetric range of plus or minus 2147483647, so 3000000000 becomes 2147483647 and
// -2147483648 becomes -2147483647.
int sat_int(long long v)
{
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF ? -0x7FFFFFFF : static_cast<int>(v);
}

// Checks the values already copied into c, so it must run after the area limits have been
// computed. The number in err only tells the log which check failed: checks with a message of
// their own leave it at 1, and the caller gets -EINVAL in all cases.
int validate_sb(ubifs_fs_info *c, ubifs_sb_node *sup)
{
    int err = 1;
    long long min_leb_cnt;
    long long max_bytes;

    // Null here means that ubifs_superblock_read did not know the hash type in the node.
    if (!c->key_hash) {
        err = 2;
        goto failed;
    }
    if (sup->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        err = 3;
        goto failed;
    }
    // The write unit and LEB size must equal those of the volume, because the positions and
    // lengths on flash were laid out with them.
    if (static_cast<int>(le32_to_cpu(sup->min_io_size)) != c->min_io_size) {
        ubifs_err(c, "min. I/O unit mismatch: %d in superblock, %d real", le32_to_cpu(sup->min_io_size),
                  c->min_io_size);
        goto failed;
    }
    if (static_cast<int>(le32_to_cpu(sup->leb_size)) != c->leb_size) {
        ubifs_err(c, "LEB size mismatch: %d in superblock, %d real", le32_to_cpu(sup->leb_size), c->leb_size);
        goto failed;
    }
    // main_lebs is what remains after the other areas, so it turns negative when they add up to
    // more than the volume, and this test catches that too.
    if (c->log_lebs < UBIFS_MIN_LOG_LEBS || c->lpt_lebs < UBIFS_MIN_LPT_LEBS || c->orph_lebs < UBIFS_MIN_ORPH_LEBS ||
        c->main_lebs < UBIFS_MIN_MAIN_LEBS) {
        err = 4;
        goto failed;
    }
    // Summed in 64 bits, since the terms come from flash; sat_int only narrows the result for the
    // message.
    min_leb_cnt = static_cast<long long>(UBIFS_LOG_LNUM) + c->log_lebs + c->lpt_lebs + c->orph_lebs + c->jhead_cnt + 6;
    if (c->leb_cnt < min_leb_cnt || c->leb_cnt > c->volume_info.leb_count) {
        ubifs_err(c, "bad LEB count: %d in superblock, %d on UBI volume, %d minimum required", c->leb_cnt,
                  c->volume_info.leb_count, sat_int(min_leb_cnt));
        goto failed;
    }
    if (c->max_leb_cnt < c->leb_cnt) {
        ubifs_err(c, "max. LEB count %d less than LEB count %d", c->max_leb_cnt, c->leb_cnt);
        goto failed;
    }
    if (c->max_bud_bytes < static_cast<long long>(c->leb_size) * UBIFS_MIN_BUD_LEBS) {
        ubifs_err(c, "too small journal (%lld bytes), must be at least %lld bytes", c->max_bud_bytes,
                  static_cast<long long>(c->leb_size) * UBIFS_MIN_BUD_LEBS);
        goto failed;
    }
    // The journal's buds lie in the main area, so their byte limit cannot exceed its size.
    max_bytes = static_cast<long long>(c->leb_size) * c->main_lebs;
    if (c->max_bud_bytes > max_bytes) {
        ubifs_err(c, "too large journal size (%lld bytes), only %lld bytes available in the main area",
                  c->max_bud_bytes, max_bytes);
        goto failed;
    }
    if (c->jhead_cnt != NONDATA_JHEADS_CNT + 1) {
        err = 9;
        goto failed;
    }
    // An index node with the full number of branches has to fit into one LEB. The product is
    // 64-bit, so a huge fanout fails the comparison and does not wrap.
    if (c->fanout < UBIFS_MIN_FANOUT ||
        UBIFS_IDX_NODE_SZ + static_cast<long long>(c->fanout) * (UBIFS_BRANCH_SZ + c->key_len + c->hash_len) >
            c->leb_size) {
        err = 10;
        goto failed;
    }
    // Up to 256 entries pass whatever the volume size. Above that, the count may not exceed the
    // main LEBs the volume would have at its maximum size.
    if (c->lsave_cnt < 0 ||
        (c->lsave_cnt > DEFAULT_LSAVE_CNT && c->lsave_cnt > static_cast<long long>(c->max_leb_cnt) - UBIFS_LOG_LNUM -
                                                                c->log_lebs - c->lpt_lebs - c->orph_lebs)) {
        err = 11;
        goto failed;
    }
    if (c->rp_size < 0 || max_bytes < c->rp_size) {
        err = 14;
        goto failed;
    }
    // The granularity is in nanoseconds, so valid values run from 1 to one second.
    if (c->time_gran == 0 || c->time_gran > DEFAULT_TIME_GRAN) {
        err = 15;
        goto failed;
    }
    if (!c->double_hash && c->fmt_version >= 5) {
        err = 16;
        goto failed;
    }
    return 0;

failed:
    ubifs_err(c, "bad superblock, error %d", err);
    ubifs_node_dump(c, sup);
    return -EINVAL;
}

} // namespace

// Reads the node, copies its fields into c in CPU byte order, computes the area limits and leaves
// the final verdict to validate_sb. Fields in c may already be changed when an error is returned.
int ubifs_superblock_read(ubifs_fs_info *c)
{
    int err;
    // A new file system is read back from flash like an existing one, so it passes the same
    // checks.
    if (c->volume_empty) {
        err = create_default_filesystem(c);
        if (err)
            return err;
    }
    // Rounded up to whole write units because ubifs_superblock_write sends that length; a buffer
    // of the bare node size would be overrun when written back.
    auto *sup = static_cast<ubifs_sb_node *>(kmalloc(ALIGN(+UBIFS_SB_NODE_SZ, c->min_io_size), GFP_NOFS));
    if (!sup)
        return -ENOMEM;
    err = ubifs_node_read_flash(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
    if (err) {
        kfree(sup);
        return err;
    }
    // From here on c owns the node, which is why the error returns below do not free it. An
    // earlier copy is dropped only once the new read has succeeded.
    kfree(c->sb_node_copy);
    c->sb_node_copy = sup;

    c->fmt_version = static_cast<int>(le32_to_cpu(sup->fmt_version));
    c->ro_compat_level = static_cast<int>(le32_to_cpu(sup->ro_compat_version));
    // A newer format can still be mounted read-only if its read-only level is supported. With such
    // a level, a read-write mount gets -EROFS and a read-only one goes on with ro_only_format set;
    // a level that is too new gives -EINVAL either way.
    if (c->fmt_version > UBIFS_FORMAT_VERSION) {
        ubifs_assert(c, !c->ro_media || c->ro_mount);
        if (!c->ro_mount || c->ro_compat_level > UBIFS_RO_COMPAT_VERSION) {
            ubifs_err(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                      c->fmt_version, c->ro_compat_level, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
            if (c->ro_compat_level <= UBIFS_RO_COMPAT_VERSION) {
                ubifs_msg(c, "only R/O mounting is possible");
                return -EROFS;
            }
            return -EINVAL;
        }
        c->ro_only_format = 1;
    }
    if (c->fmt_version < UBIFS_MIN_FORMAT_VERSION) {
        ubifs_err(c, "on-flash format version %d is not supported", c->fmt_version);
        return -EINVAL;
    }

    switch (sup->key_hash) {
    case UBIFS_KEY_HASH_R5:
        c->key_hash = ubifs_name_hash_r5;
        c->key_hash_type = UBIFS_KEY_HASH_R5;
        break;
    case UBIFS_KEY_HASH_TEST:
        c->key_hash = ubifs_name_hash_test;
        c->key_hash_type = UBIFS_KEY_HASH_TEST;
        break;
    // An unknown hash is not refused here: the null pointer makes validate_sb fail later, and the
    // stored type is kept.
    default:
        c->key_hash = nullptr;
        c->key_hash_type = sup->key_hash;
        break;
    }
    c->key_fmt = sup->key_fmt;
    if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        ubifs_err(c, "unsupported key format");
        return -EINVAL;
    }
    c->key_len = UBIFS_SK_LEN;

    c->leb_cnt = static_cast<int>(le32_to_cpu(sup->leb_cnt));
    c->max_leb_cnt = static_cast<int>(le32_to_cpu(sup->max_leb_cnt));
    c->max_bud_bytes = static_cast<long long>(le64_to_cpu(sup->max_bud_bytes));
    c->log_lebs = static_cast<int>(le32_to_cpu(sup->log_lebs));
    c->lpt_lebs = static_cast<int>(le32_to_cpu(sup->lpt_lebs));
    c->orph_lebs = static_cast<int>(le32_to_cpu(sup->orph_lebs));
    // Widened before the addition, because a stored 2147483647 plus 2 would overflow an int. The
    // saturated result then fails the check for exactly 3 heads.
    c->jhead_cnt = sat_int(static_cast<long long>(static_cast<int>(le32_to_cpu(sup->jhead_cnt))) + NONDATA_JHEADS_CNT);
    c->fanout = static_cast<int>(le32_to_cpu(sup->fanout));
    c->lsave_cnt = static_cast<int>(le32_to_cpu(sup->lsave_cnt));
    c->rp_size = static_cast<long long>(le64_to_cpu(sup->rp_size));
    c->rp_uid = le32_to_cpu(sup->rp_uid);
    c->rp_gid = le32_to_cpu(sup->rp_gid);
    // A mount option takes precedence over the stored compressor; otherwise the mask keeps the
    // value within 0 to 3.
    if (!c->option_state.override_compr)
        c->default_compr = le16_to_cpu(sup->default_compr) & 0x3;
    c->time_gran = le32_to_cpu(sup->time_gran);
    memcpy(c->uuid, sup->uuid, sizeof(c->uuid));

    u32 sup_flags = le32_to_cpu(sup->flags);
    c->big_lpt = !!(sup_flags & UBIFS_FLG_BIGLPT);
    c->space_fixup = !!(sup_flags & UBIFS_FLG_SPACE_FIXUP);
    c->double_hash = !!(sup_flags & UBIFS_FLG_DOUBLE_HASH);
    c->encrypted = !!(sup_flags & UBIFS_FLG_ENCRYPTION);

    if (sup_flags & UBIFS_FLG_AUTHENTICATION) {
        ubifs_err(c, "authenticated FS found, but no key given");
        return -EINVAL;
    }
    ubifs_msg(c, "Mounting in %sauthenticated mode", "un");
    // Unknown flags stop the mount, since they may stand for a layout this code cannot interpret.
    if (sup_flags & ~UBIFS_FLG_MASK) {
        ubifs_err(c, "Unknown feature flags found: %#x", sup_flags & ~UBIFS_FLG_MASK);
        return -EINVAL;
    }
    if (c->encrypted) {
        ubifs_err(c, "file system contains encrypted files but UBIFS was built without crypto support.");
        return -EINVAL;
    }

    // The volume has grown since the superblock was written, so the file system grows up to its
    // own limit. With 1000 LEBs stored, 1500 on the volume and a maximum of 1200, the count
    // becomes 1200. This has to come before the area limits, which give the new LEBs to the main
    // area; the node is changed too and marked for writing back.
    if (c->leb_cnt < c->volume_info.leb_count && c->leb_cnt < c->max_leb_cnt) {
        c->leb_cnt = min(c->volume_info.leb_count, c->max_leb_cnt);
        sup->leb_cnt = cpu_to_le32(c->leb_cnt);
        c->superblock_dirty = 1;
    }

    // Area sizes come from flash: sums are taken wide and saturated, so
    // that absurd values fail the checks below instead of overflowing.
    c->log_size_bytes = static_cast<long long>(c->log_lebs) * c->leb_size;
    // The areas follow one another without gaps, and the "last" numbers are inclusive. If the log
    // starts at LEB 3 and has 5 LEBs, it ends at 7; 2 LPT LEBs take 8 and 9, one orphan LEB takes
    // 10, and of 100 LEBs 89 remain for the main area, starting at 11.
    c->log_last_lnum = sat_int(UBIFS_LOG_LNUM + static_cast<long long>(c->log_lebs) - 1);
    c->lpt_first = sat_int(static_cast<long long>(c->log_last_lnum) + 1);
    c->lpt_last = sat_int(static_cast<long long>(c->lpt_first) + c->lpt_lebs - 1);
    c->orph_first = sat_int(static_cast<long long>(c->lpt_last) + 1);
    c->orph_last = sat_int(static_cast<long long>(c->orph_first) + c->orph_lebs - 1);
    c->main_lebs = sat_int(static_cast<long long>(c->leb_cnt) - UBIFS_LOG_LNUM - c->log_lebs - c->lpt_lebs -
                           c->orph_lebs);
    c->main_first = sat_int(static_cast<long long>(c->leb_cnt) - c->main_lebs);

    return validate_sb(c, sup);
}

// The buffer behind sup must hold the node size rounded up to whole write units, as that many
// bytes are sent. The node is prepared first, then LEB 0 is replaced as a whole.
int ubifs_superblock_write(ubifs_fs_info *c, ubifs_sb_node *sup)
{
    int len = ALIGN(+UBIFS_SB_NODE_SZ, c->min_io_size);
    ubifs_node_prepare_auth(c, sup, UBIFS_SB_NODE_SZ, UBIFS_SB_HMAC_OFFS, 1);
    return ubifs_change_leb(c, UBIFS_SB_LNUM, sup, len);
}

int ubifs_encryption_enable(ubifs_fs_info *) { return -EOPNOTSUPP; }

namespace {

// Rewrites the first len bytes of a LEB atomically, so that what follows
// them is truly erased; length 0 unmaps it.
int leb_fixup(ubifs_fs_info *c, int lnum, int len)
{
    // A full LEB is not allowed here: it has no free space to fix, so callers skip it. A
    // 131072-byte LEB with 100352 free bytes is rewritten with length 30720.
    ubifs_assert(c, len >= 0 && len % c->min_io_size == 0 && len < c->leb_size);
    if (len == 0)
        return ubifs_unmap_leb(c, lnum);
    // c->sbuf serves as the intermediate buffer, so its earlier contents are lost.
    int err = ubifs_read_leb(c, lnum, c->sbuf, 0, len, 1);
    if (err)
        return err;
    return ubifs_change_leb(c, lnum, c->sbuf, len);
}

// Needs the master node, log positions and LPT tables in c to be loaded, since they say how much
// of a LEB is in use. The caller holds lp_mutex throughout.
int fixup_all_lebs(ubifs_fs_info *c)
{
    int err;
    for (int lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
        // Both master LEBs are kept up to the end of the current master node.
        err = leb_fixup(c, lnum, c->master_offs + c->master_node_aligned);
        if (err)
            return err;
    }
    // The log between head and tail, in circular order, holds nothing live.
    for (int lnum = c->lhead_lnum + 1;; lnum++) {
        if (lnum > c->log_last_lnum)
            lnum = UBIFS_LOG_LNUM;
        if (lnum == c->ltail_lnum || lnum == c->lhead_lnum)
            break;
        err = leb_fixup(c, lnum, 0);
        if (err)
            return err;
    }
    // Only the commit start node at offset 0 is kept, so this must run before anything else is
    // added to the log head.
    err = leb_fixup(c, c->lhead_lnum, ALIGN(+UBIFS_CS_NODE_SZ, c->min_io_size));
    if (err)
        return err;
    for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
        // The table is indexed from the start of the LPT area, not by LEB number. A wholly free
        // LEB yields length 0 and is unmapped.
        int free = c->ltab[lnum - c->lpt_first].free;
        if (free > 0) {
            err = leb_fixup(c, lnum, c->leb_size - free);
            if (err)
                return err;
        }
    }
    // The whole orphan area is unmapped, so nothing in it may still be needed at this point.
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        err = leb_fixup(c, lnum, 0);
        if (err)
            return err;
    }
    for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, lnum);
        if (IS_ERR(lp))
            return static_cast<int>(PTR_ERR(lp));
        if (lp->free > 0) {
            err = leb_fixup(c, lnum, c->leb_size - lp->free);
            if (err)
                return err;
        }
    }
    return 0;
}

} // namespace

// Both copies of the flag are cleared only after all LEBs have been handled. After an error they
// stay set, and so does the flag on flash, so the next mount finds the work still to be done.
int ubifs_free_space_fixup(ubifs_fs_info *c)
{
    ubifs_assert(c, c->space_fixup);
    ubifs_assert(c, !c->ro_mount);
    ubifs_msg(c, "start fixing up free space");
    mutex_lock(&c->lp_mutex);
    int err = fixup_all_lebs(c);
    ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
    if (err)
        return err;
    c->space_fixup = 0;
    // The mask is converted as well, because the copy is kept in on-flash byte order. Setting
    // superblock_dirty only marks the node; it is not written here.
    c->sb_node_copy->flags &= cpu_to_le32(~UBIFS_FLG_SPACE_FIXUP);
    c->superblock_dirty = 1;
    ubifs_msg(c, "free space fixup complete");
    return 0;
}
