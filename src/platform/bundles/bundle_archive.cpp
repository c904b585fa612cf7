#include "platform/bundles/bundle_archive.h"

#include <zip.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/engine/errors.h"
#include "platform/io/files.h"

namespace kt {

namespace {
// The header keeps the handle as void*, so that it needs no libzip include; this cast restores the
// type.
zip_t* Z(void* p) { return static_cast<zip_t*>(p); }
}  // namespace

bool IsSafeRelativeName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos)
    return false;
  // Walks the name segment by segment: "ui/../x" fails at its second segment. A trailing slash, as
  // in "ui/", leaves an empty last segment and fails too.
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string seg = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

static BundleLimits& limits() {
  static BundleLimits l;
  return l;
}

void BundleArchive::SetLimits(const BundleLimits& l) { limits() = l; }
const BundleLimits& BundleArchive::Limits() { return limits(); }

std::unique_ptr<BundleArchive> BundleArchive::Open(const std::filesystem::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw IoError("Could not open bundle \"" + path.string() + "\": " + why);
  }
  std::unique_ptr<BundleArchive> a(new BundleArchive());
  a->zip_ = z;
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > Limits().max_entries)
    throw IoError("Could not open bundle \"" + path.string() + "\": " + std::to_string(n) + " entries, more than " +
                  std::to_string(Limits().max_entries));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (name && name[0] && name[std::char_traits<char>::length(name) - 1] != '/') a->entries_.emplace_back(name);
  }
  return a;
}

BundleArchive::~BundleArchive() {
  // The archive was opened read-only, so there are no changes to save and discarding is enough to
  // close it.
  if (zip_) zip_discard(Z(zip_));
}

bool BundleArchive::Contains(const std::string& entry) const {
  return zip_name_locate(Z(zip_), entry.c_str(), 0) >= 0;
}

