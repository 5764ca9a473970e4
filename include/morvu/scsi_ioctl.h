// SCSI pass-through: the records user space hands to the SG_IO-style, CD
// packet and bsg calls, the SCSI part of a pass-through request, and the
// command filter that decides what an opener without raw-I/O rights sends.
#pragma once
#include <morvu/types.h>
#include <morvu/blk-mq.h>

struct request_queue;
struct gendisk;
struct block_device;

// User-space records: pointers are 32-bit user addresses.
struct sg_io_hdr {
    s32 interface_id;
    s32 dxfer_direction;
    u8 cmd_len;
    u8 mx_sb_len;
    u16 iovec_count;
    u32 dxfer_len;
    u32 dxferp;
    u32 cmdp;
    u32 sbp;
    u32 timeout;
    u32 flags;
    s32 pack_id;
    u32 usr_ptr;
    u8 status;
    u8 masked_status;
    u8 msg_status;
    u8 sb_len_wr;
    u16 host_status;
    u16 driver_status;
    s32 resid;
    u32 duration;
    u32 info;
};
static_assert(sizeof(sg_io_hdr) == 64);
static_assert(__builtin_offsetof(sg_io_hdr, cmd_len) == 8 && __builtin_offsetof(sg_io_hdr, dxfer_len) == 12);
static_assert(__builtin_offsetof(sg_io_hdr, flags) == 32 && __builtin_offsetof(sg_io_hdr, status) == 44);
static_assert(__builtin_offsetof(sg_io_hdr, host_status) == 48 && __builtin_offsetof(sg_io_hdr, resid) == 52);
static_assert(__builtin_offsetof(sg_io_hdr, info) == 60);

constexpr s32 SG_DXFER_NONE = -1;
constexpr s32 SG_DXFER_TO_DEV = -2;
constexpr s32 SG_DXFER_FROM_DEV = -3;
constexpr s32 SG_DXFER_TO_FROM_DEV = -4;
constexpr s32 SG_DXFER_UNKNOWN = -5;
constexpr u32 SG_FLAG_Q_AT_HEAD = 0x20;
constexpr u32 SG_INFO_CHECK = 1;

struct cd_packet_request {
    u8 cmd[12];
    u32 buffer;
    u32 buflen;
    s32 stat;
    u32 sense;
    u8 data_direction;
    u8 pad[3];
    s32 quiet;
    s32 timeout;
    u32 reserved;
};
static_assert(sizeof(cd_packet_request) == 44);
static_assert(__builtin_offsetof(cd_packet_request, data_direction) == 28 &&
              __builtin_offsetof(cd_packet_request, timeout) == 36);

constexpr u8 CGC_DATA_UNKNOWN = 0;
constexpr u8 CGC_DATA_WRITE = 1;
constexpr u8 CGC_DATA_READ = 2;
constexpr u8 CGC_DATA_NONE = 3;

// The legacy send-command block: lengths, then command and input data.
struct legacy_scsi_command {
    u32 inlen;
    u32 outlen;
    u8 data[];
};
static_assert(__builtin_offsetof(legacy_scsi_command, data) == 8);

// Command words of the pass-through ioctls.
constexpr unsigned SCSI_IOCTL_SEND_COMMAND = 0x00000001;
constexpr unsigned SG_SET_TIMEOUT = 0x00002201;
constexpr unsigned SG_GET_TIMEOUT = 0x00002202;
constexpr unsigned SG_EMULATED_HOST = 0x00002203;
constexpr unsigned SG_GET_RESERVED_SIZE = 0x00002272;
constexpr unsigned SG_SET_RESERVED_SIZE = 0x00002275;
constexpr unsigned SG_GET_VERSION_NUM = 0x00002282;
constexpr unsigned SG_IO = 0x00002285;
constexpr unsigned CDROMEJECT = 0x00005309;
constexpr unsigned CDROMCLOSETRAY = 0x00005319;
constexpr unsigned SCSI_IOCTL_GET_IDLUN = 0x00005382;
constexpr unsigned SCSI_IOCTL_GET_BUS_NUMBER = 0x00005386;
constexpr unsigned CDROM_SEND_PACKET = 0x00005393;
constexpr int SG_VERSION_NUM = 30527;

// The SCSI part of a pass-through request (its driver area).
constexpr unsigned BLK_MAX_CDB = 16;
struct scsi_request {
    u8 __cmd[BLK_MAX_CDB];
    u8 *cmd;
    u16 cmd_len;
    u32 result;
    u32 sense_len;
    u32 resid_len;
    int retries;
    void *sense;
};
void scsi_req_init(scsi_request *req);

// Two 256-bit opcode sets; bit n is bit n % 32 of word n / 32.
struct scsi_cmd_filter {
    u32 read_ok[256 / 32];
    u32 write_ok[256 / 32];
};
extern scsi_cmd_filter blk_default_cmd_filter;

// Command length by opcode group (opcode >> 5).
unsigned scsi_command_size(u8 opcode);
[[nodiscard]] int blk_verify_command(const u8 *cmd, u32 mode);
int blk_cmd_filter_init();
// The SG_IO timeout rule: the header's milliseconds, else the queue's
// pass-through timeout, else 60 s; never below 7 s.
unsigned long sg_io_timeout_ticks(u32 timeout_ms, unsigned long queue_timeout);

inline scsi_request *scsi_req(request *rq) { return static_cast<scsi_request *>(blk_mq_rq_to_pdu(rq)); }

// The header checks of an SG_IO request before anything is allocated: 0 and
// the request's direction (true = write), or -EINVAL / -EIO.
int sg_io_check_header(const sg_io_hdr *hdr, unsigned max_hw_sectors, bool *write);

[[nodiscard]] int get_sg_io_hdr(sg_io_hdr *hdr, const void __user *argp);
[[nodiscard]] int put_sg_io_hdr(const sg_io_hdr *hdr, void __user *argp);
int scsi_sg_io_run(request_queue *q, gendisk *disk, sg_io_hdr *hdr, u32 mode);
int sg_scsi_ioctl(request_queue *q, gendisk *disk, u32 mode, legacy_scsi_command __user *sic);
int scsi_cmd_ioctl(request_queue *q, gendisk *disk, u32 mode, unsigned cmd, void __user *arg);
int scsi_verify_blk_ioctl(block_device *bdev, unsigned cmd);
int scsi_cmd_blk_ioctl(block_device *bdev, u32 mode, unsigned cmd, void __user *arg);
