// Keeps the documents true to the code and to each other: every environment
// variable that the daemon's sources read appears in the variable tables of
// the README (configuration at a glance), of doc/configuration.md and of the
// manual page, every metric family they write in a metric table of the
// Markdown documents (doc/monitoring.md) and the manual's list of metrics
// (METRICS), and every log message text they can write appears in the
// manual's list of lines (DIAGNOSTICS). The sources are read as text, so a
// variable or a message added later is caught without anyone listing it
// here. Every relative link and anchor of the README and doc/*.md leads
// somewhere, and the README stays short.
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
#include "host/env.h"
#include "host/ip_address.h"
#include "test_util.h"
#include "tunnel/conf_check.h"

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
  size_t index = 0;  // of the function's name among the file's tokens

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
      Call call{&f, t[i].line, t[i].text, {}, i};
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

// The Markdown documents an operator reads: the README and every page in
// doc/, as paths relative to the source tree, the README first.
const std::vector<std::string>& MarkdownDocs() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(kRoot + "/doc")) {
      if (e.is_regular_file() && e.path().extension() == ".md")
        out.push_back("doc/" + e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    out.insert(out.begin(), "README.md");
    return out;
  }();
  return docs;
}

// A table of a Markdown document: its rows of cells, the header row first.
struct DocTable {
  std::string doc;
  std::vector<std::vector<std::string>> rows;
};

// The tables of `docs` (all of MarkdownDocs() when not given), in order.
std::vector<DocTable> DocTables(
    const std::vector<std::string>& docs = MarkdownDocs()) {
  std::vector<DocTable> tables;
  for (const std::string& doc : docs) {
    bool in_table = false;
    for (const std::string& line :
         Lines(testing::ReadFile(kRoot + "/" + doc))) {
      if (line.empty() || line[0] != '|') {
        in_table = false;
        continue;
      }
      if (line.rfind("|---", 0) == 0) continue;
      if (!in_table) tables.push_back({doc, {}});
      in_table = true;
      std::vector<std::string> cells;
      size_t at = 1;
      while (at < line.size()) {
        const size_t bar = std::min(line.find('|', at), line.size());
        std::string cell = line.substr(at, bar - at);
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
        at = bar + 1;
      }
      tables.back().rows.push_back(cells);
    }
  }
  return tables;
}

// The names in backticks in the first cell of every row of the tables of
// `docs` whose first column is headed `header`.
std::set<std::string> TableNames(
    const std::string& header,
    const std::vector<std::string>& docs = MarkdownDocs()) {
  std::set<std::string> names;
  for (const DocTable& table : DocTables(docs)) {
    if (table.rows[0].empty() || table.rows[0][0] != header) continue;
    for (size_t r = 1; r < table.rows.size(); ++r) {
      const std::string& cell = table.rows[r][0];
      for (size_t p = cell.find('`'); p != std::string::npos;) {
        const size_t q = cell.find('`', p + 1);
        if (q == std::string::npos) break;
        names.insert(cell.substr(p + 1, q - p - 1));
        p = cell.find('`', q + 1);
      }
    }
  }
  return names;
}

// The README's variable table, configuration at a glance.
std::set<std::string> ReadmeVariables() {
  return TableNames("Variable", {"README.md"});
}

// ---- Environment variables. ----

// Lookups whose argument is not the name itself, each with the reason the
// names it reads are known anyway.
const std::pair<const char*, const char*> kIndirectLookups[] = {
    // The lookup functions themselves, forwarding their parameter.
    {"src/host/env.cc", "key"},
    // The required variables, a list of kEnv* constants.
    {"src/daemon/daemon.cc", "name"},
};

// The constants the sources define as a string literal (NAME = "text" or
// NAME[] = "text"), name to text, each with where it is defined.
std::map<std::string, std::pair<std::string, std::string>> StringConstants() {
  std::map<std::string, std::pair<std::string, std::string>> constants;
  for (const SourceFile& f : Sources()) {
    const std::vector<Token>& t = f.tokens;
    for (size_t i = 0; i + 2 < t.size(); ++i) {
      if (t[i].kind != Kind::kIdent) continue;
      size_t j = i + 1;
      if (t[j].text == "[" && j + 1 < t.size() && t[j + 1].text == "]") j += 2;
      if (j + 1 < t.size() && t[j].text == "=" &&
          t[j + 1].kind == Kind::kString)
        constants[t[i].text] = {t[j + 1].text,
                                f.path + ":" + std::to_string(t[i].line)};
    }
  }
  return constants;
}

// The environment variable a kEnv* constant names; nothing for any other
// token.
std::optional<std::string> EnvConstant(const Token& token) {
  static const auto constants = StringConstants();
  if (token.kind != Kind::kIdent || token.text.rfind("kEnv", 0) != 0)
    return std::nullopt;
  auto it = constants.find(token.text);
  if (it == constants.end()) return std::nullopt;
  return it->second.first;
}

