# conversation.sh: sourced by the fake agents after scripted_run.sh, for the
# conversations they keep in $d/FILE, one id a line.
# conversation RESUMING ID FILE PREFIX LOST: when RESUMING is not empty, a
# resume of ID, which fails as the agent does (LOST on standard error, exit
# status 1) unless this fake gave ID out; otherwise a new conversation,
# PREFIX-N, given out. Sets $id to the conversation's id.
conversation() {
  if [ -n "$1" ]; then
    if ! grep -qxF -- "$2" "$d/$3" 2>/dev/null; then
      echo "$5" >&2
      exit 1
    fi
    id=$2
  else
    id=$4-$n
    echo "$id" >> "$d/$3"
  fi
}
