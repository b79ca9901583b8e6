// A stand-in for the CoreFoundation, CoreGraphics and ColorSync calls of the painter's profile
// modes: a few CoreFoundation objects of its own and a ColorSync device table of virtual
// displays described in JSON, so that the modes run on Linux.
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

enum Type : unsigned long { DICTIONARY = 1, STRING, URL, NULL_VALUE, UUID, NUMBER };

struct Object {
  Type type;
  std::string text;                                              // string, URL path, UUID, number
  std::vector<std::pair<const Object*, const Object*>> entries;  // dictionary
  bool constant = false;
};

long live_objects = 0;

Object* make(Type type, std::string text = {}) {
  ++live_objects;
  return new Object{type, std::move(text), {}, false};
}

// The constants live as long as the library: when the program unloads it, they go with it.
Object* constant(Type type, const char* text) {
  static std::deque<Object> constants;
  return &constants.emplace_back(Object{type, text, {}, true});
}

bool same_key(const Object* a, const Object* b) {
  return a == b || (a->type == b->type && a->type == STRING && a->text == b->text);
}

struct VirtualDisplay {
  bool uuid = true;
  bool info = true;
  bool refuse = false;
  Json custom = Json::object();   // id -> path, or {"description": text} for a non-URL value
  Json factory = Json::object();  // id -> path, null (no URL) or {"description": text}
  std::string scope;              // the scope of the last accepted assignment
};
std::map<std::uint32_t, VirtualDisplay> displays;

Object* value_object(const Json& value) {
  if (value.is_string())
    return make(URL, value.get<std::string>());
  if (value.is_object() && value.contains("description"))
    return make(NUMBER, value["description"].get<std::string>());
  return make(NULL_VALUE);
}

void add(Object* dictionary, const Object* key, const Object* value) {
  dictionary->entries.emplace_back(key, value);
}

}  // namespace

