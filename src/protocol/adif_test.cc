/*
 * Checks the path from ADIF text to records and from records to contacts, on strings built in the
 * tests. Text goes through readAdif; the layout and restart tests then flatten the records with
 * dump, so that one string comparison covers names, values, order and record count. The restart
 * test also feeds the Consumed of a first read into a second one. The contact test writes a
 * record's text, reads it back and hands the record to contactFromAdif, while frequencies and
 * dates go straight to their own parsers.
 */
#include "protocol/adif.h"

#include <gtest/gtest.h>

namespace {

// A log as the radio program writes it: its header, one record a line,
// lower-case tags, an empty grid as <gridsquare:0>.
const std::string kLog =
    "ADIF Export\n"
    "<adif_ver:5> 3.1.1\n"
    "<created_timestamp:15> 20230224 120500\n"
    "<programid:6> WSJT-X\n"
    "<programversion:5> 2.6.1\n"
    "<eoh>\n"
    "<call:5>K1ABC <gridsquare:4>FN42 <mode:3>FT8 <rst_sent:3>-12 <rst_rcvd:3>-08 "
    "<qso_date:8>20230224 <time_on:6>120000 <qso_date_off:8>20230224 <time_off:6>120100 "
    "<band:3>20m <freq:9>14.074123 <station_callsign:6>IZ2XYZ <my_gridsquare:4>JN45 "
    "<eor>\n"
    "<call:6>IK2ABC <gridsquare:0> <mode:4>MFSK <submode:3>FT4 <rst_sent:3>+03 "
    "<rst_rcvd:3>-01 <qso_date:8>20230224 <time_on:4>1215 <qso_date_off:8>20230224 "
    "<time_off:6>121630 <band:3>20m <freq:9>14.080000 <station_callsign:6>IZ2XYZ "
    "<comment:11>ciao <a> b  <eor>\n";

// The fields of every record, as NAME=VALUE, one record a line.
std::string dump(const std::vector<AdifRecord>& records) {
  std::string out;
  for (const AdifRecord& r : records) {
    for (const AdifField& f : r.Fields) out += f.Name + "=" + f.Value + ";";
    // Added even for a record without fields, so an empty record that was returned would show as a
    // bare line. The "empty record" case relies on this: its two leading <eor> tags must leave no
    // trace.
    out += "\n";
  }
  return out;
}

TEST(Adif, ReadsTheRadioProgramsLog) {
  // A base other than 0 tells file offsets from text offsets: Offset must include the 1000, while
  // Consumed counts from the start of the text and must not.
  AdifRead got = readAdif(kLog, 1000);
  ASSERT_EQ(got.Records.size(), 2u);
  // The text ends in a line end after the last <eor>, so that byte has to count as taken too.
  EXPECT_EQ(got.Consumed, kLog.size());
  const AdifRecord& first = got.Records[0];
  EXPECT_EQ(first.Offset, 1000 + static_cast<int64_t>(kLog.find("<call:5>")));
  EXPECT_EQ(*first.find("CALL"), "K1ABC");
  EXPECT_EQ(*first.find("FREQ"), "14.074123");
  EXPECT_EQ(first.find("PROGRAMID"), nullptr);  // the header's
  const AdifRecord& second = got.Records[1];
  EXPECT_EQ(second.Offset, 1000 + static_cast<int64_t>(kLog.find("<call:6>")));
  // A field of length 0 is present with an empty value; find gives nullptr only for a field that
  // is not there.
  EXPECT_EQ(*second.find("GRIDSQUARE"), "");
  // The 11 characters end with the first of the two blanks after "b"; the second lies between
  // fields and is dropped.
  EXPECT_EQ(*second.find("COMMENT"), "ciao <a> b ");
}

// The lengths in the table decide what is data. In "data holding < and tags" the 13 characters are
// "<eor>", a blank and "<call:1", so the <eor> inside them ends nothing. In "UTF-8 counted in
// bytes" the text has 5 characters in 6 bytes, and a sixth character would be the '<' of <eor>, so
// the value stops at 5. In "bytes not UTF-8", \xc3 has no continuation byte after it, so each of
// the three bytes is a character of its own.
TEST(Adif, Layouts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"old one-line header", "WSJT-X ADIF Export<eoh><call:3>K1A<eor>", "CALL=K1A;\n"},
      {"no header", "<CALL:3>K1A<EOR>\n<call:3>K1B<eor>", "CALL=K1A;\nCALL=K1B;\n"},
      {"header fields, any case", "<ADIF_VER:5>3.1.1<EoH>\n<Call:3>K1A<eOr>", "CALL=K1A;\n"},
      {"type and unknown fields", "<call:3:s>K1A <app_x_y:2>zz <eor>", "CALL=K1A;APP_X_Y=zz;\n"},
      {"data holding < and tags", "<comment:13><eor> <call:1<call:1>A<eor>",
       "COMMENT=<eor> <call:1;CALL=A;\n"},
      {"blanks and line ends kept", "<comment:4> a\n <eor>", "COMMENT= a\n ;\n"},
      {"stray < and bad tags", "x < y <:3>abc <call:>K <call:3x>K <call:3>K1A<eor>", "CALL=K1A;\n"},
      {"tag without length ignored", "<call:3>K1A<foo><eor>", "CALL=K1A;\n"},
      {"empty record", "<eor><eor><call:1>A<eor>", "CALL=A;\n"},
      {"Latin-1 counted in characters", "<comment:5>caff\xe8<eor>", "COMMENT=caff\xc3\xa8;\n"},
      {"UTF-8 counted in characters", "<comment:6>caff\xc3\xa8!<eor>", "COMMENT=caff\xc3\xa8!;\n"},
      {"four-byte character", "<comment:2>\xf0\x9f\x93\xbbx<eor>", "COMMENT=\xf0\x9f\x93\xbbx;\n"},
      {"UTF-8 counted in bytes stops at the tag", "<comment:6>caff\xc3\xa8<eor>",
       "COMMENT=caff\xc3\xa8;\n"},
      {"bytes not UTF-8 as Latin-1", "<comment:3>\xc3\x28\xff<eor>",
       "COMMENT=\xc3\x83(\xc3\xbf;\n"},
      {"empty value", "<call:1>A<gridsquare:0><eor>", "CALL=A;GRIDSQUARE=;\n"},
  };
  for (const Case& c : cases) {
    AdifRead got = readAdif(c.text);
    EXPECT_EQ(dump(got.Records), c.want) << c.name;
  }
}

