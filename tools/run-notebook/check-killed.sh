#!/usr/bin/env bash
# Ends qv-notebook in the middle of a long scenario, once each with SIGTERM, SIGINT and SIGHUP (its terminal
# closed), and checks that it exits with 128 plus the signal's number and leaves no machine folder behind;
# then ends one with SIGKILL, which leaves its folder, and checks that the next run removes it. Each run
# must have told the step it plays before it is ended.
#   check-killed.sh <qv-notebook>
set -euo pipefail
notebook=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'wait 86400000  # a machine day\n' > "$work/day.txt"

# Starts a run of the day's scenario with its temporary folder in $machines and waits until its own machine
# folder (named with its process id: a killed run's may be there too) exists and LumoController has started
# (its log folder is made at start); sets pid.
start_run() {
  local machines=$1 out=$2
  TMPDIR="$machines" "$notebook" "$work/day.txt" > "$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 400); do
    if compgen -G "$machines/qv-sim-$pid-*/*" > /dev/null; then break; fi
    sleep 0.05
  done
  sleep 0.5
  if ! compgen -G "$machines/qv-sim-$pid-*" > /dev/null; then
    echo "qv-notebook made no machine folder in $machines"; cat "$out"; exit 1
  fi
  # The step being played is told at once, long before the timeline.
  for _ in $(seq 1 400); do
    if grep -q '^qv-notebook: step 1 of 1: wait 86400000$' "$out"; then return; fi
    sleep 0.05
  done
  echo "qv-notebook did not tell the step it plays"; cat "$out"; exit 1
}

for signal in TERM INT HUP; do
  machines="$work/machines-$signal"
  mkdir "$machines"
  start_run "$machines" "$work/out-$signal"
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

# SIGKILL cannot be handled: the folder stays until the next run starts, which removes the folders of runs
# that are gone (and only those: a run still going keeps its own).
machines="$work/machines-KILL"
mkdir "$machines"
start_run "$machines" "$work/out-KILL"
killed=$pid
kill -s KILL "$killed"
wait "$killed" 2> /dev/null || true
if ! compgen -G "$machines/qv-sim-$killed-*" > /dev/null; then
  echo "SIGKILL: the killed run's machine folder is not there to be removed"; ls -la "$machines"; exit 1
fi
start_run "$machines" "$work/out-next"
next=$pid
if compgen -G "$machines/qv-sim-$killed-*" > /dev/null; then
  echo "SIGKILL: the next run left the killed run's machine folder:"; ls -la "$machines"; exit 1
fi
kill -s TERM "$next"
wait "$next" || true
if [ -n "$(ls -A "$machines")" ]; then
  echo "SIGKILL: a machine folder is left behind:"; ls -la "$machines"; exit 1
fi
echo "SIGKILL: the next run removed the killed run's machine folder"
