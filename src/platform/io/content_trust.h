// The publisher keys this process trusts, and the detached signatures that
// content carries under them.
//
// With no trusted key the shell runs as it always has: manifests, data files,
// bundles and code are taken on their MD5 alone (the player says so once, with
// NoteUnverified). With one or more keys (several allow a rotation: old and new
// trusted side by side) a manifest is taken only with a valid signature by one
// of them, and every file only when its SHA-256 is the one the signed manifest
// gives; the checks themselves sit where the content arrives (the manifest
// operation, the file downloads, the bundle loader, the code library loader).
//
// A signature file sits beside the file it signs, named "<file>.sig":
//   {"algorithm": "Ed25519", "key": "<public key, 64 hex digits>",
//    "signature": "<128 hex digits>"}
// over the signed file's bytes exactly as served.
//
// Once a device has applied signed content (its sequence record exists), it
// takes no unsigned content again, even with its keys gone, unless the player
// was started with --allow-unsigned (SetAllowUnsigned). Sequence numbers lie in
// 0..kMaxSequence (2^53, the integers every JSON reader keeps exact).
//
// Main thread only (keys are set once at start-up).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/crypto.h"
#pragma GCC visibility push(default)

namespace kt {

inline constexpr const char* kSignatureSuffix = ".sig";
inline constexpr std::int64_t kMaxSequence = std::int64_t{1} << 53;

class ContentTrust {
 public:
  // Replaces the trusted keys (raw Ed25519 public keys); duplicates count once.
  static void SetTrustedKeys(std::vector<crypto::Bytes> keys);
  // Adds every public key of a PEM file. Throws std::runtime_error naming the
  // file when it cannot be read (a link to nothing included) or holds no key:
  // a key file that is named but unusable never means "no key".
  static void TrustKeysFromFile(const std::filesystem::path& pem_file);
  static bool Enabled();
  static const std::vector<crypto::Bytes>& TrustedKeys();

  // Empty when `signature_text` is a valid signature over `bytes` by a trusted
  // key; otherwise why it is not (never quoting the signature text itself).
  static std::string Check(std::span<const std::uint8_t> bytes, std::string_view signature_text);
  // The signature file text for `bytes` under a PEM private key.
  static std::string Sign(std::string_view private_pem, std::span<const std::uint8_t> bytes);
  // A short name for a key in messages: its first 16 hex digits.
  static std::string Fingerprint(std::span<const std::uint8_t> key);

  // Logs once per process that content is taken unverified.
  static void NoteUnverified();

  // Unsigned content even where signed content was applied before (the
  // player's --allow-unsigned).
  static void SetAllowUnsigned(bool allow);
  static bool AllowUnsigned();

  // What the signed content manifest accepted in this process promises: its
  // sequence number and the SHA-256 of each data file by name.
  static void Accept(std::int64_t sequence, std::map<std::string, std::string> sha256_by_name);
  static std::int64_t AcceptedSequence();  // -1 before any
  static bool HasAccepted();
  // The SHA-256 the accepted manifest gives for a data file; empty when none.
  static std::string ExpectedSha256(const std::string& name);

  static void ResetForTests();
};

// True for 64 lowercase hex digits.
bool IsSha256Hex(std::string_view text);

}  // namespace kt
#pragma GCC visibility pop
