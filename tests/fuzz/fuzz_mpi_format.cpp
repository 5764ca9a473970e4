// Fuzzed bytes and text through the big-number importers: each gives one
// of its stated results, and whatever it accepts prints and reads back as
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/err.h>
#include <morvu/mpi.h>

namespace {
// A null on either side counts as a failure too, so callers can pass import results unchecked.
void same_or_abort(MPI a, MPI b)
{
    if (!a || !b || mpi_cmp(a, b))
        abort();
}

// The unsigned, bit-count and hexadecimal forms all read back equal.
void round_trip(MPI a)
{
    // The first call has no buffer and only asks for the length; the second writes and sets n
    // again.
    size_t n = 0;
    if (mpi_print(MPI_FORMAT_UNSIGNED, nullptr, 0, &n, a))
        abort();
    std::vector<uint8_t> buf(n + 8);
    if (mpi_print(MPI_FORMAT_UNSIGNED, buf.data(), buf.size(), &n, a))
        abort();
    MPI back = mpi_read_raw_data(buf.data(), n);
    // The unsigned form drops the sign, so the value read back is compared with the magnitude.
    MPI mag = mpi_duplicate(a);
    mag->sign = 0;
    same_or_abort(back, mag);
    mpi_free(back);
    // Negative values skip the bit-count form, which is compared with the magnitude as well.
    if (!a->sign || !a->nlimbs) {
        std::vector<uint8_t> bl(mpi_get_nbits(a) / 8 + 8);
        if (mpi_print(MPI_FORMAT_BITLEN, bl.data(), bl.size(), &n, a))
            abort();
        unsigned got = static_cast<unsigned>(n);
        // got goes in as the bytes available and comes back as the bytes used, which must match
        // what was printed.
        MPI b2 = mpi_read_from_buffer(bl.data(), &got);
        if (IS_ERR(b2) || got != n)
            abort();
        same_or_abort(b2, mag);
        mpi_free(b2);
    }
    // Two digits for each of a limb's 4 bytes, with 8 spare for a sign and the terminator the
    // scanner needs.
    std::vector<uint8_t> hx(2 * static_cast<size_t>(a->nlimbs) * 4 + 8);
    if (mpi_print(MPI_FORMAT_HEX, hx.data(), hx.size(), &n, a))
        abort();
    MPI h = mpi_scanval(reinterpret_cast<const char *>(hx.data()));
    if (!h)
        abort();
    // Hexadecimal keeps the sign, so this compares with a itself; a mismatch is excused only when
    // both have no limbs.
    if (mpi_cmp(h, a) && (a->nlimbs || h->nlimbs))
        abort();
    mpi_free(h);
    mpi_free(mag);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MPI raw = mpi_read_raw_data(data, size);
    if (raw) {
        mpi_normalize(raw);
        round_trip(raw);
        mpi_free(raw);
    } else {
        // Leading zero bytes do not count toward the size limit, so they are skipped before the
        // remaining length is judged.
        size_t k = 0;
        while (k < size && !data[k])
            k++;
        if (size - k <= MPI_MAX_BITS / 8)
            abort(); // only the size limit refuses
    }

    unsigned nread = static_cast<unsigned>(size);
    MPI b = mpi_read_from_buffer(data, &nread);
    if (IS_ERR(b)) {
        if (PTR_ERR(b) != -EINVAL)
            abort();
    } else {
        // An accepted buffer has used at least its two-byte bit count and no more than it was
        // given.
        if (nread > size || nread < 2)
            abort();
        mpi_normalize(b);
        round_trip(b);
        mpi_free(b);
    }

    std::string text(reinterpret_cast<const char *>(data), size);
    // Cuts the text at the first NUL, since the parser gets a C string.
    text = text.c_str();
    MPI s = mpi_alloc(0);
    const int r = mpi_fromstr(s, text.c_str());
    if (r && r != -EINVAL)
        abort();
    if (!r) {
        mpi_normalize(s);
        round_trip(s);
    }
    mpi_free(s);
    return 0;
}
