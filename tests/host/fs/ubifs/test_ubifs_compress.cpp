// Compression of data blocks: when a result is kept, the refusals, and the
// stored forms against the reference coders of the real tools.
#include "ubifs_crypto.h"
#include <cstdio>
#include <unistd.h>
#include "support/lzo_ref.h"
#include "support/zlib_ref.h"
#include "ubifs_test.h"

namespace {

// A compressor whose output length is set by the test.
unsigned int fixed_out;
// Like a kernel compressor, it takes the room in dst through *dlen and gives back the length used.
// The input is ignored, so the result depends on fixed_out alone.
int fixed_compress(crypto_transform *, const u8 *, unsigned int, u8 *dst, unsigned int *dlen)
{
    // Refusing before the memset keeps a large fixed_out from overrunning dst. With 9000 set and
    // the 8192 bytes that compress() offers for a 4096-byte block, this is the path taken.
    if (fixed_out > *dlen)
        return -ENOSPC;
    memset(dst, 0xAB, fixed_out);
    *dlen = fixed_out;
    return 0;
}
// Output of the fixed compressor can't be turned back into data, so tests may check only its type
// and length.
int fixed_decompress(crypto_transform *, const u8 *, unsigned int, u8 *, unsigned int *) { return -EINVAL; }

crypto_alg fixed_alg = {
    .flags = CRYPTO_ALG_TYPE_COMPRESS,
    .name = "ubifs-fixed",
    .driver_name = "ubifs-fixed-generic",
    .ops = {.compress = {.compress = fixed_compress, .decompress = fixed_decompress}},
};

// The pattern is 29 characters long and repeats, so it compresses well. The content depends on len
// alone, which lets a test call this again to get the expected bytes instead of keeping a copy.
std::vector<u8> text_block(int len)
{
    std::vector<u8> b(len);
    for (int i = 0; i < len; i++)
        b[i] = "flash file system block text "[i % 29];
    return b;
}

struct compressed {
    std::vector<u8> bytes;
    int type;
};

// The type parameter is a local copy that ubifs_data_compress overwrites: it goes in as the
// compressor wanted and comes back as the one used, UBIFS_COMPR_NONE when the block was stored
// raw.
compressed compress(const ubifs_fs_info *c, const std::vector<u8> &in, int type)
{
    // Room for the worst case, as the journal gives.
    std::vector<u8> out(in.size() * 2);
    // Goes in as the capacity of out and comes back as the stored length, to which the vector is
    // then cut so that its size can be compared directly.
    int out_len = static_cast<int>(out.size());
    ubifs_data_compress(c, in.data(), static_cast<int>(in.size()), out.data(), &out_len, &type);
    out.resize(out_len);
    return {out, type};
}

} // namespace

