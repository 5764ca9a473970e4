// A node's compression type and data through jffs2_decompress into a page
// of exactly the expected size: nothing read past the input or written
// past the output, and only 0, -EIO or a decompressor's failure returned.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include "../../fs/jffs2/compr.h"
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        jffs2_compressors_init();
        ready = true;
    }
    if (size < 4)
        return 0;
    // Two bytes of type (compr low, usercompr high), two of output length.
    const u16 type = (u16)(data[0] | (data[1] << 8));
    const u32 outlen = ((u32)data[2] | ((u32)data[3] << 8)) % 4097;
    // Exact-size copies, so any access past either buffer is caught; the
    // stored form copies the output's length, as the inode reader ensures.
    std::vector<uint8_t> src(data + 4, data + size);
    if ((type & 0xff) == 0 && src.size() < outlen)
        return 0;
    std::vector<uint8_t> out(outlen ? outlen : 1);
    const int r = jffs2_decompress(nullptr, nullptr, type, src.data(), out.data(), (u32)src.size(), outlen);
    if (r != 0 && r != -EIO && r != -1)
        abort();
    return 0;
}
