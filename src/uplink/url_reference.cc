/*
 * Splits a URL reference into views, resolves one against a base, and percent-escapes blanks and
 * high bytes. Splitting comes first in both other operations: resolving picks each part from the
 * reference or the base and joins them into a new string, while escaping uses the views' positions
 * to find which bytes to rewrite. Dot segments are removed only while resolving. No state is
 * shared between calls.
 */
#include "uplink/url_reference.h"

namespace {

constexpr auto npos = std::string_view::npos;

// The text before the first of `stops` in `s`, or all of it; `s` keeps
// the rest, starting at that byte.
std::string_view takeUntil(std::string_view& s, const char* stops) {
  size_t end = s.find_first_of(stops);
  if (end == npos) end = s.size();
  std::string_view head = s.substr(0, end);
  s.remove_prefix(end);
  return head;
}

// Drops the last segment of `out` and the '/' before it.
void dropLastSegment(std::string& out) {
  size_t slash = out.rfind('/');
  // "/b/c" becomes "/b". With no '/' left the output is emptied, so a surplus ".." at the root has
  // no effect.
  out.resize(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4, step by step: the letters name its rules.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {  // A
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {  // A
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {  // B
      // Takes two bytes of the three, so the second '/' still leads the next segment: "/./g"
      // becomes "/g".
      in.remove_prefix(2);
    } else if (in == "/.") {  // B
      in = "/";
    } else if (in.starts_with("/../")) {  // C
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {  // C
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {  // D
      in = {};
    } else {  // E: the first segment, with its leading '/' if any
      // The search starts at 1 to pass over the leading '/'. In "//g" the first segment is then
      // just "/", which keeps the empty segment.
      size_t next = in.find('/', 1);
      if (next == npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const URLReference& base, std::string_view path) {
  if (base.Authority && base.Path.empty()) return "/" + std::string(path);
  size_t slash = base.Path.rfind('/');
  // Keeps the last '/': "/b/c/d;p" gives "/b/c/".
  std::string_view dir = slash == npos ? std::string_view() : base.Path.substr(0, slash + 1);
  return std::string(dir) + std::string(path);
}

}  // namespace

URLReference splitReference(std::string_view ref) {
  URLReference r;
  // The first of the four delimiters must be a colon, and not at the start: "./g:h" meets '/'
  // first and has no scheme.
  if (size_t colon = ref.find_first_of(":/?#"); colon != npos && colon > 0 && ref[colon] == ':') {
    r.Scheme = ref.substr(0, colon);
    ref.remove_prefix(colon + 1);
  }
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    r.Authority = takeUntil(ref, "/?#");
  }
  // Even when empty, the path is a view at its place in `ref`; addEscapes relies on that.
  r.Path = takeUntil(ref, "?#");
  if (ref.starts_with('?')) {
    ref.remove_prefix(1);
    r.Query = takeUntil(ref, "#");
  }
  if (ref.starts_with('#')) r.Fragment = ref.substr(1);
  return r;
}

std::string resolveReference(std::string_view baseText, std::string_view refText) {
  const URLReference base = splitReference(baseText);
  const URLReference ref = splitReference(refText);
  std::optional<std::string_view> scheme = ref.Scheme ? ref.Scheme : base.Scheme;
  std::optional<std::string_view> authority = ref.Authority;
  std::optional<std::string_view> query = ref.Query;
  std::string path;
  if (ref.Scheme || ref.Authority) {
    path = removeDotSegments(ref.Path);
  } else {
    authority = base.Authority;
    if (ref.Path.empty()) {
      // The base path is copied with its dot segments: "/x/../api/qso" stays so for "#f". The base
      // query survives only if `ref` has none, so a lone "?" replaces it with an empty one.
      path = base.Path;
      if (!ref.Query) query = base.Query;
    } else if (ref.Path.starts_with('/')) {
      path = removeDotSegments(ref.Path);
    } else {
      path = removeDotSegments(mergePaths(base, ref.Path));
    }
  }

  std::string out;
  if (scheme) out.append(*scheme).append(":");
  // Presence decides, not length: an empty authority still writes "//".
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (ref.Fragment) out.append("#").append(*ref.Fragment);
  return out;
}

std::string addEscapes(std::string_view ref, bool query) {
  const URLReference r = splitReference(ref);
  // The parts are views into `ref`, so their places in it are known.
  size_t begin = static_cast<size_t>(r.Path.data() - ref.data());
  size_t end = begin + r.Path.size();
  // The range now also covers the '?', which passes through unchanged.
  if (query && r.Query) end = static_cast<size_t>(r.Query->data() - ref.data()) + r.Query->size();
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(ref.substr(0, begin));
  for (size_t i = begin; i < end; ++i) {
    // Unsigned, because a high byte in a signed char would be negative, fail the comparison and
    // spoil the table index.
    auto b = static_cast<unsigned char>(ref[i]);
    if (b == ' ' || b > 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += ref[i];
    }
  }
  out.append(ref.substr(end));
  return out;
}
