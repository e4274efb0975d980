# libsodium for the Windows stand-ins, built here by the cross compiler from Debian's source
# package (scripts/libsodium-source.sh): the same library, the same answers, as on Linux. Its
# reference C code only; the optimised variants are chosen by the configure script this build
# does not run, and the stand-ins do not need their speed.
set(SODIUM_SOURCE ${CMAKE_BINARY_DIR}/third_party/libsodium)
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/libsodium-source.sh ${SODIUM_SOURCE}
                RESULT_VARIABLE fetched)
if(NOT fetched EQUAL 0)
  message(FATAL_ERROR "libsodium's source package could not be had")
endif()
set(SODIUM_DIR ${SODIUM_SOURCE}/src/libsodium)

# version.h is made by the configure script from configure.ac's numbers.
file(READ ${SODIUM_SOURCE}/configure.ac configure_ac)
string(REGEX MATCH "AC_INIT\\(\\[libsodium\\],\\[([0-9.]+)\\]" _ "${configure_ac}")
set(VERSION ${CMAKE_MATCH_1})
string(REGEX MATCH "SODIUM_LIBRARY_VERSION_MAJOR=([0-9]+)" _ "${configure_ac}")
set(SODIUM_LIBRARY_VERSION_MAJOR ${CMAKE_MATCH_1})
string(REGEX MATCH "SODIUM_LIBRARY_VERSION_MINOR=([0-9]+)" _ "${configure_ac}")
set(SODIUM_LIBRARY_VERSION_MINOR ${CMAKE_MATCH_1})
set(SODIUM_LIBRARY_MINIMAL_DEF "")
# The headers go beside it, as an installed libsodium has them.
set(SODIUM_GENERATED ${CMAKE_BINARY_DIR}/third_party/sodium-include)
file(COPY ${SODIUM_DIR}/include/ DESTINATION ${SODIUM_GENERATED} PATTERN "*.in" EXCLUDE)
configure_file(${SODIUM_DIR}/include/sodium/version.h.in ${SODIUM_GENERATED}/sodium/version.h
               @ONLY)

file(GLOB_RECURSE SODIUM_SOURCES ${SODIUM_DIR}/*.c)
add_library(sodium STATIC ${SODIUM_SOURCES})
target_include_directories(sodium PUBLIC ${SODIUM_GENERATED} PRIVATE ${SODIUM_GENERATED}/sodium)
target_compile_definitions(sodium PUBLIC SODIUM_STATIC=1 PRIVATE CONFIGURED=1
                                                                 NATIVE_LITTLE_ENDIAN=1)
# Not our code: its warnings are its maintainers'.
target_compile_options(sodium PRIVATE -w)
# randombytes: RtlGenRandom.
target_link_libraries(sodium PUBLIC advapi32)
