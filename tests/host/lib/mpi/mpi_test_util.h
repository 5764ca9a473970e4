// Helpers for the big-number tests: owned records, hexadecimal values and
// limb-vector comparisons.
#pragma once
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/mpi.h>

namespace mpitest {

// Copying is deleted because the destructor frees the record, so two owners would free it twice.
// The conversion to MPI lends the pointer to a call and leaves ownership here.
struct owned {
    MPI v = nullptr;
    owned() = default;
    explicit owned(MPI m) : v(m) {}
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
    ~owned() { mpi_free(v); }
    operator MPI() const { return v; }
    MPI operator->() const { return v; }
};

// Signed hexadecimal, "-" allowed, as mpi_fromstr reads it.
inline MPI hex(const char *s)
{
    MPI m = mpi_scanval(s);
    EXPECT_NE(m, nullptr) << s;
    return m;
}

// Limbs go in least significant first, and a nonzero sign means negative. High zero limbs are kept
// as given, so the record need not be normalized.
inline MPI from_limbs(std::vector<uint32_t> limbs, int sign = 0)
{
    MPI m = mpi_alloc(static_cast<unsigned>(limbs.size()));
    for (size_t i = 0; i < limbs.size(); i++)
        m->d[i] = limbs[i];
    m->nlimbs = static_cast<int>(limbs.size());
    m->sign = sign;
    return m;
}

// Hexadecimal text of the value, "-" for negative non-zero values.
inline std::string text(MPI a)
{
    std::string s;
    int n = a->nlimbs;
    // High zero limbs are skipped first, so unnormalized records print like normalized ones. A
    // zero prints as "0" even with its sign set.
    while (n > 0 && !a->d[n - 1])
        n--;
    if (!n)
        return "0";
    auto word = [](uint32_t w, bool pad) {
        std::string t;
        for (int sh = 28; sh >= 0; sh -= 4) {
            const unsigned d = (w >> sh) & 15;
            // Leading zero digits are dropped only in the top word. Lower words keep all eight.
            if (!pad && t.empty() && !d && sh)
                continue;
            t += "0123456789abcdef"[d];
        }
        return t;
    };
    s = word(a->d[n - 1], false);
    for (int i = n - 2; i >= 0; i--)
        s += word(a->d[i], true);
    return (a->sign ? "-" : "") + s;
}

} // namespace mpitest
