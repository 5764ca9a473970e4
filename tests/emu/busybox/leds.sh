#!/bin/sh
# Process 1: the LED class files of the test light "ktest:user" written and
# read from a shell. Each section starts with "== NAME"; a refused write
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
echo "== end"
reboot -f
