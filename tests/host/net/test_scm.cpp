// Socket-level control messages on the host: the writer's truncation and
// advance, and the parse rules that refuse a send before any file is
// looked up.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include <net/scm.h>
#include <net/sock.h>
#include <morvu/errno.h>

namespace {

// Every field other than the control buffer and its length starts at zero, so a truncation flag
// seen later can only have come from put_cmsg. The bytes stay the caller's and must outlive the
// header.
msg_header kernel_buffer(void *buf, size_t len)
{
    msg_header m{};
    m.msg_control = buf;
    m.msg_controllen = len;
    return m;
}

// Copies the header out because the byte arrays these tests use promise no alignment for a
// cmsg_header.
cmsg_header header_at(const unsigned char *p)
{
    cmsg_header h;
    memcpy(&h, p, sizeof h);
    return h;
}

TEST(Scm, put_cmsg_cuts_to_the_room_left_and_advances_by_the_aligned_space)
{
    // A header takes 12 bytes. Five data bytes give cmsg_len 17, but the buffer advances by 17
    // rounded up to a multiple of 4, so 100 becomes 80. Ten bytes would need 22; with room for 20
    // the length is cut to 20 and nothing is left.
    struct row {
        int data_len;
        size_t room;
        u32 want_len;
        size_t want_left;
        bool ctrunc;
    } rows[] = {
        {10, 20, 20, 0, true},  // cut: 8 data bytes
        {5, 100, 17, 80, false}, // advance 20
        {0, 12, 12, 0, false},
        {4, 11, 0, 11, true}, // no room for a header: nothing written
    };
    for (const row &r : rows) {
        unsigned char buf[128];
        // The fill value makes any byte written past the cut, or written when no header fits, show
        // up below.
        memset(buf, 0xee, sizeof buf);
        const char data[16] = "abcdefghijklmno";
        msg_header m = kernel_buffer(buf, r.room);
        // Truncation is no error to the caller: the result stays 0 and only the flag tells of it.
        EXPECT_EQ(put_cmsg(&m, 1, 2, r.data_len, data), 0);
        EXPECT_EQ(m.msg_controllen, r.want_left) << r.data_len << "/" << r.room;
        EXPECT_EQ(!!(m.msg_flags & MSG_CTRUNC_FLAG), r.ctrunc) << r.data_len << "/" << r.room;
        if (r.want_len) {
            cmsg_header h = header_at(buf);
            EXPECT_EQ(h.cmsg_len, r.want_len);
            EXPECT_EQ(h.cmsg_level, 1);
            EXPECT_EQ(h.cmsg_type, 2);
            EXPECT_EQ(memcmp(buf + 12, data, r.want_len - 12), 0);
            EXPECT_EQ(buf[r.want_len], 0xee); // nothing past the cut
        } else {
            EXPECT_EQ(buf[0], 0xee);
        }
    }
    // A null control buffer of length zero acts like a full one: result 0, flag set.
    msg_header none{};
    EXPECT_EQ(put_cmsg(&none, 1, 2, 4, "abc"), 0);
    EXPECT_TRUE(none.msg_flags & MSG_CTRUNC_FLAG);
}

TEST(Scm, timestamping_forms_widen_or_truncate_the_three_values)
{
    // The first seconds value needs 33 bits, so it tells the two forms apart: the wide one keeps
    // it, the narrow one keeps the low half, 5. The middle pair stays zero.
    scm_timestamping_internal t{};
    t.ts[0] = {0x100000005ll, 7};
    t.ts[2] = {-1, 999999999};
    unsigned char buf[128];
    msg_header m = kernel_buffer(buf, sizeof buf);
    // Both calls append to the same buffer. The first message takes 12 + 48 = 60 bytes, so the
    // second header is at 60 and its data at 72.
    put_cmsg_scm_timestamping64(&m, &t);
    put_cmsg_scm_timestamping(&m, &t);
    cmsg_header h = header_at(buf);
    EXPECT_EQ(h.cmsg_type, 65);
    EXPECT_EQ(h.cmsg_len, 12u + 48);
    s64 v64[6];
    memcpy(v64, buf + 12, sizeof v64);
    EXPECT_EQ(v64[0], 0x100000005ll);
    EXPECT_EQ(v64[5], 999999999);
    h = header_at(buf + 60);
    EXPECT_EQ(h.cmsg_type, 37);
    EXPECT_EQ(h.cmsg_len, 12u + 24);
    s32 v32[6];
    memcpy(v32, buf + 72, sizeof v32);
    EXPECT_EQ(v32[0], 5);
    EXPECT_EQ(v32[1], 7);
    EXPECT_EQ(v32[4], -1);
}

// Collects control messages as raw bytes. The claimed length is kept apart from the data supplied,
// so a message can lie about its size: a length of 13 with no data leaves just 12 bytes in the
// buffer.
struct builder {
    std::vector<unsigned char> buf;
    void add(u32 len, s32 level, s32 type, const void *data = nullptr, size_t n = 0, size_t pad_to = 0)
    {
        size_t at = buf.size();
        cmsg_header h = {len, level, type};
        buf.resize(at + sizeof h);
        memcpy(&buf[at], &h, sizeof h);
        buf.insert(buf.end(), (const unsigned char *)data, (const unsigned char *)data + n);
        // Pads each message to 4 bytes so that the next header starts where the parser looks for
        // it.
        while (buf.size() % 4 || buf.size() < at + pad_to)
            buf.push_back(0);
    }
};

// The control bytes start `shift` bytes into a word-aligned buffer: an
// unaligned start is read byte by byte, an aligned one by words.
int send(builder &b, int family = 1, size_t shift = 0)
{
    sock_family_ops ops = {family};
    socket so{};
    so.ops = &ops;
    // The two spare words leave room for the shift, so the copy below stays inside the vector.
    std::vector<u32> words(b.buf.size() / 4 + 2);
    unsigned char *at = reinterpret_cast<unsigned char *>(words.data()) + shift;
    if (!b.buf.empty())
        memcpy(at, b.buf.data(), b.buf.size());
    msg_header m = kernel_buffer(at, b.buf.size());
    scm_record scm{};
    int err = __scm_send(&so, &m, &scm);
    // Holds for rows that succeed as well as those refused: no row may leave a file list or a pid
    // in the record.
    EXPECT_EQ(scm.fp, nullptr);
    EXPECT_EQ(scm.pid, nullptr);
    scm_release(&scm);
    return err;
}

TEST(Scm, send_parse_refuses_bad_shapes_and_skips_other_levels)
{
    std::vector<s32> fds(254, 0);
    const unsigned char creds[16] = {};
    struct row {
        const char *what;
        int want;
        // A plain function pointer, so the lambdas cannot capture; the descriptors and credentials
        // come in as arguments instead.
        void (*fill)(builder &, const std::vector<s32> &, const unsigned char *);
        int family;
    } rows[] = {
        {"length 11", -EINVAL, [](builder &b, auto &, auto) { b.add(11, 1, 1, nullptr, 0, 12); }, 1},
        {"length past the buffer", -EINVAL, [](builder &b, auto &, auto) { b.add(13, 1, 1); }, 1},
        {"rights of length 12 add nothing", 0, [](builder &b, auto &, auto) { b.add(12, 1, 1); }, 1},
        {"level 6 skipped", 0, [](builder &b, auto &, auto) { b.add(16, 6, 1, "abcd", 4); }, 1},
        {"unknown type", -EINVAL, [](builder &b, auto &, auto) { b.add(12, 1, 3); }, 1},
        {"unknown type after a skipped one", -EINVAL,
         [](builder &b, auto &, auto) {
             // The skipped message must not end the walk, or the bad one behind it would pass
             // unseen.
             b.add(12, 6, 1);
             b.add(12, 1, 3);
         },
         1},
        {"254 descriptors", -EINVAL,
         [](builder &b, auto &f, auto) { b.add(12 + 4 * 254, 1, 1, f.data(), 4 * 254); }, 1},
        {"rights on another family", -EINVAL,
         [](builder &b, auto &f, auto) { b.add(16, 1, 1, f.data(), 4); }, 2},
        {"credentials of 20", -EINVAL, [](builder &b, auto &, auto c) { b.add(20, 1, 2, c, 8); }, 1},
        {"credentials of 28", -EINVAL, [](builder &b, auto &, auto c) { b.add(28, 1, 2, c, 16); }, 1},
        {"negative descriptor", -EBADF,
         [](builder &b, auto &, auto) { s32 bad = -1; b.add(16, 1, 1, &bad, 4); }, 1},
    };
    for (size_t shift : {0, 1, 2}) {
        for (const row &r : rows) {
            builder b;
            r.fill(b, fds, creds);
            EXPECT_EQ(send(b, r.family, shift), r.want) << r.what << ", shifted " << shift;
        }
        // A header that does not fit ends the walk: a short tail is ignored.
        builder b;
        // Sixteen bytes of message and 8 of tail: less than the 12 a header needs.
        b.add(16, 6, 1, "abcd", 4);
        b.buf.resize(b.buf.size() + 8);
        EXPECT_EQ(send(b, 1, shift), 0) << "shifted " << shift;
    }
}

} // namespace
