# Real-time clocks: the calendar library, the class, the interface with its
# timer queue, the device node, /proc/driver/rtc and the attributes; the
# record of wake-capable devices they and the alarm timers ask.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/drivers/rtc/*.cpp
    ${ROOT}/drivers/base/power/*.cpp)