// Every variable the sources read, with where one read of it is.
std::map<std::string, std::string> VariablesRead(
    std::vector<std::string>* unresolved) {
  std::map<std::string, std::string> constants;  // name to literal
  std::map<std::string, std::string> vars;
  for (const auto& [name, value] : StringConstants()) {
    constants[name] = value.first;
    if (name.rfind("kEnv", 0) == 0) vars.emplace(value.first, value.second);
  }
  for (const SourceFile& f : Sources()) {
    const std::vector<Token>& t = f.tokens;
    for (size_t i = 0; i < t.size(); ++i) {
      const std::string where = f.path + ":" + std::to_string(t[i].line);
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
  EXPECT_EQ(TableNames("Metric").count("lanefold_cycles_total"), 1u);
  EXPECT_EQ(TableNames("Variable", {"doc/configuration.md"})
                .count("WIREGUARD_SUBNET"),
            1u);
}

TEST(DocsTest, EveryVariableReadIsInTheDocsAndTheManual) {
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
  const std::set<std::string> reference =
      TableNames("Variable", {"doc/configuration.md"});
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
        << "(see Configuration at a glance)";
    EXPECT_EQ(reference.count(name), 1u)
        << "doc/configuration.md: the environment variable " << name
        << " (read at " << where << ") is in no row of a table headed "
        << "\"| Variable |\"";
    EXPECT_EQ(manual.count(name), 1u)
        << "doc/lanefold.8: the environment variable " << name << " (read at "
        << where << ") has no .TP entry in the ENVIRONMENT section";
  }
}

// The start warns of a LANEFOLD_* or WIREGUARD_* variable lanefold does not
// read: every one it reads must be in the list it checks against, or
// setting it would draw that warning.
TEST(DocsTest, EveryVariableOfTheFamiliesReadIsAKnownOne) {
  std::vector<std::string> unresolved;
  const std::set<std::string> known(std::begin(kKnownVariables),
                                    std::end(kKnownVariables));
  for (const auto& [name, where] : VariablesRead(&unresolved)) {
    if (name.rfind("LANEFOLD_", 0) != 0 && name.rfind("WIREGUARD_", 0) != 0)
      continue;
    EXPECT_EQ(known.count(name), 1u)
        << name << " (read at " << where
        << ") is not in kKnownVariables in src/host/env.h";
  }
}

TEST(DocsTest, EveryMetricFamilyIsInTheDocsAndTheManual) {
  const std::set<std::string> docs = TableNames("Metric");
  const std::vector<std::string> tags = ManualTags("METRICS");
  for (const auto& [name, where] : MetricFamilies()) {
    EXPECT_EQ(docs.count(name), 1u)
        << "README.md and doc/*.md: the metric " << name << " (written at "
        << where << ") is in no row of a table headed \"| Metric |\" (see "
        << "doc/monitoring.md)";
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

// ---- Where the sources decide: the function around each token. ----

// The function definition a token is in, by its name without its class
// ("" outside any function body: a declaration, or a variable's
// initializer at namespace level, which runs once), and whether it is in
// the body of a loop or of a lambda, so may run any number of times for
// one run of that function.
struct TokenScope {
  std::string function;
  bool repeats = false;
  bool member = false;  // the function is a class's (X::f, or in its body)
  bool local = false;   // it is in an unnamed namespace: its file's own
};

// The index of the bracket that closes the one at `open`.
size_t Closing(const std::vector<Token>& t, size_t open) {
  const std::string o = t[open].text;
  const std::string c = o == "(" ? ")" : o == "{" ? "}" : "]";
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (t[i].kind != Kind::kPunct) continue;
    if (t[i].text == o) ++depth;
    if (t[i].text == c && --depth == 0) return i;
  }
  return t.size() - 1;
}

// The index of the bracket that `close` closes.
size_t Opening(const std::vector<Token>& t, size_t close) {
  const std::string c = t[close].text;
  const std::string o = c == ")" ? "(" : c == "}" ? "{" : "[";
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (t[i].kind != Kind::kPunct) continue;
    if (t[i].text == c) ++depth;
    if (t[i].text == o && --depth == 0) return i;
  }
  return 0;
}

bool IsKeyword(const std::string& word) {
  static const std::set<std::string> kWords = {
      "if",     "for",      "while",        "switch",  "return", "catch",
      "sizeof", "decltype", "noexcept",     "const",   "else",   "do",
      "void",   "override", "final",        "mutable", "throw",  "alignof",
      "new",    "delete",   "static_assert"};
  return kWords.count(word) != 0;
}

std::vector<TokenScope> Scopes(const std::vector<Token>& t) {
  enum class Frame { kOuter, kFunction, kBlock, kHeadInit };
  struct Open {
    Frame frame;
    std::string function;
    bool repeats;
    bool member = false;  // a function's: of a class; kOuter's: a class body
    bool local = false;   // in an unnamed namespace
  };
  std::vector<Open> stack;
  std::vector<TokenScope> out(t.size());
  auto outer = [&] {
    return stack.empty() || stack.back().frame == Frame::kOuter;
  };
  size_t head =
      0;  // the first token of a declaration at namespace or class level
  for (size_t i = 0; i < t.size(); ++i) {
    const std::string& x = t[i].text;
    if (!stack.empty())
      out[i] = {stack.back().function, stack.back().repeats,
                stack.back().frame != Frame::kOuter && stack.back().member,
                stack.back().local};
    if (t[i].kind != Kind::kPunct) continue;
    if (outer() && x == "(") {  // a parameter list: skip to its end
      const size_t close = Closing(t, i);
      for (size_t k = i; k <= close; ++k) out[k] = out[i];
      i = close;
      continue;
    }
    if (outer() && (x == ";" ||
                    (x == ":" && i > 0 &&
                     (t[i - 1].text == "public" || t[i - 1].text == "private" ||
                      t[i - 1].text == "protected")))) {
      head = i + 1;
      continue;
    }
    if (x == "{") {
      if (!outer()) {
        // A lambda's body: [..] { or [..](..) { (mutable or not).
        size_t p = i - 1;
        if (t[p].text == "mutable") --p;
        const bool lambda =
            t[p].text == "]" || (t[p].text == ")" && Opening(t, p) > 0 &&
                                 t[Opening(t, p) - 1].text == "]");
        stack.push_back({Frame::kBlock, stack.back().function,
                         stack.back().repeats || lambda, stack.back().member,
                         stack.back().local});
        continue;
      }
      // At namespace or class level: a function's body when the declaration
      // has a parameter list and no "=" before it; a brace after a name
      // there initializes a member in a constructor's list.
      int angles = 0;
      std::optional<size_t> paren;
      bool assigned = false, type = false, cls = false;
      for (size_t k = head; k < i; ++k) {
        const std::string& y = t[k].text;
        if (y == "<") ++angles;
        if (y == ">") --angles;
        if (angles > 0) continue;
        if (y == "(" && !paren && k > head && t[k - 1].kind == Kind::kIdent &&
            !IsKeyword(t[k - 1].text))
          paren = k;
        if (paren) continue;
        if (y == "=") assigned = true;
        if (y == "class" || y == "struct" || y == "union" || y == "enum" ||
            y == "namespace" || y == "extern")
          type = true;
        if (y == "class" || y == "struct" || y == "union") cls = true;
      }
      if (paren && !assigned && !type) {
        const Token& before = t[i - 1];
        if (before.kind == Kind::kIdent && !IsKeyword(before.text)) {
          stack.push_back({Frame::kHeadInit, "", false});
        } else {
          const bool member = (*paren >= 2 && t[*paren - 2].text == "::") ||
                              (!stack.empty() && stack.back().member);
          stack.push_back({Frame::kFunction, t[*paren - 1].text, false, member,
                           !stack.empty() && stack.back().local});
        }
      } else {
        // A namespace's or a class's body, or an initializer's braces: its
        // declarations start after the brace.
        const bool unnamed = i == head + 1 && t[head].text == "namespace";
        stack.push_back({Frame::kOuter, "", false, cls && !assigned,
                         unnamed || (!stack.empty() && stack.back().local)});
        head = i + 1;
      }
      continue;
    }
    if (x == "}" && !stack.empty()) {
      const Frame closed = stack.back().frame;
      stack.pop_back();
      out[i] = stack.empty()
                   ? TokenScope{}
                   : TokenScope{stack.back().function, stack.back().repeats,
                                stack.back().frame != Frame::kOuter &&
                                    stack.back().member,
                                stack.back().local};
      if (outer() && closed != Frame::kHeadInit) head = i + 1;
    }
  }
  // Loops: a while's condition and body, a do's body and condition, a
  // for's head and body but for the range of a range-for, evaluated once.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (out[i].function.empty() || t[i].kind != Kind::kIdent) continue;
    const std::string& x = t[i].text;
    size_t from = i, to = i;
    if ((x == "for" || x == "while") && t[i + 1].text == "(") {
      const size_t close = Closing(t, i + 1);
      // The while of a do: marked with the do.
      if (x == "while" && close + 1 < t.size() && t[close + 1].text == ";")
        continue;
      if (x == "for") {
        for (size_t k = i + 2; k < close; ++k) {
          if (t[k].text == ":") from = close;
          if (t[k].text == "(" || t[k].text == "{") k = Closing(t, k);
        }
      }
      to = close + 1;
      if (to < t.size() && t[to].text == "{") {
        to = Closing(t, to);
      } else {
        int depth = 0;
        while (to < t.size() && !(depth == 0 && t[to].text == ";")) {
          if (t[to].text == "(" || t[to].text == "{") ++depth;
          if (t[to].text == ")" || t[to].text == "}") --depth;
          ++to;
        }
      }
    } else if (x == "do" && t[i + 1].text == "{") {
      to = Closing(t, i + 1);
      if (to + 2 < t.size() && t[to + 1].text == "while")
        to = Closing(t, to + 2);
    } else {
      continue;
    }
    for (size_t k = from; k <= to && k < t.size(); ++k) out[k].repeats = true;
  }
  return out;
}

