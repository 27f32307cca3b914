#!/usr/bin/env bash
# The man page and the bash completion of upgrade-package: every command of
# the tool's help is in both, the completion completes, and `cmake --install`
# puts the program, the man page and the completion where they belong.
#   docs_test.sh TOOL MAN COMPLETION BUILD_DIR
set -euo pipefail
tool="$1" man="$2" completion="$3" build="$4"
fail() { echo "docs_test: $*" >&2; exit 1; }

mapfile -t commands < <("$tool" --help |
  sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' | sort -u)
[ "${#commands[@]}" -ge 5 ] || fail "too few commands in --help: ${commands[*]}"
for command in "${commands[@]}"; do
  grep -qx "\.SS $command" "$man" || fail "man page lacks command $command"
  grep -q "^    $command) options=" "$completion" || fail "completion lacks command $command"
  "$tool" "$command" --help >/dev/null || fail "$command --help failed"
done

bash -n "$completion" || fail "completion is not valid bash"
# shellcheck source=/dev/null
source "$completion"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _upgrade_package
  echo "${COMPREPLY[*]}"
}
[ "$(complete_words upgrade-package li)" = list ] || fail "command completion"
[ "$(complete_words upgrade-package create --st)" = --strict ] || fail "option completion"
[ "$(complete_words upgrade-package extract --fo)" = --force ] || fail "option completion"

prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/upgrade-package share/man/man1/upgrade-package.1 \
    share/bash-completion/completions/upgrade-package; do
  [ -f "$prefix/$file" ] || fail "cmake --install did not install $file"
done
"$prefix/bin/upgrade-package" --version >/dev/null || fail "installed program does not run"
echo "docs_test: ${#commands[@]} commands in the man page and the completion; installed"
