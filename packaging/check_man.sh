#!/bin/sh
# check_man.sh DIR: every manual page of DIR rendered by man(1) at 80
# columns, as a reader sees it: no warning from the formatter, no line
# wider than the page. Exits 77 (skipped) when man is not installed.
set -eu
command -v man >/dev/null 2>&1 || { echo "man is not installed"; exit 77; }
status=0
for page in "$1"/*.[1-9]; do
  out=$(mktemp)
  warnings=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$page" 2>&1 >"$out") || {
    echo "$page: man failed: $warnings"
    status=1
  }
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"
    status=1
  fi
  wide=$(awk 'length > 80' "$out")
  if [ -n "$wide" ]; then
    echo "$page: lines wider than 80 columns:"
    echo "$wide"
    status=1
  fi
  grep -q . "$out" || { echo "$page: renders empty"; status=1; }
  rm -f "$out"
done
exit "$status"
