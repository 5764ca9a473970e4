// GPIO properties from the input: a controller node with "gpio-line-names",
// "gpio-reserved-ranges" and hog children, and a consumer whose "*-gpios"
// specifiers point at it, through chip registration, lookups and removal.
// Nothing may read outside a property, and every claim must be released
// by its put or by the removal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "fdt_writer.h"
#include "host_names.h"
#include <morvu/string.h>
#include <morvu/device.h>
#include <morvu/gpio_consumer.h>
#include <morvu/gpio_driver.h>
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include "../../drivers/of/of_private.h"

namespace {

// Turns the input bytes into a flattened device tree, unflattens it, and runs a gpio chip and a
// consumer device on the nodes. The input reader is drawn on all the way through, first for the
// tree's properties, then for the chip's size and the lookups, so the order of reads decides what
// each byte means. Once it runs dry it yields zeros, and short inputs still complete. The tree is
// installed as of_root for the run, and the old root is put back before its memory is freed.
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
    std::string bytes(size_t max)
    {
        size_t len = byte() % (max + 1);
        std::string s;
        for (size_t i = 0; i < len; i++)
            s.push_back((char)byte());
        return s;
    }
};

u64 levels;
int get(gpio_chip *, unsigned int o) { return (int)((levels >> (o % 64)) & 1); }
// Offsets 64 apart would share a bit, but the chip has at most 39 lines, so each has its own.
void set(gpio_chip *, unsigned int o, int v) { levels = v ? levels | 1ull << (o % 64) : levels & ~(1ull << (o % 64)); }
int dir(gpio_chip *, unsigned int) { return 0; }
int dir_out(gpio_chip *, unsigned int, int) { return 0; }

// Zeroed memory from calloc, so the test can release the whole tree with one free. A request of 1
// MiB or more fails, and the run then ends early.
void *fuzz_alloc(u64 size, u64) { return size < (1u << 20) ? std::calloc(1, size) : nullptr; }

// Writes up to 11 big-endian cells. A word with its top bit clear is reduced modulo 40, so 100
// becomes 20, while others stay huge to try out-of-range values. With with_phandle, every third
// cell is usually 1, the controller's phandle, which lines up with specifiers of phandle plus two
// cells.
void cells(fdt_writer &w, const char *name, input &in, bool with_phandle)
{
    unsigned int count = in.byte() % 12;
    std::string raw;
    for (unsigned int i = 0; i < count; i++) {
        uint32_t v = in.word();
        // Mostly small numbers, so that lines are found and claimed.
        if (!(v & 0x80000000))
            v %= 40;
        if (with_phandle && i % 3 == 0 && (in.byte() & 3))
            v = 1;
        for (int b = 3; b >= 0; b--)
            raw.push_back((char)(v >> (8 * b)));
    }
    w.prop(name, raw.data(), raw.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    input in{data, size};
    fdt_writer w;
    w.begin("");
    w.begin("gpio");
    w.prop_u32("phandle", 1);
    w.prop("gpio-controller", nullptr, 0);
    // An odd byte gives the usual two cells; otherwise a further byte picks 0 to 3, so specifiers
    // may not fit the lists.
    w.prop_u32("#gpio-cells", in.byte() & 1 ? 2 : in.byte() % 4);
    std::string names = in.bytes(64);
    if (in.byte() & 1)
        w.prop("gpio-line-names", names.data(), names.size());
    if (in.byte() & 1)
        cells(w, "gpio-reserved-ranges", in, false);
    for (unsigned int h = in.byte() % 3; h; h--) {
        w.begin("hog" + std::to_string(h));
        w.prop("gpio-hog", nullptr, 0);
        cells(w, "gpios", in, false);
        static const char *const states[] = {"input", "output-low", "output-high", "nothing"};
        w.prop(states[in.byte() % 4], nullptr, 0);
        if (in.byte() & 1)
            w.prop_str("line-name", in.bytes(8));
        w.end();
    }
    w.end();
    w.begin("consumer");
    cells(w, "a-gpios", in, true);
    cells(w, "b-gpio", in, true);
    w.end();
    w.end();
    std::vector<uint8_t> blob = w.blob();

    of_node *first = nullptr;
    void *mem = of_unflatten_blob(blob.data(), nullptr, &first, fuzz_alloc, false);
    if (!mem || !first) {
        std::free(mem);
        return 0;
    }
    of_node *saved = of_root;
    of_root = first;

    gpio_chip gc{};
    gc.label = "fuzz";
    gc.ngpio = (u16)(in.byte() % 40);
    gc.base = -1;
    gc.get = get;
    gc.set = set;
    gc.direction_input = dir;
    gc.direction_output = dir_out;
    gc.of_node = of_find_node_by_path("/gpio");
    if (gpiochip_add_data(&gc, nullptr) == 0) {
        device dev;
        // Has to come before device_initialize, whose setup it would otherwise wipe.
        std::memset(static_cast<void *>(&dev), 0, sizeof(dev));
        device_initialize(&dev);
        dev.kobj.name = "consumer";
        dev.of_node = of_find_node_by_path("/consumer");
        gpio_desc *got[8] = {};
        for (unsigned int i = 0; i < 8; i++) {
            // Even rounds ask for "a" and odd ones for "b", at index i / 2: round 5 asks for "b"
            // at index 2.
            gpio_desc *d = gpiod_get_index(&dev, i & 1 ? "b" : "a", i / 2, (gpiod_flags)(in.byte() & 0x1f));
            // The second byte is read only for a found line: even keeps the claim for later rounds
            // to collide with, odd puts it back at once.
            if (!IS_ERR_OR_NULL(d) && !(in.byte() & 1))
                got[i] = d;
            else if (!IS_ERR_OR_NULL(d))
                gpiod_put(d);
        }
        (void)gpiod_count(&dev, "a");
        for (gpio_desc *d : got)
            if (d)
                gpiod_put(d);
        // Only hogs may still be claimed, and removal releases them.
        gpio_chip_device *gdev = gc.gpiodev;
        for (unsigned int i = 0; i < gdev->ngpio; i++) {
            const gpio_desc *d = &gdev->descs[i];
            if ((d->flags & 1u << DESC_REQUESTED) && !(d->flags & 1u << DESC_HOGGED))
                abort();
        }
        // The extra reference keeps gdev and its descriptors readable after gpiochip_remove, for
        // the loop that checks their flags.
        get_device(&gdev->dev);
        gpiochip_remove(&gc);
        for (unsigned int i = 0; i < gdev->ngpio; i++)
            if (gdev->descs[i].flags & 1u << DESC_REQUESTED)
                abort();
        put_device(&gdev->dev);
    }
    of_root = saved;
    // Cached phandle entries would otherwise point into the tree freed next and be found by the
    // following input, which uses phandle 1 again.
    std::memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
    std::free(mem);
    return 0;
}
