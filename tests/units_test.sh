#!/usr/bin/env bash
# The example service and timer that write zizirive-status's metrics pass
# systemd-analyze verify without a word (the manual page they name is not
# installed at build time).
#   units_test.sh EXAMPLES_DIR ZIZIRIVE_STATUS
# Exits 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
examples=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
sed "s|@ZIZIRIVE_STATUS_PATH@|$2|g" "$examples/zizirive-status-metrics.service.in" \
  >"$units/zizirive-status-metrics.service"
cp "$examples/zizirive-status-metrics.timer" "$units/"
grep -q -- '--prometheus --output /var/lib/prometheus/node-exporter/zizirive.prom$' \
  "$units/zizirive-status-metrics.service" || { echo "the service does not write the textfile"; exit 1; }
said=$(cd "$units" && systemd-analyze verify --man=no ./zizirive-status-metrics.service ./zizirive-status-metrics.timer 2>&1) ||
  { echo "$said"; exit 1; }
[[ -z $said ]] || { echo "$said"; exit 1; }
echo "verified: the metrics service and its timer"
