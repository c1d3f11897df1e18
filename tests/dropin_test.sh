#!/usr/bin/env bash
# The example drop-in, installed on a unit of the Client daemon, passes
# systemd-analyze verify without a word.
#   dropin_test.sh DROP_IN [ZIZIRIVE]
# DROP_IN is the installed drop-in, or its template when ZIZIRIVE names the
# binary to put in it. Exits 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
dropin=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
mkdir "$units/clientd.service.d"
cat >"$units/clientd.service" <<'UNIT'
[Unit]
Description=Client daemon (a stand-in)

[Service]
ExecStart=/bin/sleep infinity
User=daemon
UNIT
if (($# > 1)); then
  sed "s|@ZIZIRIVE_PATH@|$2|g" "$dropin" >"$units/clientd.service.d/zizirive.conf"
else
  cp "$dropin" "$units/clientd.service.d/zizirive.conf"
fi
grep -q '^ExecStartPre=-!/.*/zizirive -v$' "$units/clientd.service.d/zizirive.conf" ||
  { echo "no ExecStartPre=-!.../zizirive -v line"; exit 1; }
# Any word from verify (an unknown setting, say) fails the test.
said=$(cd "$units" && systemd-analyze verify ./clientd.service 2>&1) || { echo "$said"; exit 1; }
[[ -z $said ]] || { echo "$said"; exit 1; }
echo "verified: $(grep '^ExecStartPre' "$units/clientd.service.d/zizirive.conf")"
