// Error values. Functions that can fail return an Error beside their result;
// nothing throws across modules. An Error is either absent (success) or
// carries the text that callers log or wrap. Plain value type, no sharing.
#ifndef LANEFOLD_BASE_ERROR_H_
#define LANEFOLD_BASE_ERROR_H_

#include <string>
#include <utility>

namespace lanefold {

// [[nodiscard]]: a dropped Error is a failure nobody hears of; a caller that
// means to drop one says so with a (void) cast and a comment.
class [[nodiscard]] Error {
 public:
  // Absent error: success.
  Error() = default;
  static Error None() { return Error(); }
  static Error New(std::string text) { return Error(std::move(text)); }

  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }
  // Meaningful only when failed().
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

}  // namespace lanefold

#endif  // LANEFOLD_BASE_ERROR_H_
