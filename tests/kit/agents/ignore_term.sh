#!/bin/sh
# ignore_term.sh: ignores SIGTERM, says "ready" and waits forever.
trap '' TERM
echo ready
while :; do sleep 1; done
