// The manifest commands over the browser table: options, the manifest itself, and the walk
// that writes or removes each browser's eight manifests (and, on Windows, their keys).
#include "launcher/manifests.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/system.h"
#include "runtime/protocol.h"

namespace ov {

namespace {

constexpr std::string_view INSTALL_FLAG = "--install-manifests";
constexpr std::string_view UNINSTALL_FLAG = "--uninstall-manifests";
// A manifest of ours is a few hundred bytes; anything far larger is someone else's.
constexpr std::uintmax_t MAX_MANIFEST_BYTES = 1 << 20;

std::string browser_names() {
  std::string names;
  for (const BrowserRow& row : BROWSERS) {
    if (!names.empty())
      names += ", ";
    names += row.name;
  }
  return names;
}

const BrowserRow* find_browser(std::string_view name) {
  for (const BrowserRow& row : BROWSERS) {
    if (row.name == name)
      return &row;
  }
  return nullptr;
}

void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end())
    list.push_back(value);
}

std::string in_quotes(std::string_view text) {
  return "'" + excerpt(text) + "'";
}

// Where one browser (or one profile folder) takes the manifests.
struct Target {
  fs::path folder;                      // the manifest files
  std::optional<std::string> key_base;  // Windows: <browser key>\NativeMessagingHosts
};

fs::path browser_dir(const BrowserRow& row, const ManifestPlaces& places) {
  if (places.system == ManifestSystem::macos)
    return places.home / utf8_path(row.macos_dir);
  return places.config_home / utf8_path(row.linux_dir);
}

bool usable_base(const fs::path& folder) {
  return !folder.empty() && folder.is_absolute();
}

std::vector<Target> targets(const ManifestOptions& options, const ManifestPlaces& places) {
  if (options.user_data_dir)
    return {{*options.user_data_dir / utf8_path(MANIFEST_FOLDER), std::nullopt}};
  const bool windows = places.system == ManifestSystem::windows;
  const fs::path& base = windows                                  ? places.windows_files
                         : places.system == ManifestSystem::macos ? places.home
                                                                  : places.config_home;
  if (!usable_base(base))
    throw ManifestError(
        "cannot tell where this user's browser folders are (no home folder); "
        "pass --user-data-dir DIR");
  if (windows && places.registry == nullptr)
    throw ManifestError("the registry is not available");

  std::vector<const BrowserRow*> rows;
  for (const std::string& name : options.browsers)
    rows.push_back(find_browser(name));
  const bool chosen = !rows.empty();
  if (!chosen) {
    for (const BrowserRow& row : BROWSERS)
      rows.push_back(&row);
  }

  std::vector<Target> found;
  std::string looked_at;
  for (const BrowserRow* row : rows) {
    // Installing for every browser means every browser this user has; removing looks at all.
    if (options.install && !chosen) {
      bool present = false;
      try {
        std::error_code error;
        present = windows ? places.registry->key_exists(std::string(row->windows_key))
                          : fs::is_directory(browser_dir(*row, places), error);
      } catch (const std::system_error& e) {
        throw ManifestError(std::string(e.what()));
      }
      if (!present) {
        looked_at += looked_at.empty() ? "" : ", ";
        looked_at += windows ? "HKCU\\" + std::string(row->windows_key)
                             : path_text(browser_dir(*row, places));
        continue;
      }
    }
    if (windows) {
      found.push_back({places.windows_files / utf8_path(row->name),
                       std::string(row->windows_key) + "\\" + std::string(MANIFEST_FOLDER)});
    } else {
      found.push_back({browser_dir(*row, places) / utf8_path(MANIFEST_FOLDER), std::nullopt});
    }
  }
  if (found.empty())
    throw ManifestError("no browser found for this user (looked for " + looked_at +
                        "); name one with --browser NAME (" + browser_names() +
                        ") or a profile folder with --user-data-dir DIR");
  return found;
}

fs::path link_path(const HostRow& host, const ManifestPlaces& places) {
  std::string file(host.link_name);
  if (places.system == ManifestSystem::windows)
    file += ".exe";
  return places.program_folder / utf8_path(file);
}

// The file's bytes, or nothing when it does not exist or is too large to be a manifest.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > MAX_MANIFEST_BYTES)
    return std::nullopt;
  std::optional<std::string> text = read_file(path);
  if (!text)
    throw ManifestError("cannot read " + path_text(path));
  return text;
}

