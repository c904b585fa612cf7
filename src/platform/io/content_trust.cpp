#include "platform/io/content_trust.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/engine/log.h"
#include "platform/io/files.h"

namespace kt {

namespace {

struct State {
  std::vector<crypto::Bytes> keys;
  bool noted = false;
  bool allow_unsigned = false;
  bool accepted = false;
  std::int64_t sequence = -1;
  std::map<std::string, std::string> sha256;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps the first of equal keys in the order given: A, B, A becomes A, B. An empty list makes
// Enabled false.
void ContentTrust::SetTrustedKeys(std::vector<crypto::Bytes> keys) {
  auto& k = state().keys;
  k.clear();
  for (auto& key : keys)
    if (std::find(k.begin(), k.end(), key) == k.end()) k.push_back(std::move(key));
}

void ContentTrust::TrustKeysFromFile(const std::filesystem::path& pem_file) {
  std::vector<crypto::Bytes> keys;
  try {
    std::error_code ec;
    if (std::filesystem::is_symlink(pem_file, ec) && !std::filesystem::exists(pem_file, ec))
      throw IoError("\"" + pem_file.string() + "\" is a link to " +
                    std::filesystem::read_symlink(pem_file, ec).string() + ", which does not exist");
    keys = crypto::Ed25519PublicKeysFromPem(Files::ReadAllText(pem_file));
  } catch (const IoError& e) {
    throw std::runtime_error(std::string("trusted key file: ") + e.what());
  } catch (const crypto::CryptoError& e) {
    throw std::runtime_error("trusted key file " + pem_file.string() + ": " + e.what() +
                             " (expected the publisher.pub that `kt keygen` writes)");
  }
  auto all = state().keys;
  all.insert(all.end(), keys.begin(), keys.end());
  SetTrustedKeys(std::move(all));
}

bool ContentTrust::Enabled() { return !state().keys.empty(); }
const std::vector<crypto::Bytes>& ContentTrust::TrustedKeys() { return state().keys; }

std::string ContentTrust::Fingerprint(std::span<const std::uint8_t> key) { return crypto::ToHex(key).substr(0, 16); }

std::string ContentTrust::Check(std::span<const std::uint8_t> bytes, std::string_view signature_text) {
  nlohmann::json sig = nlohmann::json::parse(signature_text, nullptr, false);
  if (sig.is_discarded() || !sig.is_object()) return "its signature file is not a signature (a JSON object)";
  // A missing or non-string member reads as empty text. FromHex turns that into zero bytes, not
  // nullopt, so the size tests below are what reject it.
  auto text = [&](const char* member) {
    auto it = sig.find(member);
    return it != sig.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("algorithm") != "Ed25519") return "its signature is not an Ed25519 signature";
  auto key = crypto::FromHex(text("key"));
  auto signature = crypto::FromHex(text("signature"));
  if (!key || key->size() != crypto::kEd25519PublicKeySize || !signature ||
      signature->size() != crypto::kEd25519SignatureSize)
    return "its signature file is damaged (key or signature of the wrong form)";
  const auto& keys = state().keys;
  // The key in the signature file is only a claim: anyone can sign with a key of their own, so it
  // must match a trusted one in full, not by fingerprint.
  if (std::find(keys.begin(), keys.end(), *key) == keys.end())
    return "it is signed by key " + Fingerprint(*key) + ", which this player does not trust";
  if (!crypto::Ed25519Verify(*key, bytes, *signature))
    return "its signature by key " + Fingerprint(*key) + " does not match its bytes (changed after signing)";
  return {};
}

std::string ContentTrust::Sign(std::string_view private_pem, std::span<const std::uint8_t> bytes) {
  nlohmann::ordered_json sig;
  sig["algorithm"] = "Ed25519";
  sig["key"] = crypto::ToHex(crypto::Ed25519PublicKeyOf(private_pem));
  sig["signature"] = crypto::ToHex(crypto::Ed25519Sign(private_pem, bytes));
  return sig.dump(2) + "\n";
}

void ContentTrust::NoteUnverified() {
  // exchange sets the flag and returns its old value, so only the first call goes on to log.
  if (std::exchange(state().noted, true)) return;
  Log::Warning(
      "Content is not verified: no trusted publisher key is set, so whoever controls the content server or the "
      "network can change the downloaded content and code (start the player with --trusted-key <publisher.pub>)");
}

void ContentTrust::SetAllowUnsigned(bool allow) { state().allow_unsigned = allow; }
bool ContentTrust::AllowUnsigned() { return state().allow_unsigned; }

void ContentTrust::Accept(std::int64_t sequence, std::map<std::string, std::string> sha256_by_name) {
  state().accepted = true;
  state().sequence = sequence;
  state().sha256 = std::move(sha256_by_name);
}

std::int64_t ContentTrust::AcceptedSequence() { return state().sequence; }
bool ContentTrust::HasAccepted() { return state().accepted; }

// Uses find because operator[] would add an empty entry for each unknown name.
std::string ContentTrust::ExpectedSha256(const std::string& name) {
  auto& m = state().sha256;
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

void ContentTrust::ResetForTests() { state() = State{}; }

}  // namespace kt