const std::vector<TokenScope>& ScopesOf(const SourceFile& f) {
  static std::map<std::string, std::vector<TokenScope>> cache;
  auto it = cache.find(f.path);
  if (it == cache.end()) it = cache.emplace(f.path, Scopes(f.tokens)).first;
  return it->second;
}

// lanefoldctl is a program of its own: what it reads and calls is not the
// daemon's.
bool Daemons(const SourceFile& f) { return f.path.rfind("src/ctl/", 0) != 0; }

// The functions that run once per run of the daemon by their nature,
// whoever calls them: the process's entry (src/main.cc), and the worker's
// body (src/daemon/daemon.cc), which the thread that Serve starts runs
// once.
const char* const kRunsOnce[] = {"main", "run"};

// Whether every run of the daemon runs `function` at most once, at start or
// at its end, as far as the sources tell: it is one of kRunsOnce, or it is
// called, and only called, from functions that run once, outside their
// loops and lambdas. A function named but not called (handed on as a value)
// may run at any time, and so may one called through a name it shares
// with another; a `member` function's calls include x.f() and p->f(),
// which a free function's do not, and a function of an unnamed namespace
// is called only in its own file, `local_to`.
bool RunsOnce(const std::string& function, bool member,
              const std::string& local_to, std::set<std::string>& visiting) {
  static std::map<std::string, bool> known;
  const std::string key = local_to + ":" + function + (member ? "()" : "");
  if (auto it = known.find(key); it != known.end()) return it->second;
  for (const char* name : kRunsOnce) {
    if (function == name) return true;
  }
  if (!visiting.insert(key).second) return false;  // recursion
  bool once = true, called = false;
  for (const SourceFile& f : Sources()) {
    if (!Daemons(f) || (!local_to.empty() && f.path != local_to)) continue;
    const std::vector<Token>& t = f.tokens;
    const std::vector<TokenScope>& scope = ScopesOf(f);
    for (size_t i = 0; i + 1 < t.size() && once; ++i) {
      if (t[i].kind != Kind::kIdent || t[i].text != function) continue;
      // Declarations and definitions; a namespace-level initializer runs
      // once.
      if (scope[i].function.empty()) continue;
      if (!member && i > 0 && (t[i - 1].text == "." || t[i - 1].text == "->"))
        continue;
      const std::string& next = t[i + 1].text;
      const bool call = next == "(";
      // An object made: the constructor runs.
      const bool made = t[i + 1].kind == Kind::kIdent && i + 2 < t.size() &&
                        (t[i + 2].text == "(" || t[i + 2].text == "{");
      if (call || made) {
        called = true;
        once = !scope[i].repeats &&
               RunsOnce(scope[i].function, scope[i].member,
                        scope[i].local ? f.path : "", visiting);
      } else if (next == ")" || next == "," || next == ";" || next == "}") {
        once = false;  // a value: who calls it, and when, is not told here
      }
    }
  }
  visiting.erase(key);
  known[key] = once && called;
  return once && called;
}

// ---- What is read once at start. ----

// Where each variable the daemon reads is read: "once" when every read is
// in a function that runs once or in a static's initializer, else "each
// use". A read through a name held in a variable (the required variables,
// a switch or a cadence setting the start checks) tells no variable; each
// of those names is read by its constant too.
std::map<std::string, std::string> HowEachVariableIsRead() {
  std::map<std::string, bool> once;
  for (const Call& c : FindCalls({{"getenv", 0},
                                  {"secure_getenv", 0},
                                  {"LookupEnv", 0},
                                  {"GetEnvOrDefault", 0},
                                  {"env", 0}})) {
    if (!Daemons(*c.file)) continue;
    const std::vector<Token>& a = c.first_arg;
    std::optional<std::string> name;
    if (a.size() == 1 && a[0].kind == Kind::kString) name = a[0].text;
    if (a.size() == 1 && !name) name = EnvConstant(a[0]);
    if (!name) continue;
    const std::vector<Token>& t = c.file->tokens;
    const TokenScope& scope = ScopesOf(*c.file)[c.index];
    // The statement the read is in starts with "static": an initializer
    // that runs at the first call only.
    size_t start = c.index;
    while (start > 0 && t[start - 1].text != ";" && t[start - 1].text != "{" &&
           t[start - 1].text != "}")
      --start;
    std::set<std::string> visiting;
    const bool here = scope.function.empty() || t[start].text == "static" ||
                      RunsOnce(scope.function, scope.member,
                               scope.local ? c.file->path : "", visiting);
    auto [it, first] = once.emplace(*name, here);
    if (!first) it->second = it->second && here;
  }
  std::map<std::string, std::string> how;
  for (const auto& [name, o] : once) how[name] = o ? "once" : "each use";
  return how;
}

