// A delta transfer: a new version of a file built from the chunks the device
// already holds in an older copy, plus only the missing byte ranges of the new
// one, fetched with HTTP Range requests. The published chunk index of the new
// file (platform/io/chunk_index.h) says what it is made of.
//
//   1. fetch the index, check its SHA-256 against the one the manifest gives,
//      and read it (a hostile index is refused here, before any byte of the
//      file is asked for); meanwhile the worker pool samples a few windows of
//      the older copy, each on a worker of its own, and chunks all of it
//      beside them;
//   2. when none of the sampled chunks is in the new version, fetch it whole
//      at once (it changed completely) instead of waiting for the rest; the
//      first sampled chunk that it has decides for the delta;
//   3. copy the chunks it shares into a temporary file beside the destination
//      and fetch the rest: adjacent missing chunks as one range, up to
//      kRangesPerRequest ranges in one multi-range request (a
//      multipart/byteranges answer, each part checked against what was asked),
//      at most kRangesInFlight requests at a time;
//   4. verify the assembled file's MD5 (and SHA-256 when one is expected) and
//      rename it over the destination, as a whole download would.
//
// A server that answers a multi-range request with anything but its parts
// (200, a single 206, a broken multipart body, an error status) is asked one
// range at a time from then on, for this and later transfers from the same
// origin, with one warning; what a single 206 did bring of the asked ranges is
// kept. Whenever the delta cannot be trusted or is not worth it, the file is
// fetched whole instead, once, by an ordinary body-file request
// (web_request.h, with its retries and resume), and a warning says why when
// something was wrong: the index cannot be fetched or fails its hash or its
// checks, the server answers a single Range request with the whole body (200)
// or with other bytes, the assembled file fails its digests. A missing or
// unreadable older copy, one that shares no sampled chunk, or one that shares
// less than a quarter of the new file, fetches it whole without a warning.
//
// Contracts:
//  - Main thread, like web requests: it advances in a frame hook and calls
//    `on_change` there when its progress moved or it ended.
//  - The destination changes only by the final rename; a process killed at any
//    step leaves it as it was, plus a temporary ".<name>.tmp-delta-*" that the
//    next manifest check sweeps away (the next run then starts the file again).
//  - Results read like a body-file request's: Error() empty on success,
//    BodyMd5()/BodySha256() of what was stored or refused, StoreError().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/web/web_request.h"
#pragma GCC visibility push(default)

namespace kt {

struct DeltaSource {
  std::string index_url;
  std::string index_sha256;  // lowercase hex, as the manifest gives it
  std::string previous_path;  // the older copy on the device
};

class DeltaFetch {
 public:
  static constexpr int kRangesInFlight = 4;  // range requests at once
  // One request asks at most this many ranges (a multi-range request) and
  // this many bytes in all; one coalesced range is at most that long too.
  static constexpr int kRangesPerRequest = 16;
  static constexpr std::uint64_t kMaxRangeBytes = 4u << 20;

  struct Stats {
    std::uint64_t index_bytes = 0;
    std::uint64_t fetched_bytes = 0;  // body bytes of range requests (or of the whole file)
    std::uint64_t reused_bytes = 0;   // taken from the older copy
    int ranges = 0;    // asked, in all requests
    int requests = 0;  // range requests made
    bool whole = false;  // fetched whole in the end
    std::string why_whole;
    // Seconds from the start until the index was in (fetched; then checked),
    // the last sampled window of the older copy was chunked, and the delta or
    // the whole file was chosen.
    double index_seconds = 0, sample_seconds = 0, decided_seconds = 0;
  };

  // `file` is where the new version goes, with its expected digests.
  DeltaFetch(std::string url, WebBodyFile file, DeltaSource source, std::function<void()> on_change = {});
  ~DeltaFetch();
  DeltaFetch(const DeltaFetch&) = delete;
  DeltaFetch& operator=(const DeltaFetch&) = delete;

  bool IsDone() const;
  float Progress() const;
  const std::string& Error() const;
  const std::string& BodyMd5() const;
  const std::string& BodySha256() const;
  const std::string& StoreError() const;
  const Stats& stats() const;
  // Stops whatever is in flight; the destination stays as it was.
  void Release();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kt
#pragma GCC visibility pop
