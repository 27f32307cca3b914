# Tests of the configure-time key checks (cmake/QvTrustedKeys.cmake), run as
# a script: which QV_TRUSTED_KEYS, QV_MIN_SECURITY_VERSION and
# QV_ALLOW_TEST_KEYS stop the configure step, each with its message, and
# which are accepted with the key ids printed; and once the whole configure
# step, which a refused key stops before anything is generated.

set(keys ${PROJECT_SOURCE_DIR}/testsupport/signing-keys)
set(refused ${keys}/refused)
set(a ${keys}/trusted-a.pub)
set(b ${keys}/trusted-b.pub)
set(u ${keys}/untrusted.pub)
# A key of no published test key: its private half was thrown away when it
# was made. Its id, as OpenSSL computes it (the first 8 bytes of the SHA-256
# of the 32 key bytes), is f0b35938fa1ac3a6.
set(maker ${keys}/public-only/maker.pub)
# A published test key under another name, elsewhere.
set(copiedTestKey ${CMAKE_CURRENT_BINARY_DIR}/trusted-keys-tests/release-2027.pub)
configure_file(${a} ${copiedTestKey} COPYONLY)

# qv_trusted_keys_case(NAME KEYS VERSION EXPECTED [ALLOW_TEST_KEYS]): KEYS
# separated by '|'; EXPECTED is a regular expression the script's output
# must match; its spaces also match line breaks. Each case builds the key
# check in a directory of its own.
function(qv_trusted_keys_case name keyList version expected)
  # CMake wraps long messages at spaces.
  string(REPLACE " " "[ \n]+" expected "${expected}")
  set(allow OFF)
  if("ALLOW_TEST_KEYS" IN_LIST ARGN)
    set(allow ON)
  endif()
  add_test(NAME trusted_keys.${name}
           COMMAND ${CMAKE_COMMAND} "-DQV_TRUSTED_KEYS=${keyList}"
                   -DQV_MIN_SECURITY_VERSION=${version} -DQV_ALLOW_TEST_KEYS=${allow}
                   -DQV_WARNINGS_AS_ERRORS=${QV_WARNINGS_AS_ERRORS}
                   -DQV_KEY_CHECK_DIR=${CMAKE_CURRENT_BINARY_DIR}/trusted-keys-tests/${name}
                   -P ${PROJECT_SOURCE_DIR}/cmake/QvTrustedKeys.cmake)
  set_tests_properties(trusted_keys.${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${expected}" LABELS "signing")
endfunction()

qv_trusted_keys_case(OwnKeyAccepted "${maker}" 0
  "trusted key f0b35938fa1ac3a6: [^\n]*/maker.pub\n.*Signing build: 1 trusted key\\(s\\), minimum security version 0")
qv_trusted_keys_case(TestKeysAllowedWithWarning "${a}|${b}" 3
  "trusted-a.pub is the published test key trusted-a.pub \\(allowed by QV_ALLOW_TEST_KEYS\\): anyone can sign for this program, never ship it.*trusted key f350e9dad0bcbf93: [^\n]*/trusted-a.pub\n.*trusted key acba3968c4edf22f: [^\n]*/trusted-b.pub\n.*Signing build: 2 trusted key\\(s\\), minimum security version 3"
  ALLOW_TEST_KEYS)
qv_trusted_keys_case(TestKeyRefused "${maker}|${u}" 0
  "untrusted.pub is the published test key untrusted.pub: its private key is published with the sources.*-DQV_ALLOW_TEST_KEYS=ON")
qv_trusted_keys_case(CopiedTestKeyRefused "${copiedTestKey}" 0
  "release-2027.pub is the published test key trusted-a.pub")
foreach(point small-order not-on-curve mixed-order)
  qv_trusted_keys_case(InvalidPoint.${point} "${maker}|${refused}/${point}.pub" 0
    "${point}.pub: not a valid Ed25519 public key \\(not a point of the curve's main subgroup")
endforeach()
qv_trusted_keys_case(MissingFile "${keys}/none.pub" 0 "none.pub: no such file")
qv_trusted_keys_case(MissingRelativeFile "keys/none.pub" 0
  "keys/none.pub: no such file \\(\"keys/none.pub\" is taken relative to the source tree, ")
qv_trusted_keys_case(PrivateKey "${keys}/trusted-a.pem" 0 "trusted-a.pem: holds a private key")
qv_trusted_keys_case(OpenSshKey "${refused}/openssh.pub" 0 "openssh.pub: not a PEM public key")
qv_trusted_keys_case(TwoBlocks "${refused}/two-blocks.pub" 0 "two-blocks.pub: not a PEM public key")
qv_trusted_keys_case(DamagedBase64 "${refused}/damaged-base64.pub" 0
  "damaged-base64.pub: the key's base64 is damaged")
qv_trusted_keys_case(OtherAlgorithm "${refused}/ec-p256.pub" 0
  "ec-p256.pub: not an Ed25519 key \\(another algorithm\\)")
qv_trusted_keys_case(ShortKey "${refused}/short.pub" 0
  "short.pub: not an Ed25519 public key \\(40 bytes of DER, not 44\\)")
qv_trusted_keys_case(SameKeyTwice "${a}|${a}" 0 "trusted-a.pub: the same key is given twice")
qv_trusted_keys_case(FiveKeys "${a}|${b}|${u}|${a}|${b}" 0 "5 keys given; a build trusts 1 to 4")
qv_trusted_keys_case(VersionNotANumber "${a}" "3a" "QV_MIN_SECURITY_VERSION: \"3a\" is not a number")
qv_trusted_keys_case(VersionTooLarge "${a}" 4294967296
  "QV_MIN_SECURITY_VERSION: \"4294967296\" is not a number")
foreach(version 010 00)
  qv_trusted_keys_case(VersionLeadingZero.${version} "${maker}" ${version}
    "QV_MIN_SECURITY_VERSION: \"${version}\" has a leading zero")
endforeach()

# The whole configure step, not the script alone: a refused key stops it
# before anything is generated, so no program can be built.
add_test(NAME trusted_keys.ConfigureStopsOnInvalidPoint
         COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}
                 -B ${CMAKE_CURRENT_BINARY_DIR}/trusted-keys-tests/configure -G Ninja
                 -DQV_BUILD_TESTS=OFF "-DQV_TRUSTED_KEYS=${refused}/small-order.pub")
set_tests_properties(trusted_keys.ConfigureStopsOnInvalidPoint PROPERTIES
  PASS_REGULAR_EXPRESSION
    "small-order.pub:[ \n]+not[ \n]+a[ \n]+valid[ \n]+Ed25519.*Configuring incomplete"
  LABELS "signing")

# The device class (cmake/QvDeviceClass.cmake), run as a script the same way.
function(qv_device_class_case name class expected)
  string(REPLACE " " "[ \n]+" expected "${expected}")
  add_test(NAME device_class.${name}
           COMMAND ${CMAKE_COMMAND} "-DQV_DEVICE_CLASS=${class}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/QvDeviceClass.cmake)
  set_tests_properties(device_class.${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${expected}" LABELS "signing")
endfunction()

qv_device_class_case(Accepted "acme-GW200.v2_b" "Signing build: device class acme-GW200.v2_b")
qv_device_class_case(LongestAccepted "abcdefghijklmnopqrstuvwxyz012345"
  "Signing build: device class abcdefghijklmnopqrstuvwxyz012345")
qv_device_class_case(Missing "" "QV_DEVICE_CLASS is required in a signing build")
qv_device_class_case(TooLong "abcdefghijklmnopqrstuvwxyz0123456"
  "QV_DEVICE_CLASS: \"abcdefghijklmnopqrstuvwxyz0123456\" is not a device class: 1 to 32 characters")
qv_device_class_case(Blank "acme gw200" "QV_DEVICE_CLASS: \"acme gw200\" is not a device class")
qv_device_class_case(Slash "acme/gw200" "QV_DEVICE_CLASS: \"acme/gw200\" is not a device class")

# The files the program keeps on the device (cmake/QvDeviceFiles.cmake), run
# as a script: which paths stop the configure step.
function(qv_device_files_case name variable value expected)
  string(REPLACE " " "[ \n]+" expected "${expected}")
  add_test(NAME device_files.${name}
           COMMAND ${CMAKE_COMMAND} "-D${variable}=${value}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/QvDeviceFiles.cmake)
  set_tests_properties(device_files.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
endfunction()

qv_device_files_case(Accepted QV_OUTCOME_FILE "/var/lib/upgrader/outcome-2+x"
  "Device files: stored floor \"/etc/upgrade_security_version\", outcome record \"/var/lib/upgrader/outcome-2\\+x\"")
qv_device_files_case(FloorOff QV_SECURITY_VERSION_FILE "" "Device files: stored floor \"\"")
set(refusedPaths Relative "etc/outcome" DotDot "/etc/../tmp/x" Dot "/etc/./outcome"
                 TrailingSlash "/etc/outcome/" DoubleSlash "/etc//outcome" Blank "/etc/out come"
                 Quote "/etc/out\"come" Root "/")
while(refusedPaths)
  list(POP_FRONT refusedPaths caseName bad)
  qv_device_files_case(Refused${caseName} QV_OUTCOME_FILE "${bad}"
    "QV_OUTCOME_FILE: .* is not an absolute path")
endwhile()
foreach(underTmp "/tmp" "/tmp/outcome" "/tmp/ramdisk/floor")
  string(MAKE_C_IDENTIFIER "${underTmp}" caseName)
  qv_device_files_case(UnderTmp${caseName} QV_SECURITY_VERSION_FILE "${underTmp}"
    "QV_SECURITY_VERSION_FILE: \"${underTmp}\" is under /tmp")
endforeach()
qv_device_files_case(TmpLookalikeAccepted QV_OUTCOME_FILE "/tmpfiles/outcome"
  "outcome record \"/tmpfiles/outcome\"")