// The names of variables in `text`: the words that are variables the
// daemon reads.
std::set<std::string> VariablesIn(const std::string& text) {
  static const std::map<std::string, std::string> all = [] {
    std::vector<std::string> unresolved;
    return VariablesRead(&unresolved);
  }();
  std::set<std::string> names;
  std::string word;
  for (char c : text + " ") {
    if (IsIdentChar(c)) {
      word += c;
      continue;
    }
    if (all.count(word) != 0) names.insert(word);
    word.clear();
  }
  return names;
}

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "(none)" : out;
}

// A paragraph (a block of lines between empty ones) of a Markdown
// document, as one line.
struct DocParagraph {
  std::string doc;
  std::string text;
};
std::vector<DocParagraph> DocParagraphs() {
  std::vector<DocParagraph> paragraphs;
  for (const std::string& doc : MarkdownDocs()) {
    paragraphs.push_back({doc, ""});
    for (const std::string& line :
         Lines(testing::ReadFile(kRoot + "/" + doc))) {
      if (line.empty()) {
        if (!paragraphs.back().text.empty()) paragraphs.push_back({doc, ""});
        continue;
      }
      std::string& text = paragraphs.back().text;
      text += (text.empty() ? "" : " ") + line;
    }
  }
  return paragraphs;
}

// A section of the manual: the text before its first entry as sentences
// (a rendered line that ends in a full stop ends one), and its entries, tag
// and body, as text.
struct ManualSection {
  std::vector<std::string> intro;
  std::vector<std::pair<std::string, std::string>> entries;
};
ManualSection ReadManualSection(const std::string& name) {
  ManualSection s;
  bool in_section = false, tag_next = false, in_intro = true;
  std::string sentence;
  for (const std::string& line :
       Lines(testing::ReadFile(kRoot + "/doc/lanefold.8"))) {
    if (line.rfind(".SH ", 0) == 0) {
      in_section = line.substr(4) == name;
      continue;
    }
    if (!in_section || line.rfind(".\\\"", 0) == 0) continue;
    if (line == ".TP") {
      in_intro = false;
      tag_next = true;
      continue;
    }
    if (line.rfind(".PP", 0) == 0 || line.rfind(".SS", 0) == 0) {
      if (!in_intro) s.entries.emplace_back("", "");  // ends the entry
      continue;
    }
    const std::string text = RenderRoff(line);
    if (in_intro) {
      sentence += (sentence.empty() ? "" : " ") + text;
      if (!text.empty() && text.back() == '.') {
        s.intro.push_back(sentence);
        sentence.clear();
      }
    } else if (tag_next) {
      s.entries.emplace_back(text, "");
      tag_next = false;
    } else if (!s.entries.empty()) {
      s.entries.back().second += " " + text;
    }
  }
  if (!sentence.empty()) s.intro.push_back(sentence);
  return s;
}

bool Says(const std::string& text, const std::string& words) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  return lower.find(words) != std::string::npos;
}

TEST(DocsTest, TheReadOnceListsAreWhereTheVariablesAreRead) {
  const std::map<std::string, std::string> how = HowEachVariableIsRead();
  std::set<std::string> once;
  for (const auto& [name, h] : how) {
    if (h == "once") once.insert(name);
  }
  const auto explain = [&](const std::string& name) {
    auto it = how.find(name);
    return name + " is read " +
           (it == how.end()        ? std::string("nowhere the scan can tell")
            : it->second == "once" ? std::string("once at start")
                                   : std::string("at each use (a read of it is "
                                                 "in a function that may run "
                                                 "more than once)"));
  };
  // The variables systemd sets: the docs' table of them.
  std::set<std::string> surroundings;
  for (const DocTable& t : DocTables()) {
    const auto& table = t.rows;
    if (table[0].size() < 2 || table[0][0] != "Variable" ||
        table[0][1] != "Set by")
      continue;
    for (size_t r = 1; r < table.size(); ++r) {
      for (const std::string& name : VariablesIn(table[r][0])) {
        surroundings.insert(name);
        // Its row says when it is read.
        EXPECT_EQ(Says(table[r].back(), "read once"), once.count(name) == 1)
            << t.doc << ", the row of " << name << ": " << explain(name);
      }
    }
  }
  std::set<std::string> settings_once;
  for (const std::string& name : once) {
    if (surroundings.count(name) == 0) settings_once.insert(name);
  }
  // The docs' one list, in doc/configuration.md: two lists would drift.
  int lists = 0;
  for (const DocParagraph& p : DocParagraphs()) {
    if (!Says(p.text, "are read once at start")) continue;
    ++lists;
    EXPECT_EQ(Join(VariablesIn(p.text)), Join(settings_once))
        << p.doc << ": the settings read once at start; the sources read "
        << "these once: " << Join(settings_once);
  }
  EXPECT_EQ(lists, 1) << "README.md and doc/*.md: one paragraph says which "
                         "settings \"are read once at start\"";
  // Any other row of a variable table that says so.
  for (const DocTable& t : DocTables()) {
    const auto& table = t.rows;
    if (table[0].empty() || table[0][0] != "Variable") continue;
    for (size_t r = 1; r < table.size(); ++r) {
      std::string row;
      for (const std::string& cell : table[r]) row += cell + " ";
      if (!Says(row, "read once")) continue;
      for (const std::string& name : VariablesIn(table[r][0]))
        EXPECT_EQ(once.count(name), 1u) << t.doc << ": " << explain(name);
    }
  }
  // The manual's list, at the head of ENVIRONMENT, and its entries.
  const ManualSection env = ReadManualSection("ENVIRONMENT");
  lists = 0;
  for (const std::string& sentence : env.intro) {
    if (!Says(sentence, "read once at start")) continue;
    ++lists;
    EXPECT_EQ(Join(VariablesIn(sentence)), Join(settings_once))
        << "doc/lanefold.8, ENVIRONMENT: the settings read once at start";
  }
  EXPECT_EQ(lists, 1) << "doc/lanefold.8: one sentence at the head of "
                         "ENVIRONMENT says which are \"read once at start\"";
  for (const auto& [tag, body] : env.entries) {
    if (!Says(body, "read once")) continue;
    for (const std::string& name : VariablesIn(tag))
      EXPECT_EQ(once.count(name), 1u) << "doc/lanefold.8: " << explain(name);
  }
}

