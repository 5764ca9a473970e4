// bsg-lib: request queues for transport devices whose bsg requests are
// handed to the transport as jobs.
#pragma once
#include <morvu/blk-mq.h>
#include <morvu/bsg.h>
#include <morvu/refcount.h>

struct device;
struct sg_entry;

struct bsg_payload {
    unsigned int payload_len;
    int sg_cnt;
    sg_entry *sg_list;
};

// The driver area of every bsg-lib request; the transport's own data
// follows it (dd_data).
struct bsg_job {
    device *dev;
    refcount_t kref;
    unsigned int timeout;
    void *request;
    void *reply;
    unsigned int request_len;
    unsigned int reply_len;
    bsg_payload request_payload;
    bsg_payload reply_payload;
    int result;
    unsigned int reply_payload_rcv_len;
    struct request *bidi_rq;
    struct bio *bidi_bio;
    void *dd_data;
};
static_assert(sizeof(void *) != 4 || sizeof(bsg_job) == 72);

constexpr unsigned BSG_REPLY_BYTES = 96;

// A job function that answers an error must not have completed the job.
using bsg_job_fn = int (*)(bsg_job *job);
using bsg_timeout_fn = int (*)(request *rq);

struct bsg_transport_set {
    blk_mq_tag_set tag_set;
    bsg_job_fn job_fn;
    bsg_timeout_fn timeout_fn;
};

request_queue *bsg_setup_queue(device *dev, const char *name, bsg_job_fn job_fn, bsg_timeout_fn timeout,
                               int dd_job_size);
void bsg_remove_queue(request_queue *q);
void bsg_job_done(bsg_job *job, int result, unsigned int reply_payload_rcv_len);
[[nodiscard]] bool bsg_job_get(bsg_job *job);
void bsg_job_put(bsg_job *job);