// Whether the manifest at `path` was written by this installation: our name for `host` and a
// path into this program folder.
bool is_ours(const fs::path& path, const HostRow& host, const ManifestPlaces& places) {
  const std::optional<std::string> text = read_small_file(path);
  if (!text)
    return false;
  const std::optional<Json> manifest = decode_json(*text, {16, 1000});
  if (!manifest || !manifest->is_object())
    return false;
  const auto name = manifest->find("name");
  const auto program = manifest->find("path");
  if (name == manifest->end() || !name->is_string() || *name != manifest_name(host) ||
      program == manifest->end() || !program->is_string())
    return false;
  const fs::path target = utf8_path(program->get<std::string>());
  return target.is_absolute() &&
         target.parent_path().lexically_normal() == places.program_folder.lexically_normal();
}

// Writes the lines of what happened and counts the changes, for the report of a failure.
class Report {
 public:
  explicit Report(const ManifestLines& say) : say_(say) {}
  void changed(const std::string& line) {
    ++changes_;
    say(line);
  }
  void say(const std::string& line) { say_(line); }
  [[noreturn]] void fail(const std::string& what) const {
    if (changes_ == 0)
      throw ManifestError(what + " (nothing was changed)");
    if (changes_ == 1)
      throw ManifestError(what + " (the change listed above was made before this failure)");
    throw ManifestError(what + " (the " + std::to_string(changes_) +
                        " changes listed above were made before this failure)");
  }

 private:
  const ManifestLines& say_;
  int changes_ = 0;
};

std::string reason(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e))
    return system->code().message();
  return e.what();
}

void install_one(const Target& target, const HostRow& host, const std::string& text,
                 const ManifestPlaces& places, Report& report) {
  const fs::path path = target.folder / utf8_path(manifest_name(host) + ".json");
  const std::string shown = path_text(path);
  try {
    if (read_small_file(path) == text) {
      report.say("unchanged " + shown);
    } else {
      write_file_atomically(path, text);
      report.changed("wrote " + shown);
    }
  } catch (const ManifestError& e) {
    report.fail(e.what());
  } catch (const std::exception& e) {
    report.fail("cannot write " + shown + ": " + reason(e));
  }
  if (!target.key_base)
    return;
  const std::string key = *target.key_base + "\\" + manifest_name(host);
  try {
    if (places.registry->default_value(key) == shown) {
      report.say("unchanged HKCU\\" + key);
    } else {
      places.registry->set_default_value(key, shown);
      report.changed("set HKCU\\" + key + " to " + shown);
    }
  } catch (const std::exception& e) {
    report.fail("cannot set HKCU\\" + key + ": " + reason(e));
  }
}

void uninstall_one(const Target& target, const HostRow& host, const ManifestPlaces& places,
                   Report& report) {
  const fs::path path = target.folder / utf8_path(manifest_name(host) + ".json");
  const std::string shown = path_text(path);
  // The key first: it never points at a file that is already gone.
  if (target.key_base) {
    const std::string key = *target.key_base + "\\" + manifest_name(host);
    try {
      const std::optional<std::string> value = places.registry->default_value(key);
      if (value == shown) {
        places.registry->delete_key(key);
        report.changed("removed HKCU\\" + key);
      } else if (value) {
        report.say("kept HKCU\\" + key + ": it names another manifest, " + *value);
      }
    } catch (const std::exception& e) {
      report.fail("cannot remove HKCU\\" + key + ": " + reason(e));
    }
  }
  try {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error)))
      return;
    if (!is_ours(path, host, places)) {
      report.say("kept " + shown + ": not a manifest of this installation");
      return;
    }
    fs::remove(path);
    report.changed("removed " + shown);
  } catch (const ManifestError& e) {
    report.fail(e.what());
  } catch (const std::exception& e) {
    report.fail("cannot remove " + shown + ": " + reason(e));
  }
}

}  // namespace

bool wants_manifests(const std::vector<std::string>& argv) {
  return std::any_of(
      argv.begin() + std::min<std::size_t>(argv.size(), 1), argv.end(),
      [](const std::string& arg) { return arg == INSTALL_FLAG || arg == UNINSTALL_FLAG; });
}

