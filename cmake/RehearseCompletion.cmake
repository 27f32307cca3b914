# Writes the bash completion of rehearse (and scripts/rehearse, which passes
# its arguments on) from the tool's own help text, so that it always offers
# the options --help lists. Run by the build as
#   cmake -DTOOL=<rehearse> -DCOMPLETION=<out> -P this-file
foreach(variable TOOL COMPLETION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND "${TOOL}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed: ${status}")
endif()
# Each option line: "  --name" or "  --name VALUE ...", the value in capitals
# (or "  -h, --name").
string(REGEX MATCHALL "\n  (-[a-z], )?--[a-z-]+( [A-Z]+)?" lines "${help}")
set(options "")
set(values "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n  (-[a-z], )?(--[a-z-]+).*" "\\2" name "${line}")
  list(APPEND options "${name}")
  if(line MATCHES " [A-Z]+$")
    list(APPEND values "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES options)
list(JOIN options " " option_list)
list(JOIN values " " value_list)
file(WRITE "${COMPLETION}" "# bash completion for rehearse and scripts/rehearse, written from its help text.
_rehearse() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" prev=\"\${COMP_WORDS[COMP_CWORD-1]}\"
  COMPREPLY=()
  if [[ \" ${value_list} \" == *\" \$prev \"* ]]; then
    case \"\$prev\" in
      --upgrader|--public-key) mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\") ;;
    esac
    return
  fi
  if [[ \"\$cur\" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W \"${option_list}\" -- \"\$cur\")
  else
    mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")
  fi
}
complete -o filenames -F _rehearse rehearse scripts/rehearse
")
