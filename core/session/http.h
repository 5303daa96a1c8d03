// HTTP/1.0 messages to and from the appliance, one request per TLS connection.
//
// The client writes the request in one TLS write, then reads until the appliance closes the TLS
// session and parses the raw text: no keep-alive, no chunked decoding, and Content-Length of an
// answer is not used. Header lookups search the raw answer text, and their quirks are part of what
// the appliance's answers have always been read with: the name is found anywhere in the text (not
// only at the start of a line), and the one character after the colon is skipped whatever it is.
//
// Every buffer that may hold credentials or cookies is a SecretBuffer, wiped when released.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/ossl_ptr.h"
#include "core/base/secret_buffer.h"

// An answer larger than this is refused: an appliance (or anything posing as one) that never closes
// the stream must not exhaust the client's memory.
inline constexpr size_t kHttpMaxAnswerSize = 16u * 1024 * 1024;

// One request. A member without a value is null (nullopt).
struct HttpReq {
  std::optional<SecretBuffer> method;   // "GET" or "POST"
  std::optional<SecretBuffer> host;     // Host line: the destination as given, bare IPv6 in brackets
  std::optional<SecretBuffer> path;     // request target: path and query
  std::optional<SecretBuffer> cookies;  // "name=value" pairs joined by "; "
  std::optional<SecretBuffer> body;     // application/x-www-form-urlencoded
  std::optional<SecretBuffer> userAgent;
};

// One answer: the whole raw text (status line, headers, blank line, body), always NUL-terminated.
struct HttpRes {
  int status = 0;  // from the status line; 0 when none could be read
  SecretBuffer content;
  [[nodiscard]] size_t length() const { return content.size(); }
};

// Each non-null argument is copied; a host with two or more colons (a bare IPv6 literal) is stored
// as "[host]". The user agent is the system's own.
HttpReq* httpReqNew(const char* method, const char* host, const char* path, const char* cookies, const char* body);
// Appends "name=value" to the cookies (behind "; " when there are some). False with errno EINVAL
// when an argument is null.
bool httpReqAddCookie(HttpReq* req, const char* name, const char* value);
// Replaces the user agent; null clears it (the request then carries an empty User-Agent line).
void httpReqSetUserAgent(HttpReq* req, const char* userAgent);
// Writes the request in one SSL_write and reads the answer as httpResRead does; writing the request
// and reading the whole answer take at most `timeout` seconds together. Null on any failure; errno
// EINVAL when method, path, host or the connection is missing.
HttpRes* httpReqSend(HttpReq* req, SSL* conn, int timeout);
// Wipes and frees every member and the request; null is ignored.
void httpReqFree(HttpReq* req);

HttpRes* httpResNew();
// Reads until the peer closes the TLS session, the whole answer within `timeout` seconds (the
// connection's deadline, setConnectionDeadline). Null on time-out (told to the user as no
// response), on any TLS error (a TCP close without a TLS close included) and for an answer beyond
// kHttpMaxAnswerSize.
HttpRes* httpResRead(SSL* conn, int timeout);
int httpResGetStatusCode(const HttpRes* res);
const char* httpResGetContent(const HttpRes* res);
// The value of header `name` (with or without its trailing colon), cut to outSize - 1 characters.
bool httpResGetHeaderStr(const HttpRes* res, const char* name, char* out, size_t outSize);
// The header's decimal value; when it is missing and `useDefault` is set, `defaultValue` is stored.
bool httpResGetHeaderInt(const HttpRes* res, const char* name, int* out, bool useDefault, int defaultValue);
// 1 for a non-zero decimal value, 0 for zero; the default as for httpResGetHeaderInt.
bool httpResGetHeaderBool(const HttpRes* res, const char* name, unsigned char* out, bool useDefault,
                          unsigned char defaultValue);
// The value of cookie `name` in the first Set-Cookie header (only that one is looked at).
bool httpResGetCookieStr(const HttpRes* res, const char* name, char* out, size_t outSize);
// Wipes and frees the content and the answer; null is ignored.
void httpResFree(HttpRes* res);

// Digits and ASCII letters stay, every other byte becomes "%XX" (a space is %20). Null for null;
// the caller frees the result.
char* EncodeURL(const char* text);
// EncodeURL for secrets: the encoded text in a SecretBuffer, the intermediate copy wiped. Nullopt
// for null or when memory runs out.
[[nodiscard]] std::optional<SecretBuffer> encodeUrlSecret(const char* text);
// 1 when `fd` becomes readable within `timeoutSeconds`, else 0 (with the no-response message on a
// time-out). A signal neither shortens the wait nor starts it again.
int wait_sslvpn_response(int fd, int timeoutSeconds);
// For the exchanges that read their answer with cv_ssl_read: bounds the rest of the exchange on
// `conn` (every later read) by `timeoutSeconds` from now, and waits for the answer's first byte as
// wait_sslvpn_response does. False when none came.
[[nodiscard]] bool awaitAnswer(SSL* conn, int timeoutSeconds);
// A new copy of the value of header `name` in a raw answer text, or null; the caller frees it.
char* get_header_value(const char* responseText, const char* name);

using HttpReqPtr = std::unique_ptr<HttpReq, CDeleter<httpReqFree>>;
using HttpResPtr = std::unique_ptr<HttpRes, CDeleter<httpResFree>>;

namespace http {

// The text of one HTTP/1.0 request: "METHOD TARGET HTTP/1.0", the header lines in the order they
// were added, a blank line, the body. Held in a SecretBuffer from the first byte, as requests carry
// passwords and session cookies.
class RequestText {
 public:
  RequestText(std::string_view method, std::string_view target);
  // Adds "name: value".
  RequestText& header(std::string_view name, std::string_view value);
  [[nodiscard]] size_t size() const { return text_.size(); }
  // The finished request; the builder is empty afterwards.
  [[nodiscard]] SecretBuffer finish(std::string_view body = {});

 private:
  SecretBuffer text_;
};

enum class HeaderStatus {
  Found,
  NameTooLong,  // the search key (name and colon) is longer than kMaxHeaderKey
  NotFound,
  NoEnd,  // no CR LF after the value
  Empty,  // the value is empty
};
inline constexpr size_t kMaxHeaderKey = 127;

struct HeaderLookup {
  HeaderStatus status;
  std::string_view value;  // set when Found; points into the searched text
};

// The lookup behind httpResGetHeaderStr and get_header_value: the key is `name` with a colon added
// unless it ends with one; its first occurrence anywhere in `text` counts; the value starts one
// character after the colon and ends before the next CR LF.
[[nodiscard]] HeaderLookup findHeader(std::string_view text, std::string_view name);

// The value of cookie `name` in one Set-Cookie value: after the first "name=" (a plain substring
// search) up to the next ";" or the end. Nullopt when "name=" is missing or ends the text.
[[nodiscard]] std::optional<std::string_view> findCookie(std::string_view setCookie, std::string_view name);

// Finds the blank line ("\r\n\r\n") that ends an answer's header in a stream read piece by piece.
// The blank line may be split over any number of pieces of any size, so the last three bytes of
// everything fed so far are carried to the next piece.
class HeaderEnd {
 public:
  // Offset in `piece` of the first body byte, or npos while the header goes on. Once it has
  // answered with an offset, the header is over and the finder must not be fed again.
  [[nodiscard]] size_t feed(std::string_view piece);

 private:
  std::string tail_;
};

}  // namespace http
