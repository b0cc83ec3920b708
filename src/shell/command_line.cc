/*
 * Turns the argument list into a CommandLine in one pass from left to right. Options that let the
 * program go on fill the result step by step, while help, version and errors return a fresh one
 * with an exit status, dropping whatever was read before them.
 */
#include "shell/command_line.h"

#include <string_view>

#include "shell/version.h"

namespace {

const char kUsage[] =
    "Uso: tramello [-config percorso] [-check] [-version]\n"
    "  -check\n"
    "    \tcontrolla configurazione, outbox, log e chiave senza avviare nulla\n"
    "  -config percorso\n"
    "    \tpercorso di config.json (default: accanto all'eseguibile)\n"
    "  -version\n"
    "    \tmostra la versione ed esce\n";

// An empty error means help was asked for: the usage then stands alone, without an error line
// above it.
CommandLine stop(int status, const std::string& error) {
  CommandLine cl;
  cl.ExitStatus = status;
  cl.Stderr = error.empty() ? kUsage : error + "\n" + kUsage;
  return cl;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name(arg);
    // "-config" and "--config" both leave "config"; "---config" leaves "-config", which the next
    // test rejects.
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return stop(2, "sintassi dell'opzione non valida: " + arg);
    }
    // Kept optional to tell "-config=", an empty path, from "-config", whose value is the next
    // argument.
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "--config=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return stop(0, "");
    if (name == "version" || name == "check") {
      if (value) return stop(2, "l'opzione non accetta argomenti: -" + std::string(name));
      if (name == "check") {
        cl.Check = true;
        continue;
      }
      CommandLine done;
      done.ExitStatus = 0;
      done.Stdout = std::string("tramello ") + tramelloVersion() + "\n";
      return done;
    }
    if (name != "config") {
      return stop(2, "opzione non definita: -" + std::string(name));
    }
    if (!value) {
      // The next argument is the value, even when it looks like an option.
      if (i + 1 == args.size()) return stop(2, "l'opzione richiede un argomento: -config");
      value = args[++i];
    }
    cl.ConfigPath = std::string(*value);
  }
  return cl;
}
