/*
 * Turns SCIM attribute values into text, builds the common frame of resource answers, rewrites
 * PATCH operations and locks by key. Log lines take two steps: Redacted copies a value without its
 * password members, then Compact writes the copy, so the caller's value stays as it was. The lock
 * has its logic in the guard's constructor and destructor, which share a slot map, one mutex and
 * one condition variable.
 */
#include "idp/scim/values.h"

#include <fmt/format.h>

#include "data/apitypes/json_writer.h"
#include "idp/scim/search_page.h"
#include "idp/scim/text.h"
#include "lib/strings/percent.h"

namespace tavix::scim {
namespace {

using models::Any;

bool NamesPassword(std::string_view name) {
  return LowerAscii(name).find("password") != std::string::npos;
}

// A matching member goes with its whole value: {"a":{"Password":"x","b":1}} gives {"a":{"b":1}}.
Any Redacted(const Any& v) {
  if (v.IsObject()) {
    Any::Object out;
    for (const auto& [k, e] : v.AsObject()) {
      if (!NamesPassword(k)) out.emplace(k, Redacted(e));
    }
    return Any(std::move(out));
  }
  if (v.IsArray()) {
    Any::Array out;
    for (const auto& e : v.AsArray()) out.push_back(Redacted(e));
    return Any(std::move(out));
  }
  return v;
}

std::string Compact(const Any& v) {
  models::JsonWriter w;
  w.Value(v);
  return w.Take();
}

}  // namespace

ScimResourceType ResourceTypeOf(std::string name, std::string description, std::string endpoint,
                                Schema schema) {
  ScimResourceType type;
  // Copied before the next line moves the name away.
  type.id = name;
  type.name = std::move(name);
  type.description = std::move(description);
  type.endpoint = std::move(endpoint);
  type.schema = std::move(schema);
  return type;
}

// The type's endpoint must not be empty, since substr(1) throws on an empty string.
void SetResourceFrame(models::ResourceResponse& r, const ScimResourceType& type,
                      const std::string& id, const std::string& external_id,
                      const po::BaseModel& times) {
  r.ID = id;
  r.ExternalID = external_id;
  r.Schemas = std::vector<std::string>{type.schema.id};
  models::Meta meta;
  meta.ResourceType = type.name;
  // "/Users" gives "Users/<id>".
  meta.Location = ResourceLocation(type.endpoint.substr(1) + "/", id);
  meta.Created = ToDateTime(times.CreatedAt);
  meta.LastModified = ToDateTime(times.UpdatedAt);
  r.Meta = std::move(meta);
}

std::string AnyText(const Any& value) {
  if (value.IsNull()) return {};
  if (value.IsString()) return value.AsString();
  if (value.IsBool()) return value.AsBool() ? "true" : "false";
  if (value.IsNumber()) {
    if (auto i = value.ToInt64()) return std::to_string(*i);
    if (auto d = value.ToDouble()) {
      auto text = models::FormatFloat(*d);
      if (text && text->find_first_of("eE") == std::string::npos) return *text;
      std::string fixed = fmt::format("{:f}", *d);
      while (fixed.ends_with('0')) fixed.pop_back();
      // The point stops the loop above, so zeros of the whole part stay: "1200.000000" becomes
      // "1200." and then "1200".
      if (fixed.ends_with('.')) fixed.pop_back();
      return fixed;
    }
    return value.NumberText();
  }
  return Compact(value);
}

const Any& Entry(const Any::Object& map, std::string_view key) {
  // Static, so the reference returned for an absent key stays valid; a found entry lives only as
  // long as the map.
  static const Any kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : it->second;
}

std::string ResourceLocation(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + strings::PercentEncode(id);
}

std::string RedactedJson(const Any& value) { return Compact(Redacted(value)); }

std::string RedactedJson(const Any::Object& map) { return RedactedJson(Any(map)); }

std::string RedactedJson(const models::Patch& patch) {
  Any::Object body = Redacted(Any(Any::Object(patch.ResourceAttributes))).AsObject();
  // The operations as read from the body are shown below, filtered.
  std::erase_if(body, [](const auto& m) { return LowerAscii(m.first) == "operations"; });
  Any::Array ops;
  if (patch.Operations) {
    for (const auto& op : *patch.Operations) {
      // The whole operation is left out, because its value would be the password itself.
      if (!op || NamesPassword(op->Path)) continue;
      ops.push_back(Any(Any::Object{
          {"op", Any(op->Op)}, {"path", Any(op->Path)}, {"value", Redacted(op->Value)}}));
    }
  }
  body["Operations"] = Any(std::move(ops));
  return Compact(Any(std::move(body)));
}

void ExpandPathKeys(std::vector<models::PatchOperation>& ops) {
  // A schema URN holds dots too ("2.0"), so it is excluded and stays an ordinary member.
  auto is_path = [](const std::string& key) {
    return key.find_first_of(".[") != std::string::npos && !LowerAscii(key).starts_with("urn:");
  };
  std::vector<models::PatchOperation> out;
  for (auto& op : ops) {
    if (!op.Path.empty() || LowerAscii(op.Op) == "remove" || !op.Value.IsObject()) {
      out.push_back(std::move(op));
      continue;
    }
    Any::Object rest;
    std::vector<models::PatchOperation> paths;
    // A replace of {"active":true,"name.givenName":"Ann"} becomes a replace of {"active":true}
    // without path, then a replace of "Ann" on name.givenName.
    for (const auto& [k, v] : op.Value.AsObject()) {
      if (is_path(k)) {
        paths.push_back(models::PatchOperation{op.Op, k, v});
      } else {
        rest.emplace(k, v);
      }
    }
    if (paths.empty()) {
      out.push_back(std::move(op));
      continue;
    }
    if (!rest.empty()) out.push_back(models::PatchOperation{op.Op, "", Any(std::move(rest))});
    for (auto& p : paths) out.push_back(std::move(p));
  }
  ops = std::move(out);
}

KeyedMutex::Guard::Guard(KeyedMutex& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  std::unique_lock l(owner_.mu_);
  Slot& slot = owner_.slots_[key_];
  // Counted before waiting, so that a leaving holder does not erase the slot this thread still
  // refers to. A thread that locks a key it already holds waits forever.
  ++slot.users;
  owner_.cv_.wait(l, [&] { return !slot.held; });
  slot.held = true;
}

KeyedMutex::Guard::~Guard() {
  std::lock_guard l(owner_.mu_);
  auto it = owner_.slots_.find(key_);
  it->second.held = false;
  if (--it->second.users == 0) owner_.slots_.erase(it);
  // All keys share one condition variable; waking a single thread could pick a waiter of another
  // key and leave the right one asleep.
  owner_.cv_.notify_all();
}

}  // namespace tavix::scim
