/*
 * Checks the outbox's text formats and its directory operations. The OutboxFileTest cases work on
 * strings alone: entries, times, the running time and the outbox's path are converted and compared
 * with fixed results, mostly from tables that pair an input with the expected value or error text.
 * The OutboxDirTest cases work on real files below a fresh directory in /tmp, where they set up
 * links, modes and name clashes. Several of those build on what earlier steps left behind, so the
 * order of their steps matters.
 */
#include "contacts/outbox_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(OutboxFileTest, EntryKeepsTheBodyByteForByte) {
  // Bodies as the JSON writer makes them: escapes, DEL, non-ASCII, U+2028
  // escaped and a literal backslash-u that must stay text.
  const std::string bodies[] = {
      R"({"call":"K1ABC","comment":""})",
      R"({"call":"I2ABC","comment":"73 \u003cGL\u003e è \u2028 \\u0041 \"q\" )"
      "\x7f"
      R"(\n\t"})",
  };
  // Every optional value but the refused reason differs from its default, so a key lost on the way
  // shows up. The second body names I2ABC while Call says K1ABC, so it also shows that the entry's
  // own key wins.
  for (const std::string& body : bodies) {
    OutboxEntry e;
    e.Body = body;
    e.LoggedAt = EntryTime(1771156200123ms);
    e.Tries = 3;
    e.Call = "K1ABC";
    // The line break has to be escaped in the file and restored on reading.
    e.LastFailure = "HTTP 503: giu\n";
    e.RefusedOnce = true;
    e.KeptAtRunMs = 604800000;
    auto back = parseOutboxEntry(outboxEntryText(e));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Body, body);
    EXPECT_EQ(back->Call, "K1ABC");
    EXPECT_EQ(back->LoggedAt, e.LoggedAt);
    EXPECT_EQ(back->Tries, 3);
    EXPECT_EQ(back->LastFailure, e.LastFailure);
    EXPECT_TRUE(back->RefusedOnce);
    EXPECT_EQ(back->KeptAtRunMs, 604800000);
  }
  OutboxEntry e;
  e.Body = R"({"call":"K1ABC"})";
  e.Call = "K1ABC";
  e.LoggedAt = EntryTime(1771156200123ms);
  // Pins the exact bytes: key order, indentation, the final line break, and no trace of the two
  // optional keys while they are unset.
  EXPECT_EQ(outboxEntryText(e),
            "{\n  \"version\": 1,\n  \"logged_at\": \"2026-02-15T11:50:00.123Z\",\n"
            "  \"call\": \"K1ABC\",\n  \"tries\": 0,\n  \"last_failure\": \"\",\n  "
            "\"refused_once\": false,\n"
            "  \"body\": \"{\\\"call\\\":\\\"K1ABC\\\"}\"\n}\n");
  // An older reader ignores the new key; this one reads its absence as none.
  e.KeptAtRunMs = 42;
  // Only the end is compared: the new key follows "body", which now needs a comma.
  EXPECT_TRUE(outboxEntryText(e).ends_with(
      "  \"body\": \"{\\\"call\\\":\\\"K1ABC\\\"}\",\n  \"kept_at_run_ms\": 42\n}\n"));
  e.KeptAtRunMs.reset();
  // Absence must come back as nullopt and not as 0, which is a valid running time.
  EXPECT_EQ(parseOutboxEntry(outboxEntryText(e))->KeptAtRunMs, std::nullopt);
}

// The running-time file reads back what it wrote, and nothing else.
TEST(OutboxFileTest, RunTimeTextReadsBackAndRefusesTheRest) {
  // 0 is the lowest value parseRunTime accepts, so a fresh outbox's file must pass.
  EXPECT_EQ(parseRunTime(runTimeText(0)), 0);
  EXPECT_EQ(parseRunTime(runTimeText(604800123)), 604800123);
  // In turn: no JSON at all, no version, a version other than 1, a negative time, a time given as
  // a string, and an array in place of the object.
  for (const char* bad : {"", "{}", R"({"version":2,"run_ms":5})", R"({"version":1,"run_ms":-5})",
                          R"({"version":1,"run_ms":"5"})", "[5]"}) {
    EXPECT_EQ(parseRunTime(bad), std::nullopt) << bad;
  }
}

