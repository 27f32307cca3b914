# The build note: what a signing build trusts, written into the program
# file itself as an ELF note, so that the program can be told apart without
# running it (`upgrade-package upgrader-info`, the rehearsal's program line).
# No code reads it at run time: it is data in a section of its own.
#
# The note (section ".note.qv.build", type SHT_NOTE, allocated, so strip
# keeps it; marked retained, so --gc-sections keeps it):
#   name "QvUpgrader", type 1 (kBuildNoteType in
#   tools/upgrade_package/program_facts.h), and as its description lines of
#   text, each "field=value\n":
#     trustedKeyIds=<id>,<id>...   the key ids (16 hex digits: the first 8
#                                  bytes of the key's SHA-256), in key order
#     minimumSecurityVersion=<V>
#     deviceClass=<text>           only when QV_DEVICE_CLASS is set
# A default build (no trusted keys) carries no note, so its program stays the
# same byte for byte.
#
#   qv_add_build_note(TARGET)       adds the note to TARGET in a signing build
#   qv_trusted_key_ids(OUT)         the key ids of QV_TRUSTED_KEY_INITIALIZERS
#
# Also runs as a script, for the test of the key ids:
#   cmake -DQV_KEY_BYTES="0x..;0x..;..." -P QvBuildNote.cmake   (prints the id)

# SHA-256 of a message of at most 55 bytes (one block), in CMake arithmetic.
# `bytes` is a list of byte values; sets `out` to the 64 hex digits.
function(qv_sha256_short bytes out)
  set(k
    0x428a2f98 0x71374491 0xb5c0fbcf 0xe9b5dba5 0x3956c25b 0x59f111f1 0x923f82a4 0xab1c5ed5
    0xd807aa98 0x12835b01 0x243185be 0x550c7dc3 0x72be5d74 0x80deb1fe 0x9bdc06a7 0xc19bf174
    0xe49b69c1 0xefbe4786 0x0fc19dc6 0x240ca1cc 0x2de92c6f 0x4a7484aa 0x5cb0a9dc 0x76f988da
    0x983e5152 0xa831c66d 0xb00327c8 0xbf597fc7 0xc6e00bf3 0xd5a79147 0x06ca6351 0x14292967
    0x27b70a85 0x2e1b2138 0x4d2c6dfc 0x53380d13 0x650a7354 0x766a0abb 0x81c2c92e 0x92722c85
    0xa2bfe8a1 0xa81a664b 0xc24b8b70 0xc76c51a3 0xd192e819 0xd6990624 0xf40e3585 0x106aa070
    0x19a4c116 0x1e376c08 0x2748774c 0x34b0bcb5 0x391c0cb3 0x4ed8aa4a 0x5b9cca4f 0x682e6ff3
    0x748f82ee 0x78a5636f 0x84c87814 0x8cc70208 0x90befffa 0xa4506ceb 0xbef9a3f7 0xc67178f2)
  list(LENGTH bytes length)
  if(length GREATER 55)
    message(FATAL_ERROR "qv_sha256_short: ${length} bytes; at most 55")
  endif()
  # The padded block: the bytes, 0x80, zeros, the bit length (big-endian).
  set(block ${bytes} 128)
  list(LENGTH block n)
  while(n LESS 62)
    list(APPEND block 0)
    math(EXPR n "${n} + 1")
  endwhile()
  math(EXPR bitsHigh "(${length} * 8) >> 8")
  math(EXPR bitsLow "(${length} * 8) & 255")
  list(APPEND block ${bitsHigh} ${bitsLow})

  set(mask 0xFFFFFFFF)
  set(w "")
  foreach(i RANGE 0 15)
    math(EXPR at "${i} * 4")
    list(SUBLIST block ${at} 4 word)
    list(GET word 0 b0)
    list(GET word 1 b1)
    list(GET word 2 b2)
    list(GET word 3 b3)
    math(EXPR value "(${b0} << 24) | (${b1} << 16) | (${b2} << 8) | ${b3}")
    list(APPEND w ${value})
  endforeach()
  # ROTR(x, n) as an expression over the variable's value.
  macro(rotr x n result)
    math(EXPR ${result} "((${x} >> ${n}) | (${x} << (32 - ${n}))) & ${mask}")
  endmacro()
  foreach(i RANGE 16 63)
    math(EXPR i15 "${i} - 15")
    math(EXPR i2 "${i} - 2")
    math(EXPR i16 "${i} - 16")
    math(EXPR i7 "${i} - 7")
    list(GET w ${i15} x15)
    list(GET w ${i2} x2)
    list(GET w ${i16} x16)
    list(GET w ${i7} x7)
    rotr(${x15} 7 r1)
    rotr(${x15} 18 r2)
    math(EXPR s0 "${r1} ^ ${r2} ^ (${x15} >> 3)")
    rotr(${x2} 17 r1)
    rotr(${x2} 19 r2)
    math(EXPR s1 "${r1} ^ ${r2} ^ (${x2} >> 10)")
    math(EXPR value "(${x16} + ${s0} + ${x7} + ${s1}) & ${mask}")
    list(APPEND w ${value})
  endforeach()

  set(h 0x6a09e667 0xbb67ae85 0x3c6ef372 0xa54ff53a 0x510e527f 0x9b05688c 0x1f83d9ab 0x5be0cd19)
  set(names a b c d e f g hh)
  foreach(index RANGE 0 7)
    list(GET names ${index} name)
    list(GET h ${index} value)
    math(EXPR ${name} "${value}")
  endforeach()
  foreach(i RANGE 0 63)
    list(GET k ${i} ki)
    list(GET w ${i} wi)
    rotr(${e} 6 r1)
    rotr(${e} 11 r2)
    rotr(${e} 25 r3)
    math(EXPR S1 "${r1} ^ ${r2} ^ ${r3}")
    math(EXPR ch "(${e} & ${f}) ^ ((~${e} & ${mask}) & ${g})")
    math(EXPR t1 "(${hh} + ${S1} + ${ch} + ${ki} + ${wi}) & ${mask}")
    rotr(${a} 2 r1)
    rotr(${a} 13 r2)
    rotr(${a} 22 r3)
    math(EXPR S0 "${r1} ^ ${r2} ^ ${r3}")
    math(EXPR maj "(${a} & ${b}) ^ (${a} & ${c}) ^ (${b} & ${c})")
    math(EXPR t2 "(${S0} + ${maj}) & ${mask}")
    set(hh ${g})
    set(g ${f})
    set(f ${e})
    math(EXPR e "(${d} + ${t1}) & ${mask}")
    set(d ${c})
    set(c ${b})
    set(b ${a})
    math(EXPR a "(${t1} + ${t2}) & ${mask}")
  endforeach()

  set(digits 0 1 2 3 4 5 6 7 8 9 a b c d e f)
  set(hex "")
  foreach(index RANGE 0 7)
    list(GET names ${index} name)
    list(GET h ${index} start)
    math(EXPR value "(${start} + ${${name}}) & ${mask}")
    foreach(shift 28 24 20 16 12 8 4 0)
      math(EXPR digit "(${value} >> ${shift}) & 15")
      list(GET digits ${digit} character)
      string(APPEND hex "${character}")
    endforeach()
  endforeach()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# The id of one key, given as its 32 byte values.
