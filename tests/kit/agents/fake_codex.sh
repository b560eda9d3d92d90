#!/bin/sh
# fake_codex.sh: stands in for the codex agent in exec mode. Each run is
# recorded, or played back, as scripted_run.sh says. Otherwise a run with
# "resume --json ID -" of an ID this fake never gave out fails as the agent
# does when it no longer knows the conversation, and every other run prints
# an event stream (with events and keys beyond those a driver reads) whose
# answer is "answer N" under its thread id (the resumed one, or "thread-N"
# for a new conversation).
. "$(dirname "$0")/scripted_run.sh"
. "$(dirname "$0")/conversation.sh"
tid=
resume=
prev=
for a in "$@"; do
  [ "$a" = resume ] && resume=1
  [ -n "$resume" ] && [ "$prev" = --json ] && tid=$a
  prev=$a
done
conversation "$resume" "$tid" threads thread \
  "Error: thread/resume: no rollout found for thread id $tid"
printf '{"type":"thread.started","thread_id":"%s"}\n' "$id"
echo '{"type":"turn.started"}'
echo '{"type":"item.started","item":{"id":"item_0","type":"command_execution","command":"ls","status":"in_progress"}}'
echo '{"type":"item.completed","item":{"id":"item_0","type":"command_execution","command":"ls","aggregated_output":"a\nb\n","exit_code":0,"status":"completed"}}'
echo '{"type":"item.completed","item":{"id":"item_1","type":"reasoning","text":"**Thinking**"}}'
printf '{"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"answer %s"}}\n' "$n"
echo '{"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"output_tokens":5}}'
