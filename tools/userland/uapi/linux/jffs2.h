/* The header every JFFS2 node starts with, as fs/jffs2/jffs2_fs.h lays it
 * on flash: fields in the writer's byte order. For the flash applets,
 * which write clean markers. */
#ifndef MORVU_UAPI_JFFS2_H
#define MORVU_UAPI_JFFS2_H
#include <linux/types.h>

#define JFFS2_MAGIC_BITMASK 0x1985
#define JFFS2_NODETYPE_CLEANMARKER 0x2003

typedef struct { __u16 v16; } __attribute__((packed)) jint16_t;
typedef struct { __u32 v32; } __attribute__((packed)) jint32_t;

struct jffs2_unknown_node {
	jint16_t magic;
	jint16_t nodetype;
	jint32_t totlen;
	jint32_t hdr_crc;
};

_Static_assert(sizeof(struct jffs2_unknown_node) == 12, "a node header");

#endif