extern "C" {

// The constants, as the frameworks export them: variables holding references.
const Object* kCFNull = constant(NULL_VALUE, "<CFNull>");
const Object* kCFPreferencesCurrentUser = constant(STRING, "kCFPreferencesCurrentUser");
const Object* kColorSyncDisplayDeviceClass = constant(STRING, "mntr");
const Object* kColorSyncCustomProfiles = constant(STRING, "CustomProfiles");
const Object* kColorSyncFactoryProfiles = constant(STRING, "FactoryProfiles");
const Object* kColorSyncDeviceProfileURL = constant(STRING, "DeviceProfileURL");
const Object* kColorSyncDeviceDefaultProfileID = constant(STRING, "DeviceDefaultProfileID");
const Object* kColorSyncProfileUserScope = constant(STRING, "ProfileUserScope");
extern const char kCFTypeDictionaryKeyCallBacks[48] = {};
extern const char kCFTypeDictionaryValueCallBacks[40] = {};

// {"displays": {"7": {"uuid", "info", "refuse", "custom", "factory"}}}
void standin_colorsync_setup(const char* text) {
  displays.clear();
  const Json setup = Json::parse(text);
  for (const auto& [id, d] : setup.at("displays").items()) {
    VirtualDisplay v;
    v.uuid = d.value("uuid", true);
    v.info = d.value("info", true);
    v.refuse = d.value("refuse", false);
    v.custom = d.value("custom", Json::object());
    v.factory = d.value("factory", Json::object());
    displays[static_cast<std::uint32_t>(std::stoul(id))] = v;
  }
}

// {"7": {"custom": {...}, "scope": "..."}}
const char* standin_colorsync_table() {
  static std::string text;
  Json table = Json::object();
  for (const auto& [id, d] : displays)
    table[std::to_string(id)] = {{"custom", d.custom}, {"scope", d.scope}};
  text = table.dump();
  return text.c_str();
}

long standin_colorsync_live_objects() {
  return live_objects;
}

unsigned long CFGetTypeID(const Object* object) {
  return object->type;
}
unsigned long CFDictionaryGetTypeID() {
  return DICTIONARY;
}
unsigned long CFStringGetTypeID() {
  return STRING;
}
unsigned long CFURLGetTypeID() {
  return URL;
}

long CFDictionaryGetCount(const Object* dictionary) {
  return static_cast<long>(dictionary->entries.size());
}
void CFDictionaryGetKeysAndValues(const Object* dictionary, const void** keys,
                                  const void** values) {
  for (std::size_t i = 0; i < dictionary->entries.size(); ++i) {
    keys[i] = dictionary->entries[i].first;
    values[i] = dictionary->entries[i].second;
  }
}
const void* CFDictionaryGetValue(const Object* dictionary, const Object* key) {
  for (const auto& [k, v] : dictionary->entries) {
    if (same_key(k, key))
      return v;
  }
  return nullptr;
}
const Object* CFDictionaryCreate(const void*, const void** keys, const void** values, long count,
                                 const void* key_callbacks, const void* value_callbacks) {
  if (key_callbacks != kCFTypeDictionaryKeyCallBacks ||
      value_callbacks != kCFTypeDictionaryValueCallBacks)
    return nullptr;
  Object* dictionary = make(DICTIONARY);
  for (long i = 0; i < count; ++i) {
    // The dictionary keeps its own copies of what it holds.
    const auto* key = static_cast<const Object*>(keys[i]);
    const auto* value = static_cast<const Object*>(values[i]);
    add(dictionary, key->constant ? key : make(key->type, key->text),
        value->constant ? value : make(value->type, value->text));
  }
  return dictionary;
}

long CFStringGetLength(const Object* string) {
  return static_cast<long>(string->text.size());
}
long CFStringGetMaximumSizeForEncoding(long length, std::uint32_t) {
  return length * 3;
}
unsigned char CFStringGetCString(const Object* string, char* buffer, long size, std::uint32_t) {
  if (static_cast<long>(string->text.size()) + 1 > size)
    return 0;
  std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
  return 1;
}
unsigned char CFURLGetFileSystemRepresentation(const Object* url, unsigned char,
                                               std::uint8_t* buffer, long size) {
  if (url->type != URL || static_cast<long>(url->text.size()) + 1 > size)
    return 0;
  std::memcpy(buffer, url->text.c_str(), url->text.size() + 1);
  return 1;
}
const Object* CFURLCreateFromFileSystemRepresentation(const void*, const std::uint8_t* bytes,
                                                      long size, unsigned char) {
  std::string path(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  if (path.empty())
    return nullptr;
  if (path[0] != '/') {
    char folder[4096];
    if (::getcwd(folder, sizeof folder) == nullptr)
      return nullptr;
    path = std::string(folder) + "/" + path;
  }
  return make(URL, path);
}
const Object* CFCopyDescription(const Object* object) {
  if (object->type == NULL_VALUE)
    return make(STRING, "<CFNull 0x1>[0x2]");
  if (object->type == NUMBER)
    return make(STRING, object->text);
  return make(STRING, "<" + object->text + ">");
}
void CFRelease(const Object* object) {
  if (object == nullptr || object->constant)
    return;
  for (const auto& [key, value] : object->entries) {
    CFRelease(key);
    CFRelease(value);
  }
  --live_objects;
  delete object;
}

const Object* CGDisplayCreateUUIDFromDisplayID(std::uint32_t id) {
  const auto it = displays.find(id);
  if (it == displays.end() || !it->second.uuid)
    return nullptr;
  return make(UUID, std::to_string(id));
}

const Object* ColorSyncDeviceCopyDeviceInfo(const Object* device_class, const Object* uuid) {
  if (!same_key(device_class, kColorSyncDisplayDeviceClass) || uuid == nullptr ||
      uuid->type != UUID)
    return nullptr;
  const VirtualDisplay& d = displays.at(static_cast<std::uint32_t>(std::stoul(uuid->text)));
  if (!d.info)
    return nullptr;
  Object* info = make(DICTIONARY);
  if (!d.custom.empty()) {
    Object* custom = make(DICTIONARY);
    for (const auto& [id, value] : d.custom.items())
      add(custom, make(STRING, id), value_object(value));
    add(info, kColorSyncCustomProfiles, custom);
  }
  if (!d.factory.empty()) {
    Object* factory = make(DICTIONARY);
    for (const auto& [id, value] : d.factory.items()) {
      if (value.is_object() && value.contains("description")) {
        add(factory, make(STRING, id), value_object(value));
        continue;
      }
      Object* entry = make(DICTIONARY);
      if (value.is_string())
        add(entry, kColorSyncDeviceProfileURL, make(URL, value.get<std::string>()));
      add(factory, make(STRING, id), entry);
    }
    add(info, kColorSyncFactoryProfiles, factory);
  }
  return info;
}

// The display's default profile id is "1" in its custom profiles, as ColorSync keeps it.
bool ColorSyncDeviceSetCustomProfiles(const Object* device_class, const Object* uuid,
                                      const Object* profiles) {
  if (!same_key(device_class, kColorSyncDisplayDeviceClass) || uuid == nullptr)
    return false;
  VirtualDisplay& d = displays.at(static_cast<std::uint32_t>(std::stoul(uuid->text)));
  if (d.refuse)
    return false;
  const auto* value =
      static_cast<const Object*>(CFDictionaryGetValue(profiles, kColorSyncDeviceDefaultProfileID));
  const auto* scope =
      static_cast<const Object*>(CFDictionaryGetValue(profiles, kColorSyncProfileUserScope));
  if (value == nullptr || scope == nullptr)
    return false;
  if (value->type == NULL_VALUE)
    d.custom.erase("1");
  else if (value->type == URL)
    d.custom["1"] = value->text;
  else
    return false;
  d.scope = scope->text;
  return true;
}

}  // extern "C"
