// Best rational approximation within limits.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/rational.h>

// Runs a table of fractions, each with its own limits on numerator and denominator, through
// rational_best_approximation and compares both halves of the result.
TEST(rational, convergents_and_semi_convergents)
{
    static const struct {
        // The wanted pair is in lowest terms: 6/4 comes back as 3/2, and 5/0 as 1/0.
        unsigned long n, d, max_n, max_d, want_n, want_d;
    } cases[] = {
        {3141, 1000, 200, 200, 179, 57}, // a semi-convergent
        {3141, 1000, 300, 300, 245, 78},
        {3141, 1000, 100, 100, 22, 7},
        {0, 5, 10, 10, 0, 1},
        {5, 0, 10, 10, 1, 0},
        {6, 4, 10, 10, 3, 2},
        {1, 3, 1000, 1000, 1, 3},
        {1000000, 1, 100, 100, 100, 1}, // the limit bites at once: not 1/0
        {1, 1000000, 100, 100, 0, 1},
        {123456789, 1000000, 65535, 65535, 10000, 81},
    };
    for (const auto &c : cases) {
        // The table wants 99 nowhere, so an output left unwritten fails its row.
        unsigned long n = 99, d = 99;
        rational_best_approximation(c.n, c.d, c.max_n, c.max_d, &n, &d);
        EXPECT_EQ(n, c.want_n) << c.n << "/" << c.d << " within " << c.max_n << "," << c.max_d;
        EXPECT_EQ(d, c.want_d) << c.n << "/" << c.d << " within " << c.max_n << "," << c.max_d;
    }
}
