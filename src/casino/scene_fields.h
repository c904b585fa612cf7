// Readers for the table components' records in scene data: a picture is written
// as its name (or null), a record as an object of its fields, a hole in a table
// as null. Used only by the casino sources that register their fields.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/engine/component_type.h"
#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace Frameworks::Casino::scene {

inline std::shared_ptr<kt::Sprite> ReadSprite(const nlohmann::json& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_string()) throw kt::FormatError("a picture is written as its name");
  return kt::Sprite::Named(j.get<std::string>());
}

template <typename T>
void ReadIf(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = static_cast<T>(it->template get<std::int64_t>());
}

// A record by reference: null is an empty slot.
template <typename Record, typename Fill>
std::shared_ptr<Record> ReadRecord(const nlohmann::json& j, Fill fill) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) throw kt::FormatError("a table entry is written as an object of its fields");
  auto r = std::make_shared<Record>();
  fill(j, *r);
  if (auto it = j.find("sprite"); it != j.end()) r->sprite = ReadSprite(*it);
  return r;
}

}  // namespace Frameworks::Casino::scene
#pragma GCC visibility pop
