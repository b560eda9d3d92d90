#!/bin/sh
# build_info.cmake in a scratch checkout: the header names the commit at
# each run, and is left untouched (date and all) while the commit stays.
set -eu
cmake=$1 here=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
git -C "$dir" init -q
git -C "$dir" -c user.name=t -c user.email=t@t commit -q --allow-empty -m one
gen() {
  "$cmake" -DSRC="$dir" -DOUT="$dir/build_info.h" -DIN="$here/build_info.h.in" \
    -DVERSION=v9 -DOS=linux -DARCH=amd64 -P "$here/build_info.cmake"
}
fail() { echo "FAIL: $*"; cat "$dir/build_info.h"; exit 1; }
gen
first=$(git -C "$dir" rev-parse HEAD)
grep -q "\"$first\"" "$dir/build_info.h" || fail "first commit not named"
# A date of long ago stays only if the header is not written again.
sed -i 's/"[0-9-]*T[0-9:]*Z"/"2000-01-01T00:00:00Z"/' "$dir/build_info.h"
gen
grep -q '"2000-01-01T00:00:00Z"' "$dir/build_info.h" ||
  fail "rewritten with no new commit"
git -C "$dir" -c user.name=t -c user.email=t@t commit -q --allow-empty -m two
gen
second=$(git -C "$dir" rev-parse HEAD)
grep -q "\"$second\"" "$dir/build_info.h" || fail "new commit not named"
grep -q '"2000-01-01T00:00:00Z"' "$dir/build_info.h" && fail "old date kept"
echo ok
