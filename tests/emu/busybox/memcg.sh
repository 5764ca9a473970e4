#!/bin/sh
# Run by cgroup.sh, with cgroup2 on /sys/fs/cgroup: memory groups on the
# test disks as a user drives them. ktd0 is a blank 32 MB disk that ends
# each request about 1 ms per 4 KiB (4 MB/s), ktd1 an 8 MB pattern.
# Sections: isolation (a group at its limit reclaims only its own pages),
# protection (memory.low and memory.min), dirty (a group's dd throttled by
# its own dirty limit, then the same copy outside groups; the slices
# compare; a failing slice fails conv=fsync), foreign (a group dirtying
# another group's inode flushes that group's context). Each prints the
# figures the test checks as "name value" lines.
cg=/sys/fs/cgroup
mount -t debugfs debugfs /sys/kernel/debug
for d in ktd0 ktd1; do
    IFS=: read maj min < /sys/block/$d/dev
    mknod /dev/$d b "$maj" "$min"
done
[ -e /dev/zero ] || mknod /dev/zero c 1 5
# Held open throughout: a disk's last close writes and drops its cache.
exec 7< /dev/ktd0 8< /dev/ktd1

stat_of() { # GROUP ITEM: a memory.stat value
    while read k v; do
        if [ "$k" = "$2" ]; then
            echo "$v"
            return
        fi
    done < $cg/$1/memory.stat
}
event_of() { # GROUP EVENT: a memory.events counter
    while read k v; do
        if [ "$k" = "$2" ]; then
            echo "$v"
            return
        fi
    done < $cg/$1/memory.events
}
run_in() { # GROUP COMMAND...: the command as a process of the group
    g=$1
    shift
    sh -c "echo \$\$ > $cg/$g/cgroup.procs && exec $*"
}
# Drops every clean cached page, so that a disk's pages are charged to
# whoever reads or writes them next.
drop_cache() {
    sync
    echo 1 > /proc/sys/vm/drop_caches
}
disk_writes() { # DISK: write requests completed
    read r1 r2 r3 r4 w rest < /sys/block/$1/stat
    echo "$w"
}

echo "+memory +io" > $cg/cgroup.subtree_control
mkdir $cg/g
echo "+memory +io" > $cg/g/cgroup.subtree_control
mkdir $cg/g/A $cg/g/B

echo "== memcg isolation"
echo 16M > $cg/g/A/memory.max
run_in g/B cat /dev/ktd1 > /dev/null
echo "b_file_before $(stat_of g/B file)"
echo "b_pgscan_before $(stat_of g/B pgscan)"
echo "b_pgsteal_before $(stat_of g/B pgsteal)"
run_in g/A dd if=/dev/ktd0 of=/dev/null bs=64k
echo "a_rc $?"
echo "b_file_after $(stat_of g/B file)"
echo "b_pgscan_after $(stat_of g/B pgscan)"
echo "b_pgsteal_after $(stat_of g/B pgsteal)"
echo "a_max_events $(event_of g/A max)"
echo "a_pgsteal $(stat_of g/A pgsteal)"
echo "a_current $(cat $cg/g/A/memory.current)"

echo "== memcg protection"
# B's cache is still there from its one read: inactive, as a second read
# would not leave it.
echo max > $cg/g/A/memory.max
echo 24M > $cg/g/memory.max
echo 10M > $cg/g/B/memory.low
run_in g/A dd if=/dev/ktd0 of=/dev/null bs=64k
echo "low10_b_file $(stat_of g/B file)"
echo "low10_b_low $(event_of g/B low)"
echo "low10_g_current $(cat $cg/g/memory.current)"
echo 4M > $cg/g/B/memory.low
for i in 1 2 3 4; do
    run_in g/A dd if=/dev/ktd0 of=/dev/null bs=64k
    echo "low4_b_file $(stat_of g/B file)"
    echo "low4_b_pgscan $(stat_of g/B pgscan)"
done
echo "low4_b_low $(event_of g/B low)"
# A holds nothing but anonymous memory (there is no swap), and takes more
# than /g has left: only B's cache can give.
echo 64K > $cg/g/A/memory.max
echo max > $cg/g/A/memory.max
echo 10M > $cg/g/B/memory.low
run_in g/B cat /dev/ktd1 > /dev/null
echo "anon_b_file_before $(stat_of g/B file)"
run_in g/A dd if=/dev/zero of=/dev/null bs=20M count=1
echo "anon_rc $?"
echo "anon_b_file_after $(stat_of g/B file)"
echo "anon_b_low $(event_of g/B low)"
# Within its min B is never taken: A's charge ends in the group's killer.
echo 64K > $cg/g/A/memory.max
echo max > $cg/g/A/memory.max
echo 0 > $cg/g/B/memory.low
echo 10M > $cg/g/B/memory.min
run_in g/B cat /dev/ktd1 > /dev/null
echo "min_b_file_before $(stat_of g/B file)"
run_in g/A dd if=/dev/zero of=/dev/null bs=20M count=1
echo "min_rc $?"
echo "min_b_file_after $(stat_of g/B file)"
echo "min_g_oom_kill $(event_of g oom_kill)"
echo 0 > $cg/g/B/memory.min

