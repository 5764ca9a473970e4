#!/bin/sh
# The release agent of cgroup.sh: records the emptied group's path.
echo "$1" >> /tmp/agent.log
