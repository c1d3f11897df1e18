#!/bin/sh
# The version is written once, in debian/changelog's first entry: the
# commands and both manual pages must say that version, and the manual
# pages that entry's date. A build that took it from anywhere else fails.
#   version_test.sh CHANGELOG ZIZIRIVE_STATUS MANPAGE...
set -eu
changelog=$1 status=$2
shift 2
version=$(sed -n '1s/^zizirive (\([^)]*\)).*/\1/p' "$changelog")
stamp=$(sed -n '/^ -- /{s/^ -- .*>  //p;q}' "$changelog")
date=$(date -u -d "$stamp" +%Y-%m-%d)
[ -n "$version" ] || { echo "no version in $changelog"; exit 1; }
said=$("$status" --version)
[ "$said" = "zizirive-status (zizirive) $version" ] || { echo "zizirive-status --version says '$said', not $version"; exit 1; }
for page in "$@"; do
  heading=$(head -n 1 "$page")
  case $heading in
    ".TH "*" 1 $date \"zizirive $version\" \"User Commands\"") ;;
    *) echo "$page: '$heading' is not version $version of $date"; exit 1 ;;
  esac
done
echo "version $version of $date throughout"
