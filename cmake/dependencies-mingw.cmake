# Windows cross build: Debian's headers of nlohmann-json, fmt and spdlog, exposed through a
# staging folder of links (never -I/usr/include, whose glibc headers would shadow MinGW's), and
# GoogleTest built from its Debian source package.
set(OV_STAGING_INCLUDE "${CMAKE_BINARY_DIR}/staging/include")
set(OV_DEPENDENCY_INCLUDE "${OV_STAGING_INCLUDE}")
file(MAKE_DIRECTORY "${OV_STAGING_INCLUDE}")
foreach(dir nlohmann fmt spdlog)
  if(NOT EXISTS "${OV_STAGING_INCLUDE}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${OV_STAGING_INCLUDE}/${dir}" SYMBOLIC)
  endif()
endforeach()
find_package(Threads REQUIRED)
add_library(ov_json INTERFACE)
target_include_directories(ov_json SYSTEM INTERFACE "${OV_STAGING_INCLUDE}")
if(OV_BUILD_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  # GoogleTest runs the tests and is not part of the program: compiled unoptimised it takes a
  # third of the time (its one unit was the longest of the Windows build).
  foreach(target IN ITEMS gtest gtest_main gmock)
    target_compile_options(${target} PRIVATE -O0)
  endforeach()
  add_library(ov_gtest INTERFACE)
  target_link_libraries(ov_gtest INTERFACE gtest gtest_main gmock)
endif()
if(OV_BUILD_BENCH)
  message(FATAL_ERROR "benchmarks are measured on the native build only (OV_BUILD_BENCH=OFF here)")
endif()