// ---- What refuses the start. ----

// The variables named in `tokens` (their kEnv* constants), less those only
// compared with a value (`env(kEnvProbes) == "native"`): a condition of a
// refusal, not what it refuses.
std::set<std::string> RefusedIn(const std::vector<Token>& t, size_t from,
                                size_t to) {
  std::set<std::string> names;
  for (size_t i = from; i < to && i < t.size(); ++i) {
    const std::optional<std::string> name = EnvConstant(t[i]);
    if (!name) continue;
    const bool compared = i + 2 < t.size() && t[i + 1].text == ")" &&
                          (t[i + 2].text == "=" || t[i + 2].text == "!");
    if (!compared) names.insert(*name);
  }
  return names;
}

// The exits that a refusal's flag leads to, which name no variable: the
// file, the text of the condition, and why the refusals behind it are
// those of CheckSettings.
const std::pair<const char*, const char*> kCheckSettingsExits[] = {
    // refused |= p.refuse over CheckSettings' problems.
    {"src/daemon/daemon.cc", "refused"},
};

// The problems CheckSettings returns with their refuse flag set: each
// `true` given as a problem's last value, `add(..., true)` or
// `{..., true}`, and each call of `Refusal(...)`. The variables refused are
// those the problem's text is made from, or those of the functions it calls
// there, or else those of the function around it.
std::set<std::string> CheckSettingsRefusals(std::vector<std::string>* where) {
  std::set<std::string> names;
  for (const SourceFile& f : Sources()) {
    if (f.path != "src/host/settings_check.cc") continue;
    const std::vector<Token>& t = f.tokens;
    const std::vector<TokenScope>& scope = ScopesOf(f);
    // Each function's tokens, by name.
    std::map<std::string, std::pair<size_t, size_t>> bodies;
    for (size_t i = 0; i < t.size(); ++i) {
      if (scope[i].function.empty()) continue;
      auto [it, first] =
          bodies.emplace(scope[i].function, std::make_pair(i, i + 1));
      it->second.second = i + 1;
    }
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      // A call of Refusal(text): the variables its text is made from, or
      // else those of the function around it.
      if (t[i].text == "Refusal" && t[i + 1].text == "(" &&
          t[i - 1].text != "SettingProblem") {
        const size_t close = Closing(t, i + 1);
        std::set<std::string> refused = RefusedIn(t, i + 2, close);
        if (refused.empty()) {
          const auto& around = bodies.at(scope[i].function);
          refused = RefusedIn(t, around.first, around.second);
        }
        where->push_back(f.path + ":" + std::to_string(t[i].line));
        names.insert(refused.begin(), refused.end());
        continue;
      }
      if (t[i].text != "true" || t[i - 1].text != "," ||
          (t[i + 1].text != ")" && t[i + 1].text != "}"))
        continue;
      // The value before: back to the opening bracket or a comma.
      size_t from = i - 1;
      int depth = 0;
      while (from > 0) {
        const std::string& y = t[from - 1].text;
        if (y == ")" || y == "}" || y == "]") ++depth;
        if (y == "(" || y == "{" || y == "[") {
          if (depth == 0) break;
          --depth;
        }
        if (y == "," && depth == 0) break;
        --from;
      }
      std::set<std::string> refused = RefusedIn(t, from, i - 1);
      for (size_t k = from; k + 1 < i; ++k) {
        auto body = bodies.find(t[k].text);
        if (t[k + 1].text != "(" || body == bodies.end()) continue;
        for (const std::string& n :
             RefusedIn(t, body->second.first, body->second.second))
          refused.insert(n);
      }
      if (refused.empty()) {
        const auto& around = bodies.at(scope[i].function);
        refused = RefusedIn(t, around.first, around.second);
      }
      where->push_back(f.path + ":" + std::to_string(t[i].line));
      names.insert(refused.begin(), refused.end());
    }
  }
  return names;
}

// Every variable whose value can end the start with kExitSettings, found in
// the sources: each use of kExitSettings, by the conditions it is under, and
// for the flag of CheckSettings the problems it refuses.
std::set<std::string> RefusingVariables(std::vector<std::string>* problems) {
  std::set<std::string> names;
  for (const SourceFile& f : Sources()) {
    if (!Daemons(f)) continue;
    const std::vector<Token>& t = f.tokens;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i].text != "kExitSettings" || t[i + 1].text == "=") continue;
      // The heads of the ifs it is under, from the statement outwards, up
      // to the function's body.
      std::set<std::string> refused;
      std::string heads;
      size_t at = i;
      while (at > 0) {
        size_t k = at;
        // Back to the start of the statement.
        while (k > 0 && t[k - 1].text != ";" && t[k - 1].text != "{" &&
               t[k - 1].text != "}") {
          --k;
          if (t[k].text == ")") {
            const size_t open = Opening(t, k);
            if (open > 0 && t[open - 1].text == "if") {
              const std::set<std::string> in = RefusedIn(t, open + 1, k);
              refused.insert(in.begin(), in.end());
              for (size_t h = open + 1; h < k; ++h) heads += t[h].text;
            }
            k = open;
          }
        }
        // Past the statements before it, to the block's opening brace.
        int depth = 0;
        while (k > 0) {
          --k;
          if (t[k].text == "}") ++depth;
          if (t[k].text == "{" && depth-- == 0) break;
        }
        // A block of an if (or its else) is a statement of the block around
        // it; any other block ends the search.
        if (k == 0 || t[k].text != "{") break;
        size_t before = k - 1;
        if (t[before].text == "else") {
          if (before == 0 || t[before - 1].text != "}") break;
          before = Opening(t, before - 1) - 1;
        }
        if (t[before].text != ")") break;
        const size_t open = Opening(t, before);
        if (open == 0 || t[open - 1].text != "if") break;
        at = before + 1;
      }
      if (!refused.empty()) {
        names.insert(refused.begin(), refused.end());
        continue;
      }
      const bool checks =
          std::any_of(std::begin(kCheckSettingsExits),
                      std::end(kCheckSettingsExits), [&](const auto& e) {
                        return f.path == e.first && heads == e.second;
                      });
      if (checks) continue;  // CheckSettings' refusals, below
      problems->push_back(f.path + ":" + std::to_string(t[i].line) +
                          ": cannot tell which setting ends the start here "
                          "(under: " +
                          (heads.empty() ? "no if" : heads) + ")");
    }
  }
  std::vector<std::string> where;
  const std::set<std::string> checked = CheckSettingsRefusals(&where);
  names.insert(checked.begin(), checked.end());
  return names;
}

