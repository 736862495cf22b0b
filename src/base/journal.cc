#include "base/journal.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/parse.h"

namespace lanefold {

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  // "<device>:<inode>", both decimal, nothing else.
  const std::string_view value(journal_stream);
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<uint64_t> dev = ParseUint64(value.substr(0, colon));
  const std::optional<uint64_t> ino = ParseUint64(value.substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == *dev &&
         static_cast<uint64_t>(st.st_ino) == *ino;
}

std::string JournalPriorityPrefix(LogPriority priority) {
  // snprintf rather than string concatenation: GCC 12 at -O3 warns falsely
  // (-Wrestrict) about "<" + std::to_string(...).
  char buf[8];
  snprintf(buf, sizeof buf, "<%d>", static_cast<int>(priority));
  return buf;
}

}  // namespace lanefold
