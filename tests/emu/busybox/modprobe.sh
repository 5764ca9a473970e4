#!/bin/sh
# The kernel's module loader for the LED shell boot: logs how it was asked,
# then runs modprobe.
echo "$*" >> /run/modprobe.log
exec /sbin/modprobe "$@"
