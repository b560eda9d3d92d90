#!/bin/sh
# fake_claude.sh: stands in for the claude agent in print mode. Each run is
# recorded, or played back, as scripted_run.sh says. Otherwise a run with
# "--resume ID" of an ID this fake never gave out fails as the agent does
# when it no longer knows the conversation, and every other run prints a
# JSON result "answer N" under its session id (the resumed one, or
# "session-N" for a new conversation).
. "$(dirname "$0")/scripted_run.sh"
. "$(dirname "$0")/conversation.sh"
sid=
prev=
for a in "$@"; do
  [ "$prev" = --resume ] && sid=$a
  prev=$a
done
conversation "$sid" "$sid" sessions session \
  "No conversation found with session ID: $sid"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":12,"num_turns":1,"result":"answer %s","session_id":"%s","total_cost_usd":0.001,"usage":{"input_tokens":3}}\n' "$n" "$id"
