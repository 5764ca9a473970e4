// Choosing a compressor for node data and dispatching decompression by
// the type a node carries. The registry changes only at start-up and exit.
#include "compr.h"
#include "nodelist.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Kept in falling order of priority, so the first usable entry is the preferred one.
constinit list_head jffs2_compressor_list = LIST_HEAD_INIT(jffs2_compressor_list);

// The mount option counts only when its override flag is set; a null mount gets priority mode.
u32 jffs2_compr_mode(const jffs2_mount_info *c)
{
    if (c && c->mount_opts.override_compr)
        return c->mount_opts.compr;
    return JFFS2_COMPR_MODE_PRIORITY;
}

} // namespace

// Inserts before the first entry of lower priority. With 60 and 50 listed, 55 lands between them,
// while a second 60 goes behind the first because the comparison is strict.
int jffs2_compressor_add(jffs2_compressor_record *comp)
{
    if (!comp->name) {
        printk(KERN_WARNING "jffs2: NULL compressor name at registering JFFS2 compressor. Failed.\n");
        return -1;
    }
    comp->usecount = 0;
    jffs2_compressor_record *pos;
    list_for_each_entry(pos, &jffs2_compressor_list, list) {
        if (pos->priority < comp->priority) {
            list_add(&comp->list, pos->list.prev);
            return 0;
        }
    }
    list_add_tail(&comp->list, &jffs2_compressor_list);
    return 0;
}

// Refuses with -1 while a callback of the record is running, as usecount is raised around each
// call.
int jffs2_compressor_remove(jffs2_compressor_record *comp)
{
    if (comp->usecount) {
        printk(KERN_WARNING "jffs2: Compressor module is in use. Unregister failed.\n");
        return -1;
    }
    list_del(&comp->list);
    return 0;
}

// On entry datalen is the input size and cdatalen the room offered; on return they hold the bytes
// consumed and produced. The output is either a new buffer or data_in itself, so the caller
// releases it through jffs2_compr_buf_free with both pointers.
u16 jffs2_compress(jffs2_mount_info *c, jffs2_core_inode *, const u8 *data_in, u8 **cpage_out,
                   u32 *datalen, u32 *cdatalen)
{
    if (jffs2_compr_mode(c) == JFFS2_COMPR_MODE_PRIORITY) {
        u32 orig_slen = *datalen, orig_dlen = *cdatalen;
        auto *output_buf = static_cast<u8 *>(kmalloc(orig_dlen ? orig_dlen : 1, GFP_KERNEL));
        if (!output_buf) {
            printk(KERN_WARNING "jffs2: No memory for compressor allocation. Compression failed.\n");
        } else {
            jffs2_compressor_record *this_;
            // The first compressor to succeed wins, even if a later one would pack tighter. Both
            // lengths are reset before each try, because a failed one may have changed them.
            list_for_each_entry(this_, &jffs2_compressor_list, list) {
                if (!this_->compress)
                    continue;
                *datalen = orig_slen;
                *cdatalen = orig_dlen;
                this_->usecount++;
                int ret = this_->compress(data_in, output_buf, datalen, cdatalen);
                this_->usecount--;
                if (!ret) {
                    *cpage_out = output_buf;
                    return this_->compr;
                }
            }
            // No compressor took the data, so the buffer goes and the input is stored raw. With
            // 4096 bytes of input and room for 1000, both lengths end as 1000 and the caller still
            // has 3096 to write.
            kfree(output_buf);
            *datalen = orig_slen;
            *cdatalen = orig_dlen;
        }
    }
    // Stored as it is: only as much input as the offered room holds.
    *cpage_out = const_cast<u8 *>(data_in);
    *datalen = *cdatalen;
    return JFFS2_COMPR_NONE;
}

// Comparing the pointers tells an allocated buffer from the caller's own data, which must not be
// freed here.
void jffs2_compr_buf_free(u8 *comprbuf, const u8 *orig)
{
    if (comprbuf != orig)
        kfree(comprbuf);
}

int jffs2_decompress(jffs2_mount_info *, jffs2_core_inode *, u16 comprtype, const u8 *cdata_in,
                     u8 *data_out, u32 cdatalen, u32 datalen)
{
    // Older writers left a non-zero usercompr byte beside the old types.
    if ((comprtype & 0xff) <= 6)
        comprtype &= 0xff;

    // After the masking above, 0x0306 arrives as 6, while 0x0107 keeps its high byte because 7 is
    // beyond the old types. The two types handled here need no registered compressor.
    switch (comprtype) {
    case JFFS2_COMPR_NONE:
        // The caller gives an input of at least datalen bytes here.
        memcpy(data_out, cdata_in, datalen);
        return 0;
    case JFFS2_COMPR_ZERO:
        memset(data_out, 0, datalen);
        return 0;
    default:
        break;
    }
    jffs2_compressor_record *this_;
    list_for_each_entry(this_, &jffs2_compressor_list, list) {
        // Records that can only compress are passed over, so another record with the same type may
        // still serve.
        if (comprtype != this_->compr || !this_->decompress)
            continue;
        this_->usecount++;
        int ret = this_->decompress(cdata_in, data_out, cdatalen, datalen);
        this_->usecount--;
        if (ret)
            printk(KERN_WARNING "jffs2: Decompressor \"%s\" returned %d\n", this_->name, ret);
        // The first match decides: its error goes to the caller and no other record is tried.
        return ret;
    }
    printk(KERN_WARNING "jffs2: compression type 0x%02x not available\n", comprtype);
    return -EIO;
}

int jffs2_compressors_init()
{
    jffs2_rtime_init();
    // Without lzma only rtime serves; start-up goes on.
    jffs2_lzma_init();
    return 0;
}

void jffs2_compressors_exit()
{
    // Taken down in the reverse order of start-up.
    jffs2_lzma_exit();
    jffs2_rtime_exit();
}
