#pragma once

// The way of one logged contact: its log lines, its keeping in the outbox
// (written ahead, with retry_failed), its upload, what its outcome makes of
// it (outbox_policy's fateOf, the same for the first upload and every
// retry), the counter and the status line.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/config.h"
#include "protocol/qso_logged.h"
#include "shell/outbox.h"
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

// Logs and uploads one contact, keeping it first when there is an outbox,
// and logs how it ended. Blocks up to the client's time limit. Main thread.
void handleContact(ContactPath& path, const QSO& qso);
