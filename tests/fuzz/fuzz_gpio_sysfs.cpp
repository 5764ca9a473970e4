// Random writes to /sys/class/gpio's "export" and "unexport" and to the
// exported lines' direction, edge, value and active_low files, as sysfs
// hands them over (a NUL-terminated copy), with reads in between. After
// each input every line exported through "export" is unexported again,
// and then no line may be left claimed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#include <morvu/device.h>
#include <morvu/fs_internal.h>
#include <morvu/gpio_consumer.h>
#include <morvu/gpio_driver.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>

// Drives the GPIO sysfs attributes by calling their store and show functions directly, with no
// mounted filesystem. A one-time start() registers a fake 16-line chip whose callbacks work on two
// bit masks. Each input is then decoded into steps that go either to the class attributes or to
// the files of one exported line. The chip and its masks outlive an input, so each run ends by
// releasing the lines.
extern device_class gpio_class;

namespace {

// Bit o of each mask belongs to line o: its level in levels, and in outs a 1 while it is an
// output.
u32 levels, outs;
int get(gpio_chip *, unsigned int o) { return (levels >> o) & 1; }
void set(gpio_chip *, unsigned int o, int v) { levels = v ? levels | 1u << o : levels & ~(1u << o); }
int dir_in(gpio_chip *, unsigned int o)
{
    outs &= ~(1u << o);
    return 0;
}
int dir_out(gpio_chip *gc, unsigned int o, int v)
{
    outs |= 1u << o;
    set(gc, o, v);
    return 0;
}
// The result is the reverse of the mask bit: 0 means output, 1 means input.
int get_dir(gpio_chip *, unsigned int o) { return (outs >> o) & 1 ? 0 : 1; }

gpio_chip chip;

bool start()
{
    // 0 means not tried yet, -1 failed, 1 ready. It becomes -1 before the work begins, so a set-up
    // that fails part-way is not run a second time.
    static int state;
    if (state)
        return state > 0;
    state = -1;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    if (gpiolib_dev_init() || gpiolib_sysfs_init())
        return false;
    chip.label = "fuzz";
    chip.ngpio = 16;
    chip.base = 100;
    chip.get = get;
    chip.set = set;
    chip.direction_input = dir_in;
    chip.direction_output = dir_out;
    chip.get_direction = get_dir;
    if (gpiochip_add_data(&chip, nullptr))
        return false;
    state = 1;
    return true;
}

ssize_t class_write(const char *name, const std::string &text)
{
    for (attribute **a = gpio_class.class_groups[0]->attrs; *a; a++)
        if (!strcmp((*a)->name, name)) {
            auto *ca = container_of(*a, class_attribute, attr);
            return ca->store(&gpio_class, ca, text.c_str(), text.size());
        }
    abort();
}

void line_file(unsigned int line, const char *name, const std::string &text)
{
    char dev_name_buf[16];
    snprintf(dev_name_buf, sizeof(dev_name_buf), "gpio%u", 100 + line);
    // Only an exported line has a device to find; for others the step does nothing. The lookup
    // takes a reference, which put_device() drops at the end.
    device *dev = class_find_device(&gpio_class, nullptr, dev_name_buf, device_match_name);
    if (!dev)
        return;
    for (attribute **a = dev->groups[0]->attrs; *a; a++)
        if (!strcmp((*a)->name, name)) {
            auto *da = container_of(*a, dev_attribute, attr);
            ssize_t n = da->store(dev, da, text.c_str(), text.size());
            if (n > (ssize_t)text.size())
                abort();
            static char page[4096];
            n = da->show(dev, da, page);
            // An error or an empty read passes; otherwise the text must be at most 16 bytes and
            // end in a newline.
            if (n > 0 && (n > 16 || page[n - 1] != '\n'))
                abort();
        }
    put_device(dev);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!start() || size > 2048)
        return 0;
    static const char *const files[] = {"direction", "edge", "value", "active_low"};
    size_t i = 0;
    while (i + 2 <= size) {
        uint8_t op = data[i++];
        // At most 11 bytes of text, cut to what is left of the input.
        size_t len = data[i++] % 12;
        if (len > size - i)
            len = size - i;
        std::string text(reinterpret_cast<const char *>(data + i), len);
        i += len;
        switch (op % 6) {
        case 0:
            (void)class_write("export", text);
            break;
        case 1:
            (void)class_write("unexport", text);
            break;
        default:
            // For example, op 26 gives 26 % 6 = 2, so "direction", and 26 >> 3 = 3, so gpio103.
            line_file((op >> 3) % 16, files[op % 6 - 2], text);
            break;
        }
    }
    for (unsigned int line = 0; line < 16; line++) {
        char num[8];
        snprintf(num, sizeof(num), "%u", 100 + line);
        (void)class_write("unexport", num);
    }
    for (unsigned int line = 0; line < 16; line++) {
        const gpio_desc *d = gpiochip_get_desc(&chip, line);
        if (d->flags & (1u << DESC_REQUESTED | 1u << DESC_EXPORTED | 1u << DESC_IN_SYSFS))
            abort();
    }
    return 0;
}
