// bsg: character devices through which user space sends version-4
// pass-through requests to a multi-queue request queue.
#pragma once
#include <morvu/types.h>

struct request_queue;
struct request;
struct device;

struct bsg_v4_header {
    s32 guard; // 'Q'
    u32 protocol;
    u32 subprotocol;
    u32 request_len;
    u64 request;
    u64 request_tag;
    u32 request_attr;
    u32 request_priority;
    u32 request_extra;
    u32 max_response_len;
    u64 response;
    u32 dout_iovec_count;
    u32 dout_xfer_len;
    u32 din_iovec_count;
    u32 din_xfer_len;
    u64 dout_xferp;
    u64 din_xferp;
    u32 timeout; // ms
    u32 flags;
    u64 usr_ptr;
    u32 spare_in;
    u32 driver_status;
    u32 transport_status;
    u32 device_status;
    u32 retry_delay;
    u32 info;
    u32 duration;
    u32 response_len;
    s32 din_resid;
    s32 dout_resid;
    u64 generated_tag;
    u32 spare_out;
    u32 padding;
};
static_assert(sizeof(bsg_v4_header) == 160);
static_assert(__builtin_offsetof(bsg_v4_header, request) == 16 && __builtin_offsetof(bsg_v4_header, response) == 48);
static_assert(__builtin_offsetof(bsg_v4_header, dout_xferp) == 72 && __builtin_offsetof(bsg_v4_header, timeout) == 88);
static_assert(__builtin_offsetof(bsg_v4_header, driver_status) == 108 &&
              __builtin_offsetof(bsg_v4_header, response_len) == 132);
static_assert(__builtin_offsetof(bsg_v4_header, generated_tag) == 144);

constexpr u32 BSG_PROTOCOL_SCSI = 0;
constexpr u32 BSG_SUB_PROTOCOL_SCSI_CMD = 0;
constexpr u32 BSG_SUB_PROTOCOL_SCSI_TRANSPORT = 2;
constexpr u32 BSG_FLAG_Q_AT_TAIL = 0x10;
constexpr unsigned SG_GET_COMMAND_Q = 0x00002270;
constexpr unsigned SG_SET_COMMAND_Q = 0x00002271;
constexpr int BSG_MAX_DEVS = 32768;

struct bsg_proto_ops {
    int (*check_header)(const bsg_v4_header *hdr);
    int (*fill_request)(request *rq, const bsg_v4_header *hdr, u32 mode);
    int (*complete_request)(request *rq, bsg_v4_header *hdr);
    void (*free_request)(request *rq);
};

// Embedded in every request queue: no device while class_dev is null.
struct bsg_queue_link {
    device *class_dev;
    int minor;
    request_queue *queue;
    const bsg_proto_ops *ops;
};

// The lowest free minor for a node (bsg mutex held), or -EINVAL when all
// are taken.
[[nodiscard]] int bsg_minor_get(bsg_queue_link *link);
void bsg_minor_put(int minor);
[[nodiscard]] int bsg_queue_register(request_queue *q, device *parent, const char *name, const bsg_proto_ops *ops);
[[nodiscard]] int bsg_scsi_register_queue(request_queue *q, device *parent);
void bsg_unregister_queue(request_queue *q);
// Start-up: the handle chains, the class and the character-device region.
int bsg_start();
