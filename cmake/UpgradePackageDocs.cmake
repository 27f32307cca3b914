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

# The block of the tool's help that starts with the line `heading`, up to
# the next blank line, without the heading.
function(help_block out heading text)
  string(REGEX MATCH "\n${heading}\n([^\n]+\n)+" block "${text}")
  if(NOT block)
    message(FATAL_ERROR "no \"${heading}\" block in `${TOOL} --help`")
  endif()
  string(REGEX REPLACE "^\n${heading}\n" "" block "${block}")
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

help_of(tool_help)
help_block(commands_block "Commands:" "${tool_help}")
help_block(options_block "Options:" "${tool_help}")
help_block(exit_block "Exit status:" "${tool_help}")
help_block(examples_block "Examples:" "${tool_help}")
string(FIND "${tool_help}" "\nCommands:\n" commands_at)
string(SUBSTRING "${tool_help}" 0 ${commands_at} description)
string(REGEX REPLACE "^Usage: [^\n]*\n\n" "" description "${description}")
math(EXPR after_commands "${commands_at} + 11")
string(SUBSTRING "${tool_help}" ${after_commands} -1 rest)
string(REGEX REPLACE "^[^\n]*\n(  [^\n]*\n)+\n" "" rest "${rest}")
string(REGEX REPLACE "\nOptions:\n.*" "" notes "${rest}")

# The command names: the first word of each line of the "Commands:" block.
string(REGEX MATCHALL "(^|\n)  [a-z][a-z-]*" command_words "${commands_block}")
set(commands "")
foreach(word IN LISTS command_words)
  string(STRIP "${word}" word)
  list(APPEND commands "${word}")
endforeach()
list(REMOVE_DUPLICATES commands)
if(NOT commands)
  message(FATAL_ERROR "no commands found in `${TOOL} --help`")
endif()
# "help COMMAND" shows a command's own help: no section of its own.
set(documented_commands ${commands})
list(REMOVE_ITEM documented_commands help)

set(man ".TH UPGRADE-PACKAGE 1 \"\" \"upgrade-package ${VERSION}\" \"User Commands\"\n")
string(APPEND man ".SH NAME\nupgrade-package \\- builds and inspects the device's upgrade packages\n")
# A usage line broken at spaces so that, indented by the man page, it fits
# 80 columns; each continuation indented a little further.
function(wrap_usage out line)
  # Brackets would keep CMake's list from splitting at the ';' between them.
  string(REPLACE "[" "<open>" line "${line}")
  string(REPLACE "]" "<close>" line "${line}")
  string(REPLACE " " ";" words "${line}")
  set(wrapped "")
  set(current "")
  foreach(word IN LISTS words)
    string(REGEX REPLACE "<open>|<close>" "-" measured "${current} ${word}")
    string(LENGTH "${measured}" length)
    if(current STREQUAL "")
      set(current "${word}")
    elseif(length GREATER 72)
      string(APPEND wrapped "${current}\n")
      set(current "    ${word}")
    else()
      set(current "${current} ${word}")
    endif()
  endforeach()
  set(wrapped "${wrapped}${current}\n")
  string(REPLACE "<open>" "[" wrapped "${wrapped}")
  string(REPLACE "<close>" "]" wrapped "${wrapped}")
  set(${out} "${wrapped}" PARENT_SCOPE)
endfunction()

# The synopsis: every command's usage lines, as its help gives them.
set(synopsis "")
foreach(command IN LISTS documented_commands)
  help_of(command_help ${command})
  string(REGEX MATCHALL "(Usage: |\n       )upgrade-package [^\n]*" usages "${command_help}")
  foreach(usage IN LISTS usages)
    string(REGEX REPLACE "^(Usage: |\n +)" "" usage "${usage}")
    wrap_usage(usage "${usage}")
    string(APPEND synopsis "${usage}")
  endforeach()
endforeach()
as_troff(synopsis "${synopsis}")
string(APPEND man ".SH SYNOPSIS\n.nf\n${synopsis}upgrade-package help COMMAND\n")
string(APPEND man "upgrade-package --help | --version\n.fi\n")
as_troff(description_troff "${description}\nCommands:\n${commands_block}\n${notes}")
string(APPEND man ".SH DESCRIPTION\n.nf\n${description_troff}.fi\n.SH COMMANDS\n")

