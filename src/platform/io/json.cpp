#include "platform/io/json.h"

namespace kt::json {

std::string ParseErrorText(const nlohmann::json::parse_error& error) {
  std::string what = error.what();
  // Drop the library's "[json.exception.parse_error.101] " tag; keep the position.
  if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
    what.erase(0, pos + 2);
  // The quoted token runs to "'; expected ..." or to the end; it may hold quotes itself.
  constexpr std::string_view kRead = "; last read: '";
  if (auto at = what.find(kRead); at != std::string::npos) {
    auto expected = what.rfind("'; expected ");
    std::string tail = expected != std::string::npos && expected >= at + kRead.size() ? what.substr(expected + 1) : "";
    what.erase(at);
    what += tail;
  }
  return what;
}

nlohmann::json ParseObject(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    throw ReadError(ParseErrorText(e));
  }
  if (!j.is_object()) throw ReadError("the text should be a JSON object, not " + detail::Describe(j.type_name()));
  return j;
}

}  // namespace kt::json
