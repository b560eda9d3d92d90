#!/bin/sh
# cpu_limit.sh: prints the CPU-seconds limit it runs under.
ulimit -t
