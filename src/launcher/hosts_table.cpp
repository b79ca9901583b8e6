// Host selection.
#include "launcher/hosts_table.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "runtime/protocol.h"

namespace ov {

namespace {

std::string sorted_names(std::string_view HostEntry::*field) {
  std::vector<std::string_view> names;
  for (const HostEntry& host : HOSTS)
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

const HostEntry* find_by_link(std::string_view name) {
  for (const HostEntry& host : HOSTS) {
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
      selection.error = "--host needs a name: " + sorted_names(&HostEntry::host_name);
      return selection;
    }
    const std::string& wanted = *(flag + 1);
    for (const HostEntry& host : HOSTS) {
      if (host.link_name == wanted || host.host_name == wanted || host.short_name == wanted) {
        selection.host = &host;
        break;
      }
    }
    if (selection.host == nullptr) {
      selection.error =
          "unknown host '" + wanted + "' (known: " + sorted_names(&HostEntry::link_name) + ")";
      return selection;
    }
    selection.args.assign(argv.begin(), flag);
    selection.args.insert(selection.args.end(), flag + 2, argv.end());
    return selection;
  }

  const std::filesystem::path program = argv.empty() ? std::string() : argv.front();
  const std::string name = program.filename().string();
  const HostEntry* host = find_by_link(name);
  if (host == nullptr)
    host = find_by_link(program.stem().string());
  if (host == nullptr) {
    selection.error = "this program answers to one of " + sorted_names(&HostEntry::link_name) +
                      "; it was invoked as '" + (name.empty() ? std::string("?") : name) +
                      "'. A native messaging manifest should point at one of those links, or "
                      "pass --host NAME.";
    return selection;
  }
  selection.host = host;
  selection.args = argv;
  return selection;
}

}  // namespace ov
