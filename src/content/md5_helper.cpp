#include "content/md5_helper.h"

#include "platform/io/crypto.h"
#include "platform/io/files.h"

namespace AssetManager {

std::string MD5Helper::CreateMD5FromJson(std::string_view input) { return kt::crypto::Md5Hex(kt::crypto::ToAscii(input)); }

std::string MD5Helper::CreateMD5FromByte(std::span<const std::uint8_t> inputBytes) {
  return kt::crypto::Md5Hex(inputBytes);
}

std::string MD5Helper::CreateMD5FromFile(const std::string& filename) {
  if (!kt::Files::Exists(filename)) return {};
  return kt::crypto::Md5FileHex(filename);
}

}  // namespace AssetManager
