#!/bin/sh
# hold_stdout.sh: leaves a sleep in its group that keeps standard output
# open, prints that sleep's pid and exits at once.
sleep 600 &
echo $!