TEST(OutboxFileTest, WhatIsNotAnEntrySaysWhy) {
  // Holds the key along with its value, so that a case can splice it into an object as it stands.
  const std::string body = R"("body":"{\"call\":\"K1ABC\"}")";
  // Each refused text breaks one rule, so the message can be tied to it. 18446744073709551615 is
  // 2^64 - 1, an integer that does not fit an int64_t, and is reported as a number of the wrong
  // type. ".5Z" fails on length, since a fraction needs three digits. Nulls count as absent keys,
  // so the case with two of them is a valid entry.
  const struct {
    std::string text, error;  // error "" for an entry
  } cases[] = {
      {R"({"logged_at":"2023-02-24T12:00:00Z",)" + body + "}", ""},
      {R"({"logged_at":"2023-02-24T12:00:00.5Z",)" + body + "}", "logged_at non valido"},
      {R"({"logged_at":"ieri",)" + body + "}", "logged_at non valido"},
      {"{" + body + "}", "logged_at mancante"},
      {R"({"logged_at":"2023-02-24T12:00:00Z"})", "body mancante"},
      {R"({"logged_at":"2023-02-24T12:00:00Z","body":"[1]"})",
       "body non e' un contatto (un oggetto JSON con \"call\")"},
      {R"({"logged_at":"2023-02-24T12:00:00Z","body":"{\"call\":7}"})",
       "body non e' un contatto (un oggetto JSON con \"call\")"},
      {R"({"version":2,"logged_at":"2023-02-24T12:00:00Z",)" + body + "}",
       "versione 2 non gestita"},
      {R"({"tries":"1","logged_at":"2023-02-24T12:00:00Z",)" + body + "}",
       "tries: tipo errato (una stringa)"},
      {R"({"logged_at":"2023-02-24T12:00:00Z",)" + body + "} x", "JSON non valido"},
      {"[]", "non e' un oggetto JSON"},
      {"", "JSON non valido"},
      {R"({"logged_at":"2023-02-24T12:00:00Z","call":["K1ABC"],)" + body + "}",
       "call: tipo errato (un array)"},
      {R"({"logged_at":"2023-02-24T12:00:00Z","tries":18446744073709551615,)" + body + "}",
       "tries: tipo errato (un numero)"},
      {R"({"logged_at":"2023-02-24T12:00:00Z","refused_once":null,"call":null,)" + body + "}", ""},
      {R"({"logged_at":"2023-02-24T12:00:00Z","kept_at_run_ms":"5",)" + body + "}",
       "kept_at_run_ms: tipo errato (una stringa)"},
  };
  for (const auto& c : cases) {
    auto e = parseOutboxEntry(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(e) << c.text << ": " << e.error().message();
    } else {
      // A fatal assertion, because error() on the next line needs a failed result.
      ASSERT_FALSE(e) << c.text;
      EXPECT_EQ(e.error().message(), c.error) << c.text;
    }
  }
}

// Entries written before "call" had a key of its own take it from the body;
// a key of its own wins.
TEST(OutboxFileTest, TheCallComesFromItsKeyOrElseFromTheBody) {
  // Both texts below share this body, so the difference in Call can come only from the entry's own
  // key.
  const std::string body = R"("body":"{\"call\":\"K1ABC\"}")";
  auto old = parseOutboxEntry(R"({"version":1,"logged_at":"2023-02-24T12:00:00Z",)" + body + "}");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Call, "K1ABC");
  auto own =
      parseOutboxEntry(R"({"logged_at":"2023-02-24T12:00:00Z","call":"EA8/K1ABC",)" + body + "}");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->Call, "EA8/K1ABC");
}

