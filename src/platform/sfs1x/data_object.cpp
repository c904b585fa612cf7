// dataObj reading and writing; see data_object.h.
#include "platform/sfs1x/data_object.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/engine/errors.h"
#include "platform/sfs1x/wire.h"

namespace kt::sfs1x {

// Converts between dataObj XML and a JSON table, and gives entries of that table a text form.
// Reading starts in ParseDataObj, which loads the XML and hands the root to ReadItems; that
// recurses through ReadItem for nested objects and arrays, while ReadVar turns leaves into JSON
// values. Writing runs the other way: WriteDataObj calls AppendDataItem per entry, which recurses
// into containers and closes leaves through AppendVar. Both directions count depth from 0 at the
// top level and stop at kMaxDataDepth. Malformed input raises ProtocolError, unsendable output
// ArgumentError.
DataObject::DataObject(nlohmann::json table)
    : table_(table.is_object() ? std::move(table) : nlohmann::json::object()) {}

std::string TextOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return "";
      return fmt::format("{}", d);
    }
    default: return "";
  }
}

std::string DataObject::GetString(std::string_view key) const {
  auto it = table_.find(key);
  return it == table_.end() ? std::string() : TextOf(*it);
}

bool DataObject::Has(std::string_view key) const { return table_.contains(key); }

