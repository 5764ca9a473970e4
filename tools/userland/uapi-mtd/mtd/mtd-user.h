/* The MTD character device's records and command words as busybox's
   flash_eraseall and nandwrite name them; the layouts and numbers are the
   kernel's (drivers/mtd/mtdchar.cpp), in the processor's byte order. */
#ifndef MORVU_UAPI_MTD_USER_H
#define MORVU_UAPI_MTD_USER_H
#include <stdint.h>

#define MTD_ABSENT 0
#define MTD_RAM 1
#define MTD_ROM 2
#define MTD_NORFLASH 3
#define MTD_NANDFLASH 4
#define MTD_DATAFLASH 6
#define MTD_UBIVOLUME 7
#define MTD_MLCNANDFLASH 8

#define MTD_WRITEABLE 0x400
#define MTD_BIT_WRITEABLE 0x800
#define MTD_NO_ERASE 0x1000

struct mtd_info_user {
	uint8_t type;
	uint32_t flags;
	uint32_t size;
	uint32_t erasesize;
	uint32_t writesize;
	uint32_t oobsize;
	uint64_t padding;
};
typedef struct mtd_info_user mtd_info_t;

struct erase_info_user {
	uint32_t start;
	uint32_t length;
};
typedef struct erase_info_user erase_info_t;

struct mtd_oob_buf {
	uint32_t start;
	uint32_t length;
	unsigned char *ptr;
};

/* The free and ECC bytes of the out-of-band area, old form. */
#define MTD_NANDECC_OFF 0
#define MTD_NANDECC_PLACE 1
#define MTD_NANDECC_AUTOPLACE 2
#define MTD_NANDECC_PLACEONLY 3
#define MTD_NANDECC_AUTOPL_USR 4

struct nand_oobinfo {
	uint32_t useecc;
	uint32_t eccbytes;
	uint32_t oobfree[8][2];
	uint32_t eccpos[32];
};

/* File modes of MTDFILEMODE. */
#define MTD_FILE_MODE_NORMAL 0
#define MTD_FILE_MODE_OTP_FACTORY 1
#define MTD_FILE_MODE_OTP_USER 2
#define MTD_FILE_MODE_RAW 3

#define MEMGETINFO 0x40204D01u
#define MEMERASE 0x80084D02u
#define MEMWRITEOOB 0xC00C4D03u
#define MEMREADOOB 0xC00C4D04u
#define MEMGETOOBSEL 0x40C84D0Au
#define MEMGETBADBLOCK 0x80084D0Bu
#define MEMSETBADBLOCK 0x80084D0Cu
#define MTDFILEMODE 0x20004D13u

_Static_assert(sizeof(struct mtd_info_user) == 32, "mtd_info_user");
_Static_assert(sizeof(struct mtd_oob_buf) == 12, "mtd_oob_buf");
_Static_assert(sizeof(struct nand_oobinfo) == 200, "nand_oobinfo");
#endif
