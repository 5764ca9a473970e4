// lzma: a bare raw LZMA1 stream with fixed settings (lc 0, lp 0, pb 0,
// 8 KiB dictionary), no end marker; the decoder is told the exact output
// size. One encoder serves every mount, under a mutex; its memory and the
// decoders' come from vmalloc (small states from kmalloc).
// The encoder's tables (1.4 MB: match finder, window, prices) are made at
// start-up to check the settings and memory, then given back: they are set
// up again at the first compression and kept while a JFFS2 file system is
// mounted. A compression with none mounted gives them back when it ends.
// The library's header first: the kernel's own headers then take back the
// limit names that both define.
#include <lzma.h>
#undef SIZE_MAX
#include "compr.h"
#include "jffs2_fs.h"
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>
#include <morvu/mm.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/sched.h>

namespace {

constexpr u32 JFFS2_LZMA_DICT_SIZE = 0x2000;
constexpr u32 JFFS2_LZMA_NICE_LEN = 273;

constinit DEFINE_MUTEX(deflate_mutex);
constinit lzma_stream lzma_encoder_stream = LZMA_STREAM_INIT;
constinit bool lzma_encoder_ready = false;
// Mounts that keep the encoder's tables (under deflate_mutex).
constinit int lzma_holders = 0;
// The standard 5-byte properties header of these settings; never on
// flash, kept for the decoder's settings.
constinit u8 lzma_props_header[5];

// The encoder's tables (opaque non-null) are made inside a write with
// reclaim kept out of the file systems, where a request that may not fail
// retries for ever once nothing else can be reclaimed: theirs may fail, and
// the data then goes to the next compressor. A decoder's few pages may not.
constinit char lzma_tables_may_fail;

void *jffs2_lzma_alloc(void *opaque, size_t nmemb, size_t size)
{
    if (size && nmemb > ~(size_t)0 / size)
        return nullptr;
    size_t n = nmemb * size;
    if (!n)
        return nullptr;
    // The match finder's tables and the coder's price tables are large:
    // vmalloc serves them page by page, where kmalloc would round each up
    // to a power of two of contiguous pages; kmalloc keeps the small
    // coder states.
    const gfp_t gfp = opaque ? GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN : GFP_KERNEL;
    if (n <= PAGE_SIZE)
        return kmalloc(n, gfp);
    return __vmalloc(n, gfp);
}

void jffs2_lzma_free(void *, void *ptr)
{
    if (ptr)
        kvfree(ptr);
}

constinit const lzma_allocator jffs2_lzma_allocator = {jffs2_lzma_alloc, jffs2_lzma_free, nullptr};
constinit const lzma_allocator jffs2_lzma_encoder_allocator = {jffs2_lzma_alloc, jffs2_lzma_free,
                                                               &lzma_tables_may_fail};

// Gives the encoder's tables back; the next compression sets them up.
void lzma_encoder_tables_free()
{
    lzma_end(&lzma_encoder_stream);
    lzma_encoder_stream = LZMA_STREAM_INIT;
    lzma_encoder_stream.allocator = &jffs2_lzma_encoder_allocator;
}

void jffs2_lzma_options(lzma_options_lzma *opt, u32 size)
{
    memset(opt, 0, sizeof(*opt));
    opt->dict_size = JFFS2_LZMA_DICT_SIZE;
    opt->lc = 0;
    opt->lp = 0;
    opt->pb = 0;
    opt->mode = LZMA_MODE_NORMAL;
    opt->nice_len = JFFS2_LZMA_NICE_LEN;
    opt->mf = LZMA_MF_BT4;
    opt->depth = 0; // automatic: 16 + nice_len / 2 for BT4
    opt->ext_flags = 0;
    opt->ext_size_low = size;
    opt->ext_size_high = 0;
}

int jffs2_lzma_encode(const lzma_filter *filters, const u8 *data_in, u8 *cpage_out, u32 *sourcelen,
                      u32 *dstlen);

int jffs2_lzma_compress(const u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen)
{
    lzma_options_lzma opt;
    jffs2_lzma_options(&opt, *sourcelen);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    mutex_lock(&deflate_mutex);
    // The tables may be made here, inside a file-system write: reclaim must
    // not come back through the file systems.
    task_struct *tsk = get_current();
    const unsigned int nofs = tsk->flags & PF_MEMALLOC_NOFS;
    tsk->flags |= PF_MEMALLOC_NOFS;
    int r = jffs2_lzma_encode(filters, data_in, cpage_out, sourcelen, dstlen);
    tsk->flags = (tsk->flags & ~PF_MEMALLOC_NOFS) | nofs;
    if (!lzma_holders)
        lzma_encoder_tables_free();
    mutex_unlock(&deflate_mutex);
    return r;
}

int jffs2_lzma_encode(const lzma_filter *filters, const u8 *data_in, u8 *cpage_out, u32 *sourcelen,
                      u32 *dstlen)
{
    lzma_stream *strm = &lzma_encoder_stream;
    // Set up again over the same coder: its memory is reused, or made
    // anew after the tables were given back. Short of memory the call
    // fails and the data goes to the next compressor.
    if (lzma_raw_encoder(strm, filters) != LZMA_OK)
        return -1;
    strm->next_in = data_in;
    strm->avail_in = *sourcelen;
    strm->next_out = cpage_out;
    strm->avail_out = *dstlen;
    strm->total_in = strm->total_out = 0;
    lzma_ret ret = lzma_code(strm, LZMA_FINISH);
    if (ret != LZMA_STREAM_END || strm->total_in != *sourcelen)
        return -1;
    *dstlen = (u32)strm->total_out;
    return 0;
}

int jffs2_lzma_decompress(const u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen)
{
    lzma_options_lzma opt;
    // A stream has at least its range coder's five starting bytes.
    if (srclen < 5)
        return -1;
    jffs2_lzma_options(&opt, destlen);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = &jffs2_lzma_allocator;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) {
        lzma_end(&strm);
        return -1;
    }
    strm.next_in = data_in;
    strm.avail_in = srclen;
    strm.next_out = cpage_out;
    strm.avail_out = destlen;
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    u64 out = strm.total_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END || out != destlen)
        return -1;
    return 0;
}

