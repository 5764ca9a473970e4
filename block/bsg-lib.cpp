// bsg-lib: transport devices get a request queue whose bsg requests become
// jobs for the transport's job function. A job lives in the request's
// driver area; the transport completes it with bsg_job_done and may hold
// extra references, the last of which ends the request.
#include <morvu/bsg-lib.h>
#include <morvu/blk_map.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// Each bsg request passes through two tables: bsg_transport_ops fills, reports on and frees the
// job, while bsg_mq_ops carries the request to the transport's job_fn and back. bsg_initialize_rq
// resets the job, bsg_transport_fill_request loads the request bytes, and bsg_queue_rq maps the
// payloads and calls job_fn. Completion runs from bsg_job_done through bsg_complete to
// bsg_job_put, whose last put ends the request. The issuer then reads the results from the job and
// frees the request bytes. The reply buffer outlives single requests and goes only in bsg_exit_rq.
constexpr unsigned BSG_QUEUE_DEPTH = 128;
constexpr unsigned BSG_REQUEST_TIMEOUT = 60 * HZ;

bsg_job *job_of(request *rq) { return static_cast<bsg_job *>(blk_mq_rq_to_pdu(rq)); }

// Works only for queues made by bsg_setup_queue, because the tag set must be the one embedded in a
// bsg_transport_set.
bsg_transport_set *set_of(request_queue *q) { return container_of(q->tag_set, bsg_transport_set, tag_set); }

void __user *user_ptr(u64 v) { return reinterpret_cast<void __user *>((unsigned long)(u32)v); }

// ---- bsg protocol operations of transport queues ----

int bsg_transport_check_header(const bsg_v4_header *hdr)
{
    if (hdr->protocol != BSG_PROTOCOL_SCSI || hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT)
        return -EINVAL;
    // Transport requests are gated by this capability alone; the file's open mode reaches
    // bsg_transport_fill_request but is ignored there.
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    return 0;
}

int bsg_transport_fill_request(request *rq, const bsg_v4_header *hdr, u32)
{
    bsg_job *job = job_of(rq);
    job->request_len = hdr->request_len;
    void *req = memdup_user(user_ptr(hdr->request), hdr->request_len);
    // An error pointer must not be stored in job->request, since bsg_transport_free_request passes
    // that field to kfree.
    if (IS_ERR(req))
        return (int)PTR_ERR(req);
    job->request = req;
    // With data in both directions, rq carries the outgoing part, which the caller maps later. The
    // incoming part needs a request of its own, which this code never issues: it only holds the
    // mapped buffer until bsg_prepare_job builds the reply payload from it.
    if (hdr->dout_xfer_len && hdr->din_xfer_len) {
        request *bidi = blk_get_request(rq->queue, req_op_scsi_in, 0);
        int ret;
        if (IS_ERR(bidi)) {
            ret = (int)PTR_ERR(bidi);
            goto free_request_bytes;
        }
        ret = blk_rq_map_user(rq->queue, bidi, nullptr, user_ptr(hdr->din_xferp), hdr->din_xfer_len, GFP_KERNEL);
        if (ret) {
            blk_put_request(bidi);
            goto free_request_bytes;
        }
        job->bidi_rq = bidi;
        // Unmapping needs the head of the bio list as it was mapped, so it is kept apart from the
        // request.
        job->bidi_bio = bidi->bio;
        return 0;
    free_request_bytes:
        // The caller's free_request runs next: leave nothing for it.
        kfree(job->request);
        job->request = nullptr;
        return ret;
    }
    job->bidi_rq = nullptr;
    job->bidi_bio = nullptr;
    return 0;
}

// Splits the result into status bytes and copies out the reply. A result of 0x00020000 gives
// transport_status 2 and info 1. A result of -5 is 0xfffffffb, giving device_status 0xfb and 0xff
// in the other two, and -5 is returned. bsg_sg_io copies the header back only on a zero return, so
// in that case the user gets the error and the reply bytes but no updated header.
int bsg_transport_complete_request(request *rq, bsg_v4_header *hdr)
{
    bsg_job *job = job_of(rq);
    int ret = 0;
    hdr->device_status = (u32)job->result & 0xff;
    hdr->transport_status = ((u32)job->result >> 16) & 0xff;
    hdr->driver_status = (u32)job->result >> 24;
    hdr->info = (hdr->device_status || hdr->transport_status || hdr->driver_status) ? 1 : 0;
    if (job->result < 0) {
        // The error number itself is the reply.
        job->reply_len = sizeof(u32);
        ret = job->result;
    }
    // This must follow the reply_len change above, so that a failed job copies out at most four
    // bytes.
    const u32 len = min(hdr->max_response_len, job->reply_len);
    hdr->response_len = 0;
    if (len) {
        if (_copy_to_user(user_ptr(hdr->response), job->reply, len))
            ret = -EFAULT;
        else
            hdr->response_len = len;
    }
    hdr->dout_resid = 0;
    if (job->bidi_rq) {
        const unsigned rcv = job->reply_payload_rcv_len;
        // The check keeps the unsigned subtraction from wrapping. With 4096 bytes mapped and 1000
        // received, din_resid is 3096.
        if (WARN_ON_ONCE(rcv > job->reply_payload.payload_len))
            hdr->din_resid = 0;
        else
            hdr->din_resid = (s32)(job->reply_payload.payload_len - rcv);
    } else {
        hdr->din_resid = 0;
    }
    return ret;
}

