// Data blocks are compressed one by one through the crypto API's
// compression transforms, one shared transform per compressor, made once
// at start-up.
#include "ubifs.h"
#include <morvu/crypto/api.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/sched.h>

namespace {

// Shorter data is never compressed, and a result must save this much.
constexpr int UBIFS_MIN_COMPR_LEN = 128;
// Of 4096 bytes, a result of 4032 saves 64 and is kept; one of 4033 saves 63 and the data is
// stored raw.
constexpr int UBIFS_MIN_COMPRESS_DIFF = 64;

// Each transform is shared by all callers, so these mutexes let one task at a time use it in a
// given direction. A null mutex pointer in a compressor means that direction runs without a lock.
DEFINE_MUTEX(lzo_comp_mutex);
DEFINE_MUTEX(zlib_comp_mutex);
DEFINE_MUTEX(zlib_decomp_mutex);
DEFINE_MUTEX(zstd_comp_mutex);
DEFINE_MUTEX(zstd_decomp_mutex);

constinit ubifs_compressor none_compr = {
    .compr_type = UBIFS_COMPR_NONE,
    .cc = nullptr,
    .comp_mutex = nullptr,
    .decomp_mutex = nullptr,
    .name = "none",
    .capi_name = "",
};

constinit ubifs_compressor lzo_compr = {
    .compr_type = UBIFS_COMPR_LZO,
    .cc = nullptr,
    .comp_mutex = &lzo_comp_mutex,
    .decomp_mutex = nullptr,
    .name = "lzo",
    .capi_name = "lzo",
};

// The name for messages and the name the crypto API knows can differ, as here with zlib and
// deflate.
constinit ubifs_compressor zlib_compr = {
    .compr_type = UBIFS_COMPR_ZLIB,
    .cc = nullptr,
    .comp_mutex = &zlib_comp_mutex,
    .decomp_mutex = &zlib_decomp_mutex,
    .name = "zlib",
    .capi_name = "deflate",
};

constinit ubifs_compressor zstd_compr = {
    .compr_type = UBIFS_COMPR_ZSTD,
    .cc = nullptr,
    .comp_mutex = &zstd_comp_mutex,
    .decomp_mutex = &zstd_decomp_mutex,
    .name = "zstd",
    .capi_name = "zstd",
};

// Names by number, whether or not the compressor was set up.
constexpr const ubifs_compressor *const compr_records[UBIFS_COMPR_TYPES_CNT] = {&none_compr, &lzo_compr,
                                                                                 &zlib_compr, &zstd_compr};

// An algorithm that the kernel does not have leaves the compressor out;
// the users then see it as not compiled in.
int compressor_setup(ubifs_compressor *compr)
{
    if (compr->capi_name[0]) {
        if (!crypto_has_alg(compr->capi_name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK))
            return 0;
        compr->cc = crypto_alloc_base(compr->capi_name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
        if (IS_ERR(compr->cc)) {
            long err = PTR_ERR(compr->cc);
            // Cleared so that compressor_release does not take the error pointer for a transform
            // and free it.
            compr->cc = nullptr;
            pr_err("UBIFS error (pid %d): cannot initialize compressor %s, error %ld\n",
                   task_pid_nr(get_current()), compr->name, err);
            return static_cast<int>(err);
        }
    }
    // Entered last, once the transform exists, because a filled slot tells the users that the
    // compressor can be called.
    ubifs_compressors[compr->compr_type] = compr;
    return 0;
}

// Copes with a compressor that was left out or already released: a null transform is not freed,
// and the slot is cleared only if it points to this compressor.
void compressor_release(ubifs_compressor *compr)
{
    if (compr->capi_name[0] && compr->cc) {
        crypto_free_tfm(compr->cc);
        compr->cc = nullptr;
    }
    if (ubifs_compressors[compr->compr_type] == compr)
        ubifs_compressors[compr->compr_type] = nullptr;
}

// The common fallback of ubifs_data_compress. out_buf needs room for in_len bytes, as the capacity
// in *out_len is overwritten without being looked at.
void store_raw(const void *in_buf, int in_len, void *out_buf, int *out_len, int *compr_type)
{
    memcpy(out_buf, in_buf, in_len);
    *out_len = in_len;
    *compr_type = UBIFS_COMPR_NONE;
}

} // namespace

// Indexed by compression type. A null slot means the type is known but cannot be used;
// compr_records still supplies its name.
constinit ubifs_compressor *ubifs_compressors[UBIFS_COMPR_TYPES_CNT];

bool ubifs_compr_present(const ubifs_fs_info *, int compr_type)
{
    return compr_type >= 0 && compr_type < UBIFS_COMPR_TYPES_CNT && ubifs_compressors[compr_type];
}

const char *ubifs_compr_name(const ubifs_fs_info *, int compr_type)
{
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT)
        return "unknown";
    return compr_records[compr_type]->name;
}

