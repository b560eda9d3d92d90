#!/bin/sh
# env_dump.sh: writes the environment this process was given, as the
# kernel holds it (NUL-separated), so nothing the shell adds shows.
cat /proc/$$/environ
