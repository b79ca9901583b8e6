// Host selection from --host NAME or the program's own name, and the command line it leaves.
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/hosts_table.h"

namespace ov {
namespace {

const std::string LINKS =
    "ov-exact1-host, ov-exact2-host, ov-i1display-host, ov-i1pro-host, ov-i1studio-host, "
    "ov-myiro1-host, ov-nix-host, ov-spectrodens-host";

TEST(HostSelection, SelectsOrExplains) {
  struct Case {
    HostArgs argv;
    std::string link;  // the selected host's link name, empty when selection fails
    HostArgs args;     // the command line the host sees
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"ov-nix-host", "--host", "i1pro", "o"}, "ov-i1pro-host", {"ov-nix-host", "o"}, ""},
      {{"x", "a", "--host", "i1pro_host"}, "ov-i1pro-host", {"x", "a"}, ""},
      {{"x", "--host", "ov-i1pro-host", "--host", "nix"},
       "ov-i1pro-host",
       {"x", "--host", "nix"},
       ""},
      {{"/Applications/X/ov-nix-host", "o"},
       "ov-nix-host",
       {"/Applications/X/ov-nix-host", "o"},
       ""},
      {{"C:/Tessaline/ov-nix-host.exe"}, "ov-nix-host", {"C:/Tessaline/ov-nix-host.exe"}, ""},
      {{"ov-exact2-host.1"}, "ov-exact2-host", {"ov-exact2-host.1"}, ""},
      {{"ov-nix-host", "--host", "I1PRO"}, "", {}, "unknown host 'I1PRO' (known: " + LINKS + ")"},
      {{"ov-nix-host", "--host", "nix.exe"},
       "",
       {},
       "unknown host 'nix.exe' (known: " + LINKS + ")"},
      {{"ov-nix-host", "--host"},
       "",
       {},
       "--host needs a name: exact1_host, exact2_host, i1display_host, i1pro_host, "
       "i1studio_host, myiro1_host, nix_host, spectrodens_host"},
      {{"/usr/bin/ov-instrument-host", "o"},
       "",
       {},
       "this program answers to one of " + LINKS +
           "; it was invoked as 'ov-instrument-host'. A native messaging manifest should point "
           "at one of those links, or pass --host NAME."},
      {{"ov-nix-host.exe.bak"},
       "",
       {},
       "this program answers to one of " + LINKS +
           "; it was invoked as 'ov-nix-host.exe.bak'. A native messaging manifest should "
           "point at one of those links, or pass --host NAME."},
      {{},
       "",
       {},
       "this program answers to one of " + LINKS +
           "; it was invoked as '?'. A native messaging manifest should point at one of those "
           "links, or pass --host NAME."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const Selection s = select_host(c.argv);
    if (c.link.empty()) {
      EXPECT_EQ(s.host, nullptr);
      EXPECT_EQ(s.error, c.error);
      continue;
    }
    ASSERT_NE(s.host, nullptr) << s.error;
    EXPECT_EQ(s.host->link_name, c.link);
    EXPECT_EQ(s.args, c.args);
    EXPECT_EQ(s.error, "");
  }
}

TEST(HostTable, NamesEachHostOnceAndRefusesAnUnknownName) {
  std::set<std::string_view> names;
  for (const HostRow& row : HOST_ROWS) {
    for (std::string_view name : {row.link_name, row.host_name, row.short_name, row.log_file}) {
      EXPECT_TRUE(names.insert(name).second) << name;
    }
  }
  EXPECT_EQ(host_row("nix").link_name, "ov-nix-host");
  EXPECT_THROW(host_row("ov-nix-host"), std::logic_error);
}

}  // namespace
}  // namespace ov
