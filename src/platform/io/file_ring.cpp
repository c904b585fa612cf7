#include "platform/io/file_ring.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace kt::crypto::detail {

struct FileRing::Impl {
  io_uring ring{};
  pid_t owner = ::getpid();  // a forked child inherits the ring but may not use it
};

namespace {

// Refused once, refused for the process: no thread tries again.
std::atomic<bool> g_refused{false};
std::atomic<bool> g_allowed{true};

constexpr unsigned kEntries = 2 * FileRing::kSlots;  // an open and a read per slot at most

bool SetUp(io_uring& ring) {
  // Completions are only ever reaped by this thread, waiting for all of them:
  // the kernel need not interrupt it to run their work early.
  const unsigned preferred = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  if (io_uring_queue_init(kEntries, &ring, preferred) != 0 && io_uring_queue_init(kEntries, &ring, 0) != 0)
    return false;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  const bool ops = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                   io_uring_opcode_supported(probe, IORING_OP_READ) &&
                   io_uring_opcode_supported(probe, IORING_OP_CLOSE);
  if (probe) io_uring_free_probe(probe);
  if (!ops || io_uring_register_files_sparse(&ring, FileRing::kSlots) != 0) {
    io_uring_queue_exit(&ring);
    return false;
  }
  // Direct opens came after the opcodes themselves: a kernel that has the
  // opcodes may still refuse to open into a slot.
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_openat_direct(sqe, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0, 0);
  io_uring_sqe* close = io_uring_get_sqe(&ring);
  io_uring_prep_close_direct(close, 0);
  sqe->flags |= IOSQE_IO_LINK;
  int opened = -1;
  int seen = 0;
  while (seen < 2) {
    io_uring_cqe* cqe = nullptr;
    int rc = io_uring_submit_and_wait(&ring, 1);
    if (rc < 0 && rc != -EINTR) break;
    while (io_uring_peek_cqe(&ring, &cqe) == 0) {
      if (seen++ == 0) opened = cqe->res;
      io_uring_cqe_seen(&ring, cqe);
    }
  }
  if (seen < 2 || opened != 0) {
    io_uring_queue_exit(&ring);
    return false;
  }
  // An open that misses the kernel's cache of names goes to the ring's helper
  // threads; with a ring per worker, a cold folder would otherwise bring up
  // to a thread per slot for each. Refused by older kernels: then as it is.
  unsigned helpers[2] = {2, 0};  // for work bound to files; the other kind left as it is
  io_uring_register_iowq_max_workers(&ring, helpers);
  return true;
}

struct ThreadRing {
  std::unique_ptr<FileRing> ring;
  bool tried = false;
};

}  // namespace

FileRing* FileRing::ForThisThread() {
  if (!g_allowed.load(std::memory_order_relaxed) || g_refused.load(std::memory_order_relaxed)) return nullptr;
  thread_local ThreadRing mine;
  if (mine.ring && mine.ring->impl_->owner != ::getpid()) {
    mine.ring.reset();  // a forked child's copy of its parent's ring: a ring of its own instead
    mine.tried = false;
  }
  if (!mine.tried) {
    mine.tried = true;
    auto impl = std::make_unique<Impl>();
    if (SetUp(impl->ring)) {
      mine.ring.reset(new FileRing());
      mine.ring->impl_ = impl.release();
    } else {
      g_refused.store(true, std::memory_order_relaxed);
    }
  }
  return mine.ring.get();
}

void FileRing::SetAllowed(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }

FileRing::~FileRing() {
  if (!impl_) return;
  if (impl_->owner == ::getpid()) CloseAll();
  io_uring_queue_exit(&impl_->ring);  // also drops whatever the slots still hold
  delete impl_;
}

void FileRing::OpenAndRead(unsigned slot, int dir, const char* path, void* into, unsigned length) {
  io_uring_sqe* open = io_uring_get_sqe(&impl_->ring);
  io_uring_sqe* read = io_uring_get_sqe(&impl_->ring);
  // Not O_CLOEXEC: a slot is no descriptor, and the kernel refuses the flag.
  io_uring_prep_openat_direct(open, dir, path, O_RDONLY, 0, slot);
  open->flags |= IOSQE_IO_LINK;
  open->user_data = slot * 2;
  io_uring_prep_read(read, static_cast<int>(slot), into, length, 0);
  read->flags |= IOSQE_FIXED_FILE;
  read->user_data = slot * 2 + 1;
  outcome_[slot] = {};
  held_ |= 1u << slot;
  pending_ |= 1u << slot;
  queued_ += 2;
}

void FileRing::Read(unsigned slot, void* into, unsigned length, std::uint64_t offset) {
  io_uring_sqe* read = io_uring_get_sqe(&impl_->ring);
  io_uring_prep_read(read, static_cast<int>(slot), into, length, offset);
  read->flags |= IOSQE_FIXED_FILE;
  read->user_data = slot * 2 + 1;
  outcome_[slot] = {};
  pending_ |= 1u << slot;
  queued_ += 1;
}

void FileRing::Run() {
  while (queued_ > 0) {
    int rc = io_uring_submit_and_wait(&impl_->ring, queued_);
    if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
      // The ring itself failed (never seen): every request still out reads as
      // failed with its error, and no completion is waited for.
      for (unsigned slot = 0; slot < kSlots; ++slot)
        if (pending_ & (1u << slot)) outcome_[slot] = {rc, rc};
      pending_ = 0;
      io_uring_cq_advance(&impl_->ring, io_uring_cq_ready(&impl_->ring));
      queued_ = 0;
      return;
    }
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0, seen = 0;
    io_uring_for_each_cqe(&impl_->ring, head, cqe) {
      const unsigned slot = static_cast<unsigned>(cqe->user_data / 2);
      if (slot < kSlots) {  // not a close
        if (cqe->user_data % 2)
          outcome_[slot].read = cqe->res;
        else
          outcome_[slot].open = cqe->res;
      }
      ++seen;
    }
    io_uring_cq_advance(&impl_->ring, seen);
    queued_ -= seen < queued_ ? seen : queued_;
  }
  pending_ = 0;
}

void FileRing::CloseAll() {
  if (!held_) return;
  for (unsigned slot = 0; slot < kSlots; ++slot)
    if (held_ & (1u << slot)) {
      io_uring_sqe* close = io_uring_get_sqe(&impl_->ring);
      io_uring_prep_close_direct(close, slot);
      close->user_data = kSlots * 2;  // no slot's outcome
      ++queued_;
    }
  held_ = 0;
  Run();
}

}  // namespace kt::crypto::detail
