#pragma once

// URL references as RFC 3986 reads them: split into their parts, resolved
// against a base, and made fit for a request line. Pure functions over
// bytes, safe from any thread; nothing here checks that a URL can be
// reached, or is one at all.

#include <optional>
#include <string>
#include <string_view>

// The five parts of a URL or of a relative reference. Each view points
// into the string that was split, which must outlive it; a part that is
// absent differs from one that is present and empty ("http://a" has no
// query, "http://a?" an empty one).
struct URLReference {
  std::optional<std::string_view> Scheme;
  std::optional<std::string_view> Authority;
  std::string_view Path;
  std::optional<std::string_view> Query;
  std::optional<std::string_view> Fragment;
};

// Splits `ref` as the regular expression of RFC 3986 appendix B does: the
// scheme up to the first ':' that comes before any '/', '?' or '#', the
// authority after "//" up to the next '/', '?' or '#', then the path, the
// query after '?' and the fragment after '#'. Every string splits.
URLReference splitReference(std::string_view ref);

// The URL that `ref` names when read against the absolute URL `base`, by
// RFC 3986 section 5.2.2 ("strict": a scheme in `ref` that is the base's
// own is not dropped), dot segments removed by section 5.2.4, and put back
// together by section 5.3. The fragment, when `ref` has one, is kept;
// `base`'s never is. Escapes are neither added nor decoded.
std::string resolveReference(std::string_view base, std::string_view ref);

// `ref` with each blank and each byte above 0x7f of its path, and of its
// query too when `query` is set, written as '%' and two upper-case
// hexadecimal digits: the bytes that a request line cannot carry as they
// stand. Every other byte, escapes already present included, is left as it
// is, and so are the scheme, the authority and the fragment.
std::string addEscapes(std::string_view ref, bool query);
