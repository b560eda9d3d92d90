#!/bin/sh
# fork_child.sh: leaves a long sleep in its process group, prints its pid
# and exits at once. The child holds none of our pipes.
sleep 600 </dev/null >/dev/null 2>&1 &
echo $!
