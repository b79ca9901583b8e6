# Windows cross build: Debian's headers of nlohmann-json, fmt and spdlog, exposed through a
# staging folder of links (never -I/usr/include, whose glibc headers would shadow MinGW's), and
# GoogleTest built from its Debian source package.
set(OV_STAGING_INCLUDE "${CMAKE_BINARY_DIR}/staging/include")
file(MAKE_DIRECTORY "${OV_STAGING_INCLUDE}")
foreach(dir nlohmann fmt spdlog)
  if(NOT EXISTS "${OV_STAGING_INCLUDE}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${OV_STAGING_INCLUDE}/${dir}" SYMBOLIC)
  endif()
endforeach()
find_package(Threads REQUIRED)
add_library(ov_json INTERFACE)
target_include_directories(ov_json SYSTEM INTERFACE "${OV_STAGING_INCLUDE}")
# fmt and spdlog are compiled once into small static libraries (cmake/mingw/*.cpp include
# Debian's headers and instantiate what the headers declare but leave to a compiled library);
# header-only, every file including them would compile them again.
set(OV_MINGW_GLUE "${CMAKE_CURRENT_LIST_DIR}/mingw")
add_library(ov_fmt STATIC "${OV_MINGW_GLUE}/fmt_compiled.cpp")
target_include_directories(ov_fmt SYSTEM PUBLIC "${OV_STAGING_INCLUDE}")
add_library(ov_spdlog STATIC "${OV_MINGW_GLUE}/spdlog_compiled.cpp"
                             "${OV_MINGW_GLUE}/spdlog_sinks_compiled.cpp")
target_link_libraries(ov_spdlog PUBLIC ov_fmt Threads::Threads)
target_compile_definitions(ov_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
if(OV_BUILD_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  add_library(ov_gtest INTERFACE)
  target_link_libraries(ov_gtest INTERFACE gtest gtest_main gmock)
endif()
if(OV_BUILD_BENCH)
  message(FATAL_ERROR "benchmarks are measured on the native build only (OV_BUILD_BENCH=OFF here)")
endif()
