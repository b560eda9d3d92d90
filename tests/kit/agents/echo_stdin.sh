#!/bin/sh
# echo_stdin.sh: copies standard input to standard output.
exec cat
