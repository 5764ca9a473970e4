#!/bin/sh
# inotifyd's agent: one line per event it is run for.
echo "agent: $1 $2 $3" >> /tmp/agent.log
