// libFuzzer target for custom number formats and composite format strings: any
// text either formats or raises FormatError, for every kind of number.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/culture/format.h"
#include "platform/engine/errors.h"

using namespace kt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view f(reinterpret_cast<const char*>(data), size);
  // Precisions up to 999999999 are valid and build strings that large: not a fault.
  int run = 0;
  for (char ch : f) {
    run = (ch >= '0' && ch <= '9') ? run + 1 : 0;
    if (run > 4) return 0;
  }
  const Culture& c = Culture::Get(size % 2 ? "de-DE" : "en-US");
  const Decimal money(123456789, 0, 0, true, 4);
  try {
    (void)FormatNumber(-1234.5678, f, c);
    (void)FormatNumber(0.0, f, c);
    (void)FormatNumber(1e300, f, c);
    (void)FormatNumber(0.25f, f, c);
    (void)FormatNumber(int64_t{-42}, f, c);
    (void)FormatNumber(money, f, c);
  } catch (const FormatError&) {
  }
  try {
    (void)FormatString(c, f, 0.5f, 1, money, "unit");
  } catch (const FormatError&) {
  }
  return 0;
}
