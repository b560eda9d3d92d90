#!/bin/sh
# kill_self.sh: dies by SIGKILL.
kill -KILL $$
