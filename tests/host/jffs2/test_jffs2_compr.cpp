// The compressors: rtime's coding and its bounds on damaged input, the
// dispatch by type, the fall-back order and the lzma stream (checked with
// liblzma's own raw decoder too).
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <lzma.h>
#undef SIZE_MAX
#include "../seam/host_names.h"
#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/nodelist.h"
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

const char *seam_log();
void seam_log_clear();

namespace {

class Jffs2Compr : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, jffs2_compressors_init());
        seam_log_clear();
    }
    void TearDown() override { jffs2_compressors_exit(); }

    // Compress through the registry; returns the type and the output.
    u16 compress(jffs2_mount_info *c, const std::vector<u8> &in, u32 room, std::vector<u8> *out, u32 *consumed)
    {
        u8 *buf = nullptr;
        u32 dlen = (u32)in.size(), clen = room;
        u16 t = jffs2_compress(c, nullptr, in.data(), &buf, &dlen, &clen);
        out->assign(buf, buf + clen);
        *consumed = dlen;
        jffs2_compr_buf_free(buf, in.data());
        return t;
    }
};

std::vector<u8> text(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size() % 97) + "\n";
    return std::vector<u8>(s.begin(), s.begin() + n);
}

std::vector<u8> noise(size_t n, u32 seed)
{
    std::vector<u8> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245 + 12345;
        b = (u8)(seed >> 16);
    }
    return v;
}

TEST_F(Jffs2Compr, rtime_codes_runs_from_the_previous_occurrence)
{
    std::vector<u8> out;
    u32 used;
    // Four bytes: lzma's stream cannot fit in four, rtime gives 61 03.
    EXPECT_EQ(JFFS2_COMPR_RTIME, compress(nullptr, {0x61, 0x61, 0x61, 0x61}, 4, &out, &used));
    EXPECT_EQ((std::vector<u8>{0x61, 0x03}), out);
    EXPECT_EQ(4u, used);
    // No saving: stored as it is.
    EXPECT_EQ(JFFS2_COMPR_NONE, compress(nullptr, {0x61, 0x62}, 2, &out, &used));
    EXPECT_EQ((std::vector<u8>{0x61, 0x62}), out);

    std::vector<u8> dec(4);
    ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_RTIME, (const u8 *)"\x61\x03", dec.data(), 2, 4));
    EXPECT_EQ((std::vector<u8>{0x61, 0x61, 0x61, 0x61}), dec);
}

TEST_F(Jffs2Compr, rtime_splits_long_runs_and_round_trips)
{
    // rtime alone: lzma given no room (3 bytes is below its minimum).
    std::vector<u8> in(301, 0x7a);
    std::vector<u8> out(in.size());
    u32 slen = (u32)in.size(), dlen = (u32)in.size();
    // Go through the registry with the data of a single byte value: lzma
    // would win, so compare rtime's output through a decode instead.
    u8 *buf = nullptr;
    u16 t = jffs2_compress(nullptr, nullptr, in.data(), &buf, &slen, &dlen);
    ASSERT_NE(JFFS2_COMPR_NONE, t);
    std::vector<u8> dec(in.size());
    ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, t, buf, dec.data(), dlen, (u32)in.size()));
    EXPECT_EQ(in, dec);
    jffs2_compr_buf_free(buf, in.data());

    // 301 equal bytes by hand: 7a ff (256 bytes), 7a 2c (45 more).
    const u8 coded[] = {0x7a, 0xff, 0x7a, 0x2c};
    ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_RTIME, coded, dec.data(), 4, 301));
    EXPECT_EQ(in, dec);
}

