// Keeps the README and the manual page true to the code: every environment
// variable that the daemon's sources read appears in the variable tables of
// both, every metric family they write in the README's metric table and the
// manual's list of metrics (METRICS), and every log message text they can
// write appears in the manual's list of lines (DIAGNOSTICS). The sources are
// read as text, so a variable or a message added later is caught without anyone
// listing it here.
//
// What counts as reading a variable: a call of getenv, secure_getenv,
// LookupEnv or GetEnvOrDefault whose first argument is a string literal or a
// constant defined as one in src/, every kEnv* constant, and every string
// literal that reads LANEFOLD_<NAME>. What counts as a metric family: every
// string literal that is a whole lanefold_<name>. What counts as a message:
// the string literals of the text argument of every call of a function that
// writes to the log or to standard output (kLogWriters: writeLog, and the
// lower writers that a line could be written with instead). A call whose
// text is built elsewhere (an error's text, the state line, a command's
// output passed through) is listed in kIndirectMessages below with the texts
// it writes. A text must stand in the manual's entry as its literal words: a
// placeholder (italic: "error", "subnet") matches no text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "test_util.h"

namespace lanefold {
namespace {

const std::string kRoot = LANEFOLD_SOURCE_DIR;

// ---- A small C++ tokenizer, enough for calls and string literals. ----

enum class Kind { kIdent, kString, kChar, kNumber, kPunct };

struct Token {
  Kind kind;
  std::string text;  // a string literal's decoded value
  int line;
};

bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string DecodeEscapes(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        size_t j = i + 1;
        int v = 0;
        while (j < body.size() &&
               std::isxdigit(static_cast<unsigned char>(body[j]))) {
          v = v * 16 + std::stoi(std::string(1, body[j]), nullptr, 16);
          ++j;
        }
        out += static_cast<char>(v);
        i = j - 1;
        break;
      }
      default:
        out += e;  // \\ \" \' \?
    }
  }
  return out;
}

// Tokens of `s` without comments and preprocessor lines; adjacent string
// literals are joined into one, as the compiler joins them.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> tokens;
  int line = 1;
  size_t i = 0;
  bool line_start = true;
  auto add = [&](Kind k, std::string text, int at) {
    if (k == Kind::kString && !tokens.empty() &&
        tokens.back().kind == Kind::kString) {
      tokens.back().text += text;
      return;
    }
    tokens.push_back({k, std::move(text), at});
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      line_start = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {  // a directive, continued lines included
      while (i < s.size() && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
          ++line;
          ++i;
        }
        ++i;
      }
      continue;
    }
    line_start = false;
    if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      const size_t end = std::min(s.find("*/", i + 2), s.size() - 2) + 2;
      line +=
          static_cast<int>(std::count(s.begin() + i, s.begin() + end, '\n'));
      i = end;
      continue;
    }
    if (c == 'R' && s.substr(i + 1, 1) == "\"") {  // raw string
      const size_t open = s.find('(', i + 2);
      const std::string close =
          ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
      const size_t end = s.find(close, open);
      const std::string body(s.substr(open + 1, end - open - 1));
      add(Kind::kString, body, line);
      line += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
      i = end + close.size();
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      const std::string_view body = s.substr(i + 1, j - i - 1);
      add(c == '"' ? Kind::kString : Kind::kChar, DecodeEscapes(body), line);
      i = j + 1;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      // Digit separators (1'000) belong to the number.
      while (j < s.size() &&
             (IsIdentChar(s[j]) || s[j] == '.' ||
              (s[j] == '\'' && j + 1 < s.size() && IsIdentChar(s[j + 1]))))
        ++j;
      add(Kind::kNumber, std::string(s.substr(i, j - i)), line);
      i = j;
      continue;
    }
    if (IsIdentChar(c)) {
      size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      add(Kind::kIdent, std::string(s.substr(i, j - i)), line);
      i = j;
      continue;
    }
    if (s.substr(i, 2) == "::" || s.substr(i, 2) == "->") {
      add(Kind::kPunct, std::string(s.substr(i, 2)), line);
      i += 2;
      continue;
    }
    add(Kind::kPunct, std::string(1, c), line);
    ++i;
  }
  return tokens;
}

struct SourceFile {
  std::string path;  // relative to the source tree
  std::vector<Token> tokens;
};

