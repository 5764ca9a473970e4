// bsg-lib queues driven from the kernel: the job's payload and timeout as
// the transport sees them, references that keep a completed job's request
// open, a refused job, and a transport timeout handler finishing a job.
#include <morvu/bsg-lib.h>
#include <morvu/blk_map.h>
#include <morvu/completion.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/ktest.h>
#include <morvu/platform_device.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "ktest_block.h"

namespace {

// Selects what job_fn does with a job. "complete" and "hold" both call bsg_job_done, "hold" after
// taking an extra reference; "refuse" returns -EIO without finishing the job; "never" returns 0
// and leaves it to timeout_fn.
enum class how { complete, hold, refuse, never };

struct transport_state {
    how mode;
    bsg_job *job;
    unsigned calls;
    unsigned payload_len;
    int sg_cnt;
    unsigned timeout;
    u8 seen[1024];
    completion_event ran;
    completion_event ended;
    blk_status_code status;
    unsigned timeouts;
};

// The callbacks reach their state only through this pointer, so one rig can be up at a time: up()
// sets it and the destructor clears it.
transport_state *st;

int job_fn(bsg_job *job)
{
    st->calls++;
    st->job = job;
    st->payload_len = job->request_payload.payload_len;
    st->sg_cnt = job->request_payload.sg_cnt;
    st->timeout = job->timeout;
    // The scsi_in cases map no data, so their length is 0 and the copy is skipped. Longer payloads
    // are cut to the size of seen.
    if (st->payload_len)
        sg_copy_to_buffer(job->request_payload.sg_list, (unsigned)job->request_payload.sg_cnt, st->seen,
                          min(st->payload_len, (unsigned)sizeof(st->seen)));
    // Signalled before the mode is acted on: a waiter on ran may read the fields recorded above,
    // but can't assume bsg_job_done has run.
    complete(&st->ran);
    switch (st->mode) {
    case how::refuse:
        return -EIO;
    case how::hold:
        // Taken before bsg_job_done, so that finishing the job doesn't drop the last reference;
        // the test drops this one itself.
        if (!bsg_job_get(job))
            return -EINVAL;
        bsg_job_done(job, 0, 0);
        return 0;
    case how::never:
        return 0;
    case how::complete:
        break;
    }
    bsg_job_done(job, 0, 0);
    return 0;
}

int timeout_fn(request *rq)
{
    st->timeouts++;
    bsg_job_done(static_cast<bsg_job *>(blk_mq_rq_to_pdu(rq)), -ETIMEDOUT, 0);
    // Tells the block layer that the handler has dealt with the request, so its timer isn't
    // started again.
    return blk_eh_done;
}

void ended(request *rq, blk_status_code status)
{
    (void)rq;
    // Stored before the completion, so whoever wakes on ended reads the final status.
    st->status = status;
    complete(&st->ended);
}

struct rig {
    platform_device *pdev = nullptr;
    request_queue *q = nullptr;

    // On failure an error pointer is replaced by null, because the destructor still runs after a
    // false return.
    bool up(how mode)
    {
        st = static_cast<transport_state *>(kzalloc(sizeof(transport_state), GFP_KERNEL));
        if (!st)
            return false;
        st->mode = mode;
        init_completion(&st->ran);
        init_completion(&st->ended);
        pdev = platform_device_register_simple("ktbsg_lib", 0, nullptr, 0);
        if (IS_ERR(pdev)) {
            pdev = nullptr;
            return false;
        }
        q = bsg_setup_queue(&pdev->dev, "ktbsg_lib", job_fn, timeout_fn, 16);
        if (IS_ERR(q)) {
            q = nullptr;
            return false;
        }
        return true;
    }
    int dev_refs() const { return atomic_read(&pdev->dev.kobj.kref.refs); }
    // The queue goes before its parent device, and the state last, since the callbacks dereference
    // st.
    ~rig()
    {
        bsg_remove_queue(q);
        if (pdev)
            platform_device_unregister(pdev);
        kfree(st);
        st = nullptr;
    }
};

bsg_job *job_of(request *rq) { return static_cast<bsg_job *>(blk_mq_rq_to_pdu(rq)); }

} // namespace

