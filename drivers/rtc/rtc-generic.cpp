// The generic clock: the operations the board time code hands over as
// platform data, registered as they are.
#include "rtc-core.h"
#include <morvu/platform_device.h>
#include <morvu/init.h>
#include <morvu/err.h>

namespace {

int rtc_generic_probe(platform_device *pdev)
{
    rtc_device *rtc = devm_rtc_device_register(&pdev->dev, "rtc-generic",
                                               static_cast<const rtc_class_ops *>(pdev->dev.platform_data), nullptr);
    if (IS_ERR(rtc))
        return (int)PTR_ERR(rtc);
    platform_set_drvdata(pdev, rtc);
    return 0;
}

platform_driver generic_rtc_driver = {
    .probe = rtc_generic_probe,
    .driver = {.name = "rtc-generic"},
};

} // namespace

int generic_rtc_init() { return platform_driver_register(&generic_rtc_driver); }
device_startup_call(generic_rtc_init);
