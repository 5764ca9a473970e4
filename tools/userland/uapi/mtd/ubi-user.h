/* The UBI control and device nodes' records and command words as busybox's
   UBI applets name them; the layouts and numbers are the kernel's
   (include/uapi/mtd/ubi-user.h), in the processor's byte order. */
#ifndef MORVU_UAPI_UBI_USER_H
#define MORVU_UAPI_UBI_USER_H
#include <stdint.h>

#define UBI_VOL_NUM_AUTO (-1)
#define UBI_DEV_NUM_AUTO (-1)
#define UBI_MAX_VOLUME_NAME 127

#define UBI_DYNAMIC_VOLUME 3
#define UBI_STATIC_VOLUME 4

struct ubi_attach_req {
	int32_t ubi_num;
	int32_t mtd_num;
	int32_t vid_hdr_offset;
	int16_t max_beb_per1024;
	int8_t padding[10];
};

struct ubi_mkvol_req {
	int32_t vol_id;
	int32_t alignment;
	int64_t bytes;
	int8_t vol_type;
	uint8_t flags;
	int16_t name_len;
	int8_t padding2[4];
	char name[UBI_MAX_VOLUME_NAME + 1];
} __attribute__((packed));

struct ubi_rsvol_req {
	int64_t bytes;
	int32_t vol_id;
} __attribute__((packed));

#define UBI_IOCMKVOL 0x80986f00u
#define UBI_IOCRMVOL 0x80046f01u
#define UBI_IOCRSVOL 0x800c6f02u
#define UBI_IOCATT 0x80186f40u
#define UBI_IOCDET 0x80046f41u
#define UBI_IOCVOLUP 0x80084f00u

_Static_assert(sizeof(struct ubi_attach_req) == 24, "ubi_attach_req");
_Static_assert(sizeof(struct ubi_mkvol_req) == 152, "ubi_mkvol_req");
_Static_assert(sizeof(struct ubi_rsvol_req) == 12, "ubi_rsvol_req");
#endif
