// libFuzzer target for the 2X packet reader and data object decoder: framing
// (split at a point the input chooses), zlib, the envelope shape, the typed
// object format and the room and user arrays. Whatever decodes must encode, and
// re-decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/engine/errors.h"
#include "platform/sfs2x/data_object.h"
#include "platform/sfs2x/entities.h"
#include "platform/sfs2x/packet.h"

using namespace kt::sfs2x;

static void RoundTrip(const DataObject& obj) {
  std::vector<std::uint8_t> once;
  try {
    Encode(obj, once);
  } catch (const kt::ArgumentError&) {
    std::abort();  // the decoder accepted something the encoder cannot write
  }
  std::vector<std::uint8_t> twice;
  Encode(*DecodeObject(once), twice);
  if (once != twice) std::abort();
}

static void Entities(const DataValue& v) {
  auto* arr = v.As<DataArrayPtr>();
  if (!arr) return;
  try {
    (void)Room::FromArray(**arr);
  } catch (const ProtocolError&) {
  }
  try {
    (void)ReadUserArray(**arr);
  } catch (const ProtocolError&) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  size_t split = in.empty() ? 0 : data[0] % (in.size() + 1);

  PacketReader reader(kDefaultMaxMessageSize);
  std::vector<Envelope> out;
  try {
    reader.Feed(in.first(split), out);
    reader.Feed(in.subspan(split), out);
  } catch (const ProtocolError&) {
  }
  for (auto& e : out) {
    RoundTrip(*EnvelopeObject(e));
    for (auto& [k, v] : e.params->Entries()) Entities(v);
  }

  try {
    auto obj = DecodeObject(in);
    RoundTrip(*obj);
  } catch (const ProtocolError&) {
  }
  return 0;
}
