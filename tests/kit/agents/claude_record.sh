#!/bin/sh
# claude_record.sh ... FOLDER: a stand-in for the claude agent. Its standard
# input (the prompt) is kept in FOLDER/<message id>; it answers with claude's
# JSON result, "answer to <message id>", and gives no session id.
for a; do dir=$a; done
cat >"$dir/$TRUVEL_MSG_ID"
printf '{"type":"result","subtype":"success","is_error":false,"result":"answer to %s"}\n' "$TRUVEL_MSG_ID"
