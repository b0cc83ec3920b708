/*
 * Tests the catch-up from the pure parts up to whole followers working on real files. The first
 * tests need no disk: folder names, the choice made by logChange, the texts of the read point and
 * ledger, and the match between log and datagram. The CatchupFiles tests then run a LogFollower
 * over a log in a scratch folder, passing the time in by hand and collecting the calls handed
 * over. A restart is played by building a second follower or ledger on the same CatchupDir, so
 * what it knows comes from the files.
 */
#include "contacts/catchup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "uplink/service.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;

// The last row is the edge: ".json" has no name before its suffix, so it is treated like any other
// file name and keeps it whole.
TEST(Catchup, FolderIsNamedLikeTheOutbox) {
  const struct {
    const char *config, *want;
  } cases[] = {
      {"config.json", "catchup"},
      {"/etc/tramello/config.json", "/etc/tramello/catchup"},
      {"/etc/tramello/casa.json", "/etc/tramello/casa.catchup"},
      {"/srv/stazione.conf", "/srv/stazione.conf.catchup"},
      {".json", ".json.catchup"},
  };
  for (const auto& c : cases) EXPECT_EQ(catchupDirFor(c.config), c.want) << c.config;
}

TEST(Catchup, LogChange) {
  ReadPoint at100;
  at100.Device = 1;
  at100.Inode = 7;
  at100.Offset = 100;
  ReadPoint missing;
  missing.Missing = true;
  // Device 1, inode 7, 150 bytes, modified at 5; the other rows depart from this stat.
  const LogStat same{1, 7, 150, 5};
  // Three rows carry the finer rules. "Unchanged" has 150 bytes with only 120 read, yet nothing is
  // read again, since the stat is the same. "First tick since start" has no earlier stat, so it
  // reads on even from an untouched file. "Shorter than read" has 119 bytes, more than the point's
  // 100 but fewer than the 120 read, so the comparison must be with `readOffset`.
  const struct {
    const char* name;
    std::optional<ReadPoint> point;
    std::optional<LogStat> seen;
    int64_t readOffset;
    LogStat now;
    LogChange want;
  } cases[] = {
      {"no read point", std::nullopt, std::nullopt, 0, same, LogChange::kFirstSight},
      {"missing at first sight", missing, std::nullopt, 0, same, LogChange::kAppeared},
      {"unchanged", at100, same, 120, same, LogChange::kSame},
      {"first tick since start", at100, std::nullopt, 100, same, LogChange::kGrown},
      {"grown", at100, same, 120, {1, 7, 151, 6}, LogChange::kGrown},
      {"same size, written again", at100, same, 120, {1, 7, 150, 9}, LogChange::kGrown},
      {"another inode", at100, same, 120, {1, 8, 150, 5}, LogChange::kReplaced},
      {"another device", at100, same, 120, {2, 7, 150, 5}, LogChange::kReplaced},
      {"shorter than read", at100, same, 120, {1, 7, 119, 9}, LogChange::kReplaced},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logChange(c.point, c.seen, c.readOffset, c.now), c.want) << c.name;
  }
}

TEST(Catchup, FilesReadBackWhatWasWritten) {
  // The inode is the largest 64-bit value and the hash starts with a zero digit, so the trip fails
  // if a number passes through a signed type or the hash loses its padding.
  ReadPoint p{"/home/op/.local/share/WSJT-X - casa/wsjtx_log.adi",
              false,
              2049,
              UINT64_MAX,
              30123,
              0x0123456789abcdefull,
              "2023-02-24T12:00:00Z",
              "2023-02-23T00:00:00Z"};
  auto back = parseReadPoint(readPointText(p));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  EXPECT_FALSE(parseReadPoint("{\"version\":2}"));
  EXPECT_FALSE(parseReadPoint("[]"));

  LedgerLine l{EntryTime(1771156200123ms), {"K1ABC/P", "2023-02-24T12:00:00Z", 14074000, "FT4"}};
  EXPECT_EQ(ledgerLineText(l),
            "[1771156200123,\"K1ABC/P\",\"2023-02-24T12:00:00Z\",14074000,\"FT4\"]\n");
  // The line goes in with its newline, just as it stands in the file.
  auto line = parseLedgerLine(ledgerLineText(l));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->SettledAt, l.SettledAt);
  EXPECT_EQ(line->Key, l.Key);
  // A negative frequency, then a line cut off before its end.
  EXPECT_FALSE(parseLedgerLine("[1,\"K1ABC\",\"x\",-1,\"FT8\"]"));
  EXPECT_FALSE(parseLedgerLine("[1,\"K1ABC\""));
}

