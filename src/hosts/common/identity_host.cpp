// The identity-only host.
#include "hosts/common/identity_host.h"

#include "base/format.h"

namespace ov {

std::string runtime_version() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "0.0.0";
#endif
}

Json ping_record(const HostRow& row) {
  // Member by member into a vector of the right size: ping is the command a browser sends
  // most, so its reply is built without the initializer list's copies.
  Json record = Json::object();
  auto& members = record.get_ref<Json::object_t&>();
  members.reserve(4);
  members.emplace("host", std::string(row.link_name));
  members.emplace("version", std::string(row.version));
  members.emplace("instrument", std::string(row.instrument));
  if (row.ping_has_types) {
    Json types = Json::array();
    auto& names = types.get_ref<Json::array_t&>();
    names.reserve(row.types.size());
    for (const std::string_view type : row.types)
      names.emplace_back(std::string(type));
    members.emplace("types", std::move(types));
  }
  return record;
}

Json IdentityHost::ping() const {
  return ping_record(row_);
}

Json IdentityHost::hello() const {
  Json reply = Json::object();
  reply["host"] = std::string(row_.link_name);
  reply["version"] = std::string(row_.version);
  reply[RUNTIME_KEY] = runtime_version();
  reply["sdk"] = false;
  reply["devices"] = Json::array();
  reply["error_detail"] =
      fmt::format("the {} instrument is not supported by this build yet", row_.instrument);
  return reply;
}

HandlerTable IdentityHost::handlers() {
  HandlerTable table;
  table["ping"] = [this](const Json&) -> HandlerResult { return ping(); };
  table["hello"] = [this](const Json&) -> HandlerResult { return hello(); };
  return table;
}

int run_identity_host(const HostRow& row, const HostArgs& args, const ServeOptions& options) {
  IdentityHost host(row);
  const std::string name(row.link_name);
  return serve(host, name, std::string(row.version), get_logger(name), args, options);
}

}  // namespace ov
