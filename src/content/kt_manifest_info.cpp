/*
 * Renders an application record as one line of labelled text, with Active spelled True or False
 * and InternalDownload left out.
 */
#include "content/kt_manifest_info.h"

#include <fmt/format.h>

namespace Kelto::Common::HashMD5 {

std::string KTApplicationInfo::ToString() const {
  return fmt::format("ApplicationInfo: [Active] => {0}, [Name] => {1}, [Version] => {2}, [URL] => {3}, [Check Sum] => {4}, [Size] => {5}",
                     Active ? "True" : "False", Name, Version, URL, CheckSum, Size);
}

}  // namespace Kelto::Common::HashMD5
