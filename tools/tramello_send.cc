// tramello_send: sends the radio program's Status, Decode and QSO Logged
// datagrams to a UDP address, so that an operator can check Tramello
// without a radio, and the demo can replay a short session.
//
// With --replies it then waits and prints what comes back to its socket,
// as a program behind a relay would see the radio program's answers.
//
// Exit status: 0 when everything was sent, 1 when the address cannot be
// resolved, the interface cannot be used or a datagram cannot be sent, 2 for
// a command line that cannot be parsed.

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire_encoder.h"

namespace {

// The defaults named in this text live elsewhere: host and port in Args, the id and the 800 ms
// pause in main. A change to one of those values has to be made here as well.
constexpr const char* kUsage =
    "Uso: tramello_send [--host H] [--port P] [--interface I] COMANDO ...\n"
    "\n"
    "Invia i datagrammi UDP del programma radio (Status, Decode, QSO Logged),\n"
    "per provare Tramello senza una radio.\n"
    "\n"
    "Comandi:\n"
    "  status DIAL_HZ [--de-call C]\n"
    "      uno Status con la frequenza di sintonia in Hz e, con --de-call, il\n"
    "      nominativo della stazione (DE call)\n"
    "  decode SNR DELTA_HZ \"MESSAGGIO\" [--mode M] [--low-confidence] [--off-air]\n"
    "      un Decode: SNR in dB, scostamento audio in Hz, testo decodificato\n"
    "      (modo predefinito \"~\")\n"
    "  qso CALL GRID FREQ_HZ MODE RST_SENT RST_RCVD [--comment C] [--name N] [--time ISO]\n"
    "      [--operator C] [--my-call C]\n"
    "      un QSO Logged; --time è l'inizio in UTC, AAAA-MM-GGTHH:MM:SSZ\n"
    "      (predefinito: adesso); --operator e --my-call sono l'operatore e il\n"
    "      nominativo della stazione (My call), vuoti se non dati\n"
    "  session [--pace-ms MS]\n"
    "      una breve sessione realistica: uno Status a 14 074 000 Hz, alcuni\n"
    "      cicli di Decode e un QSO Logged, con pause di MS millisecondi\n"
    "      (predefinite 800)\n"
    "\n"
    "Opzioni:\n"
    "  --host H        destinatario: indirizzo IPv4 o IPv6 o nome (predefinito 127.0.0.1),\n"
    "                  anche un gruppo multicast come 239.255.0.1\n"
    "  --port P        porta UDP (predefinita 2237)\n"
    "  --interface I   interfaccia da cui esce un datagramma per un gruppo multicast\n"
    "                  (per esempio lo); senza, la sceglie la tabella di instradamento\n"
    "  --id ID         l'id del programma radio nell'intestazione di ogni datagramma\n"
    "                  (predefinito tramello_send): due id fanno due programmi\n"
    "  --replies MS    dopo l'invio resta in ascolto MS millisecondi e stampa ogni\n"
    "                  datagramma che torna (le risposte dei programmi a valle)\n"
    "  -h, --help      questo aiuto\n";

struct Args {
  // The members with an initial value double as the defaults: parseArgs leaves host, interface and
  // port alone and only fills the containers and help. main copies the raw strings over from
  // values, converting and checking the port on the way.
  std::string host = "127.0.0.1";
  std::string interface;  // "" lets the routing table choose
  uint16_t port = 2237;
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options with a value
  std::set<std::string> flags;                // options without one
  bool help = false;
};

struct UsageError {
  std::string message;
};

// The two sets only tell parseArgs whether a word consumes the next one. Whether the option suits
// the command is decided later, so a new name also needs an entry in kCommandOptions or in main's
// list of common options, otherwise main refuses it.
const std::set<std::string> kValueOptions = {
    "--host", "--port",    "--interface", "--id",      "--mode",     "--comment", "--name",
    "--time", "--pace-ms", "--replies",   "--de-call", "--operator", "--my-call"};
const std::set<std::string> kFlagOptions = {"--low-confidence", "--off-air"};

// Options may come anywhere; a word starting with "--" is an option, so a
// negative SNR such as -12 stays a positional argument.
std::optional<UsageError> parseArgs(int argc, char** argv, Args& out) {
  // Argument 0 is the program's name. Nothing is converted in this loop, so errors about numbers
  // come later, when main knows the command.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      // Parsing goes on after a help request, so a later unknown option still ends in a usage
      // error instead of the help text.
      out.help = true;
    } else if (kValueOptions.count(a)) {
      if (i + 1 >= argc) return UsageError{"manca il valore di " + a};
      // The next word is taken whatever it looks like, even when it starts with a dash: in
      // "--replies -1" the value is "-1", which main then refuses. When an option is repeated the
      // last value wins.
      out.values[a] = argv[++i];
    } else if (kFlagOptions.count(a)) {
      out.flags.insert(a);
    } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      // Reached by a dash followed by something other than a digit, such as "-x" or "--verbose".
      // "-12" and a lone "-" fall through to the positional arguments.
      return UsageError{"opzione sconosciuta: " + a};
    } else {
      out.positional.push_back(a);
    }
  }
  return std::nullopt;
}

