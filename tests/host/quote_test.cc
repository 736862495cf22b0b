#include "host/quote.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/env.h"
#include "host/shell_cmd.h"
#include "test_util.h"

namespace lanefold {
namespace {

using testing::ScopedEnv;

TEST(ShellQuoteTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"wg.a", "wg.a"},
      {"", ""},
      {"wg-x_1@2%3+4=5:6,7/8", "wg-x_1@2%3+4=5:6,7/8"},
      {"a.b;touch X;", "'a.b;touch X;'"},
      {"it's", "'it'\\''s'"},
      {"$(id)", "'$(id)'"},
      {"a b", "'a b'"},
      {"a\nb", "'a\nb'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.in), c.out);
}

// Words are quoted one by one; the blanks between them are kept, but a line
// feed, which would end the command, becomes a space.
TEST(ShellQuoteWordsTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"1200", "1200"},
      {"lock 1400", "lock 1400"},
      {" lock\t 1400 ", " lock\t 1400 "},
      {"  ", "  "},
      {"10.8.0.0/16", "10.8.0.0/16"},
      {"1200; id", "'1200;' id"},
      {"1200\nid", "1200 id"},
      {"\n1200\n", " 1200 "},
      {"1200 $(id)", "1200 '$(id)'"},
      {"it's ok", "'it'\\''s' ok"},
      {"a\rb c", "'a\rb' c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Bytes(c.in));
    EXPECT_EQ(ShellQuoteWords(c.in), c.out);
  }
}

TEST(ShellQuoteTest, BashReadsQuotedTextBack) {
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  for (std::string text :
       {"a.b;touch X;", "it's", "$(id) `id` \"q\" \\x", "a\nb", "'"}) {
    CommandResult r = RunCommand("printf %s " + ShellQuote(text), false);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.out, text);
  }
}

// Every byte a file name can hold (all but NUL), alone and inside a name,
// and a few UTF-8 sequences, valid and not: bash must read each quoted text
// back byte for byte, and a text of safe bytes only must stay as it is.
TEST(ShellQuoteTest, EveryByteSurvivesBash) {
  const std::string kSafe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "@%+=:,./_-";
  // NUL is the one byte a file name cannot hold.
  const std::vector<std::string> texts = testing::BytesAloneAndInAName(
      1, {
             "\xc3\xa9",          // two bytes
             "\xe2\x9c\x93",      // three bytes
             "\xf0\x9f\x98\x80",  // four bytes
             "\xc0\xaf",          // overlong "/"
             "\xe0\x80\xaf",      // overlong, three bytes
             "\xed\xa0\x80",      // a surrogate
             "\xf0\x9f\x98",      // truncated
             "\xf4\x90\x80\x80",  // above U+10FFFF
         });

  // One bash run prints every text back, each followed by a NUL, which no
  // text holds.
  std::string script = "LC_ALL=C; ";
  for (const std::string& t : texts) {
    const std::string quoted = ShellQuote(t);
    const bool safe = t.find_first_not_of(kSafe) == std::string::npos;
    if (safe) {
      EXPECT_EQ(quoted, t) << "safe text was quoted";
    } else {
      EXPECT_NE(quoted, t) << "unsafe text left bare: " << testing::Bytes(t);
    }
    script += "printf '%s\\0' " + quoted + "; ";
  }
  ScopedEnv shell(kEnvShellCmd, std::nullopt);
  CommandResult r = RunCommand(script, false);
  ASSERT_TRUE(r.err.ok()) << r.err.text() << ": " << r.errout;
  std::vector<std::string> back;
  for (size_t start = 0, nul;
       (nul = r.out.find('\0', start)) != std::string::npos; start = nul + 1) {
    back.push_back(r.out.substr(start, nul - start));
  }
  ASSERT_EQ(back.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(back[i], texts[i])
        << "bash read back another text for " << testing::Bytes(texts[i]);
  }
}

}  // namespace
}  // namespace lanefold
