# The root key that a build trusts (root id "root-1"): 43 characters of base64url, the
# Ed25519 public key. The development root of src/trust/testdata/ has a private half
# that anyone can read, so an optimised build refuses it unless OV_ALLOW_DEVELOPMENT_ROOT
# says that this build is for tests or a demonstration.
set(OV_DEVELOPMENT_ROOT_KEY "ffgA3ODDsbB2S8cu2NUSm6NL83ZxjuVZDAUvihRPDEY")

function(ov_check_root_key key build_type allow)
  if(NOT key MATCHES "^[A-Za-z0-9_-]+[AEIMQUYcgkosw048]$" OR NOT key MATCHES "^...........................................$")
    message(FATAL_ERROR "OV_TRUST_ROOT_KEY must be 43 characters of base64url (a 32-byte Ed25519 public key)")
  endif()
  if(key STREQUAL OV_DEVELOPMENT_ROOT_KEY AND build_type MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT allow)
    message(FATAL_ERROR "A ${build_type} build trusts the development root key, whose private half is public. "
                        "Set OV_TRUST_ROOT_KEY to the service's root key, or OV_ALLOW_DEVELOPMENT_ROOT=ON for a "
                        "build that is only for tests or a demonstration.")
  endif()
endfunction()

# Run as a script (cmake -DKEY=... -DBUILD_TYPE=... -DALLOW=... -P root_key.cmake) by the tests.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ov_check_root_key("${KEY}" "${BUILD_TYPE}" "${ALLOW}")
endif()
