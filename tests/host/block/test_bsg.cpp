// bsg registration: a queue without multi-queue operations gets no node,
// a non-SCSI queue is refused for the SCSI operations, and the minor map
// runs out at the 32769th node.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/blk-mq.h>
#include <morvu/blkdev.h>
#include <morvu/bsg.h>
#include <morvu/device.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

constexpr blk_mq_ops some_ops = {};

TEST(Bsg, registration_needs_mq_operations_and_a_scsi_queue)
{
    auto q = std::make_unique<request_queue>();
    memset(static_cast<void *>(q.get()), 0, sizeof(*q));
    device parent{};
    EXPECT_EQ(bsg_queue_register(q.get(), &parent, "bare", nullptr), 0);
    EXPECT_EQ(q->bsg_link.class_dev, nullptr); // no multi-queue operations: no node

    q->mq_ops = &some_ops;
    seam_log_clear();
    EXPECT_EQ(bsg_scsi_register_queue(q.get(), &parent), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "Attempt to register a non-SCSI queue"), nullptr);
    EXPECT_EQ(q->bsg_link.class_dev, nullptr);
}

TEST(Bsg, the_minor_map_runs_out_with_a_message)
{
    bsg_queue_link link{};
    seam_log_clear();
    int failed_at = -1, rv = 0;
    for (int i = 0; i <= BSG_MAX_DEVS; i++) {
        rv = bsg_minor_get(&link);
        if (rv < 0) {
            failed_at = i;
            break;
        }
        ASSERT_EQ(rv, i); // the lowest free one
    }
    EXPECT_EQ(failed_at, BSG_MAX_DEVS);
    EXPECT_EQ(rv, -EINVAL);
    EXPECT_NE(strstr(seam_log(), "bsg: too many bsg devices"), nullptr);
    // A freed minor is the next one handed out.
    bsg_minor_put(100);
    EXPECT_EQ(bsg_minor_get(&link), 100);
    for (int i = 0; i < BSG_MAX_DEVS; i++)
        bsg_minor_put(i);
}

} // namespace
