#!/bin/sh
# fake_systemctl.sh: stands in for systemctl. Appends its arguments, as one
# line, to $FAKE_SYSTEMCTL_DIR/calls. A verb listed (one a line) in
# $FAKE_SYSTEMCTL_DIR/fail fails as systemctl does without a user manager.
# "status" reports the unit as systemctl does: loaded and inactive when its
# file is in the user's systemd folder (active, status 0, when
# $FAKE_SYSTEMCTL_DIR/active exists), else not found.
d=${FAKE_SYSTEMCTL_DIR:?FAKE_SYSTEMCTL_DIR is not set}
echo "$*" >> "$d/calls"
[ "$1" = --user ] && shift
verb=$1
if grep -qxF -- "$verb" "$d/fail" 2>/dev/null; then
  echo "Failed to connect to bus: No medium found" >&2
  exit 1
fi
if [ "$verb" = status ]; then
  f=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$2
  if [ -e "$f" ] && [ -e "$d/active" ]; then
    printf '%s - truvel-runtime: headless seat supervisor\n     Loaded: loaded (%s; enabled)\n     Active: active (running)\n' "$2" "$f"
    exit 0
  fi
  if [ -e "$f" ]; then
    printf '%s - truvel-runtime: headless seat supervisor\n     Loaded: loaded (%s; enabled)\n     Active: inactive (dead)\n' "$2" "$f"
    exit 3
  fi
  echo "Unit $2 could not be found." >&2
  exit 4
fi
exit 0