KTEST(bsg_lib, the_job_sees_the_mapped_data_and_the_request_timeout)
{
    rig r;
    KT_REQUIRE(r.up(how::complete));
    // Read after up(), so references the queue itself took are already in the baseline.
    const int refs = r.dev_refs();
    u8 *buf = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
    KT_REQUIRE(buf);
    // The values wrap at a byte: i = 37 gives 262, stored as 6.
    for (unsigned i = 0; i < 1024; i++)
        buf[i] = (u8)(i * 7 + 3);
    request *rq = blk_get_request(r.q, req_op_scsi_out, 0);
    KT_REQUIRE(!IS_ERR(rq));
    // A new pass-through request starts with an empty job and its reply.
    bsg_job *job = job_of(rq);
    KT_EXPECT(job->reply != nullptr);
    KT_EXPECT_EQ(job->reply_len, BSG_REPLY_BYTES);
    KT_EXPECT(job->dd_data == static_cast<void *>(job + 1));
    KT_EXPECT_EQ(blk_rq_map_kern(r.q, rq, buf, 1024, GFP_KERNEL), 0);
    rq->timeout = 777;
    // Returns once the request has ended, so st needs no wait; the request, and the job inside it,
    // stay readable until blk_put_request.
    blk_execute_rq(r.q, nullptr, rq, false);
    KT_EXPECT_EQ(st->calls, 1u);
    KT_EXPECT_EQ(st->payload_len, 1024u);
    KT_EXPECT(st->sg_cnt >= 1);
    KT_EXPECT_EQ(st->timeout, 777u);
    KT_EXPECT(!memcmp(st->seen, buf, 1024));
    KT_EXPECT_EQ(job->result, 0);
    // The job's device reference went with it.
    KT_EXPECT_EQ(r.dev_refs(), refs);
    blk_put_request(rq);
    kfree(buf);
}

KTEST(bsg_lib, a_held_job_ends_its_request_at_the_last_put)
{
    rig r;
    KT_REQUIRE(r.up(how::hold));
    request *rq = blk_get_request(r.q, req_op_scsi_in, 0);
    KT_REQUIRE(!IS_ERR(rq));
    blk_execute_rq_nowait(r.q, nullptr, rq, false, ended);
    KT_EXPECT(wait_for_completion_timeout(&st->ran, HZ) != 0);
    // Done, but the transport still holds the job: the request stays open.
    KT_EXPECT_EQ(wait_for_completion_timeout(&st->ended, HZ / 10), 0ul);
    bsg_job *job = st->job;
    KT_REQUIRE(job);
    bsg_job_put(job);
    KT_EXPECT(wait_for_completion_timeout(&st->ended, HZ) != 0);
    KT_EXPECT_EQ(st->status, blk_sts_ok);
    // With the count at zero no new reference is given. This must precede blk_put_request, as the
    // job lives in the request.
    KT_EXPECT(!bsg_job_get(job));
    blk_put_request(rq);
}

KTEST(bsg_lib, a_refused_job_fails_the_request_and_releases_its_references)
{
    rig r;
    KT_REQUIRE(r.up(how::refuse));
    const int refs = r.dev_refs();
    u8 *buf = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
    KT_REQUIRE(buf);
    request *rq = blk_get_request(r.q, req_op_scsi_out, 0);
    KT_REQUIRE(!IS_ERR(rq));
    KT_EXPECT_EQ(blk_rq_map_kern(r.q, rq, buf, 512, GFP_KERNEL), 0);
    blk_execute_rq_nowait(r.q, nullptr, rq, false, ended);
    KT_EXPECT(wait_for_completion_timeout(&st->ended, HZ) != 0);
    KT_EXPECT_EQ(st->status, blk_sts_ioerr);
    KT_EXPECT_EQ(job_of(rq)->result, -EIO);
    KT_EXPECT(job_of(rq)->request_payload.sg_list == nullptr);
    KT_EXPECT_EQ(r.dev_refs(), refs);
    blk_put_request(rq);
    kfree(buf);
}

KTEST(bsg_lib, the_transport_timeout_handler_finishes_a_stuck_job)
{
    rig r;
    KT_REQUIRE(r.up(how::never));
    request *rq = blk_get_request(r.q, req_op_scsi_in, 0);
    KT_REQUIRE(!IS_ERR(rq));
    // Two jiffies, far below the five seconds waited for ended.
    rq->timeout = 2;
    blk_execute_rq_nowait(r.q, nullptr, rq, false, ended);
    KT_EXPECT(wait_for_completion_timeout(&st->ended, 5 * HZ) != 0);
    KT_EXPECT_EQ(st->timeouts, 1u);
    KT_EXPECT_EQ(job_of(rq)->result, -ETIMEDOUT);
    // The timeout shows only in the job's result; the request itself ends with an ok status,
    // unlike a refused job's.
    KT_EXPECT_EQ(st->status, blk_sts_ok);
    blk_put_request(rq);
}