// Whole seconds in 64 bits: years past 2262 neither wrap nor turn into
// another century, and what sscanf would let through (a sign, a blank) is
// refused.
TEST(OutboxFileTest, DatesReadInWholeMillisecondsWithoutOverflow) {
  using std::chrono::milliseconds;
  // The refused texts fail at different points. "-026-02-24T12:00:00Z" has the right 20 characters
  // and falls at the digit test, while "+2023-02-24T12:00:00Z" has 21 and falls at the length.
  // February 29 passes in 2024 and not in 2023. Second 60 is accepted and gives 1677240060000, the
  // value of 12:01:00.
  const struct {
    const char* text;
    std::optional<int64_t> ms;  // since 1970; nullopt for refused
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-02-15T11:50:00.123Z", 1771156200123},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2999-12-31T23:59:59.999Z", 32503680000000 - 1},
      {"9999-12-31T23:59:59Z", 253402300799000},
      {"2023-02-24T12:00:60Z", 1677240060000},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"-026-02-24T12:00:00Z", std::nullopt},
      {"+2023-02-24T12:00:00Z", std::nullopt},
      {" 2023-02-24T12:00:00Z", std::nullopt},
      {"2023-02-24T12:00: 0Z", std::nullopt},
      {"2023-+2-24T12:00:00Z", std::nullopt},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2023-13-01T12:00:00Z", std::nullopt},
      {"2023-02-24T24:00:00Z", std::nullopt},
      {"2023-02-24T12:00:00.5Z", std::nullopt},
      {"2023-02-24T12:00:00.-12Z", std::nullopt},
      {"2023-02-24T12:00:00", std::nullopt},
      {"2023-02-24 12:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseEntryTime(c.text);
    if (!c.ms) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->time_since_epoch(), milliseconds(*c.ms)) << c.text;
    // Takes each accepted time through a written entry as well. The writer puts in milliseconds
    // even when the text had none, so "12:00:00Z" goes out as "12:00:00.000Z" and must still give
    // the same value.
    OutboxEntry e;
    e.Body = R"({"call":"K1ABC"})";
    e.LoggedAt = *t;
    auto back = parseOutboxEntry(outboxEntryText(e));
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(back->LoggedAt, *t) << c.text;
  }
}

TEST(OutboxFileTest, TheOutboxLiesBesideItsConfiguration) {
  // The less obvious rows: "dir.json/x" has its ".json" in the directory part, which is not cut;
  // ".json" alone keeps its name; "config.json.bak" is neither "config.json" nor a name ending in
  // ".json", so ".outbox" is simply appended.
  const struct {
    const char *config, *outbox;
  } cases[] = {
      {"/opt/tramello/config.json", "/opt/tramello/outbox"},
      {"config.json", "outbox"},
      {"./b.json", "./b.outbox"},
      {"/etc/radio/stazione.json", "/etc/radio/stazione.outbox"},
      {"/etc/radio/tramello.conf", "/etc/radio/tramello.conf.outbox"},
      {"dir.json/x", "dir.json/x.outbox"},
      {".json", ".json.outbox"},
      {"../a/config.json.bak", "../a/config.json.bak.outbox"},
  };
  for (const auto& c : cases) EXPECT_EQ(outboxDirFor(c.config), c.outbox) << c.config;
}

// A scratch directory for the file mechanics, removed at the end.
class OutboxDirTest : public testing::Test {
 protected:
  // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
  // root_ is set only once the directory exists.
  void SetUp() override {
    char tmpl[] = "/tmp/outbox-dir-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // remove_all deletes a symbolic link itself and does not descend into its target.
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
};

// Modes are set by chmod after mkdir, because the umask could strip the very write bits the test
// needs from the mode given to mkdir.
TEST_F(OutboxDirTest, OnlyARealDirectoryOfOneselfThatOthersCannotWriteIsOpened) {
  ASSERT_EQ(mkdir(at("altrove").c_str(), 0700), 0);
  ASSERT_EQ(symlink("altrove", at("link").c_str()), 0);
  ASSERT_EQ(mkdir(at("gruppo").c_str(), 0700), 0);
  ASSERT_EQ(chmod(at("gruppo").c_str(), 0770), 0);
  ASSERT_EQ(mkdir(at("altri").c_str(), 0700), 0);
  ASSERT_EQ(chmod(at("altri").c_str(), 0702), 0);
  std::ofstream(at("file")) << "x";
  // "link" and "file" are opened with `create` set to show that creation starts only when the name
  // is missing. Both stand where a directory is expected, yet only the link gets the Italian text;
  // the plain file keeps the system's. "gruppo" has mode 0770 and "altri" 0702, one for each write
  // bit that check refuses.
  const struct {
    const char* name;
    bool create;
    std::string error;  // "" when it opens
  } cases[] = {
      {"altrove", false, ""},
      {"nuova", true, ""},
      {"assente", false, "No such file or directory"},
      {"link", true, "e' un collegamento simbolico"},
      {"gruppo", false, "scrivibile dal gruppo o da altri"},
      {"altri", false, "scrivibile dal gruppo o da altri"},
      {"file", true, "Not a directory"},
  };
  for (const auto& c : cases) {
    auto d = OutboxDir::open(at(c.name), c.create);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << c.name << ": " << d.error().message();
      struct stat st;
      ASSERT_EQ(stat(at(c.name).c_str(), &st), 0);
      // Covers "altrove", made above with 0700, and "nuova", which open itself has just created.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().message(), c.error) << c.name;
    }
  }
  // The same below an open directory: rifiutati/ planted as a link.
  auto box = OutboxDir::open(at("altrove"), false);
  ASSERT_TRUE(box);
  // "nuova" exists since the loop above and can be opened by its own name, so the refusal below
  // can come only from the link.
  ASSERT_EQ(symlink(at("nuova").c_str(), at("altrove/rifiutati").c_str()), 0);
  auto refused = OutboxDir::open(*box, "rifiutati", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "e' un collegamento simbolico");
}

