#!/bin/sh
# exit_with.sh CODE [STDOUT] [STDERR]: prints STDOUT as it is and STDERR
# with a line feed, then exits with CODE. Reads no input.
code=$1
[ -n "$2" ] && printf '%s' "$2"
[ -n "$3" ] && printf '%s\n' "$3" >&2
exit "$code"