TEST_F(Jffs2Compr, rtime_fails_on_runs_past_either_end)
{
    std::vector<u8> dec(16, 0xee);
    struct {
        std::vector<u8> in;
        u32 outlen;
    } cases[] = {
        {{0x61, 0xff}, 16},       // run past the output
        {{0x61, 0x03}, 3},        // one byte too many
        {{0x61, 0x01, 0x62}, 16}, // input ends inside a pair
        {{0x61, 0x01}, 16},       // input ends before the output is full
        {{}, 1},
    };
    for (auto &t : cases) {
        seam_log_clear();
        std::vector<u8> out(t.outlen + 8, 0xee);
        EXPECT_EQ(-EIO, jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_RTIME, t.in.data(), out.data(),
                                         (u32)t.in.size(), t.outlen));
        for (size_t i = t.outlen; i < out.size(); i++)
            ASSERT_EQ(0xee, out[i]) << "written past the output at " << i;
        EXPECT_NE(nullptr, strstr(seam_log(), "jffs2: Decompressor \"rtime\" returned -5"));
    }
}

TEST_F(Jffs2Compr, dispatch_by_type)
{
    std::vector<u8> out(8, 0x55);
    ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_ZERO, nullptr, out.data(), 0, 8));
    EXPECT_EQ(std::vector<u8>(8, 0), out);
    ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_NONE, (const u8 *)"abcdefgh", out.data(), 8, 8));
    EXPECT_EQ(0, memcmp(out.data(), "abcdefgh", 8));
    // An old writer's usercompr byte beside a low type is ignored.
    ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, 0x0300 | JFFS2_COMPR_RTIME, (const u8 *)"\x61\x03", out.data(),
                                  2, 4));
    EXPECT_EQ(0, memcmp(out.data(), "aaaa", 4));

    struct {
        u16 type;
        const char *msg;
    } refused[] = {
        {0x0108, "jffs2: compression type 0x108 not available"},
        {0x06, "jffs2: compression type 0x06 not available"},
        {0x07, "jffs2: compression type 0x07 not available"},
        {0x0306, "jffs2: compression type 0x06 not available"},
    };
    for (auto &t : refused) {
        seam_log_clear();
        EXPECT_EQ(-EIO, jffs2_decompress(nullptr, nullptr, t.type, (const u8 *)"xx", out.data(), 2, 8));
        EXPECT_NE(nullptr, strstr(seam_log(), t.msg)) << seam_log();
    }
}

TEST_F(Jffs2Compr, incompressible_data_is_stored_and_mode_none_stores_everything)
{
    std::vector<u8> out;
    u32 used;
    auto in = noise(4096, 1);
    EXPECT_EQ(JFFS2_COMPR_NONE, compress(nullptr, in, 4096, &out, &used));
    EXPECT_EQ(in, out);

    jffs2_mount_info c{};
    c.mount_opts.override_compr = true;
    c.mount_opts.compr = JFFS2_COMPR_MODE_NONE;
    auto t = text(4096);
    // Only what fits in the room offered is taken.
    EXPECT_EQ(JFFS2_COMPR_NONE, compress(&c, t, 1000, &out, &used));
    EXPECT_EQ(1000u, used);
    EXPECT_EQ(std::vector<u8>(t.begin(), t.begin() + 1000), out);
}

