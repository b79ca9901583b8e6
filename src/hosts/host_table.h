// The host table: each personality's identity and serve options, one row per host, made from
// src/hosts/hosts.table by CMake. The launcher, the placeholders and the hosts read it.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

struct HostRow {
  std::string_view link_name;               // ov-i1pro-host; also the logger's name
  std::string_view host_name;               // i1pro_host
  std::string_view short_name;              // i1pro; also the simulator's instrument name
  std::string_view log_file;                // i1pro.log
  std::string_view version;                 // the host's own version
  std::string_view instrument;              // the instrument word
  std::span<const std::string_view> types;  // measurement types, in order
  bool ping_has_types;
  double poll_sec;        // longest wait for a message before an idle tick
  bool deferred_replies;  // whether a command may be answered later
  // The handlers the patch subsystem sees; empty for the whole table.
  std::span<const std::string_view> published_handlers;
  bool publish_calibrated;
};

#include "hosts/host_rows.inc"

// The row of the host with this short name ("i1pro"). A name not in the table fails the
// build where it is a constant, and throws std::logic_error otherwise.
constexpr const HostRow& host_row(std::string_view short_name) {
  for (const HostRow& row : HOST_ROWS) {
    if (row.short_name == short_name)
      return row;
  }
  throw std::logic_error("no host named " + std::string(short_name) + " in the host table");
}

// Names of the table as strings.
inline std::vector<std::string> name_list(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace ov
