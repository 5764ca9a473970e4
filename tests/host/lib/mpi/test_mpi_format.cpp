// Big-number formats: raw and bit-count imports with their limits and
// messages, hexadecimal text, byte and scatter-list exports, and the five
// print formats.
#include <cstring>
#include <string>
#include <vector>
#include "support/pa_fixture.h"
#include "mpi_test_util.h"
#include <morvu/err.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>

using namespace mpitest;

namespace {
std::string log_text() { return seam_log(); }

std::string print(int format, MPI a, int *err = nullptr)
{
    size_t need = 0;
    // The null buffer of length 0 only asks for the size. An error here ends the helper with a
    // text that matches no expected output.
    int r = mpi_print(format, nullptr, 0, &need, a);
    if (err)
        *err = r;
    if (r)
        return "error " + std::to_string(r);
    std::vector<uint8_t> buf(need);
    size_t got = 0;
    EXPECT_EQ(mpi_print(format, buf.data(), need, &got, a), 0);
    EXPECT_EQ(got, need) << "written size matches the reported size";
    std::string out;
    for (size_t i = 0; i < got; i++) {
        char h[3] = {"0123456789abcdef"[buf[i] >> 4], "0123456789abcdef"[buf[i] & 15], 0};
        out += h;
    }
    // An empty output has no shorter buffer to try: need - 1 would wrap to the largest size_t.
    if (need) {
        EXPECT_EQ(mpi_print(format, buf.data(), need - 1, &got, a), -E2BIG);
    }
    return out;
}
} // namespace

TEST(mpi_format, raw_import_skips_leading_zeros_and_refuses_more_than_16384_bits)
{
    // These 2050 bytes exceed the 2048-byte limit, yet they are accepted because the limit applies
    // to what is left after the leading zeros.
    std::vector<uint8_t> b(2049, 0);
    b.push_back(1);
    owned one(mpi_read_raw_data(b.data(), b.size()));
    ASSERT_NE(one.v, nullptr);
    EXPECT_EQ(text(one), "1");
    EXPECT_EQ(one->nbits, 1);
    std::vector<uint8_t> big(2049, 0xff);
    seam_log_clear();
    EXPECT_EQ(mpi_read_raw_data(big.data(), big.size()), nullptr);
    EXPECT_NE(log_text().find("MPI: mpi too large (16392 bits)"), std::string::npos);
    std::vector<uint8_t> max(2048, 0xff);
    owned m(mpi_read_raw_data(max.data(), max.size()));
    ASSERT_NE(m.v, nullptr);
    EXPECT_EQ(m->nlimbs, 512);

    // Input is big-endian and limbs are stored lowest first: 01 00 00 00 00 is 2^32, so d[0] is 0,
    // d[1] is 1 and the length is 33 bits.
    const uint8_t five[] = {1, 0, 0, 0, 0};
    owned a(mpi_read_raw_data(five, 5));
    EXPECT_EQ(a->nlimbs, 2);
    EXPECT_EQ(a->d[0], 0u);
    EXPECT_EQ(a->d[1], 1u);
    EXPECT_EQ(a->nbits, 33);
    owned z(mpi_read_raw_data(five + 1, 4));
    EXPECT_EQ(z->nlimbs, 0);
}

TEST(mpi_format, bit_count_form_checks_header_and_available_bytes)
{
    // The header 0x0009 announces 9 bits, hence two value bytes and four bytes in total. Three
    // available bytes are too few; with five, n comes back as 4 and the trailing 0x77 stays
    // unread.
    const uint8_t b[] = {0x00, 0x09, 0x01, 0xff, 0x77};
    unsigned n = 3;
    seam_log_clear();
    EXPECT_EQ(PTR_ERR(mpi_read_from_buffer(b, &n)), -EINVAL);
    EXPECT_NE(log_text().find("MPI: mpi larger than buffer nbytes=2 ret_nread=3"), std::string::npos);
    n = 5;
    owned v(mpi_read_from_buffer(b, &n));
    ASSERT_FALSE(IS_ERR(v.v));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(text(v), "1ff");
    n = 1;
    EXPECT_EQ(PTR_ERR(mpi_read_from_buffer(b, &n)), -EINVAL);
    // Only the header is present, but the message is about size, so the bit limit is checked
    // before the available bytes. Failures here are error pointers, unlike the null from
    // mpi_read_raw_data.
    const uint8_t huge[] = {0x40, 0x01};
    n = 2;
    seam_log_clear();
    EXPECT_EQ(PTR_ERR(mpi_read_from_buffer(huge, &n)), -EINVAL);
    EXPECT_NE(log_text().find("MPI: mpi too large (16385 bits)"), std::string::npos);
}

