# Tests of the configure-time key reading (cmake/QvTrustedKeys.cmake), run as
# a script: which QV_TRUSTED_KEYS and QV_MIN_SECURITY_VERSION stop the
# configure step, each with its message, and which are accepted.

set(keys ${PROJECT_SOURCE_DIR}/testsupport/signing-keys)
set(refused ${keys}/refused)
set(a ${keys}/trusted-a.pub)
set(b ${keys}/trusted-b.pub)
set(u ${keys}/untrusted.pub)

# qv_trusted_keys_case(NAME KEYS VERSION EXPECTED): KEYS separated by '|';
# EXPECTED is a regular expression the script's output must match; its spaces
# also match line breaks.
function(qv_trusted_keys_case name keyList version expected)
  # CMake wraps long messages at spaces.
  string(REPLACE " " "[ \n]+" expected "${expected}")
  add_test(NAME trusted_keys.${name}
           COMMAND ${CMAKE_COMMAND} "-DQV_TRUSTED_KEYS=${keyList}"
                   -DQV_MIN_SECURITY_VERSION=${version}
                   -P ${PROJECT_SOURCE_DIR}/cmake/QvTrustedKeys.cmake)
  set_tests_properties(trusted_keys.${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${expected}" LABELS "signing")
endfunction()

qv_trusted_keys_case(TwoKeysAccepted "${a}|${b}" 3
  "Signing build: 2 trusted key\\(s\\), minimum security version 3")
qv_trusted_keys_case(TestKeyWarned "${a}" 0
  "trusted-a.pub is a test key; its private key is published")
qv_trusted_keys_case(MissingFile "${keys}/none.pub" 0 "none.pub: no such file")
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
