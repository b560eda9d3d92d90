#!/bin/sh
# pwd.sh: prints its working folder.
pwd
