/*
 * Checks loadOrCreateConfig against real files in a temporary folder: contents that give a Config,
 * contents that give an error, the template written when no file is there, and paths where
 * creation must fail. Expected values and messages are written out by hand and compared whole, so
 * a changed default or wording shows up as a failure. After each load the tests also look at the
 * disk, since what exists must stay as it was.
 */
#include "shell/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "gtest/gtest.h"
#include "support/process.h"

namespace {

// Replaces the whole content of the file. The stream lives only for this statement, so the data is
// flushed and closed when the function returns and can be read at once.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What a file with nothing but a key must give. The other expected values start from it and change
// one field, so each row shows just what its content adds to the defaults.
Config withKey(std::string key) {
  Config c;
  c.APIKey = std::move(key);
  c.UDPPort = 2237;
  c.UDPBind = "127.0.0.1";
  return c;
}

// Either `want` or `error` counts, never both: a filled `want` means the load must succeed, {}
// means it must fail with `error`.
struct Case {
  const char* name;
  std::string file;
  std::optional<Config> want;  // nullopt: the error below
  std::string error;           // "%s" stands for the path
};

// Uses EXPECT so that all the differing fields of a case are reported together. A field not listed
// here is not compared.
void expectSame(const Config& got, const Config& want) {
  EXPECT_EQ(got.ServerURL, want.ServerURL);
  EXPECT_EQ(got.APIKey, want.APIKey);
  EXPECT_EQ(got.UDPPort, want.UDPPort);
  EXPECT_EQ(got.UDPBind, want.UDPBind);
  EXPECT_EQ(got.InsecureTLS, want.InsecureTLS);
  EXPECT_EQ(got.ReportAll, want.ReportAll);
}

// A single table for good and bad contents; the loop at the end picks the check by whether a
// Config is expected.
TEST(ConfigTest, ReadsFileBytes) {
  // No field keeps the value that withKey would give, so a setting that is read and then dropped
  // cannot pass.
  Config full;
  full.ServerURL = "https://example.org/x/";
  full.APIKey = "abc";
  full.UDPPort = 2333;
  full.UDPBind = "::1";
  full.InsecureTLS = true;
  full.ReportAll = false;
  // int64_t lets the table reach both limits of the range. A port of 0 is expected to become 2237,
  // while negative values stay as written.
  auto port = [](int64_t p) {
    Config c = withKey("k");
    c.UDPPort = p;
    return c;
  };
  // An empty optional stands for a report_all that is absent or null, which must stay distinct
  // from false.
  auto reportAll = [](std::optional<bool> r) {
    Config c = withKey("k");
    c.ReportAll = r;
    return c;
  };
  const std::string bad = "config.json non valido: ";
  const std::string noKey = "imposta api_key in %s (la trovi nella Dashboard del sito)";

  // Places in the messages are line and column, both from 1. In {"api_key":"k",} the comma is byte
  // 15, so the fault is the brace at column 16. On the second line of the "names its place" case
  // the 1 stands where a colon is due, after two blanks, "a" and another blank: column 7. The row
  // with an unfinished text shows that a syntax fault is reported ahead of a wrong type found
  // earlier in the file.
  const Case cases[] = {
      {"key alone, defaults", R"({"api_key":"k"})", withKey("k"), ""},
      {"every key",
       R"({"server_url":"https://example.org/x/","api_key":"abc","udp_port":2333,)"
       R"("udp_bind":"::1","insecure_tls":true,"report_all":false})",
       full, ""},
      {"report_all true", R"({"api_key":"k","report_all":true})", reportAll(true), ""},
      {"report_all null is absent", R"({"api_key":"k","report_all":null})", reportAll({}), ""},
      {"null leaves a field as it was", R"({"api_key":"k","udp_bind":null,"api_key":null})",
       withKey("k"), ""},
      {"port 0 is the default", R"({"api_key":"k","udp_port":0})", port(2237), ""},
      {"negative port kept", R"({"api_key":"k","udp_port":-5})", port(-5), ""},
      {"largest port", R"({"api_key":"k","udp_port":9223372036854775807})", port(INT64_MAX), ""},
      {"smallest port", R"({"api_key":"k","udp_port":-9223372036854775808})", port(INT64_MIN), ""},
      {"byte order mark", "\xEF\xBB\xBF{\"api_key\":\"k\"}", withKey("k"), ""},
      {"case-insensitive key", R"({"API_KEY":"k","Udp_Bind":"0.0.0.0"})",
       [] {
         Config c = withKey("k");
         c.UDPBind = "0.0.0.0";
         return c;
       }(),
       ""},
      {"later duplicate wins", R"({"api_key":"a","API_KEY":"b"})", withKey("b"), ""},
      {"unknown keys and nesting skipped",
       R"({"x":{"api_key":"no","y":[1,{"udp_port":"z"}]},"api_key":"k","z":[[]]})", withKey("k"),
       ""},
      {"blanks are a key", R"({"api_key":"   "})", withKey("   "), ""},
      {"placeholder in other case", R"({"api_key":"incolla-qui-la-tua-api-key"})",
       withKey("incolla-qui-la-tua-api-key"), ""},
      {"placeholder with blanks", R"({"api_key":" INCOLLA-QUI-LA-TUA-API-KEY"})",
       withKey(" INCOLLA-QUI-LA-TUA-API-KEY"), ""},
      {"trailing white space", "{\"api_key\":\"k\"}\n\n", withKey("k"), ""},

      {"placeholder", R"({"api_key":"INCOLLA-QUI-LA-TUA-API-KEY"})", {}, noKey},
      {"no key", "{}", {}, noKey},
      {"document null", "null", {}, noKey},
      {"empty file", "", {}, bad + "fine inattesa del testo JSON"},
      {"one byte", "{", {}, bad + "fine inattesa del testo JSON"},
      {"array", "[]", {}, bad + "atteso un oggetto JSON, trovato un array"},
      {"number", "7", {}, bad + "atteso un oggetto JSON, trovato un numero"},
      {"port as string",
       R"({"api_key":"k","udp_port":"2237"})",
       {},
       bad + "udp_port: atteso un numero intero, trovato una stringa"},
      {"port with fraction",
       R"({"api_key":"k","udp_port":2237.0})",
       {},
       bad + "udp_port: atteso un numero intero, trovato un numero con decimali o esponente"},
      {"port with exponent",
       R"({"api_key":"k","udp_port":1e3})",
       {},
       bad + "udp_port: atteso un numero intero, trovato un numero con decimali o esponente"},
      {"port above 64 bits",
       R"({"api_key":"k","udp_port":9223372036854775808})",
       {},
       bad + "udp_port: numero fuori dall'intervallo degli interi a 64 bit"},
      {"port below 64 bits",
       R"({"api_key":"k","udp_port":-9223372036854775809})",
       {},
       bad + "udp_port: numero fuori dall'intervallo degli interi a 64 bit"},
      {"number for a flag",
       R"({"api_key":"k","insecure_tls":1})",
       {},
       bad + "insecure_tls: atteso true o false, trovato un numero"},
      {"object for a text",
       R"({"api_key":{"k":1}})",
       {},
       bad + "api_key: atteso una stringa, trovato un oggetto"},
      {"array for a flag",
       R"({"api_key":"k","report_all":[]})",
       {},
       bad + "report_all: atteso true o false, trovato un array"},
      {"syntax fault beats type fault",
       "{\"udp_port\":\"x\",\n \"api_key\":\"secret}",
       {},
       bad + "fine inattesa del testo JSON"},
      {"syntax fault names its place",
       "{\"api_key\":\"k\",\n  \"a\" 1}",
       {},
       bad + "errore di sintassi alla riga 2, colonna 7"},
      {"trailing comma",
       R"({"api_key":"k",})",
       {},
       bad + "errore di sintassi alla riga 1, colonna 16"},
      {"text after the object",
       R"({"api_key":"k"} x)",
       {},
       bad + "testo dopo l'oggetto JSON alla riga 1, colonna 17"},
      {"second object",
       R"({"api_key":"k"}{})",
       {},
       bad + "testo dopo l'oggetto JSON alla riga 1, colonna 16"},
      {"two byte order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF{\"api_key\":\"k\"}",
       {},
       bad + "errore di sintassi alla riga 1, colonna 1"},
  };
  TempDir dir;
  // The name matters: the prefix in `bad` quotes it.
  const std::string path = dir.file("config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path, c.file);
    auto got = loadOrCreateConfig(path);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      expectSame(*got, *c.want);
    } else {
      // Guards the call to error() below, which makes sense only for a failed load.
      ASSERT_FALSE(got);
      std::string want = c.error;
      // Fills the run's own path into the text about the missing key; texts without "%s" are left
      // alone.
      if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
      EXPECT_EQ(got.error().message(), want);
    }
    // The file is read, never written.
    EXPECT_EQ(readFile(path), c.file);
  }
}

