#!/bin/sh
# Process 1: busybox's inotifyd and flock on a tmpfs at /tmp. Each section
# starts with "== NAME"; the test image restarts at the end. Each inotifyd
# ends by itself once every file it watches is gone.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmp /tmp
# Background commands read /dev/null.
mknod /dev/null c 1 3
cat /proc/self/mountinfo

# watching PID N: until process PID has N inotify watches (its fdinfo
# "inotify wd:" lines).
watching() {
    while :; do
        n=0
        # A descriptor may close between the listing and the read.
        for f in /proc/$1/fdinfo/*; do
            { while read -r key rest; do
                [ "$key" = inotify ] && n=$((n + 1))
            done < "$f"; } 2> /dev/null
        done
        [ $n -ge $2 ] && return
        sleep 1
    done
}
# held FILE: until FILE exists (a background holder made it).
held() {
    until [ -e "$1" ]; do sleep 1; done
}

echo "== inotifyd"
mkdir /tmp/w
touch /tmp/g
inotifyd - /tmp/w:ncwd /tmp/g:Dx > /tmp/events.log &
watcher=$!
watching $watcher 2
echo one > /tmp/w/f
rm /tmp/w/f
rm /tmp/g
rm -r /tmp/w
wait $watcher
echo "rc=$?"
cat /tmp/events.log

echo "== inotifyd agent"
mkdir /tmp/w
inotifyd /bbtest/agent.sh /tmp/w:n &
watcher=$!
watching $watcher 1
touch /tmp/w/h
rm -r /tmp/w
wait $watcher
echo "rc=$?"
cat /tmp/agent.log

echo "== inotifyd exits"
mkdir /tmp/v
inotifyd - /tmp/v:D &
watcher=$!
watching $watcher 1
rm -r /tmp/v
wait $watcher
echo "rc=$?"

echo "== flock"
touch /tmp/lk
ls -i /tmp/lk
# The holders keep their lock until the script removes /tmp/held.
flock /tmp/lk -c 'echo holder-in; touch /tmp/held; while [ -e /tmp/held ]; do sleep 1; done; echo holder-out' &
echo "holder=$!"
held /tmp/held
flock -n /tmp/lk -c 'echo not-run'
echo "nb rc=$?"
cat /proc/locks
rm /tmp/held
flock /tmp/lk -c 'echo waiter-in'
echo "rc=$?"
wait

echo "== flock shared"
flock -s /tmp/lk -c 'touch /tmp/held; while [ -e /tmp/held ]; do sleep 1; done' &
held /tmp/held
flock -s -n /tmp/lk -c 'echo second-shared'
echo "sh rc=$?"
flock -x -n /tmp/lk -c 'echo not-run'
echo "ex rc=$?"
rm /tmp/held
wait
# A holder that has been waited for holds nothing.
flock -x -n /tmp/lk -c 'echo free-after-wait'
echo "after wait rc=$?"

echo "== flock fd"
exec 8> /tmp/lk2
flock 8
echo "rc=$?"
cat /proc/locks
flock -u 8
echo "rc=$?"
cat /proc/locks
exec 8>&-
echo "== end"
reboot -f
