// Arbitrary SFDP areas through the parser on the chip model: no crash, no
// read past the area, the read command's opcode and dummy put back, and on success a
// layout whose zones follow one another and whose kinds are well formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/device.h>
#include <morvu/devres.h>
#include "../host/support/sfdp_chip.h"

static int fuzz_quad_enable(spi_nor_device *) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte answers every sector-map selector read.
    sfdp_chip chip;
    chip.area.assign(data + 1, data + size);
    for (u32 op = 0; op < 256; op++)
        for (u32 addr = 0; addr < 8; addr++)
            chip.registers[op << 24 | addr] = u8(data[0] >> addr | data[0] << (8 - addr));

    static device dev;
    static bool ready;
    if (!ready) {
        device_initialize(&dev);
        ready = true;
    }
    spi_nor_device nor{};
    spi_nor_params params{};
    nor.dev = &dev;
    chip.attach(&nor);
    nor.params = &params;
    nor.read_opcode = 0x03;
    nor.addr_width = 3;
    params.size = 1 << 20;
    params.page_size = 256;
    params.caps = spi_nor_cap_read | spi_nor_cap_pp;
    params.reads[0] = {0, 0, 0x03, spi_nor_proto_1_1_1};
    params.programs[0] = {0x02, spi_nor_proto_1_1_1};
    params.erase_layout.kinds[0] = {65536, 16, 0xFFFF, 0xD8, 0};
    params.erase_layout.uniform_mask = 1;
    params.erase_layout.uniform_zone = {0x11, 1 << 20};
    params.erase_layout.zones = &params.erase_layout.uniform_zone;
    params.quad_enable = fuzz_quad_enable;

    const int err = sfdp_parse(&nor, &params);
    // A sector-map selector may itself use 0x5A with its own address and
    // dummy lengths, so the model's SFDP-read check is not asked here.
    if (err > 0)
        abort();
    if (nor.read_opcode != 0x03 || nor.read_dummy != 0)
        abort();
    if (!err) {
        if (nor.addr_width != 3 && nor.addr_width != 4)
            abort();
        const spi_nor_erase_layout &l = params.erase_layout;
        if (l.uniform_mask & ~0xF)
            abort();
        for (u32 j = 0; j < spi_nor_erase_kinds; j++) {
            const spi_nor_erase_kind &k = l.kinds[j];
            if (k.size && (k.size != 1u << k.size_shift || k.size_mask != k.size - 1 || k.index > 3))
                abort();
        }
        u64 start = 0;
        for (const spi_nor_erase_zone *z = l.zones;; z++) {
            if ((z->offset & ~spi_nor_zone_flags_mask) != start)
                abort();
            start += z->size;
            if (z->offset & spi_nor_zone_last)
                break;
        }
    }
    devres_release_every(&dev);
    return 0;
}