std::optional<std::vector<std::uint8_t>> BundleArchive::Read(const std::string& entry, std::string* why,
                                                             std::uint64_t cap) const {
  auto fail = [&](std::string text) -> std::optional<std::vector<std::uint8_t>> {
    if (why) *why = "bundle entry \"" + entry + "\" " + text;
    return std::nullopt;
  };
  const BundleLimits& lim = Limits();
  if (cap == 0) cap = lim.max_entry_size;
  const std::string over = "is larger than the limit of " + std::to_string(cap) + " bytes";
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(Z(zip_), entry.c_str(), 0, &st) != 0) return fail("is missing");
  const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
  const bool comp_sized = (st.valid & ZIP_STAT_COMP_SIZE) != 0;
  if (sized && st.size > cap) return fail(over);
  zip_file_t* f = zip_fopen(Z(zip_), entry.c_str(), 0);
  if (!f) return fail(std::string("cannot be read: ") + zip_strerror(Z(zip_)));
  // The sizes are claims: never allocate more than the compressed bytes could
  // honestly inflate to, and stop at the cap whatever the stream delivers.
  std::vector<std::uint8_t> out;
  if (sized) {
    std::uint64_t plausible = st.size;
    if (comp_sized && st.comp_size < cap / std::max<std::uint64_t>(lim.max_ratio, 1))
      plausible = std::min<std::uint64_t>(plausible, std::max<std::uint64_t>(st.comp_size, 1) * lim.max_ratio);
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(plausible, lim.ratio_floor)));
  }
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::string error;
  for (;;) {
    zip_int64_t got = zip_fread(f, chunk.data(), chunk.size());
    if (got < 0) {
      error = std::string("is damaged: ") + zip_file_strerror(f);
      break;
    }
    if (got == 0) break;
    const std::uint64_t total = out.size() + static_cast<std::uint64_t>(got);
    if (total > cap) {
      error = over;
      break;
    }
    if (total > lim.ratio_floor && comp_sized && total / std::max<std::uint64_t>(st.comp_size, 1) > lim.max_ratio) {
      error = "inflates more than " + std::to_string(lim.max_ratio) + " times its compressed size";
      break;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  zip_fclose(f);
  if (!error.empty()) return fail(error);
  if (sized && out.size() != st.size) return fail("is damaged: its size differs from the archive's record");
  return out;
}

std::optional<std::string> BundleArchive::ReadText(const std::string& entry, std::string* why,
                                                   std::uint64_t cap) const {
  auto b = Read(entry, why, cap);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

std::optional<std::string> BundleArchive::ReadDocument(const std::string& entry, std::string* why) const {
  return ReadText(entry, why, Limits().max_document_size);
}

std::vector<std::string> BundleArchive::SceneNames() const {
  std::vector<std::string> out;
  // Requiring more than the suffix keeps an entry named just ".scene" from giving an empty scene
  // name, and keeps the subtraction from wrapping. "levels/intro.scene" has 18 characters and
  // yields the first 12, "levels/intro".
  const std::string suffix = kSceneSuffix;
  for (auto& e : entries_)
    if (e.size() > suffix.size() && e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(e.substr(0, e.size() - suffix.size()));
  return out;
}

void BundleWriter::Add(const std::string& entry, std::vector<std::uint8_t> bytes) {
  if (!IsSafeRelativeName(entry)) throw ArgumentError("bundle entry name \"" + entry + "\" is not a plain relative path");
  // Adding the same name again replaces the earlier bytes.
  entries_[entry] = std::move(bytes);
}

void BundleWriter::AddText(const std::string& entry, const std::string& text) {
  Add(entry, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void BundleWriter::Write(const std::filesystem::path& path) const {
  // Build in a temporary file beside the target, then replace the target whole.
  auto temp = path;
  temp += ".building";
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  int err = 0;
  zip_t* z = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw IoError("Could not create bundle \"" + path.string() + "\"");
  for (auto& [name, bytes] : entries_) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_int64_t index = -1;
    if (!src || (index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE)) < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      std::filesystem::remove(temp, ec);
      throw IoError("Could not add \"" + name + "\" to bundle \"" + path.string() + "\"");
    }
    // One fixed time for every entry: an entry that did not change is then the
    // same bytes in the next publish, which delta transfers rely on.
    constexpr std::uint16_t kDosDate = ((2020 - 1980) << 9) | (1 << 5) | 1;
    zip_file_set_dostime(z, static_cast<zip_uint64_t>(index), 0, kDosDate, 0);
  }
  if (zip_close(z) != 0) {
    std::string why = zip_strerror(z);
    zip_discard(z);
    std::filesystem::remove(temp, ec);
    throw IoError("Could not write bundle \"" + path.string() + "\": " + why);
  }
  if (entries_.empty()) {
    // libzip writes nothing for an empty archive; an empty zip is 22 bytes of end record.
    static const std::uint8_t kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
    Files::WriteAllBytes(path, std::span<const std::uint8_t>(kEmpty, sizeof kEmpty));
    return;
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) throw IoError("Could not write bundle \"" + path.string() + "\": " + ec.message());
}

BundleManifest BundleManifest::Parse(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("bundles") || !j["bundles"].is_object())
    throw FormatError("bundle manifest: expected {\"bundles\": {...}}");
  BundleManifest m;
  for (auto& [name, info] : j["bundles"].items()) {
    if (!info.is_object()) throw FormatError("bundle manifest: entry \"" + name + "\" is not an object");
    BundleInfo b;
    if (auto h = info.find("hash"); h != info.end() && h->is_string()) b.hash = h->get<std::string>();
    if (auto h = info.find("sha256"); h != info.end() && h->is_string()) m.sha256[name] = h->get<std::string>();
    if (auto z = info.find("size"); z != info.end() && z->is_number_unsigned()) m.sizes[name] = z->get<std::uint64_t>();
    if (auto c = info.find("chunks"); c != info.end() && c->is_object() && c->value("name", nlohmann::json()).is_string() &&
                                      c->value("sha256", nlohmann::json()).is_string())
      m.chunks[name] = {(*c)["name"].get<std::string>(), (*c)["sha256"].get<std::string>()};
    if (auto d = info.find("dependencies"); d != info.end() && d->is_array())
      for (auto& dep : *d)
        if (dep.is_string()) b.dependencies.push_back(dep.get<std::string>());
    m.bundles[name] = std::move(b);
  }
  if (auto q = j.find("sequence"); q != j.end() && q->is_number_integer()) m.sequence = q->get<std::int64_t>();
  return m;
}

std::string BundleManifest::ToJson() const {
  nlohmann::json j;
  j["bundles"] = nlohmann::json::object();
  for (auto& [name, b] : bundles) {
    j["bundles"][name] = {{"hash", b.hash}, {"dependencies", b.dependencies}};
    if (auto h = sha256.find(name); h != sha256.end()) j["bundles"][name]["sha256"] = h->second;
    if (auto z = sizes.find(name); z != sizes.end()) j["bundles"][name]["size"] = z->second;
    if (auto c = chunks.find(name); c != chunks.end())
      j["bundles"][name]["chunks"] = {{"name", c->second.name}, {"sha256", c->second.sha256}};
  }
  if (sequence >= 0) j["sequence"] = sequence;
  return j.dump(2);
}

std::vector<std::string> BundleManifest::AllDependencies(const std::string& bundle) const {
  // Depth first without recursion, each bundle once, a bundle after its own
  // dependencies.
  std::vector<std::string> out;
  std::set<std::string> seen{bundle};
  struct Frame {
    const std::vector<std::string>* deps;
    size_t next = 0;
    const std::string* name;  // null for the root
  };
  std::vector<Frame> stack;
  auto deps_of = [&](const std::string& b) -> const std::vector<std::string>* {
    auto it = bundles.find(b);
    return it == bundles.end() ? nullptr : &it->second.dependencies;
  };
  if (auto* d = deps_of(bundle)) stack.push_back({d, 0, nullptr});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.deps->size()) {
      if (top.name) out.push_back(*top.name);
      stack.pop_back();
      continue;
    }
    const std::string& dep = (*top.deps)[top.next++];
    if (!seen.insert(dep).second) continue;
    static const std::vector<std::string> kNone;
    const auto* d = deps_of(dep);
    stack.push_back({d ? d : &kNone, 0, &dep});
  }
  return out;
}