// Cannot fail: whatever goes wrong, the data is stored raw. On entry *compr_type is the wanted
// compressor and *out_len the room in out_buf; on return they hold the type really used and the
// bytes written, so the caller must record the returned type.
void ubifs_data_compress(const ubifs_fs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                         int *compr_type)
{
    if (*compr_type < 0 || *compr_type >= UBIFS_COMPR_TYPES_CNT || *compr_type == UBIFS_COMPR_NONE ||
        in_len < UBIFS_MIN_COMPR_LEN || !ubifs_compressors[*compr_type]) {
        store_raw(in_buf, in_len, out_buf, out_len, compr_type);
        return;
    }
    ubifs_compressor *compr = ubifs_compressors[*compr_type];
    unsigned int dlen = static_cast<unsigned int>(*out_len);
    if (compr->comp_mutex)
        mutex_lock(compr->comp_mutex);
    int err = crypto_comp_compress(compr->cc, static_cast<const u8 *>(in_buf), in_len, static_cast<u8 *>(out_buf),
                                   &dlen);
    if (compr->comp_mutex)
        mutex_unlock(compr->comp_mutex);
    if (err) {
        ubifs_warn(c, "cannot compress %d bytes, compressor %s, error %d, leave data uncompressed", in_len,
                   compr->name, err);
        // The raw copy starts at the beginning of out_buf and so replaces whatever the failed
        // attempt left there.
        store_raw(in_buf, in_len, out_buf, out_len, compr_type);
        return;
    }
    // The signed difference also covers data that grew: 4096 bytes turned into 4100 give -4, which
    // is below the limit.
    if (in_len - static_cast<int>(dlen) < UBIFS_MIN_COMPRESS_DIFF) {
        store_raw(in_buf, in_len, out_buf, out_len, compr_type);
        return;
    }
    *out_len = static_cast<int>(dlen);
}

// Unlike compression this has no fallback, so an unknown type, a missing compressor or bad data is
// an error. *out_len is the room in out_buf on entry and is changed only on success.
int ubifs_data_decompress(const ubifs_fs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                          int compr_type)
{
    if (compr_type < 0 || compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err(c, "invalid compression type %d", compr_type);
        return -EINVAL;
    }
    ubifs_compressor *compr = ubifs_compressors[compr_type];
    if (!compr) {
        ubifs_err(c, "%s compression is not compiled in", compr_records[compr_type]->name);
        return -EINVAL;
    }
    if (compr_type == UBIFS_COMPR_NONE) {
        // The caller's buffer bounds the copy.
        if (in_len > *out_len)
            return -EINVAL;
        memcpy(out_buf, in_buf, in_len);
        *out_len = in_len;
        return 0;
    }
    unsigned int dlen = static_cast<unsigned int>(*out_len);
    if (compr->decomp_mutex)
        mutex_lock(compr->decomp_mutex);
    int err = crypto_comp_decompress(compr->cc, static_cast<const u8 *>(in_buf), in_len,
                                     static_cast<u8 *>(out_buf), &dlen);
    if (compr->decomp_mutex)
        mutex_unlock(compr->decomp_mutex);
    if (err) {
        ubifs_err(c, "cannot decompress %d bytes, compressor %s, error %d", in_len, compr->name, err);
        return err;
    }
    *out_len = static_cast<int>(dlen);
    return 0;
}

// A failure releases the compressors set up before it, in reverse order. The one that failed needs
// no release, since compressor_setup leaves it without transform and table slot. An algorithm the
// kernel lacks counts as success.
int ubifs_compressors_setup()
{
    int err = compressor_setup(&lzo_compr);
    if (err)
        return err;
    err = compressor_setup(&zstd_compr);
    if (err)
        goto out_lzo;
    err = compressor_setup(&zlib_compr);
    if (err)
        goto out_zstd;
    ubifs_compressors[UBIFS_COMPR_NONE] = &none_compr;
    return 0;
out_zstd:
    compressor_release(&zstd_compr);
out_lzo:
    compressor_release(&lzo_compr);
    return err;
}

// Takes none of the mutexes, so compression and decompression must have ended before. The
// uncompressed type owns no transform and keeps its slot.
void ubifs_compressors_release()
{
    compressor_release(&lzo_compr);
    compressor_release(&zlib_compr);
    compressor_release(&zstd_compr);
}
