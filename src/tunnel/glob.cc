#include "tunnel/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.h"

namespace lanefold {
namespace {

constexpr int kMaxDepth = 10000;

bool HasMeta(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// Reads one class character (possibly escaped) from the front of `p`.
bool ClassChar(std::string_view* p, uint32_t* rune) {
  if (p->empty() || (*p)[0] == '-' || (*p)[0] == ']') return false;
  if ((*p)[0] == '\\') {
    p->remove_prefix(1);
    if (p->empty()) return false;
  }
  size_t n = DecodeUtf8(*p, rune);
  p->remove_prefix(n);
  return true;
}

// Parses the class that starts after "[" in `p`; on success `p` is left after
// the closing "]" and `matched` tells whether `rune` is in the class.
bool ParseClass(std::string_view* p, uint32_t rune, bool* matched) {
  bool negate = false;
  if (!p->empty() && (*p)[0] == '^') {
    negate = true;
    p->remove_prefix(1);
  }
  bool in = false;
  int ranges = 0;
  while (true) {
    if (!p->empty() && (*p)[0] == ']' && ranges > 0) {
      p->remove_prefix(1);
      break;
    }
    uint32_t lo, hi;
    if (!ClassChar(p, &lo)) return false;
    hi = lo;
    if (!p->empty() && (*p)[0] == '-') {
      p->remove_prefix(1);
      if (!ClassChar(p, &hi)) return false;
    }
    if (lo <= rune && rune <= hi) in = true;
    ++ranges;
  }
  *matched = in != negate;
  return true;
}

bool MatchHere(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    char c = p[0];
    if (c == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      if (p.empty()) return s.find('/') == std::string_view::npos;
      for (size_t i = 0; i <= s.size(); ++i) {
        if (MatchHere(p, s.substr(i))) return true;
        if (i < s.size() && s[i] == '/') return false;
      }
      return false;
    }
    if (s.empty()) return false;
    if (c == '?') {
      if (s[0] == '/') return false;
      uint32_t r;
      s.remove_prefix(DecodeUtf8(s, &r));
      p.remove_prefix(1);
      continue;
    }
    if (c == '[') {
      uint32_t r;
      size_t n = DecodeUtf8(s, &r);
      p.remove_prefix(1);
      bool matched = false;
      if (!ParseClass(&p, r, &matched) || !matched || s[0] == '/') return false;
      s.remove_prefix(n);
      continue;
    }
    if (c == '\\') {
      p.remove_prefix(1);
      if (p.empty()) return false;
      c = p[0];
    }
    if (s[0] != c) return false;
    s.remove_prefix(1);
    p.remove_prefix(1);
  }
  return s.empty();
}

// Reads the entries of `dir` that match `pattern` and appends them, in byte
// order of their names, to `matches`. Unreadable directories add nothing.
void GlobDir(const std::string& dir, std::string_view pattern,
             std::vector<std::string>* matches) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (MatchComponent(pattern, name)) names.emplace_back(name);
  }
  closedir(d);
  // std::string compares bytes as unsigned values, with no locale.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    if (dir != "/") path.append(dir);
    path.push_back('/');
    path.append(name);
    matches->push_back(std::move(path));
  }
}

// The directory to search for the last component of `pattern`, whose last
// "/" is at `slash`. Every slash before that component goes, not only the
// last one: "/etc/wg*//x" must search what "/etc/wg*/x" searches, and a
// component left empty would match nothing.
std::string DirectoryPart(std::string_view pattern, size_t slash) {
  if (slash == std::string_view::npos) return ".";
  size_t end = pattern.find_last_not_of('/', slash);
  if (end == std::string_view::npos) return "/";
  return std::string(pattern.substr(0, end + 1));
}

Error GlobDepth(const std::string& pattern, int depth,
                std::vector<std::string>* matches) {
  if (depth > kMaxDepth || !ValidPattern(pattern))
    return Error::New("syntax error in pattern");
  if (!HasMeta(pattern)) {
    struct stat st;
    if (lstat(pattern.c_str(), &st) == 0) matches->push_back(pattern);
    return Error::None();
  }
  size_t slash = pattern.rfind('/');
  const std::string dir = DirectoryPart(pattern, slash);
  std::string_view file = std::string_view(pattern).substr(
      slash == std::string::npos ? 0 : slash + 1);
  if (!HasMeta(dir)) {
    GlobDir(dir, file, matches);
    return Error::None();
  }
  if (dir == pattern) return Error::New("syntax error in pattern");
  std::vector<std::string> dirs;
  Error err = GlobDepth(dir, depth + 1, &dirs);
  if (err.failed()) return err;
  for (const std::string& d : dirs) GlobDir(d, file, matches);
  return Error::None();
}

}  // namespace

bool ValidPattern(std::string_view p) {
  while (!p.empty()) {
    char c = p[0];
    p.remove_prefix(1);
    if (c == '\\') {
      if (p.empty()) return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      bool matched;
      if (!ParseClass(&p, 0, &matched)) return false;
    }
  }
  return true;
}

bool MatchComponent(std::string_view pattern, std::string_view name) {
  return MatchHere(pattern, name);
}

Error Glob(const std::string& pattern, std::vector<std::string>* matches) {
  matches->clear();
  Error err = GlobDepth(pattern, 0, matches);
  if (err.failed()) matches->clear();
  return err;
}

}  // namespace lanefold
