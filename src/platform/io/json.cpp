#include "platform/io/json.h"

namespace kt::json {

nlohmann::json ParseObject(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number too large for any type (out_of_range). Drop the library's "[json.exception.parse_error.101] " tag; keep the position.
    std::string what = e.what();
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      what.erase(0, pos + 2);
    throw ReadError(what);
  }
  if (!j.is_object()) throw ReadError("the text should be a JSON object, not " + detail::Describe(j.type_name()));
  return j;
}

}  // namespace kt::json
