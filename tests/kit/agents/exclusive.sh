#!/bin/sh
# exclusive.sh DIR: notes in DIR/order when its turn starts and ends, and
# in DIR/overlap when another turn held DIR/lock at the same moment; holds
# its turn until DIR/go exists. Answers with the id of the message it ran.
cat >/dev/null
d="$1"
mkdir "$d/lock" 2>/dev/null || echo "$TRUVEL_MSG_ID" >>"$d/overlap"
echo "start $TRUVEL_MSG_ID" >>"$d/order"
while [ ! -e "$d/go" ]; do sleep 0.05; done
echo "end $TRUVEL_MSG_ID" >>"$d/order"
rmdir "$d/lock" 2>/dev/null
printf '{"kind":"done","text":"answer to %s"}\n' "$TRUVEL_MSG_ID"
