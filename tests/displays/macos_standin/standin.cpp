// A stand-in for the CoreGraphics and CoreFoundation functions the macOS display enumeration
// calls, over virtual displays described in JSON, so that the enumeration runs on Linux.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Point {
  double x, y;
};
struct Extent {
  double width, height;
};
struct Rectangle {
  Point origin;
  Extent size;
};

// Every object handed out starts with its kind, so that the one release function can free it.
enum class Kind { mode, color_space, data };
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
};
struct Mode : Object {
  Mode() : Object(Kind::mode) {}
  std::size_t pixel_width = 0, pixel_height = 0, width = 0, height = 0;
};
struct ColorSpace : Object {
  ColorSpace() : Object(Kind::color_space) {}
  std::vector<std::uint8_t> icc;
  bool has_icc = false;
};
struct Data : Object {
  Data() : Object(Kind::data) {}
  std::vector<std::uint8_t> bytes;
};

struct VirtualDisplay {
  std::uint32_t id = 0, vendor = 0, model = 0, serial = 0;
  bool main = false;
  Rectangle bounds{};
  bool has_mode = false;
  std::size_t mode[4] = {};
  bool has_color_space = true;
  bool has_icc = false;
  std::vector<std::uint8_t> icc;
};

std::vector<VirtualDisplay> displays;
std::int32_t list_error = 0;
long live_objects = 0;

const VirtualDisplay* find(std::uint32_t id) {
  for (const auto& d : displays) {
    if (d.id == id)
      return &d;
  }
  return nullptr;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

extern "C" {

// {"list_error": 0, "displays": [{"id", "vendor", "model", "serial", "main",
//  "bounds": [x, y, w, h], "mode": [pixel w, pixel h, point w, point h] or null,
//  "color_space": true, "icc": hex text or null}]}
void ov_standin_configure(const char* text) {
  const auto config = nlohmann::json::parse(text);
  displays.clear();
  list_error = config.value("list_error", 0);
  for (const auto& d : config["displays"]) {
    VirtualDisplay v;
    v.id = d["id"];
    v.vendor = d.value("vendor", 0u);
    v.model = d.value("model", 0u);
    v.serial = d.value("serial", 0u);
    v.main = d.value("main", false);
    const auto& b = d["bounds"];
    v.bounds = {{b[0].get<double>(), b[1].get<double>()}, {b[2].get<double>(), b[3].get<double>()}};
    if (d.contains("mode") && !d["mode"].is_null()) {
      v.has_mode = true;
      for (int i = 0; i < 4; ++i)
        v.mode[i] = d["mode"][i];
    }
    v.has_color_space = d.value("color_space", true);
    if (d.contains("icc") && !d["icc"].is_null()) {
      v.has_icc = true;
      v.icc = from_hex(d["icc"]);
    }
    displays.push_back(v);
  }
}

long ov_standin_live_objects() {
  return live_objects;
}

std::int32_t CGGetOnlineDisplayList(std::uint32_t max, std::uint32_t* ids, std::uint32_t* count) {
  if (list_error != 0)
    return list_error;
  std::uint32_t n = 0;
  for (const auto& d : displays) {
    if (n < max)
      ids[n++] = d.id;
  }
  *count = n;
  return 0;
}

std::uint32_t CGDisplayVendorNumber(std::uint32_t id) {
  return find(id) ? find(id)->vendor : 0;
}
std::uint32_t CGDisplayModelNumber(std::uint32_t id) {
  return find(id) ? find(id)->model : 0;
}
std::uint32_t CGDisplaySerialNumber(std::uint32_t id) {
  return find(id) ? find(id)->serial : 0;
}
int CGDisplayIsMain(std::uint32_t id) {
  return find(id) && find(id)->main ? 1 : 0;
}
Rectangle CGDisplayBounds(std::uint32_t id) {
  return find(id) ? find(id)->bounds : Rectangle{};
}

void* CGDisplayCopyDisplayMode(std::uint32_t id) {
  const VirtualDisplay* d = find(id);
  if (d == nullptr || !d->has_mode)
    return nullptr;
  auto* mode = new Mode;
  mode->pixel_width = d->mode[0];
  mode->pixel_height = d->mode[1];
  mode->width = d->mode[2];
  mode->height = d->mode[3];
  ++live_objects;
  return static_cast<Object*>(mode);
}

static Mode* as_mode(void* mode) {
  return static_cast<Mode*>(static_cast<Object*>(mode));
}
std::size_t CGDisplayModeGetPixelWidth(void* mode) {
  return as_mode(mode)->pixel_width;
}
std::size_t CGDisplayModeGetPixelHeight(void* mode) {
  return as_mode(mode)->pixel_height;
}
std::size_t CGDisplayModeGetWidth(void* mode) {
  return as_mode(mode)->width;
}
std::size_t CGDisplayModeGetHeight(void* mode) {
  return as_mode(mode)->height;
}

void CGDisplayModeRelease(void* mode) {
  if (mode == nullptr)
    return;
  delete static_cast<Object*>(mode);
  --live_objects;
}

void* CGDisplayCopyColorSpace(std::uint32_t id) {
  const VirtualDisplay* d = find(id);
  if (d == nullptr || !d->has_color_space)
    return nullptr;
  auto* space = new ColorSpace;
  space->has_icc = d->has_icc;
  space->icc = d->icc;
  ++live_objects;
  return static_cast<Object*>(space);
}

const void* CGColorSpaceCopyICCData(void* space_ref) {
  auto* space = static_cast<ColorSpace*>(static_cast<Object*>(space_ref));
  if (!space->has_icc)
    return nullptr;
  auto* data = new Data;
  data->bytes = space->icc;
  ++live_objects;
  return static_cast<Object*>(data);
}

static const Data* as_data(const void* data) {
  return static_cast<const Data*>(static_cast<const Object*>(data));
}
long CFDataGetLength(const void* data) {
  return static_cast<long>(as_data(data)->bytes.size());
}
const std::uint8_t* CFDataGetBytePtr(const void* data) {
  return as_data(data)->bytes.data();
}

void CFRelease(const void* object) {
  delete static_cast<const Object*>(object);
  --live_objects;
}

}  // extern "C"
