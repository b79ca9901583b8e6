// Reads a Wayland compositor's outputs through libwayland-client, loaded on first use. Only the
// client library's core (proxies, marshalling, the core interfaces) comes from the library: the
// xdg-output interfaces are written out here from their protocol description.
#include <wayland-client-core.h>

#include <map>
#include <memory>
#include <mutex>

#include "displays/displays_linux.h"
#include "platform/shared_library.h"

namespace ov {

namespace {

// The library's functions and the core interfaces the reader uses.
struct WaylandFunctions {
  explicit WaylandFunctions(const std::string& file) : library(file) {}
  SharedLibrary library;
#define OV_WL(name) decltype(&::name) name = library.function<decltype(::name)>(#name)
  OV_WL(wl_display_connect);
  OV_WL(wl_display_disconnect);
  OV_WL(wl_display_roundtrip);
  OV_WL(wl_proxy_marshal_flags);
  OV_WL(wl_proxy_add_listener);
  OV_WL(wl_proxy_destroy);
  OV_WL(wl_proxy_get_version);
#undef OV_WL
  const wl_interface& registry_interface =
      library.variable<const wl_interface>("wl_registry_interface");
  const wl_interface& output_interface =
      library.variable<const wl_interface>("wl_output_interface");
};

const WaylandFunctions& wayland_functions(const std::string& file) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, const WaylandFunctions*>();
  const std::lock_guard lock(mutex);
  const WaylandFunctions*& slot = (*loaded)[file];
  if (slot == nullptr)
    slot = new WaylandFunctions(file);
  return *slot;
}

// zxdg_output_manager_v1 and zxdg_output_v1 (xdg-output-unstable-v1, version 3). The argument
// types of get_xdg_output name wl_output_interface, which only the loaded library has: they are
// filled in before the first use.
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr};
const wl_interface* get_xdg_output_types[] = {nullptr, nullptr};

const wl_message xdg_output_manager_requests[] = {
    {"destroy", "", no_types},
    {"get_xdg_output", "no", get_xdg_output_types},
};
const wl_interface xdg_output_manager_interface = {"zxdg_output_manager_v1",    3, 2,
                                                   xdg_output_manager_requests, 0, nullptr};

const wl_message xdg_output_requests[] = {{"destroy", "", no_types}};
const wl_message xdg_output_events[] = {
    {"logical_position", "ii", no_types},
    {"logical_size", "ii", no_types},
    {"done", "", no_types},
    {"name", "2s", no_types},
    {"description", "2s", no_types},
};
const wl_interface xdg_output_interface = {"zxdg_output_v1",    3, 1,
                                           xdg_output_requests, 5, xdg_output_events};

// Request opcodes.
constexpr std::uint32_t DISPLAY_GET_REGISTRY = 1;
constexpr std::uint32_t REGISTRY_BIND = 0;
constexpr std::uint32_t OUTPUT_RELEASE = 0;  // since wl_output 3
constexpr std::uint32_t XDG_MANAGER_DESTROY = 0;
constexpr std::uint32_t XDG_MANAGER_GET_OUTPUT = 1;
constexpr std::uint32_t XDG_OUTPUT_DESTROY = 0;

struct OutputState {
  wl_proxy* output = nullptr;
  wl_proxy* xdg = nullptr;
  CompositorOutput seen;
  std::optional<std::pair<int, int>> position;  // wl_output's geometry
  std::optional<std::pair<int, int>> logical_position;
  std::optional<Size> logical_size;
};

struct Session {
  const WaylandFunctions& wl;
  wl_proxy* registry = nullptr;
  wl_proxy* xdg_manager = nullptr;
  std::vector<std::unique_ptr<OutputState>> outputs{};
};

// A string of the compositor's, without surrounding blanks (KWin describes an output of
// unknown make as " ").
std::string text(const char* s) {
  std::string_view view = s != nullptr ? std::string_view(s) : std::string_view();
  const auto first = view.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  view.remove_prefix(first);
  return std::string(view.substr(0, view.find_last_not_of(" \t") + 1));
}

