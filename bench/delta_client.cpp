// The delta-transfer benchmark's client (bench/delta_transfer.sh): our chunker
// and DeltaFetch, run as the player runs them, one file per process.
//
//   kt_bench_delta index <file> <index-out>          writes the chunk index, prints its SHA-256
//   kt_bench_delta fetch <url> <index-url> <index-sha256> <previous> <dest> <md5>
//                                                     builds <dest>; prints what it fetched
//   kt_bench_delta get <url> <dest> <md5>            a whole download, as without an index
//   kt_bench_delta cost <file>                        the MD5 pass, chunking, and both in one read,
//                                                     in seconds
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/engine/frame_hooks.h"
#include "platform/io/chunk_index.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/web/delta_fetch.h"
#include "platform/web/web_request.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Usage() {
  std::fprintf(stderr,
               "usage: kt_bench_delta index <file> <out> | fetch <url> <index-url> <index-sha256> <previous> <dest> "
               "<md5> | cost <file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  try {
    if (mode == "index" && argc == 4) {
      const auto bytes = kt::WriteChunkIndex(kt::ChunkFile(argv[2]));
      kt::Files::WriteAllBytes(argv[3], bytes);
      std::printf("%s\n", kt::crypto::Sha256Hex(bytes).c_str());
      return 0;
    }
    if (mode == "cost" && argc == 3) {
      // Warm the page cache first, so both passes read from memory as the
      // player's second read of a file it just checked does.
      (void)kt::crypto::Md5FileHex(argv[2]);
      auto t0 = std::chrono::steady_clock::now();
      (void)kt::crypto::Md5FileHex(argv[2]);
      const double md5 = Seconds(t0);
      // What the player does with its older copy: chunks and their SHA-256.
      t0 = std::chrono::steady_clock::now();
      (void)kt::ChunkFile(argv[2]);
      const double chunk = Seconds(t0);
      // And with the MD5 of the same read, as a check that chunks too would.
      t0 = std::chrono::steady_clock::now();
      std::string md5_too;
      (void)kt::ChunkFile(argv[2], {}, &md5_too);
      const double both = Seconds(t0);
      std::printf("md5_s=%.4f chunk_s=%.4f both_s=%.4f\n", md5, chunk, both);
      return 0;
    }
    if (mode == "get" && argc == 5) {
      // A whole download as the player makes one without an index.
      const auto t0 = std::chrono::steady_clock::now();
      kt::WebRequest::Options o;
      o.body_file = kt::WebBodyFile{argv[3], std::string(argv[4]), kt::Flush::ToSystem, false};
      o.retry = true;
      auto r = kt::WebRequest::Get(argv[2], std::move(o));
      if (!kt::Web::PumpUntil([&] { return r->IsDone(); }, std::chrono::minutes(5)) || !r->Error().empty()) {
        std::fprintf(stderr, "%s\n", r->Error().c_str());
        return 1;
      }
      std::printf("seconds=%.4f fetched=%llu\n", Seconds(t0), static_cast<unsigned long long>(r->BytesReceived()));
      return 0;
    }
    if (mode == "fetch" && argc == 8) {
      const auto t0 = std::chrono::steady_clock::now();
      kt::DeltaFetch f(argv[2], kt::WebBodyFile{argv[6], std::string(argv[7]), kt::Flush::ToSystem, false},
                       kt::DeltaSource{argv[3], argv[4], argv[5]});
      if (!kt::Web::PumpUntil([&] { return f.IsDone(); }, std::chrono::minutes(5))) {
        std::fprintf(stderr, "timed out\n");
        return 1;
      }
      const auto& s = f.stats();
      std::printf(
          "seconds=%.4f index=%llu fetched=%llu reused=%llu ranges=%d requests=%d index_s=%.5f sample_s=%.5f "
          "decided_s=%.5f whole=%d%s%s\n",
          Seconds(t0), static_cast<unsigned long long>(s.index_bytes), static_cast<unsigned long long>(s.fetched_bytes),
          static_cast<unsigned long long>(s.reused_bytes), s.ranges, s.requests, s.index_seconds, s.sample_seconds,
          s.decided_seconds, s.whole ? 1 : 0, s.why_whole.empty() ? "" : " why=", s.why_whole.c_str());
      if (!f.Error().empty()) {
        std::fprintf(stderr, "%s\n", f.Error().c_str());
        return 1;
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return Usage();
}