// Converts the whole string or nothing. from_chars skips no spaces and takes no plus sign, and for
// an unsigned T no minus sign either. "14.074" stops at the point, so end is not the end of the
// string; "65536" is out of range for uint16_t; an empty string is an error. All of them give
// nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// YYYY-MM-DDTHH:MM:SSZ in UTC.
std::optional<std::chrono::system_clock::time_point> parseIsoUtc(const std::string& s) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // %n stores how many characters were read and is not counted in sscanf's result. Without the
  // final Z sscanf would still return 6, but used would stay 0, so the test against 20 is what
  // makes the Z compulsory.
  int used = 0;
  if (s.size() != 20 ||
      std::sscanf(s.c_str(), "%4d-%2u-%2uT%2u:%2u:%2uZ%n", &y, &mo, &d, &h, &mi, &sec, &used) !=
          6 ||
      used != 20) {
    return std::nullopt;
  }
  // The scan checks only the shape, the calendar type checks the day: 2023-02-30 gets through
  // sscanf and fails ok(). A seconds value of 60 is refused too.
  std::chrono::year_month_day date{std::chrono::year{y} / mo / d};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{sec};
}

// One UDP socket towards the destination.
struct Sender {
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string where;  // host:port as shown

  // Closes the socket on every way out of main after open, including the one where the socket was
  // made but the interface was refused.
  ~Sender() {
    if (fd >= 0) close(fd);
  }

  // Empty on success, otherwise the reason. A non-empty `interface` is
  // where datagrams to a multicast group leave (IP_MULTICAST_IF,
  // IPV6_MULTICAST_IF); it does not matter for other addresses.
  std::string open(std::string host, uint16_t port, const std::string& interface) {
    // The brackets of "[::1]" are removed because getaddrinfo wants the bare address. The text in
    // where gets them back for any host containing a colon, so "::1" and "[::1]" with port 2237
    // are both shown as "[::1]:2237".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
            std::to_string(port);
    addrinfo hints{};
    // Either address family will do; the first result decides, and no later one is tried when it
    // fails.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) return "impossibile risolvere " + host + ": " + gai_strerror(rc);
    // The address is copied because res is freed before the first send. sockaddr_storage is large
    // enough for an address of any family.
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    addrLen = res->ai_addrlen;
    // Kept in a variable since leaveThrough needs it after res has been freed.
    const int family = res->ai_family;
    fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    freeaddrinfo(res);
    if (fd < 0) return std::string("impossibile aprire il socket: ") + std::strerror(errno);
    return interface.empty() ? "" : leaveThrough(family, interface);
  }

