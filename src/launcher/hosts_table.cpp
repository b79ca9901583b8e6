// Host selection.
#include "launcher/hosts_table.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "hosts/placeholder/placeholder_hosts.h"
#include "runtime/protocol.h"

namespace ov {

namespace {

std::string sorted_names(std::string_view HostRow::*field) {
  std::vector<std::string_view> names;
  for (const HostRow& host : HOST_ROWS)
    names.push_back(host.*field);
  std::sort(names.begin(), names.end());
  std::string joined;
  for (std::string_view name : names) {
    if (!joined.empty())
      joined += ", ";
    joined += name;
  }
  return joined;
}

const HostRow* find_by_link(std::string_view name) {
  for (const HostRow& host : HOST_ROWS) {
    if (host.link_name == name)
      return &host;
  }
  return nullptr;
}

}  // namespace

std::string default_origins() {
  std::string joined;
  for (std::string_view origin : EXTENSION_ORIGINS) {
    if (!joined.empty())
      joined += ",";
    joined += origin;
  }
  return joined;
}

Selection select_host(const HostArgs& argv) {
  Selection selection;
  const auto flag = std::find(argv.begin(), argv.end(), "--host");
  if (flag != argv.end()) {
    if (flag + 1 == argv.end()) {
      selection.error = "--host needs a name: " + sorted_names(&HostRow::host_name);
      return selection;
    }
    const std::string& wanted = *(flag + 1);
    for (const HostRow& host : HOST_ROWS) {
      if (host.link_name == wanted || host.host_name == wanted || host.short_name == wanted) {
        selection.host = &host;
        break;
      }
    }
    if (selection.host == nullptr) {
      selection.error =
          "unknown host '" + wanted + "' (known: " + sorted_names(&HostRow::link_name) + ")";
      return selection;
    }
    selection.args.assign(argv.begin(), flag);
    selection.args.insert(selection.args.end(), flag + 2, argv.end());
    return selection;
  }

  const std::filesystem::path program = argv.empty() ? std::string() : argv.front();
  const std::string name = program.filename().string();
  const HostRow* host = find_by_link(name);
  if (host == nullptr)
    host = find_by_link(program.stem().string());
  if (host == nullptr) {
    selection.error = "this program answers to one of " + sorted_names(&HostRow::link_name) +
                      "; it was invoked as '" + (name.empty() ? std::string("?") : name) +
                      "'. A native messaging manifest should point at one of those links, or "
                      "pass --host NAME.";
    return selection;
  }
  selection.host = host;
  selection.args = argv;
  return selection;
}

int run_host(const HostRow& row, const HostArgs& args) {
  const HostEntryFn entry = HOST_ENTRIES[&row - HOST_ROWS];
  return entry != nullptr ? entry(args) : run_placeholder_host(row, args);
}

}  // namespace ov
