#include "base/line_writer.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include "base/log_line.h"
#include "base/stream.h"

namespace lanefold {
namespace {

// The whole line that reports `count` dropped lines, in their place.
std::string DroppedLine(const std::string& prefix, size_t count) {
  return prefix + FormatLogLine(DroppedLinesMessage(count));
}

}  // namespace

std::string DroppedLinesMessage(size_t count) {
  return std::to_string(count) +
         (count == 1 ? " log line dropped" : " log lines dropped") +
         " (standard output stalled)";
}

LineWriter::LineWriter(int fd, size_t max_lines, size_t max_bytes,
                       std::string dropped_prefix)
    : fd_(fd),
      max_lines_(max_lines),
      max_bytes_(max_bytes),
      dropped_prefix_(std::move(dropped_prefix)) {
  // The writer must never take a signal that another thread waits for, nor
  // die of one: it starts with every signal blocked.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] { Run(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // No thread: lines are written in place, as they come.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::Fits(size_t lines, size_t bytes, size_t size) const {
  return lines < max_lines_ && (lines == 0 || bytes + size <= max_bytes_);
}

bool LineWriter::MakeRoom(size_t size, LogPriority priority) {
  if (Fits(queue_.size(), queued_bytes_, size)) return true;
  // The lines that would go, in the order they would go: the least
  // important first (the largest syslog number), the latest first among
  // equals. At most a few hundred lines, and only while the output stalls.
  std::vector<size_t> victims;
  size_t lines = queue_.size();
  size_t bytes = queued_bytes_;
  for (int p = static_cast<int>(LogPriority::kInfo);
       p > static_cast<int>(priority) && !Fits(lines, bytes, size); --p) {
    for (size_t i = queue_.size(); i-- > 0 && !Fits(lines, bytes, size);) {
      if (static_cast<int>(queue_[i].priority) != p) continue;
      victims.push_back(i);
      --lines;
      bytes -= queue_[i].text.size();
    }
  }
  if (!Fits(lines, bytes, size)) return false;
  // From the back, so each index still names its line; a dropped line's
  // count passes to the line after it, or to the pending count at the end.
  std::sort(victims.begin(), victims.end(), std::greater<size_t>());
  for (size_t i : victims) {
    const size_t count = queue_[i].dropped_before + 1;
    if (i + 1 < queue_.size()) {
      queue_[i + 1].dropped_before += count;
    } else {
      dropped_ += count;
    }
    queued_bytes_ -= queue_[i].text.size();
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return true;
}

void LineWriter::Write(std::string_view line, LogPriority priority) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!threaded_) {
    WriteAll(fd_, line);
    return;
  }
  if (!MakeRoom(line.size(), priority)) {
    ++dropped_;
    return;
  }
  // The count goes where the dropped lines would have been.
  queue_.push_back(Queued{std::string(line), priority, dropped_});
  queued_bytes_ += line.size();
  dropped_ = 0;
  lock.unlock();
  work_.notify_one();
}

bool LineWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [this] {
    return queue_.empty() && dropped_ == 0 && !writing_;
  });
}

size_t LineWriter::queued_lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void LineWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    work_.wait(lock,
               [this] { return stop_ || !queue_.empty() || dropped_ > 0; });
    std::string line;
    if (!queue_.empty()) {
      Queued& next = queue_.front();
      if (next.dropped_before > 0) {
        line = DroppedLine(dropped_prefix_, next.dropped_before);
      }
      line += next.text;
      queued_bytes_ -= next.text.size();
      queue_.pop_front();
    } else if (dropped_ > 0) {
      // Everything queued is out and no line has come since the drop.
      line = DroppedLine(dropped_prefix_, dropped_);
      dropped_ = 0;
    } else {
      return;  // stopping, and everything is written
    }
    writing_ = true;
    lock.unlock();
    WriteAll(fd_, line);
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
}

}  // namespace lanefold
