/*
 * Reads and writes zip-based bundles through libzip and converts the bundle manifest between JSON
 * text and maps. Opening an archive collects its file names once, and later reads go back to the
 * open zip handle by entry name. Writing works the other way round: entries gather in memory, and
 * the zip is built only when a path is given. Manifest parsing rejects a wrong overall shape but
 * skips optional fields of the wrong type.
 */
#include "platform/bundles/bundle_archive.h"

#include <zip.h>

#include <functional>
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

std::unique_ptr<BundleArchive> BundleArchive::Open(const std::filesystem::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    // zip_open returned no archive to ask for the message, so the text is built from the bare
    // error code. It is copied into a string before zip_error_fini releases it.
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw IoError("Could not open bundle \"" + path.string() + "\": " + why);
  }
  std::unique_ptr<BundleArchive> a(new BundleArchive());
  // Handing over the handle before the loop lets the destructor close it if collecting the names
  // throws.
  a->zip_ = z;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    // Names ending in "/" are directory entries and are left out, as are entries without a usable
    // name.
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

std::optional<std::vector<std::uint8_t>> BundleArchive::Read(const std::string& entry) const {
  zip_stat_t st;
  // The size is needed to allocate the buffer, so an entry whose size libzip does not report
  // counts as unreadable.
  if (zip_stat(Z(zip_), entry.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  zip_file_t* f = zip_fopen(Z(zip_), entry.c_str(), 0);
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<size_t>(st.size));
  zip_int64_t got = out.empty() ? 0 : zip_fread(f, out.data(), out.size());
  zip_fclose(f);
  // A short read is a failure as well, so callers get the whole entry or none of it.
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return std::nullopt;
  return out;
}

std::optional<std::string> BundleArchive::ReadText(const std::string& entry) const {
  auto b = Read(entry);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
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
  // Clears a leftover from an interrupted run; the error code is ignored because normally there is
  // nothing to remove.
  std::filesystem::remove(temp, ec);
  int err = 0;
  zip_t* z = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw IoError("Could not create bundle \"" + path.string() + "\"");
  for (auto& [name, bytes] : entries_) {
    // The final 0 means libzip neither copies nor frees the bytes. It reads them during zip_close,
    // so entries_ must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // The archive owns the source only after a successful add; after a failed one it must be
      // freed here.
      if (src) zip_source_free(src);
      zip_discard(z);
      std::filesystem::remove(temp, ec);
      throw IoError("Could not add \"" + name + "\" to bundle \"" + path.string() + "\"");
    }
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so the message is copied first and the handle
    // then discarded.
    std::string why = zip_strerror(z);
    zip_discard(z);
    std::filesystem::remove(temp, ec);
    throw IoError("Could not write bundle \"" + path.string() + "\": " + why);
  }
  // With no entries there is no temporary file to rename, so this case writes the target directly.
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
  // With exceptions turned off, bad JSON comes back as a discarded value, and the check below
  // reports it as a FormatError like any other wrong shape.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("bundles") || !j["bundles"].is_object())
    throw FormatError("bundle manifest: expected {\"bundles\": {...}}");
  BundleManifest m;
  for (auto& [name, info] : j["bundles"].items()) {
    if (!info.is_object()) throw FormatError("bundle manifest: entry \"" + name + "\" is not an object");
    BundleInfo b;
    if (auto h = info.find("hash"); h != info.end() && h->is_string()) b.hash = h->get<std::string>();
    if (auto h = info.find("sha256"); h != info.end() && h->is_string()) m.sha256[name] = h->get<std::string>();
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
  }
  // A negative sequence means none was given, and Parse leaves the default of -1 when the key is
  // absent.
  if (sequence >= 0) j["sequence"] = sequence;
  return j.dump(2);
}

std::vector<std::string> BundleManifest::AllDependencies(const std::string& bundle) const {
  std::vector<std::string> out;
  // Starting with the bundle itself in the set keeps it out of its own result and, with the check
  // below, ends the walk on cycles.
  std::set<std::string> seen{bundle};
  std::function<void(const std::string&)> walk = [&](const std::string& b) {
    auto it = bundles.find(b);
    if (it == bundles.end()) return;
    for (auto& d : it->second.dependencies) {
      if (!seen.insert(d).second) continue;
      walk(d);
      // Appended after its own dependencies: if A needs B and C, and B needs C, the result is C,
      // B. A name missing from the manifest is still listed.
      out.push_back(d);
    }
  };
  walk(bundle);
  return out;
}

}  // namespace kt
