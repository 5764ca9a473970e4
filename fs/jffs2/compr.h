// The compressor registry of JFFS2 node data.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct jffs2_mount_info;
struct jffs2_core_inode;

constexpr int JFFS2_RTIME_PRIORITY = 50;
constexpr int JFFS2_LZMA_PRIORITY = 70;

struct jffs2_compressor_record {
    list_head list;
    int priority;
    const char *name;
    u8 compr;
    // 0 on success; on entry *srclen and *dstlen are the input and the
    // room offered, on success what was consumed and produced.
    int (*compress)(const u8 *data_in, u8 *cpage_out, u32 *srclen, u32 *dstlen);
    int (*decompress)(const u8 *cdata_in, u8 *data_out, u32 srclen, u32 dstlen);
    int usecount;
};

// The type used; *cpage_out is a new buffer, or data_in itself for type 0.
u16 jffs2_compress(jffs2_mount_info *c, jffs2_core_inode *f, const u8 *data_in, u8 **cpage_out,
                   u32 *datalen, u32 *cdatalen);
void jffs2_compr_buf_free(u8 *comprbuf, const u8 *orig);
[[nodiscard]] int jffs2_decompress(jffs2_mount_info *c, jffs2_core_inode *f, u16 comprtype,
                                   const u8 *cdata_in, u8 *data_out, u32 cdatalen, u32 datalen);
int jffs2_compressor_add(jffs2_compressor_record *comp);
int jffs2_compressor_remove(jffs2_compressor_record *comp);
int jffs2_compressors_init();
void jffs2_compressors_exit();

int jffs2_rtime_init();
void jffs2_rtime_exit();
int jffs2_lzma_init();
void jffs2_lzma_exit();
// A mount keeps the lzma encoder's tables from its first compression until
// it lets go; the last to let go gives them back.
void jffs2_lzma_hold();
void jffs2_lzma_unhold();
// Whether the encoder's tables are set up (for the tests).
bool jffs2_lzma_tables_live();
// The properties header the lzma settings give (for the tests).
const u8 *jffs2_lzma_props();
