#pragma once

// The program's configuration record, read from config.json at start-up
// (shell/config_file.h) and read-only from then on. It lives here, below every
// layer, because the service client needs the URL and key as well.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Config {
  std::string ServerURL;             // server_url: base URL, paths appended as-is
  std::string APIKey;                // api_key: sent in X-API-Key, never logged
  int64_t UDPPort = 0;               // udp_port: 0 means the default 2237
  std::string UDPBind;               // udp_bind: empty means "127.0.0.1"
  bool InsecureTLS = false;          // insecure_tls: skip certificate checks
  std::optional<bool> ReportAll;     // report_all: absent is taken as true
  bool RetryFailed = false;          // retry_failed: keep failed contacts in outbox/
  // forward_to: "host:port" texts as written, at most 8, each checked by
  // parseConfig; empty means no forwarding.
  std::vector<std::string> ForwardTo;
  // station_call: the station's own calls, as written (one text or a
  // list); never empty and no call empty or with a blank once parseConfig
  // has taken it. Absent: no check of the station.
  std::optional<std::vector<std::string>> StationCall;
  // adif_log: the paths of the radio programs' own ADIF logs to catch up
  // from (one text or a list); no path empty once parseConfig has taken
  // it. Absent: nothing is caught up.
  std::optional<std::vector<std::string>> AdifLog;
};