// wl_output's events, in the order of the protocol (version 4).
struct OutputListener {
  void (*geometry)(void*, wl_proxy*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t, const char*, const char*, std::int32_t);
  void (*mode)(void*, wl_proxy*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t);
  void (*done)(void*, wl_proxy*);
  void (*scale)(void*, wl_proxy*, std::int32_t);
  void (*name)(void*, wl_proxy*, const char*);
  void (*description)(void*, wl_proxy*, const char*);
};

constexpr std::uint32_t MODE_CURRENT = 0x1;

const OutputListener output_listener = {
    [](void* data, wl_proxy*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
       std::int32_t, const char* make, const char* model, std::int32_t transform) {
      auto& state = *static_cast<OutputState*>(data);
      state.position = {x, y};
      state.seen.make = text(make);
      state.seen.model = text(model);
      state.seen.transform = transform;
    },
    [](void* data, wl_proxy*, std::uint32_t flags, std::int32_t width, std::int32_t height,
       std::int32_t) {
      if ((flags & MODE_CURRENT) != 0)
        static_cast<OutputState*>(data)->seen.mode = Size{width, height};
    },
    [](void*, wl_proxy*) {},
    [](void* data, wl_proxy*, std::int32_t factor) {
      static_cast<OutputState*>(data)->seen.scale = factor;
    },
    [](void* data, wl_proxy*, const char* name) {
      static_cast<OutputState*>(data)->seen.name = text(name);
    },
    [](void* data, wl_proxy*, const char* description) {
      static_cast<OutputState*>(data)->seen.description = text(description);
    },
};

struct XdgOutputListener {
  void (*logical_position)(void*, wl_proxy*, std::int32_t, std::int32_t);
  void (*logical_size)(void*, wl_proxy*, std::int32_t, std::int32_t);
  void (*done)(void*, wl_proxy*);
  void (*name)(void*, wl_proxy*, const char*);
  void (*description)(void*, wl_proxy*, const char*);
};

const XdgOutputListener xdg_output_listener = {
    [](void* data, wl_proxy*, std::int32_t x, std::int32_t y) {
      static_cast<OutputState*>(data)->logical_position = {x, y};
    },
    [](void* data, wl_proxy*, std::int32_t width, std::int32_t height) {
      static_cast<OutputState*>(data)->logical_size = Size{width, height};
    },
    [](void*, wl_proxy*) {},
    // wl_output 4 names the output too; xdg-output's name serves older compositors.
    [](void* data, wl_proxy*, const char* name) {
      auto& seen = static_cast<OutputState*>(data)->seen;
      if (seen.name.empty())
        seen.name = text(name);
    },
    [](void* data, wl_proxy*, const char* description) {
      auto& seen = static_cast<OutputState*>(data)->seen;
      if (seen.description.empty())
        seen.description = text(description);
    },
};

struct RegistryListener {
  void (*global)(void*, wl_proxy*, std::uint32_t, const char*, std::uint32_t);
  void (*global_remove)(void*, wl_proxy*, std::uint32_t);
};

wl_proxy* bind(Session& session, std::uint32_t name, const wl_interface& interface,
               std::uint32_t version) {
  return session.wl.wl_proxy_marshal_flags(session.registry, REGISTRY_BIND, &interface, version, 0,
                                           name, interface.name, version, nullptr);
}

const RegistryListener registry_listener = {
    [](void* data, wl_proxy*, std::uint32_t name, const char* interface, std::uint32_t version) {
      auto& session = *static_cast<Session*>(data);
      const std::string kind = text(interface);
      if (kind == "wl_output") {
        auto state = std::make_unique<OutputState>();
        state->output =
            bind(session, name, session.wl.output_interface, std::min<std::uint32_t>(version, 4));
        if (state->output == nullptr)
          return;
        session.wl.wl_proxy_add_listener(
            state->output,
            reinterpret_cast<void (**)()>(const_cast<OutputListener*>(&output_listener)),
            state.get());
        session.outputs.push_back(std::move(state));
      } else if (kind == xdg_output_manager_interface.name && session.xdg_manager == nullptr) {
        session.xdg_manager =
            bind(session, name, xdg_output_manager_interface, std::min<std::uint32_t>(version, 3));
      }
    },
    [](void*, wl_proxy*, std::uint32_t) {},
};

