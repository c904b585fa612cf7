// Sixteen MD5 computations side by side in the lanes of AVX-512 registers, for
// hashing many files at once: one MD5 is a chain of dependent steps that leaves
// a core mostly idle, sixteen independent ones fill it. Internal to
// platform/io (crypto.cpp's file hashing); the digests are those of RFC 1321.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt::crypto::detail {

constexpr int kLanes = 16;

// The running state of every lane (A, B, C, D of RFC 1321, one word per lane).
struct alignas(64) Md5LaneState {
  std::uint32_t a[kLanes], b[kLanes], c[kLanes], d[kLanes];
  void Reset(int lane);
  // The lane's digest once its padded message has gone through Blocks.
  void Digest(int lane, std::uint8_t out[16]) const;
};

// Whether this processor runs the lanes (AVX-512F); otherwise nothing here may be called.
bool Md5LanesSupported();

// Runs `blocks` 64-byte blocks through every lane: lane i reads its blocks from
// base + offset[i] onwards (offset in bytes, a multiple of 4; base + offset[i]
// + 64 * blocks within one buffer of at most 2 GB).
void Md5LaneBlocks(Md5LaneState& state, const std::uint8_t* base, const std::uint32_t offset[kLanes], size_t blocks);

// MD5's padding after `length` bytes of message whose last `tail` (< 64) bytes
// are at out[0..tail): writes the tail's padded block(s) in place and returns
// their size (64 or 128). `out` must hold 128 bytes.
size_t Md5Pad(std::uint8_t* out, size_t tail, std::uint64_t length);

}  // namespace kt::crypto::detail
