// MD5 texts of the content system: every sum the manifest carries and every
// comparison the downloads make is the 16-byte digest as 32 lowercase hex digits.
//
// Relies on platform/io (EVP digests, files). Stateless; main thread or any.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace AssetManager {

class MD5Helper {
 public:
  // MD5 of the text encoded as ASCII (one byte per character, '?' for anything
  // outside 7-bit ASCII).
  static std::string CreateMD5FromJson(std::string_view input);
  static std::string CreateMD5FromByte(std::span<const std::uint8_t> inputBytes);
  // Reads the file as a stream. Empty text when the file does not exist; throws
  // kt::IoError when it exists but cannot be read.
  static std::string CreateMD5FromFile(const std::string& filename);
};

}  // namespace AssetManager
