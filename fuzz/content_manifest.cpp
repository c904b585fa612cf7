// libFuzzer target for the content manifest reader: any bytes either read as a
// manifest or fail with the reader's own error, what reads survives being
// written and read again unchanged, and the one-pass plain reader never reads
// what the full reader refuses nor anything other than what it reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content/kt_manifest_info.h"
#include "platform/io/json.h"

using Kelto::Common::HashMD5::KTManifestInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = kt::json::TryReadPlainText<KTManifestInfo>(text);
  KTManifestInfo m;
  try {
    m = kt::json::ReadText<KTManifestInfo>(text);
  } catch (const kt::json::ReadError&) {
    if (plain) std::abort();
    return 0;
  }
  if (plain && kt::json::WriteText(*plain) != kt::json::WriteText(m)) std::abort();
  auto again = kt::json::ReadText<KTManifestInfo>(kt::json::WriteText(m));
  if (again.Infos != m.Infos || again.Bundles != m.Bundles || again.AppInfo.Size != m.AppInfo.Size ||
      again.AppInfo.Name != m.AppInfo.Name || again.Version != m.Version)
    std::abort();
  (void)m.AppInfo.ToString();
  return 0;
}
