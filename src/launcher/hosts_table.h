// The host table and the choice of a personality from the command line.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/entries.h"

namespace ov {

struct HostEntry {
  std::string_view link_name;   // ov-i1pro-host
  std::string_view host_name;   // i1pro_host
  std::string_view short_name;  // i1pro
  std::string_view log_file;    // i1pro.log
  int (*entry)(const HostArgs& args);
};

inline constexpr std::array<HostEntry, 8> HOSTS = {{
    {"ov-i1display-host", "i1display_host", "i1display", "i1display.log", &i1display_host_main},
    {"ov-i1pro-host", "i1pro_host", "i1pro", "i1pro.log", &i1pro_host_main},
    {"ov-i1studio-host", "i1studio_host", "i1studio", "i1studio.log", &i1studio_host_main},
    {"ov-myiro1-host", "myiro1_host", "myiro1", "myiro1.log", &myiro1_host_main},
    {"ov-exact2-host", "exact2_host", "exact2", "exact2.log", &exact2_host_main},
    {"ov-exact1-host", "exact1_host", "exact1", "exact1.log", &exact1_host_main},
    {"ov-nix-host", "nix_host", "nix", "nix.log", &nix_host_main},
    {"ov-spectrodens-host", "spectrodens_host", "spectrodens", "spectrodens.log",
     &spectrodens_host_main},
}};

// The default value of OV_TESSALINE_ORIGINS.
std::string default_origins();

// The outcome of host selection: the host and the command line it sees, or the message.
struct Selection {
  const HostEntry* host = nullptr;
  HostArgs args;
  std::string error;
};

// Chooses the host from `--host NAME` or, without it, from the program's own name.
Selection select_host(const HostArgs& argv);

}  // namespace ov
