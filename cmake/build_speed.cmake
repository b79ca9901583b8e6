# Compile time: one precompiled header per build for the third-party headers every unit reads.
#
# Most of a unit's compile goes to the JSON library, spdlog, fmt and the standard headers they
# pull in (parsed again by every unit), and to the templates they instantiate. Builds
# precompile those headers once in ov_pch (the tests' header adds GoogleTest in ov_test_pch)
# and every C++ target of src/ and tests/ reuses it (docs/development.md has the figures).
# Unity builds (-DCMAKE_UNITY_BUILD=ON, set by scripts/test.sh and scripts/demo.sh) join a
# library's or program's units in batches so that those templates are instantiated once per
# batch; a plain build still compiles every unit on its own. A test program's files are joined
# too (a subsystem's tests are one program): what they share lives in tests/support or a header
# beside them, and names in a file's anonymous namespace must not repeat another file's.
#
# Every target of a build is compiled with the same definitions (spdlog's are set for the whole
# build, not only for its users), so that one precompiled header is valid for all of them.
option(OV_PCH "Precompile the third-party headers once per build (GCC, clang)" ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16 CACHE STRING "Units joined in one unity-build unit")

set(OV_PCH_HEADERS
  <algorithm> <array> <chrono> <cmath> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <span> <stdexcept> <string> <string_view> <system_error> <thread> <utility>
  <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/logger.h>)

# In optimised builds (the Windows one among them) the tests' own code is optimised less
# (-O1): it checks rather than measures, and a test program then compiles in two thirds of
# the time it takes at -O3 (at -O0 its objects grow sixfold and linking takes back what the
# compile saves). The tests' precompiled header is compiled alike, as a compiler uses a header
# only with the optimisation it was made with.
set(OV_TEST_COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)

set(OV_PCH_ENABLED OFF)
if(OV_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
  set(OV_PCH_ENABLED ON)
endif()

# Called once every target exists: gives each C++ target below DIR the precompiled header
# that fits it.
function(ov_use_precompiled_headers dir)
  if(NOT OV_PCH_ENABLED)
    return()
  endif()
  if(NOT TARGET ov_pch)
    add_library(ov_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/compiled/pch.cpp")
    target_link_libraries(ov_pch PRIVATE ov::json ov::fmt ov::spdlog)
    target_precompile_headers(ov_pch PRIVATE ${OV_PCH_HEADERS})
    if(TARGET ov::gtest)
      add_library(ov_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/compiled/pch.cpp")
      target_link_libraries(ov_test_pch PRIVATE ov::json ov::fmt ov::spdlog ov::gtest)
      target_compile_options(ov_test_pch PRIVATE ${OV_TEST_COMPILE_OPTIONS})
      target_precompile_headers(ov_test_pch PRIVATE ${OV_PCH_HEADERS} <gtest/gtest.h>
        <gmock/gmock.h>)
    endif()
  endif()
  _ov_precompile_below("${dir}")
endfunction()

function(_ov_precompile_below dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    # (A shared library is compiled as position-independent code, which the header is not.)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    # Only targets written wholly in C++ (a C source cannot take a C++ header).
    get_target_property(sources ${target} SOURCES)
    set(cxx_only ON)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cxx|cc|h|hpp)$")
        set(cxx_only OFF)
      endif()
    endforeach()
    if(NOT cxx_only)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(TARGET ov_test_pch AND "ov::gtest" IN_LIST libs)
      target_precompile_headers(${target} REUSE_FROM ov_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM ov_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _ov_precompile_below("${subdir}")
  endforeach()
endfunction()