void bsg_transport_free_request(request *rq)
{
    bsg_job *job = job_of(rq);
    // Only requests with data both ways have this second request. Its pages are unmapped before it
    // is put back, and the pointers are cleared so that a repeated call finds nothing to release.
    if (job->bidi_rq) {
        (void)blk_rq_unmap_user(job->bidi_bio);
        blk_put_request(job->bidi_rq);
        job->bidi_rq = nullptr;
        job->bidi_bio = nullptr;
    }
    kfree(job->request);
    job->request = nullptr;
}

constexpr bsg_proto_ops bsg_transport_ops = {
    .check_header = bsg_transport_check_header,
    .fill_request = bsg_transport_fill_request,
    .complete_request = bsg_transport_complete_request,
    .free_request = bsg_transport_free_request,
};

// ---- jobs ----

bool bsg_map_buffer(bsg_payload *buf, request *rq)
{
    // Callers must pass a request that has data mapped; bsg_prepare_job checks for a bio or a bidi
    // request first.
    BUG_ON(!rq->phys_segments);
    buf->sg_list = static_cast<sg_entry *>(kmalloc_array(rq->phys_segments, sizeof(sg_entry), GFP_KERNEL));
    if (!buf->sg_list)
        return false;
    sg_init_table(buf->sg_list, rq->phys_segments);
    sg_entry *last = nullptr;
    // Later users should walk sg_cnt entries, the number the mapping reports, and not the number
    // allocated.
    buf->sg_cnt = __blk_rq_map_sg(rq->queue, rq, buf->sg_list, &last);
    buf->payload_len = blk_rq_bytes(rq);
    return true;
}

void bsg_job_free_payloads(bsg_job *job)
{
    kfree(job->request_payload.sg_list);
    kfree(job->reply_payload.sg_list);
    job->request_payload.sg_list = nullptr;
    job->reply_payload.sg_list = nullptr;
}

bool bsg_prepare_job(device *dev, request *rq)
{
    bsg_job *job = job_of(rq);
    job->timeout = rq->timeout;
    if (rq->bio && !bsg_map_buffer(&job->request_payload, rq))
        goto fail;
    if (job->bidi_rq && !bsg_map_buffer(&job->reply_payload, job->bidi_rq))
        goto fail;
    // The reference count and device reference are set up only once both payloads are mapped, so
    // the failure path has no device to put.
    job->dev = get_device(dev);
    refcount_set(&job->kref, 1);
    return true;
fail:
    // Either list may still be null here. kfree accepts that, and bsg_initialize_rq has zeroed
    // both pointers.
    bsg_job_free_payloads(job);
    job->result = -ENOMEM;
    return false;
}

void bsg_teardown_job(bsg_job *job)
{
    // Runs on the last bsg_job_put. Ending the request must come last: it wakes the issuer, which
    // may free the request and so let the job's memory be used again. The result is always
    // reported as blk_sts_ok because the real outcome travels in job->result.
    request *rq = blk_mq_rq_from_pdu(job);
    put_device(job->dev);
    bsg_job_free_payloads(job);
    blk_mq_end_request(rq, blk_sts_ok);
}

// ---- multi-queue operations ----

blk_status_code bsg_queue_rq(blk_mq_hw_queue *, const queue_request_args *args)
{
    request *rq = args->rq;
    request_queue *q = rq->queue;
    auto *dev = static_cast<device *>(q->queue_data);
    blk_status_code sts = blk_sts_ioerr;
    blk_mq_start_request(rq);
    // This reference covers the dispatch itself. The job takes its own in bsg_prepare_job, but the
    // transport may finish the job inside job_fn and drop that one before this function returns.
    if (!get_device(dev))
        return blk_sts_ioerr;
    if (bsg_prepare_job(dev, rq)) {
        bsg_job *job = job_of(rq);
        // After a zero return the job may already be finished and torn down, so it must not be
        // touched on that branch.
        if (int ret = set_of(q)->job_fn(job); ret == 0) {
            sts = blk_sts_ok;
        } else {
            // The core ends a refused request itself: release what the
            // job held without completing it.
            if (!job->result)
                job->result = ret;
            put_device(job->dev);
            bsg_job_free_payloads(job);
        }
    }
    put_device(dev);
    return sts;
}

int bsg_timeout(request *rq, bool)
{
    bsg_transport_set *bset = set_of(rq->queue);
    // Without a transport handler, blk_eh_done tells the core that nothing more is to be done for
    // this timeout.
    return bset->timeout_fn ? bset->timeout_fn(rq) : blk_eh_done;
}

void bsg_complete(request *rq) { bsg_job_put(job_of(rq)); }