TEST(DocsTest, TheScanTellsFunctionsLoopsAndLambdas) {
  // Each call of a single-letter function, with the function around it and
  // whether it may run more than once per run of that function.
  const std::vector<Token> t = Tokenize(
      "namespace n {\n"
      "struct S { int x{0}; bool fn() const { a(); return true; } };\n"
      "int gn(int v) {\n"
      "  for (int i : c()) d(i);\n"
      "  for (int i = 0; e(i); ++i) {}\n"
      "  while (h()) {}\n"
      "  do { k(); } while (m());\n"
      "  auto l = [&](int y) { p(y); };\n"
      "  if (v) { q(); }\n"
      "  return r();\n"
      "}\n"
      "Xy::Xy(int v) : b_{v}, c_(v) { s(); }\n"
      "const auto kT = u();\n"
      "}  // namespace n\n");
  const std::vector<TokenScope> scope = Scopes(t);
  std::map<std::string, std::string> seen;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].kind == Kind::kIdent && t[i].text.size() == 1 &&
        t[i + 1].text == "(")
      seen[t[i].text] = scope[i].function +
                        (scope[i].repeats ? " repeats" : "") +
                        (scope[i].member ? " member" : "");
  }
  const std::map<std::string, std::string> want = {
      {"a", "fn member"},  {"c", "gn"},         {"d", "gn repeats"},
      {"e", "gn repeats"}, {"h", "gn repeats"}, {"k", "gn repeats"},
      {"m", "gn repeats"}, {"p", "gn repeats"}, {"q", "gn"},
      {"r", "gn"},         {"s", "Xy member"},  {"u", ""},
  };
  EXPECT_EQ(seen, want);

  // On the sources: reads told apart, and refusals found.
  const std::map<std::string, std::string> how = HowEachVariableIsRead();
  for (const auto& [name, expected] : std::map<std::string, std::string>{
           {"WIREGUARD_SUBNET", "once"},
           {"LANEFOLD_ROUTE_WATCH", "once"},
           {"LANEFOLD_PROBE_INTERVAL_MS", "once"},
           {"NOTIFY_SOCKET", "once"},
           {"JOURNAL_STREAM", "once"},
           {"SHELL_CMD", "each use"},
           {"PATH", "each use"},
           {"WIREGUARD_ETC_DIR", "each use"},
           {"LANEFOLD_FAST_WITHDRAW", "each use"}}) {
    auto it = how.find(name);
    EXPECT_TRUE(it != how.end() && it->second == expected) << name;
  }
  std::vector<std::string> where;
  const std::set<std::string> checked = CheckSettingsRefusals(&where);
  EXPECT_GE(where.size(), 3u);
  EXPECT_EQ(checked.count("LANEFOLD_METRICS_FILE"), 1u);
  EXPECT_EQ(checked.count("LANEFOLD_PROBES"), 0u) << "a condition only";
  std::vector<std::string> problems;
  const std::set<std::string> refusing = RefusingVariables(&problems);
  EXPECT_EQ(refusing.count("LANEFOLD_CONTROL_SOCKET"), 1u);
  EXPECT_EQ(refusing.count("LANEFOLD_FAST_WITHDRAW"), 0u);
}