echo "== memcg dirty"
drop_cache
mkdir $cg/d
echo 16M > $cg/d/memory.max
# Samples while the copy runs: the group's dirty and writeback pages
# against 20% of its file pages and the room below its limit (a bound of
# the group's dirty threshold), plus 1 MB.
sample_group() {
    worst=0
    over=0
    n=0
    while kill -0 $1 2> /dev/null; do
        f=0 dt=0 wb=0
        while read k v; do
            case $k in
            file) f=$v ;;
            file_dirty) dt=$v ;;
            file_writeback) wb=$v ;;
            esac
        done < $cg/d/memory.stat
        cur=$(cat $cg/d/memory.current)
        room=$((16777216 - cur))
        [ $room -lt 0 ] && room=0
        bound=$(((f + room) / 5 + 1048576))
        [ $((dt + wb)) -gt $worst ] && worst=$((dt + wb))
        [ $((dt + wb)) -gt $bound ] && over=$((over + 1)) && echo "over dirty=$dt writeback=$wb file=$f current=$cur"
        n=$((n + 1))
    done
    echo "group_samples $n"
    echo "group_over $over"
    echo "group_worst $worst"
}
for i in 0 1 2 3; do
    run_in d dd if=/dev/ktd1 of=/dev/ktd0 bs=1M seek=$((i * 8)) count=8 &
    pid=$!
    sample_group $pid
    wait $pid
    echo "group_copy_rc $?"
done
sync
drop_cache
# The same copy from the root group: only the global limits apply.
dd if=/dev/ktd1 of=/dev/ktd0 bs=1M count=8 &
pid=$!
worst=0
while kill -0 $pid 2> /dev/null; do
    dt=0 wb=0
    while read k v u; do
        case $k in
        Dirty:) dt=$v ;;
        Writeback:) wb=$v ;;
        esac
    done < /proc/meminfo
    [ $((dt + wb)) -gt $worst ] && worst=$((dt + wb))
done
wait $pid
echo "root_copy_rc $?"
echo "root_worst_kb $worst"
sync
drop_cache
for i in 0 1 2 3; do
    dd if=/dev/ktd0 bs=1M skip=$((i * 8)) count=8 2> /dev/null | cmp - /dev/ktd1
    echo "slice_${i}_cmp $?"
done
# Writes to slice 1 fail: conv=fsync reports it, the other slices hold.
echo "16384 32768" > /sys/kernel/debug/ktd/ktd0/fail
run_in d dd if=/dev/ktd1 of=/dev/ktd0 bs=1M seek=8 count=8 conv=fsync
echo "failing_copy_rc $?"
echo "0 0" > /sys/kernel/debug/ktd/ktd0/fail
drop_cache
for i in 0 2 3; do
    dd if=/dev/ktd0 bs=1M skip=$((i * 8)) count=8 2> /dev/null | cmp - /dev/ktd1
    echo "after_fail_slice_${i}_cmp $?"
done

echo "== memcg foreign"
# No periodic writeback: only a flush writes what B left dirty.
echo 0 > /proc/sys/vm/dirty_writeback_centisecs
drop_cache
mkdir $cg/fa $cg/fb
echo 16M > $cg/fa/memory.max
# Dirtying the disk's clean inode starts one flusher run at once, and that
# run writes what B has dirtied by the time it runs: how much depends on
# when it gets the processor. B writes again until most of its 2 MB stays
# dirty; its context's own recent writes then hold its background share.
n=0
while :; do
    run_in fb dd if=/dev/zero of=/dev/ktd1 bs=1M count=2 2> /dev/null
    n=$((n + 1))
    if [ "$(stat_of fb file_dirty)" -ge 1048576 ] || [ $n -ge 8 ]; then
        break
    fi
done
echo "b_tries $n"
run_in fb sleep 60 &
b=$!
echo "b_dirty $(stat_of fb file_dirty)"
echo "writes_before $(disk_writes ktd1)"
run_in fa dd if=/dev/zero of=/dev/ktd1 bs=1M seek=2 count=6
echo "a_rc $?"
echo "writes_after $(disk_writes ktd1)"
kill -0 $b && echo "b_still_asleep 1"
kill $b
wait $b
echo 500 > /proc/sys/vm/dirty_writeback_centisecs