// A read that stops anywhere, followed by a read from where the first
// stopped, gives every record once: a half-written record waits.
TEST(Adif, EveryCutReadsOnFromWhereItStopped) {
  // The added record counts its comment in characters, 5 for 6 bytes, so one of the cuts falls in
  // the middle of a UTF-8 sequence.
  const std::string text = kLog + "<call:4>W1AW<comment:5>caff\xc3\xa8<eor>";
  const std::string want = dump(readAdif(text).Records);
  // Runs from the empty text to the whole one, both included, so cuts also fall inside the header,
  // inside tags and between records.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    AdifRead head = readAdif(std::string_view(text).substr(0, cut));
    // Stops the test here because a Consumed past the end of the text would make the substr below
    // throw.
    ASSERT_LE(head.Consumed, cut);
    AdifRead tail =
        readAdif(std::string_view(text).substr(head.Consumed), static_cast<int64_t>(head.Consumed));
    EXPECT_EQ(dump(head.Records) + dump(tail.Records), want) << "cut at " << cut;
    // The last record ends with the very last byte of the text, so only the cut at text.size()
    // leaves the tail without records.
    if (!tail.Records.empty()) {
      // The tail was read with head.Consumed as its base, so its offsets must be positions in the
      // whole text, not in the tail.
      EXPECT_EQ(tail.Records.back().Offset, static_cast<int64_t>(text.rfind("<call:4>")));
    }
  }
}

