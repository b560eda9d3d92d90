#!/bin/sh
# An exec worker: the message arrives on standard input as one JSON object
# (its prompt under "text"); the answer is whatever goes to standard output.
# Plain text is fine; this one answers with a JSON object to show the form.
set -eu
input=$(cat)
# The prompt, without a JSON parser: the value of the first "text" key.
text=$(printf '%s' "$input" | sed -n 's/.*"text"[[:space:]]*:[[:space:]]*"\(\([^"\\]\|\\.\)*\)".*/\1/p' | head -n 1)
[ -n "$text" ] || text=$input
printf '{"kind":"done","text":"echo from %s: %s"}\n' "${TRUVEL_SESSION_SEAT:-seat}" "$text"
