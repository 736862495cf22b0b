/*
 * Runs a table of command lines through the argument parser and compares the whole outcome:
 * whether to run, the exit status and the text for each output stream. A helper puts the program
 * name in front, so a case lists only what a user would type. Standard output must match exactly,
 * except for a lone help request, where the table holds just the first line.
 */
#include "daemon/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/version.h"

namespace lanefold {
namespace {

ArgsOutcome Parse(std::vector<const char*> args) {
  // With no case arguments the parser still gets a count of 1. No null pointer ends the array, so
  // the count alone bounds it.
  args.insert(args.begin(), "lanefold");
  return ParseArguments(static_cast<int>(args.size()), args.data());
}

TEST(ArgsTest, EachArgumentAndWhatItGives) {
  const std::string version =
      std::string("lanefold ") + LanefoldVersion() + "\n";
  struct Case {
    std::vector<const char*> args;
    bool run;
    int status;
    std::string out;         // exact, or "" for none
    std::string err_starts;  // "" for no standard error at all
  } cases[] = {
      {{}, true, 0, "", ""},
      {{"--version"}, false, 0, version, ""},
      {{"--help"}, false, 0, "Usage: lanefold [--help | --version]\n", ""},
      {{"-h"}, false, 0, "Usage: lanefold [--help | --version]\n", ""},
      {{"-h", "x"}, false, 2, "", "lanefold: unexpected argument 'x'\n"},
      // Anything else starts nothing: mistyped, short, extra, empty.
      {{"--verison"},
       false,
       2,
       "",
       "lanefold: unexpected argument '--verison'\n"},
      {{"-v"}, false, 2, "", "lanefold: unexpected argument '-v'\n"},
      {{"version"}, false, 2, "", "lanefold: unexpected argument 'version'\n"},
      {{""}, false, 2, "", "lanefold: unexpected argument ''\n"},
      {{"--version", "--help"},
       false,
       2,
       "",
       "lanefold: unexpected argument '--help'\n"},
      {{"--help", "x"}, false, 2, "", "lanefold: unexpected argument 'x'\n"},
      {{"a", "b"}, false, 2, "", "lanefold: unexpected argument 'a'\n"},
      // A line feed in an argument cannot make a line of its own.
      {{"x\ny"}, false, 2, "", "lanefold: unexpected argument 'x\\x0ay'\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    // Brackets keep an empty argument visible: {""} is traced as "[]", {} as nothing.
    for (const char* a : c.args) name += std::string("[") + a + "]";
    SCOPED_TRACE(name);
    const ArgsOutcome o = Parse(c.args);
    EXPECT_EQ(o.run, c.run);
    EXPECT_EQ(o.status, c.status);
    // The size check comes first because args[0] does not exist in the empty case.
    if (c.args.size() == 1 && (std::string(c.args[0]) == "--help" ||
                               std::string(c.args[0]) == "-h")) {
      EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
      EXPECT_NE(o.out.find("lanefold(8)"), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    // An empty prefix would match any text, so silence needs its own exact comparison.
    if (c.err_starts.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.err.rfind(c.err_starts, 0), 0u) << o.err;
      // The usage follows the complaint.
      EXPECT_NE(o.err.find("Usage: lanefold [--help | --version]\n"),
                std::string::npos)
          << o.err;
    }
  }
}

}  // namespace
}  // namespace lanefold
