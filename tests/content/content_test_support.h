// Shared pieces of the content tests: a content store on a loopback server and a
// bounded driver for polled operations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "content/kt_manifest_info.h"
#include "platform/engine/frame_hooks.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/io/json.h"
#include "platform/web/web_request.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt::test {

// Calls `update` once per simulated frame (after the frame hooks) until it
// answers false or the deadline passes; returns how many calls answered true,
// or -1 on the deadline.
template <typename Update>
int DriveUntilFalse(Update&& update, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int calls = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    FrameHooks::RunPolls();
    if (!update()) return calls;
    ++calls;
    Web::Wait(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "operation did not finish in time";
  return -1;
}

// A content store "<root>/v1.0/Android/coredatas" served over loopback HTTP, and
// a resource folder on the "device".
class ContentStore {
 public:
  ContentStore() {
    Files::CreateDirectories(coredatas());
    server.ServeFolder(root.path());
  }
  std::filesystem::path coredatas() const { return root.path() / "v1.0" / "Android" / "coredatas"; }
  std::string CoredatasUrl() const { return server.Url() + "/v1.0/Android/coredatas"; }
  std::filesystem::path resources() const { return device.path() / "resources" / "files"; }
  std::string ResourcesPath() const { return resources().string(); }

  // Puts a data file into the store; returns its MD5.
  std::string Put(const std::string& name, const std::string& content) {
    Files::WriteAllText(coredatas() / name, content);
    return crypto::Md5Hex(content);
  }
  void PublishText(const std::string& manifest_text) { Files::WriteAllText(coredatas() / "system.json", manifest_text); }
  void Publish(const Kelto::Common::HashMD5::KTManifestInfo& m) { PublishText(json::WriteText(m)); }
  // Writes a file on the device, inside the resource folder.
  void PutLocal(const std::string& name, const std::string& content) {
    Files::CreateDirectories(resources());
    Files::WriteAllText(resources() / name, content);
  }
  std::string Local(const std::string& name) const { return Files::ReadAllText(resources() / name); }
  bool HasLocal(const std::string& name) const { return Files::Exists(resources() / name); }
  // Files the downloads left behind besides real ones (temporaries).
  size_t HiddenLocalFiles() const {
    return Files::DirectoryExists(resources()) ? Files::Enumerate(resources(), ".*").size() : 0;
  }

  TempDir root;
  TempDir device;
  HttpServer server;
};

}  // namespace kt::test