int bsg_init_rq(blk_mq_tag_set *, request *rq, unsigned, int)
{
    bsg_job *job = job_of(rq);
    // Allocated once per request slot and reused by each request that takes the slot, which keeps
    // the allocation out of the I/O path.
    job->reply = kzalloc(BSG_REPLY_BYTES, GFP_KERNEL);
    return job->reply ? 0 : -ENOMEM;
}

void bsg_initialize_rq(request *rq)
{
    bsg_job *job = job_of(rq);
    // The reply pointer has to survive the memset, or the buffer from bsg_init_rq would leak. All
    // other fields start at zero, which the free paths rely on.
    void *reply = job->reply;
    memset(job, 0, sizeof(*job));
    job->reply = reply;
    job->reply_len = BSG_REPLY_BYTES;
    // The transport's private bytes lie directly behind the job; cmd_size in bsg_setup_queue
    // reserves the room.
    job->dd_data = job + 1;
}

void bsg_exit_rq(blk_mq_tag_set *, request *rq, unsigned)
{
    bsg_job *job = job_of(rq);
    kfree(job->reply);
    job->reply = nullptr;
}

constexpr blk_mq_ops bsg_mq_ops = {
    .queue_request = bsg_queue_rq,
    .commit_requests = nullptr,
    .take_budget = nullptr,
    .return_budget = nullptr,
    .on_timeout = bsg_timeout,
    .poll_completions = nullptr,
    .complete_request = bsg_complete,
    .init_hw_queue = nullptr,
    .exit_hw_queue = nullptr,
    .init_request = bsg_init_rq,
    .exit_request = bsg_exit_rq,
    .init_passthrough_request = bsg_initialize_rq,
    .cleanup_request = nullptr,
    .is_busy = nullptr,
    .map_queues = nullptr,
};

} // namespace

void bsg_job_done(bsg_job *job, int result, unsigned int reply_payload_rcv_len)
{
    job->result = result;
    job->reply_payload_rcv_len = reply_payload_rcv_len;
    blk_mq_complete_request(blk_mq_rq_from_pdu(job));
}

// Returns false once the count has reached zero, so a job being torn down cannot be revived.
bool bsg_job_get(bsg_job *job) { return refcount_inc_not_zero(&job->kref); }

void bsg_job_put(bsg_job *job)
{
    if (refcount_dec_and_test(&job->kref))
        bsg_teardown_job(job);
}

request_queue *bsg_setup_queue(device *dev, const char *name, bsg_job_fn job_fn, bsg_timeout_fn timeout,
                               int dd_job_size)
{
    // One allocation holds the tag set and both transport callbacks. It must live as long as the
    // queue, and bsg_remove_queue frees it. Errors come back as error pointers, never as null.
    auto *bset = static_cast<bsg_transport_set *>(kzalloc(sizeof(bsg_transport_set), GFP_KERNEL));
    if (!bset)
        return ERR_PTR<request_queue>(-ENOMEM);
    bset->job_fn = job_fn;
    bset->timeout_fn = timeout;
    blk_mq_tag_set *set = &bset->tag_set;
    set->ops = &bsg_mq_ops;
    set->nr_hw_queues = 1;
    set->queue_depth = BSG_QUEUE_DEPTH;
    set->numa_node = NUMA_NO_NODE;
    set->cmd_size = (u32)(sizeof(bsg_job) + (unsigned)dd_job_size);
    // bsg_prepare_job allocates with GFP_KERNEL and so may sleep, which requires a blocking tag
    // set.
    set->flags = tagset_blocking | tagset_no_sched;
    int ret;
    request_queue *q;
    if (blk_mq_alloc_tag_set(set)) {
        ret = -ENOMEM;
        goto out_tag_set;
    }
    q = blk_mq_init_queue(set);
    if (IS_ERR(q)) {
        ret = (int)PTR_ERR(q);
        goto out_queue;
    }
    // Set before registration: once the node exists a request can arrive, and bsg_queue_rq reads
    // the device from here.
    q->queue_data = dev;
    blk_queue_rq_timeout(q, BSG_REQUEST_TIMEOUT);
    ret = bsg_queue_register(q, dev, name, &bsg_transport_ops);
    if (ret) {
        pr_err("%s: bsg interface failed to initialize - register queue\n", dev_name(dev));
        blk_cleanup_queue(q);
        goto out_queue;
    }
    return q;
// The labels fall through, undoing the steps in reverse order.
out_queue:
    blk_mq_free_tag_set(set);
out_tag_set:
    kfree(bset);
    return ERR_PTR<request_queue>(ret);
}

void bsg_remove_queue(request_queue *q)
{
    if (!q)
        return;
    // Fetched first, while the queue is still valid. The node then goes before the queue, the
    // queue before its tag set, and the tag set before the memory that contains it.
    bsg_transport_set *bset = set_of(q);
    bsg_unregister_queue(q);
    blk_cleanup_queue(q);
    blk_mq_free_tag_set(&bset->tag_set);
    kfree(bset);
}
