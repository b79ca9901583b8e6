# Third-party libraries, all from Debian packages, exposed as ov:: targets so that the
# native and the Windows cross build look the same to the rest of the tree.
if(CMAKE_CROSSCOMPILING AND WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/dependencies-mingw.cmake)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(Threads REQUIRED)
  add_library(ov_json INTERFACE)
  target_link_libraries(ov_json INTERFACE nlohmann_json::nlohmann_json)
  if(OV_BUILD_TESTS)
    find_package(GTest REQUIRED)
    add_library(ov_gtest INTERFACE)
    target_link_libraries(ov_gtest INTERFACE GTest::gtest GTest::gtest_main GTest::gmock)
  endif()
  if(OV_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

# In optimised Linux builds the functions a host runs from its start to its first reply are
# also laid out together (cmake/startup.order, made by scripts/startup-order.sh): every
# function gets its own section and lld places the listed ones first, so a start touches a
# few hundred kilobytes of code instead of pages scattered over the whole program. Sections
# nothing refers to are left out, and the relative relocations are packed (DT_RELR, lld 15 or
# later: Debian 12's lld-16), so the loader reads a few hundred bytes of them instead of some
# hundred kilobytes.
set(OV_STARTUP_ORDER_FILE "${CMAKE_CURRENT_LIST_DIR}/startup.order")
set(OV_STARTUP_ORDER OFF)
set(OV_STARTUP_LINK_OPTIONS "")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   AND NOT OV_SANITIZE AND NOT OV_TSAN AND NOT OV_FUZZ)
  find_program(OV_LLD ld.lld PATHS /usr/lib/llvm-19/bin /usr/lib/llvm-16/bin NO_DEFAULT_PATH)
  if(NOT OV_LLD)
    find_program(OV_LLD ld.lld)
  endif()
  if(OV_LLD)
    set(OV_STARTUP_ORDER ON)
    add_compile_options(-ffunction-sections -fdata-sections)
    # gcc finds ld.lld through -B, so that the newest one installed is taken.
    get_filename_component(lld_dir "${OV_LLD}" DIRECTORY)
    set(OV_STARTUP_LINK_OPTIONS -fuse-ld=lld "-B${lld_dir}/"
      "-Wl,--symbol-ordering-file=${OV_STARTUP_ORDER_FILE}" -Wl,--no-warn-symbol-ordering
      -Wl,--gc-sections)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld;-B${lld_dir}/;-Wl,-z,pack-relative-relocs" OV_LLD_RELR)
    if(OV_LLD_RELR)
      list(APPEND OV_STARTUP_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
    else()
      message(STATUS "${OV_LLD} cannot pack relocations (lld 15 or later can)")
    endif()
  else()
    message(STATUS "ld.lld not found: programs are linked without their start-up order")
  endif()
endif()

# spdlog is used as a compiled library with Debian's fmt. The definitions are set for the
# whole build rather than for spdlog's users, so that every unit is compiled with the same
# definitions and one precompiled header fits all (cmake/build_speed.cmake).
add_compile_definitions(SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)

# fmt and spdlog are compiled once into small static libraries that the programs carry
# (cmake/compiled/*.cpp include Debian's headers and instantiate what the headers declare but
# leave to a compiled library). Debian ships them only as shared libraries, and every shared
# library costs the program's start; header-only, every file including them would compile
# them again.
set(OV_COMPILED_GLUE "${CMAKE_CURRENT_LIST_DIR}/compiled")
add_library(ov_fmt STATIC "${OV_COMPILED_GLUE}/fmt_compiled.cpp")
if(OV_DEPENDENCY_INCLUDE)
  target_include_directories(ov_fmt SYSTEM PUBLIC "${OV_DEPENDENCY_INCLUDE}")
endif()
add_library(ov_spdlog STATIC "${OV_COMPILED_GLUE}/spdlog_compiled.cpp"
                             "${OV_COMPILED_GLUE}/spdlog_sinks_compiled.cpp")
if(WIN32)
  target_sources(ov_spdlog PRIVATE "${OV_COMPILED_GLUE}/spdlog_color_sinks_windows.cpp")
else()
  target_sources(ov_spdlog PRIVATE "${OV_COMPILED_GLUE}/spdlog_color_sinks_posix.cpp")
endif()
target_link_libraries(ov_spdlog PUBLIC ov_fmt Threads::Threads)
# No default logger: every logger is made by ov::get_logger, and the default one would cost a
# start its own sink and pattern. Only the registry's constructor, compiled here, reads this.
target_compile_definitions(ov_spdlog PRIVATE SPDLOG_DISABLE_DEFAULT_LOGGER)

add_library(ov::json ALIAS ov_json)
add_library(ov::fmt ALIAS ov_fmt)
add_library(ov::spdlog ALIAS ov_spdlog)
if(TARGET ov_gtest)
  add_library(ov::gtest ALIAS ov_gtest)
endif()

# The programs a user runs carry the C++ runtime instead of loading it: it is the largest of
# the libraries loaded at start, and the browser starts a host for every connection. (The
# Windows cross build links everything statically already.) In optimised Linux builds they are
# linked in their start-up order, without unused sections and with packed relocations (above).
function(ov_shipped_program target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(OV_STARTUP_ORDER)
    target_link_options(${target} PRIVATE ${OV_STARTUP_LINK_OPTIONS})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${OV_STARTUP_ORDER_FILE}")
  endif()
endfunction()