TEST(mpi_format, hex_text_signs_odd_lengths_and_bad_digits)
{
    owned a(mpi_alloc(0));
    ASSERT_EQ(mpi_fromstr(a, "-0x1f"), 0);
    EXPECT_EQ(text(a), "-1f");
    ASSERT_EQ(mpi_fromstr(a, "abc"), 0);
    EXPECT_EQ(text(a), "abc");
    EXPECT_EQ(a->nlimbs, 1);
    // More than 16 digits take a third limb even when they are zeros. Code that reads nlimbs after
    // mpi_fromstr must not take it for the true length.
    ASSERT_EQ(mpi_fromstr(a, "000000000000000001"), 0);
    EXPECT_EQ(a->nlimbs, 3) << "not normalised";
    EXPECT_EQ(text(a), "1");
    ASSERT_EQ(mpi_fromstr(a, "DeadBeef00"), 0);
    EXPECT_EQ(text(a), "deadbeef00");
    // A bad digit costs the target its old value, here deadbeef00.
    EXPECT_EQ(mpi_fromstr(a, "12g4"), -EINVAL);
    EXPECT_EQ(a->nlimbs, 0) << "cleared";
    EXPECT_EQ(mpi_scanval("0xzz"), nullptr);
    // Unlike mpi_fromstr, mpi_scanval returns a new record that is already trimmed, and null for
    // bad text.
    owned s(mpi_scanval("0x0000000000000000000000ff"));
    EXPECT_EQ(s->nlimbs, 1);
}

TEST(mpi_format, byte_exports_and_overflow)
{
    owned v(hex("1020304050")), z(mpi_alloc(0));
    uint8_t buf[8];
    unsigned n = 0;
    // Starts at a value that is no sign, so the later 0 proves that the call wrote it.
    int sign = 5;
    // Even when the buffer is too small, n reports the five bytes needed, so a caller can retry
    // with the right size.
    EXPECT_EQ(mpi_read_buffer(v, buf, 4, &n, &sign), -EOVERFLOW);
    EXPECT_EQ(n, 5u);
    ASSERT_EQ(mpi_read_buffer(v, buf, 8, &n, &sign), 0);
    EXPECT_EQ(sign, 0);
    EXPECT_EQ(memcmp(buf, "\x10\x20\x30\x40\x50", 5), 0);
    EXPECT_EQ(mpi_read_buffer(v, nullptr, 8, &n, nullptr), -EINVAL);
    // The returned buffer belongs to the caller, who releases it with kfree. A zero value still
    // gets a buffer, with n at 0, so null is not the answer for zero.
    uint8_t *g = static_cast<uint8_t *>(mpi_get_buffer(v, &n, nullptr));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(g[4], 0x50);
    kfree(g);
    g = static_cast<uint8_t *>(mpi_get_buffer(z, &n, nullptr));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(n, 0u);
    kfree(g);
    EXPECT_EQ(mpi_get_buffer(v, nullptr, nullptr), nullptr);
}