const std::vector<SourceFile>& Sources() {
  static const std::vector<SourceFile> files = [] {
    std::vector<SourceFile> out;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(kRoot + "/src")) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      out.push_back({std::filesystem::relative(e.path(), kRoot).string(),
                     Tokenize(testing::ReadFile(e.path().string()))});
    }
    std::sort(out.begin(), out.end(),
              [](const SourceFile& a, const SourceFile& b) {
                return a.path < b.path;
              });
    return out;
  }();
  return files;
}

// A call of one of `names` with the tokens of its first argument (or of
// the argument FindCalls was asked for).
struct Call {
  const SourceFile* file;
  int line;
  std::string function;
  std::vector<Token> first_arg;

  std::string Where() const { return file->path + ":" + std::to_string(line); }
  // The argument as written, give or take spaces.
  std::string ArgText() const {
    std::string out;
    for (const Token& t : first_arg) {
      if (!out.empty() && (t.kind == Kind::kIdent || t.kind == Kind::kString) &&
          (IsIdentChar(out.back()) || out.back() == '"'))
        out += ' ';
      out += t.kind == Kind::kString ? "\"" + testing::Bytes(t.text) + "\""
                                     : t.text;
    }
    return out;
  }
};

// Calls of the functions in `names` across the sources, each with its
// argument at the index `names` gives (0: the first). Declarations and
// definitions (an argument with a type and a name, like `const char* key`)
// are left out.
std::vector<Call> FindCalls(const std::map<std::string, int>& names) {
  std::vector<Call> calls;
  for (const SourceFile& f : Sources()) {
    const std::vector<Token>& t = f.tokens;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i].kind != Kind::kIdent || names.count(t[i].text) == 0 ||
          t[i + 1].text != "(")
        continue;
      if (i > 0 && (t[i - 1].text == "." || t[i - 1].text == "->")) continue;
      Call call{&f, t[i].line, t[i].text, {}};
      const int wanted = names.at(t[i].text);
      int depth = 0;
      int arg = 0;
      for (size_t j = i + 2; j < t.size(); ++j) {
        const std::string& x = t[j].text;
        if (t[j].kind == Kind::kPunct) {
          if (x == "(" || x == "[" || x == "{") ++depth;
          if (x == ")" || x == "]" || x == "}") {
            if (depth == 0) break;
            --depth;
          }
          if (x == "," && depth == 0) {
            if (++arg > wanted) break;
            continue;
          }
        }
        if (arg == wanted) call.first_arg.push_back(t[j]);
      }
      bool declaration = false;
      for (size_t k = 0; k + 1 < call.first_arg.size(); ++k) {
        declaration |= call.first_arg[k].kind == Kind::kIdent &&
                       call.first_arg[k + 1].kind == Kind::kIdent;
      }
      if (!declaration) calls.push_back(std::move(call));
    }
  }
  return calls;
}

// Every function that writes a line, or bytes, to the log or to standard
// output or error, with the index of its argument that holds the text:
// writeLog, and what a line could be written with instead (the line's
// layout, the whole write, the standard-error writer, the pass-through).
const std::map<std::string, int> kLogWriters = {
    {"writeLog", 0},    {"FormatLogLine", 0}, {"WriteAll", 1},
    {"WriteStderr", 0}, {"WriteStream", 1},
};

// ---- The documents. ----

// Stands for a placeholder's words in a manual line rendered with its
// literal words alone: no log text holds it, so none matches across it.
constexpr char kHole[] = "\x1f";

