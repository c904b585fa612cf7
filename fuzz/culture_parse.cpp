// libFuzzer target for number parsing in cultures with point, comma and space
// separators: whatever parses must survive a print and re-read unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/culture/format.h"
#include "platform/culture/parse.h"

using namespace kt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Culture& inv = Culture::Invariant();
  for (const char* name : {"en-US", "id-ID", "fr-FR", "sv-SE"}) {
    const Culture& c = Culture::Get(name);
    for (NumberStyles st : {kFloatStyles, NumberStyles::Any, NumberStyles::Number}) {
      if (auto d = TryParseDouble(text, st, c); d && std::isfinite(*d)) {
        if (ParseDouble(FormatNumber(*d, "R", inv), kFloatStyles, inv) != *d) std::abort();
      }
      if (auto m = TryParseDecimal(text, st, c)) {
        Decimal again = ParseDecimal(m->ToString(), NumberStyles::Number, inv);
        if (again != *m || again.Scale() != m->Scale()) std::abort();
      }
      (void)TryParseInt64(text, st, c);
    }
  }
  return 0;
}