  // Sets the outgoing multicast interface on fd, so the socket must already exist and have the
  // given family. Returns its result like open: empty for success, otherwise the message for the
  // user.
  std::string leaveThrough(int family, const std::string& interface) {
    unsigned index = if_nametoindex(interface.c_str());
    // An index of 0 must not reach setsockopt: there it means no particular interface, and a
    // mistyped name would silently fall back to the system's choice.
    if (index == 0) return "interfaccia sconosciuta: " + interface;
    int rc;
    if (family == AF_INET) {
      // IPv4 takes the index inside a structure whose address members stay zero, while IPv6 takes
      // a plain int.
      ip_mreqn m{};
      m.imr_ifindex = static_cast<int>(index);
      rc = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    } else {
      int i = static_cast<int>(index);
      rc = setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &i, sizeof i);
    }
    if (rc != 0) {
      return "impossibile usare l'interfaccia " + interface + ": " + std::strerror(errno);
    }
    return "";
  }

  // Prints each datagram that arrives within `wait`: its sender, and its
  // type and id when it has the protocol's header.
  void printReplies(std::chrono::milliseconds wait) {
    // The deadline is fixed once, so datagrams that keep arriving cannot prolong the wait, and the
    // steady clock keeps it unaffected by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // Time left is recomputed on each round and cut to whole milliseconds. A wait of zero
      // returns here at once, which is what happens when main runs without --replies. A poll that
      // times out or fails also ends the listening.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return;
      // Larger than any UDP payload, so a datagram is never cut short and the printed size is the
      // true one.
      std::vector<uint8_t> buf(65536);
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // The socket is never bound explicitly; the first sendto gives it a local port, and answers
      // come back to that port. This is why replies are read from the sending socket and only
      // after sending.
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A failed receive does not end the wait; the deadline still bounds the loop.
      if (n < 0) continue;
      buf.resize(static_cast<size_t>(n));
      std::printf("risposta da %s: %zu byte%s\n", shown(from).c_str(), buf.size(),
                  describeHeader(buf).c_str());
      std::fflush(stdout);
    }
  }

  static std::string shown(const sockaddr_storage& a) {
    // The question mark stays in place if inet_ntop cannot write the address.
    char host[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    // Anything that is not IPv4 is read as IPv6.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }

  // ", tipo T (Nome), id ID" for a datagram with the protocol's header,
  // "" for anything else.
  static std::string describeHeader(const std::vector<uint8_t>& d) {
    // Reads four bytes, most significant first. Each byte is widened before the shift, because a
    // byte of 0x80 or more shifted by 24 as a plain int would run into the sign bit. It checks no
    // bounds: the caller must know that at + 4 bytes exist.
    auto u32 = [&](size_t at) {
      return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
             static_cast<uint32_t>(d[at + 2]) << 8 | static_cast<uint32_t>(d[at + 3]);
    };
    // The size test comes first so that the reads at 0, 8 and 12 stay inside the datagram. The
    // header takes 16 bytes, of which bytes 4 to 7 are not looked at.
    if (d.size() < 16 || u32(0) != kWireMagic) return "";
    const uint32_t type = u32(8), idLen = u32(12);
    // The id length comes from the datagram itself, so it is compared with what is left after the
    // header. Subtracting 16 cannot wrap because the size was checked above. With 23 bytes, an id
    // of up to 7 is accepted.
    if (idLen == 0xFFFFFFFF || idLen > d.size() - 16) return "";
    static const std::map<uint32_t, const char*> kNames = {{0, "Heartbeat"},
                                                           {1, "Status"},
                                                           {2, "Decode"},
                                                           {3, "Clear"},
                                                           {4, "Reply"},
                                                           {5, "QSO Logged"},
                                                           {6, "Close"},
                                                           {7, "Replay"},
                                                           {8, "Halt Tx"},
                                                           {9, "Free Text"},
                                                           {11, "Location"},
                                                           {13, "Highlight Callsign"},
                                                           {14, "Switch Configuration"},
                                                           {15, "Configure"}};
    // A type without an entry, such as 10, is printed by number alone.
    auto name = kNames.find(type);
    return ", tipo " + std::to_string(type) +
           (name != kNames.end() ? std::string(" (") + name->second + ")" : "") + ", id " +
           std::string(d.begin() + 16, d.begin() + 16 + idLen);
  }

  // Sends one datagram and says so on standard output; false on failure,
  // with the reason on standard error.
  bool send(const std::vector<uint8_t>& datagram, const std::string& what) {
    ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&addr), addrLen);
    // The count is compared as well as the sign, so a short send is a failure too. errno is only
    // consulted for a negative result, since otherwise it would hold something unrelated.
    if (n != static_cast<ssize_t>(datagram.size())) {
      std::fprintf(stderr, "tramello_send: invio a %s fallito: %s\n", where.c_str(),
                   n < 0 ? std::strerror(errno) : "datagramma troncato");
      return false;
    }
    std::printf("inviato a %s: %s\n", where.c_str(), what.c_str());
    // When standard output is a file or a pipe it is buffered in blocks; flushing shows the line
    // before the next pause or the wait for replies.
    std::fflush(stdout);
    return true;
  }
};

