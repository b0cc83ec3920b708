/*
 * Tries, without starting the program, what a start would do with a configuration, and prints a
 * verdict for each probe. runChecks hands one CheckContext to the entries of kChecks in table
 * order; the entries return a CheckOutcome and leave findings in the context for later ones. The
 * parsed configuration and the knowledge that its lock is held travel this way, so the order of
 * the table is part of the logic. When the configuration does not load, the entries that need it
 * answer with needsConfig instead of being skipped. The outbox and the catch-up folder share one
 * lock probe, which lets go at once.
 */
#include "shell/check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/errno_error.h"
#include "base/file_io.h"
#include "contacts/catchup_file.h"
#include "contacts/outbox_file.h"
#include "log/log.h"
#include "shell/config_file.h"
#include "stream/forwarding.h"
#include "uplink/http_client.h"
#include "uplink/service.h"

namespace {

// Begins with "ok" because a lock held by the running program counts as a pass.
const char kInUse[] = "ok (in uso dal Tramello in esecuzione)";

// An empty note gives plain "ok"; the note "x" gives "ok (x)".
CheckOutcome ok(std::string note = "") { return {true, note.empty() ? "ok" : "ok (" + note + ")"}; }
CheckOutcome wrong(std::string text) { return {false, std::move(text)}; }
// Counts as a failure, so an entry that could not run also makes the exit status 1.
CheckOutcome needsConfig() { return wrong("non controllato: la configurazione non e' valida"); }

// Two texts "a" and "b" give "a; b", one text stands alone, and an empty list gives "".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

// How trying the lock on `fd` ended: taken by another process, free (and
// let go again), or the system's error.
enum class Probe { kFree, kTaken };
// flock ties a lock to the open file description, so a fresh open of the same path meets a lock
// held through any other open. LOCK_NB makes the call return at once instead of waiting for the
// holder.
Result<Probe> probeLock(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return Probe::kFree;
  }
  // Only this errno means that somebody holds the lock; any other is a failure of the probe itself
  // and must not be read as kTaken.
  if (errno == EWOULDBLOCK) return Probe::kTaken;
  return errnoError(errno);
}

// The lock of the outbox at `dir`, as the running program takes it.
Result<Probe> probeOutboxLock(const std::string& dir) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_DIRECTORY refuses
  // anything that is not a folder.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  auto probe = probeLock(fd);
  // A failed flock has its errno stored in probe by now, so close cannot overwrite it.
  close(fd);
  return probe;
}

CheckOutcome checkConfig(CheckContext& ctx) {
  std::vector<std::string> warnings;
  auto loaded = loadOrCreateConfig(ctx.ConfigPath, &warnings, /*createMissing=*/false);
  if (!loaded) return wrong(loaded.error().message());
  // Stored before the warnings are judged: an unknown key fails this check, yet the later ones
  // still run on the settings that were read.
  ctx.Cfg = std::move(*loaded);
  // A key the program does not know is a setting that does not apply.
  if (!warnings.empty()) return wrong(joined(warnings));
  return ok();
}

// Needs only ConfigPath, so it gives a real answer even when the configuration does not load. It
// looks at the file's type and permission instead of opening it for writing.
CheckOutcome checkLog(CheckContext& ctx) {
  auto path = logPathFor(ctx.ConfigPath);
  if (!path) return wrong(path.error().message());
  const std::string shown = escapeDatagramText(*path);
  struct stat st;
  if (stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return ok(shown + " non esiste ancora: sara' creato all'avvio");
    return wrong("ATTENZIONE: impossibile aprire " + shown + ": " + errnoError(errno).message() +
                 "; il log va solo su standard error");
  }
  if (!S_ISREG(st.st_mode)) {
    return wrong("ATTENZIONE: impossibile aprire " + shown +
                 ": non e' un file regolare; il log va solo su standard error");
  }
  // AT_EACCESS asks for the effective user and group, the ones an open would be judged by; without
  // it the real ids would count.
  if (faccessat(AT_FDCWD, path->c_str(), W_OK, AT_EACCESS) != 0) {
    return wrong("ATTENZIONE: impossibile aprire " + shown + ": " + errnoError(errno).message() +
                 "; il log va solo su standard error");
  }
  return ok();
}

