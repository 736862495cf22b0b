// Whole writes to an output stream, and the pass-through of commands'
// standard error. A write that a non-blocking descriptor takes only in part
// is finished before the call returns, so a line is never cut and the next
// one never glued on. Safe from any thread.
#ifndef LANEFOLD_BASE_STREAM_H_
#define LANEFOLD_BASE_STREAM_H_

#include <string_view>

namespace lanefold {

// Writes all of `data` to `fd`, waiting for a non-blocking descriptor until
// it takes the rest. Gives up, silently, only when the descriptor fails.
void WriteAll(int fd, std::string_view data);

// Writes raw bytes to standard error under a lock of its own, so that
// copies from several threads never interleave within one write.
void WriteStderr(std::string_view data);

}  // namespace lanefold

#endif  // LANEFOLD_BASE_STREAM_H_
