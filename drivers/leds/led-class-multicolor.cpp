// Multicolor LEDs: the intensity and index files and the component
// arithmetic the drivers call.
#include <morvu/led-class-multicolor.h>
#include <morvu/sysfs.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

// Gives a light made of several colour channels its sysfs files, and splits one overall brightness
// across the channels. Registration checks the channel count, hangs the attribute group on the
// embedded led_classdev and hands over to the ordinary class registration. A write to
// multi_intensity replaces the stored intensities and then sets the current brightness again, so
// the change travels the normal brightness path. The subled_info array is the shared state: the
// files read and write its intensities, and led_mc_calc_color_components fills in its brightness
// values.
led_multicolor_dev *mc_of(device *dev) { return lcdev_to_mccdev(static_cast<led_classdev *>(dev_get_drvdata(dev))); }

ssize_t multi_intensity_store(device *dev, dev_attribute *, const char *buf, size_t size)
{
    return led_mc_multi_intensity_store(mc_of(dev), buf, size);
}

ssize_t multi_intensity_show(device *dev, dev_attribute *, char *buf)
{
    led_multicolor_dev *mc = mc_of(dev);
    int len = 0;
    for (u32 i = 0; i < mc->num_colors; i++)
        len += sysfs_emit_at(buf, len, "%s%d", i ? " " : "", (int)mc->subled_info[i].intensity);
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

ssize_t multi_index_show(device *dev, dev_attribute *, char *buf)
{
    led_multicolor_dev *mc = mc_of(dev);
    int len = 0;
    for (u32 i = 0; i < mc->num_colors; i++) {
        u32 index = mc->subled_info[i].color_index;
        // An index outside the name table prints as an empty string, but its separating space
        // stays.
        len += sysfs_emit_at(buf, len, "%s%s", i ? " " : "", index < LED_COLOR_ID_MAX ? led_colors[index] : "");
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

constinit dev_attribute dev_attr_multi_intensity = {{"multi_intensity", 0644}, multi_intensity_show,
                                                    multi_intensity_store};
constinit dev_attribute dev_attr_multi_index = {{"multi_index", 0444}, multi_index_show, nullptr};
constinit attribute *led_multicolor_attrs[] = {&dev_attr_multi_intensity.attr, &dev_attr_multi_index.attr, nullptr};
constinit attribute_group led_multicolor_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                                  .attrs = led_multicolor_attrs, .bin_attrs = nullptr};
constinit const attribute_group *led_multicolor_groups[] = {&led_multicolor_group, nullptr};

} // namespace

int led_mc_calc_color_components(led_multicolor_dev *mcled, unsigned int brightness)
{
    // Multiplies before dividing, since integer division first would lose the fraction: brightness
    // 128, intensity 200 and maximum 255 give 25600 / 255 = 100. The maximum must not be zero;
    // class registration replaces a zero with LED_FULL.
    for (u32 i = 0; i < mcled->num_colors; i++)
        mcled->subled_info[i].brightness =
            brightness * mcled->subled_info[i].intensity / mcled->led_cdev.max_brightness;
    return 0;
}

ssize_t led_mc_multi_intensity_store(led_multicolor_dev *mcled, const char *buf, size_t size)
{
    led_classdev *led = &mcled->led_cdev;
    // Values are parsed into this array first, so a short or malformed list leaves the stored
    // intensities as they were.
    int intensity_value[LED_COLOR_ID_MAX];
    size_t offset = 0;
    ssize_t ret = (ssize_t)size;
    mutex_lock(&led->led_access);
    for (u32 i = 0; i < mcled->num_colors; i++) {
        int nrchars;
        // %n reports how many characters this number took, which moves offset to the next one.
        if (sscanf(buf + offset, "%i%n", &intensity_value[i], &nrchars) != 1) {
            ret = -EINVAL;
            goto done;
        }
        offset += (size_t)nrchars;
    }
    // One character may follow the last number, normally the newline. For "10 20\n" with two
    // colours, size is 6 and offset ends at 5, so the write passes; a third number is refused.
    if (offset + 1 < size) {
        ret = -EINVAL;
        goto done;
    }
    for (u32 i = 0; i < mcled->num_colors; i++)
        mcled->subled_info[i].intensity = (u32)intensity_value[i];
    // The level itself is unchanged; setting it again sends the driver a request made after the
    // new intensities are in place.
    led_set_brightness(led, led->brightness);
done:
    mutex_unlock(&led->led_access);
    return ret;
}

int led_classdev_multicolor_register_ext(device *parent, led_multicolor_dev *mcled, led_register_params *params)
{
    // The upper bound also keeps the store's intensity_value array from being overrun.
    if (!mcled || mcled->num_colors < 1 || mcled->num_colors > LED_COLOR_ID_MAX)
        return -EINVAL;
    // Must be set before registering, because the files are created together with the device.
    mcled->led_cdev.groups = led_multicolor_groups;
    return led_classdev_register_ext(parent, &mcled->led_cdev, params);
}

void led_classdev_multicolor_unregister(led_multicolor_dev *mcled)
{
    if (mcled)
        led_classdev_unregister(&mcled->led_cdev);
}
