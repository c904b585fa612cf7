#include "content/md5_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/engine/worker_pool.h"
#include "platform/io/content_trust.h"
#include "platform/io/files.h"
#include "platform/io/json.h"

namespace AssetManager {

std::string MD5Helper::CreateMD5FromJson(std::string_view input) { return kt::crypto::Md5Hex(kt::crypto::ToAscii(input)); }

std::string MD5Helper::CreateMD5FromByte(std::span<const std::uint8_t> inputBytes) {
  return kt::crypto::Md5Hex(inputBytes);
}

std::string MD5Helper::CreateMD5FromFile(const std::string& filename) {
  if (!kt::Files::Exists(filename)) return {};
  return kt::crypto::Md5FileHex(filename);
}

namespace {

// The one prepared hashing waiting for its diff (main thread only).
std::unique_ptr<LocalContentHashes>& Prepared() {
  static std::unique_ptr<LocalContentHashes> prepared;
  return prepared;
}

// As the download operations join them (GetPath): "/" between, whatever the folder ends with.
std::string LocalPath(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// The whole file and its stamp as of the read; none when there is no file.
std::optional<std::string> ReadStamped(const std::string& path, kt::crypto::FileStamp& stamp) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw kt::IoError(fmt::format("Could not read \"{}\": {}", path, std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) throw kt::IoError(fmt::format("Could not read \"{}\": {}", path, std::strerror(errno)));
  if (!S_ISREG(sb.st_mode)) return std::nullopt;
  stamp = kt::crypto::StampOf(sb);
  // Exactly the size seen: no growth by doubling, which would hold twice the text.
  std::string text(static_cast<size_t>(sb.st_size), '\0');
  size_t got = 0;
  char probe[4096];
  for (;;) {
    const bool full = got == text.size();
    ssize_t n = full ? ::read(fd, probe, sizeof probe) : ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw kt::IoError(fmt::format("Could not read \"{}\": {}", path, std::strerror(errno)));
    if (n == 0) break;
    if (full) text.append(probe, static_cast<size_t>(n));  // it grew since the stat
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (got != static_cast<size_t>(sb.st_size)) stamp = {};  // changed while read: never current
  return text;
}

}  // namespace

// The read of the local manifest, taken by one thread: a worker, or the
// owner when it needs the result before any worker has begun. A worker lists
// the folder's temporaries after the read, off the owner's way.
struct LocalContentHashes::Start {
  std::mutex mu;
  std::condition_variable cv;
  bool begun = false, finished = false, canceled = false;
  bool by_worker = false, listed = false;
  bool marked = false;                      // MarkFresh() came
  kt::crypto::FilesHashJob* job = nullptr;  // once the read has made it
  bool Claim(bool worker) {
    std::lock_guard lock(mu);
    if (begun || canceled) return false;
    begun = true;
    by_worker = worker;
    return true;
  }
  void Finish() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
};

LocalContentHashes::LocalContentHashes(std::string folder, std::string manifestName)
    : m_start(std::make_shared<Start>()),
      m_folder(std::move(folder)),
      m_manifestName(std::move(manifestName)) {
  m_digests = kt::crypto::kMd5 | (kt::ContentTrust::Enabled() ? kt::crypto::kSha256 : 0u);
  kt::WorkerPool::Shared().Post([start = m_start, this] {
    if (!start->Claim(true)) return;  // the owner made the read, or is gone
    Load(m_digests);
    const bool hashing = m_job != nullptr;
    start->Finish();
    // While the files hash: the listing the diff's sweep needs, off its path.
    std::optional<std::vector<std::string>> found;
    if (hashing) {
      try {
        found = ListTemporaries(m_folder);
      } catch (const std::exception&) {
        found.reset();
      }
    }
    std::lock_guard lock(start->mu);
    m_temporaries = std::move(found);
    start->listed = true;
    start->cv.notify_all();
  });
}

LocalContentHashes::~LocalContentHashes() {
  std::unique_lock lock(m_start->mu);
  m_start->canceled = true;
  m_start->cv.wait(lock, [&] { return !m_start->by_worker || m_start->listed; });
}

LocalContentHashes& LocalContentHashes::Loaded() const {
  auto* self = const_cast<LocalContentHashes*>(this);
  if (m_loaded) return *self;
  m_loaded = true;
  if (m_start->Claim(false)) {
    self->Load(m_digests);
    m_start->Finish();
  } else {
    std::unique_lock lock(m_start->mu);
    m_start->cv.wait(lock, [&] { return m_start->finished; });
  }
  return *self;
}

const std::vector<std::string>* LocalContentHashes::Temporaries() const {
  Loaded();
  std::unique_lock lock(m_start->mu);
  m_start->cv.wait(lock, [&] { return !m_start->by_worker || m_start->listed; });
  return m_temporaries ? &*m_temporaries : nullptr;
}

void LocalContentHashes::Load(unsigned digests) {
  // Any failure here only means no head start: the diff reads and reports it.
  std::optional<std::string> text;
  try {
    text = ReadStamped(LocalPath(m_folder, m_manifestName), m_textStamp);
    if (!text) return;
    // Read by doubling, up to half of it spare, but never written: no memory
    // of the process until touched, while a copy to fit would be written whole.
    m_manifest = kt::json::ReadTextFast<KTManifestInfo>(*text);
  } catch (const std::exception&) {
    m_manifest.reset();
    return;
  }
  std::vector<kt::crypto::HashItem> items;
  items.reserve(m_manifest->Infos.size());
  m_names.reserve(m_manifest->Infos.size());
  for (const auto& entry : m_manifest->Infos) {
    if (!kt::Files::IsPlainFileName(entry.Name)) continue;
    items.push_back({entry.Name, nullptr});
    m_names.push_back(entry.Name);
  }
  // A mark that came before the job exists holds for every file it opens.
  bool marked;
  {
    std::lock_guard lock(m_start->mu);
    marked = m_start->marked;
  }
  m_job = std::make_unique<kt::crypto::FilesHashJob>(std::move(items), digests, 0, m_folder.empty() ? "/" : m_folder,
                                                     marked);
  {
    std::lock_guard lock(m_start->mu);
    if (m_start->marked && !marked) m_job->MarkFresh();
    m_start->job = m_job.get();
  }
  // The files hash meanwhile.
  try {
    m_textSha256 = kt::crypto::Sha256Hex(*text);
  } catch (const std::exception&) {
    m_textStamp = {};  // never current: the diff reads the file again
  }
}

std::vector<std::string> LocalContentHashes::ListTemporaries(const std::string& folder) {
  std::vector<std::string> found;
  if (folder.empty()) return found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return found;
    throw kt::IoError(fmt::format("Could not list the folder \"{}\": {}", folder, std::strerror(errno)));
  }
  // A folder of 100,000 files holds a handful of temporaries at most.
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view file(e->d_name);
    if (file.size() > 1 && file[0] == '.' && file.find(".tmp-", 1) != std::string_view::npos) found.emplace_back(file);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

void LocalContentHashes::MarkFresh() {
  // Without waiting for the read: the files it has yet to open are fresh.
  std::lock_guard lock(m_start->mu);
  m_start->marked = true;
  if (m_start->job) m_start->job->MarkFresh();
}

bool LocalContentHashes::Ready() const {
  {
    std::lock_guard lock(m_start->mu);
    if (!m_start->finished) return false;
  }
  return !m_job || m_job->Ready();
}

bool LocalContentHashes::ManifestCurrent() const {
  if (!Loaded().m_manifest || !m_textStamp.regular) return false;
  struct stat sb {};
  return ::stat(LocalPath(m_folder, m_manifestName).c_str(), &sb) == 0 && kt::crypto::StampOf(sb) == m_textStamp;
}

bool LocalContentHashes::SameText(std::span<const std::uint8_t> bytes) const {
  return Loaded().m_manifest && m_textStamp.regular && static_cast<std::int64_t>(bytes.size()) == m_textStamp.size &&
         kt::crypto::Sha256Hex(bytes) == m_textSha256;
}

const LocalContentHashes& LocalContentHashes::Prepare(const std::string& folder, const std::string& manifestName) {
  // The digest library's cleanup at exit registered before the slot exists:
  // the slot (and a job still hashing in it) goes first.
  static const bool digests_ready = (kt::crypto::RegisterLibraryExit(), true);
  (void)digests_ready;
  Prepared().reset();  // stops the one it replaces first
  Prepared() = std::make_unique<LocalContentHashes>(folder, manifestName);
  return *Prepared();
}

std::unique_ptr<LocalContentHashes> LocalContentHashes::Take(const std::string& folder,
                                                             const std::string& manifestName) {
  auto& prepared = Prepared();
  if (!prepared || prepared->m_folder != folder || prepared->m_manifestName != manifestName) return nullptr;
  return std::move(prepared);
}

const kt::crypto::FileDigests* LocalContentHashes::Known(size_t position, const std::string& fileName) {
  if (!Loaded().m_job) return nullptr;
  if (!m_finished) {
    m_finished = true;
    try {
      m_results = &m_job->Results();
    } catch (const std::exception&) {
      m_results = nullptr;  // an unreadable file: the diff hashes again and reports it
    }
  }
  if (!m_results) return nullptr;
  if (position < m_names.size() && m_names[position] == fileName) return &(*m_results)[position];
  if (m_index.empty())
    for (size_t i = 0; i < m_names.size(); ++i) m_index.emplace(m_names[i], i);  // the first of a name stands
  auto it = m_index.find(fileName);
  return it == m_index.end() ? nullptr : &(*m_results)[it->second];
}

}  // namespace AssetManager
