#!/bin/sh
# Runs the musl-linked IPC programs; one summary line.
pass=0
fail=0
for p in ipc_msg ipc_sem ipc_shm ipc_semopen ipc_mq; do
    echo "ipc-musl: $p"
    if /usr/bin/$p; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "ipc-musl: FAIL $p"; fi
done
echo "ipc-musl: $pass passed, $fail failed"
