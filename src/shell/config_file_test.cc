/*
 * Checks the reading of a configuration file from its bytes to either a filled Config or the exact
 * error text shown to the user. Most tests write a file into a temporary folder, pass its path to
 * loadOrCreateConfig and compare the result; the two about key names and value kinds call
 * parseConfig directly, as they need no file. Texts are compared whole, so rewording a message in
 * the loader means rewording it here. The tests also look at the disk afterwards, because the
 * loader may create a missing file but must leave an existing one untouched.
 */
#include "shell/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/result.h"
#include "gtest/gtest.h"
#include "support/process.h"

namespace {

// The temporary stream is flushed and closed at the end of the statement, so the bytes are in the
// file before the caller's next line reads it. Opening truncates, which lets a loop reuse one path
// without remains of a longer earlier case.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The Config expected from a file that sets nothing but its key. Port and address are spelled out
// here instead of being asked of the loader, so a changed default makes the tests fail.
Config withKey(std::string key) {
  Config c;
  c.APIKey = std::move(key);
  c.UDPPort = 2237;
  c.UDPBind = "127.0.0.1";
  return c;
}

// One file content and its outcome. The content is a std::string and not a char pointer because
// some cases hold NUL bytes. A row with {} for `want` expects an error; in the other rows `error`
// is "" and is not looked at.
struct Case {
  const char* name;
  std::string file;
  std::optional<Config> want;  // nullopt: the error below
  std::string error;           // "%s" stands for the path
};

// Compares field by field with EXPECT, so one failing case reports each field that differs. A
// field added to Config needs a line here, or a wrong value in it goes unnoticed.
void expectSame(const Config& got, const Config& want) {
  EXPECT_EQ(got.ServerURL, want.ServerURL);
  EXPECT_EQ(got.APIKey, want.APIKey);
  EXPECT_EQ(got.UDPPort, want.UDPPort);
  EXPECT_EQ(got.UDPBind, want.UDPBind);
  EXPECT_EQ(got.InsecureTLS, want.InsecureTLS);
  EXPECT_EQ(got.ReportAll, want.ReportAll);
  EXPECT_EQ(got.RetryFailed, want.RetryFailed);
  EXPECT_EQ(got.ForwardTo, want.ForwardTo);
  EXPECT_EQ(got.StationCall, want.StationCall);
}

// Runs each content through loadOrCreateConfig and not parseConfig, since the check for a missing
// or placeholder key happens only in the former.
TEST(ConfigTest, ReadsFileBytes) {
  // Its six values all differ from those withKey expects, so a key that is read but not stored
  // shows up in the "every key" case.
  Config full;
  full.ServerURL = "https://example.org/x/";
  full.APIKey = "abc";
  full.UDPPort = 2333;
  full.UDPBind = "::1";
  full.InsecureTLS = true;
  full.ReportAll = false;
  // Takes 64 bits so that the cases can go to both ends of the range: INT64_MAX is kept, and one
  // more is refused as out of range. The parser keeps -5 too; only 0 turns into the default 2237.
  auto port = [](int64_t p) {
    Config c = withKey("k");
    c.UDPPort = p;
    return c;
  };
  // Three states are told apart: true, false and not set. A null in the file must end as not set,
  // which is why {} is passed for it and not false.
  auto reportAll = [](std::optional<bool> r) {
    Config c = withKey("k");
    c.ReportAll = r;
    return c;
  };
  // A plain bool, unlike report_all: null and false give the same Config here.
  auto retryFailed = [](bool r) {
    Config c = withKey("k");
    c.RetryFailed = r;
    return c;
  };
  auto forwardTo = [](std::vector<std::string> t) {
    Config c = withKey("k");
    c.ForwardTo = std::move(t);
    return c;
  };
  // nullopt means that the key is absent, which is not the same as an empty list: [] and "" in the
  // file are refused as "vuoto". A single text is expected as a list of one, so "IZ2XYZ" becomes
  // {"IZ2XYZ"}.
  auto stationCall = [](std::optional<std::vector<std::string>> calls) {
    Config c = withKey("k");
    c.StationCall = std::move(calls);
    return c;
  };
  // Starts with the name of the file that the loop below writes; renaming that file changes this
  // prefix as well.
  const std::string bad = "config.json non valido: ";
  const std::string noKey = "imposta api_key in %s (la trovi nella Dashboard del sito)";

  // Columns count from 1. The object {"api_key":"k"} is 15 bytes long, so after it a blank and an
  // x put the fault at column 17, and a second object puts it at 16. With two byte order marks the
  // first is skipped and not counted, so the second is at column 1. The explicit lengths of the
  // NUL cases are needed because a literal turned into a string without one would stop at the NUL.
  // Where a text has both a type fault and a syntax fault, the syntax fault is the one expected.
  const Case cases[] = {
      {"key alone, defaults", R"({"api_key":"k"})", withKey("k"), ""},
      {"every key",
       R"({"server_url":"https://example.org/x/","api_key":"abc","udp_port":2333,)"
       R"("udp_bind":"::1","insecure_tls":true,"report_all":false})",
       full, ""},
      {"report_all true", R"({"api_key":"k","report_all":true})", reportAll(true), ""},
      {"report_all null is absent", R"({"api_key":"k","report_all":null})", reportAll({}), ""},
      {"retry_failed true", R"({"api_key":"k","Retry_Failed":true})", retryFailed(true), ""},
      {"retry_failed false", R"({"api_key":"k","retry_failed":false})", retryFailed(false), ""},
      {"retry_failed null is false", R"({"api_key":"k","retry_failed":null})", retryFailed(false),
       ""},
      {"forward_to as written",
       R"({"api_key":"k","forward_to":["127.0.0.1:2238","[::1]:2239","logger.lan:2240"]})",
       forwardTo({"127.0.0.1:2238", "[::1]:2239", "logger.lan:2240"}), ""},
      {"forward_to empty", R"({"api_key":"k","forward_to":[]})", forwardTo({}), ""},
      {"forward_to null", R"({"api_key":"k","forward_to":null})", forwardTo({}), ""},
      {"forward_to later list wins",
       R"({"api_key":"k","forward_to":["127.0.0.1:1"],"Forward_To":["127.0.0.1:2"]})",
       forwardTo({"127.0.0.1:2"}), ""},
      {"station_call one call", R"({"api_key":"k","station_call":"IZ2XYZ"})",
       stationCall({{"IZ2XYZ"}}), ""},
      {"station_call a list as written", R"({"api_key":"k","Station_Call":["IZ2XYZ","iz2xyz/p"]})",
       stationCall({{"IZ2XYZ", "iz2xyz/p"}}), ""},
      {"station_call null is absent", R"({"api_key":"k","station_call":null})",
       stationCall(std::nullopt), ""},
      {"station_call later list wins",
       R"({"api_key":"k","station_call":["A1A","B1B"],"station_call":["C1C"]})",
       stationCall({{"C1C"}}), ""},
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
      {"text for retry_failed",
       R"({"api_key":"k","retry_failed":"true"})",
       {},
       bad + "retry_failed: atteso true o false, trovato una stringa"},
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
      {"NUL after the object",
       std::string("{\"api_key\":\"k\"}\0", 16),
       {},
       bad + "byte NUL alla riga 1, colonna 16"},
      {"NUL on a later line",
       std::string("{\"api_key\":\"k\",\n \"x\":\"\0\"}", 23),
       {},
       bad + "byte NUL alla riga 2, colonna 7"},
      {"station_call empty text",
       R"({"api_key":"k","station_call":""})",
       {},
       bad + "station_call: vuoto"},
      {"station_call empty list",
       R"({"api_key":"k","station_call":[]})",
       {},
       bad + "station_call: vuoto"},
      {"station_call empty call in a list",
       R"({"api_key":"k","station_call":["IZ2XYZ",""]})",
       {},
       bad + "station_call: vuoto"},
      {"station_call with a blank",
       R"({"api_key":"k","station_call":"IZ2XYZ "})",
       {},
       bad + "station_call: IZ2XYZ : atteso un nominativo"},
      {"station_call with a tab in a list",
       R"({"api_key":"k","station_call":["IZ2XYZ","IZ2\tXYZ"]})",
       {},
       bad + "station_call: IZ2\\x09XYZ: atteso un nominativo"},
      {"station_call a number in the list",
       R"({"api_key":"k","station_call":["IZ2XYZ",7]})",
       {},
       bad + "station_call: elemento 2: atteso una stringa, trovato un numero"},
      {"forward_to with a blank",
       R"({"api_key":"k","forward_to":["127.0.0.1 :2238"]})",
       {},
       bad + "forward_to: 127.0.0.1 :2238: atteso host:porta"},
      {"two byte order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF{\"api_key\":\"k\"}",
       {},
       bad + "errore di sintassi alla riga 1, colonna 1"},
  };
  // One path serves all the cases; each write replaces the content of the one before.
  TempDir dir;
  const std::string path = dir.file("config.json");
  for (const auto& c : cases) {
    // The cases share the same assertions, so without the trace a failure would not tell which row
    // it belongs to.
    SCOPED_TRACE(c.name);
    writeBytes(path, c.file);
    auto got = loadOrCreateConfig(path);
    if (c.want) {
      // ASSERT and not EXPECT: the next line reads the Config, which is there only on success. A
      // failure here ends the test and the remaining rows do not run.
      ASSERT_TRUE(got) << got.error().message();
      expectSame(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      std::string want = c.error;
      // The folder is known only at run time, so the path is put in here. Only the texts made from
      // noKey hold a "%s"; the others pass through unchanged.
      if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
      EXPECT_EQ(got.error().message(), want);
    }
    // The file is read, never written.
    EXPECT_EQ(readFile(path), c.file);
  }
}

// A fault in the content names the file read, by its name without the
// folder, so that the station with the fault is the one named.
TEST(ConfigTest, FaultsNameTheFile) {
  TempDir dir;
  // The faults come from different stages (a value of the wrong kind, an empty list, a broken
  // text), and each must carry the file's own name. The last row has a tab in the name itself,
  // legal in a POSIX file name, which must come out as the four characters \x09.
  const struct {
    std::string name, file, error;
  } cases[] = {
      {"k1abc.json", R"({"api_key":"k","udp_port":"x"})",
       "k1abc.json non valido: udp_port: atteso un numero intero, trovato una stringa"},
      {"k1abc.json", R"({"api_key":"k","station_call":[]})",
       "k1abc.json non valido: station_call: vuoto"},
      {"config.json", "{", "config.json non valido: fine inattesa del testo JSON"},
      {"a\tb.json", "{", "a\\x09b.json non valido: fine inattesa del testo JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two rows share a name, so the second overwrites the file of the first.
    const std::string path = dir.file(c.name);
    writeBytes(path, c.file);
    auto got = loadOrCreateConfig(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  const std::string big = dir.file("k1abc.json");
  writeBytes(big, "{");
  // One byte over the limit of 1048576. The file grows with zero bytes after the brace, which
  // would be a fault of their own if parsed; getting the size message shows that the size is
  // checked first.
  std::filesystem::resize_file(big, 1048577);
  auto got = loadOrCreateConfig(big);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "k1abc.json non valido: file troppo grande (1048577 byte, al massimo 1048576)");
}

// Two calls on the same path: the first finds no file and writes the template, the second reads
// that template back and refuses its placeholder key.
TEST(ConfigTest, FirstRunCreatesTemplate) {
  // TRAMELLO_DEFAULT_SERVER_URL is joined to its neighbours by the compiler, so it must be defined
  // as a string literal. The text is written out in full, so the order of the keys, the indent and
  // the missing final line feed are all fixed by it.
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
  // Put back before the first assertion: a failing ASSERT returns from the test, and the umask
  // belongs to the whole process, so later tests would create files with a mask of 0.
  umask(old);
  // Creating the template counts as an error for the caller, as there is no usable key yet.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "creato config.json di esempio in:\n  " + path +
                "\n\nCompila api_key (dalla Dashboard del sito) e riavvia.\n"
                "Suggerimento: scarica il client gia' configurato dalla Dashboard");
  EXPECT_EQ(readFile(path), want);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission, setuid, setgid and sticky
  // bits. With the umask at 0 the mode seen is the mode asked for, so a creation with 0644 could
  // not pass as 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The untouched template is refused as a key not filled in.
  got = loadOrCreateConfig(path);
  // Still an error, but with another text: the file now exists, so the call must take the reading
  // path and not create again.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "imposta api_key in " + path + " (la trovi nella Dashboard del sito)");
}

TEST(ConfigTest, OnlyAMissingFileGetsTheTemplate) {
  TempDir dir;
  // A directory and a FIFO (which must not block the read) exist and cannot
  // be read; a dangling link (which must not be followed) names no file,
  // and the template is not written through it.
  const std::string asDir = dir.file("dir.json");
  const std::string fifo = dir.file("fifo.json");
  const std::string link = dir.file("link.json");
  const std::string target = dir.file("target.json");
  // The parent folders do not exist either. Reading fails with ENOENT, so creation is tried and
  // fails for the same reason; the loader is not expected to make folders.
  const std::string missing = dir.file("no/such/config.json");
  ASSERT_EQ(mkdir(asDir.c_str(), 0755), 0);
  // Nothing ever opens the other end for writing, so a plain blocking open for reading would hang
  // the test here instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The target is never made, so following the link gives ENOENT, as a missing file does.
  // Exclusive creation then fails with EEXIST, because it counts the link itself as an existing
  // name.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // "leggere" marks the paths where something exists and creation must not be tried, "creare"
  // those where reading reported no file. The English endings are the system's own error texts.
  const struct {
    std::string path, error;
  } cases[] = {
      {asDir, "impossibile leggere " + asDir + ": Is a directory"},
      {fifo, "impossibile leggere " + fifo + ": non e' un file regolare"},
      {link, "impossibile creare " + link + ": File exists"},
      {missing, "impossibile creare " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = loadOrCreateConfig(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The errors alone do not prove that nothing was written. An empty folder and a target that
  // still does not exist show that no template went into the one or through the link to the other.
  EXPECT_TRUE(std::filesystem::is_directory(asDir));
  EXPECT_TRUE(std::filesystem::is_empty(asDir));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Tests both sides of the limit: exactly 1048576 bytes is read, one more is refused.
TEST(ConfigTest, LargeFileIsRefusedUnread) {
  TempDir dir;
  const std::string path = dir.file("config.json");
  const std::string tooLarge =
      "config.json non valido: file troppo grande (%lld byte, al massimo 1048576)";
  // The largest file taken: the key and blanks up to the limit.
  std::string text = R"({"api_key":"k"})";
  // The object takes 15 bytes, so 1048561 blanks follow it. White space after the object is
  // allowed, which keeps the content valid at any length.
  text.resize(1048576, ' ');
  writeBytes(path, text);
  auto got = loadOrCreateConfig(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->APIKey, "k");

  // The second size is 4294967296, whose low 32 bits are all zero: a size cut to 32 bits would
  // look like 0 and slip under the limit. The LL is needed, as a shift by 32 is undefined on a
  // 32-bit int.
  for (long long size : {1048577LL, 1LL << 32}) {
    SCOPED_TRACE(size);
    // Truncates the file again, so each round grows from one byte and not from the size before.
    writeBytes(path, "{");
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));  // sparse
    got = loadOrCreateConfig(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), format(tooLarge.c_str(), size));
  }
}

// Calls parseConfig directly, which does not check the key. That is why the last row, with no
// api_key but a misspelt one, still succeeds and can show its warning.
TEST(ConfigTest, UnknownKeysAreNamed) {
  const std::string unknown = "ATTENZIONE: chiave sconosciuta nella configurazione: ";
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> warnings;
  } cases[] = {
      {"known keys in any case", R"({"API_KEY":"k","Udp_Port":1,"report_all":null})", {}},
      {"nested keys are not settings", R"({"api_key":"k","x":{"udp_prot":1}})", {unknown + "x"}},
      {"near misses",
       R"({"api_key":"k","udp_prot":1,"api-key":"segreto","UDP-BIND":"","serverurl":"",)"
       R"("insecure":true,"report_al":false})",
       {unknown + "udp_prot (forse udp_port?)", unknown + "api-key (forse api_key?)",
        unknown + "UDP-BIND (forse udp_bind?)", unknown + "serverurl (forse server_url?)",
        unknown + "insecure", unknown + "report_al (forse report_all?)"}},
      {"each distinct key once, in file order",
       R"({"b":1,"a":2,"b":3,"B":4,"api_key":"k"})",
       {unknown + "b", unknown + "a", unknown + "B"}},
      {"control bytes escaped, names cut at 64 bytes",
       R"({"api_key":"k","a\u0000b\tc\n":1,")" + std::string(100, 'z') + R"(":1})",
       {unknown + "a\\x00b\\x09c\\x0a", unknown + std::string(64, 'z')}},
      {"also when the key is then refused",
       R"({"api_kye":"INCOLLA-QUI-LA-TUA-API-KEY"})",
       {unknown + "api_kye (forse api_key?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    auto got = parseConfig(c.file, &warnings);
    ASSERT_TRUE(got) << got.error().message();
    // Comparing whole lists also checks the order and that no further warning was added.
    EXPECT_EQ(warnings, c.warnings);
  }
  // A file that is not valid names no key.
  std::vector<std::string> warnings;
  // The text breaks off after a comma. udp_prot has been seen by then, but warnings are given only
  // on success, so the list must stay empty.
  EXPECT_FALSE(parseConfig(R"({"udp_prot":1,)", &warnings));
  EXPECT_TRUE(warnings.empty());
}

// Every setting, fed a value of each kind it does not take: the error names
// the key, what it takes and what it found; a near miss of its name gets
// the hint. A new setting must get a row here.
TEST(ConfigTest, EachSettingChecksItsKind) {
  // `kind` must be the wording of the error to the letter, since the checks below also derive from
  // it which values a setting takes. `good` is raw JSON pasted into the text, so strings bring
  // their own quotes.
  const struct {
    const char* key;
    const char* kind;  // as the error says it
    const char* good;  // a value it takes
    const char* typo;  // a near miss of the name
  } settings[] = {
      {"server_url", "una stringa", R"("https://x")", "server_ur"},
      {"api_key", "una stringa", R"("k")", "apikey"},
      {"udp_port", "un numero intero", "2237", "udp_prt"},
      {"udp_bind", "una stringa", R"("0.0.0.0")", "udp-bind"},
      {"insecure_tls", "true o false", "true", "insecure_tsl"},
      {"report_all", "true o false", "false", "reportall"},
      {"retry_failed", "true o false", "true", "retry_faild"},
      {"forward_to", "un array di stringhe", R"(["127.0.0.1:9"])", "forward-to"},
      {"station_call", "una stringa o un array di stringhe", R"("IZ2XYZ")", "station-cal"},
  };
  // One value for each JSON kind except null, which ReadsFileBytes shows to be accepted and not a
  // fault of kind.
  const struct {
    const char* value;
    const char* found;
  } values[] = {
      {R"("x")", "una stringa"}, {"7", "un numero"},   {"true", "un booleano"},
      {"[1]", "un array"},       {"{}", "un oggetto"},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.key);
    // In the api_key row the text holds that key twice, which is allowed: the later one counts.
    auto good = parseConfig(format(R"({"api_key":"k","%s":%s})", s.key, s.good));
    EXPECT_TRUE(good) << good.error().message();
    for (const auto& v : values) {
      auto got = parseConfig(format(R"({"api_key":"k","%s":%s})", s.key, v.value));
      const std::string_view kind = s.kind;
      // True for forward_to and also for station_call, whose wording ends the same way after "una
      // stringa o".
      const bool list = kind.ends_with("un array di stringhe");
      // The value [1] is of the right kind for a list, so the fault moves to its content: the
      // first element, counted from 1, is a number. `found` is a char pointer, and the std::string
      // makes the comparison go by text and not by address.
      if (list && v.found == std::string("un array")) {
        // An array of the wrong elements: the element is named.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(),
                  format("config.json non valido: %s: elemento 1: atteso una stringa, trovato un "
                         "numero",
                         s.key));
        continue;
      }
      // The order of the tests matters. station_call is a list too, but its wording starts with
      // "una stringa", so "x" counts as taken before the list test can say no. forward_to starts
      // with "un array" and takes none of the values left, as its array case was dealt with above.
      // What remains after the integer are the flags, which take only true.
      bool takes = kind.starts_with("una stringa") ? v.found == std::string("una stringa")
                   : list                          ? false
                   : kind == "un numero intero"    ? v.found == std::string("un numero")
                                                   : v.found == std::string("un booleano");
      if (takes) {
        EXPECT_TRUE(got) << v.value;
        continue;
      }
      ASSERT_FALSE(got) << v.value;
      EXPECT_EQ(got.error().message(), format("config.json non valido: %s: atteso %s, trovato %s",
                                              s.key, s.kind, v.found));
    }
    std::vector<std::string> warnings;
    // null suits any key, so the misspelt name is all there is to report. For example station-cal
    // is read as station_cal, one letter short of station_call, and gets the hint.
    ASSERT_TRUE(parseConfig(format(R"({"api_key":"k","%s":null})", s.typo), &warnings));
    EXPECT_EQ(warnings, std::vector<std::string>{format(
                            "ATTENZIONE: chiave sconosciuta nella configurazione: %s (forse %s?)",
                            s.typo, s.key)});
  }
}

}  // namespace
