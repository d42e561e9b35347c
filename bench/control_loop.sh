#!/usr/bin/env bash
# Times the control-flow benchmark: one million passes of an inner FOR
# loop that does a GOSUB and a SUB call, in corvcore and, when installed,
# in yabasic (Debian package yabasic) running the same program.
#   bench/control_loop.sh [path/to/corvcore]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/stage/bin/corvcore}
best() {  # best of three wall-clock runs, in seconds
  local b=""
  for _ in 1 2 3; do
    local s e t
    s=$(date +%s.%N); "$@" > /tmp/control_loop.$$ ; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
t=$(best sh -c "'$bin' -q < '$here/control_loop.txt'")
echo "corvcore: $(tr -d '\r' < /tmp/control_loop.$$ | tr -s ' \n' ' ')result, ${t}s"
if command -v yabasic > /dev/null; then
  t=$(best yabasic "$here/control_loop.yab")
  echo "yabasic:  $(tr -s ' \n' ' ' < /tmp/control_loop.$$)result, ${t}s"
fi
rm -f /tmp/control_loop.$$
