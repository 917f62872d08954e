# ov_ship(target): the checks and the last steps of a shipped Windows executable.
#   - it imports nothing but Windows system libraries (scripts/check-imports);
#   - in a Release build its debug information moves to <exe>.debug beside it, linked
#     by a .gnu_debuglink section, and the executable itself is stripped;
#   - its size is printed, and the build fails when it exceeds OV_MAX_EXE_BYTES.
set(OV_MAX_EXE_BYTES 10485760 CACHE STRING "Largest size of a shipped executable, in bytes")

function(ov_ship target)
  if(NOT WIN32)
    return()
  endif()
  set(exe $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-imports ${exe}
    COMMENT "Checking the DLL imports of ${target}")
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${exe} ${exe}.debug
      COMMAND ${CMAKE_STRIP} --strip-all ${exe}
      COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${exe}.debug ${exe}
      COMMENT "Stripping ${target}; its debug information goes to ${target}.exe.debug")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-size ${exe} ${OV_MAX_EXE_BYTES}
    COMMENT "Checking the size of ${target}")
endfunction()
