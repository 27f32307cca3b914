# shellcheck shell=bash
# The steps the scripts share, sourced by them after `cd` to the source tree:
#   . "$(dirname "$0")/lib.sh"

# The sourcing script's name in its messages ("scripts/bench").
qv_script="scripts/${0##*/}"

# fail MESSAGE...: says what went wrong on standard error and exits 1.
fail() {
  echo "$qv_script: $*" >&2
  exit 1
}

# require_tools TOOL...: fails naming the first one missing from PATH.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/install-deps"
  done
}

# quietly COMMAND...: runs COMMAND with its output kept aside; when COMMAND
# fails, shows the output's last 40 lines on standard error and fails.
quietly() {
  local log status=0
  log=$(mktemp "${TMPDIR:-/tmp}/qv-step.XXXXXX")
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    fail "$* failed (its last lines are above)"
  fi
  rm -f "$log"
}

# configure_and_build PRESET [TARGET...]: configures PRESET quietly, then
# builds TARGETs (without any, the preset's own) with the build's output.
configure_and_build() {
  local preset=$1
  shift
  quietly cmake --preset "$preset"
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}
