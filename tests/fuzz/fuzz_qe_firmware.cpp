// QUICC Engine microcode images from the input, through the checker and
// the upload: only the upload's own errors or success, nothing read past
// the image (an exact-size heap copy), and instruction RAM, trap and
// configuration registers written only for accepted images, one data write
// per code word of each descriptor that has code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include "host_names.h"
#include <asm/io.h>
#include <morvu/errno.h>
#include <morvu/qe.h>
#include "../../drivers/soc/fsl/qe/qe_internal.h"

u32 fsl_soc_pvr() { return 0x80211051; }

namespace {

constexpr phys_addr_t QE_BASE = 0xe0100000;
size_t writes, iram_data_writes;
u32 rd(phys_addr_t) { return 0; }
void wr(phys_addr_t a, u32)
{
    writes++;
    if (a == QE_BASE + 0x004)
        iram_data_writes++;
}
u16 rd16(phys_addr_t) { return 0; }
void wr16(phys_addr_t, u16) { writes++; }
seam_mmio_model model = {rd, wr, nullptr, nullptr, rd16, wr16};

u32 crc(const uint8_t *p, size_t n)
{
    u32 c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0);
    }
    return c;
}
void put32(uint8_t *p, u32 v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
u32 get32(const uint8_t *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    seam_mmio = &model;
    qe_immr = static_cast<u8 *>(ioremap(QE_BASE, QE_IMMAP_SIZE));
    std::unique_ptr<uint8_t[]> img(new uint8_t[size ? size : 1]);
    memcpy(img.get(), data, size);

    if (!(mode & 1)) {
        // The checker alone, over exactly the bytes given.
        int r = qe_firmware_check(size ? img.get() : img.get(), size);
        if (r != 0 && r != -EPERM && r != -EINVAL && r != -EIO)
            abort();
        return 0;
    }
    // The upload trusts the image's own length: make it the size, and
    // often a matching magic, version and CRC so that the later checks
    // are reached.
    if (size < 8)
        return 0;
    put32(img.get(), (u32)size);
    if (mode & 2) {
        img[4] = 'Q';
        img[5] = 'E';
        img[6] = 'F';
        img[7] = 1;
    }
    // Often word counts that add up to the size, the last descriptor
    // taking what the others leave.
    unsigned int count = size > 0x47 ? img[0x47] : 0;
    if ((mode & 8) && count >= 1 && count <= 4 && size >= 0x7c + 120 * count + 4 && size % 4 == 0) {
        u64 words = (size - 4 - (0x7c + 120 * count)) / 4;
        for (unsigned int i = 0; i + 1 < count; i++) {
            u64 w = get32(img.get() + 0x7c + 120 * i + 0x68) % (words + 1);
            put32(img.get() + 0x7c + 120 * i + 0x68, (u32)w);
            words -= w;
        }
        put32(img.get() + 0x7c + 120 * (count - 1) + 0x68, (u32)words);
    }
    if ((mode & 4) && size >= 12)
        put32(img.get() + size - 4, crc(img.get(), size - 4));
    writes = iram_data_writes = 0;
    int r = qe_upload_firmware(img.get());
    if (r != 0) {
        if (r != -EPERM && r != -EINVAL && r != -EIO)
            abort();
        if (writes)
            abort(); // a refused image touches no register
        return 0;
    }
    size_t expect = 0;
    for (unsigned int i = 0; i < count; i++) {
        const uint8_t *uc = img.get() + 0x7c + 120 * i;
        if (get32(uc + 0x6c))
            expect += get32(uc + 0x68);
    }
    if (iram_data_writes != expect)
        abort();
    return 0;
}
