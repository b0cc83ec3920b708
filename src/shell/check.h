#pragma once

// -check: the checks a start makes, run on a configuration without starting
// anything. Each check is one entry of a table (kChecks), with a name and a
// function; each prints one line, "<name>: ok" or "<name>: " and what is
// wrong in the words the log would use. Nothing is written or created (a
// missing configuration, log or outbox is reported, not made), no socket is
// bound, nothing is uploaded: the key is verified with one ping. No lock is
// kept: the configuration's and the outbox's are tried with
// LOCK_EX|LOCK_NB and let go at once, so a service that starts during the
// probe may stop once on its lock and be started again by systemd.

#include <optional>
#include <span>
#include <string>

#include "base/config.h"
#include "stream/udp_socket.h"

// What the checks pass on to the later ones.
struct CheckContext {
  std::string ConfigPath;
  std::optional<Config> Cfg;            // set once the configuration reads well
  bool ConfigInUse = false;             // a running Tramello holds its lock
};

// One check's outcome: Ok with a text that starts with "ok", or what is
// wrong.
struct CheckOutcome {
  bool Ok = false;
  std::string Text;
};

struct NamedCheck {
  const char* Name;
  CheckOutcome (*Run)(CheckContext& ctx);
};

// Every check, in the order they run: the configuration, its log, its lock,
// the outbox, udp_bind, forward_to and the key.
std::span<const NamedCheck> checks();

// Runs every check on the configuration at `configPath`, writing one line
// per check to standard output as each ends. Returns 0 when every check
// holds, 1 otherwise. Main thread, before the log is set up.
int runChecks(const std::string& configPath);
