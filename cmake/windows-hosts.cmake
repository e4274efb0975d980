# The Windows builds of the simulated board's stand-in libraries (TARMO.dll, VIMBEL.dll) and of
# the reference hosts, run under Wine against the deliverables of the Windows build. They share
# the C++ run-time DLLs, which go beside them: C++ objects and exceptions cross TARMO.dll.

# They only serve the comparison with the Linux runs, a few dozen runs of each host: -O1 makes
# them a quarter cheaper to build than the release's -O3, and the runs stay as quick.
set(CMAKE_C_FLAGS_RELEASE "-O1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG")

# Header-only libraries come from the build machine; only their own folders are put on the path.
set(BOARD_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${BOARD_HOST_INCLUDE})
foreach(dir nlohmann CLI)
  if(NOT EXISTS ${BOARD_HOST_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${BOARD_HOST_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                              ${BOARD_HOST_INCLUDE})

# Exports: everything, so the hosts reach the board's C++ interface; stdcall names undecorated,
# as the deliverables import them.
function(windows_host_binary target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll")
    target_link_options(${target} PRIVATE -Wl,--export-all-symbols -Wl,--kill-at)
  endif()
endfunction()

foreach(runtime libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}")
    # libwinpthread lives with the target's libraries, not the compiler's.
    set(found /usr/${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32/lib/${runtime})
  endif()
  if(EXISTS "${found}")
    file(COPY ${found} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  endif()
endforeach()
