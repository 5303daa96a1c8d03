// What the client reads out of an appliance's HTTP answer: header lookups (as text, number and
// flag, on an answer object and on a raw text), the session cookie, the URL encoder, and the search
// for the end of the header in a script download read piece by piece.
//
// The input is the raw answer. Header names are the client's own and names taken from the answer's
// first lines (so the fuzzer controls them too).
//
// Properties:
//  - every lookup agrees with a model of the lookup rules (the first occurrence of "name:" anywhere
//    in the text up to its first NUL; the value starts one character after the colon and ends
//    before the next CR LF; names of more than 127 characters with their colon are refused), and
//    copies out at most outSize - 1 bytes, terminated, into a buffer of exactly outSize bytes;
//  - numbers and flags are the decimal value of that text, defaults are stored only when asked;
//  - the cookie comes from the first Set-Cookie line only, up to ";";
//  - URL encoding keeps letters and digits, encodes everything else as %XX, and decodes back;
//  - the header end is found at the first blank line however the answer is cut into pieces.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/session/http.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"

namespace {

using namespace fuzzmodel;

void checkLookups(const HttpRes& res, const std::string& text, const std::string& name) {
  const std::optional<std::string> want = header(text, name);

  for (size_t outSize : {size_t{1}, size_t{2}, size_t{7}, size_t{128}, size_t{4096}}) {
    std::vector<char> out(outSize, '\x55');
    const bool found = httpResGetHeaderStr(&res, name.c_str(), out.data(), outSize);
    FUZZ_CHECK_EQ(found, want.has_value());
    if (found) {
      FUZZ_CHECK(memchr(out.data(), '\0', outSize) != nullptr);
      FUZZ_CHECK_EQ(std::string(out.data()), cut(*want, outSize - 1));
    } else {
      FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](char c) { return c == '\x55'; }));
    }
  }

  char* raw = get_header_value(text.c_str(), name.c_str());
  FUZZ_CHECK_EQ(raw != nullptr, want.has_value());
  if (raw) FUZZ_CHECK_EQ(std::string(raw), *want);
  free(raw);

  const std::optional<int> number = want ? std::optional<int>(atoi(cut(*want, 127).c_str())) : std::nullopt;
  int got = -7;
  FUZZ_CHECK_EQ(httpResGetHeaderInt(&res, name.c_str(), &got, true, 42), number.has_value());
  FUZZ_CHECK_EQ(got, number.value_or(42));
  got = -7;
  (void)httpResGetHeaderInt(&res, name.c_str(), &got, false, 42);
  FUZZ_CHECK_EQ(got, number.value_or(-7));
  unsigned char flag = 9;
  FUZZ_CHECK_EQ(httpResGetHeaderBool(&res, name.c_str(), &flag, true, 5), number.has_value());
  FUZZ_CHECK_EQ(static_cast<int>(flag), number ? (*number != 0 ? 1 : 0) : 5);
}

void checkCookie(const HttpRes& res, const std::string& text, const std::string& name) {
  const std::optional<std::string> want = cookie(text, name);
  for (size_t outSize : {size_t{1}, size_t{5}, size_t{128}}) {
    std::vector<char> out(outSize);
    const bool found = httpResGetCookieStr(&res, name.c_str(), out.data(), outSize);
    FUZZ_CHECK_EQ(found, want.has_value());
    if (found) FUZZ_CHECK_EQ(std::string(out.data()), cut(*want, outSize - 1));
  }
}

void checkEncodeUrl(const std::string& text) {
  char* encoded = EncodeURL(text.c_str());
  FUZZ_CHECK(encoded != nullptr);
  const std::string e(encoded);
  free(encoded);
  FUZZ_CHECK(e.size() <= 3 * text.size());
  std::string decoded;
  for (size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < e.size() && isxdigit(static_cast<unsigned char>(e[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(e[i + 2])));
      FUZZ_CHECK(!islower(static_cast<unsigned char>(e[i + 1])) && !islower(static_cast<unsigned char>(e[i + 2])));
      const auto byte = static_cast<char>(strtol(e.substr(i + 1, 2).c_str(), nullptr, 16));
      // What stays as it is is never encoded.
      FUZZ_CHECK(!isalnum(static_cast<unsigned char>(byte)) || static_cast<unsigned char>(byte) >= 0x80);
      decoded += byte;
      i += 2;
    } else {
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
      decoded += c;
    }
  }
  FUZZ_CHECK_EQ(decoded, text);
}

// The answer cut into pieces as given; the offset of the first body byte in the whole answer.
size_t headerEndInPieces(std::string_view answer, const std::vector<size_t>& cuts) {
  http::HeaderEnd finder;
  size_t start = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : answer.size();
    const size_t at = finder.feed(answer.substr(start, end - start));
    if (at != std::string_view::npos) {
      FUZZ_CHECK(at <= end - start);
      return start + at;
    }
    start = end;
  }
  return std::string_view::npos;
}

void checkHeaderEnd(std::string_view answer) {
  const size_t blank = answer.find("\r\n\r\n");
  const size_t want = blank == std::string_view::npos ? blank : blank + 4;
  // Every way of cutting twice near the blank line (or near the end when there is none), where
  // the pieces of one, two and three bytes that split it arise.
  const size_t around = blank == std::string_view::npos ? answer.size() : blank;
  const size_t lo = around >= 3 ? around - 3 : 0;
  const size_t hi = std::min(answer.size(), around + 5);
  for (size_t i = lo; i <= hi; ++i)
    for (size_t j = i; j <= hi; ++j) FUZZ_CHECK_EQ(headerEndInPieces(answer, {i, j}), want);
  // Short pieces all the way, and the download's own 4096-byte blocks.
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{4096}}) {
    std::vector<size_t> cuts;
    for (size_t c = step; c < answer.size(); c += step) cuts.push_back(c);
    FUZZ_CHECK_EQ(headerEndInPieces(answer, cuts), want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::quietStdout(), true);
  (void)quiet;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  // Lookups see the text up to the first NUL, as the answer has always been read.
  const std::string text(answer.c_str());

  HttpRes res;
  res.content.assign(answer);

  std::vector<std::string> names = {"X-ZN-tf:",      "X-ZN-tf",          "X-ZN-message:", "X-ZN-error:",
                                    "X-ZN-pwdexpdays:", "Set-Cookie:",  "X-ZN-pda",      ""};
  // Names of the answer's own first lines, with and without their colon, and a name that is
  // exactly at the length limit.
  size_t lineStart = 0;
  for (int i = 0; i < 6 && lineStart < text.size(); ++i) {
    const size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
    const std::string line = text.substr(lineStart, lineEnd - lineStart);
    if (const size_t colon = line.find(':'); colon != std::string::npos) {
      names.push_back(line.substr(0, colon));
      names.push_back(line.substr(0, colon + 1));
    }
    lineStart = lineEnd + 1;
  }
  names.push_back(std::string(kMaxKey - 1, 'N'));
  names.push_back(std::string(kMaxKey, 'N'));
  for (const std::string& name : names) checkLookups(res, text, name);

  for (const char* cookie : {"swap", "a", ""}) checkCookie(res, text, cookie);
  checkEncodeUrl(text);
  checkHeaderEnd(answer);

  // Missing arguments are refused, not followed.
  char out[8];
  errno = 0;
  FUZZ_CHECK(!httpResGetHeaderStr(&res, "X", out, 0) && errno == EINVAL);
  FUZZ_CHECK(get_header_value(nullptr, "X") == nullptr);
  return 0;
}
