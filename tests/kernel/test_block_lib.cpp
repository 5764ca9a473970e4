// Discards, zeroing and their checks against the test disk.
#include <morvu/blk-mq.h>
#include <morvu/ktest.h>
#include <morvu/string.h>
#include "ktest_block.h"
#include "../../block/blk.h"
#include "ktest_scratch.h"

using ktest_block::log_seq;

// The range starts at sector 3 of a partition at 2048, so the disk sees 2051 to 2151. The
// granularity of 4096 bytes is 8 sectors, and the first cut falls on 2056, a multiple of 8: 5
// sectors go out, then 95. The cut is made although the 100 sectors are well under the limit of
// 256.
KTEST(block_lib, a_discard_is_cut_on_the_granularity_of_the_whole_disk)
{
    ktd::config c;
    c.sectors = 4096;
    c.parts[0] = {2048, 1000, false};
    c.discard = true;
    c.discard_granularity = 4096;
    c.max_discard_sectors = 256;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    // Without this flag the two adjacent pieces could be joined again and the log would not show
    // the cut.
    blk_queue_flag_set(qflag_nomerges, d->q);
    KT_EXPECT_EQ(blkdev_issue_discard(&d->part_bdev[0], 3, 100, GFP_KERNEL, 0), 0);
    KT_EXPECT_EQ(d->nlog, 2u);
    KT_EXPECT(op_code(d->log[0].op_flags) == req_op_discard && d->log[0].sector == 2051 && d->log[0].len == 5 * 512);
    KT_EXPECT(d->log[1].sector == 2056 && d->log[1].len == 95 * 512);
    KT_EXPECT_EQ(blkdev_issue_discard(&d->part_bdev[0], 3, 100, GFP_KERNEL, discard_flag_secure), -EOPNOTSUPP);
    ktd::destroy(d);
    c.discard = false;
    d = ktd::create(c);
    KT_REQUIRE(d);
    u64 seq = log_seq();
    KT_EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);
    // Missing discard support is found before the granularity is looked at, so the refusal leaves
    // no message.
    KT_EXPECT_EQ(ktest_log_count(seq, "discard_granularity"), 0);
    ktd::destroy(d);
}

KTEST_REPORTS(block_lib, a_discard_without_a_granularity_is_reported_and_refused)
{
    // The granularity is left out of the configuration on purpose; discard support itself is on,
    // so the call gets as far as the granularity check.
    ktd::config c;
    c.discard = true;
    c.max_discard_sectors = 256;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    u64 seq = log_seq();
    KT_EXPECT_WARNING_FROM("block/blk-lib.cpp");
    KT_EXPECT_EQ(blkdev_issue_discard(&d->bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(ktest_log_count(seq, "ktd0: Error: discard_granularity is 0."), 1);
    KT_EXPECT_EQ(d->nlog, 0u);
    ktd::destroy(d);
}

KTEST(block_lib, zeroing_writes_zero_pages_unless_told_not_to)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    KT_SCRATCH(char, buf, [8192]);
    // A pattern other than zero goes to the disk first, so the zeroes read back later can only
    // come from the zeroing. 16 sectors of 512 bytes are exactly the 8192 bytes of buf.
    memset(buf, 'z', sizeof(buf));
    KT_REQUIRE(ktd::rw(&d->bdev, req_op_write, 8, buf, sizeof(buf)) == 0);
    ktd::log_clear(d);
    KT_EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 8, 16, GFP_KERNEL, zero_flag_no_fallback), -EOPNOTSUPP);
    KT_EXPECT_EQ(d->nlog, 0u);
    KT_EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 8, 16, GFP_KERNEL, 0), 0);
    KT_EXPECT(d->nlog >= 1 && op_code(d->log[0].op_flags) == req_op_write);
    KT_REQUIRE(ktd::rw(&d->bdev, req_op_read, 8, buf, sizeof(buf)) == 0);
    bool zero = true;
    for (char ch : buf)
        zero = zero && !ch;
    KT_EXPECT(zero);
    // A read-only device is refused before anything is sent.
    d->bdev.bd_part->policy = 1;
    ktd::log_clear(d);
    KT_EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 8, 16, GFP_KERNEL, 0), -EPERM);
    KT_EXPECT_EQ(d->nlog, 0u);
    ktd::destroy(d);
}

KTEST(block_lib, write_zeroes_are_cut_to_the_limit_and_starts_must_fill_logical_blocks)
{
    ktd::config c;
    c.max_write_zeroes_sectors = 8;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    // 16 sectors under a limit of 8 make two commands of 4096 bytes each. Asking to keep the
    // blocks allocated reaches the driver as op_nounmap.
    KT_EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 16, 16, GFP_KERNEL, zero_flag_keep_allocated), 0);
    KT_EXPECT_EQ(d->nlog, 2u);
    KT_EXPECT(op_code(d->log[0].op_flags) == req_op_write_zeroes && (d->log[0].op_flags & op_nounmap));
    KT_EXPECT(d->log[0].len == 4096 && d->log[1].len == 4096);
    ktd::destroy(d);
    c.max_write_zeroes_sectors = 0;
    c.logical_block_size = 4096;
    d = ktd::create(c);
    KT_REQUIRE(d);
    // A logical block of 4096 bytes is 8 sectors: a start at sector 4 lies inside a block and is
    // refused, a start at 8 is taken.
    KT_EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 4, 8, GFP_KERNEL, 0), -EINVAL);
    KT_EXPECT_EQ(blkdev_issue_zeroout(&d->bdev, 8, 8, GFP_KERNEL, 0), 0);
    ktd::destroy(d);
}
