// A small JSON writer for one-line state reports. Strings are escaped so any
// byte sequence (interface names are file names: quotes, backslashes, control
// characters, invalid UTF-8) yields valid JSON; invalid UTF-8 bytes become
// U+FFFD. The caller is responsible for the structure (commas are inserted,
// nesting is not checked). Not thread-safe; use one writer per thread.
#ifndef LANEFOLD_BASE_JSON_H_
#define LANEFOLD_BASE_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanefold {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();

  const std::string& str() const { return out_; }

 private:
  void Separate();
  void Quoted(std::string_view s);

  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace lanefold

#endif  // LANEFOLD_BASE_JSON_H_