set(cases "")
foreach(command IN LISTS documented_commands)
  help_of(command_help ${command})
  as_troff(command_troff "${command_help}")
  string(APPEND man ".SS ${command}\n.nf\n${command_troff}.fi\n")
  string(REGEX MATCHALL "\n  (-[a-z], )?--[a-z][a-z0-9-]*( [A-Z][A-Z=]*)?" option_lines
    "\n${command_help}")
  set(options "")
  set(values "")
  foreach(option IN LISTS option_lines)
    string(REGEX REPLACE "^\n  (-[a-z], )?" "" option "${option}")
    string(REGEX MATCH "^--[a-z0-9-]+" name "${option}")
    list(APPEND options "${name}")
    if(NOT option STREQUAL name)
      list(APPEND values "${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES options)
  list(JOIN options " " options)
  if(values)
    list(REMOVE_DUPLICATES values)
  endif()
  list(JOIN values " " values)
  string(APPEND cases "    ${command}) options=\"${options}\" values=\"${values}\" ;;\n")
endforeach()
as_troff(options_troff "${options_block}")
as_troff(exit_troff "${exit_block}")
as_troff(examples_troff "${examples_block}")
string(APPEND man ".SH OPTIONS\n.nf\n${options_troff}.fi\n")
string(APPEND man ".SH EXIT STATUS\n.nf\n${exit_troff}.fi\n")
string(APPEND man ".SH EXAMPLES\n.nf\n${examples_troff}.fi\n")
string(APPEND man ".SH FILES\nThe bash completion is installed as\n")
string(APPEND man ".IR share/bash-completion/completions/upgrade-package .\n")
string(APPEND man ".SH SEE ALSO\n.BR openssl-genpkey (1),\n.BR openssl-pkeyutl (1),\n")
string(APPEND man ".BR md5sum (1),\n.BR sha256sum (1)\n")
file(WRITE "${MAN}" "${man}")

list(JOIN commands " " command_list)
list(JOIN documented_commands " " documented_list)
file(WRITE "${COMPLETION}" "# bash completion for upgrade-package, written from its help texts.

# Files ending in one of the suffixes after the first argument, and
# directories, completing \"\$1\"; each result after the prefix \"\$2\".
_upgrade_package_files() {
  local word=\"\$1\" prefix=\"\$2\" file suffix
  shift 2
  COMPREPLY=()
  while IFS= read -r file; do
    if [ -d \"\$file\" ]; then
      COMPREPLY+=(\"\$prefix\$file\")
      continue
    fi
    for suffix in \"\$@\"; do
      if [[ \"\$file\" == *\"\$suffix\" ]]; then
        COMPREPLY+=(\"\$prefix\$file\")
        break
      fi
    done
  done < <(compgen -f -- \"\$word\")
}

# After \"extract PACKAGE\": the role words and PACKAGE's positions, which
# the tool itself lists; false when the words before the current one are
# not PACKAGE alone (\"\$1\": the options that take a value).
_upgrade_package_extract_what() {
  local i word operands=() positions
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=\"\${COMP_WORDS[i]}\"
    [[ \"\$word\" == -* ]] && continue
    [[ \" \$1 \" == *\" \${COMP_WORDS[i-1]} \"* ]] && continue
    operands+=(\"\$word\")
  done
  [ \"\${#operands[@]}\" -eq 1 ] || return 1
  positions=\"\$(\"\${COMP_WORDS[0]}\" list -- \"\${operands[0]}\" 2>/dev/null | awk 'NR > 1 { print \$1 }')\"
  mapfile -t COMPREPLY < <(compgen -W \"validator kernel database \$positions\" -- \"\$cur\")
}

_upgrade_package() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" prev=\"\${COMP_WORDS[COMP_CWORD-1]}\"
  local options values option=\"\" prefix=\"\"
  if [ \"\$COMP_CWORD\" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W \"${command_list} --help --version\" -- \"\$cur\")
    return
  fi
  case \"\${COMP_WORDS[1]}\" in
    help)
      COMPREPLY=()
      if [ \"\$COMP_CWORD\" -eq 2 ]; then
        mapfile -t COMPREPLY < <(compgen -W \"${documented_list}\" -- \"\$cur\")
      fi
      return ;;
${cases}    *) return ;;
  esac
  # The option whose value is completed: \"--key VALUE\", \"--key=VALUE\" as
  # one word, or the words \"--key\" \"=\" \"VALUE\" where = breaks words.
  if [[ \"\$cur\" == --*=* ]]; then
    option=\"\${cur%%=*}\" prefix=\"\${cur%%=*}=\" cur=\"\${cur#*=}\"
  elif [ \"\$cur\" = = ] && [[ \"\$prev\" == --* ]]; then
    option=\"\$prev\" cur=\"\"
  elif [ \"\$prev\" = = ] && [ \"\$COMP_CWORD\" -ge 3 ]; then
    option=\"\${COMP_WORDS[COMP_CWORD-2]}\"
  elif [[ \" \$values \" == *\" \$prev \"* ]]; then
    option=\"\$prev\"
  fi
  if [ -n \"\$option\" ]; then
    case \"\$option\" in
      --key) _upgrade_package_files \"\$cur\" \"\$prefix\" .pem .key ;;
      --public-key) _upgrade_package_files \"\$cur\" \"\$prefix\" .pub .pem ;;
      --all) mapfile -t COMPREPLY < <(compgen -d -P \"\$prefix\" -- \"\$cur\") ;;
      *) mapfile -t COMPREPLY < <(compgen -f -P \"\$prefix\" -- \"\$cur\") ;;
    esac
  elif [[ \"\$cur\" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W \"\$options\" -- \"\$cur\")
  elif [ \"\${COMP_WORDS[1]}\" = extract ] && _upgrade_package_extract_what \"\$values\"; then
    return
  else
    mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")
  fi
}
complete -o filenames -F _upgrade_package upgrade-package
")
