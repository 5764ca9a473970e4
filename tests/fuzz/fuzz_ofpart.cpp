// Device-tree partition tables generated from the input: a flash node with
// a "partitions" child (its compatible, cell counts and partition children
// with "reg" cells of any length, labels, names and flags) or partition
// children of its own, and the obsolete "partitions"/"partition-names"
// pair, handed to both tree parsers over a RAM flash. A table the parsers
// return must be whole: as many named records as they report, every one
// freed again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <set>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/string.h>
#include "../host/support/ram_mtd.h"
#include "fdt_writer.h"
#include <morvu/of.h>
#include <morvu/mtd/partitions.h>
#include "../../drivers/of/of_private.h"

namespace {

struct input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
};

const char *const compatibles[] = {"fixed-partitions", "arm,arm-firmware-suite", "brcm,bcm4908-partitions",
                                   "tplink,firmware", "other"};

void partition_children(fdt_writer &w, input &in, int count)
{
    for (int i = 0; i < count && in.n; i++) {
        const uint8_t flags = in.byte();
        w.begin("partition@" + std::to_string(i));
        if (!(flags & 1)) {
            std::vector<uint8_t> reg;
            const int words = in.byte() % 6;
            for (int k = 0; k < words * 4; k++)
                reg.push_back(in.byte());
            w.prop("reg", reg.data(), reg.size());
        }
        if (flags & 2)
            w.prop_str("label", "p" + std::to_string(in.byte()));
        if (flags & 4)
            w.prop_str("name", "n" + std::to_string(i));
        if (flags & 8)
            w.prop("read-only", nullptr, 0);
        if (flags & 16)
            w.prop("lock", nullptr, 0);
        if (flags & 32)
            w.prop_str("compatible", compatibles[in.byte() % 5]);
        if (flags & 64)
            w.prop("slc-mode", nullptr, 0);
        w.end();
    }
}

std::vector<uint8_t> generate(input &in)
{
    fdt_writer w;
    w.begin("");
    w.prop_u32("#address-cells", 1);
    w.prop_u32("#size-cells", 1);
    w.begin("flash@0");
    const uint8_t shape = in.byte();
    w.prop_u32("#address-cells", shape & 3);
    w.prop_u32("#size-cells", (shape >> 2) & 3);
    if (shape & 16) {
        // The obsolete pairs and their names, both of any length.
        std::vector<uint8_t> pairs;
        const int words = in.byte() % 12;
        for (int k = 0; k < words * 4 + (shape >> 7); k++)
            pairs.push_back(in.byte());
        w.prop("partitions", pairs.data(), pairs.size());
        std::vector<uint8_t> names;
        const int len = in.byte() % 24;
        for (int k = 0; k < len; k++)
            names.push_back(in.byte() % 3 ? (uint8_t)('a' + k % 26) : 0);
        if (len || (shape & 32))
            w.prop("partition-names", names.data(), names.size());
    }
    if (shape & 64) {
        w.begin("partitions");
        if (in.byte() & 1)
            w.prop_str("compatible", compatibles[in.byte() % 5]);
        const uint8_t cells = in.byte();
        w.prop_u32("#address-cells", cells & 3);
        w.prop_u32("#size-cells", (cells >> 2) & 3);
        partition_children(w, in, in.byte() % 8);
        w.end();
    } else {
        partition_children(w, in, in.byte() % 8);
    }
    w.end();
    w.end();
    return w.blob();
}

void *fuzz_alloc(u64 size, u64) { return size < (1u << 20) ? std::calloc(1, size) : nullptr; }

void check_table(int r, const mtd_partition_rec *parts)
{
    if (r < 0)
        return;
    if (r > 0 && !parts)
        abort();
    for (int i = 0; i < r; i++)
        if (!parts[i].name || strlen(parts[i].name) > 4096)
            abort();
    if (r > 0)
        mtd_parser_free_parts(parts, r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    input in{data, size};
    const std::vector<uint8_t> blob = generate(in);
    of_node *first = nullptr;
    void *mem = of_unflatten_blob(blob.data(), nullptr, &first, fuzz_alloc, false);
    if (!mem || !first)
        abort(); // the writer's trees are always well formed
    of_node *flash = first->child;
    if (!flash)
        abort();
    ram_mtd_geometry g;
    g.size = 16 << 20;
    static ram_mtd *chip = new ram_mtd(g, "fuzz-flash");
    chip->mtd.dev.of_node = flash;
    const mtd_partition_rec *parts = nullptr;
    int r = ofpart_parse_fixed(&chip->mtd, &parts, nullptr);
    check_table(r, parts);
    parts = nullptr;
    r = ofpart_parse_old(&chip->mtd, &parts, nullptr);
    check_table(r, parts);
    chip->mtd.dev.of_node = nullptr;
    std::memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
    std::free(mem);
    return 0;
}
