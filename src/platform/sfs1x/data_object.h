// The version-1 data object: the decoded "xml" extension reply of a 1.x game
// server, and the "dataObj" XML form that carries extension parameters.
//
// Values map onto JSON types: the dataObj kinds b (bool), n (number), s (string),
// x (null), o (object) and a (array, children keyed by index). The raw table is
// therefore a JSON object, which also serves the "json" extension format.
// Relies on nlohmann::json and pugixml. Pure functions; no state, no threads.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#pragma GCC visibility push(default)

namespace kt::sfs1x {

class DataObject {
 public:
  DataObject() : table_(nlohmann::json::object()) {}
  // `table` must be a JSON object (an empty object replaces anything else).
  explicit DataObject(nlohmann::json table);

  // The text form of the entry: strings as they are, numbers in plain decimal,
  // booleans "true"/"false"; "" for null, objects, arrays and absent keys.
  std::string GetString(std::string_view key) const;
  bool Has(std::string_view key) const;

  const nlohmann::json& Table() const { return table_; }
  nlohmann::json& Table() { return table_; }

  bool operator==(const DataObject& o) const { return table_ == o.table_; }

 private:
  nlohmann::json table_;
};

// Deepest nesting of objects and arrays accepted from a server.
inline constexpr int kMaxDataDepth = 64;

// Text form of one value as GetString describes it.
std::string TextOf(const nlohmann::json& value);

// Reads "<dataObj>...</dataObj>". Throws ProtocolError (wire.h) on anything
// that is not that grammar: bad XML, unknown kinds, bad numbers, array indices
// out of range, nesting deeper than kMaxDataDepth.
DataObject ParseDataObj(std::string_view xml);

// Writes `obj` as "<dataObj>...</dataObj>". Strings and keys are entity-encoded
// (so the result never holds "]]>" and fits in CDATA). NaN and infinities are
// written as null. Throws ArgumentError for a NUL character, which would end the
// message on the wire.
std::string WriteDataObj(const nlohmann::json& obj);

// One `<obj t='o' o='name'>...</obj>` (or t='a' for an array) item, as the
// extension request nests its parameters.
void AppendDataItem(std::string& out, std::string_view key, const nlohmann::json& value, int depth = 0);

}  // namespace kt::sfs1x
#pragma GCC visibility pop