TEST_F(UbifsCrypto, small_and_unprofitable_blocks_stay_raw)
{
    ubifs_test_fs fs(20, 126976, 2048, 2048);
    auto small = compress(fs.c, text_block(100), UBIFS_COMPR_LZO);
    EXPECT_EQ(small.type, UBIFS_COMPR_NONE);
    EXPECT_EQ(small.bytes, text_block(100));

    ASSERT_EQ(reg(&fixed_alg), 0);
    crypto_transform *tfm = crypto_alloc_base("ubifs-fixed", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(tfm));
    // This record lives on the stack while the global table points to it, so the saved entry has
    // to be back before the test returns. The checks made in between are EXPECT ones, which don't
    // leave the function early.
    ubifs_compressor rec = {UBIFS_COMPR_LZO, tfm, nullptr, nullptr, "fixed", "ubifs-fixed"};
    ubifs_compressor *saved = ubifs_compressors[UBIFS_COMPR_LZO];
    ubifs_compressors[UBIFS_COMPR_LZO] = &rec;
    // Compression has to save at least 64 bytes to be kept. 4096 - 4040 = 56 is too little, so the
    // full 4096 bytes are stored; 4096 - 4032 = 64 is just enough and the 4032 bytes stay.
    struct {
        unsigned int out;
        int type, len;
    } cases[] = {{4040, UBIFS_COMPR_NONE, 4096}, {4032, UBIFS_COMPR_LZO, 4032}};
    for (auto &t : cases) {
        fixed_out = t.out;
        auto r = compress(fs.c, text_block(4096), UBIFS_COMPR_LZO);
        EXPECT_EQ(r.type, t.type) << t.out;
        EXPECT_EQ(static_cast<int>(r.bytes.size()), t.len) << t.out;
    }
    // A failing compression warns and stores the block.
    fixed_out = 9000;
    auto failed = compress(fs.c, text_block(4096), UBIFS_COMPR_LZO);
    EXPECT_EQ(failed.type, UBIFS_COMPR_NONE);
    EXPECT_EQ(failed.bytes, text_block(4096));
    // The error is fixed_compress's -ENOSPC, which is -28, and "fixed" is the name given in rec.
    // The caller sees no error, only a raw block.
    EXPECT_TRUE(ubifs_log_has("cannot compress 4096 bytes, compressor fixed, error -28, leave data uncompressed"));
    ubifs_compressors[UBIFS_COMPR_LZO] = saved;
    // The transform goes only after the table has its own entry back, so no entry refers to a
    // freed one.
    crypto_free_tfm(tfm);
    seam_log_clear();
}

TEST_F(UbifsCrypto, decompression_refuses_unknown_and_absent_compressors)
{
    ubifs_test_fs fs(20, 126976, 2048, 2048);
    u8 in[16] = {}, out[4096];
    int out_len = sizeof(out);
    // Zstd is type 3, so 4 is the first number past the known compressors.
    EXPECT_EQ(ubifs_data_decompress(fs.c, in, 16, out, &out_len, 4), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("invalid compression type 4"));
    // A kernel without a zstd algorithm leaves the compressor out.
    ubifs_compressor *zstd = ubifs_compressors[UBIFS_COMPR_ZSTD];
    ubifs_compressors[UBIFS_COMPR_ZSTD] = nullptr;
    EXPECT_FALSE(ubifs_compr_present(fs.c, UBIFS_COMPR_ZSTD));
    EXPECT_EQ(ubifs_data_decompress(fs.c, in, 16, out, &out_len, UBIFS_COMPR_ZSTD), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("zstd compression is not compiled in"));
    // A new file system then defaults to LZO.
    ubifs_test_fs empty(20, 126976, 2048, 2048);
    // Marking the volume empty makes the superblock read create a default file system, and that is
    // where the default compressor is chosen.
    empty.c->volume_empty = 1;
    ASSERT_EQ(ubifs_superblock_read(empty.c), 0);
    EXPECT_EQ(empty.c->default_compr, UBIFS_COMPR_LZO);
    ubifs_compressors[UBIFS_COMPR_ZSTD] = zstd;
    // The same steps with the zstd entry back in place show that the table entry alone decides
    // between LZO and zstd.
    ubifs_test_fs with(20, 126976, 2048, 2048);
    with.c->volume_empty = 1;
    ASSERT_EQ(ubifs_superblock_read(with.c), 0);
    EXPECT_EQ(with.c->default_compr, UBIFS_COMPR_ZSTD);
    // Damaged streams fail with the compressor's error.
    auto r = compress(fs.c, text_block(4096), UBIFS_COMPR_ZLIB);
    ASSERT_EQ(r.type, UBIFS_COMPR_ZLIB);
    // XOR with 0xFF flips all bits of the byte, so the stream differs from the good one whatever
    // the byte was.
    r.bytes[r.bytes.size() / 2] ^= 0xFF;
    // The length is an in-out argument, so the full capacity is set again after the earlier calls.
    out_len = sizeof(out);
    EXPECT_LT(ubifs_data_decompress(fs.c, r.bytes.data(), static_cast<int>(r.bytes.size()), out, &out_len,
                                    UBIFS_COMPR_ZLIB),
              0);
    seam_log_clear();
}

