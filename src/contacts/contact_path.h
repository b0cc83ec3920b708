#pragma once

// The way of one logged contact: its log lines, its keeping in the outbox
// (written ahead, with retry_failed), its upload, what its outcome makes of
// it (outbox_policy's fateOf, the same for the first upload and every
// retry), the counter and the status line.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/config.h"
#include "protocol/qso_logged.h"
#include "contacts/outbox.h"
#include "uplink/http_client.h"

// What a logged contact needs on its way to the service; set during
// start-up, and from then on only qsoCount changes (the flusher shares
// Cfg and Client).
struct ContactPath {
  const Config& Cfg;
  HttpClient& Client;
  std::string ConfigPath;  // as given, for advice lines
  // Contacts uploaded since start, new or sent again; the main thread and
  // the outbox's task add to it.
  std::atomic<int64_t> qsoCount{0};
  Outbox* Kept = nullptr;     // with retry_failed and a usable outbox
  bool OutboxUnused = false;  // with retry_failed and an outbox that failed its checks
};

// Counts a contact sent, new or kept, and says so in the status line. Any
// thread.
void countSent(ContactPath& path, const std::string& call);

// A contact read and, when there is an outbox, written ahead into it, not
// yet logged or uploaded.
struct PreparedContact {
  QSO Qso;
  std::string Body;                 // the JSON sent
  std::optional<std::string> Kept;  // its name in the outbox
  std::optional<Error> NotKept;     // why it could not be written there
};

// Writes `qso` ahead into the outbox when there is one. Main thread.
PreparedContact prepareContact(ContactPath& path, const QSO& qso);

// Logs "QSO loggato: ..." (and the failure to keep it), uploads it and logs
// how it ended. Blocks up to the client's time limit. `lines`, when not
// null, is held while each group of lines is written (before the upload,
// and after it), never across the upload. The thread that handles
// contacts: the main thread, or the contact task.
void uploadContact(ContactPath& path, PreparedContact& c, std::mutex* lines);

// Logs and uploads one contact, keeping it first when there is an outbox,
// and logs how it ended: prepareContact, then uploadContact. Blocks up to
// the client's time limit. Main thread.
void handleContact(ContactPath& path, const QSO& qso);

// The contact task, used with forward_to so that the receive loop never
// waits for the service: contacts are prepared (written ahead) on the main
// thread and queued, and a task of their own uploads them one at a time,
// in the order they came. At most 1 000 wait; beyond that a contact
// written ahead stays in the outbox for the retry task ("QSO loggato" and
// "  -> conservato per un nuovo invio"), and one that is not logs
// "QSO loggato" and "ATTENZIONE: contatto %s non inviato: coda piena".
// Those two lines come together, but may fall between the lines of the
// contact being uploaded then.
class ContactTask {
 public:
  static constexpr size_t kMaxWaiting = 1000;

  // `path` is borrowed and must outlive the task. Starts the thread.
  explicit ContactTask(ContactPath& path);
  // Finishes the upload in flight (at most the client's time limit) and
  // drops the contacts still waiting; those written ahead stay on disk.
  ~ContactTask();
  ContactTask(const ContactTask&) = delete;
  ContactTask& operator=(const ContactTask&) = delete;

  // Prepares `qso` and queues it, or, with the queue full, says what became
  // of it. Never waits for an upload. Main thread.
  void add(const QSO& qso);

 private:
  void run();

  ContactPath& path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PreparedContact> waiting_;  // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  // Held while a group of one contact's lines is written, never across an
  // upload, so that the lines of a contact that finds the queue full come
  // whole.
  std::mutex linesMu_;
  std::thread thread_;
};
