#!/bin/sh
# hang_once.sh FILE MSG_ID: answers with the id of the message it was handed,
# except the first time it is handed message MSG_ID: then it creates FILE and
# hangs until it is killed.
cat >/dev/null
if [ "$TRUVEL_MSG_ID" = "$2" ] && [ ! -e "$1" ]; then
  : >"$1"
  exec sleep 600
fi
printf '{"kind":"done","text":"answer to %s"}\n' "$TRUVEL_MSG_ID"