TEST_F(UbifsCrypto, stored_forms_round_trip_and_match_the_reference_coders)
{
    ubifs_test_fs fs(20, 126976, 2048, 2048);
    auto block = text_block(4096);
    for (int type : {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD}) {
        auto r = compress(fs.c, block, type);
        // A block left raw would come back equal without any coder having run, so the type is
        // checked before the round trip means anything.
        ASSERT_EQ(r.type, type);
        ASSERT_LT(r.bytes.size(), 1000u);
        std::vector<u8> out(4096);
        int out_len = 4096;
        ASSERT_EQ(ubifs_data_decompress(fs.c, r.bytes.data(), static_cast<int>(r.bytes.size()), out.data(), &out_len,
                                        type),
                  0);
        EXPECT_EQ(out, block) << type;
#if MORVU_HOST_ORACLES
        // The 16 spare bytes let a decoder that yields too much show up as a count other than
        // 4096, instead of being cut off at the right size.
        std::vector<u8> ref(4096 + 16);
        if (type == UBIFS_COMPR_LZO) {
            size_t n = ref.size();
            ASSERT_EQ(lzo_ref_decompress(r.bytes.data(), r.bytes.size(), ref.data(), &n), 0);
            ASSERT_EQ(n, 4096u);
        } else if (type == UBIFS_COMPR_ZLIB) {
            // In zlib, negative window bits mean a bare deflate stream without header or checksum;
            // 11 gives a window of 2048 bytes.
            ASSERT_EQ(zlib_ref_inflate(-11, r.bytes.data(), r.bytes.size(), ref.data(), ref.size()), 4096);
        } else {
            // The zstd tool decodes the frame.
            char path[] = "/tmp/ubifs-zstd-XXXXXX";
            // mkstemp writes the unique name over the X characters, so path has to be a writable
            // array and holds the real name only from here on.
            int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, r.bytes.data(), r.bytes.size()), static_cast<ssize_t>(r.bytes.size()));
            close(fd);
            std::string cmd = std::string("zstd -q -d -c ") + path;
            FILE *p = popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            size_t n = fread(ref.data(), 1, ref.size(), p);
            // pclose waits for the tool to end, so the file is removed only once nothing reads it
            // any more.
            pclose(p);
            unlink(path);
            ASSERT_EQ(n, 4096u);
        }
        EXPECT_EQ(memcmp(ref.data(), block.data(), 4096), 0) << type;
#endif
    }
#if MORVU_HOST_ORACLES
    // Blocks the reference encoders made decode in the kernel.
    std::vector<u8> lz(8192);
    // Holds the room in lz before the call and the length of the compressed data after it; only
    // that many bytes are passed to the decompressor.
    size_t lz_len = lz.size();
    ASSERT_EQ(lzo_ref_compress(1, block.data(), block.size(), lz.data(), &lz_len), 0);
    std::vector<u8> out(4096);
    int out_len = 4096;
    EXPECT_EQ(ubifs_data_decompress(fs.c, lz.data(), static_cast<int>(lz_len), out.data(), &out_len,
                                    UBIFS_COMPR_LZO),
              0);
    EXPECT_EQ(out, block);
    char path[] = "/tmp/ubifs-zstd-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, block.data(), block.size()), 4096);
    close(fd);
    std::string cmd = std::string("zstd -q -3 -c ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<u8> frame(8192);
    size_t n = fread(frame.data(), 1, frame.size(), p);
    pclose(p);
    unlink(path);
    // popen succeeds even if the shell can't find the tool, and the read then gives nothing. This
    // check stops there rather than passing an empty frame on.
    ASSERT_GT(n, 0u);
    out_len = 4096;
    EXPECT_EQ(ubifs_data_decompress(fs.c, frame.data(), static_cast<int>(n), out.data(), &out_len, UBIFS_COMPR_ZSTD),
              0);
    EXPECT_EQ(out_len, 4096);
    EXPECT_EQ(out, block);
#endif
}
