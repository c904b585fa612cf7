// The update client of the content-update benchmark: what the launcher does for
// content, without the scenes. Fetches and diffs the manifest into a resource
// folder, then downloads and verifies every listed file at once (as the data
// manager does: one file operation per entry, each updated once per frame).
//
//   kt_bench_content_update <coredatas-url> <resource-folder> [--fps N] [--trusted-key FILE]
//
// With --trusted-key the store must be signed (bench/sign_store.py): the
// manifest's signature is checked and every file is verified by SHA-256 too.
//
// Frames run back to back, each sleeping only until the network has something
// to do (at most 16 ms); --fps N paces them at N frames per second instead, like
// the player at a fixed frame rate. Prints one line per phase and exits 1 when
// any download failed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "content/kt_download_operation.h"
#include "content/kt_manifest_download_operation.h"
#include "platform/engine/frame_hooks.h"
#include "platform/engine/log.h"
#include "platform/io/content_trust.h"
#include "platform/web/web_request.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Frames {
  int fps = 0;
  long count = 0;
  Clock::time_point next = Clock::now(), begun;
  std::vector<double> work_ms;  // main-thread time of each frame, sleep excluded
  void Begin() {
    ++count;
    begun = Clock::now();
    kt::FrameHooks::RunPolls();
  }
  void End() {
    work_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    if (fps > 0) {
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    } else {
      kt::Web::Wait(std::chrono::milliseconds(16));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kt_bench_content_update <coredatas-url> <resource-folder> [--fps N]\n");
    return 2;
  }
  const std::string server = argv[1], local = argv[2];
  Frames frames;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--fps") {
      frames.fps = std::atoi(argv[i + 1]);
    } else if (option == "--trusted-key") {
      kt::ContentTrust::TrustKeysFromFile(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  kt::Log::SetStderrEnabled(false);

  auto start = Clock::now();
  AssetManager::KTManifestDownloadOperation manifest(server, local, "system.json", "");
  for (;;) {
    frames.Begin();
    if (manifest.IsDone()) break;
    frames.End();
  }
  if (!manifest.error.empty()) {
    std::fprintf(stderr, "%s\n", manifest.error.c_str());
    return 1;
  }
  std::printf("manifest: %zu of %zu files to download, %.3f s\n", manifest.ListDownload().size(),
              manifest.ServerManifest()->Infos.size(), Seconds(start));

  auto download_start = Clock::now();
  frames.work_ms.clear();
  std::vector<std::unique_ptr<AssetManager::KTBaseDownloadOperation>> ops;
  size_t total = manifest.ListDownload().size(), failed = 0;
  bool first = true;
  while (first || !ops.empty()) {
    frames.Begin();
    if (first) {  // the data manager's Start, inside a frame
      for (const auto& f : manifest.ListDownload())
        ops.push_back(std::make_unique<AssetManager::KTFileDownloadOperation>(server, local, f.Name, f.Version));
      first = false;
    }
    size_t kept = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i]->Update()) {
        if (kept != i) ops[kept] = std::move(ops[i]);
        ++kept;
      } else if (!ops[i]->error.empty() && failed++ < 5) {
        std::fprintf(stderr, "%s\n", ops[i]->error.c_str());
      }
    }
    ops.resize(kept);
    if (!ops.empty()) frames.End();
  }
  std::printf("download: %zu files, %zu failed, %.3f s, %ld frames\n", total, failed, Seconds(download_start),
              frames.count);
  // The first frame creates every operation (the data manager's Start); the
  // others only look at them.
  if (frames.work_ms.size() > 1) {
    std::vector<double> rest(frames.work_ms.begin() + 1, frames.work_ms.end());
    std::sort(rest.begin(), rest.end());
    std::printf("main thread: first frame %.2f ms, then max %.2f ms, p99 %.2f ms per frame\n", frames.work_ms[0],
                rest.back(), rest[std::min(rest.size() - 1, rest.size() * 99 / 100)]);
  }
  std::printf("total: %.3f s, peak memory %.1f MB\n", Seconds(start), PeakRssKb() / 1024.0);
  return failed ? 1 : 0;
}