TEST_F(OutboxDirTest, EntriesAreAddedWithoutReplacingAndMovedWithoutFollowingLinks) {
  auto box = OutboxDir::open(at("outbox"), true);
  ASSERT_TRUE(box) << box.error().message();
  auto refused = OutboxDir::open(*box, "rifiutati", true);
  ASSERT_TRUE(refused) << refused.error().message();
  OutboxEntry e;
  e.Body = R"({"call":"EA8/K1ABC"})";
  e.Call = "EA8/K1ABC";
  e.LoggedAt = EntryTime(1771156200123ms);

  // Both calls start from the same time and call, hence the same name; the second finds it taken
  // and gets "-2".
  auto first = box->add(e), second = box->add(e);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "20260215T115000.123Z-EA8_K1ABC.json");
  EXPECT_EQ(*second, "20260215T115000.123Z-EA8_K1ABC-2.json");
  // An entry planted as a link to a valid entry is not read through it.
  ASSERT_EQ(symlink(at("outbox/" + *first).c_str(), at("outbox/collegato.json").c_str()), 0);
  auto list = box->list();
  ASSERT_TRUE(list);
  // rifiutati/ is missing from the list as a subdirectory, while the link appears although it
  // cannot be read. "-2.json" comes first because '-' sorts before '.'.
  EXPECT_EQ(*list,
            (std::vector<std::string>{"20260215T115000.123Z-EA8_K1ABC-2.json",
                                      "20260215T115000.123Z-EA8_K1ABC.json", "collegato.json"}));
  auto linked = box->read("collegato.json");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "non e' un file regolare");

  // The link itself moves, not what it names; a taken name gets "-2".
  auto moved = box->moveTo("collegato.json", *refused);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, "collegato.json");
  EXPECT_TRUE(std::filesystem::is_symlink(at("outbox/rifiutati/collegato.json")));
  // Frees the plain name in the outbox and occupies it in rifiutati/. The next add therefore gets
  // the plain name again, although "-2" is still there, and moving that file then meets the taken
  // name.
  ASSERT_TRUE(box->moveTo(*first, *refused));
  ASSERT_TRUE(box->add(e));
  auto again = box->moveTo(*first, *refused);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "20260215T115000.123Z-EA8_K1ABC-2.json");

  // The last file left in the outbox: the other two entries and the link are in rifiutati/ by now.
  ASSERT_TRUE(box->remove(*second));
  list = box->list();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<std::string>{});
  auto gone = box->read(*second);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "No such file or directory");
  // The errno must survive in the error, so that a caller can tell a vanished entry without
  // comparing texts.
  EXPECT_EQ(gone.error().errnoValue(), ENOENT);
}

// One holder per outbox: a second open of it, as by another process, finds
// it taken until the first is closed.
TEST_F(OutboxDirTest, TheLockIsHeldByOneOpenDirectoryAtATime) {
  // The optional lets the test destroy the directory object at a chosen moment.
  auto first = std::optional(OutboxDir::open(at("outbox"), true));
  ASSERT_TRUE(*first);
  // A separate open gives a separate open description, and flock sets those against each other
  // even within one process.
  auto second = OutboxDir::open(at("outbox"), false);
  ASSERT_TRUE(second);
  EXPECT_EQ((**first).lock().has_value() && *(**first).lock(), true);
  auto taken = second->lock();
  // A lock held elsewhere is a successful call with the value false, not an error, so the two are
  // checked apart.
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(*taken);
  // Destroys the OutboxDir, whose destructor closes the descriptor and with it frees the lock;
  // `second` can then take it without being opened again.
  first.reset();
  auto now = second->lock();
  ASSERT_TRUE(now);
  EXPECT_TRUE(*now);
}

}  // namespace
