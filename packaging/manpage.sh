#!/bin/sh
# manpage.sh PAGE VERSION OUT: the manual page PAGE (roff, from
# packaging/man) with @VERSION@ filled in, gzipped to OUT.
set -eu
page=$1 version=$2 out=$3
mkdir -p "$(dirname "$out")"
sed "s/@VERSION@/$version/g" "$page" | gzip -9n -c > "$out.tmp"
mv "$out.tmp" "$out"
