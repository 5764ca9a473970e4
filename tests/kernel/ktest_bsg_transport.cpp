// The test image's bsg transport "ktbsg0": a bsg-lib queue whose job
// function answers from the request bytes, so user programs can drive
// transport requests through /dev/bsg/ktbsg0. The product image has none.
//   request byte 0 'E': the job function refuses the job (-EIO)
//   request byte 0 'N': completes with result -ENODEV
//   request byte 0 'S': completes with device status 1, transport status 2
//   otherwise: the reply is "RQ" plus the request length and its first 8
//   bytes; with both data directions the data-in buffer gets the data-out
//   bytes reversed, less the last 12, as received bytes.
#include <morvu/bsg-lib.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

int ktbsg_job(bsg_job *job)
{
    const u8 *rq = static_cast<const u8 *>(job->request);
    const u8 first = job->request_len ? rq[0] : 0;
    if (first == 'E')
        return -EIO;
    if (first == 'N') {
        const int err = -ENODEV;
        memcpy(job->reply, &err, sizeof(err));
        bsg_job_done(job, err, 0);
        return 0;
    }
    if (first == 'S') {
        job->reply_len = 0;
        bsg_job_done(job, 0x00020001, 0);
        return 0;
    }
    u8 *reply = static_cast<u8 *>(job->reply);
    reply[0] = 'R';
    reply[1] = 'Q';
    reply[2] = (u8)(job->request_len >> 8);
    reply[3] = (u8)job->request_len;
    memset(reply + 4, 0, 8);
    memcpy(reply + 4, rq, min(job->request_len, 8u));
    job->reply_len = 12;
    unsigned rcv = 0;
    if (job->reply_payload.payload_len && job->request_payload.payload_len) {
        const unsigned n = job->request_payload.payload_len;
        auto *buf = static_cast<u8 *>(kmalloc(n, GFP_KERNEL));
        if (!buf) {
            bsg_job_done(job, -ENOMEM, 0);
            return 0;
        }
        sg_copy_to_buffer(job->request_payload.sg_list, (unsigned)job->request_payload.sg_cnt, buf, n);
        for (unsigned i = 0; i < n / 2; i++) {
            const u8 t = buf[i];
            buf[i] = buf[n - 1 - i];
            buf[n - 1 - i] = t;
        }
        rcv = min(n, job->reply_payload.payload_len);
        rcv = rcv > 12 ? rcv - 12 : 0;
        sg_copy_from_buffer(job->reply_payload.sg_list, (unsigned)job->reply_payload.sg_cnt, buf, rcv);
        kfree(buf);
    }
    bsg_job_done(job, 0, rcv);
    return 0;
}

int __init ktbsg_init()
{
    platform_device *pdev = platform_device_register_simple("ktbsg", 0, nullptr, 0);
    if (IS_ERR(pdev))
        return (int)PTR_ERR(pdev);
    request_queue *q = bsg_setup_queue(&pdev->dev, "ktbsg0", ktbsg_job, nullptr, 0);
    if (IS_ERR(q)) {
        pr_err("ktbsg: no transport queue (%ld)\n", PTR_ERR(q));
        return (int)PTR_ERR(q);
    }
    return 0;
}

} // namespace

late_startup_call(ktbsg_init);
