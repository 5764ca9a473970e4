/* The records and commands of the MTD character devices ("mtdN") as
 * drivers/mtd/mtdchar.cpp takes them, as far as busybox's flash applets use
 * them; 32-bit big-endian. */
#ifndef MORVU_UAPI_MTD_USER_H
#define MORVU_UAPI_MTD_USER_H
#include <linux/types.h>

/* The NAND chip type of the info record. */
#define MTD_NANDFLASH 4
/* The value of nand_oobinfo.useecc the kernel reports. */
#define MTD_NANDECC_AUTOPLACE 2

struct mtd_info_user {
	__u8 type;
	__u32 flags;
	__u32 size;
	__u32 erasesize;
	__u32 writesize;
	__u32 oobsize;
	__u32 padding[2];
};
typedef struct mtd_info_user mtd_info_t;

struct erase_info_user {
	__u32 start;
	__u32 length;
};
typedef struct erase_info_user erase_info_t;

struct mtd_oob_buf {
	__u32 start;
	__u32 length;
	unsigned char *ptr;
};

struct nand_oobinfo {
	__u32 useecc;
	__u32 eccbytes;
	__u32 oobfree[8][2];
	__u32 eccpos[32];
};

/* The command words: the direction in the top bits (0x4: out of the kernel,
 * 0x8: into it, 0xc: both), the record's size, 'M', the number. */
#define MEMGETINFO 0x40204d01u
#define MEMERASE 0x80084d02u
#define MEMWRITEOOB 0xc00c4d03u
#define MEMLOCK 0x80084d05u
#define MEMUNLOCK 0x80084d06u
#define MEMGETOOBSEL 0x40c84d0au
#define MEMGETBADBLOCK 0x80084d0bu

_Static_assert(sizeof(struct mtd_info_user) == 32, "MEMGETINFO's record");
_Static_assert(sizeof(struct erase_info_user) == 8, "MEMERASE's record");
_Static_assert(sizeof(struct mtd_oob_buf) == 12, "MEMWRITEOOB's record");
_Static_assert(sizeof(struct nand_oobinfo) == 200, "MEMGETOOBSEL's record");

#endif
