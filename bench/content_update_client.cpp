// The update client of the content-update benchmark: what the launcher does for
// content, without the scenes. Fetches and diffs the manifest into a resource
// folder, then downloads and verifies every listed file with the launcher's
// data manager (one file operation per entry, all made in its Start, each
// visited when its request has news).
//
//   kt_bench_content_update <coredatas-url> <resource-folder> [--fps N] [--trusted-key FILE]
//
// With --trusted-key the store must be signed (bench/sign_store.py): the
// manifest's signature is checked and every file is verified by SHA-256 too.
//
// Frames run back to back, each sleeping only until the network has something
// to do (at most 16 ms, and not at all with no request in flight); --fps N
// paces them at N frames per second instead, like the player at a fixed frame
// rate. Prints one line per phase and exits 1 when any download failed.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "content/kt_bundle_managers.h"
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

// CPU time of the calling thread: what a frame costs the main thread, apart
// from other processes taking the core on a busy machine.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Frames {
  int fps = 0;
  long count = 0;
  Clock::time_point next = Clock::now();
  double begun = 0;
  std::vector<double> work_ms;  // main-thread CPU time of each frame
  void Begin() {
    ++count;
    begun = ThreadCpuMs();
    kt::FrameHooks::RunPolls();
  }
  void End() {
    work_ms.push_back(ThreadCpuMs() - begun);
    if (fps > 0) {
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    } else if (kt::Web::InFlight() > 0) {
      kt::Web::Wait(std::chrono::milliseconds(16));
    }  // else nothing is on the way that could wake us: the next frame at once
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
  // As the launcher does before its first request: the device's files are
  // hashed while the network works.
  AssetManager::LocalContentHashes::Prepare(local, "system.json");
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
  // The launcher's own data manager: serverURL is the folder above coredatas.
  std::string above = server.substr(0, server.rfind('/'));
  size_t total = manifest.ListDownload().size();
  AssetManager::KTDataBundleManager data(nullptr, above, local, manifest.TakeListDownload());
  bool first = true;
  while (!data.IsDone()) {
    frames.Begin();
    if (first) {
      data.Start();
      first = false;
    }
    data.Update();
    if (!data.IsDone()) frames.End();
  }
  auto errors = data.GetErrors();
  size_t failed = errors.size();
  for (size_t i = 0; i < std::min<size_t>(5, errors.size()); ++i) std::fprintf(stderr, "%s\n", errors[i].c_str());
  std::printf("download: %zu files, %zu failed, %.3f s, %ld frames\n", total, failed, Seconds(download_start),
              frames.count);
  // The first frame starts the data manager (its first operations); the others
  // take what finished and create the next.
  if (frames.work_ms.size() > 1) {
    std::vector<double> rest(frames.work_ms.begin() + 1, frames.work_ms.end());
    std::sort(rest.begin(), rest.end());
    std::printf("main thread CPU: first frame %.2f ms, then max %.2f ms, p99 %.2f ms per frame\n", frames.work_ms[0],
                rest.back(), rest[std::min(rest.size() - 1, rest.size() * 99 / 100)]);
  }
  std::printf("total: %.3f s, peak memory %.1f MB\n", Seconds(start), PeakRssKb() / 1024.0);
  return failed ? 1 : 0;
}
