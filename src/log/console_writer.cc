/*
 * Moves lines from any thread to one descriptor through a queue bounded in bytes. push() appends
 * under mu_, and run() takes one line at a time and writes it with mu_ released, so a stuck
 * descriptor holds up run() alone. Drops gather in dropped_ until run() reports them or drain()
 * returns them; whichever takes the count zeroes it.
 */
#include "log/console_writer.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>

#include "base/file_io.h"
#include "base/task.h"

// thread_ is the last member declared, so run() starts with the others already built.
ConsoleWriter::ConsoleWriter(int fd, size_t capacity, DropReport onDrops)
    : fd_(fd),
      capacity_(capacity),
      onDrops_(std::move(onDrops)),
      thread_(startTask([this] { run(); })) {}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConsoleWriter::push(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty() && queuedBytes_ + line.size() > capacity_) {
      ++dropped_;
      return;
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

int64_t ConsoleWriter::drain(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
  int64_t missed = dropped_ + static_cast<int64_t>(queue_.size()) + (writing_ ? 1 : 0);
  dropped_ = 0;
  queue_.clear();
  queuedBytes_ = 0;
  return missed;
}

void ConsoleWriter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Lines still queued are given up here; call drain() first to give them time.
    if (stop_) return;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= line.size();
    writing_ = true;
    lock.unlock();

    // A failed write costs the line and is not reported; the next line is
    // offered again. A blocking write holds only this thread.
    bool written = bool(writeAll(fd_, line));

    lock.lock();
    writing_ = false;
    int64_t dropped = 0;
    // Taken before drain() can wake, so it does not return the same drops again.
    if (written && dropped_ > 0) {
      dropped = dropped_;
      dropped_ = 0;
    }
    if (queue_.empty()) idle_.notify_all();
    if (dropped > 0) {
      lock.unlock();
      onDrops_(dropped);
      lock.lock();
    }
  }
}
