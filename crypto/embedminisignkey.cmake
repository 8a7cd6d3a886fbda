# Embeds the Ed25519 key of the second release signature (a minisign public key file, its text) as
# ED25519_PUBLIC_KEY beside the RSA key in the key libraries of embedpublickey.cmake: corvela_key
# gets CORVELA_ED25519_PUBLIC_KEY_FILE, empty by default (no second signature is required, the
# updater behaves as without this feature); corvela_devkey gets none, so the tests keep today's
# updater; corvela_devkey_ed25519 (development RSA key and keys/dev-ed25519-public.key) is linked
# by the test-only updater with both keys and by the tests of the second signature.
# A key file must be what "minisign -G" or "corvela-release keygen" writes as the public key: an
# optional "untrusted comment:" line, then base64 of "Ed", the key id and the 32-byte key.
# In script mode (cmake -DCORVELA_ED25519_PUBLIC_KEY_FILE=... -P embedminisignkey.cmake) it only
# checks the file.

function(corvela_check_ed25519_key_file key_file)
  if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
    message(FATAL_ERROR "CORVELA_ED25519_PUBLIC_KEY_FILE (${key_file}): file not found")
  endif()
  file(STRINGS "${key_file}" key_lines LIMIT_COUNT 3)
  list(FILTER key_lines EXCLUDE REGEX "^untrusted comment: ")
  list(LENGTH key_lines key_line_count)
  # 42 bytes are 56 base64 characters without padding; "Ed" makes them start with "RW".
  if(NOT key_line_count EQUAL 1 OR NOT key_lines MATCHES "^RW[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "CORVELA_ED25519_PUBLIC_KEY_FILE (${key_file}): not a minisign public key file")
  endif()
  string(LENGTH "${key_lines}" key_length)
  if(NOT key_length EQUAL 56)
    message(FATAL_ERROR "CORVELA_ED25519_PUBLIC_KEY_FILE (${key_file}): not a minisign public key "
                        "(${key_length} base64 characters; a secret key file is longer)")
  endif()
  message(STATUS "Ed25519 verification key: ${key_file}")
endfunction()

# Adds the definition of ED25519_PUBLIC_KEY (key_file's text, or empty without a file) to the
# object library target.
function(corvela_add_ed25519_key target key_file)
  set(key_bytes "")
  if(key_file)
    corvela_check_ed25519_key_file("${key_file}")
    file(READ "${key_file}" key_hex HEX)
    string(TOLOWER "${key_hex}" key_hex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," key_bytes "${key_hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " key_bytes "${key_bytes}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key_file}")
  endif()
  set(key_source "${CMAKE_BINARY_DIR}/generated/${target}.ed25519key.cpp")
  file(CONFIGURE OUTPUT "${key_source}" CONTENT
"// Generated from '${key_file}'; do not edit.
#include \"crypto/ed25519publickey.h\"

const char ED25519_PUBLIC_KEY[] = {
    ${key_bytes}0x00
};
" @ONLY)
  target_sources(${target} PRIVATE "${key_source}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  corvela_check_ed25519_key_file("${CORVELA_ED25519_PUBLIC_KEY_FILE}")
  message(STATUS "Ed25519 key file is usable")
  return()
endif()

corvela_add_ed25519_key(corvela_key "${CORVELA_ED25519_PUBLIC_KEY_FILE}")
corvela_add_ed25519_key(corvela_devkey "")
corvela_key_library(corvela_devkey_ed25519 "${CMAKE_SOURCE_DIR}/keys/dev-public.key")
corvela_add_ed25519_key(corvela_devkey_ed25519 "${CMAKE_SOURCE_DIR}/keys/dev-ed25519-public.key")