TEST(DocsTest, TheExitStatus3ListsAreWhatRefusesTheStart) {
  std::vector<std::string> problems;
  const std::set<std::string> refusing = RefusingVariables(&problems);
  for (const std::string& p : problems) {
    ADD_FAILURE() << p
                  << ". Put the setting's kEnv* constant in the condition, or "
                     "list the condition in kCheckSettingsExits "
                     "(tests/daemon/docs_test.cc) if it is CheckSettings' flag";
  }
  const std::string want = Join(refusing);
  const std::string why =
      "the settings that stop the start with exit status "
      "3, as the sources refuse them: " +
      want;
  // README.md and doc/*.md: the exit status table, the settings checked at
  // start, the variable tables (the README's at a glance among them).
  int rows = 0;
  for (const DocTable& t : DocTables()) {
    const auto& table = t.rows;
    const std::string first = table[0].empty() ? "" : table[0][0];
    for (size_t r = 1; r < table.size(); ++r) {
      const std::vector<std::string>& row = table[r];
      std::string text;
      for (const std::string& cell : row) text += cell + " ";
      if (first == "Exit status" && row[0] == "3") {
        ++rows;
        EXPECT_EQ(Join(VariablesIn(row.back())), want)
            << t.doc << ", the exit status table: " << why;
      }
      if (first != "Setting" && first != "Variable") continue;
      for (const std::string& name : VariablesIn(row[0])) {
        if (first == "Setting" && !Says(text, "exit status 3")) continue;
        EXPECT_EQ(Says(text, "exit status 3"), refusing.count(name) == 1)
            << t.doc << ", the row of " << name << " in the table headed \""
            << first << "\": " << why;
      }
    }
  }
  EXPECT_EQ(rows, 1) << "README.md and doc/*.md: one exit status table, "
                        "with a row 3";
  for (const std::string& name : refusing) {
    bool said = false;
    for (const DocTable& t : DocTables()) {
      if (t.rows[0].empty() || t.rows[0][0] != "Setting") continue;
      for (const auto& row : t.rows) {
        std::string text;
        for (const std::string& cell : row) text += cell + " ";
        said |=
            VariablesIn(row[0]).count(name) != 0 && Says(text, "exit status 3");
      }
    }
    EXPECT_TRUE(said) << "doc/configuration.md, Settings checked at start: "
                         "no row says "
                         "that "
                      << name << " stops the start with exit status 3";
  }
  // The manual: the head of ENVIRONMENT, its entries, and EXIT STATUS.
  const ManualSection env = ReadManualSection("ENVIRONMENT");
  int lists = 0;
  for (const std::string& sentence : env.intro) {
    if (!Says(sentence, "exit status 3")) continue;
    ++lists;
    EXPECT_EQ(Join(VariablesIn(sentence)), want)
        << "doc/lanefold.8, ENVIRONMENT: " << why;
  }
  EXPECT_EQ(lists, 1) << "doc/lanefold.8: one sentence at the head of "
                         "ENVIRONMENT lists what stops the start";
  for (const auto& [tag, body] : env.entries) {
    for (const std::string& name : VariablesIn(tag)) {
      EXPECT_EQ(Says(body, "exit status 3"), refusing.count(name) == 1)
          << "doc/lanefold.8, the ENVIRONMENT entry " << name << ": " << why;
    }
  }
  rows = 0;
  for (const auto& [tag, body] : ReadManualSection("EXIT STATUS").entries) {
    if (tag != "3") continue;
    ++rows;
    EXPECT_EQ(Join(VariablesIn(body)), want)
        << "doc/lanefold.8, EXIT STATUS 3: " << why;
  }
  EXPECT_EQ(rows, 1) << "doc/lanefold.8: EXIT STATUS has an entry 3";
  // The unit's comment on RestartPreventExitStatus=3.
  const std::vector<std::string> unit =
      Lines(testing::ReadFile(kRoot + "/packaging/lanefold.service"));
  rows = 0;
  for (size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] != "RestartPreventExitStatus=3") continue;
    ++rows;
    std::string comment;
    for (size_t k = i; k > 0 && unit[k - 1].rfind("#", 0) == 0; --k)
      comment += unit[k - 1] + " ";
    EXPECT_EQ(Join(VariablesIn(comment)), want)
        << "packaging/lanefold.service, the comment above "
           "RestartPreventExitStatus=3: "
        << why;
  }
  EXPECT_EQ(rows, 1)
      << "packaging/lanefold.service: RestartPreventExitStatus=3";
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
      ": cannot bind: ", ": its directory ",
      " can be written by other users, who could put a socket of their own "
      "in its place; use one only root or the daemon's user can write"}},
    // After a missing required variable (MissingVariableHint).
    {"src/daemon/daemon.cc",
     "MissingVariableHint(missing)",
     {" in the environment; the packaged service lanefold.service reads ",
      " from /etc/default/lanefold (lanefold@", " commented out"}},
    // The settings checked at start (CheckSettings).
    {"src/daemon/daemon.cc",
     "p.message",
     {" has no prefix length: the route goes to that one address (a host "
      "route)",
      " has host bits set: every ip route replace will fail",
      " has a length not in decimal",
      ": the route goes to ",
      "; write the length in decimal",
      " (ip reads /",
      " is not address/length: every ip route replace would fail",
      " is empty: every ip route replace would fail",
      " is not an address: every ip route replace would fail (Invalid "
      "prefsrc address)",
      " is not an IPv4 or IPv6 address: every ip route replace would fail",
      " has no MTU from ",
      " is empty: every ip route replace would fail on a missing mtu value",
      " is more than an MTU: ip takes the words after the number as further "
      "route options",
      " names no executable file",
      " in PATH",
      ": no command can run",
      " is not a variable lanefold reads, and is ignored; the nearest it "
      "reads is ",
      "; not starting",
      " is not a value it takes: ",
      " is not an absolute path: name the file from /",
      ", not a regular file: the metrics file is replaced at every cycle",
      " network: every ip route replace will fail; set a source address of "
      "the subnet's family (for both families, run one instance each)",
      " is not a value it takes: resilient (the route through a resilient "
      "nexthop group, whose flows keep their tunnel) or multipath (the "
      "default: a multipath route)",
      " is for resilient route groups (LANEFOLD_ROUTE_GROUPS=resilient); the "
      "route ignores it"}},
    {"src/daemon/daemon.cc",
     "*note",
     {".fib_multipath_hash_policy", ".fib_multipath_hash_fields holds no port",
      ": the kernel spreads flows over the tunnels by ",
      "their addresses and flow label, not their ports: flows between two "
      "hosts share one tunnel unless their senders label them",
      "their addresses, not their ports: all flows between two hosts share "
      "one tunnel",
      " (set it to 1 to spread them by their ports too)"}},
    // The start check of the tunnel files (TableOffWarnings).
    {"src/daemon/daemon.cc",
     "tableWarning",
     {"tunnel file ", ": its peers' AllowedIPs cover ",
      " and it has no Table = off: wg-quick adds a route of its own for the "
      "subnet, and a second such tunnel fails to come up (RTNETLINK answers: "
      "File exists); add the line Table = off to its [Interface] section"}},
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
     {"tunnel ",
      " appeared in the directory",
      " left the directory",
      " is down: ",
      " (probe address ",
      " is up: rtt ",
      "every tunnel is down: keeping the last route over ",
      " (weight ",
      "every tunnel is down: no route was programmed yet",
      "main tunnel is ",
      "main tunnel is now ",
      "first choice",
      " is down",
      "faster than ",
      " by more than 10 ms or 1.5 times",
      "route change held by the dwell, due in ",
      " s (route changes come more than 15 s apart)",
      "held route change dropped: the tunnels are back as the route has them",
      " is down too: its withdrawal joins the held route change, due in ",
      " s",
      " is not up ",
      " s after it appeared: "}},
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

// ---- Links, length and examples. ----

// The lines of a Markdown text outside fenced code blocks, with their
// numbers (from 1).
std::vector<std::pair<int, std::string>> OutsideFences(
    const std::string& text) {
  std::vector<std::pair<int, std::string>> out;
  bool fenced = false;
  int number = 0;
  for (const std::string& line : Lines(text)) {
    ++number;
    const size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos && line.compare(indent, 3, "```") == 0) {
      fenced = !fenced;
      continue;
    }
    if (!fenced) out.emplace_back(number, line);
  }
  return out;
}

// The anchor GitHub gives a heading: its text as shown (a link's target and
// the backticks of code left out), lower-cased, with every character but
// letters, digits, spaces, hyphens and underscores dropped, and each space
// a hyphen. Bytes of other scripts' characters stay, as their letters do.
std::string HeadingSlug(std::string_view heading) {
  std::string slug;
  for (size_t i = 0; i < heading.size(); ++i) {
    if (heading.substr(i, 2) == "](") {  // [text](target): the text alone
      i = std::min(heading.find(')', i), heading.size());
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(heading[i]);
    if (std::isalnum(c) || c == '_' || c == '-' || c >= 0x80) {
      slug += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      slug += '-';
    }
  }
  return slug;
}

// The anchors of a Markdown text's headings; a repeated one is numbered as
// GitHub numbers it: x, x-1, x-2.
std::set<std::string> Anchors(const std::string& text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  for (const auto& [number, line] : OutsideFences(text)) {
    const size_t hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes > 6 || hashes == std::string::npos ||
        line[hashes] != ' ')
      continue;
    std::string heading = line.substr(hashes + 1);
    heading.erase(heading.find_last_not_of(" #") + 1);  // closing hashes
    const std::string slug = HeadingSlug(heading);
    const int n = seen[slug]++;
    anchors.insert(n == 0 ? slug : slug + "-" + std::to_string(n));
  }
  return anchors;
}

