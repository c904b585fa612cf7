// libFuzzer target for the 1.x message parser: framing, the three message forms,
// and the dataObj reader (whatever it accepts must survive a write and re-read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/engine/errors.h"
#include "platform/sfs1x/data_object.h"
#include "platform/sfs1x/wire.h"

using namespace kt::sfs1x;

static void Check(const std::string& text) {
  ServerMessage m;
  try {
    m = ParseServerMessage(text);
  } catch (const ProtocolError&) {
    return;
  }
  (void)DescribeMessage(m);
  if (auto x = std::get_if<msg::XtXml>(&m)) {
    std::string again;
    try {
      again = WriteDataObj(x->data.Table());
    } catch (const kt::ArgumentError&) {
      return;  // a NUL from a character reference: refused on the way out, as it should be
    }
    if (!(ParseDataObj(again) == x->data)) std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Check(std::string(bytes));  // the whole input as one message
  Framer framer(64 * 1024);
  std::vector<std::string> messages;
  try {
    // in two reads, split at a point the input chooses
    size_t cut = size ? data[0] % (size + 1) : 0;
    framer.Feed(bytes.substr(0, cut), messages);
    framer.Feed(bytes.substr(cut), messages);
  } catch (const ProtocolError&) {
  }
  for (auto& m : messages) Check(m);
  return 0;
}
