#include "base/log_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "test_util.h"

namespace lanefold {
namespace {

// Lines as writeLog writes them, read back; the reader must refuse
// anything else, so a test cannot pass on a line of the wrong layout.
TEST(LogLineMessageTest, ReadsWhatWriteLogWrites) {
  testing::LogCapture log;
  writeLog("Running DONE");
  writeLog("");
  writeLog("two\nlines");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Running DONE", "", "two\nlines"}));

  const char* refused[] = {
      "[lanefold] 2026-12-15 10:00:00 no line feed",
      "[lanefold] 2026-12-15 10:00:00message\n",
      "[lanefold] 2026-12-15 10:00:00 \n",
      "[lanefold] 2026-12-15 10:00 short\n",
      "[lanefold] 2026-12-15T10:00:00 x\n",
      "[lanefolder] 2026-12-15 10:00:00 x\n",
      "<5>[lanefold] 2026-12-15 10:00:00 x\n",
      "",
  };
  for (const char* line : refused) {
    EXPECT_FALSE(LogLineMessage(line).has_value()) << testing::Bytes(line);
  }
}

}  // namespace
}  // namespace lanefold
