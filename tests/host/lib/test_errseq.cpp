// Error sequences: each cursor sees every later error once; the counter
// advances only after somebody saw the previous error.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/errseq.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

// Drives one error word through set, sample, check and advance, and compares the whole word after
// the steps that change it. The word packs an error number, a seen flag and a counter, and setting
// returns the word as it was before. The order of calls matters, as a new error moves the counter
// only once a cursor has marked the last one seen.
TEST(errseq, counter_advances_only_after_a_check_and_advance)
{
    errseq_t e = 0;
    EXPECT_EQ(errseq_set(&e, -EIO), 0u);
    EXPECT_EQ(e, (errseq_t)EIO);
    EXPECT_EQ(errseq_set(&e, -EIO), (errseq_t)EIO) << "unseen repeat changes nothing";
    EXPECT_EQ(e, (errseq_t)EIO);

    errseq_t since = errseq_sample(&e);
    EXPECT_EQ(since, 0u) << "an unseen error stays visible to a new opener";
    EXPECT_EQ(errseq_check(&e, since), -EIO);
    EXPECT_EQ(errseq_check_and_advance(&e, &since), -EIO);
    EXPECT_EQ(since, EIO | ERRSEQ_SEEN);
    EXPECT_EQ(e, EIO | ERRSEQ_SEEN);
    // The cursor now equals the word, so the same error is not reported twice.
    EXPECT_EQ(errseq_check_and_advance(&e, &since), 0);
    EXPECT_EQ(errseq_check(&e, since), 0);

    // The same error number again, but the old one was seen: the counter steps by one and the seen
    // flag clears, so the word differs from the cursor.
    EXPECT_EQ(errseq_set(&e, -EIO), EIO | ERRSEQ_SEEN);
    EXPECT_EQ(e, ERRSEQ_CTR_INC | EIO);
    EXPECT_EQ(errseq_check(&e, since), -EIO);
    // A second opener that sampled the seen state also sees the new error.
    EXPECT_EQ(errseq_sample(&e), 0u);
    EXPECT_EQ(errseq_check_and_advance(&e, &since), -EIO);
    EXPECT_EQ(errseq_set(&e, -ENOSPC), ERRSEQ_CTR_INC | EIO | ERRSEQ_SEEN);
    EXPECT_EQ(e, 2 * ERRSEQ_CTR_INC | ENOSPC);
}

TEST(errseq, values_outside_the_error_range_warn_and_leave_the_word)
{
    for (int err : {0, 1, 4096, -4096, -70000, 0x7fffffff}) {
        errseq_t e = ERRSEQ_SEEN | EIO;
        // Cleared per value, so a message from an earlier value cannot satisfy the search below.
        seam_log_clear();
        EXPECT_EQ(errseq_set(&e, err), ERRSEQ_SEEN | EIO) << err;
        EXPECT_EQ(e, ERRSEQ_SEEN | EIO) << err;
        char want[32];
        snprintf(want, sizeof(want), "err = %d\n", err);
        EXPECT_NE(strstr(seam_log(), want), nullptr) << err;
    }
    errseq_t e = 0;
    // -4095 is the last error accepted; -4096 above is one too far.
    EXPECT_EQ(errseq_set(&e, -4095), 0u);
    EXPECT_EQ(e, 4095u);
}