// Milliseconds since midnight UTC at the start of the current 15 s cycle.
uint32_t cycleStartMs() {
  // At 12:00:20 UTC, ms is 43220000 and the remainder by 15000 is 5000, so the result is 43215000,
  // which is 12:00:15. The largest result is 86385000, at 23:59:45, and fits in 32 bits.
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                now - std::chrono::floor<std::chrono::days>(now))
                .count();
  return static_cast<uint32_t>(ms - ms % 15000);
}

std::string describeStatus(const StatusFields& f) {
  return "Status, sintonia " + std::to_string(f.DialHz) + " Hz" +
         (f.DeCall.empty() ? "" : ", stazione " + f.DeCall);
}

std::string describeDecode(const DecodeFields& f) {
  // A negative SNR brings its own sign. The plus before the offset is fixed text, and the commands
  // here fill that offset from unsigned values.
  std::string s = "Decode, " + std::to_string(f.Snr) + " dB, +" + std::to_string(f.DeltaHz) +
                  " Hz, \"" + f.Message.value_or("") + "\"";
  if (f.LowConfidence.value_or(0)) s += " (bassa confidenza)";
  if (f.OffAir.value_or(0)) s += " (fuori onda)";
  return s;
}

std::string describeQSO(const QSOLoggedFields& f) {
  return "QSO Logged, " + f.DxCall.value_or("") + " " + f.DxGrid.value_or("") + " " +
         std::to_string(f.TxHz) + " Hz " + f.Mode.value_or("") +
         (f.MyCall.empty() ? "" : ", stazione " + f.MyCall);
}

// One row of the script below. lowConfidence comes last and has a default, so ordinary rows can
// leave it out.
struct SessionDecode {
  int32_t snr;
  uint32_t deltaHz;
  const char* message;
  bool lowConfidence = false;
};

// The operator IZ2XYZ watches 20 m, answers K1ABC's CQ and logs the contact;
// around it other stations call CQ and work each other, several are heard
// more than once, and one decode is flagged as unreliable.
const std::vector<std::vector<SessionDecode>> kSessionCycles = {
    {{-12, 1512, "CQ K1ABC FN42"},
     {-5, 820, "CQ DX W9XYZ EN37"},
     {3, 2210, "CQ POTA I2ABC JN45"},
     {-21, 640, "CQ K9LOW EN50", true}},
    {{-8, 1512, "IZ2XYZ K1ABC -08"},
     {-3, 1210, "W9XYZ DL1ABC JO62"},
     {-15, 2500, "CQ TEST OH2XX KP20"},
     {-19, 310, "JA1XYZ VK2ABC R-17"}},
    {{-9, 1512, "IZ2XYZ K1ABC RR73"},
     {-4, 820, "DL1ABC W9XYZ R-10"},
     {1, 1750, "CQ EA8ABC IL18"},
     {-7, 1210, "W9XYZ DL1ABC RR73"}},
};