bool is_extension_origin(std::string_view origin) {
  constexpr std::size_t ID_LENGTH = 32;
  if (origin.size() != ORIGIN_PREFIX.size() + ID_LENGTH + 1 || !origin.starts_with(ORIGIN_PREFIX) ||
      origin.back() != '/')
    return false;
  const std::string_view id = origin.substr(ORIGIN_PREFIX.size(), ID_LENGTH);
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

ManifestOptions parse_manifest_options(const std::vector<std::string>& argv) {
  ManifestOptions options;
  bool install = false;
  bool uninstall = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == INSTALL_FLAG) {
      install = true;
      continue;
    }
    if (arg == UNINSTALL_FLAG) {
      uninstall = true;
      continue;
    }
    if (arg != "--browser" && arg != "--origin" && arg != "--user-data-dir")
      throw ManifestError("unknown option " + in_quotes(arg) +
                          " (the manifest commands take --browser NAME, --origin ORIGIN and "
                          "--user-data-dir DIR)");
    if (i + 1 == argv.size())
      throw ManifestError(arg + " needs a value");
    const std::string& value = argv[++i];
    if (arg == "--browser") {
      if (find_browser(value) == nullptr)
        throw ManifestError("unknown browser " + in_quotes(value) + " (known: " + browser_names() +
                            ")");
      add_once(options.browsers, value);
    } else if (arg == "--origin") {
      if (!is_extension_origin(value))
        throw ManifestError("not an extension origin: " + in_quotes(value) +
                            " (an origin is chrome-extension://, the extension's 32-letter id "
                            "of letters a to p, and /)");
      add_once(options.origins, value);
    } else {
      if (options.user_data_dir)
        throw ManifestError("--user-data-dir given twice");
      if (value.empty())
        throw ManifestError("--user-data-dir needs a folder");
      std::error_code error;
      const fs::path folder = utf8_path(value);
      const fs::path absolute = fs::absolute(folder, error);
      options.user_data_dir = (error ? folder : absolute).lexically_normal();
    }
  }
  if (install && uninstall)
    throw ManifestError("--install-manifests and --uninstall-manifests exclude each other");
  options.install = install;
  if (!install && !uninstall)
    throw ManifestError("neither --install-manifests nor --uninstall-manifests");
  if (options.user_data_dir && !options.browsers.empty())
    throw ManifestError("--user-data-dir names one browser profile; --browser does not apply");
  if (uninstall && !options.origins.empty())
    throw ManifestError("--origin applies to --install-manifests only");
  return options;
}

std::string manifest_name(const HostRow& host) {
  return std::string(MANIFEST_NAME_PREFIX) + std::string(host.short_name);
}

std::string manifest_text(const HostRow& host, const ManifestPlaces& places,
                          const std::vector<std::string>& origins) {
  Json manifest;
  manifest["name"] = manifest_name(host);
  manifest["description"] = "Ovalis Tessaline " + std::string(host.short_name) + " host";
  manifest["path"] = path_text(link_path(host, places));
  manifest["type"] = "stdio";
  manifest["allowed_origins"] = origins;
  try {
    return manifest.dump(2) + "\n";
  } catch (const Json::exception&) {
    throw ManifestError("the program folder " + path_text(places.program_folder) +
                        " is not named in UTF-8 text; a manifest cannot name it");
  }
}

void run_manifests(const ManifestOptions& options, const ManifestPlaces& places,
                   const ManifestLines& say) {
  const std::vector<Target> where = targets(options, places);
  Report report(say);
  if (!options.install) {
    for (const Target& target : where) {
      for (const HostRow& host : HOST_ROWS)
        uninstall_one(target, host, places, report);
      // The Windows manifest folders are ours alone: they go once empty (a folder that still
      // holds something stays, and that is no failure).
      if (target.key_base) {
        std::error_code ignored;
        fs::remove(target.folder, ignored);
        fs::remove(target.folder.parent_path(), ignored);
      }
    }
    return;
  }
  std::vector<std::string> origins = options.origins;
  if (origins.empty())
    origins.assign(std::begin(EXTENSION_ORIGINS), std::end(EXTENSION_ORIGINS));
  // A manifest that points at a missing link would only fail later, in the browser.
  for (const HostRow& host : HOST_ROWS) {
    std::error_code error;
    const fs::path link = link_path(host, places);
    if (!fs::exists(link, error))
      throw ManifestError("the program folder has no " + path_text(link.filename()) + " (" +
                          path_text(link) + "); the installation is incomplete");
  }
  for (const Target& target : where) {
    for (const HostRow& host : HOST_ROWS)
      install_one(target, host, manifest_text(host, places, origins), places, report);
  }
}

int manifests_main(const std::vector<std::string>& argv) {
  const std::string_view command = std::find(argv.begin(), argv.end(), UNINSTALL_FLAG) != argv.end()
                                       ? UNINSTALL_FLAG
                                       : INSTALL_FLAG;
  // Each line goes out as it happens, before an error that stops the rest.
  const ManifestLines print = [](const std::string& line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };
  try {
    run_manifests(parse_manifest_options(argv), system_manifest_places(), print);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "ov-instrument-host {}: {}\n", command, e.what());
    return 1;
  }
}

}  // namespace ov
