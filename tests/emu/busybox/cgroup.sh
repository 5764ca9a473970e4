#!/bin/sh
# Process 1: busybox's mount, mkdir, rmdir, echo and cat on cgroup2 at
# /sys/fs/cgroup and on a named v1 hierarchy whose release agent is
# cgagent.sh. Each section starts with "== NAME"; the test image restarts
# at the end.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmp /tmp
echo "== cgroup2"
mount -t cgroup2 none /sys/fs/cgroup
echo "mount rc=$?"
cat /sys/fs/cgroup/cgroup.controllers
mkdir /sys/fs/cgroup/sh
echo "+pids" > /sys/fs/cgroup/cgroup.subtree_control
echo 5 > /sys/fs/cgroup/sh/pids.max
echo $$ > /sys/fs/cgroup/sh/cgroup.procs
cat /proc/self/cgroup
echo "max=$(cat /sys/fs/cgroup/sh/pids.max)"
echo $$ > /sys/fs/cgroup/cgroup.procs
rmdir /sys/fs/cgroup/sh
echo "rmdir rc=$?"
echo "== v1"
mkdir /tmp/v1
mount -t cgroup -o none,name=sh none /tmp/v1
echo "mount rc=$?"
mkdir /tmp/v1/g
echo $$ > /tmp/v1/g/tasks
echo "self=$$"
cat /tmp/v1/g/tasks
cat /proc/self/cgroup
cat /tmp/v1/cgroup.sane_behavior
echo /bbtest/cgagent.sh > /tmp/v1/release_agent
echo 1 > /tmp/v1/g/notify_on_release
echo $$ > /tmp/v1/cgroup.procs
n=0
while [ ! -s /tmp/agent.log ] && [ $n -lt 20 ]; do
    sleep 1
    n=$((n + 1))
done
echo "agent: $(cat /tmp/agent.log)"
rmdir /tmp/v1/g
echo "rmdir rc=$?"
umount /tmp/v1
echo "umount rc=$?"
cat /proc/cgroups
[ -x /bbtest/memcg.sh ] && /bbtest/memcg.sh
echo "== end"
reboot -f
