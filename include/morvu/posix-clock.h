// The record of a clock that a driver offers as a character device.
#pragma once
#include <morvu/posix-timers.h>
#include <morvu/cdev.h>
#include <morvu/rwsem.h>

struct posix_clock_dev {
    posix_clock_dev_ops ops;
    cdev chardev;
    device *dev;
    rw_sem rwsem;
    bool zombie;
};
