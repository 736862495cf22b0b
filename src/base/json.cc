/*
 * Appends JSON text to one string; every value, key and opening bracket first calls Separate(),
 * which decides on the comma. That decision rests on a stack of flags, one per open container, and
 * on whether a key was just written. Each End call pops the stack unchecked, so it needs its
 * matching Begin.
 */
#include "base/json.h"

#include "base/utf8.h"

namespace lanefold {

void JsonWriter::Separate() {
  // The value belongs to the key just written, which already took the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
}

void JsonWriter::Quoted(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out_ += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else if (c == '\n') {
      out_ += "\\n";
    } else if (c == '\t') {
      out_ += "\\t";
    } else if (c == '\r') {
      out_ += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out_ += "\\u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 0xF];
    } else if (c >= 0x80) {
      size_t n = ValidUtf8(s);
      // No valid sequence starts here: one byte is replaced and scanning resumes at the next.
      if (n == 0) {
        out_ += "\\ufffd";
        n = 1;
      } else {
        out_.append(s.substr(0, n));
      }
      s.remove_prefix(n);
      continue;
    } else {
      out_ += static_cast<char>(c);
    }
    s.remove_prefix(1);
  }
  out_ += '"';
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate(), which had to mark the parent's flag.
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  Quoted(key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  Quoted(s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

}  // namespace lanefold
