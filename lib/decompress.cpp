// The table of compressed-data formats, by their first two bytes.
#include <morvu/decompress.h>
#include <morvu/compiler.h>
#include <morvu/kernel.h>

namespace {
// Picks a compression format from the first two bytes of a buffer by scanning a table that ends in
// an entry without a name.
struct decompress_format {
    unsigned char magic[2];
    const char *name;
    decompress_fn decompressor;
};

const decompress_format compressed_formats[] __initconst = {
    {{0x1f, 0x8b}, "gzip", nullptr},  {{0x1f, 0x9e}, "gzip", nullptr}, {{0x42, 0x5a}, "bzip2", nullptr},
    {{0x5d, 0x00}, "lzma", nullptr},  {{0x6d, 0x00}, "lzma-brakvin", nullptr},
    {{0xfd, 0x37}, "xz", nullptr},    {{0x89, 0x4c}, "lzo", nullptr},  {{0x02, 0x21}, "lz4", nullptr},
    {{0x28, 0xb5}, "zstd", nullptr},  {{0, 0}, nullptr, nullptr},
};
static_assert(ARRAY_SIZE(compressed_formats) == 10);
} // namespace

decompress_fn __init decompress_format_lookup(const unsigned char *inbuf, long len, const char **name)
{
    // Both magic bytes are read below, so a shorter buffer is turned away first.
    if (len <= 1) {
        if (name)
            *name = nullptr;
        return nullptr;
    }
    const decompress_format *cf = compressed_formats;
    // The nameless entry stops the scan, so unknown bytes yield a null name.
    while (cf->name && (cf->magic[0] != inbuf[0] || cf->magic[1] != inbuf[1]))
        cf++;
    if (name)
        *name = cf->name;
    // Each entry's function is null, so only the name tells a known format from an unknown one.
    return cf->decompressor;
}
