# Writes the man page and the bash completion of upgrade-package from the
# tool's own help texts, so that --help, the man page and the completion
# never disagree: the commands are those under "Commands:" in
# `upgrade-package --help`, and each command's options those its own --help
# lists. Run by the build as
#   cmake -DTOOL=<upgrade-package> -DVERSION=<v> -DMAN=<out.1> -DCOMPLETION=<out> -P this-file
foreach(variable TOOL VERSION MAN COMPLETION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

function(help_of out)
  execute_process(COMMAND "${TOOL}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} --help failed: ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as troff, kept line for line: backslashes escaped, and a line
# that starts with a control character made plain text.
function(as_troff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(tool_help)
# The command names: the first word of each line of the "Commands:" block.
string(REGEX MATCH "Commands:\n(  [^\n]*\n)+" commands_block "${tool_help}")
string(REGEX MATCHALL "\n  [a-z][a-z-]*" command_words "${commands_block}")
set(commands "")
foreach(word IN LISTS command_words)
  string(STRIP "${word}" word)
  list(APPEND commands "${word}")
endforeach()
list(REMOVE_DUPLICATES commands)
if(NOT commands)
  message(FATAL_ERROR "no commands found in `${TOOL} --help`")
endif()

as_troff(tool_troff "${tool_help}")
set(man ".TH UPGRADE-PACKAGE 1 \"\" \"upgrader ${VERSION}\" \"User Commands\"\n")
string(APPEND man ".SH NAME\nupgrade-package \\- builds and inspects the device's upgrade packages\n")
# The synopsis: every command's usage lines, as its help gives them.
set(synopsis "")
foreach(command IN LISTS commands)
  help_of(command_help ${command})
  string(REGEX MATCHALL "(Usage: |\n       )upgrade-package [^\n]*" usages "${command_help}")
  foreach(usage IN LISTS usages)
    string(REGEX REPLACE "^(Usage: |\n +)" "" usage "${usage}")
    string(APPEND synopsis "${usage}\n")
  endforeach()
endforeach()
as_troff(synopsis "${synopsis}")
string(APPEND man ".SH SYNOPSIS\n.nf\n${synopsis}upgrade-package --help | --version\n.fi\n")
string(APPEND man ".SH DESCRIPTION\n.nf\n${tool_troff}.fi\n.SH COMMANDS\n")

set(cases "")
foreach(command IN LISTS commands)
  help_of(command_help ${command})
  as_troff(command_troff "${command_help}")
  string(APPEND man ".SS ${command}\n.nf\n${command_troff}.fi\n")
  string(REGEX MATCHALL "\n  --[a-z][a-z0-9-]*" option_lines "\n${command_help}")
  set(options "")
  foreach(option IN LISTS option_lines)
    string(STRIP "${option}" option)
    list(APPEND options "${option}")
  endforeach()
  list(REMOVE_DUPLICATES options)
  list(JOIN options " " options)
  string(APPEND cases "    ${command}) options=\"${options}\" ;;\n")
endforeach()
string(APPEND man ".SH FILES\nThe bash completion is installed as\n")
string(APPEND man ".IR share/bash-completion/completions/upgrade-package .\n")
string(APPEND man ".SH SEE ALSO\nThe project's docs/upgrade-package.md and docs/package-format.md.\n")
file(WRITE "${MAN}" "${man}")

list(JOIN commands " " command_list)
file(WRITE "${COMPLETION}" "# bash completion for upgrade-package, written from its help texts.
_upgrade_package() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" prev=\"\${COMP_WORDS[COMP_CWORD-1]}\" options
  if [ \"\$COMP_CWORD\" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W \"${command_list} --help --version\" -- \"\$cur\")
    return
  fi
  case \"\${COMP_WORDS[1]}\" in
${cases}    *) return ;;
  esac
  if [ \"\$prev\" = --all ]; then
    mapfile -t COMPREPLY < <(compgen -d -- \"\$cur\")
  elif [[ \"\$cur\" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W \"\$options\" -- \"\$cur\")
  else
    mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")
  fi
}
complete -o filenames -F _upgrade_package upgrade-package
")
