#!/bin/bash
# check_boundaries.sh BUILD_DIR TARGET:EXPECT:HEADER...: builds each probe target; EXPECT is
# `compiles` or `fails`, and a failure counts only when the compiler could not find HEADER.
set -u
build=$1
shift
status=0
for probe in "$@"; do
  IFS=: read -r target expect header <<<"$probe"
  log=$(cmake --build "$build" --target "$target" 2>&1)
  built=$?
  problem=""
  if [ "$expect" = compiles ]; then
    [ $built -eq 0 ] || problem="$header should compile here"
  elif [ $built -eq 0 ]; then
    problem="$header compiled across a layer boundary"
  elif ! grep -qE "$header(: No such file|' file not found)" <<<"$log"; then
    problem="the build failed, but not for want of $header"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $target: $problem"
    echo "$log"
    status=1
  else
    echo "ok   $target ($expect)"
  fi
done
exit $status
