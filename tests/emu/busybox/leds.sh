#!/bin/sh
# Process 1: the LED class files of the test light "ktest:user" written and
# read from a shell; then a driver module loaded by its tree alias, its
# debug line switched, and its lights and trigger gone with it. Each section starts with "== NAME"; a refused write
# prints the shell's error and "rc=1".
mount -t proc proc /proc
mount -t sysfs sysfs /sys
cd /sys/class/leds/ktest:user || exit 1
echo "== files"
echo "max=$(cat max_brightness)"
echo "trigger=$(cat trigger)"
echo "== brightness"
echo 40 > brightness
echo "set=$(cat brightness)"
echo 500 > brightness
echo "clamped=$(cat brightness)"
echo "== timer"
echo timer > trigger
echo "trigger=$(cat trigger)"
echo "delay_on=$(cat delay_on) delay_off=$(cat delay_off)"
echo 500 > delay_on
echo "delay_on=$(cat delay_on)"
echo "== detach by brightness"
echo 0 > brightness
echo "trigger=$(cat trigger)"
echo "== none and unknown"
echo heartbeat > trigger
echo none > trigger
echo "trigger=$(cat trigger)"
echo no-such-trigger > trigger
echo "rc=$?"
echo "trigger=$(cat trigger)"

# Modules by tree alias: the kernel's loader requests go through a wrapper
# that logs its arguments before running modprobe.
echo "== depmod"
mkdir -p /run
echo /bbtest/modprobe > /proc/sys/kernel/modprobe
depmod
grep kt-ofdev /lib/modules/0.1/modules.alias
echo "== request"
insmod /lib/modules/0.1/mod_ofreq.ko node=/soc@e0000000/kt-ofdev@f5000
rmmod mod_ofreq
cat /run/modprobe.log
lsmod | grep -o "^mod_ofdev"
ls /sys/bus/platform/drivers/kt-ofdev/ | grep -o "e00f5000.kt-ofdev"
echo "== debug"
dmesg | grep "probed, LED"
echo "module mod_ofdev =pf" > /proc/dynamic_debug/control
echo e00f5000.kt-ofdev > /sys/bus/platform/drivers/kt-ofdev/unbind
echo e00f5000.kt-ofdev > /sys/bus/platform/drivers/kt-ofdev/bind
dmesg | grep "ofdev_probe: "
grep "\[mod_ofdev\]" /proc/dynamic_debug/control
echo "module mod_ofdev =_" > /proc/dynamic_debug/control
dmesg -c > /dev/null
echo e00f5000.kt-ofdev > /sys/bus/platform/drivers/kt-ofdev/unbind
echo e00f5000.kt-ofdev > /sys/bus/platform/drivers/kt-ofdev/bind
echo "quiet=$(dmesg | grep -c "probed, LED")"
echo "== aliases"
: > /run/modprobe.log
insmod /lib/modules/0.1/mod_ofreq.ko node=/soc@e0000000/kt-alias-long@f6000
rmmod mod_ofreq
echo "log=$(cat /run/modprobe.log)"
insmod /lib/modules/0.1/mod_ofreq.ko node=/soc@e0000000/kt-alias-fmt@f7000
rmmod mod_ofreq
cat /run/modprobe.log
echo "== own light"
echo "hw=$(cat /sys/class/leds/kt-ofdev:own/brightness_hw_changed)"
echo "user=$(cat /sys/class/leds/ktest:user/trigger)"
rmmod mod_ofdev
ls /sys/class/leds/
echo "user=$(cat /sys/class/leds/ktest:user/trigger)"
echo "== end"
reboot -f
