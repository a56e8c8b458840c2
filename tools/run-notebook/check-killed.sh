#!/usr/bin/env bash
# Ends qv-notebook in the middle of a long scenario, once with SIGTERM and once with SIGINT, and checks that
# it exits with 128 plus the signal's number and leaves no machine folder behind.
#   check-killed.sh <qv-notebook>
set -euo pipefail
notebook=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'wait 86400000  # a machine day\n' > "$work/day.txt"

for signal in TERM INT; do
  machines="$work/machines-$signal"
  mkdir "$machines"
  TMPDIR="$machines" "$notebook" "$work/day.txt" > "$work/out-$signal" 2>&1 &
  pid=$!
  # Until its machine folder exists and LumoController has started (its log folder is made at start).
  for _ in $(seq 1 400); do
    if compgen -G "$machines/qv-sim-*/*" > /dev/null; then break; fi
    sleep 0.05
  done
  sleep 0.5
  if ! compgen -G "$machines/qv-sim-*" > /dev/null; then
    echo "qv-notebook made no machine folder in $machines"; cat "$work/out-$signal"; exit 1
  fi
  kill -s "$signal" "$pid"
  status=0
  wait "$pid" || status=$?
  expected=$((128 + $(kill -l "$signal")))
  if [ "$status" -ne "$expected" ]; then
    echo "SIG$signal: exit status $status, expected $expected"; cat "$work/out-$signal"; exit 1
  fi
  if [ -n "$(ls -A "$machines")" ]; then
    echo "SIG$signal: the machine folder is left behind:"; ls -la "$machines"; exit 1
  fi
  echo "SIG$signal: exit status $status, no machine folder left"
done