// The output as X clients see it: xdg-output's logical position and size, else wl_output's
// position with the mode divided by the scale.
CompositorOutput finished(const OutputState& state) {
  CompositorOutput seen = state.seen;
  const auto position = state.logical_position ? state.logical_position : state.position;
  std::optional<Size> size = state.logical_size;
  if (!size && seen.mode && seen.scale > 0) {
    size = Size{seen.mode->width / seen.scale, seen.mode->height / seen.scale};
    if (seen.transform % 2 == 1)
      std::swap(size->width, size->height);
  }
  if (position && size)
    seen.logical = Rect{position->first, position->second, size->width, size->height};
  return seen;
}

}  // namespace

bool is_xwayland(const RandrScreen& screen) {
  for (const RandrOutput& output : screen.outputs) {
    if (output.name.rfind("XWAYLAND", 0) == 0)
      return true;
  }
  return false;
}

std::vector<CompositorOutput> read_compositor_outputs(
    const std::optional<std::string>& wayland_display, const std::string& library) {
  const WaylandFunctions& wl = wayland_functions(library);
  get_xdg_output_types[0] = &xdg_output_interface;
  get_xdg_output_types[1] = &wl.output_interface;
  std::unique_ptr<wl_display, void (*)(wl_display*)> display(
      wl.wl_display_connect(wayland_display ? wayland_display->c_str() : nullptr),
      wl.wl_display_disconnect);
  if (!display)
    return {};
  auto* display_proxy = reinterpret_cast<wl_proxy*>(display.get());
  Session session{wl};
  session.registry =
      wl.wl_proxy_marshal_flags(display_proxy, DISPLAY_GET_REGISTRY, &wl.registry_interface,
                                wl.wl_proxy_get_version(display_proxy), 0, nullptr);
  if (session.registry == nullptr)
    return {};
  wl.wl_proxy_add_listener(
      session.registry,
      reinterpret_cast<void (**)()>(const_cast<RegistryListener*>(&registry_listener)), &session);
  // The first round trip lists the globals and binds them, the second brings the outputs'
  // events and the xdg-outputs asked for in between, the third their events.
  bool answered = wl.wl_display_roundtrip(display.get()) >= 0;
  if (answered && session.xdg_manager != nullptr) {
    for (auto& state : session.outputs) {
      state->xdg = wl.wl_proxy_marshal_flags(
          session.xdg_manager, XDG_MANAGER_GET_OUTPUT, &xdg_output_interface,
          wl.wl_proxy_get_version(session.xdg_manager), 0, nullptr, state->output);
      if (state->xdg != nullptr)
        wl.wl_proxy_add_listener(
            state->xdg,
            reinterpret_cast<void (**)()>(const_cast<XdgOutputListener*>(&xdg_output_listener)),
            state.get());
    }
  }
  answered = answered && wl.wl_display_roundtrip(display.get()) >= 0 &&
             wl.wl_display_roundtrip(display.get()) >= 0;
  std::vector<CompositorOutput> outputs;
  for (auto& state : session.outputs) {
    if (answered)
      outputs.push_back(finished(*state));
    if (state->xdg != nullptr)
      wl.wl_proxy_marshal_flags(state->xdg, XDG_OUTPUT_DESTROY, nullptr,
                                wl.wl_proxy_get_version(state->xdg), WL_MARSHAL_FLAG_DESTROY);
    if (wl.wl_proxy_get_version(state->output) >= 3)
      wl.wl_proxy_marshal_flags(state->output, OUTPUT_RELEASE, nullptr,
                                wl.wl_proxy_get_version(state->output), WL_MARSHAL_FLAG_DESTROY);
    else
      wl.wl_proxy_destroy(state->output);
  }
  if (session.xdg_manager != nullptr)
    wl.wl_proxy_marshal_flags(session.xdg_manager, XDG_MANAGER_DESTROY, nullptr,
                              wl.wl_proxy_get_version(session.xdg_manager),
                              WL_MARSHAL_FLAG_DESTROY);
  wl.wl_proxy_destroy(session.registry);
  return outputs;
}

}  // namespace ov
