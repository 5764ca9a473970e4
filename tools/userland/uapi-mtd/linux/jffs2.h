/* What busybox's flash_eraseall needs of JFFS2's node header to write a
   clean marker (fs/jffs2/jffs2_fs.h): the magic, the type and the header
   of any node, in the processor's byte order. */
#ifndef MORVU_UAPI_JFFS2_H
#define MORVU_UAPI_JFFS2_H
#include <stdint.h>

#define JFFS2_MAGIC_BITMASK 0x1985
#define JFFS2_NODETYPE_CLEANMARKER 0x2003

typedef struct {
	uint32_t v32;
} __attribute__((packed)) jint32_t;
typedef struct {
	uint16_t v16;
} __attribute__((packed)) jint16_t;

struct jffs2_unknown_node {
	jint16_t magic;
	jint16_t nodetype;
	jint32_t totlen;
	jint32_t hdr_crc;
};
_Static_assert(sizeof(struct jffs2_unknown_node) == 12, "jffs2_unknown_node");
#endif