TEST(mpi_format, print_formats)
{
    // SIGNED is the shortest two's complement form: 80 gets a leading 00 because its top bit would
    // read as a minus, and -81 becomes ff7f. LENGTH puts a four-byte count before those same
    // bytes, BITLEN a two-byte bit count before the magnitude. HEX is ASCII with a final zero
    // byte: a5 has its top bit set and prints as 00A5, while 7a5 prints as 07A5.
    struct {
        const char *v;
        int format;
        const char *out;
    } cases[] = {
        {"80", MPI_FORMAT_SIGNED, "0080"},       {"-80", MPI_FORMAT_SIGNED, "80"},
        {"-81", MPI_FORMAT_SIGNED, "ff7f"},      {"7f", MPI_FORMAT_SIGNED, "7f"},
        {"0", MPI_FORMAT_SIGNED, ""},            {"-1", MPI_FORMAT_SIGNED, "ff"},
        {"-100", MPI_FORMAT_SIGNED, "ff00"},     {"1ff", MPI_FORMAT_BITLEN, "000901ff"},
        {"0", MPI_FORMAT_BITLEN, "0000"},        {"-80", MPI_FORMAT_LENGTH, "0000000180"},
        {"80", MPI_FORMAT_LENGTH, "000000020080"}, {"-1ff", MPI_FORMAT_UNSIGNED, "01ff"},
        // "00" then the terminator: three bytes.
        {"0", MPI_FORMAT_HEX, "303000"},         {"-a5", MPI_FORMAT_HEX, "2d30304135" "00"},
        {"7a5", MPI_FORMAT_HEX, "3037413500"},
    };
    for (const auto &c : cases) {
        owned a(hex(c.v));
        EXPECT_EQ(print(c.format, a), c.out) << c.v << " format " << c.format;
    }
    owned neg(hex("-5"));
    int err = 0;
    // A negative number has no bit-count form; 6 and 0 are not formats. All three are refused by
    // the size query already, before any buffer exists.
    print(MPI_FORMAT_BITLEN, neg, &err);
    EXPECT_EQ(err, -EINVAL);
    print(6, neg, &err);
    EXPECT_EQ(err, -EINVAL);
    print(0, neg, &err);
    EXPECT_EQ(err, -EINVAL);
}

namespace {
class MpiSgl : public ::testing::Test {
protected:
    void SetUp() override { mem.setup(16); }
    pa_memory mem;
};
} // namespace

TEST_F(MpiSgl, raw_import_across_three_entries_with_zeros_spread_over_them)
{
    auto *buf = reinterpret_cast<uint8_t *>(get_zeroed_page(GFP_KERNEL));
    ASSERT_NE(buf, nullptr);
    // 3 + 4 + 6 bytes: zeros fill the first entry and start the second.
    const uint8_t bytes[13] = {0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    memcpy(buf + 100, bytes, 3);
    memcpy(buf + 200, bytes + 3, 4);
    memcpy(buf + 300, bytes + 7, 6);
    sg_entry sgl[3];
    sg_init_table(sgl, 3);
    sg_set_buf(&sgl[0], buf + 100, 3);
    sg_set_buf(&sgl[1], buf + 200, 4);
    sg_set_buf(&sgl[2], buf + 300, 6);
    // Five zero bytes go, three from the first entry and two from the second. The value starts
    // inside the second entry with 0x12, which has five significant bits; seven more bytes make
    // 61.
    owned a(mpi_read_raw_from_sgl(sgl, 13));
    ASSERT_NE(a.v, nullptr);
    EXPECT_EQ(text(a), "123456789abcdef0");
    EXPECT_EQ(a->nbits, 61);
    EXPECT_EQ(mpi_read_raw_from_sgl(sgl, 14), nullptr) << "the list is shorter";

    owned one(hex("1"));
    sg_entry out[2];
    sg_init_table(out, 2);
    sg_set_buf(&out[0], buf + 1000, 5);
    sg_set_buf(&out[1], buf + 2000, 3);
    int sign = 7;
    // The value is right-aligned over the whole length, so the padding fills the first entry and
    // runs into the second.
    ASSERT_EQ(mpi_write_to_sgl(one, out, 8, &sign), 0);
    EXPECT_EQ(sign, 0);
    EXPECT_EQ(memcmp(buf + 1000, "\0\0\0\0\0", 5), 0);
    EXPECT_EQ(memcmp(buf + 2000, "\0\0\x01", 3), 0);
    // Three bytes, less than one limb, are refused although the value 1 would fit. Nine bytes
    // exceed the 5 + 3 that the list holds, which is a different error.
    EXPECT_EQ(mpi_write_to_sgl(one, out, 3, nullptr), -EOVERFLOW);
    EXPECT_EQ(mpi_write_to_sgl(one, out, 9, nullptr), -EINVAL);
    free_page(reinterpret_cast<unsigned long>(buf));
}