constinit jffs2_compressor_record jffs2_lzma_comp = {
    .list = {},
    .priority = JFFS2_LZMA_PRIORITY,
    .name = "lzma",
    .compr = JFFS2_COMPR_LZMA,
    .compress = jffs2_lzma_compress,
    .decompress = jffs2_lzma_decompress,
    .usecount = 0,
};

void jffs2_lzma_release()
{
    lzma_end(&lzma_encoder_stream);
    lzma_encoder_stream = LZMA_STREAM_INIT;
    lzma_encoder_ready = false;
}

} // namespace

int jffs2_lzma_init()
{
    lzma_options_lzma opt;
    jffs2_lzma_options(&opt, 0);
    opt.ext_size_low = opt.ext_size_high = 0xffffffff; // size not known yet
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_encoder_stream = LZMA_STREAM_INIT;
    lzma_encoder_stream.allocator = &jffs2_lzma_encoder_allocator;
    lzma_ret ret = lzma_raw_encoder(&lzma_encoder_stream, filters);
    if (ret == LZMA_MEM_ERROR) {
        printk(KERN_WARNING "Failed to allocate lzma deflate workspace\n");
        jffs2_lzma_release();
        return -ENOMEM;
    }
    if (ret != LZMA_OK) {
        jffs2_lzma_release();
        return -1;
    }
    // lc/lp/pb byte, then the dictionary size, little-endian.
    u8 props = (u8)((opt.pb * 5 + opt.lp) * 9 + opt.lc);
    lzma_props_header[0] = props;
    for (int i = 0; i < 4; i++)
        lzma_props_header[1 + i] = (u8)(opt.dict_size >> (8 * i));
    lzma_encoder_ready = true;
    lzma_encoder_tables_free();

    if (jffs2_compressor_add(&jffs2_lzma_comp)) {
        jffs2_lzma_release();
        return -1;
    }
    return 0;
}

void jffs2_lzma_exit()
{
    if (!lzma_encoder_ready)
        return;
    jffs2_compressor_remove(&jffs2_lzma_comp);
    jffs2_lzma_release();
}

void jffs2_lzma_hold()
{
    mutex_lock(&deflate_mutex);
    lzma_holders++;
    mutex_unlock(&deflate_mutex);
}

void jffs2_lzma_unhold()
{
    mutex_lock(&deflate_mutex);
    if (!WARN_ON_ONCE(lzma_holders <= 0) && !--lzma_holders)
        lzma_encoder_tables_free();
    mutex_unlock(&deflate_mutex);
}

bool jffs2_lzma_tables_live()
{
    return lzma_encoder_stream.internal != nullptr;
}

// For the tests: the properties header these settings give.
const u8 *jffs2_lzma_props()
{
    return lzma_props_header;
}