function(qv_key_id keyBytes out)
  qv_sha256_short("${keyBytes}" digest)
  string(SUBSTRING "${digest}" 0 16 id)
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# The ids of the keys in QV_TRUSTED_KEY_INITIALIZERS ("{{0x7e, 0x5c, ...}},"
# per key), in the same order.
function(qv_trusted_key_ids out)
  set(ids "")
  string(REGEX MATCHALL "{{[^}]*}}" keys "${QV_TRUSTED_KEY_INITIALIZERS}")
  foreach(key IN LISTS keys)
    string(REGEX MATCHALL "0x[0-9A-Fa-f]+" bytes "${key}")
    qv_key_id("${bytes}" id)
    list(APPEND ids "${id}")
  endforeach()
  set(${out} "${ids}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qv_key_id("${QV_KEY_BYTES}" id)
  message(STATUS "key id ${id}")
  return()
endif()

# Adds the note to TARGET when this is a signing build; nothing otherwise.
function(qv_add_build_note target)
  if(NOT QV_SIGNING_BUILD)
    return()
  endif()
  qv_trusted_key_ids(ids)
  list(JOIN ids "," idText)
  set(text "trustedKeyIds=${idText}\nminimumSecurityVersion=${QV_MIN_SECURITY_VERSION}\n")
  if(DEFINED QV_DEVICE_CLASS AND NOT QV_DEVICE_CLASS STREQUAL "")
    if(NOT QV_DEVICE_CLASS MATCHES "^[ -~]+$" OR QV_DEVICE_CLASS MATCHES "[\"\\\\]")
      message(FATAL_ERROR "QV_DEVICE_CLASS: \"${QV_DEVICE_CLASS}\" holds a character the build "
                          "note cannot carry (printable ASCII without quotes or backslashes)")
    endif()
    string(APPEND text "deviceClass=${QV_DEVICE_CLASS}\n")
  endif()
  string(LENGTH "${text}" descriptionSize)
  string(REPLACE "\n" "\\\\n" asmText "${text}")
  # The section flags: "a" allocated (strip keeps what the program loads),
  # "R" retained (SHF_GNU_RETAIN: --gc-sections keeps it although nothing
  # refers to it). %note rather than @note: '@' starts a comment on ARM.
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_note.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Generated by cmake/QvBuildNote.cmake from the signing build's settings.
// The build note: data only, read from the file by upgrade-package upgrader-info.
asm(\".pushsection .note.qv.build,\\\"aR\\\",%note\\n\"
    \".balign 4\\n\"
    \".long 11\\n\"
    \".long ${descriptionSize}\\n\"
    \".long 1\\n\"
    \".asciz \\\"QvUpgrader\\\"\\n\"
    \".balign 4\\n\"
    \".ascii \\\"${asmText}\\\"\\n\"
    \".balign 4\\n\"
    \".popsection\\n\");
" @ONLY)
  target_sources(${target} PRIVATE "${source}")
  set(classText "")
  if(DEFINED QV_DEVICE_CLASS AND NOT QV_DEVICE_CLASS STREQUAL "")
    set(classText "; device class ${QV_DEVICE_CLASS}")
  endif()
  message(STATUS "Build note of ${target}: trusts ${idText}; minimum security version "
                 "${QV_MIN_SECURITY_VERSION}${classText}")
endfunction()
