#!/usr/bin/env bash
# The man page and the bash completion of upgrade-package: every command of
# the tool's help is in both, the completion completes, and `cmake --install`
# puts the program, the man page and the completion where they belong; and
# the completion of rehearse offers its options.
#   docs_test.sh TOOL MAN COMPLETION BUILD_DIR REHEARSE_COMPLETION
set -euo pipefail
tool="$1" man="$2" completion="$3" build="$4" rehearse_completion="$5"
fail() { echo "docs_test: $*" >&2; exit 1; }

mapfile -t commands < <("$tool" --help |
  sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' | sort -u | grep -vx help)
[ "${#commands[@]}" -ge 5 ] || fail "too few commands in --help: ${commands[*]}"
for command in "${commands[@]}"; do
  grep -qx "\.SS $command" "$man" || fail "man page lacks command $command"
  grep -q "^    $command) options=" "$completion" || fail "completion lacks command $command"
  "$tool" "$command" --help >/dev/null || fail "$command --help failed"
done

# The man page's sections, in order, and a footer naming the tool and its version.
sections="$(sed -n 's/^\.SH //p' "$man" | tr '\n' '|')"
[ "$sections" = 'NAME|SYNOPSIS|DESCRIPTION|COMMANDS|OPTIONS|EXIT STATUS|EXAMPLES|FILES|SEE ALSO|' ] ||
  fail "man page sections: $sections"
version="$("$tool" --version)"
head -n 1 "$man" | grep -qF "\"$version\"" || fail "man page footer does not name $version"
sed -n '/^\.SH SEE ALSO/,$p' "$man" | grep -q '^\.BR openssl-pkeyutl (1)' ||
  fail "SEE ALSO lacks openssl-pkeyutl(1)"
sed -n '/^\.SH SEE ALSO/,$p' "$man" | grep -q '^\.BR md5sum (1)' || fail "SEE ALSO lacks md5sum(1)"
if grep -q 'docs/' "$man"; then fail "man page names files of the repository"; fi
if command -v man >/dev/null; then
  rendered="$(MANWIDTH=80 man -l "$man" 2>/dev/null)" || fail "man cannot render the page"
  tail -n 1 <<<"$rendered" | grep -qF "$version" || fail "rendered footer lacks $version"
  long="$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$rendered" | awk 'length($0) > 80')"
  [ -z "$long" ] || fail "SYNOPSIS lines over 80 columns: $long"
fi

bash -n "$completion" || fail "completion is not valid bash"
# shellcheck source=/dev/null
source "$completion"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _upgrade_package
  # Sorted: files come in the directory's order.
  if [ "${#COMPREPLY[@]}" -gt 0 ]; then printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '; fi
}
[ "$(complete_words upgrade-package li)" = list ] || fail "command completion"
[ "$(complete_words upgrade-package create --st)" = --strict ] || fail "option completion"
[ "$(complete_words upgrade-package extract --fo)" = --force ] || fail "option completion"
[ "$(complete_words upgrade-package help veri)" = verify ] || fail "help COMMAND completion"

# Key options complete key files (and directories), in every form of the option.
keys="$(mktemp -d)"
trap 'rm -rf "$keys"' EXIT
mkdir "$keys/sub"
touch "$keys/release.pem" "$keys/release.pub" "$keys/notes.txt"
cd "$keys"
[ "$(complete_words upgrade-package sign --key '')" = "release.pem sub" ] || fail "--key KEY"
[ "$(complete_words upgrade-package verify --public-key r)" = "release.pem release.pub" ] ||
  fail "--public-key PUB: $(complete_words upgrade-package verify --public-key r)"
[ "$(complete_words upgrade-package sign --key = r)" = release.pem ] || fail "--key = KEY"
[ "$(complete_words upgrade-package sign --key =)" = "release.pem sub" ] || fail "--key ="
[ "$(complete_words upgrade-package sign --key=r)" = --key=release.pem ] || fail "--key=KEY"
[ "$(complete_words upgrade-package create --validator n)" = notes.txt ] || fail "--validator FILE"
# After extract PACKAGE: the role words and the package's positions.
printf '#!/bin/sh\n' >v.sh && echo k >k.img
"$tool" create p.pkg k.img k.img v.sh k.img k.img >/dev/null
[ "$(complete_words "$tool" extract p.pkg '')" = "0 1 2 3 4 database kernel validator" ] ||
  fail "extract PACKAGE: $(complete_words "$tool" extract p.pkg '')"
[ "$(complete_words "$tool" extract p.pkg k)" = kernel ] || fail "extract PACKAGE k"
[ "$(complete_words "$tool" extract --force p.pkg 2 r)" = "release.pem release.pub" ] ||
  fail "extract DEST"
cd - >/dev/null

# shellcheck source=/dev/null
source "$rehearse_completion"
complete_rehearse() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _rehearse
  if [ "${#COMPREPLY[@]}" -gt 0 ]; then printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '; fi
}
[ "$(complete_rehearse scripts/rehearse --board-k)" = --board-kit ] || fail "rehearse --board-k"
[ "$(complete_rehearse rehearse --min)" = --min-security-version ] || fail "rehearse --min"
[ "$(complete_rehearse rehearse --timeout '')" = "" ] || fail "rehearse --timeout VALUE"

prefix="$(mktemp -d)"
trap 'rm -rf "$prefix" "$keys"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/upgrade-package share/man/man1/upgrade-package.1 \
    share/bash-completion/completions/upgrade-package; do
  [ -f "$prefix/$file" ] || fail "cmake --install did not install $file"
done
"$prefix/bin/upgrade-package" --version >/dev/null || fail "installed program does not run"
echo "docs_test: ${#commands[@]} commands in the man page and the completion; installed"