bool runSession(Sender& s, std::chrono::milliseconds pace, const std::string& id) {
  const StatusFields status{.DialHz = 14074000, .DeCall = "IZ2XYZ", .Id = id};
  if (!s.send(statusDatagram(status), describeStatus(status))) return false;
  // Taken before the pauses, so that the contact's start and end are apart by about the length of
  // the session.
  auto start = std::chrono::system_clock::now();
  for (const auto& cycle : kSessionCycles) {
    std::this_thread::sleep_for(pace);
    // Read once per group so that its decodes share one time. With pauses shorter than 15 s,
    // consecutive groups can also carry the same time.
    uint32_t timeMs = cycleStartMs();
    for (const SessionDecode& d : cycle) {
      DecodeFields f;
      f.TimeMs = timeMs;
      f.Snr = d.snr;
      f.DeltaHz = d.deltaHz;
      f.Message = d.message;
      f.LowConfidence = d.lowConfidence ? 1 : 0;
      f.OffAir = 0;
      f.Id = id;
      if (!s.send(decodeDatagram(f), describeDecode(f))) return false;
    }
  }
  std::this_thread::sleep_for(pace);
  // The other station's call, grid, frequency and mode are not set here and come from the defaults
  // of QSOLoggedFields. They have to agree with the script above, and the session test expects
  // K1ABC as the call.
  QSOLoggedFields q;
  q.TimeOn = wireDateTimeAt(start);
  q.TimeOff = wireDateTimeAt(std::chrono::system_clock::now());
  // The reports match the script: K1ABC is heard at -12 in the first group, and its message in the
  // second group gives -08.
  q.RstSent = "-12";
  q.RstRcvd = "-08";
  q.Rest = true;
  q.MyCall = "IZ2XYZ";
  q.MyGrid = "JN45";
  q.Id = id;
  return s.send(qsoLoggedDatagram(q), describeQSO(q));
}

// The options each command accepts besides --host, --port, --interface
// and --id.
const std::map<std::string, std::set<std::string>> kCommandOptions = {
    {"status", {"--de-call"}},
    {"decode", {"--mode", "--low-confidence", "--off-air"}},
    {"qso", {"--comment", "--name", "--time", "--operator", "--my-call"}},
    {"session", {"--pace-ms"}},
};
// The counts leave out the command word. main looks a command up in kCommandOptions and then calls
// at() here, so both maps need the same keys; a command missing here would end in an exception.
const std::map<std::string, size_t> kCommandArgs = {
    {"status", 1}, {"decode", 3}, {"qso", 6}, {"session", 0}};

