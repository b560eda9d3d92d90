#!/bin/sh
# manpage.sh PROGRAM NAME VERSION OUT: the program's manual page (section
# 1, gzipped) made from its usage text, what `PROGRAM --help` prints: the
# first line ("name: what it is") gives the name line, the "Usage:" block
# the synopsis, a paragraph beginning "Exit status" its own section, and
# the other paragraphs the description.
set -eu
prog=$1 name=$2 version=$3 out=$4
tmp=$out.tmp
"$prog" --help | awk -v name="$name" -v version="$version" '
function esc(s) {
  gsub(/\\/, "\\\\e", s)
  gsub(/-/, "\\\\-", s)
  if (s ~ /^[.'"'"']/) s = "\\&" s
  return s
}
NR == 1 {
  i = index($0, ": ")
  what = i ? substr($0, i + 2) : $0
  sub(/\.$/, "", what)
  upper = toupper(name)
  printf ".TH %s 1 \"\" \"%s %s\" \"User Commands\"\n", upper, name, version
  printf ".SH NAME\n%s \\- %s\n", esc(name), esc(what)
  state = "text"
  next
}
state == "usage" {
  if ($0 == "") { usage = usage ".fi\n"; state = "text"; para = 0; next }
  line = $0
  sub(/^  /, "", line)
  usage = usage esc(line) "\n"
  next
}
$0 == "Usage:" { state = "usage"; usage = ".nf\n"; next }
$0 == "" { para = 0; next }
/^Exit status/ { exits = exits (exits == "" ? "" : ".PP\n") esc($0) "\n"; in_exit = 1; para = 1; next }
{
  if (para && in_exit) { exits = exits esc($0) "\n"; next }
  in_exit = 0
  if (!para && desc != "") desc = desc ".PP\n"
  desc = desc esc($0) "\n"
  para = 1
}
END {
  if (state == "usage") usage = usage ".fi\n"
  if (usage != "") printf ".SH SYNOPSIS\n%s", usage
  if (desc != "") printf ".SH DESCRIPTION\n%s", desc
  if (exits != "") printf ".SH EXIT STATUS\n%s", exits
}' > "$tmp"
gzip -9n -c "$tmp" > "$out"
rm -f "$tmp"
