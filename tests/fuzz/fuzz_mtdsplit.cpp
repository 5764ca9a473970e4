// Firmware splitting over a RAM flash holding the input: the vendor header
// of "tplink-fw" at the start (its version, kernel and root fields, and the
// root search when no root image stands at the offset it names) and the
// squashfs head of "squashfs-split". Whatever a splitter returns must lie
// inside the device, and nothing may read outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/string.h>
#include "../host/support/ram_mtd.h"
#include <morvu/mtd/partitions.h>

namespace {

void check_table(int r, const mtd_partition_rec *parts, const mtd_device &mtd)
{
    if (r < 0)
        return;
    if (r > 0 && !parts)
        abort();
    for (int i = 0; i < r; i++) {
        const mtd_partition_rec &p = parts[i];
        if (!p.name || p.offset > mtd.size || p.size > mtd.size - p.offset)
            abort();
    }
    if (r > 0)
        mtd_parser_free_parts(parts, r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ram_mtd_geometry g;
    g.size = 1 << 20;
    g.erasesize = 0x10000;
    static ram_mtd *chip = new ram_mtd(g, "fuzz-firmware");
    if (size < 1 || size > g.size)
        return 0;
    // The first byte places a copy of the rest further in, where the root
    // search of the firmware splitter looks (from 512 KiB, block by block).
    const size_t second = 0x80000 + (size_t)(data[0] & 7) * 0x10000;
    std::memset(chip->data.data(), 0xff, chip->data.size());
    std::memcpy(chip->data.data(), data + 1, size - 1);
    if (size - 1 <= g.size - second && (data[0] & 8))
        std::memcpy(chip->data.data() + second, data + 1, size - 1);
    const mtd_partition_rec *parts = nullptr;
    int r = split_parse_tplink(&chip->mtd, &parts, nullptr);
    check_table(r, parts, chip->mtd);
    parts = nullptr;
    r = split_parse_squashfs(&chip->mtd, &parts, nullptr);
    check_table(r, parts, chip->mtd);
    return 0;
}