// The line less its inline placeholders (\fI...), each made a kHole.
std::string InlinePlaceholdersOut(std::string_view line) {
  std::string out;
  while (true) {
    const size_t at = line.find("\\fI");
    out += line.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += kHole;
    line.remove_prefix(at + 3);
    const size_t end = line.find("\\f");
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
}

// One line of roff as text: font macros and escapes removed, the arguments
// of .B and .I joined by spaces, those of .BR, .IR and the like without.
// Other requests give nothing. With `literal_only`, every placeholder (the
// italic words) becomes a kHole, so that only the entry's literal words are
// left to match.
std::string RenderRoff(std::string_view line, bool literal_only = false) {
  std::string text;
  if (!line.empty() && line[0] == '.') {
    const size_t space = line.find(' ');
    const std::string macro(line.substr(1, space - 1));
    if (space == std::string_view::npos) return "";
    const bool alternating =
        macro.size() == 2 &&
        std::string_view("BIR").find(macro[0]) != std::string_view::npos &&
        std::string_view("BIR").find(macro[1]) != std::string_view::npos;
    if (!alternating && macro != "B" && macro != "I") return "";
    std::vector<std::string> args;
    std::string_view rest = line.substr(space + 1);
    while (!rest.empty()) {
      if (rest[0] == ' ') {
        rest.remove_prefix(1);
      } else if (rest[0] == '"') {
        const size_t end = std::min(rest.find('"', 1), rest.size());
        args.emplace_back(rest.substr(1, end - 1));
        rest.remove_prefix(std::min(end + 1, rest.size()));
      } else {
        const size_t end = std::min(rest.find(' '), rest.size());
        args.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
    }
    for (size_t k = 0; k < args.size(); ++k) {
      if (!text.empty() && !alternating) text += ' ';
      const char font = alternating ? macro[k % 2] : macro[0];
      if (!literal_only) {
        text += args[k];
      } else if (font == 'I') {
        text += kHole;
      } else {
        text += InlinePlaceholdersOut(args[k]);
      }
    }
  } else {
    text = literal_only ? InlinePlaceholdersOut(line) : std::string(line);
  }
  static const std::pair<std::string, std::string> kEscapes[] = {
      {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\fB", ""}, {"\\fI", ""},
      {"\\fP", ""},   {"\\fR", ""},    {"\\-", "-"}, {"\\~", " "},
      {"\\&", ""},    {"\\e", "\\"},
  };
  for (const auto& [from, to] : kEscapes) {
    for (size_t p = text.find(from); p != std::string::npos;
         p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
  }
  return text;
}

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The tags (the line after each .TP) of a section of the manual, as text;
// with `literal_only`, their literal words alone (see RenderRoff).
std::vector<std::string> ManualTags(const std::string& section,
                                    bool literal_only = false) {
  std::vector<std::string> tags;
  bool in_section = false, tag_next = false;
  for (const std::string& line :
       Lines(testing::ReadFile(kRoot + "/doc/lanefold.8"))) {
    if (line.rfind(".SH ", 0) == 0) {
      in_section = line.substr(4) == section;
      continue;
    }
    if (!in_section || line.rfind(".\\\"", 0) == 0) continue;
    if (tag_next) tags.push_back(RenderRoff(line, literal_only));
    tag_next = line == ".TP";
  }
  return tags;
}

// The names in backticks in the first cell of every row of the README's
// tables whose first column is headed `header`.
std::set<std::string> ReadmeTableNames(const std::string& header) {
  std::set<std::string> names;
  bool in_table = false, listed = false;
  for (const std::string& line :
       Lines(testing::ReadFile(kRoot + "/README.md"))) {
    if (line.empty() || line[0] != '|') {
      in_table = false;
      continue;
    }
    const size_t bar = line.find('|', 1);
    std::string cell = line.substr(1, bar - 1);
    if (!in_table) {
      in_table = true;
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      listed = cell == header;
      continue;
    }
    if (!listed) continue;
    for (size_t p = cell.find('`'); p != std::string::npos;) {
      const size_t q = cell.find('`', p + 1);
      if (q == std::string::npos) break;
      names.insert(cell.substr(p + 1, q - p - 1));
      p = cell.find('`', q + 1);
    }
  }
  return names;
}

std::set<std::string> ReadmeVariables() { return ReadmeTableNames("Variable"); }

// ---- Environment variables. ----

// Lookups whose argument is not the name itself, each with the reason the
// names it reads are known anyway.
const std::pair<const char*, const char*> kIndirectLookups[] = {
    // The lookup functions themselves, forwarding their parameter.
    {"src/host/env.cc", "key"},
    // The required variables, a list of kEnv* constants.
    {"src/daemon/daemon.cc", "name"},
};

// Every variable the sources read, with where one read of it is.
std::map<std::string, std::string> VariablesRead(
    std::vector<std::string>* unresolved) {
  std::map<std::string, std::string> constants;  // name to literal
  std::map<std::string, std::string> vars;
  for (const SourceFile& f : Sources()) {
    const std::vector<Token>& t = f.tokens;
    for (size_t i = 0; i < t.size(); ++i) {
      const std::string where = f.path + ":" + std::to_string(t[i].line);
      // NAME = "text" or NAME[] = "text"
      if (t[i].kind == Kind::kIdent && i + 2 < t.size()) {
        size_t j = i + 1;
        if (t[j].text == "[" && j + 1 < t.size() && t[j + 1].text == "]")
          j += 2;
        if (j + 1 < t.size() && t[j].text == "=" &&
            t[j + 1].kind == Kind::kString) {
          constants[t[i].text] = t[j + 1].text;
          if (t[i].text.rfind("kEnv", 0) == 0)
            vars.emplace(t[j + 1].text, where);
        }
      }
      if (t[i].kind == Kind::kString && t[i].text.rfind("LANEFOLD_", 0) == 0 &&
          t[i].text.size() > 9 &&
          std::all_of(t[i].text.begin(), t[i].text.end(), [](char c) {
            return std::isupper(static_cast<unsigned char>(c)) ||
                   std::isdigit(static_cast<unsigned char>(c)) || c == '_';
          }))
        vars.emplace(t[i].text, where);
    }
  }
  for (const Call& c : FindCalls({{"getenv", 0},
                                  {"secure_getenv", 0},
                                  {"LookupEnv", 0},
                                  {"GetEnvOrDefault", 0}})) {
    const std::vector<Token>& a = c.first_arg;
    std::optional<std::string> name;
    if (a.size() == 1 && a[0].kind == Kind::kString) name = a[0].text;
    if (!a.empty() && a.back().kind == Kind::kIdent) {
      auto it = constants.find(a.back().text);
      if (it != constants.end()) name = it->second;
    }
    if (name) {
      vars.emplace(*name, c.Where());
      continue;
    }
    const bool known =
        std::any_of(std::begin(kIndirectLookups), std::end(kIndirectLookups),
                    [&](const auto& k) {
                      return c.file->path == k.first && c.ArgText() == k.second;
                    });
    if (!known)
      unresolved->push_back(c.Where() + ": " + c.function + "(" + c.ArgText() +
                            ")");
  }
  return vars;
}

// ---- Metrics. ----

// Every metric family the sources name, with where.
std::map<std::string, std::string> MetricFamilies() {
  std::map<std::string, std::string> families;
  for (const SourceFile& f : Sources()) {
    for (const Token& t : f.tokens) {
      if (t.kind == Kind::kString && t.text.rfind("lanefold_", 0) == 0 &&
          t.text.size() > 9 &&
          std::all_of(t.text.begin(), t.text.end(), [](char c) {
            return std::islower(static_cast<unsigned char>(c)) ||
                   std::isdigit(static_cast<unsigned char>(c)) || c == '_';
          }))
        families.emplace(t.text, f.path + ":" + std::to_string(t.line));
    }
  }
  return families;
}

TEST(DocsTest, TheScanFindsWhatItLooksFor) {
  // A scan that finds nothing would pass whatever the documents say.
  std::vector<std::string> unresolved;
  const std::map<std::string, std::string> vars = VariablesRead(&unresolved);
  for (const char* name :
       {"WIREGUARD_SUBNET", "SHELL_CMD", "PATH", "JOURNAL_STREAM",
        "NOTIFY_SOCKET", "LANEFOLD_METRICS_FILE"})
    EXPECT_EQ(vars.count(name), 1u) << name;
  EXPECT_GE(FindCalls({{"writeLog", 0}}).size(), 15u);
  // Each writer's calls outside its own file are found, with the text.
  for (const auto& [name, index] : kLogWriters) {
    EXPECT_TRUE(std::any_of(
        Sources().begin(), Sources().end(),
        [&](const SourceFile& f) {
          return std::any_of(f.tokens.begin(), f.tokens.end(),
                             [&](const Token& t) { return t.text == name; });
        }))
        << name;
  }
  const std::vector<Call> all_writes = FindCalls(kLogWriters);
  EXPECT_TRUE(
      std::any_of(all_writes.begin(), all_writes.end(), [](const Call& c) {
        return c.function == "WriteStream" &&
               c.file->path == "src/host/shell_cmd.cc";
      }));
  EXPECT_GE(ManualTags("ENVIRONMENT").size(), 10u);
  EXPECT_GE(ManualTags("DIAGNOSTICS").size(), 10u);
  EXPECT_EQ(RenderRoff(".BI \"no tunnel found: \" dir \"/x \\(aqy\\(aq\""),
            "no tunnel found: dir/x 'y'");
  EXPECT_EQ(RenderRoff(".B Received hangup: \\-x"), "Received hangup: -x");
  // Placeholders, whether by macro or inline, leave no words to match.
  EXPECT_EQ(RenderRoff(".IB error \": \" stderr", true),
            std::string(kHole) + ": " + kHole);
  EXPECT_EQ(RenderRoff(".BI \"route to \" subnet \" is missing\"", true),
            std::string("route to ") + kHole + " is missing");
  EXPECT_EQ(RenderRoff("ERR \\fIerror\\fP: x", true),
            std::string("ERR ") + kHole + ": x");
  EXPECT_EQ(RenderRoff(".I error", true), kHole);
  EXPECT_EQ(ReadmeVariables().count("WIREGUARD_SUBNET"), 1u);
  const std::map<std::string, std::string> families = MetricFamilies();
  EXPECT_EQ(families.count("lanefold_tunnel_up"), 1u);
  EXPECT_GE(families.size(), 10u);
  EXPECT_GE(ManualTags("METRICS").size(), 10u);
  EXPECT_EQ(ReadmeTableNames("Metric").count("lanefold_cycles_total"), 1u);
}

TEST(DocsTest, EveryVariableReadIsInTheReadmeAndTheManual) {
  std::vector<std::string> unresolved;
  const std::map<std::string, std::string> vars = VariablesRead(&unresolved);
  for (const std::string& u : unresolved) {
    ADD_FAILURE() << u
                  << ": cannot tell which environment variable this reads. "
                     "Pass a string literal or a constant defined as one "
                     "(a kEnv* in src/host/env.h), or add the call to "
                     "kIndirectLookups in tests/daemon/docs_test.cc with the "
                     "reason its names are known.";
  }
  const std::set<std::string> readme = ReadmeVariables();
  std::set<std::string> manual;
  for (const std::string& tag : ManualTags("ENVIRONMENT")) {
    std::string word;
    for (char c : tag + " ") {
      if (IsIdentChar(c)) {
        word += c;
      } else {
        if (!word.empty()) manual.insert(word);
        word.clear();
      }
    }
  }
  for (const auto& [name, where] : vars) {
    EXPECT_EQ(readme.count(name), 1u)
        << "README.md: the environment variable " << name << " (read at "
        << where << ") is in no row of a table headed \"| Variable |\" "
        << "(see Configuration)";
    EXPECT_EQ(manual.count(name), 1u)
        << "doc/lanefold.8: the environment variable " << name << " (read at "
        << where << ") has no .TP entry in the ENVIRONMENT section";
  }
}

TEST(DocsTest, EveryMetricFamilyIsInTheReadmeAndTheManual) {
  const std::set<std::string> readme = ReadmeTableNames("Metric");
  const std::vector<std::string> tags = ManualTags("METRICS");
  for (const auto& [name, where] : MetricFamilies()) {
    EXPECT_EQ(readme.count(name), 1u)
        << "README.md: the metric " << name << " (written at " << where
        << ") is in no row of a table headed \"| Metric |\" (see Monitoring)";
    // A tag is the name alone or the name with its labels: "name{...}".
    const bool in_manual =
        std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
          return tag == name || tag.rfind(name + "{", 0) == 0;
        });
    EXPECT_TRUE(in_manual) << "doc/lanefold.8: the metric " << name
                           << " (written at " << where
                           << ") has no .TP entry in the METRICS section";
  }
}

// ---- Log messages. ----

// Writer calls whose text is made elsewhere: the file, the argument, and
// the texts the manual's list of lines must hold for it.
struct IndirectMessage {
  const char* file;
  const char* arg;
  std::vector<std::string> texts;
};
const IndirectMessage kIndirectMessages[] = {
    // The completion event's error (CompletionEvent::Open) at start.
    {"src/daemon/daemon.cc", "err.text()", {"eventfd: "}},
    // A failed route programming: "<error>: <stderr>" (ApplyEcmpWeights),
    // placeholders in the manual, and what follows it (RouteFailureText).
    {"src/route/loop.cc",
     "RouteFailureText(err.text(),state_.wgSubnet,state_.wgPrivateIp)",
     {" (route not programmed; the kernel keeps the route it had, if any",
      " must be an address of this gateway, assigned to one of its "
      "interfaces",
      " must be a number like 1420 (or lock 1420), or unset for the default "
      "1200",
      " must be a network as address/length with no host bits",
      " must be an IPv6 address, as the subnet is IPv6",
      " must be an IPv4 address, as the subnet is IPv4",
      "; the route to an IPv6 subnet goes through the kernel's nexthop "
      "objects, which need Linux 5.3 or later",
      "cannot read the kernel's nexthop objects: ",
      "no free nexthop id left in the block of "}},
    // An id of the IPv6 route's block held by another program's object
    // (BuildRouteChange's notes).
    {"src/route/loop.cc",
     "taken.text",
     {"nexthop id ", " holds an object lanefold did not make (", ", proto ",
      "); lanefold leaves it alone: ", " takes id ", "'s next hop",
      "the route's group"}},
    // Why the listing is empty, and tunnels found again (route/listing_note).
    {"src/route/loop.cc",
     "note.text",
     {"no tunnel found: the configuration directory ", " does not exist",
      "no tunnel found: cannot read the configuration directory ",
      " is not a directory", "no tunnel found: ",
      " matches no file (a tunnel's file name has a dot before .conf, like "
      "wg.a.conf)",
      " tunnels found: ", " tunnel found: "}},
    // The control socket refused at start (ControlSocket::Open).
    {"src/daemon/daemon.cc",
     "EscapeLogName(err.text())",
     {"control socket ", ": not an absolute path",
      ": path too long for a unix socket",
      ": is a symbolic link; refusing to use it",
      ": exists and is not a socket; refusing to replace it",
      ": another process answers on it; is lanefold already running?",
      ": cannot look at it: ", ": cannot make a private directory in ",
      ": cannot bind: "}},
    // After a missing required variable (MissingVariableHint).
    {"src/daemon/daemon.cc",
     "MissingVariableHint(name)",
     {" in the environment; the packaged service lanefold.service reads it "
      "from /etc/default/lanefold"}},
    // The settings checked at start (CheckSettings).
    {"src/daemon/daemon.cc",
     "p.message",
     {" has no prefix length: the route goes to that one address (a host "
      "route)",
      " has host bits set: every ip route replace will fail",
      " is not address/length (like 10.8.0.0/16): every ip route replace "
      "will fail",
      " is empty: every ip route replace will fail",
      " is not an address: every ip route replace will fail (Invalid prefsrc "
      "address)",
      " is not an IPv4 or IPv6 address: every ip route replace will fail",
      " is not what ip takes after mtu",
      " is empty: every ip route replace will fail on a missing mtu value",
      " is not a value it takes: ",
      ", not a regular file: the metrics file is replaced at every cycle",
      " network: every ip route replace will fail; set a source address of "
      "the subnet's family (for both families, run one instance each)"}},
    // The start line (StartLine).
    {"src/daemon/daemon.cc",
     "StartLine(LookupEnv)",
     {" starting: subnet ", ", source ", ", tunnels ", ", probes ",
      ", fast withdrawal ", ", route watch ", ", metrics "}},
    // The state line on SIGUSR1 (StateLine), either driver.
    {"src/daemon/loop_driver.cc",
     "StateLine(loop,prober.NoAddressHint())",
     {"{\"tunnels\":"}},
    // The route-change line (BuildRouteChange).
    {"src/route/routes.cc",
     "change.message",
     {": up, rtt=", "ms, weight=", ", age=", ": down>"}},
    // Every change said when it happens (route/change_lines), and the
    // count of a tunnel's lines left out.
    {"src/route/loop.cc",
     "line.text",
     {"tunnel ", " appeared in the directory", " left the directory",
      " is down: ", " (probe address ", " is up: rtt ",
      "every tunnel is down: keeping the last route over ", " (weight ",
      "every tunnel is down: no route was programmed yet", "main tunnel is ",
      "main tunnel is now ", "first choice", " is down", "faster than ",
      " by more than 10 ms or 1.5 times",
      "route change held by the dwell, due in ",
      " s (route changes come more than 15 s apart)"}},
    {"src/route/loop.cc",
     "summary.text",
     {" more changes of ", " suppressed (at most 4 lines a minute per tunnel)",
      " more held route changes suppressed (at most 4 lines a minute)"}},
    // The same line after a quiet retry of a restoration that succeeded.
    {"src/route/loop.cc",
     "change.message",
     {": up, rtt=", "ms, weight=", ", age=", ": down>"}},
    // A command's own output, passed through (CommandRunner with
    // pipeoutputs): no text of the daemon's.
    {"src/host/shell_cmd.cc", "{chunk,static_cast<size_t>(n)}", {}},
    // The answer to a command-line argument (ParseArguments: the version,
    // the usage), written before the daemon starts: no log line.
    {"src/daemon/daemon.cc", "args.out", {}},
    {"src/daemon/daemon.cc", "args.err", {}},
    // The log's own layers, each handing on the text it was given: writeLog
    // to the line's layout, the queue and the standard-error writer to the
    // whole write.
    {"src/base/log.cc", "content", {}},
    {"src/base/log.cc", "data", {}},
    {"src/base/line_writer.cc", "line", {}},
    {"src/base/stream.cc", "data", {}},
    // The dropped-lines count, checked below through DroppedLinesMessage.
    {"src/base/line_writer.cc", "DroppedLinesMessage(count)", {}},
};

// Whether `text` is in one of `tags` other than as a part of a longer one
// of `all`: " tunnel found: " is not listed by "no tunnel found: ...".
bool Listed(const std::string& text, const std::vector<std::string>& tags,
            const std::set<std::string>& all) {
  for (const std::string& tag : tags) {
    for (size_t p = tag.find(text); p != std::string::npos;
         p = tag.find(text, p + 1)) {
      bool inside_longer = false;
      for (const std::string& other : all) {
        if (other.size() <= text.size()) continue;
        for (size_t q = tag.find(other); q != std::string::npos && q <= p;
             q = tag.find(other, q + 1))
          inside_longer |= p + text.size() <= q + other.size();
      }
      if (!inside_longer) return true;
    }
  }
  return false;
}

TEST(DocsTest, EveryLogMessageIsInTheManualsListOfLines) {
  // Each text with the first place that writes it.
  std::map<std::string, std::string> texts;
  std::set<const IndirectMessage*> used;
  for (const Call& c : FindCalls(kLogWriters)) {
    // lanefoldctl writes to its own terminal, not to the daemon's log; its
    // messages are in its own manual, lanefoldctl(1).
    if (c.file->path.rfind("src/ctl/", 0) == 0) continue;
    bool own = false;
    for (const Token& t : c.first_arg) {
      if (t.kind != Kind::kString || t.text.empty()) continue;
      texts.emplace(t.text, c.Where());
      own = true;
    }
    if (own) continue;
    const IndirectMessage* m = nullptr;
    for (const IndirectMessage& k : kIndirectMessages) {
      if (c.file->path == k.file && c.ArgText() == k.arg) m = &k;
    }
    if (m == nullptr) {
      ADD_FAILURE() << c.Where() << ": " << c.function << "(" << c.ArgText()
                    << ") writes no text of its own; add it to "
                       "kIndirectMessages in tests/daemon/docs_test.cc "
                       "with the texts it writes";
      continue;
    }
    used.insert(m);
    for (const std::string& text : m->texts) texts.emplace(text, c.Where());
  }
  for (const IndirectMessage& k : kIndirectMessages) {
    EXPECT_EQ(used.count(&k), 1u)
        << "kIndirectMessages: no writer call with " << k.arg << " in "
        << k.file << " any more; remove the entry";
  }
  // The line the log writes itself in place of the lines it dropped.
  for (size_t n : {1, 37}) {
    std::string text = DroppedLinesMessage(n);
    text.erase(0, text.find(' '));  // the count
    texts.emplace(text, "DroppedLinesMessage(" + std::to_string(n) + ")");
  }

  // Literal words only: a text that matched a placeholder's words (": error"
  // against the entry "error: stderr") would be in no entry at all.
  const std::vector<std::string> tags = ManualTags("DIAGNOSTICS", true);
  std::set<std::string> all;
  for (const auto& [text, where] : texts) all.insert(text);
  for (const auto& [text, where] : texts) {
    // Joints such as ": " or "'" tell no line from another.
    if (std::none_of(text.begin(), text.end(), IsIdentChar)) continue;
    EXPECT_TRUE(Listed(text, tags, all))
        << "doc/lanefold.8: the log text \"" << testing::Bytes(text)
        << "\" (written by " << where
        << ") is in no .TP entry of the DIAGNOSTICS section";
  }
}

}  // namespace
}  // namespace lanefold
