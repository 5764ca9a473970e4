// The xz decoder calls over liblzma's stream decoder. liblzma is always
// handed this allocator: the dictionary, its only allocation above 32 KiB,
// comes from the buffer made at init; the coder state from kmalloc.
// The library's header first: the kernel's own headers then take back the
// limit names that both define.
#include <lzma.h>
#undef SIZE_MAX
#include <morvu/xz.h>
#include <morvu/slab.h>
#include <morvu/vmalloc.h>
#include <morvu/string.h>

namespace {

constexpr size_t xz_small_limit = 32768;

} // namespace

struct xz_dec {
    lzma_stream strm;
    lzma_allocator alloc;
    u8 *dict;
    size_t dict_size;
    bool dict_used;
    u64 memlimit;
    bool started;
};

namespace {

void *xz_alloc(void *opaque, size_t nmemb, size_t size)
{
    xz_dec *s = static_cast<xz_dec *>(opaque);
    if (size && nmemb > ~(size_t)0 / size)
        return nullptr;
    size_t n = nmemb * size;
    if (n <= xz_small_limit)
        return kmalloc(n ? n : 1, GFP_KERNEL);
    if (s->dict_used || n > s->dict_size)
        return nullptr;
    s->dict_used = true;
    return s->dict;
}

void xz_free(void *opaque, void *ptr)
{
    xz_dec *s = static_cast<xz_dec *>(opaque);
    if (ptr && ptr == s->dict)
        s->dict_used = false;
    else
        kfree(ptr);
}

xz_ret xz_result(lzma_ret r)
{
    switch (r) {
    case LZMA_OK:
        return XZ_OK;
    case LZMA_STREAM_END:
        return XZ_STREAM_END;
    case LZMA_UNSUPPORTED_CHECK:
        return XZ_UNSUPPORTED_CHECK;
    case LZMA_MEM_ERROR:
        return XZ_MEM_ERROR;
    case LZMA_MEMLIMIT_ERROR:
        return XZ_MEMLIMIT_ERROR;
    case LZMA_FORMAT_ERROR:
        return XZ_FORMAT_ERROR;
    case LZMA_OPTIONS_ERROR:
        return XZ_OPTIONS_ERROR;
    case LZMA_BUF_ERROR:
        return XZ_BUF_ERROR;
    default:
        return XZ_DATA_ERROR;
    }
}

} // namespace

xz_dec *xz_dec_init(xz_mode, u32 dict_max)
{
    xz_dec *s = static_cast<xz_dec *>(kzalloc(sizeof(*s), GFP_KERNEL));
    if (!s)
        return nullptr;
    s->dict_size = ((size_t)dict_max + 15) & ~(size_t)15;
    if (s->dict_size < 4096)
        s->dict_size = 4096;
    s->dict = static_cast<u8 *>(__vmalloc(s->dict_size, GFP_KERNEL));
    if (!s->dict) {
        kfree(s);
        return nullptr;
    }
    // The most a stream may need: the branch filter and LZMA2 with the
    // largest dictionary allowed.
    lzma_options_lzma lz = {};
    lz.dict_size = dict_max < 4096 ? 4096 : dict_max;
    lzma_filter chain[3] = {{LZMA_FILTER_POWERPC, nullptr}, {LZMA_FILTER_LZMA2, &lz},
                            {LZMA_VLI_UNKNOWN, nullptr}};
    s->memlimit = lzma_raw_decoder_memusage(chain);
    s->alloc = {xz_alloc, xz_free, s};
    s->strm = LZMA_STREAM_INIT;
    s->strm.allocator = &s->alloc;
    return s;
}

void xz_dec_reset(xz_dec *s)
{
    // A coder of the same shape keeps its dictionary across re-initialisation.
    s->started = lzma_stream_decoder(&s->strm, s->memlimit, 0) == LZMA_OK;
}

xz_ret xz_dec_run(xz_dec *s, xz_buf *b)
{
    if (!s->started)
        return XZ_MEM_ERROR;
    s->strm.next_in = b->in + b->in_pos;
    s->strm.avail_in = b->in_size - b->in_pos;
    s->strm.next_out = b->out + b->out_pos;
    s->strm.avail_out = b->out_size - b->out_pos;
    lzma_ret r = lzma_code(&s->strm, LZMA_RUN);
    b->in_pos = (size_t)(s->strm.next_in - b->in);
    b->out_pos = (size_t)(s->strm.next_out - b->out);
    return xz_result(r);
}

void xz_dec_end(xz_dec *s)
{
    if (!s)
        return;
    lzma_end(&s->strm);
    vfree(s->dict);
    kfree(s);
}
