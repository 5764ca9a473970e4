// Devlink formatted messages on the host: the builder's binary-mode and
// length rules, the entries each call appends as their encoding shows, and
// a reply that spreads over several messages and ends with a done message.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_netlink.h"
#include "net_start.h"
#include <net/devlink.h>
#include <morvu/errno.h>

namespace {

// Holds a copy of the payload, since the message it was read from is freed before the caller looks
// at it.
struct put_attr {
    int type;
    std::vector<u8> data;
};

// The attributes inside attribute 106 of an encoding.
std::vector<put_attr> encoded(devlink_fmsg_buffer *f, int *resume, int *err, unsigned int room = 65000)
{
    skbuff *msg = alloc_skb(room, GFP_KERNEL);
    *err = devlink_fmsg_encode(f, msg, resume);
    std::vector<put_attr> out;
    // An empty message means that not even the outer attribute was written, so there is nothing to
    // walk.
    if (msg->len) {
        auto *outer = reinterpret_cast<const netlink_attribute *>(msg->data);
        EXPECT_EQ(outer->type, DEVLINK_ATTR_FMSG);
        const netlink_attribute *a;
        int rem;
        nla_for_each_attr(a, static_cast<const netlink_attribute *>(nla_data(outer)), nla_len(outer), rem)
        {
            const u8 *p = static_cast<const u8 *>(nla_data(a));
            out.push_back({nla_type(a), std::vector<u8>(p, p + nla_len(a))});
        }
    }
    kfree_skb(msg);
    return out;
}

class DevlinkFmsg : public ::testing::Test {
protected:
    devlink_fmsg_buffer *f = nullptr;
    void SetUp() override
    {
        net_host_start();
        f = devlink_fmsg_alloc();
        ASSERT_NE(f, nullptr);
    }
    // Frees whatever f points to at the end, so a test may free the buffer and put a new one in
    // its place.
    void TearDown() override { devlink_fmsg_free(f); }
};

TEST_F(DevlinkFmsg, binary_mode_rules)
{
    // Binary data and the end of a binary pair are refused outside such a pair. Inside it the
    // roles turn round: ordinary values and nests are refused until the pair is ended.
    EXPECT_EQ(devlink_fmsg_binary_pair_nest_end(f), -EINVAL);
    const u8 b[2] = {1, 2};
    EXPECT_EQ(devlink_fmsg_binary_put(f, b, 2), -EINVAL);
    ASSERT_EQ(devlink_fmsg_binary_pair_nest_start(f, "blob"), 0);
    EXPECT_EQ(devlink_fmsg_u32_put(f, 1), -EINVAL);
    EXPECT_EQ(devlink_fmsg_string_put(f, "x"), -EINVAL);
    EXPECT_EQ(devlink_fmsg_obj_nest_start(f), -EINVAL);
    EXPECT_EQ(devlink_fmsg_binary_put(f, b, 2), 0);
    EXPECT_EQ(devlink_fmsg_binary_pair_nest_end(f), 0);
    EXPECT_EQ(devlink_fmsg_u32_put(f, 1), 0);
    int resume = 0, err;
    auto a = encoded(f, &resume, &err);
    EXPECT_EQ(err, 0);
    std::vector<int> types;
    for (auto &x : a)
        types.push_back(x.type);
    // The refused calls left no trace. A value takes two attributes, 112 for its type and 113 for
    // its data, so the seven entries become nine attributes.
    EXPECT_EQ(types, (std::vector<int>{108, 111, 109, 112, 113, 110, 110, 112, 113}));
    EXPECT_EQ(a[3].data, std::vector<u8>{NLA_TYPE_BINARY});
    EXPECT_EQ(resume, 7); // entries, not attributes
}

TEST_F(DevlinkFmsg, lengths_and_chunks)
{
    // The limit counts the terminator: 3811 characters take 3812 bytes and pass, one more takes
    // 3813 and fails. Names are held to the same limit.
    EXPECT_EQ(devlink_fmsg_string_put(f, std::string(3811, 's').c_str()), 0);
    EXPECT_EQ(devlink_fmsg_string_put(f, std::string(3812, 's').c_str()), -EMSGSIZE);
    EXPECT_EQ(devlink_fmsg_pair_nest_start(f, std::string(3812, 'n').c_str()), -EMSGSIZE);
    // Starts over, because the string accepted above would otherwise appear in the encoding
    // checked below.
    devlink_fmsg_free(f);
    f = devlink_fmsg_alloc();
    std::vector<u8> data(10000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)i;
    ASSERT_EQ(devlink_fmsg_binary_pair_put(f, "dump", data.data(), (u32)data.size()), 0);
    // The pair call has to leave binary mode itself, or later ordinary values would be refused.
    EXPECT_FALSE(f->binary);
    int resume = 0, err;
    auto a = encoded(f, &resume, &err);
    EXPECT_EQ(err, 0);
    std::vector<size_t> chunks;
    std::vector<u8> joined;
    for (auto &x : a)
        if (x.type == DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA) {
            chunks.push_back(x.data.size());
            joined.insert(joined.end(), x.data.begin(), x.data.end());
        }
    // Two full chunks and the rest: 3812 + 3812 + 2376 = 10000.
    EXPECT_EQ(chunks, (std::vector<size_t>{3812, 3812, 2376}));
    EXPECT_EQ(joined, data);
    ASSERT_GE(a.size(), 5u);
    EXPECT_EQ(a[2].type, DEVLINK_ATTR_FMSG_ARR_NEST_START);
    EXPECT_EQ(a[a.size() - 1].type, DEVLINK_ATTR_FMSG_NEST_END);
    // Two ends close the array of chunks and then the pair around it.
    EXPECT_EQ(a[a.size() - 2].type, DEVLINK_ATTR_FMSG_NEST_END);
}

TEST_F(DevlinkFmsg, pair_encodings)
{
    ASSERT_EQ(devlink_fmsg_u8_pair_put(f, "abc", 5), 0);
    ASSERT_EQ(devlink_fmsg_bool_pair_put(f, "up", true), 0);
    ASSERT_EQ(devlink_fmsg_u64_pair_put(f, "big", 0x1122334455667788ull), 0);
    int resume = 0, err;
    auto a = encoded(f, &resume, &err);
    EXPECT_EQ(err, 0);
    // A pair takes five attributes: start, name, type, data and end. So "up" begins at 5, with its
    // type at 7, and "big" begins at 10, with its type at 12.
    ASSERT_EQ(a.size(), 15u);
    EXPECT_EQ(a[0].type, 108);
    EXPECT_EQ(a[1].type, 111);
    EXPECT_EQ(a[1].data, (std::vector<u8>{'a', 'b', 'c', 0}));
    EXPECT_EQ(a[2].type, 112);
    EXPECT_EQ(a[2].data, std::vector<u8>{1});
    EXPECT_EQ(a[3].type, 113);
    EXPECT_EQ(a[3].data, std::vector<u8>{5});
    EXPECT_EQ(a[4].type, 110);
    // A bool travels as one byte of type 6.
    EXPECT_EQ(a[7].data, std::vector<u8>{NLA_TYPE_FLAG});
    EXPECT_EQ(a[8].data, std::vector<u8>{1});
    EXPECT_EQ(a[12].data, std::vector<u8>{NLA_TYPE_U64});
    u64 v;
    ASSERT_EQ(a[13].data.size(), 8u);
    memcpy(&v, a[13].data.data(), 8);
    EXPECT_EQ(v, 0x1122334455667788ull);
}

TEST_F(DevlinkFmsg, encoding_resumes_at_the_entry_that_did_not_fit)
{
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(devlink_fmsg_string_put(f, std::string(100, (char)('a' + i)).c_str()), 0);
    int resume = 0, err;
    // Room for the nest and a few values, not all.
    auto a = encoded(f, &resume, &err, 500);
    EXPECT_EQ(err, -EMSGSIZE);
    ASSERT_GT(resume, 0);
    // Only a range is checked, because a buffer may offer more room than was asked for. A value
    // needs 8 bytes for its type and 108 for its data, so 500 bytes hold about four of the twenty.
    ASSERT_LT(resume, 20);
    const int first = resume;
    a = encoded(f, &resume, &err);
    EXPECT_EQ(err, 0);
    ASSERT_GE(a.size(), 2u);
    // Attribute 0 is the type and attribute 1 the string, whose letter names its entry. The second
    // call must start with the very entry that failed, neither skipping nor repeating one.
    EXPECT_EQ(a[1].data[0], (u8)('a' + first));
    // The position counts from the start of the buffer, not from where this call began.
    EXPECT_EQ(resume, 20);
}

TEST_F(DevlinkFmsg, reply_spreads_over_messages_then_done)
{
    // Values of 2500 bytes: one fits a message of the usual size, three
    // never do, whatever room the allocator rounds a buffer up to.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(devlink_fmsg_string_put(f, std::string(2500, (char)('a' + i)).c_str()), 0);
    // The checks below count from the first log entry, so replies from earlier tests must be gone.
    seam_netlink_clear();
    genl_request_info info = {};
    info.net = &init_net;
    info.snd_portid = 7;
    info.snd_seq = 3;
    ASSERT_EQ(devlink_fmsg_reply(f, &info, 55), 0);
    // However many messages the buffers hold, later ones start with the
    // first value that did not fit before, and a done message ends them.
    ASSERT_GE(seam_netlink_count, 3);
    std::string firsts;
    // Stops before the last log entry, which is the done message and has no value to read.
    for (int i = 0; i < seam_netlink_count - 1; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        EXPECT_EQ(s.kind, 0);
        nlmsg_header h;
        memcpy(&h, s.bytes, sizeof(h));
        EXPECT_EQ(h.nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
        EXPECT_EQ(h.nlmsg_seq, 3u);
        EXPECT_EQ(s.bytes[16], 55);
        // Picks the first letter of the first value. After the two message headers come 4 bytes
        // for the outer attribute, 8 for the padded type attribute and 4 for the header of the
        // data.
        firsts += (char)s.bytes[NLMSG_HDRLEN + GENL_HDRLEN + 4 + 8 + 4];
    }
    EXPECT_EQ(firsts[0], 'a');
    // Strictly rising letters show that a later message goes on with new values and repeats none.
    for (size_t i = 1; i < firsts.size(); i++)
        EXPECT_GT(firsts[i], firsts[i - 1]);
    nlmsg_header done;
    memcpy(&done, seam_netlink_log[seam_netlink_count - 1].bytes, sizeof(done));
    EXPECT_EQ(done.nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(done.nlmsg_flags, NLM_F_MULTI);
    EXPECT_EQ(done.nlmsg_seq, 3u);
}

} // namespace
