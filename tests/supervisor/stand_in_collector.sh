#!/bin/sh
# A stand-in for the collector executable in the tests (the real one is not
# part of this system). It is started as "<this script> --config <path>" with
# the collector's variables, and keeps a record of every start in the folder
# $SKW_STANDIN_DIR:
#   <id>.<pid>.start   its arguments ("arg ..." lines), the open descriptors
#                      with their targets ("fd N -> target"; the shell's own
#                      descriptor of this script among them) and its signal
#                      state ("SigBlk: ..." and "SigIgn: ..." lines); written
#                      last, so that the other files are complete once it exists
#   <id>.<pid>.env     its environment
#   <id>.<pid>.config  a copy of the configuration file it was given
#   <id>.<pid>.child   (fork-child) the id of its background child
#   <id>.<pid>.term    the marker it leaves when it ends on SIGTERM
# where <id> is $SKERRYWICK_COLLECTOR_ID. What it does comes from the first
# word of <id>.mode, read at every start (default "run"):
#   run          runs until SIGTERM, then leaves the marker and exits 0
#   exit0, exit1 exits at once with that status
#   ignore-term  ignores SIGTERM; only SIGKILL ends it
#   fork-child   starts a background child that ignores SIGTERM, then runs
set -u
dir=${SKW_STANDIN_DIR:?SKW_STANDIN_DIR is not set}
id=${SKERRYWICK_COLLECTOR_ID:-none}
rec="$dir/$id.$$"

mode=run
if [ -f "$dir/$id.mode" ]; then read -r mode _ < "$dir/$id.mode" || true; fi
# The reaction to SIGTERM is in place before the start record exists.
case "$mode" in
  ignore-term) trap '' TERM ;;
  *) trap 'echo "$$" > "$rec.term"; exit 0' TERM ;;
esac

# The descriptors open now: the glob is read before the loop runs, so the
# folder it read is closed again and fails the link test.
fds=
if [ -d "/proc/$$/fd" ]; then
  for f in /proc/$$/fd/*; do
    if [ -h "$f" ]; then fds="$fds ${f##*/}"; fi
  done
fi
targets=
for fd in $fds; do targets="${targets}fd $fd -> $(readlink "/proc/$$/fd/$fd")
"; done
{
  for a in "$@"; do printf 'arg %s\n' "$a"; done
  printf '%s' "$targets"
  if [ -r "/proc/$$/status" ]; then grep -E '^Sig(Blk|Ign):' "/proc/$$/status"; fi
} > "$rec.tmp"
env > "$rec.env"
config=
while [ $# -gt 0 ]; do
  if [ "$1" = "--config" ] && [ $# -gt 1 ]; then config=$2; fi
  shift
done
if [ -n "$config" ] && [ -f "$config" ]; then cp "$config" "$rec.config"; fi
mv "$rec.tmp" "$rec.start"

case "$mode" in
  exit0) exit 0 ;;
  exit1) exit 1 ;;
  ignore-term)
    while :; do sleep 1; done
    ;;
  fork-child)
    sh -c 'trap "" TERM; echo $$ > "$1"; exec sleep 1000' sh "$rec.child" &
    ;;
esac

while :; do
  sleep 1 &
  wait $!
done