// Cut means not rounded: 7.0741239 gives 7074123, not 7074124. One side of the point may be empty,
// as in "14." and ".5", but not both. The thirteen nines would be 9999999999999000000 Hz, which
// still fits in a uint64_t, so the parser's limit is lower than that of the type.
TEST(Adif, FreqHz) {
  struct Case {
    const char* mhz;
    std::optional<uint64_t> want;
  } cases[] = {
      {"14.074123", 14074123},
      {"14.074", 14074000},
      {"50", 50000000},
      {"7.0741239", 7074123},  // decimals past the sixth cut
      {".5", 500000},
      {"10368.1", 10368100000},
      {"14.", 14000000},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-14.074", std::nullopt},
      {" 14.074", std::nullopt},
      {"1.4e1", std::nullopt},
      {"14.07.4", std::nullopt},
      {"9999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(adifFreqHz(c.mhz), c.want) << c.mhz;
}

// One record's fields, without the tags' lengths written by hand.
std::string record(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // The length is in bytes, which equals the reader's count of characters only for ASCII values.
    // A two-byte character would make the count one too high, and the value would take in the
    // blank after it.
    out += "<" + name + ":" + std::to_string(value.size()) + ">" + value + " ";
  }
  return out + "<eor>\n";
}

TEST(Adif, ContactFromRecord) {
  using F = std::initializer_list<std::pair<std::string, std::string>>;
  // Copying an initializer_list does not copy its elements; they live as long as this named list,
  // so it has to stay in scope while record(base) reads it.
  const F base = {{"call", "K1ABC"}, {"qso_date", "20230224"}, {"time_on", "120000"}};
  struct Case {
    const char* name;
    std::string text;
    // Call|Grid|Freq|Mode|RstSent|RstRcvd|Datetime|Comment|StationCall, or "" for none
    std::string want;
  } cases[] = {
      {"full",
       record({{"call", "K1ABC"},
               {"gridsquare", "FN42"},
               {"mode", "FT8"},
               {"rst_sent", "-12"},
               {"rst_rcvd", "R-08"},
               {"qso_date", "20230224"},
               {"time_on", "120005"},
               {"qso_date_off", "20230224"},
               {"time_off", "120100"},
               {"freq", "14.074123"},
               {"station_callsign", "IZ2XYZ"},
               {"comment", " tnx "}}),
       "K1ABC|FN42|14074123|FT8|-12|R-08|2023-02-24T12:00:05Z| tnx |IZ2XYZ"},
      {"bare", record(base), "K1ABC||0||||2023-02-24T12:00:00Z||"},
      {"FT4 as MFSK",
       record({{"call", "K1ABC"},
               {"mode", "MFSK"},
               {"submode", "FT4"},
               {"qso_date", "20230224"},
               {"time_on", "1200"}}),
       "K1ABC||0|FT4|||2023-02-24T12:00:00Z||"},
      {"MFSK without submode",
       record({{"call", "K1ABC"}, {"mode", "MFSK"}, {"qso_date", "20230224"}, {"time_on", "1200"}}),
       "K1ABC||0|MFSK|||2023-02-24T12:00:00Z||"},
      {"submode of another mode",
       record({{"call", "K1ABC"},
               {"mode", "JT65"},
               {"submode", "B"},
               {"qso_date", "20230224"},
               {"time_on", "1200"}}),
       "K1ABC||0|JT65|||2023-02-24T12:00:00Z||"},
      {"time off when time on is missing",
       record({{"call", "K1ABC"}, {"qso_date_off", "20230225"}, {"time_off", "000130"}}),
       "K1ABC||0||||2023-02-25T00:01:30Z||"},
      {"time off when time on is unreadable",
       record({{"call", "K1ABC"},
               {"qso_date", "20230230"},
               {"time_on", "1200"},
               {"qso_date_off", "20230301"},
               {"time_off", "1201"}}),
       "K1ABC||0||||2023-03-01T12:01:00Z||"},
      {"unreadable freq",
       record(
           {{"call", "K1ABC"}, {"qso_date", "20230224"}, {"time_on", "1200"}, {"freq", "14,074"}}),
       "K1ABC||0||||2023-02-24T12:00:00Z||"},
      {"no call", record({{"qso_date", "20230224"}, {"time_on", "1200"}}), ""},
      {"empty call", record({{"call", ""}, {"qso_date", "20230224"}, {"time_on", "1200"}}), ""},
      {"no date", record({{"call", "K1ABC"}, {"time_on", "1200"}}), ""},
  };
  for (const Case& c : cases) {
    AdifRead r = readAdif(c.text);
    // Holds for the cases without a contact too: the reader returns a record that has no call or
    // date, and it is contactFromAdif that turns it down. The index below needs the one record.
    ASSERT_EQ(r.Records.size(), 1u) << c.name;
    std::optional<AdifContact> got = contactFromAdif(r.Records[0]);
    // Stays empty when there is no contact. A contact cannot look the same, since its line has at
    // least the eight bars.
    std::string line;
    if (got) {
      const QSO& q = got->Qso;
      line = q.Call + "|" + q.Grid + "|" + std::to_string(q.Freq) + "|" + q.Mode + "|" + q.RstSent +
             "|" + q.RstRcvd + "|" + q.Datetime + "|" + q.Comment + "|" + got->StationCall;
    }
    EXPECT_EQ(line, c.want) << c.name;
  }
}

// Digits alone are not enough: 20240229 is a leap day and is read, 20230229 does not exist.
// "12000" has neither 4 nor 6 digits, while "2023-224" and "12 000" have the right length but hold
// another character.
TEST(Adif, DateTime) {
  struct Case {
    const char *date, *time;
    const char* want;  // nullptr: unreadable
  } cases[] = {
      {"20230224", "120000", "2023-02-24T12:00:00Z"},
      {"20240229", "2359", "2024-02-29T23:59:00Z"},
      {"20230229", "1200", nullptr},
      {"20231301", "1200", nullptr},
      {"20230224", "2400", nullptr},
      {"20230224", "126000", nullptr},
      {"20230224", "12000", nullptr},
      {"2023-224", "1200", nullptr},
      {"20230224", "12 000", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    auto t = adifDateTime(c.date, c.time);
    // An unreadable time becomes "" on both sides, which no written time equals, so a single
    // comparison covers both outcomes.
    EXPECT_EQ(t ? qsoDatetime(*t) : "", c.want ? c.want : "") << c.date << " " << c.time;
  }
}

}  // namespace
