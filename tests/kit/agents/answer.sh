#!/bin/sh
# answer.sh [SECONDS]: reads the message, waits SECONDS when given, then
# answers with the id of the message it was handed.
cat >/dev/null
[ -n "${1:-}" ] && sleep "$1"
printf '{"kind":"done","text":"answer to %s"}\n' "$TRUVEL_MSG_ID"
