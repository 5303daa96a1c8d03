// The small codecs outside input passes through: Base64 (session cookies and identifiers), hex and
// DES (stored passwords), string replacement, bounded copies, white-space tests and the IPv4 mask
// and destination conversions (routes read from the host).
//
// Properties: round trips (Base64, hex, DES, prefix length to mask and back), agreement with models
// of the decoding and replacement rules, and outputs that stay inside buffers of exactly the
// documented sizes.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/client/ipv4_utils.h"
#include "core/client/text_utils.h"
#include "core/profiles/password_protection.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"

namespace {

using namespace fuzzmodel;

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string upperHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

void checkBase64(const std::string& text, const std::string& raw) {
  // Encoding a text (up to its NUL) and decoding it again gives the text.
  MallocPtr<char> encoded = EncodeBase64String(text.c_str());
  FUZZ_CHECK(encoded != nullptr);
  const std::string e(encoded.get());
  FUZZ_CHECK_EQ(e.size(), (text.size() + 2) / 3 * 4);
  const size_t fill = e.find('=');
  FUZZ_CHECK(fill == std::string::npos || fill >= e.size() - 2);
  for (size_t i = 0; i < (fill == std::string::npos ? e.size() : fill); ++i)
    FUZZ_CHECK(kAlphabet.find(e[i]) != std::string::npos);
  MallocPtr<char> decoded;
  int length = -1;
  DecodeBase64String(e.c_str(), &decoded, &length);
  FUZZ_CHECK(decoded != nullptr);
  FUZZ_CHECK_EQ(std::string(decoded.get(), static_cast<size_t>(length)), text);

  // Any text decodes as the model says, terminated, with the length the rule gives.
  DecodeBase64String(raw.c_str(), &decoded, &length);
  const std::string want = base64Decode(raw);
  FUZZ_CHECK(decoded != nullptr);
  FUZZ_CHECK_EQ(std::string(decoded.get(), static_cast<size_t>(length)), want);
  FUZZ_CHECK(decoded.get()[length] == '\0');
  int lengthOnly = -1;
  DecodeBase64String(raw.c_str(), nullptr, &lengthOnly);
  FUZZ_CHECK_EQ(lengthOnly, length);
}

void checkHex(const std::string& bytes, const std::string& text) {
  // Bytes to text: exactly 2n + 1 bytes are needed and used.
  const size_t needed = 2 * bytes.size() + 1;
  std::vector<char> out(needed);
  size_t outSize = needed - 1;
  FUZZ_CHECK(!BinaryToString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(), &outSize));
  FUZZ_CHECK_EQ(outSize, needed);
  FUZZ_CHECK(BinaryToString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(), &outSize));
  FUZZ_CHECK_EQ(std::string(out.data()), upperHex(bytes));

  // And back.
  std::vector<unsigned char> back(bytes.size() + 1);
  int backSize = static_cast<int>(back.size());
  FUZZ_CHECK(StringToBinary(out.data(), back.data(), &backSize));
  FUZZ_CHECK_EQ(std::string(reinterpret_cast<char*>(back.data()), static_cast<size_t>(backSize)), bytes);

  // Any text: pairs of hex digits (a last single digit counts as its value times 16), refused at
  // the first pair that is not hex, and refused with the size it needs when the room is short.
  std::optional<std::string> want = std::string();
  for (size_t i = 0; i < text.size() && want; i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : 0;
    if (hi < 0 || lo < 0) want.reset();
    else want->push_back(static_cast<char>(hi * 16 + lo));
  }
  for (int room : {static_cast<int>(text.size() / 2), static_cast<int>((text.size() + 1) / 2)}) {
    std::vector<unsigned char> buf(static_cast<size_t>(room) + 1);
    int size = room;
    const bool ok = StringToBinary(text.c_str(), buf.data(), &size);
    if (static_cast<size_t>(room) * 2 < text.size()) {
      FUZZ_CHECK(!ok);
      FUZZ_CHECK_EQ(size, static_cast<int>(text.size() / 2 + 1));
    } else {
      FUZZ_CHECK_EQ(ok, want.has_value());
      if (ok) FUZZ_CHECK_EQ(std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(size)), *want);
    }
  }

  bool good = false;
  const unsigned char value = atob(text.c_str(), &good);
  const int hi = text.empty() ? -1 : hexValue(text[0]);
  const int lo = text.size() < 2 ? 0 : hexValue(text[1]);
  FUZZ_CHECK_EQ(good, hi >= 0 && lo >= 0);
  FUZZ_CHECK_EQ(static_cast<int>(value), good ? hi * 16 + lo : 0);
  FUZZ_CHECK_EQ(IsHexDigit(text.c_str()),
                std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; }));
}

