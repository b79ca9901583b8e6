# Reads the host table (src/hosts/hosts.table) and sets, for the whole build:
#   OV_LINK_NAMES    every row's link name, in table order
#   OV_HOST_FOLDERS  the own folders under src/hosts, in table order
# and writes the rows as C++ into ${OV_GENERATED_DIR}/hosts/host_rows.inc (included by
# src/hosts/host_table.h) and the entries into ${OV_GENERATED_DIR}/launcher/host_entries.inc.
set(OV_HOST_TABLE "${PROJECT_SOURCE_DIR}/src/hosts/hosts.table")
set(OV_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${OV_HOST_TABLE}")

# "a,b" as the C++ initializer {"a", "b"}.
function(ov_names_initializer text out)
  string(REPLACE "," "\", \"" quoted "${text}")
  set(${out} "{\"${quoted}\"}" PARENT_SCOPE)
endfunction()

function(ov_yes_no value column row out)
  if(value STREQUAL "yes")
    set(${out} "true" PARENT_SCOPE)
  elseif(value STREQUAL "no")
    set(${out} "false" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "hosts.table row ${row}: ${column} must be yes or no, not '${value}'")
  endif()
endfunction()

file(STRINGS "${OV_HOST_TABLE}" ov_lines)
set(OV_LINK_NAMES)
set(OV_HOST_FOLDERS)
set(ov_arrays "")
set(ov_rows "")
set(ov_entry_declarations "")
set(ov_entries "")
set(ov_index 0)
foreach(line IN LISTS ov_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 12)
    message(FATAL_ERROR "hosts.table: a row has 12 columns, this one ${count}: ${line}")
  endif()
  list(GET fields 0 link)
  list(GET fields 1 host)
  list(GET fields 2 short)
  list(GET fields 3 version)
  list(GET fields 4 instrument)
  list(GET fields 5 types)
  list(GET fields 6 ping_types)
  list(GET fields 7 poll)
  list(GET fields 8 deferred)
  list(GET fields 9 published)
  list(GET fields 10 calibrated)
  list(GET fields 11 folder)
  if(NOT poll MATCHES "^[0-9]+(\\.[0-9]+)?$")
    message(FATAL_ERROR "hosts.table row ${link}: poll must be a number of seconds, not '${poll}'")
  endif()
  ov_yes_no("${ping_types}" "ping types" "${link}" ping_types)
  ov_yes_no("${deferred}" "deferred" "${link}" deferred)
  ov_yes_no("${calibrated}" "calibrated" "${link}" calibrated)
  list(APPEND OV_LINK_NAMES "${link}")

  ov_names_initializer("${types}" types_init)
  string(APPEND ov_arrays
    "inline constexpr std::string_view HOST_TYPES_${ov_index}[] = ${types_init};\n")
  if(published STREQUAL "*")
    set(published_span "{}")
  else()
    ov_names_initializer("${published}" published_init)
    string(APPEND ov_arrays
      "inline constexpr std::string_view HOST_PUBLISHED_${ov_index}[] = ${published_init};\n")
    set(published_span "HOST_PUBLISHED_${ov_index}")
  endif()
  string(APPEND ov_rows "    {\"${link}\", \"${host}\", \"${short}\", \"${short}.log\", \"${version}\", \"${instrument}\", HOST_TYPES_${ov_index}, ${ping_types}, ${poll}, ${deferred}, ${published_span}, ${calibrated}},\n")

  if(folder STREQUAL "-")
    string(APPEND ov_entries "    nullptr,\n")
  else()
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/src/hosts/${folder}/CMakeLists.txt")
      message(FATAL_ERROR "hosts.table row ${link}: no folder src/hosts/${folder}")
    endif()
    list(APPEND OV_HOST_FOLDERS "${folder}")
    string(APPEND ov_entry_declarations
      "int ${folder}_main(const std::vector<std::string>& args);\n")
    string(APPEND ov_entries "    &${folder}_main,\n")
  endif()
  math(EXPR ov_index "${ov_index} + 1")
endforeach()

file(CONFIGURE OUTPUT "${OV_GENERATED_DIR}/hosts/host_rows.inc" CONTENT
"// Made by CMake from src/hosts/hosts.table: change the table, not this file.
${ov_arrays}
inline constexpr HostRow HOST_ROWS[] = {
${ov_rows}};
" @ONLY)

file(CONFIGURE OUTPUT "${OV_GENERATED_DIR}/launcher/host_entries.inc" CONTENT
"// Made by CMake from src/hosts/hosts.table: change the table, not this file.
${ov_entry_declarations}
// The entry of each row of HOST_ROWS, in its order; nullptr for a placeholder.
inline constexpr HostEntryFn HOST_ENTRIES[] = {
${ov_entries}};
" @ONLY)
