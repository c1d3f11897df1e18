#!/usr/bin/env bash
# The bash completions: what each command offers for what was typed, and
# that neither ever falls back to file names.   completion_test.sh DIR
set -uo pipefail
dir=$(realpath "$1")
failures=0

# expect COMMAND TYPED OFFERED...: completing TYPED after COMMAND offers
# exactly OFFERED, in order. BEFORE, when set, is a word typed between them.
expect() {
  local command=$1 typed=$2
  shift 2
  local function previous=$command
  function=$(complete -p "$command" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$command")
  [[ -n ${BEFORE:-} ]] && COMP_WORDS+=("$BEFORE") && previous=$BEFORE
  COMP_WORDS+=("$typed")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$command" "$typed" "$previous"
  if [[ "${COMPREPLY[*]}" != "$*" ]]; then
    echo "FAIL: $command [$typed] offered [${COMPREPLY[*]}], expected [$*]"
    failures=$((failures + 1))
  fi
}

# expect_count COMMAND TYPED N: completing TYPED offers N entries.
expect_count() {
  local function
  function=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$1" "$BEFORE" "$2")
  COMP_CWORD=2
  COMPREPLY=()
  "$function" "$1" "$2" "$BEFORE"
  if [[ ${#COMPREPLY[@]} -ne $3 ]]; then
    echo "FAIL: $1 [$2] offered ${#COMPREPLY[@]} entries [${COMPREPLY[*]}], expected $3"
    failures=$((failures + 1))
  fi
}

# no_file_fallback COMMAND: an empty answer completes nothing, no file name.
no_file_fallback() {
  local registered
  registered=$(complete -p "$1")
  if [[ $registered == *"-o default"* || $registered == *"-o bashdefault"* || $registered == *"-o filenames"* || $registered == *" -f "* ]]; then
    echo "FAIL: $1 may complete file names: $registered"
    failures=$((failures + 1))
  fi
}

cd "$(mktemp -d)" && touch -- -d verbose   # files that must never be offered
touch "metrics of today.prom" && mkdir textfiles   # but after --output, whole, and a folder with its slash
source "$dir/zizirive"
source "$dir/zizirive-status"

expect zizirive "" -v -d "'-?'"
expect zizirive - -v -d "'-?'"
expect zizirive -d -d
expect zizirive '-?' "'-?'"
expect zizirive "'" "'-?'"
expect zizirive v
expect zizirive /
no_file_fallback zizirive

expect zizirive-status "" -j --json -p --prometheus -o --output -t --target -h --help --version
expect zizirive-status --j --json
expect zizirive-status --v --version
expect zizirive-status v
BEFORE=--json expect zizirive-status "" -j --json -p --prometheus -o --output -t --target -h --help --version
BEFORE=--output expect zizirive-status verb verbose
BEFORE=--output expect zizirive-status "metrics of" "metrics of today.prom"
BEFORE=--output expect zizirive-status text textfiles/
# Whole names: one of them holds spaces, and is one entry.
BEFORE=--output expect_count zizirive-status m 1
BEFORE=--target expect zizirive-status x
BEFORE=--version expect zizirive-status ""
BEFORE=--help expect zizirive-status -
BEFORE=-h expect zizirive-status ""
no_file_fallback zizirive-status

exit $((failures != 0))
