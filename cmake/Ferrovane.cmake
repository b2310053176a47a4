# Build settings shared by every target of the project's own code.

set(FERROVANE_WARNINGS
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough)
# Off for whoever builds from source, so that a newer compiler's new warning does not stop
# the build; on in the project's scripts and CI, where a warning is a fault to fix.
if(FERROVANE_WERROR)
  list(APPEND FERROVANE_WARNINGS -Werror)
  # g++ 12 at -O3 sees overlapping copies inside libstdc++'s own string code wherever a
  # short literal meets a std::string ("'" + s, s = "'"): a known false positive of that
  # release, shown but not fatal there; other compilers keep -Wrestrict an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND FERROVANE_WARNINGS -Wno-error=restrict)
  endif()
endif()

if(FERROVANE_SANITIZE STREQUAL "asan")
  set(FERROVANE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(FERROVANE_SANITIZE STREQUAL "tsan")
  set(FERROVANE_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT FERROVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FERROVANE_SANITIZE must be empty, asan or tsan")
endif()
if(FERROVANE_SAN_FLAGS)
  add_compile_options(${FERROVANE_SAN_FLAGS})
  add_link_options(${FERROVANE_SAN_FLAGS})
endif()

# The hardening Debian builds its packages with (dpkg-buildflags): stack protector, checked
# format strings, fortified libc calls where the optimiser can see sizes, and a read-only,
# immediately bound relocation table. Applies to every target, tests included.
option(FERROVANE_HARDENING "Build with Debian's hardening flags" ON)
if(FERROVANE_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # glibc's fortified calls need optimisation and warn without it.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE$<SEMICOLON>-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# ferrovane/version.hpp: the version from project(), for every program that says it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in
  ${PROJECT_BINARY_DIR}/generated/ferrovane/version.hpp @ONLY)

# Applies the strict warnings to one of the project's own targets.
function(ferrovane_strict target)
  target_compile_options(${target} PRIVATE ${FERROVANE_WARNINGS})
endfunction()

# ferrovane_library(name SOURCES ... [DEPS ...]) builds lib<name> from a folder,
# with the project root as include root so that headers read "msg/loconet_msg.hpp".
function(ferrovane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  ferrovane_strict(${name})
endfunction()

# ferrovane_test(name SOURCES ... [DEPS ...] [LABELS area ...] [SERIAL]): one GoogleTest
# binary, each TEST registered with ctest on its own. SERIAL runs its tests alone: bus scripts
# that count writes per command need a machine not also running the rest of the suite, since
# a machine that stalls past the echo limit costs a write again.
function(ferrovane_test name)
  cmake_parse_arguments(A "SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    FERROVANE_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    FERROVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  ferrovane_strict(${name})
  # Discovered tests take one label only (a list does not survive discovery): the area, joined
  # with "threaded" for a binary whose tests start threads, so that both -L drv and -L threaded
  # (label regular expressions) find "drv-threaded" and nothing else is taken for threaded.
  list(POP_FRONT A_LABELS area)
  if("threaded" IN_LIST A_LABELS)
    string(APPEND area "-threaded")
  endif()
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  # The longest script waits out the driver's 5000 ms reply time-out; a hang fails in a
  # minute instead of holding the run for ctest's default 1500 s.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${area}" RUN_SERIAL ${serial} TIMEOUT 60)
endfunction()