TEST_F(Jffs2Compr, lzma_streams_are_bare_and_decode_with_liblzma)
{
    EXPECT_EQ(0, memcmp(jffs2_lzma_props(), "\x00\x00\x20\x00\x00", 5));
    auto in = text(4096);
    std::vector<u8> out;
    u32 used;
    ASSERT_EQ(JFFS2_COMPR_LZMA, compress(nullptr, in, 4096, &out, &used));
    EXPECT_EQ(4096u, used);
    EXPECT_LT(out.size(), 1500u);

    std::vector<u8> dec(4096);
    ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_LZMA, out.data(), dec.data(), (u32)out.size(), 4096));
    EXPECT_EQ(in, dec);

    // liblzma's raw decoder, told the size, with the settings of the
    // stored properties header.
    lzma_filter props{LZMA_FILTER_LZMA1, nullptr};
    ASSERT_EQ(LZMA_OK, lzma_properties_decode(&props, nullptr, jffs2_lzma_props(), 5));
    lzma_options_lzma opt = *static_cast<lzma_options_lzma *>(props.options);
    free(props.options);
    EXPECT_EQ(0x2000u, opt.dict_size);
    opt.ext_flags = 0;
    opt.ext_size_low = 4096;
    opt.ext_size_high = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<u8> ref(4096);
    lzma_stream strm = LZMA_STREAM_INIT;
    ASSERT_EQ(LZMA_OK, lzma_raw_decoder(&strm, filters));
    strm.next_in = out.data();
    strm.avail_in = out.size();
    strm.next_out = ref.data();
    strm.avail_out = ref.size();
    EXPECT_EQ(LZMA_STREAM_END, lzma_code(&strm, LZMA_FINISH));
    EXPECT_EQ(out.size(), strm.total_in);
    lzma_end(&strm);
    EXPECT_EQ(in, ref);

    // Told a size the stream does not end at, or cut short: refused.
    seam_log_clear();
    std::vector<u8> big(4097);
    EXPECT_NE(0, jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_LZMA, out.data(), big.data(), (u32)out.size(), 4097));
    EXPECT_NE(nullptr, strstr(seam_log(), "jffs2: Decompressor \"lzma\" returned -1"));
    EXPECT_NE(0, jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_LZMA, out.data(), dec.data(), (u32)out.size() / 2,
                                  4096));
}

TEST_F(Jffs2Compr, lzma_that_does_not_fit_falls_back_to_rtime_then_none)
{
    // Sixteen runs of four bytes in 32 bytes of room: lzma's stream does
    // not fit, rtime codes as much of the input as fits (a first run of a
    // value costs two pairs: the run is compared with the input's start).
    std::vector<u8> in;
    auto n = noise(16, 7);
    for (u8 b : n)
        in.insert(in.end(), 4, b);
    std::vector<u8> out;
    u32 used;
    u16 t = compress(nullptr, in, 32, &out, &used);
    EXPECT_EQ(JFFS2_COMPR_RTIME, t);
    EXPECT_LE(out.size(), 32u);
    EXPECT_LT(out.size(), used);
    std::vector<u8> dec(used);
    ASSERT_EQ(0, jffs2_decompress(nullptr, nullptr, t, out.data(), dec.data(), (u32)out.size(), used));
    EXPECT_EQ(0, memcmp(dec.data(), in.data(), used));
}

TEST_F(Jffs2Compr, registry_keeps_priority_order_and_refuses_nameless_or_busy)
{
    jffs2_compressor_record nameless{};
    EXPECT_EQ(-1, jffs2_compressor_add(&nameless));
    EXPECT_NE(nullptr, strstr(seam_log(), "jffs2: NULL compressor name at registering JFFS2 compressor. Failed."));

    static std::vector<int> calls;
    calls.clear();
    auto mk = [](int prio, u8 type) {
        jffs2_compressor_record r{};
        r.priority = prio;
        r.name = "t";
        r.compr = type;
        return r;
    };
    jffs2_compressor_record hi = mk(90, 0x40), mid = mk(60, 0x41);
    hi.compress = [](const u8 *, u8 *, u32 *, u32 *) { calls.push_back(90); return -1; };
    mid.compress = [](const u8 *, u8 *, u32 *, u32 *) { calls.push_back(60); return -1; };
    ASSERT_EQ(0, jffs2_compressor_add(&mid));
    ASSERT_EQ(0, jffs2_compressor_add(&hi));
    std::vector<u8> out;
    u32 used;
    // 90 first, then 70 (lzma, fails on noise), 60, then rtime.
    compress(nullptr, noise(256, 3), 256, &out, &used);
    EXPECT_EQ((std::vector<int>{90, 60}), calls);

    hi.usecount = 1;
    seam_log_clear();
    EXPECT_EQ(-1, jffs2_compressor_remove(&hi));
    EXPECT_NE(nullptr, strstr(seam_log(), "jffs2: Compressor module is in use. Unregister failed."));
    hi.usecount = 0;
    EXPECT_EQ(0, jffs2_compressor_remove(&hi));
    EXPECT_EQ(0, jffs2_compressor_remove(&mid));
}

} // namespace
