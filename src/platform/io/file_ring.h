// A thread's kernel submission ring (io_uring) for reading many small files:
// a batch of opens and reads goes in with one system call, and the files are
// opened into the ring's own table of slots, not the process's descriptor
// table. Hashing threads that open and close through that one table contend
// for its lock in the kernel; with the ring they do not touch it. Internal to
// platform/io (crypto.cpp's file hashing).
//
// Contracts:
//  - One ring per thread, made on the thread's first ForThisThread() and kept
//    until the thread ends; only that thread uses it (a forked child makes its
//    own and leaves the one it inherited alone).
//  - Where the system refuses rings (seccomp filters, io_uring_disabled, a
//    kernel without direct opens) ForThisThread() is null from the first
//    refusal on and callers use plain system calls; the same holds while
//    SetAllowed(false).
//  - A slot keeps its file until another open replaces it or CloseAll():
//    files read to their end cost no close of their own.
#pragma once

#include <cstdint>

namespace kt::crypto::detail {

class FileRing {
 public:
  static constexpr unsigned kSlots = 16;

  // The calling thread's ring, or null (see above).
  static FileRing* ForThisThread();
  // Whether rings are in use in this process (made on the calling thread to
  // find out, and kept for it).
  static bool Usable() { return ForThisThread() != nullptr; }
  // For tests that compare both ways of reading: rings switched off (false)
  // or on again where the system allows them. Threads' rings stay made.
  static void SetAllowed(bool allowed);

  // Queues the open of `path` (relative to the folder `dir`, an open
  // descriptor) for reading into `slot`, and, once it is open, a read of up
  // to `length` bytes from its start into `into`.
  void OpenAndRead(unsigned slot, int dir, const char* path, void* into, unsigned length);
  // Queues a read of up to `length` bytes at `offset` of the slot's file.
  void Read(unsigned slot, void* into, unsigned length, std::uint64_t offset);

  // What became of a slot's requests in the last Run(): 0 or -errno for the
  // open (0 also when none was asked), bytes read or -errno for the read
  // (-ECANCELED when the open failed).
  struct Outcome {
    int open = 0;
    int read = 0;
  };
  // Submits everything queued and waits until all of it is done.
  void Run();
  const Outcome& Of(unsigned slot) const { return outcome_[slot]; }
  // Closes the files the slots hold.
  void CloseAll();

  ~FileRing();
  FileRing(const FileRing&) = delete;
  FileRing& operator=(const FileRing&) = delete;

  struct Impl;

 private:
  FileRing() = default;
  Impl* impl_ = nullptr;
  unsigned queued_ = 0;           // completions Run() waits for
  std::uint32_t held_ = 0;        // slots that may hold a file
  std::uint32_t pending_ = 0;     // slots with requests queued since the last Run()
  Outcome outcome_[kSlots];
};

}  // namespace kt::crypto::detail
