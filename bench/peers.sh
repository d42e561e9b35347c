#!/usr/bin/env bash
# Times plain programs and business work (formatting, fields, data files,
# sorting, arrays, subprograms, loading) in corvcore and in the interpreters Debian ships
# (yabasic, brandy), installing those when missing:
#   bench/peers.sh [path/to/corvcore] [--runs N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
for p in yabasic brandy; do
  command -v "$p" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" </dev/null
fi
exec python3 "$here/peers.py" "$@"
