#pragma once

// The radio program's own log, in ADIF: bytes in, records out, no log.
//
// An ADIF file is an optional header, then records. Every field is a tag
// "<NAME:LENGTH>" or "<NAME:LENGTH:TYPE>" followed by LENGTH characters of
// data, which may hold '<', blanks and line ends; names are read in any
// letter case, and text between fields is ignored. "<EOH>" ends the header
// (the fields before it are the header's, not a record's), "<EOR>" ends a
// record; a tag without a length other than these two is ignored. A file
// whose first byte is '<' may have no header at all.
//
// The radio programs of this kind write their log in Latin-1 and count
// LENGTH in characters, others write UTF-8: a character here is a valid
// UTF-8 sequence, or else one byte, taken as Latin-1. A count never ends
// inside a UTF-8 sequence, nor inside a tag: a data that would end inside
// the tag after it (a length counted in bytes over UTF-8 text) ends before
// that tag. Values are returned as valid UTF-8, a byte that is not UTF-8
// converted from Latin-1.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/qso_logged.h"

struct AdifField {
  std::string Name;   // in upper case
  std::string Value;  // valid UTF-8
};

struct AdifRecord {
  int64_t Offset = 0;  // where its first tag starts in the file
  std::vector<AdifField> Fields;

  // The value of the first field called `upperName`, or nullptr.
  const std::string* find(std::string_view upperName) const;
};

// Reads whole records out of `text`, which starts at the start of a file or
// right after a point that a record, or the header, ended. The text is
// borrowed and must outlive the scanner. One thread at a time.
class AdifScanner {
 public:
  // `base` is the file offset of text[0], added to every record's Offset.
  AdifScanner(std::string_view text, int64_t base) : text_(text), base_(base) {}

  // Reads the next whole record into `r`, reusing its room; false when no
  // further record ends within the text (its last one may be half written).
  bool next(AdifRecord& r);

  // How many bytes of the text the header and the records returned so far
  // took: reading again from there gives the records not yet returned.
  size_t consumed() const { return consumed_; }

 private:
  std::string_view text_;
  int64_t base_;
  size_t pos_ = 0;
  size_t consumed_ = 0;
};

// Every whole record of `text` (see AdifScanner), and the bytes they took.
struct AdifRead {
  std::vector<AdifRecord> Records;
  size_t Consumed = 0;
};
AdifRead readAdif(std::string_view text, int64_t base = 0);

// A contact of the log, with the station it was made from.
struct AdifContact {
  QSO Qso;
  std::string StationCall;  // STATION_CALLSIGN, "" when absent
};

// The contact in `r`, as a QSO Logged message of the same contact gives it:
// Call from CALL; Grid from GRIDSQUARE or ""; Freq from FREQ (adifFreqHz, 0
// when absent or unreadable); Mode from SUBMODE when MODE is MFSK, else from
// MODE; RstSent, RstRcvd and Comment from RST_SENT, RST_RCVD and COMMENT;
// Datetime from QSO_DATE and TIME_ON, or when those are not a readable date
// and time, from QSO_DATE_OFF and TIME_OFF. nullopt when CALL is absent or
// empty, or neither pair is readable. Any thread.
std::optional<AdifContact> contactFromAdif(const AdifRecord& r);

// A frequency in MHz ("14.074123", "50", ".5") to whole hertz, without
// floating point: decimals past the sixth are cut. nullopt for anything
// else (a sign, a blank, an exponent, no digit, too large).
std::optional<uint64_t> adifFreqHz(std::string_view mhz);

// A date YYYYMMDD and a time HHMMSS or HHMM (seconds 0) as a UTC time;
// nullopt unless both are plain digits of a real date and time of day.
std::optional<UtcTime> adifDateTime(std::string_view date, std::string_view time);
