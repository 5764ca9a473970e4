// The kernel's deflate stream calls over zlib. A stream's work area starts
// with the library's stream record and a small arena header; the library's
// allocator hands out pieces of the rest and never frees, so an area
// serves one initialised stream until the next init starts it over.
#include <morvu/zlib.h>
#include <morvu/string.h>

// Our flush modes, before the library's header gives the names its values.
namespace {
constexpr int kernel_no_flush = Z_NO_FLUSH;
constexpr int kernel_sync_flush = Z_SYNC_FLUSH;
constexpr int kernel_finish = Z_FINISH;
} // namespace

// The library's prefixing names crc32 as host builds' renaming does.
#undef crc32
extern "C" {
#include "zutil.h"
#include "deflate.h"
#include "inftrees.h"
#include "inflate.h"
}

namespace {

constexpr size_t arena_align = 16;
constexpr size_t round_up(size_t n) { return (n + arena_align - 1) & ~(arena_align - 1); }

struct zlib_area {
    z_stream lib;
    size_t size; // arena bytes
    size_t used;
};
constexpr size_t area_head = round_up(sizeof(zlib_area));

zlib_area *area_of(zlib_stream *strm) { return static_cast<zlib_area *>(strm->workspace); }

voidpf area_alloc(voidpf opaque, uInt items, uInt size)
{
    auto *a = static_cast<zlib_area *>(opaque);
    size_t n = round_up((size_t)items * size);
    if (n > a->size - a->used)
        return Z_NULL;
    void *p = reinterpret_cast<unsigned char *>(a) + area_head + a->used;
    a->used += n;
    return p;
}

void area_free(voidpf, voidpf) {}

int bits_of(int window_bits)
{
    if (window_bits < 0)
        window_bits = -window_bits;
    if (window_bits > 15)
        window_bits -= 16; // a gzip wrapper: the same window
    return window_bits < 9 ? 9 : window_bits;
}

// The library's allocations at these parameters (deflateInit2): the state,
// the sliding window (two window sizes), the chain and hash-head arrays and
// the pending buffer (four bytes per literal slot).
size_t deflate_arena(int window_bits, int mem_level)
{
    size_t w = (size_t)1 << bits_of(window_bits);
    size_t hash = (size_t)1 << (mem_level + 7);
    size_t lits = (size_t)1 << (mem_level + 6);
    return round_up(sizeof(deflate_state)) + round_up(2 * w) + round_up(w * sizeof(Pos)) +
           round_up(hash * sizeof(Pos)) + round_up(lits * 4);
}

// The state, then the window taken at the first output.
size_t inflate_arena() { return round_up(sizeof(inflate_state)) + round_up((size_t)1 << MAX_WBITS); }

void area_start(zlib_stream *strm, size_t arena)
{
    zlib_area *a = area_of(strm);
    memset(&a->lib, 0, sizeof(a->lib));
    a->size = arena;
    a->used = 0;
    a->lib.zalloc = area_alloc;
    a->lib.zfree = area_free;
    a->lib.opaque = a;
}

void to_lib(zlib_stream *strm)
{
    z_stream *s = &area_of(strm)->lib;
    s->next_in = const_cast<Bytef *>(strm->next_in);
    s->avail_in = strm->avail_in;
    s->next_out = strm->next_out;
    s->avail_out = strm->avail_out;
}

void from_lib(zlib_stream *strm)
{
    z_stream *s = &area_of(strm)->lib;
    strm->next_in = s->next_in;
    strm->avail_in = s->avail_in;
    strm->total_in = s->total_in;
    strm->next_out = s->next_out;
    strm->avail_out = s->avail_out;
    strm->total_out = s->total_out;
}

int lib_flush(int flush)
{
    if (flush == kernel_finish)
        return Z_FINISH;
    if (flush == kernel_sync_flush)
        return Z_SYNC_FLUSH;
    if (flush == kernel_no_flush)
        return Z_NO_FLUSH;
    return -1; // refused by the library as a stream error
}

} // namespace

size_t zlib_deflate_workspacesize(int window_bits, int mem_level)
{
    return area_head + deflate_arena(window_bits, mem_level);
}

size_t zlib_inflate_workspacesize() { return area_head + inflate_arena(); }

int zlib_deflateInit2(zlib_stream *strm, int level, int method, int window_bits, int mem_level, int strategy)
{
    if (mem_level < 1 || mem_level > MAX_MEM_LEVEL)
        return Z_STREAM_ERROR;
    area_start(strm, deflate_arena(window_bits, mem_level));
    int ret = deflateInit2(&area_of(strm)->lib, level, method, window_bits, mem_level, strategy);
    from_lib(strm);
    return ret;
}

int zlib_deflateReset(zlib_stream *strm)
{
    int ret = deflateReset(&area_of(strm)->lib);
    from_lib(strm);
    return ret;
}

int zlib_deflate(zlib_stream *strm, int flush)
{
    to_lib(strm);
    int ret = deflate(&area_of(strm)->lib, lib_flush(flush));
    from_lib(strm);
    return ret;
}

int zlib_deflateEnd(zlib_stream *strm) { return deflateEnd(&area_of(strm)->lib); }

// A raw stream has no header to bound its distances: the library's strict
// check takes its window from here (a zlib header sets it again).
static void limit_distances(zlib_stream *strm)
{
    auto *state = reinterpret_cast<inflate_state *>(area_of(strm)->lib.state);
    state->dmax = 1U << state->wbits;
}

int zlib_inflateInit2(zlib_stream *strm, int window_bits)
{
    area_start(strm, inflate_arena());
    int ret = inflateInit2(&area_of(strm)->lib, window_bits);
    if (ret == Z_OK)
        limit_distances(strm);
    from_lib(strm);
    return ret;
}

int zlib_inflateReset(zlib_stream *strm)
{
    int ret = inflateReset(&area_of(strm)->lib);
    if (ret == Z_OK)
        limit_distances(strm);
    from_lib(strm);
    return ret;
}

int zlib_inflate(zlib_stream *strm, int flush)
{
    to_lib(strm);
    int ret = inflate(&area_of(strm)->lib, lib_flush(flush));
    from_lib(strm);
    return ret;
}

int zlib_inflateEnd(zlib_stream *strm) { return inflateEnd(&area_of(strm)->lib); }
