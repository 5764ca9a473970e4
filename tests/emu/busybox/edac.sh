#!/bin/sh
# Process 1: the EDAC tree and the RAS debugfs file as the emulated board
# shows them. Each section starts with "== NAME"; a refused write prints
# the shell's error and "rc=1".
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t debugfs debugfs /sys/kernel/debug
echo "== tree"
ls -1 /sys/devices/system/edac
ls -1 /sys/devices/system/edac/mc
echo "== pci"
cd /sys/devices/system/edac/pci || exit 1
ls
echo "pe=$(cat pci0/pe_count) npe=$(cat pci0/npe_count)"
echo "check=$(cat check_pci_errors) parity=$(cat pci_parity_count) nonparity=$(cat pci_nonparity_count)"
echo abc > check_pci_errors
echo "rc=$?"
echo "check=$(cat check_pci_errors)"
echo 1 > check_pci_errors
echo "rc=$?"
echo "check=$(cat check_pci_errors)"
echo "== ras"
echo "daemon=[$(cat /sys/kernel/debug/ras/daemon_active)]"
ls /sys/kernel/debug/ras
echo "== params"
cat /sys/module/edac_core/parameters/edac_mc_poll_msec
echo 999 > /sys/module/edac_core/parameters/edac_mc_poll_msec
echo "rc=$?"
echo 2000 > /sys/module/edac_core/parameters/edac_mc_poll_msec
echo "rc=$?"
cat /sys/module/edac_core/parameters/edac_mc_poll_msec
cat /sys/module/mpc85xx_edac_mod/parameters/edac_op_state
echo "== nvmem"
ls -1 /sys/bus/nvmem
echo "== end"
reboot -f
