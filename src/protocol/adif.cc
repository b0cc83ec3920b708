#include "protocol/adif.h"

#include <cstring>

#include "base/utf8.h"

namespace {

// What stands at a '<': a tag, something else, or too little text to tell.
struct Tag {
  enum Kind { kTag, kNotATag, kIncomplete } Kind = kNotATag;
  std::string_view Name;
  std::optional<size_t> Length;  // absent for <EOR>, <EOH> and the like
  size_t End = 0;                // just past its '>'
};

// Field names may hold any printable ASCII but these.
bool isNameByte(char c) {
  return c > ' ' && c < 0x7f && c != '<' && c != '>' && c != ':' && c != ',' && c != '{' &&
         c != '}';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Tag incomplete() {
  Tag t;
  t.Kind = Tag::kIncomplete;
  return t;
}

Tag readTag(std::string_view t, size_t at) {
  Tag tag;
  size_t i = at + 1;
  while (i < t.size() && isNameByte(t[i])) ++i;
  if (i == t.size()) return incomplete();
  if (i == at + 1) return tag;
  tag.Name = t.substr(at + 1, i - at - 1);
  if (t[i] == ':') {
    size_t j = ++i;
    size_t n = 0;
    for (; j < t.size() && isDigit(t[j]); ++j) {
      // A length past any text is as good as infinite: it never ends.
      n = n > (SIZE_MAX - 9) / 10 ? SIZE_MAX / 2 : n * 10 + static_cast<size_t>(t[j] - '0');
    }
    if (j == t.size()) return incomplete();
    if (j == i) return tag;
    tag.Length = n;
    i = j;
    if (t[i] == ':') {  // the data type, not used
      ++i;
      while (i < t.size() && isNameByte(t[i])) ++i;
      if (i == t.size()) return incomplete();
    }
  }
  if (t[i] != '>') return tag;
  tag.Kind = Tag::kTag;
  tag.End = i + 1;
  return tag;
}

bool sameName(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The end of `n` characters of data from `at`, or nullopt when the text
// ends first.
std::optional<size_t> dataEnd(std::string_view t, size_t at, size_t n) {
  size_t i = at;
  for (size_t k = 0; k < n;) {
    if (i == t.size()) return std::nullopt;
    if (t[i] == '<') {
      Tag tag = readTag(t, i);
      if (tag.Kind == Tag::kIncomplete) return std::nullopt;
      if (tag.Kind == Tag::kTag) {
        // Tags are ASCII: one character a byte. A count that would end
        // inside this one was not counted in characters.
        if (n - k < tag.End - i) return i;
        k += tag.End - i;
        i = tag.End;
        continue;
      }
    }
    size_t len = utf8SequenceLength(t, i);
    // A sequence cut by the end of the text may be whole at the next read.
    if (len == 0 && t.size() - i < 4 && static_cast<unsigned char>(t[i]) >= 0xC2) {
      return std::nullopt;
    }
    i += len == 0 ? 1 : len;
    ++k;
  }
  return i;
}

// `data` as valid UTF-8: its valid sequences kept, other bytes from Latin-1.
void assignUtf8(std::string& to, std::string_view data) {
  size_t i = 0;
  while (i < data.size() && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  to.assign(data.data(), i);
  while (i < data.size()) {
    size_t len = utf8SequenceLength(data, i);
    if (len > 0) {
      to.append(data.data() + i, len);
      i += len;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(data[i++]);
    to.push_back(static_cast<char>(0xC0 | c >> 6));
    to.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The value of `n` plain digits at s[at].
std::optional<unsigned> digits(std::string_view s, size_t at, size_t n) {
  unsigned v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

const std::string& valueOr(const AdifRecord& r, std::string_view name, const std::string& none) {
  const std::string* v = r.find(name);
  return v ? *v : none;
}

}  // namespace

const std::string* AdifRecord::find(std::string_view upperName) const {
  for (const AdifField& f : Fields) {
    if (f.Name == upperName) return &f.Value;
  }
  return nullptr;
}

bool AdifScanner::next(AdifRecord& r) {
  size_t fields = 0;  // fields of r filled so far; the rest is spare room
  while (true) {
    // Text between records, the header's included, needs no second reading.
    if (fields == 0) consumed_ = pos_;
    const void* lt = std::memchr(text_.data() + pos_, '<', text_.size() - pos_);
    if (!lt) {
      if (fields == 0) consumed_ = text_.size();
      return false;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(lt) - text_.data());
    Tag tag = readTag(text_, at);
    if (tag.Kind == Tag::kIncomplete) return false;
    if (tag.Kind == Tag::kNotATag) {
      pos_ = at + 1;
      continue;
    }
    if (!tag.Length) {
      pos_ = tag.End;
      if (sameName(tag.Name, "EOH")) {
        fields = 0;  // what came before was the header
      } else if (sameName(tag.Name, "EOR")) {
        if (fields > 0) {
          consumed_ = pos_;
          r.Fields.resize(fields);
          return true;
        }
      }
      continue;
    }
    std::optional<size_t> end = dataEnd(text_, tag.End, *tag.Length);
    if (!end) return false;
    if (fields == 0) r.Offset = base_ + static_cast<int64_t>(at);
    if (fields == r.Fields.size()) r.Fields.emplace_back();
    AdifField& f = r.Fields[fields++];
    f.Name.assign(tag.Name.data(), tag.Name.size());
    for (char& c : f.Name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    assignUtf8(f.Value, text_.substr(tag.End, *end - tag.End));
    pos_ = *end;
  }
}

AdifRead readAdif(std::string_view text, int64_t base) {
  AdifRead out;
  AdifScanner scanner(text, base);
  AdifRecord r;
  while (scanner.next(r)) out.Records.push_back(r);
  out.Consumed = scanner.consumed();
  return out;
}

std::optional<uint64_t> adifFreqHz(std::string_view mhz) {
  size_t dot = mhz.find('.');
  std::string_view whole = mhz.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : mhz.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  // Up to 12 digits of MHz: far above any radio, far below 2^64 Hz.
  if (whole.size() > 12) return std::nullopt;
  uint64_t hz = 0;
  for (char c : whole) {
    if (!isDigit(c)) return std::nullopt;
    hz = hz * 10 + static_cast<uint64_t>(c - '0');
  }
  for (size_t i = 0; i < frac.size(); ++i) {
    if (!isDigit(frac[i])) return std::nullopt;
    if (i < 6) hz = hz * 10 + static_cast<uint64_t>(frac[i] - '0');
  }
  // Fewer than six decimals: the rest are zeros.
  for (size_t i = frac.size(); i < 6; ++i) hz *= 10;
  return hz;
}

std::optional<UtcTime> adifDateTime(std::string_view date, std::string_view time) {
  if (date.size() != 8 || (time.size() != 6 && time.size() != 4)) return std::nullopt;
  auto y = digits(date, 0, 4), mo = digits(date, 4, 2), d = digits(date, 6, 2);
  auto h = digits(time, 0, 2), mi = digits(time, 2, 2);
  auto s = time.size() == 6 ? digits(time, 4, 2) : std::optional<unsigned>(0);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(static_cast<int>(*y)), month(*mo), day(*d)};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
}

std::optional<AdifContact> contactFromAdif(const AdifRecord& r) {
  static const std::string kNone;
  std::optional<AdifContact> out;
  const std::string& call = valueOr(r, "CALL", kNone);
  if (call.empty()) return out;
  std::optional<UtcTime> start =
      adifDateTime(valueOr(r, "QSO_DATE", kNone), valueOr(r, "TIME_ON", kNone));
  if (!start)
    start = adifDateTime(valueOr(r, "QSO_DATE_OFF", kNone), valueOr(r, "TIME_OFF", kNone));
  if (!start) return out;

  AdifContact& c = out.emplace();
  QSO& q = c.Qso;
  q.Call = call;
  q.Grid = valueOr(r, "GRIDSQUARE", kNone);
  q.Freq = adifFreqHz(valueOr(r, "FREQ", kNone)).value_or(0);
  const std::string& mode = valueOr(r, "MODE", kNone);
  const std::string* submode = r.find("SUBMODE");
  q.Mode = sameName(mode, "MFSK") && submode && !submode->empty() ? *submode : mode;
  q.RstSent = valueOr(r, "RST_SENT", kNone);
  q.RstRcvd = valueOr(r, "RST_RCVD", kNone);
  q.Datetime = qsoDatetime(*start);
  q.Comment = valueOr(r, "COMMENT", kNone);
  c.StationCall = valueOr(r, "STATION_CALLSIGN", kNone);
  return out;
}