void checkDes(const std::string& plain, const std::string& key, const std::string& junk) {
  MallocPtr<char> hex = DES_encrypt_string(plain.c_str(), key.c_str());
  FUZZ_CHECK(hex != nullptr);
  const std::string h(hex.get());
  FUZZ_CHECK_EQ(h.size(), (plain.size() + 7) / 8 * 16);
  FUZZ_CHECK(std::all_of(h.begin(), h.end(), [](char c) { return hexValue(c) >= 0 && !islower(static_cast<unsigned char>(c)); }));
  const std::optional<SecretBuffer> back = DES_decrypt_string(h.c_str(), key.c_str());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK_EQ(std::string(back->view()), plain);
  // Any text: no more than half its length comes out; odd or non-hex texts give nothing.
  const std::optional<SecretBuffer> any = DES_decrypt_string(junk.c_str(), key.c_str());
  FUZZ_CHECK(any.has_value());
  FUZZ_CHECK(any->size() <= junk.size() / 2);
  if (junk.size() % 2 == 1 || !IsHexDigit(junk.c_str())) FUZZ_CHECK(any->empty());
}

// Replacement by the rule: matches left to right, never overlapping, never inside inserted text;
// the whole result cut to size - 1 characters. An empty pattern matches nowhere.
std::string modelReplace(const std::string& source, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return source;
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = source.find(pattern, at)) != std::string::npos; at = hit + pattern.size())
    out += source.substr(at, hit - at) + replacement;
  return out + source.substr(at);
}

void checkReplace(const std::string& source, const std::string& pattern, const std::string& replacement, int size) {
  MallocPtr<char> got = replaceString(source.c_str(), pattern.c_str(), replacement.c_str(), size);
  if (size < 1) {
    FUZZ_CHECK(got == nullptr);
    return;
  }
  FUZZ_CHECK(got != nullptr);
  FUZZ_CHECK(memchr(got.get(), '\0', static_cast<size_t>(size)) != nullptr);
  FUZZ_CHECK_EQ(std::string(got.get()), cut(modelReplace(source, pattern, replacement), static_cast<size_t>(size - 1)));
}

void checkIpv4(const std::string& text, int length) {
  const int prefix = ipv4_str2prefixlen(text.c_str());
  FUZZ_CHECK(prefix >= 0 && prefix <= 32);
  char mask[16];
  FUZZ_CHECK_EQ(ipv4_prefixlen2str(length, mask), (length >= 0 && length <= 32) ? 0 : -1);
  if (length >= 0 && length <= 32) FUZZ_CHECK_EQ(ipv4_str2prefixlen(mask), length);

  // The documented minimum sizes, exactly, so a longer write is caught.
  std::vector<char> address(19, '\x55'), netmask(16, '\x55');
  memcpy(netmask.data(), "kept", 5);
  const int ok = ipv4_prefixlenAddr2AddrNetmask(text.c_str(), address.data(), netmask.data());
  in_addr parsed{};
  const size_t slash = text.find('/');
  int want;
  if (text.size() > 18) want = 0;
  else if (text == "default" || slash != std::string::npos) want = 1;
  else want = inet_aton(text.c_str(), &parsed) ? 1 : 0;
  FUZZ_CHECK_EQ(ok, want);
  if (!ok) return;
  FUZZ_CHECK(memchr(address.data(), '\0', address.size()) && memchr(netmask.data(), '\0', netmask.size()));
  if (text == "default") {
    FUZZ_CHECK_EQ(std::string(address.data()), std::string("0.0.0.0"));
  } else if (slash != std::string::npos) {
    FUZZ_CHECK_EQ(std::string(address.data()), text.substr(0, slash));
    // The mask is one of the 33 prefix masks, or left as it was.
    const std::string m(netmask.data());
    char expect[16];
    FUZZ_CHECK(m == "kept" || (ipv4_prefixlen2str(ipv4_str2prefixlen(m.c_str()), expect) == 0 && m == expect));
  } else {
    FUZZ_CHECK_EQ(std::string(address.data()), text);
    FUZZ_CHECK_EQ(std::string(netmask.data()), std::string("255.255.255.255"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int replaceSize = in.ConsumeIntegralInRange<int>(-1, 300);
  const int prefix = in.ConsumeIntegralInRange<int>(-2, 34);
  const size_t limit = in.ConsumeIntegralInRange<size_t>(0, 40);
  // Texts are C strings where the code takes C strings.
  auto text = [&] {
    std::string s = in.ConsumeRandomLengthString(200);
    return s.substr(0, s.find('\0'));
  };
  const std::string a = text(), b = text(), c = text(), d = text();
  const std::string bytes = in.ConsumeRandomLengthString(200);

  checkBase64(a, b);
  checkHex(bytes, a);
  checkDes(a, b, c);
  checkReplace(a, b.substr(0, 8), c.substr(0, 8), replaceSize);
  checkIpv4(d, prefix);

  MallocPtr<char> copy = cvstrndup(a.c_str(), limit);
  FUZZ_CHECK(copy != nullptr);
  FUZZ_CHECK_EQ(std::string(copy.get()), cut(a, limit));
  const bool blank = std::all_of(a.begin(), a.end(), [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
  FUZZ_CHECK_EQ(isWhitespaceString(a.c_str()), blank ? 1 : 0);
  FUZZ_CHECK_EQ(isNullOrWhitespaceString(a.c_str()), blank ? 1 : 0);
  return 0;
}