struct Link {
  int line;
  std::string target;
};

// The targets of the inline links and images of a Markdown text, outside
// code blocks and code spans, less their titles.
std::vector<Link> Links(const std::string& text) {
  std::vector<Link> links;
  for (auto [number, line] : OutsideFences(text)) {
    // Code spans hold no links: blank them out.
    for (size_t p = line.find('`'); p != std::string::npos;) {
      const size_t q = line.find('`', p + 1);
      if (q == std::string::npos) break;
      line.replace(p, q - p + 1, q - p + 1, ' ');
      p = line.find('`', q + 1);
    }
    for (size_t p = line.find("]("); p != std::string::npos;
         p = line.find("](", p + 2)) {
      const size_t close = line.find(')', p + 2);
      if (close == std::string::npos) break;
      std::string target = line.substr(p + 2, close - p - 2);
      target.erase(0, target.find_first_not_of(' '));
      target = target.substr(0, target.find(' '));  // a title after it
      links.push_back({number, target});
    }
  }
  return links;
}

TEST(DocsTest, TheLinkScanFindsWhatGitHubMakes) {
  // GitHub's anchors of headings of these documents.
  const std::pair<const char*, const char*> kSlugs[] = {
      {"Quick start on a gateway", "quick-start-on-a-gateway"},
      {"Try it / develop (fresh Debian 12 machine)",
       "try-it--develop-fresh-debian-12-machine"},
      {"The route's MTU", "the-routes-mtu"},
      {"`lanefoldctl status` and the [manual](doc/lanefold.8)",
       "lanefoldctl-status-and-the-manual"},
      {"Sub-second failover", "sub-second-failover"},
      {"LANEFOLD_PROBES, 1.5 times", "lanefold_probes-15-times"},
  };
  for (const auto& [heading, slug] : kSlugs)
    EXPECT_EQ(HeadingSlug(heading), slug) << heading;
  EXPECT_EQ(Anchors("# A\n## A\n```\n# B\n```\n### A ##\n"),
            (std::set<std::string>{"a", "a-1", "a-2"}));
  std::vector<std::string> targets;
  for (const Link& l :
       Links("[x](a.md) and ![y](b.png \"t\") `[z](c.md)`\n```\n[w](d.md)\n"
             "```\n[v](#e) [u](https://f.example/g)\n"))
    targets.push_back(l.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"a.md", "b.png", "#e",
                                               "https://f.example/g"}));
}

TEST(DocsTest, EveryLinkInTheDocsResolves) {
  namespace fs = std::filesystem;
  int checked = 0;
  for (const std::string& doc : MarkdownDocs()) {
    for (const Link& link : Links(testing::ReadFile(kRoot + "/" + doc))) {
      const std::string& target = link.target;
      const std::string where = doc + ":" + std::to_string(link.line) + ": " +
                                "the link to \"" + target + "\"";
      // A URL of a scheme (https:, mailto:) is not the tree's to check.
      const size_t colon = target.find(':');
      if (colon != std::string::npos &&
          std::all_of(target.begin(), target.begin() + colon, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                   c == '.' || c == '-';
          }))
        continue;
      ++checked;
      const size_t hash = target.find('#');
      const std::string path = target.substr(0, hash);
      const std::string anchor =
          hash == std::string::npos ? "" : target.substr(hash + 1);
      const std::string file = path.empty()
                                   ? doc
                                   : (fs::path(doc).parent_path() / path)
                                         .lexically_normal()
                                         .string();
      if (file.rfind("..", 0) == 0 || fs::path(file).is_absolute()) {
        ADD_FAILURE() << where << " leaves the source tree";
        continue;
      }
      if (!fs::exists(kRoot + "/" + file)) {
        ADD_FAILURE() << where << ": no " << file << " in the source tree";
        continue;
      }
      if (anchor.empty()) continue;
      if (fs::path(file).extension() != ".md") {
        ADD_FAILURE() << where << ": an anchor in a file that is no Markdown";
        continue;
      }
      EXPECT_EQ(Anchors(testing::ReadFile(kRoot + "/" + file)).count(anchor),
                1u)
          << where << ": " << file << " has no heading whose anchor is #"
          << anchor;
    }
  }
  EXPECT_GE(checked, 20) << "the scan found too few links to check";
}

TEST(DocsTest, TheReadmeIsShort) {
  // A newcomer reads it in a few minutes; the rest is in doc/ and the
  // manual pages.
  EXPECT_LE(Lines(testing::ReadFile(kRoot + "/README.md")).size(), 300u);
}

TEST(DocsTest, TheExamplesAreWhatTheStartTakes) {
  const std::string settings =
      testing::ReadFile(kRoot + "/doc/examples/lanefold.env");
  std::vector<std::string> unresolved;
  const std::map<std::string, std::string> read = VariablesRead(&unresolved);
  std::optional<IpPrefix> subnet;
  int assignments = 0;
  for (std::string line : Lines(settings)) {
    // A setting, or one commented out to show its default.
    if (!line.empty() && line[0] == '#') line.erase(0, 1);
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 ||
        !std::all_of(line.begin(), line.begin() + eq, [](char c) {
          return std::isupper(static_cast<unsigned char>(c)) || c == '_';
        }))
      continue;
    ++assignments;
    const std::string name = line.substr(0, eq);
    EXPECT_EQ(read.count(name), 1u)
        << "doc/examples/lanefold.env: " << name << " is no variable lanefold "
        << "reads";
    if (name == kEnvSubnet) subnet = ParseRoutePrefix(line.substr(eq + 1));
  }
  EXPECT_GE(assignments, 4);
  ASSERT_TRUE(subnet) << "doc/examples/lanefold.env sets a WIREGUARD_SUBNET";
  // The tunnel file covers that subnet and has what the start checks for;
  // without its Table = off line it would draw the start's warning.
  const std::string tunnel =
      testing::ReadFile(kRoot + "/doc/examples/wg.a.conf");
  EXPECT_FALSE(NeedsTableOff(tunnel, *subnet));
  const size_t at = tunnel.find("\nTable = off\n");
  ASSERT_NE(at, std::string::npos) << "doc/examples/wg.a.conf: Table = off";
  EXPECT_TRUE(NeedsTableOff(tunnel.substr(0, at + 1) + tunnel.substr(at + 13),
                            *subnet));
}

}  // namespace
}  // namespace lanefold