// The first load writes the template and the second refuses it, so both halves of a first run are
// covered on one file.
TEST(ConfigTest, FirstRunCreatesTemplate) {
  // The server address comes from a macro that must be a string literal, as it is joined to the
  // texts around it at compile time.
  const std::string want =
      "{\n"
      "  \"server_url\": \"" TRAMELLO_DEFAULT_SERVER_URL
      "\",\n"
      "  \"api_key\": \"INCOLLA-QUI-LA-TUA-API-KEY\",\n"
      "  \"udp_port\": 2237,\n"
      "  \"udp_bind\": \"127.0.0.1\",\n"
      "  \"insecure_tls\": false,\n"
      "  \"report_all\": true\n"
      "}";
  EXPECT_EQ(configTemplate(), want);

  TempDir dir;
  const std::string path = dir.file("config.json");
  // The mode holds whatever the umask lets through.
  mode_t old = umask(0);
  auto got = loadOrCreateConfig(path);
  // Restored ahead of the assertions, because a failing one leaves the test at once and the mask
  // of 0 would stay for the rest of the process.
  umask(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "creato config.json di esempio in:\n  " + path +
                "\n\nCompila api_key (dalla Dashboard del sito) e riavvia.\n"
                "Suggerimento: scarica il client gia' configurato dalla Dashboard");
  EXPECT_EQ(readFile(path), want);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 07777 removes the file type bits. As the umask was 0, exactly 0600 means that the
  // loader itself asked for access by the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The untouched template is refused as a key not filled in.
  got = loadOrCreateConfig(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "imposta api_key in " + path + " (la trovi nella Dashboard del sito)");
}