// For ASCII texts, a contact read from the log uploads the very body its
// QSO Logged datagram gives.
TEST(Catchup, LogAndDatagramGiveTheSameBody) {
  // The same contact in the log's terms: MFSK with submode FT4 for plain "FT4", megahertz for
  // hertz, and a grid of length 0 for an empty one. The comment holds "<QSO>", so its value must
  // be taken by its length of 14 and not up to the next "<".
  const std::string adif =
      "<call:6>IK2ABC <gridsquare:0> <mode:4>MFSK <submode:3>FT4 <rst_sent:3>+03 "
      "<rst_rcvd:3>-01 <qso_date:8>20230224 <time_on:6>121505 <qso_date_off:8>20230224 "
      "<time_off:6>121630 <band:3>20m <freq:9>14.080123 <station_callsign:6>IZ2XYZ "
      "<comment:14>tnx <QSO> & 73 <eor>\n";
  QSOLoggedFields f;
  f.DxCall = "IK2ABC";
  f.DxGrid = "";
  f.TxHz = 14080123;
  f.Mode = "FT4";
  f.RstSent = "+03";
  f.RstRcvd = "-01";
  f.Comments = "tnx <QSO> & 73";
  // 12:15:05 plus 400 ms. The log keeps whole seconds, so the bodies agree only if the datagram's
  // milliseconds are dropped.
  f.TimeOn = {julianDay(2023, 2, 24), (12 * 3600 + 15 * 60 + 5) * 1000 + 400, 1};
  f.TimeOff = {julianDay(2023, 2, 24), (12 * 3600 + 16 * 60 + 30) * 1000, 1};
  std::optional<QSO> fromDatagram = parseQSOLogged(qsoLoggedDatagram(f));
  ASSERT_TRUE(fromDatagram);
  AdifRead r = readAdif(adif);
  ASSERT_EQ(r.Records.size(), 1u);
  std::optional<AdifContact> fromLog = contactFromAdif(r.Records[0]);
  ASSERT_TRUE(fromLog);
  EXPECT_EQ(qsoJson(fromLog->Qso), qsoJson(*fromDatagram));
  // Equal keys let a contact settled from one road be recognised when it comes by the other;
  // otherwise it would be sent twice.
  EXPECT_EQ(contactKeyOf(fromLog->Qso), contactKeyOf(*fromDatagram));
}

