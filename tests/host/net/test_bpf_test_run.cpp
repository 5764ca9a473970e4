// The test-run attribute steps: input data limits, context checks and
// their tail rule, and the cut copy-back that still reports the full size.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include <net/bpf_test_run.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

namespace {

u64 addr(const void *p) { return (u64)(unsigned long)p; }

TEST(BpfTestRun, the_attribute_record_reads_as_laid_out)
{
    u8 raw[72] = {};
    raw[8] = 60;     // input size, in the machine's order on both hosts alike
    raw[32] = 7;     // repeat
    raw[64] = 1;     // flags
    test_request req;
    ASSERT_EQ(test_request_read(&req, raw), 0);
    u32 size, repeat, flags;
    memcpy(&size, raw + 8, 4);
    memcpy(&repeat, raw + 32, 4);
    memcpy(&flags, raw + 64, 4);
    EXPECT_EQ(req.data_size_in, size);
    EXPECT_EQ(req.repeat, repeat);
    EXPECT_EQ(req.flags, flags);
}

TEST(BpfTestRun, packet_input_data_limits)
{
    std::vector<u8> in(4096, 0x5a);
    test_request req{};
    req.data_in = addr(in.data());
    struct row {
        u32 size, given;
        int want;
    } rows[] = {{13, 13, -EINVAL}, {14, 14, 0}, {3774, 3774, 0}, {3775, 3775, -EINVAL}, {60, 61, -EMSGSIZE}};
    for (const row &r : rows) {
        req.data_size_in = r.given;
        void *d = test_data_copy_in(&req, r.size, PACKET_TEST_HEADROOM, PACKET_TEST_TAILROOM);
        EXPECT_EQ(IS_ERR(d) ? (int)PTR_ERR(d) : 0, r.want) << r.size;
        if (!IS_ERR(d)) {
            const u8 *b = static_cast<const u8 *>(d);
            EXPECT_EQ(b[PACKET_TEST_HEADROOM - 1], 0) << "headroom zeroed";
            EXPECT_EQ(b[PACKET_TEST_HEADROOM], 0x5a);
            EXPECT_EQ(b[PACKET_TEST_HEADROOM + r.size - 1], 0x5a);
            kfree(d);
        }
    }
}

TEST(BpfTestRun, packet_context_fields_and_the_tail_beyond_the_record)
{
    u8 ctx[200] = {};
    test_request req{};
    EXPECT_EQ(test_context_copy_in(&req, PACKET_CONTEXT_SIZE), nullptr) << "no context named";
    req.ctx_in = addr(ctx);
    req.ctx_size_in = sizeof ctx;
    ctx[8] = 1;   // mark
    ctx[32] = 2;  // priority
    ctx[48] = 3;  // control words
    ctx[176] = 4; // segment size
    u8 *k = static_cast<u8 *>(test_context_copy_in(&req, PACKET_CONTEXT_SIZE));
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(test_packet_context_check(k, 60), 0);
    EXPECT_EQ(k[176], 4);
    k[36] = 1;
    EXPECT_EQ(test_packet_context_check(k, 60), -EINVAL) << "byte 36 is no field";
    k[36] = 0;
    u32 wire = 59;
    memcpy(k + 160, &wire, 4);
    EXPECT_EQ(test_packet_context_check(k, 60), -EINVAL) << "wire length below the packet";
    wire = 65537;
    memcpy(k + 160, &wire, 4);
    EXPECT_EQ(test_packet_context_check(k, 60), -EINVAL);
    wire = 60;
    memcpy(k + 160, &wire, 4);
    u32 segs = 65536;
    memcpy(k + 164, &segs, 4);
    EXPECT_EQ(test_packet_context_check(k, 60), -EINVAL);
    kfree(k);
    ctx[190] = 1;
    void *bad = test_context_copy_in(&req, PACKET_CONTEXT_SIZE);
    EXPECT_TRUE(IS_ERR(bad));
    EXPECT_EQ(PTR_ERR(bad), -E2BIG) << "bytes past the record must be zero";
}

TEST(BpfTestRun, lookup_context_family_and_port_rules)
{
    u8 ctx[SK_LOOKUP_CONTEXT_SIZE] = {};
    u32 v = 2;
    memcpy(ctx + 8, &v, 4);
    EXPECT_EQ(test_sk_lookup_context_check(ctx), 0);
    v = 1;
    memcpy(ctx + 8, &v, 4);
    EXPECT_EQ(test_sk_lookup_context_check(ctx), -EAFNOSUPPORT);
    v = 65536;
    memcpy(ctx + 60, &v, 4);
    EXPECT_EQ(test_sk_lookup_context_check(ctx), -ERANGE);
    ctx[0] = 1;
    EXPECT_EQ(test_sk_lookup_context_check(ctx), -EINVAL) << "the socket field";
}

TEST(BpfTestRun, a_short_output_buffer_gets_what_fits_and_the_full_size)
{
    std::vector<u8> result(60);
    for (size_t i = 0; i < result.size(); i++)
        result[i] = (u8)i;
    u8 out[64];
    memset(out, 0xee, sizeof out);
    test_request user{};
    user.data_out = addr(out);
    user.data_size_out = 10;
    EXPECT_EQ(test_result_copy_out(&user, &user, result.data(), 60, 3, 25), -ENOSPC);
    EXPECT_EQ(memcmp(out, result.data(), 10), 0);
    EXPECT_EQ(out[10], 0xee) << "nothing past the room";
    EXPECT_EQ(user.data_size_out, 60u);
    EXPECT_EQ(user.retval, 3u);
    EXPECT_EQ(user.duration, 25u);
    user.data_size_out = 0;
    EXPECT_EQ(test_result_copy_out(&user, &user, result.data(), 60, 0, 0), 0) << "0 is no limit";
    EXPECT_EQ(out[59], 59);

    u8 ctx[PACKET_CONTEXT_SIZE] = {1, 2, 3}, back[PACKET_CONTEXT_SIZE] = {};
    user.ctx_out = addr(back);
    user.ctx_size_out = 2;
    EXPECT_EQ(test_context_copy_out(&user, &user, ctx, sizeof ctx), -ENOSPC);
    EXPECT_EQ(back[1], 2);
    EXPECT_EQ(back[2], 0);
    EXPECT_EQ(user.ctx_size_out, PACKET_CONTEXT_SIZE);
}

} // namespace
