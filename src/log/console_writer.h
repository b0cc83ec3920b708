#pragma once

// The console side of the log: lines for a descriptor that may block (a
// pipe nobody reads, a stuck terminal) are queued and written by a thread
// of their own, so that a caller never waits on the console.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ConsoleWriter {
 public:
  // Called on the writer thread, outside every lock of this class, with the
  // number of lines dropped since the last call, once the console has taken
  // a line again after a drop.
  using DropReport = std::function<void(int64_t dropped)>;

  // Starts the writer thread for `fd`, which must stay open while this
  // object lives. At most `capacity` bytes wait in the queue. The thread
  // blocks SIGINT and SIGTERM; SIGPIPE keeps its effect.
  ConsoleWriter(int fd, size_t capacity, DropReport onDrops);
  // Stops the thread after the line it is writing; waits for that write.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `line` for the console, or drops and counts it when the queue
  // cannot take it (a line longer than the capacity goes only into an
  // empty queue). Never blocks on the console. Any thread.
  void push(std::string line);

  // Waits until every queued line is written or `limit` has passed, and
  // returns the lines the console missed and nobody was told of: those
  // dropped since the last report, those still queued and the one being
  // written. The queue is emptied and the count reset. Any thread.
  int64_t drain(std::chrono::milliseconds limit);

 private:
  void run();

  const int fd_;
  const size_t capacity_;
  const DropReport onDrops_;

  std::mutex mu_;
  std::condition_variable wake_;   // a line queued, or stop_
  std::condition_variable idle_;   // the queue emptied and nothing in flight
  std::deque<std::string> queue_;  // guarded by mu_
  size_t queuedBytes_ = 0;         // guarded by mu_
  bool writing_ = false;           // a line is being written; guarded by mu_
  int64_t dropped_ = 0;            // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::thread thread_;
};
