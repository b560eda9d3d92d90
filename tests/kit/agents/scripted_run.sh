# scripted_run.sh: sourced by the fake agents, with their arguments.
# Records this run in $FAKE_AGENT_DIR as run.N.args (the arguments, each
# followed by a NUL), run.N.env (the environment as the kernel holds it)
# and run.N.stdin, N counting the runs from 1 (runs are one at a time).
# When the folder holds N.out, N.err or N.code, the run plays them back
# (standard output, standard error, exit status, 0 when absent) and ends
# there; with N.hang it then creates N.hung and keeps its group and its
# standard output alive until it is killed. Otherwise the fake goes on as
# its agent.
d=${FAKE_AGENT_DIR:?FAKE_AGENT_DIR is not set}
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count"
printf '%s\0' "$@" > "$d/run.$n.args"
cat /proc/$$/environ > "$d/run.$n.env"
cat > "$d/run.$n.stdin"
if [ -e "$d/$n.out" ] || [ -e "$d/$n.err" ] || [ -e "$d/$n.code" ] || [ -e "$d/$n.hang" ]; then
  [ -e "$d/$n.out" ] && cat "$d/$n.out"
  [ -e "$d/$n.err" ] && cat "$d/$n.err" >&2
  [ -e "$d/$n.hang" ] && { : > "$d/$n.hung"; exec sleep 600; }
  exit "$(cat "$d/$n.code" 2>/dev/null || echo 0)"
fi