// A read-only descriptor is enough for flock. A lock already held is a pass here, and ConfigInUse
// then tells the outbox and catch-up checks that a holder of their locks is to be expected.
CheckOutcome checkConfigLock(CheckContext& ctx) {
  if (!ctx.Cfg) return needsConfig();
  const std::string shown = escapeDatagramText(ctx.ConfigPath);
  int fd = open(ctx.ConfigPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return wrong("ATTENZIONE: impossibile bloccare " + shown + ": " + errnoError(errno).message());
  }
  auto probe = probeLock(fd);
  close(fd);
  if (!probe)
    return wrong("ATTENZIONE: impossibile bloccare " + shown + ": " + probe.error().message());
  if (*probe == Probe::kTaken) {
    ctx.ConfigInUse = true;
    return {true, kInUse};
  }
  return ok();
}

CheckOutcome checkOutbox(CheckContext& ctx) {
  if (!ctx.Cfg) return needsConfig();
  const std::string dir = outboxDirFor(ctx.ConfigPath);
  const std::string shown = escapeDatagramText(dir);
  // Returns before the folder is touched, so faults in an outbox that is switched off are not
  // reported.
  if (!ctx.Cfg->RetryFailed) return ok("spenta: retry_failed false");
  auto opened = OutboxDir::open(dir, /*create=*/false);
  if (!opened) {
    if (opened.error().errnoValue() == ENOENT) {
      return ok(shown + " non esiste ancora: sara' creata all'avvio");
    }
    return wrong("ATTENZIONE: outbox non usata: " + shown + ": " + opened.error().message());
  }
  auto names = opened->list();
  if (!names) {
    return wrong("ATTENZIONE: outbox non usata: " + shown + ": " + names.error().message());
  }
  auto probe = probeOutboxLock(dir);
  if (!probe) {
    return wrong("ATTENZIONE: outbox non usata: " + shown + ": " + probe.error().message());
  }
  // A held outbox is fine only if the configuration's lock was found held too; otherwise the
  // holder is taken for a program running on another configuration.
  if (*probe == Probe::kTaken) {
    if (ctx.ConfigInUse) return {true, kInUse};
    return wrong("config: l'outbox " + shown + " e' gia' usata da un altro Tramello in esecuzione");
  }
  // With three names listed the line ends in ", 3 in attesa)".
  return ok(shown + format(", %zu in attesa", names->size()));
}

// The catch-up folder as the running program opens it, neither made nor
// locked here, and each log as it would be read.
CheckOutcome checkCatchup(CheckContext& ctx) {
  if (!ctx.Cfg) return needsConfig();
  if (!ctx.Cfg->AdifLog) return ok("spento: adif_log assente");
  const std::string dir = catchupDirFor(ctx.ConfigPath);
  const std::string shown = escapeDatagramText(dir);
  // Ends the check at the first fault of the folder, before the logs are looked at.
  auto unused = [&shown](const std::string& why) {
    return wrong("ATTENZIONE: recupero dal log non attivo: " + shown + ": " + why);
  };
  std::string note;
  struct stat st;
  // lstat describes a symbolic link itself; stat would follow it and the S_ISLNK branch could
  // never be taken.
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return unused(errnoError(errno).message());
    note = shown + " non esiste ancora: sara' creata all'avvio";
  } else if (S_ISLNK(st.st_mode)) {
    return unused("e' un collegamento simbolico");
  } else if (!S_ISDIR(st.st_mode)) {
    return unused(errnoError(ENOTDIR).message());
  } else if (st.st_uid != geteuid()) {
    // Any write bit for group or others is enough to refuse: mode 0775 leaves 0020 after the mask,
    // while 0755 leaves 0.
    return unused("appartiene a un altro utente");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return unused("scrivibile dal gruppo o da altri");
  } else {
    auto probe = probeOutboxLock(dir);
    if (!probe) return unused(probe.error().message());
    if (*probe == Probe::kTaken && !ctx.ConfigInUse) return unused("in uso da un altro processo");
    note = *probe == Probe::kTaken ? "in uso dal Tramello in esecuzione" : shown;
  }
  // Each log opened as the program opens it; one not there yet is normal.
  std::vector<std::string> faults;
  // Faults are gathered instead of returned at the first one, so a single line names every log
  // that cannot be read.
  for (const std::string& log : *ctx.Cfg->AdifLog) {
    const std::string name = escapeDatagramText(log);
    if (stat(log.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      faults.push_back("ATTENZIONE: log " + name + " illeggibile: " + errnoError(errno).message());
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      faults.push_back("ATTENZIONE: log " + name + " illeggibile: non e' un file regolare");
      continue;
    }
    // Opening tests the read permission; nothing is read. O_NONBLOCK keeps the open from hanging
    // if a FIFO has taken the file's place since the stat.
    int fd = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      faults.push_back("ATTENZIONE: log " + name + " illeggibile: " + errnoError(errno).message());
      continue;
    }
    close(fd);
  }
  if (!faults.empty()) return wrong(joined(faults));
  return ok(note);
}

