#include "content/kt_download_operation.h"

#include <exception>

#include <fmt/format.h>

#include "content/md5_helper.h"
#include "platform/engine/log.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"

namespace AssetManager {

KTBaseDownloadOperation::KTBaseDownloadOperation() = default;
KTBaseDownloadOperation::~KTBaseDownloadOperation() = default;

void KTBaseDownloadOperation::SetMismatchError(const std::string& downloaded_md5) {
  error = "Download " + name + " not same file\n" + "Download MD5: " + downloaded_md5 + "\n" + "Manifest MD5: " +
          hash + "\n";
}

std::string KTBaseDownloadOperation::RefusedNameError(const std::string& name) {
  return fmt::format("Refused to store \"{}\": a downloaded file needs a plain file name (no folders, not \".\" or \"..\")",
                     name);
}

// --- StreamedFile -------------------------------------------------------------

KTBaseDownloadOperation::StreamedFile::StreamedFile(std::string target, bool create_folder)
    : target_(std::move(target)), create_folder_(create_folder) {}

KTBaseDownloadOperation::StreamedFile::~StreamedFile() = default;

void KTBaseDownloadOperation::StreamedFile::Prepare() {
  if (writer_) return;
  if (create_folder_) {
    auto folder = kt::Files::DirectoryName(target_);
    if (!folder.empty() && !kt::Files::DirectoryExists(folder)) kt::Files::CreateDirectories(folder);
  }
  md5_ = std::make_unique<kt::crypto::Md5>();
  writer_ = std::make_unique<kt::AtomicFileWriter>(target_);
}

bool KTBaseDownloadOperation::StreamedFile::Append(std::span<const std::uint8_t> bytes) {
  if (!failure_.empty()) return false;
  try {
    Prepare();
    md5_->Update(bytes);
    writer_->Write(bytes);
    return true;
  } catch (const std::exception& e) {
    failure_ = e.what();
    Discard();
    return false;
  }
}

std::string KTBaseDownloadOperation::StreamedFile::FinishMd5() {
  Prepare();
  return md5_->FinishHex();
}

void KTBaseDownloadOperation::StreamedFile::Commit() { writer_->Commit(); }

void KTBaseDownloadOperation::StreamedFile::Discard() {
  if (writer_) writer_->Discard();
}

// --- KTWebDownloadOperation -------------------------------------------------------

KTWebDownloadOperation::KTWebDownloadOperation(std::string sourceURL, std::string destinationURL, std::string name,
                                               std::string hash)
    : KTWebDownloadOperation(std::move(sourceURL), std::move(destinationURL), std::move(name), std::move(hash),
                             Body::InMemory) {}

KTWebDownloadOperation::KTWebDownloadOperation(std::string sourceURL_, std::string destinationURL_, std::string name_,
                                               std::string hash_, Body body)
    : destinationURL(std::move(destinationURL_)), sourceURL(std::move(sourceURL_)) {
  name = std::move(name_);
  hash = std::move(hash_);
  progress = 0;
  kt::WebRequest::Options options;
  if (body == Body::ToDestinationFile) {
    if (!kt::Files::IsPlainFileName(name)) {
      error = RefusedNameError(name);
      return;  // no request; the first Update() finishes
    }
    file_ = std::make_unique<StreamedFile>(GetPath(destinationURL, name), /*create_folder=*/false);
    options.body_sink = [f = file_.get()](std::span<const std::uint8_t> b) { return f->Append(b); };
  }
  www = kt::WebRequest::Get(GetPath(sourceURL, name), std::move(options));
}

// --- KTFileDownloadOperation ------------------------------------------------------

KTFileDownloadOperation::KTFileDownloadOperation(std::string serverUrl, std::string localUrl, std::string name,
                                                 std::string hash)
    : KTWebDownloadOperation(std::move(serverUrl), std::move(localUrl), std::move(name), std::move(hash),
                             Body::ToDestinationFile) {}

bool KTFileDownloadOperation::Update() {
  if (done) return false;
  if (www) {
    progress = www->Progress();
    if (!www->IsDone()) return true;
    if (!file_->failure().empty()) {
      error = file_->failure();
    } else if (!www->Error().empty()) {
      error = "Download " + name + " fail";
    } else {
      try {
        std::string md5 = file_->FinishMd5();
        if (md5 == hash) {
          file_->Commit();
        } else {
          SetMismatchError(md5);
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    file_->Discard();
    www->Release();
    www.reset();
  }
  progress = 1;
  done = true;
  return true;
}

// --- KTAppDownloadOperation -------------------------------------------------------

KTAppDownloadOperation::KTAppDownloadOperation(const Kelto::Common::HashMD5::KTApplicationInfo& appInfo,
                                               std::string localUrl)
    : destinationURL(std::move(localUrl)), appVersion(appInfo.Version), appSize(appInfo.Size) {
  name = appInfo.Name;
  hash = appInfo.CheckSum;
  kt::WebHeaders headers{{"User-Agent", kUserAgent}};
  if (!kt::Files::IsPlainFileName(name)) {
    error = RefusedNameError(name);
    return;
  }
  if (IsAppDownloaded()) {
    done = true;
    progress = 1;
    return;
  }
  file_ = std::make_unique<StreamedFile>(GetPath(destinationURL, name), /*create_folder=*/true);
  kt::WebRequest::Options options{std::move(headers),
                                  [f = file_.get()](std::span<const std::uint8_t> b) { return f->Append(b); }};
  www = kt::WebRequest::Get(appInfo.URL, std::move(options));
  kt::Log::Error(appInfo.URL);
}

bool KTAppDownloadOperation::IsAppDownloaded() const {
  if (!kt::Files::IsPlainFileName(name)) return false;
  try {
    return MD5Helper::CreateMD5FromFile(GetPath(destinationURL, name)) == hash;
  } catch (const std::exception&) {
    return false;  // unreadable: fetch it again
  }
}

bool KTAppDownloadOperation::Update() {
  if (done) return false;
  if (www) {
    progress = www->Progress();
    noti = "Download " + name;
    if (!www->IsDone()) return true;
    if (!file_->failure().empty()) {
      error = file_->failure();
    } else if (!www->Error().empty()) {
      error = "Download " + name + " fail";
    } else {
      try {
        std::string md5 = file_->FinishMd5();
        if (md5 == hash) {
          noti = fmt::format("Save {0} to disk", name);
          file_->Commit();
        } else {
          SetMismatchError(md5);
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    file_->Discard();
    www->Release();
    www.reset();
  }
  progress = 1;
  done = true;
  return true;
}

}  // namespace AssetManager