std::vector<std::string> BundleManifest::FindCycle(const std::string& bundle) const {
  // Iterative depth-first walk: a hostile manifest may chain bundles deeper
  // than the stack would go.
  enum Mark { kOnPath = 1, kDone = 2 };
  std::map<std::string, int> mark;
  struct Frame {
    const std::string* name;
    size_t next = 0;
  };
  std::vector<Frame> path;
  auto deps_of = [&](const std::string& b) -> const std::vector<std::string>* {
    auto it = bundles.find(b);
    return it == bundles.end() ? nullptr : &it->second.dependencies;
  };
  auto root = bundles.find(bundle);
  if (root == bundles.end()) return {};
  path.push_back({&root->first});
  mark[bundle] = kOnPath;
  while (!path.empty()) {
    Frame& top = path.back();
    const auto* deps = deps_of(*top.name);
    if (!deps || top.next >= deps->size()) {
      mark[*top.name] = kDone;
      path.pop_back();
      continue;
    }
    const std::string& dep = (*deps)[top.next++];
    int& m = mark[dep];
    if (m == kDone) continue;
    if (m == kOnPath) {
      std::vector<std::string> cycle;
      size_t start = 0;
      while (*path[start].name != dep) ++start;
      for (size_t i = start; i < path.size(); ++i) cycle.push_back(*path[i].name);
      cycle.push_back(dep);
      return cycle;
    }
    m = kOnPath;
    auto it = bundles.find(dep);
    if (it == bundles.end()) {
      m = kDone;
      continue;
    }
    path.push_back({&it->first});
  }
  return {};
}

}  // namespace kt