// A scratch folder holding the configuration's place and a log.
class CatchupFiles : public testing::Test {
 protected:
  // Only names the log and does not create it, so a test can begin with the log missing.
  void SetUp() override {
    char tmpl[] = "/tmp/catchup-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    log_ = root_ + "/wsjtx_log.adi";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  // The folder's lock allows one open CatchupDir at a time. A test keeps it in a local declared
  // before its followers, which borrow it.
  CatchupDir openDir() {
    auto d = CatchupDir::open(at("catchup"));
    EXPECT_TRUE(d) << d.error().message();
    return std::move(*d);
  }

  // `time` must be six digits to fit the fixed length in its tag. The date never changes, so
  // `time` alone decides which record is later.
  static std::string record(const std::string& call, const std::string& time) {
    std::string out = "<call:" + std::to_string(call.size()) + ">" + call +
                      " <gridsquare:0> <mode:3>FT8 <rst_sent:3>-10 <rst_rcvd:3>-12 "
                      "<qso_date:8>20230224 <time_on:6>" +
                      time + " <freq:9>14.074000 <station_callsign:6>IZ2XYZ <eor>\n";
    return out;
  }
  // Truncating keeps the inode, so this plays a program rewriting its log in place, not one
  // putting a new file there. The stream is a temporary, closed by the end of the statement, so
  // the next tick sees all the bytes.
  void write(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(log_, std::ios::binary | mode) << text;
  }
  void append(const std::string& text) { write(text, std::ios::app); }

  // One tick; the calls handed over are added to handed_.
  std::vector<std::string> tick(LogFollower& f, MonoClock::time_point now, bool atStart = false) {
    // `known_` plays the ledger and the spool, matching by call alone; a test adds a call to it to
    // say that its datagram came.
    CatchupHooks hooks{
        [this](const QSO& q) { return known_.count(q.Call) > 0; },
        [this](const CaughtUp& c) { handed_.push_back(c.Contact.Qso.Call); },
    };
    return f.tick(now, atStart, hooks);
  }

  const std::string kHeader =
      "ADIF Export\n<adif_ver:5> 3.1.1\n<programid:6> WSJT-X\n<programversion:5> 2.6.1\n<eoh>\n";
  // An arbitrary start: the ticks are given offsets from it, so the 60-second wait needs no
  // sleeping.
  const MonoClock::time_point t0 = MonoClock::time_point(1000s);
  std::string root_, log_;
  std::set<std::string> known_;
  std::vector<std::string> handed_;
};

TEST_F(CatchupFiles, FolderIsOnlyOneselfsAndLocked) {
  {
    CatchupDir d = openDir();
    struct stat st;
    ASSERT_EQ(stat(at("catchup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The lock belongs to each opening of the folder, not to the process, so a second open
    // conflicts even here.
    auto again = CatchupDir::open(at("catchup"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), at("catchup") + ": in uso da un altro processo");
  }
  EXPECT_TRUE(CatchupDir::open(at("catchup")));  // the lock went with it
  // The link leads to a good folder, which shows that the link itself is what gets refused.
  ASSERT_EQ(symlink("catchup", at("link").c_str()), 0);
  auto link = CatchupDir::open(at("link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), at("link") + ": e' un collegamento simbolico");
  ASSERT_EQ(mkdir(at("open").c_str(), 0700), 0);
  // Set by chmod because the umask could strip the group's write bit from the mode given to mkdir.
  ASSERT_EQ(chmod(at("open").c_str(), 0770), 0);
  auto open = CatchupDir::open(at("open"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), at("open") + ": scrivibile dal gruppo o da altri");
}

// The contacts are settled 49 and 47 hours before the second opening, on either side of the 48
// kept. Their keys differ by a single second.
TEST_F(CatchupFiles, LedgerKeepsTwoDaysAcrossStarts) {
  CatchupDir d = openDir();
  const EntryTime now(1771156200000ms);
  const ContactKey a{"K1ABC", "2023-02-24T12:00:00Z", 14074000, "FT8"};
  const ContactKey b{"K1ABC", "2023-02-24T12:00:01Z", 14074000, "FT8"};
  {
    auto l = Ledger::open(d, now - 50h);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_TRUE((*l)->add(a, now - 49h));
    ASSERT_TRUE((*l)->add(b, now - 47h));
    EXPECT_TRUE((*l)->has(a));
    // One hertz away is another contact.
    EXPECT_FALSE((*l)->has({"K1ABC", "2023-02-24T12:00:00Z", 14074001, "FT8"}));
  }
  // The ledger ends with a newline, so this becomes a line of its own and spoils none before it.
  std::ofstream(at("catchup/ledger"), std::ios::app) << "not a line\n";
  auto l = Ledger::open(d, now);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_FALSE((*l)->has(a));  // settled 49 hours ago
  EXPECT_TRUE((*l)->has(b));
  auto text = d.read("ledger", 1 << 20);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, ledgerLineText({now - 47h, b}));  // written anew without the rest
}

TEST_F(CatchupFiles, FirstSightSendsNothingThenNewRecordsWaitForTheirDatagram) {
  write(kHeader + record("K1AAA", "100000") + record("K1BBB", "100100"));
  CatchupDir d = openDir();
  LogFollower f(d, log_);
  EXPECT_EQ(tick(f, t0, /*atStart=*/true),
            std::vector<std::string>{
                "Log " + log_ +
                ": 2 contatti gia' presenti, non inviati; da ora ogni nuovo contatto sara' "
                "inviato anche se Tramello non era in ascolto"});
  EXPECT_TRUE(handed_.empty());

  // Taken before the append: the end of the log at first sight, where the read point must stay
  // while the new records wait.
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(log_));
  append(record("K1CCC", "100200") + record("K1DDD", "100300"));
  known_.insert("K1DDD");  // its datagram came
  // Read at t0 + 1s, so due at t0 + 61s: the tick at 60 hands nothing over, the one at exactly 61
  // does.
  EXPECT_TRUE(tick(f, t0 + 1s).empty());
  EXPECT_EQ(f.point()->Offset, size);  // never past what waits
  EXPECT_TRUE(tick(f, t0 + 60s).empty());
  EXPECT_TRUE(handed_.empty());
  EXPECT_TRUE(tick(f, t0 + 61s).empty());
  EXPECT_EQ(handed_, std::vector<std::string>{"K1CCC"});
  // The read point passes K1DDD too: a contact already known counts as done and is dropped without
  // a line.
  EXPECT_EQ(f.point()->Offset, static_cast<int64_t>(std::filesystem::file_size(log_)));
  EXPECT_TRUE(tick(f, t0 + 200s).empty());
  EXPECT_EQ(handed_.size(), 1u);
}

TEST_F(CatchupFiles, RecordsWaitingOrAppendedWhileStoppedAreDueAtStart) {
  write(kHeader + record("K1AAA", "100000"));
  CatchupDir d = openDir();
  {
    LogFollower f(d, log_);
    tick(f, t0, true);
    append(record("K1BBB", "100100"));
    tick(f, t0 + 1s);  // read, not due yet: the stop comes first
  }
  // K1BBB is still unhanded, so the read point on disk lies before it and the new follower reads
  // it again with K1CCC. The half record stops after four of the eight digits of its date and must
  // be neither sent nor reported.
  append(record("K1CCC", "100200") + "<call:5>K1DDD <qso_date:8>2023");  // and a half record
  LogFollower f(d, log_);
  EXPECT_EQ(tick(f, t0 + 2s, true),
            std::vector<std::string>{"Log " + log_ + ": 2 contatti recuperati"});
  EXPECT_EQ(handed_, (std::vector<std::string>{"K1BBB", "K1CCC"}));
  // Completes the date to 20230224. The record is now whole, is read at t0 + 3s and so is due at
  // t0 + 63s.
  append("0224 <time_on:4>1003 <eor>\n");
  tick(f, t0 + 3s);
  EXPECT_TRUE(tick(f, t0 + 63s).empty());
  EXPECT_EQ(handed_, (std::vector<std::string>{"K1BBB", "K1CCC", "K1DDD"}));
}

TEST_F(CatchupFiles, RewrittenOrReplacedLogSendsOnlyLaterRecords) {
  const std::string records = record("K1AAA", "100000") + record("K1BBB", "100100");
  const std::string old = kHeader + records;
  // The same records in another program's layout.
  const std::string other = "Esportato\n<EOH>\n" + records;
  const std::string rewritten = "Log " + log_ +
                                ": riscritto o sostituito; saranno inviati solo i contatti "
                                "piu' recenti dell'ultimo letto";
  const struct {
    const char* name;
    std::function<void()> change;
    bool restart;
    bool told;  // the line says it was rewritten
  } cases[] = {
      {"rewritten with its records in another layout",
       [&] { write(other + record("K1NEW", "110000")); }, false, true},
      {"replaced by a new file",
       [&] {
         // The bytes up to the read point are the same as before, so only the new inode gives the
         // replacement away.
         std::ofstream(at("new"), std::ios::binary) << old + record("K1NEW", "110000");
         std::filesystem::rename(at("new"), log_);
       },
       false, true},
      {"changed before the read point",
       [&] {
         // K1AAX is as long as K1AAA and the file has grown as usual, so only the hash of the
         // bytes before the read point shows the change.
         write(kHeader + record("K1AAX", "100000") + record("K1BBB", "100100") +
               record("K1NEW", "110000"));
       },
       false, true},
      {"rewritten while stopped", [&] { write(other + record("K1NEW", "110000")); }, true, true},
      // Nothing tells this one from a log that grew, and nothing old is
      // read again.
      {"rewritten the same, plus one", [&] { write(old + record("K1NEW", "110000")); }, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a first sight of its own; a read point left by the case before would change
    // what the first tick does.
    std::filesystem::remove_all(at("catchup"));
    handed_.clear();
    write(old);
    CatchupDir d = openDir();
    auto f = std::make_unique<LogFollower>(d, log_);
    tick(*f, t0, true);
    c.change();
    if (c.restart) f = std::make_unique<LogFollower>(d, log_);
    std::vector<std::string> lines = tick(*f, t0 + 1s, c.restart);
    EXPECT_EQ(!lines.empty() && lines.front() == rewritten, c.told);
    // Past the 61 seconds at which a record read while running falls due. After a restart K1NEW
    // was already handed over by the tick before, and must not come twice.
    tick(*f, t0 + 70s);
    EXPECT_EQ(handed_, std::vector<std::string>{"K1NEW"});
  }
}

TEST_F(CatchupFiles, EmptiedThenFilledWithItsOldRecordsSendsNothing) {
  const std::string old = kHeader + record("K1AAA", "100000") + record("K1BBB", "100100");
  write(old);
  CatchupDir d = openDir();
  LogFollower f(d, log_);
  tick(f, t0, true);
  // The shorter log is anchored at offset 0 with 10:01:00, the time of K1BBB, as its floor. When
  // the old records return they look like growth from 0, and only the floor holds them back.
  write("");
  tick(f, t0 + 1s);
  write(old);
  EXPECT_TRUE(tick(f, t0 + 2s).empty());
  append(record("K1NEW", "110000"));
  // Reads K1NEW but leaves it waiting until t0 + 63s, so the next follower has to find it from the
  // read point on disk.
  tick(f, t0 + 3s);
  // A restart keeps the floor.
  LogFollower again(d, log_);
  tick(again, t0 + 100s, true);
  EXPECT_EQ(handed_, std::vector<std::string>{"K1NEW"});
}

TEST_F(CatchupFiles, MissingAtFirstSightIsEmpty) {
  CatchupDir d = openDir();
  {
    LogFollower f(d, log_);
    EXPECT_EQ(tick(f, t0, true),
              std::vector<std::string>{"Log " + log_ +
                                       ": non ancora presente; ogni contatto che vi sara' "
                                       "scritto sara' inviato"});
    EXPECT_TRUE(tick(f, t0 + 1s).empty());
  }
  // The log appears while no follower runs. Had its absence not been saved, the new follower would
  // take this for a first sight, anchor at the end and never send K1AAA.
  write(kHeader + record("K1AAA", "100000"));
  LogFollower f(d, log_);
  EXPECT_EQ(tick(f, t0 + 2s, true),
            std::vector<std::string>{"Log " + log_ + ": 1 contatto recuperato"});
  EXPECT_EQ(handed_, std::vector<std::string>{"K1AAA"});
}

TEST_F(CatchupFiles, UnreadableOncePerEpisodeAndSkippedRecordsSaySo) {
  write(kHeader);
  CatchupDir d = openDir();
  LogFollower f(d, log_);
  tick(f, t0, true);
  ASSERT_EQ(rename(log_.c_str(), at("away").c_str()), 0);
  // A FIFO has no writer here, so a tick that simply opened it for reading would hang.
  ASSERT_EQ(mkfifo(log_.c_str(), 0600), 0);
  const std::vector<std::string> warning{"ATTENZIONE: log " + log_ +
                                         " illeggibile: non e' un file regolare"};
  EXPECT_EQ(tick(f, t0 + 1s), warning);
  EXPECT_TRUE(tick(f, t0 + 2s).empty());
  ASSERT_EQ(unlink(log_.c_str()), 0);
  // The very same file comes back, inode included, so the log counts as grown and not as replaced.
  ASSERT_EQ(rename(at("away").c_str(), log_.c_str()), 0);
  const int64_t bad = static_cast<int64_t>(kHeader.size());
  // There is no 31 February, so the date cannot be read. The record starts right where the header
  // ended, which is the position expected in the line.
  append("<call:5>K1AAA <qso_date:8>20230231 <time_on:4>1000 <eor>\n");
  EXPECT_EQ(tick(f, t0 + 3s), (std::vector<std::string>{
                                  "Log " + log_ + ": record alla posizione " + std::to_string(bad) +
                                      " senza CALL o con data illeggibile, saltato",
                                  "[stato] Log " + log_ + " di nuovo leggibile"}));
}

TEST_F(CatchupFiles, GrowthBeyondTheLimitIsAnchored) {
  write(kHeader);
  CatchupDir d = openDir();
  LogFollower f(d, log_);
  tick(f, t0, true);
  std::string many;
  while (many.size() <= static_cast<size_t>(kMaxCatchupGrowth)) many += record("K1AAA", "100000");
  append(many);
  // All the records have the same length, so the division is exact.
  const int n = static_cast<int>(many.size() / record("K1AAA", "100000").size());
  auto lines = tick(f, t0 + 1s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], format("Log %s: cresciuto di %zu byte dall'ultima lettura, oltre il limite "
                             "di 16 MiB: ripreso dalla fine, %d contatti non inviati",
                             log_.c_str(), many.size(), n));
  append(record("K1NEW", "110000"));
  // K1NEW is read here and due at t0 + 62s: after the jump to the end the log is followed as
  // before, and none of the skipped records comes back.
  tick(f, t0 + 2s);
  tick(f, t0 + 70s);
  EXPECT_EQ(handed_, std::vector<std::string>{"K1NEW"});
}

}  // namespace
