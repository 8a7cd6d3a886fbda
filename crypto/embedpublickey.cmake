# Embeds a verification key as PUBLIC_KEY in a small library of its own, one translation unit:
# corvela_key holds the key named by CORVELA_PUBLIC_KEY_FILE (linked by the shipped updater and the
# tools), corvela_devkey the development key in keys/ (linked by the tests, which sign their releases
# with its private half, and by a test-only updater). Nothing at run time chooses between them.
# A key file must be a public key file as corvela-sign writes it: 2048 bytes, starting with the DER
# of an RSA public key (SEQUENCE of the modulus and the exponent). Anything else stops the configure
# step, so a build can never ship without a usable key or with a private key inside.
# In script mode (cmake -DCORVELA_PUBLIC_KEY_FILE=... -P embedpublickey.cmake) it only checks the file.

function(corvela_key_fail key_file reason)
  message(FATAL_ERROR "CORVELA_PUBLIC_KEY_FILE (${key_file}): ${reason}")
endfunction()

# Reads a DER length at byte offset `pos` of the hex string; sets <prefix>_LEN and <prefix>_NEXT.
function(corvela_der_length hex pos prefix)
  string(LENGTH "${hex}" hex_length)
  math(EXPR at "${pos} * 2")
  math(EXPR last "${at} + 6")
  if(last GREATER hex_length)
    corvela_key_fail("${key_file}" "not an RSA public key (DER runs past the end of the file)")
  endif()
  string(SUBSTRING "${hex}" ${at} 2 first)
  math(EXPR first "0x${first}")
  if(first LESS 128)
    set(len ${first})
    math(EXPR next "${pos} + 1")
  elseif(first EQUAL 129 OR first EQUAL 130)
    math(EXPR count "${first} - 128")
    math(EXPR at "${at} + 2")
    math(EXPR digits "${count} * 2")
    string(SUBSTRING "${hex}" ${at} ${digits} len)
    math(EXPR len "0x${len}")
    math(EXPR next "${pos} + 1 + ${count}")
  else()
    corvela_key_fail("${key_file}" "not an RSA public key (unsupported DER length)")
  endif()
  set(${prefix}_LEN ${len} PARENT_SCOPE)
  set(${prefix}_NEXT ${next} PARENT_SCOPE)
endfunction()

# Stops the configure step unless key_file is a usable public key file.
function(corvela_check_key_file key_file)
  if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
    corvela_key_fail("${key_file}" "file not found")
  endif()
  file(SIZE "${key_file}" key_size)
  if(NOT key_size EQUAL 2048)
    corvela_key_fail("${key_file}" "${key_size} bytes; a key file has exactly 2048")
  endif()
  file(READ "${key_file}" key_hex HEX)
  string(TOLOWER "${key_hex}" key_hex)

  string(SUBSTRING "${key_hex}" 0 2 tag)
  if(NOT tag STREQUAL "30")
    corvela_key_fail("${key_file}" "not an RSA public key (no DER SEQUENCE at the start)")
  endif()
  corvela_der_length("${key_hex}" 1 seq)
  math(EXPR seq_end "${seq_NEXT} + ${seq_LEN}")
  if(seq_end GREATER 2048)
    corvela_key_fail("${key_file}" "not an RSA public key (DER longer than the file)")
  endif()

  set(pos ${seq_NEXT})
  set(integers 0)
  while(pos LESS seq_end)
    math(EXPR at "${pos} * 2")
    string(SUBSTRING "${key_hex}" ${at} 2 tag)
    if(NOT tag STREQUAL "02")
      corvela_key_fail("${key_file}" "not an RSA public key (SEQUENCE holds something other than INTEGERs)")
    endif()
    math(EXPR after_tag "${pos} + 1")
    corvela_der_length("${key_hex}" ${after_tag} int)
    math(EXPR int_end "${int_NEXT} + ${int_LEN}")
    if(int_end GREATER seq_end OR int_LEN EQUAL 0)
      corvela_key_fail("${key_file}" "not an RSA public key (DER structure is inconsistent)")
    endif()
    if(integers EQUAL 0)
      set(modulus_bytes ${int_LEN})
      math(EXPR at "${int_NEXT} * 2")
      string(SUBSTRING "${key_hex}" ${at} 2 lead)
      if(lead STREQUAL "00")
        math(EXPR modulus_bytes "${modulus_bytes} - 1")
      endif()
    endif()
    math(EXPR integers "${integers} + 1")
    math(EXPR pos "${int_NEXT} + ${int_LEN}")
  endwhile()
  if(NOT pos EQUAL seq_end)
    corvela_key_fail("${key_file}" "not an RSA public key (DER structure is inconsistent)")
  endif()
  if(integers EQUAL 9)
    corvela_key_fail("${key_file}" "this is a private key; give the public key file")
  endif()
  if(NOT integers EQUAL 2)
    corvela_key_fail("${key_file}" "not an RSA public key (expected the modulus and the exponent)")
  endif()
  if(modulus_bytes LESS 128 OR modulus_bytes GREATER 512)
    corvela_key_fail("${key_file}" "modulus of ${modulus_bytes} bytes; 128 to 512 are supported")
  endif()

  get_filename_component(key_name "${key_file}" NAME)
  if(key_name MATCHES "^dev-")
    message(STATUS "Verification key: ${key_file} (development key, not for release builds)")
  else()
    message(STATUS "Verification key: ${key_file}")
  endif()

endfunction()

# Makes the object library `target` that defines PUBLIC_KEY as the content of key_file. Programs
# link it directly, so its object is part of every link whatever the order of the libraries.
function(corvela_key_library target key_file)
  corvela_check_key_file("${key_file}")
  file(READ "${key_file}" key_hex HEX)
  string(TOLOWER "${key_hex}" key_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," key_bytes "${key_hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " key_bytes "${key_bytes}")
  set(key_source "${CMAKE_BINARY_DIR}/generated/${target}.cpp")
  file(CONFIGURE OUTPUT "${key_source}" CONTENT
"// Generated from ${key_file}; do not edit.
#include \"crypto/publickey.h\"

const unsigned char PUBLIC_KEY[KEY_FILE_SIZE] = {
    ${key_bytes}
};
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key_file}")
  add_library(${target} OBJECT "${key_source}")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE PkgConfig::TOMCRYPT PkgConfig::TFM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  corvela_check_key_file("${CORVELA_PUBLIC_KEY_FILE}")
  message(STATUS "Key file is usable")
  return()
endif()

corvela_key_library(corvela_key "${CORVELA_PUBLIC_KEY_FILE}")
corvela_key_library(corvela_devkey "${CMAKE_SOURCE_DIR}/keys/dev-public.key")