namespace {

// All text and CDATA children, concatenated (servers use either).
std::string TextContent(const pugi::xml_node& n) {
  std::string s;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

// Tries a whole integer first, so 12 stays exact instead of becoming a double. The text must be
// consumed to its end: 3.5 stops the integer parse at the dot and falls through to the double, as
// does an integer too large for 64 bits. Empty text, trailing characters and inf or nan are
// refused.
nlohmann::json ParseNumber(const std::string& text) {
  const char* b = text.data();
  const char* e = b + text.size();
  std::int64_t i = 0;
  auto r = std::from_chars(b, e, i);
  if (r.ec == std::errc() && r.ptr == e) return i;
  double d = 0;
  auto rd = std::from_chars(b, e, d);
  if (rd.ec == std::errc() && rd.ptr == e && std::isfinite(d)) return d;
  throw ProtocolError("dataObj: bad number");
}

nlohmann::json ReadVar(const pugi::xml_node& n) {
  std::string_view t = n.attribute("t").value();
  std::string text = TextContent(n);
  // Just the exact text 0 reads as false; other content, empty text included, reads as true.
  if (t == "b") return text != "0";
  if (t == "n") return ParseNumber(text);
  if (t == "s") return text;
  if (t == "x") return nullptr;
  throw ProtocolError("dataObj: unknown var type");
}

nlohmann::json ReadItems(const pugi::xml_node& parent, bool as_array, int depth);

nlohmann::json ReadItem(const pugi::xml_node& n, int depth) {
  std::string_view name = n.name();
  if (name == "var") return ReadVar(n);
  if (name == "obj") {
    std::string_view t = n.attribute("t").value();
    if (t != "o" && t != "a") throw ProtocolError("dataObj: unknown obj type");
    // Checked before recursing, so input cannot drive the recursion deeper than the limit. An obj
    // directly under the root arrives with depth 0, so 64 nested levels pass and the 65th throws.
    if (depth >= kMaxDataDepth) throw ProtocolError("dataObj: nested too deep");
    return ReadItems(n, t == "a", depth + 1);
  }
  throw ProtocolError("dataObj: unknown element");
}

// A var carries its key in n, an obj in o. The returned pointer belongs to the parsed document, so
// it must be used or copied while that document lives.
const char* KeyOf(const pugi::xml_node& n) {
  auto a = std::string_view(n.name()) == "var" ? n.attribute("n") : n.attribute("o");
  if (!a) throw ProtocolError("dataObj: item without a key");
  return a.value();
}

nlohmann::json ReadItems(const pugi::xml_node& parent, bool as_array, int depth) {
  if (!as_array) {
    nlohmann::json obj = nlohmann::json::object();
    for (auto c : parent.children()) {
      // Skips the whitespace text nodes that ParseDataObj asks the parser to keep. When a key
      // occurs twice, the later item replaces the earlier one.
      if (c.type() != pugi::node_element) continue;
      const char* key = KeyOf(c);
      obj[key] = ReadItem(c, depth);
    }
    return obj;
  }
  // Indices must lie within the item count, so a key like '999999999' cannot
  // make us allocate; gaps read as null.
  size_t count = 0;
  for (auto c : parent.children())
    if (c.type() == pugi::node_element) ++count;
  nlohmann::json arr = nlohmann::json::array();
  // The slots start as null and are filled by index, so items may come in any order. With three
  // items keyed 0, 0 and 2 the second replaces the first, slot 1 stays null, and a key of 3 would
  // throw.
  std::vector<nlohmann::json> items(count);
  for (auto c : parent.children()) {
    if (c.type() != pugi::node_element) continue;
    auto idx = ParseInt(KeyOf(c));
    if (!idx || *idx < 0 || static_cast<size_t>(*idx) >= count) throw ProtocolError("dataObj: bad array index");
    items[*idx] = ReadItem(c, depth);
  }
  for (auto& v : items) arr.push_back(std::move(v));
  return arr;
}

void AppendNumber(std::string& out, const nlohmann::json& v) {
  if (v.is_number_integer()) {
    out += v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
    return;
  }
  out += fmt::format("{}", v.get<double>());
}

// Escapes the key but inserts text as it stands, so a caller passing a string must escape it
// first, as AppendDataItem does.
void AppendVar(std::string& out, std::string_view key, char type, std::string_view text) {
  out += "<var n='";
  out += XmlEscape(key);
  out += "' t='";
  out += type;
  out += "'>";
  out += text;
  out += "</var>";
}

}  // namespace

// Recurses for containers, using the position as key for array elements: the array [7, 8] under k
// becomes an obj with t='a' and o='k' holding vars 0 and 1. If it throws, out keeps what was
// already appended, so the caller should discard it.
void AppendDataItem(std::string& out, std::string_view key, const nlohmann::json& v, int depth) {
  RequireNoNul(key, "a parameter key");
  switch (v.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: {
      if (depth >= kMaxDataDepth) throw ArgumentError("extension parameters are nested too deep for a 1.x server");
      bool arr = v.is_array();
      out += arr ? "<obj t='a' o='" : "<obj t='o' o='";
      out += XmlEscape(key);
      out += "'>";
      if (arr) {
        for (size_t i = 0; i < v.size(); ++i) AppendDataItem(out, std::to_string(i), v[i], depth + 1);
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) AppendDataItem(out, it.key(), it.value(), depth + 1);
      }
      out += "</obj>";
      return;
    }
    case nlohmann::json::value_t::boolean: AppendVar(out, key, 'b', v.get<bool>() ? "1" : "0"); return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      if (v.is_number_float() && !std::isfinite(v.get<double>())) {
        AppendVar(out, key, 'x', "");
        return;
      }
      std::string n;
      AppendNumber(n, v);
      AppendVar(out, key, 'n', n);
      return;
    }
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      RequireNoNul(s, "a parameter value");
      AppendVar(out, key, 's', XmlEscape(s));
      return;
    }
    // Null ends up here, as does any JSON kind without a dataObj counterpart, such as binary.
    default: AppendVar(out, key, 'x', ""); return;
  }
}

DataObject ParseDataObj(std::string_view xml) {
  pugi::xml_document doc;
  // ws_pcdata keeps a string of spaces a string of spaces; element-only
  // whitespace between items is skipped by the readers.
  auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                             pugi::encoding_utf8);
  if (!res) throw ProtocolError("dataObj: bad XML");
  auto root = doc.document_element();
  if (std::string_view(root.name()) != "dataObj") throw ProtocolError("dataObj: no dataObj element");
  return DataObject(ReadItems(root, false, 0));
}

// A value that is not an object yields an empty dataObj element instead of an error.
std::string WriteDataObj(const nlohmann::json& obj) {
  std::string out = "<dataObj>";
  if (obj.is_object())
    for (auto it = obj.begin(); it != obj.end(); ++it) AppendDataItem(out, it.key(), it.value(), 0);
  out += "</dataObj>";
  return out;
}

}  // namespace kt::sfs1x
