#!/bin/sh
# hog.sh BYTES: holds about BYTES of memory in the shell itself, says
# "ready" and waits.
x=$(head -c "$1" /dev/zero | tr '\0' x)
echo ready
sleep 600
echo "${#x}"
