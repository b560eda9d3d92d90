#!/bin/sh
# flood.sh BYTES [err] [CODE]: writes BYTES x's to standard output (or
# standard error with "err"), then exits with CODE (0 by default).
[ "$2" = err ] && exec 1>&2
head -c "$1" /dev/zero | tr '\0' x
exit "${3:-0}"
