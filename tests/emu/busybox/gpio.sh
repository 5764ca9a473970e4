#!/bin/sh
# Process 1: /sys/class/gpio driven from a shell on the chip "ktest-gpio".
# Each section starts with "== NAME"; a refused write prints the shell's
# error and "rc=1".
mount -t proc proc /proc
mount -t sysfs sysfs /sys
cd /sys/class/gpio || exit 1
B=
for c in gpiochip*; do
    [ "$(cat $c/label)" = ktest-gpio ] && B=$(cat $c/base) && C=$c
done
echo "== chip"
echo "chip=$C base=$B ngpio=$(cat $C/ngpio)"
echo "== export"
echo $B > export
echo "rc=$?"
ls gpio$B
echo $B > export
echo "rc=$?"
echo 100 > export
echo "rc=$?"
echo "== value"
cd gpio$B
echo "dir=$(cat direction)"
echo 1 > value
echo "rc=$?"
echo out > direction
echo 1 > value
echo "v1=$(cat value)"
echo 0 > value
echo 2 > value
echo "v2=$(cat value)"
echo "== debugfs"
mount -t debugfs none /sys/kernel/debug && cat /sys/kernel/debug/gpio
echo "== low"
echo 1 > active_low
echo "low=$(cat value)"
cd ..
echo "== unexport"
echo $B > unexport
echo "rc=$?"
[ -e gpio$B ] && echo "still there" || echo "gone"
echo $B > unexport
echo "rc=$?"
echo "== end"
reboot -f