TEST(ConfigTest, CreationNeverReplaces) {
  TempDir dir;
  // A directory, a FIFO (which must not block the read) and a dangling link
  // (which must not be followed) all stay as they are.
  const std::string asDir = dir.file("dir.json");
  const std::string fifo = dir.file("fifo.json");
  const std::string link = dir.file("link.json");
  const std::string target = dir.file("target.json");
  ASSERT_EQ(mkdir(asDir.c_str(), 0755), 0);
  // No writer is attached, so a blocking open for reading would never return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The target does not exist, so only a creation that follows the link could bring it into being;
  // the check on it after the loop would then fail.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const auto& path : {asDir, fifo, link}) {
    SCOPED_TRACE(path);
    auto got = loadOrCreateConfig(path);
    ASSERT_FALSE(got);
    // The same text is expected for all three, as in each case the name is already taken and an
    // exclusive creation ends with EEXIST.
    EXPECT_EQ(got.error().message(), "impossibile creare " + path + ": File exists");
  }
  // Looks at the paths themselves: same kind as before, nothing put into the folder, nothing
  // created behind the link.
  EXPECT_TRUE(std::filesystem::is_directory(asDir));
  EXPECT_TRUE(std::filesystem::is_empty(asDir));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(target));

  // Here the name is free but its folders are missing. The error must be ENOENT from the creation,
  // which shows that the loader does not build the path.
  const std::string missing = dir.file("no/such/config.json");
  auto got = loadOrCreateConfig(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "impossibile creare " + missing + ": No such file or directory");
}

}  // namespace