// Returns the exit status so that main can report and leave in one statement. The hint about -h
// ends each such message, and the usage test looks for it.
int usageError(const std::string& message) {
  std::fprintf(stderr, "tramello_send: %s\nUsa tramello_send -h per l'aiuto.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (auto err = parseArgs(argc, argv, args)) return usageError(err->message);
  // Help is handled before the command is required, so "-h" alone succeeds. It goes to standard
  // output, while errors go to standard error.
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.positional.empty()) return usageError("manca il comando");
  const std::string cmd = args.positional[0];
  auto allowed = kCommandOptions.find(cmd);
  if (allowed == kCommandOptions.end()) return usageError("comando sconosciuto: " + cmd);
  // Without the command word the indexes follow the usage text: for qso, pos[2] is the frequency.
  const std::vector<std::string> pos(args.positional.begin() + 1, args.positional.end());
  if (pos.size() != kCommandArgs.at(cmd)) {
    return usageError("il comando " + cmd + " vuole " + std::to_string(kCommandArgs.at(cmd)) +
                      " argomenti, ricevuti " + std::to_string(pos.size()));
  }
  for (const auto& [name, value] : args.values) {
    // The common options are listed by hand; any other must be in the command's own set. Refusing
    // it here avoids silently ignoring, for example, --mode given to status.
    if (name != "--host" && name != "--port" && name != "--interface" && name != "--id" &&
        name != "--replies" && !allowed->second.count(name)) {
      return usageError("l'opzione " + name + " non vale per il comando " + cmd);
    }
  }
  for (const auto& name : args.flags) {
    if (!allowed->second.count(name)) {
      return usageError("l'opzione " + name + " non vale per il comando " + cmd);
    }
  }
  if (args.values.count("--host")) args.host = args.values["--host"];
  if (args.values.count("--interface")) args.interface = args.values["--interface"];
  const std::string id = args.values.count("--id") ? args.values["--id"] : "tramello_send";
  if (args.values.count("--port")) {
    auto p = number<uint16_t>(args.values["--port"]);
    // Zero is a valid uint16_t and needs its own test, whereas 65536 already fails in number().
    if (!p || *p == 0) return usageError("porta non valida: " + args.values["--port"]);
    args.port = *p;
  }

  std::chrono::milliseconds replies{0};
  if (args.values.count("--replies")) {
    auto ms = number<uint32_t>(args.values["--replies"]);
    // The limit is one hour in milliseconds, which also fits the int that poll takes.
    if (!ms || *ms > 3600000) return usageError("attesa non valida: " + args.values["--replies"]);
    replies = std::chrono::milliseconds{*ms};
  }

  // Everything is checked before anything is sent.
  std::vector<std::pair<std::vector<uint8_t>, std::string>> datagrams;
  std::chrono::milliseconds pace{800};
  if (cmd == "status") {
    auto hz = number<uint64_t>(pos[0]);
    if (!hz) return usageError("frequenza non valida: " + pos[0]);
    // Fields not named here keep the defaults of StatusFields, and DeCall is replaced only when
    // the option was given.
    StatusFields f{.DialHz = *hz, .Id = id};
    if (args.values.count("--de-call")) f.DeCall = args.values["--de-call"];
    datagrams.emplace_back(statusDatagram(f), describeStatus(f));
  } else if (cmd == "decode") {
    auto snr = number<int32_t>(pos[0]);
    if (!snr) return usageError("SNR non valido: " + pos[0]);
    auto delta = number<uint32_t>(pos[1]);
    if (!delta) return usageError("scostamento non valido: " + pos[1]);
    DecodeFields f;
    f.Id = id;
    f.TimeMs = cycleStartMs();
    f.Snr = *snr;
    f.DeltaHz = *delta;
    f.Message = pos[2];
    if (args.values.count("--mode")) f.Mode = args.values["--mode"];
    f.LowConfidence = args.flags.count("--low-confidence") ? 1 : 0;
    f.OffAir = args.flags.count("--off-air") ? 1 : 0;
    datagrams.emplace_back(decodeDatagram(f), describeDecode(f));
  } else if (cmd == "qso") {
    auto hz = number<uint64_t>(pos[2]);
    if (!hz) return usageError("frequenza non valida: " + pos[2]);
    // One reading of the clock serves both times, so without --time the contact starts and ends at
    // the same moment.
    auto now = std::chrono::system_clock::now();
    auto start = now;
    if (args.values.count("--time")) {
      auto t = parseIsoUtc(args.values["--time"]);
      if (!t) return usageError("ora non valida (AAAA-MM-GGTHH:MM:SSZ): " + args.values["--time"]);
      start = *t;
    }
    QSOLoggedFields f;
    f.Id = id;
    f.TimeOn = wireDateTimeAt(start);
    // The end is never before the start: a --time in the past ends now, and one in the future ends
    // when it starts.
    f.TimeOff = wireDateTimeAt(std::max(start, now));
    f.DxCall = pos[0];
    f.DxGrid = pos[1];
    f.TxHz = *hz;
    f.Mode = pos[3];
    f.RstSent = pos[4];
    f.RstRcvd = pos[5];
    if (args.values.count("--comment")) f.Comments = args.values["--comment"];
    if (args.values.count("--name")) f.Name = args.values["--name"];
    if (args.values.count("--operator")) f.OperatorCall = args.values["--operator"];
    if (args.values.count("--my-call")) f.MyCall = args.values["--my-call"];
    f.Rest = true;
    datagrams.emplace_back(qsoLoggedDatagram(f), describeQSO(f));
  } else if (args.values.count("--pace-ms")) {  // session
    // For a session only the pause is checked here, and datagrams stays empty: runSession builds
    // its datagrams as it goes, because their times depend on when they are sent.
    auto ms = number<uint32_t>(args.values["--pace-ms"]);
    if (!ms || *ms > 60000) return usageError("pausa non valida: " + args.values["--pace-ms"]);
    pace = std::chrono::milliseconds{*ms};
  }

  // Created only after all the checks, so a command line error never opens a socket or resolves a
  // name.
  Sender s;
  if (std::string err = s.open(args.host, args.port, args.interface); !err.empty()) {
    std::fprintf(stderr, "tramello_send: %s\n", err.c_str());
    return 1;
  }
  if (cmd == "session") {
    if (!runSession(s, pace, id)) return 1;
  } else {
    for (const auto& [bytes, what] : datagrams) {
      if (!s.send(bytes, what)) return 1;
    }
  }
  // Uses the socket that did the sending, which must stay open until here for answers to arrive.
  s.printReplies(replies);
  return 0;
}
