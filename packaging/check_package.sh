#!/bin/sh
# check_package.sh BUILD_DIR: makes the Debian package of a built tree,
# lists it, unpacks it with dpkg -x into a scratch root and checks what it
# holds: both programs (which must run from there), both user units naming
# the installed programs, the manual pages, the copyright and changelog,
# and the dependencies on the
# Debian packages of the runtime libraries.
set -eu
build=$(cd "$1" && pwd)
fail() {
  echo "package check: $*" >&2
  exit 1
}
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || {
  cat "$build/cpack.log" >&2
  fail "cpack failed"
}
deb=$(ls "$build"/package/truvel-runtime_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
for f in usr/bin/truvel-runtime usr/bin/truvel \
  usr/lib/systemd/user/truvel-runtime.service usr/lib/systemd/user/truvel.service \
  usr/share/man/man1/truvel-runtime.1.gz usr/share/man/man1/truvel.1.gz \
  usr/share/man/man5/truvel-seat.5.gz \
  usr/share/doc/truvel-runtime/copyright usr/share/doc/truvel-runtime/changelog.gz; do
  [ -f "$root/$f" ] || fail "$f is not in the package"
done
grep -qx 'ExecStart=/usr/bin/truvel-runtime run' "$root/usr/lib/systemd/user/truvel-runtime.service" ||
  fail "the runtime's unit does not start /usr/bin/truvel-runtime"
grep -qx 'After=truvel.service' "$root/usr/lib/systemd/user/truvel-runtime.service" ||
  fail "the runtime's unit does not start after the daemon's"
grep -qx 'ExecStart=/usr/bin/truvel daemon' "$root/usr/lib/systemd/user/truvel.service" ||
  fail "the daemon's unit does not start /usr/bin/truvel"
for p in truvel-runtime truvel; do
  gzip -dc "$root/usr/share/man/man1/$p.1.gz" | grep -q '^\.SH SYNOPSIS' ||
    fail "the manual page of $p has no synopsis"
done
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libc6 libstdc++6 libyaml-0-2 libre2-9 libfmt9 libssl3 libsqlite3-0; do
  case ", $depends," in
  *", $lib "* | *", $lib,"*) ;;
  *) fail "Depends lacks $lib: $depends" ;;
  esac
done

"$root/usr/bin/truvel-runtime" version | grep -q '^truvel-runtime v' ||
  fail "truvel-runtime version did not run from the package"
"$root/usr/bin/truvel" version | grep -q '^truvel v' ||
  fail "truvel version did not run from the package"
echo "package check: $(basename "$deb") ok"
