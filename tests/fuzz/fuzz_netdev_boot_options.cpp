// Arbitrary "netdev=" and "ether=" texts: the handler answers 0 or 1 and
// ignores everything once its eight entries are taken; then every device of
// a table put in the awkward state the input's first bytes choose (gaps,
// reused names, alternative names, a dying device) looks up its preset: a
// device without one keeps its settings, and a registered name counts as
// taken for the legacy base probe.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_netdev.h"

namespace {

int accepted; // options the table took so far in this process

struct boot_case {
    char *text;
    int unit;
};

void check_presets(net_device *dev)
{
    unsigned long base = dev->base_addr, start = dev->mem_start, end = dev->mem_end;
    int irq = dev->irq;
    int r = netdev_boot_setup_check(dev);
    if (r != 0 && r != 1)
        abort();
    if (!r && (dev->base_addr != base || dev->mem_start != start || dev->mem_end != end || dev->irq != irq))
        fuzz_netdev::fail("a device without a preset changed");
}

void boot(net_namespace *net, void *arg)
{
    auto *c = static_cast<boot_case *>(arg);
    int r = netdev_boot_option(c->text);
    if (r != 0 && r != 1)
        abort();
    if (r && accepted >= 8)
        fuzz_netdev::fail("a full table took another option");
    accepted += r;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        check_presets(dev);
        // A name of the "prefix and unit" shape is taken while registered.
        size_t len = strnlen(dev->name, IFNAMSIZ), digits = 0;
        while (digits < len && dev->name[len - 1 - digits] >= '0' && dev->name[len - 1 - digits] <= '9')
            digits++;
        if (!digits || digits == len || digits > 4 || (digits > 1 && dev->name[len - digits] == '0'))
            continue;
        char prefix[IFNAMSIZ] = {};
        memcpy(prefix, dev->name, len - digits);
        int unit = atoi(dev->name + len - digits);
        if (netdev_boot_preset_base(prefix, unit) != 1)
            fuzz_netdev::fail("a registered name not seen by the base probe");
    }
    // The probe with the input's own prefix only has to stay in bounds.
    char prefix[11] = {};
    strncpy(prefix, c->text, 10);
    (void)netdev_boot_preset_base(prefix, c->unit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_netdev::start();
    if (size < 4 || size > 204)
        return 0;
    char text[201];
    memcpy(text, data + 4, size - 4);
    text[size - 4] = 0;
    unsigned int sel = data[0] | (unsigned int)data[1] << 8 | (unsigned int)data[2] << 16;
    boot_case c = {text, data[3]};
    // The options are read in the initial name space only.
    fuzz_netdev::with_damage(sel & ~fuzz_netdev::DMG_EMPTY, boot, &c);
    return 0;
}