// Only turns the address and port into a listening address. As nothing is bound, "ok" does not say
// that the port is free.
CheckOutcome checkUdpBind(CheckContext& ctx) {
  if (!ctx.Cfg) return needsConfig();
  auto listen = listenAddress(ctx.Cfg->UDPBind, ctx.Cfg->UDPPort);
  if (!listen) {
    return wrong("ERRORE apertura UDP " + escapeDatagramText(ctx.Cfg->UDPBind) +
                 format(":%lld: ", static_cast<long long>(ctx.Cfg->UDPPort)) +
                 listen.error().message());
  }
  return ok();
}

CheckOutcome checkForwardTo(CheckContext& ctx) {
  if (!ctx.Cfg) return needsConfig();
  if (ctx.Cfg->ForwardTo.empty()) return ok();
  std::vector<std::string> warnings;
  auto targets =
      resolveForwardTargets(ctx.Cfg->ForwardTo, ctx.Cfg->UDPBind, ctx.Cfg->UDPPort, warnings);
  // An error here is worded as an invalid configuration, unlike the warnings below, which are
  // printed as they come.
  if (!targets) {
    return wrong("config: " +
                 invalidConfig(configFileName(ctx.ConfigPath), targets.error()).message());
  }
  // A target left out at start is a forward that does not happen.
  if (!warnings.empty()) return wrong(joined(warnings));
  return ok();
}

CheckOutcome checkKey(CheckContext& ctx) {
  if (!ctx.Cfg) return needsConfig();
  HttpClient client(ctx.Cfg->InsecureTLS);
  ServiceAnswer pong = ping(client, *ctx.Cfg);
  if (pong.ok()) return ok();
  std::string text = "ATTENZIONE: verifica chiave/server fallita: " + pong.Text;
  // Only a refused key points the user to api_key; after any other failure, changing that setting
  // would be the wrong advice.
  if (pong.keyRefused()) {
    text += " -> " + correctSetting("api_key", ctx.ConfigPath);
  }
  return wrong(text);
}

// "config" must stay ahead of the entries that read Cfg, and "blocco config" ahead of "outbox" and
// "adif_log", which read ConfigInUse. The names are printed as the start of each line.
const NamedCheck kChecks[] = {
    {"config", checkConfig},    {"log", checkLog},          {"blocco config", checkConfigLock},
    {"outbox", checkOutbox},    {"udp_bind", checkUdpBind}, {"forward_to", checkForwardTo},
    {"adif_log", checkCatchup}, {"chiave", checkKey},
};

}  // namespace

std::span<const NamedCheck> checks() { return kChecks; }

int runChecks(const std::string& configPath) {
  CheckContext ctx;
  ctx.ConfigPath = configPath;
  bool allOk = true;
  for (const NamedCheck& c : checks()) {
    CheckOutcome out = c.Run(ctx);
    // Run has already been called by this point, so an earlier failure never keeps a later check
    // from running.
    allOk = allOk && out.Ok;
    (void)writeAll(1, std::string(c.Name) + ": " + escapeControlBytes(out.Text) + "\n");
  }
  return allOk ? 0 : 1;
}
