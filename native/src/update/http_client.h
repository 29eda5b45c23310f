#pragma once
// The updater's HTTP client: GET only, streamed body, TLS verified against the
// system's certificate authorities, proxies from the usual environment variables.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ew {

struct HttpRequest {
  std::string url;
  std::string accept;      // value of the Accept header
  std::string user_agent;  // "emberwick-updater/<version>"
  // Further request headers, "Name: value" (Range, If-Range).
  std::vector<std::string> headers;
  // Limits the whole exchange, connecting to the last body byte, redirects included;
  // with stall_timeout set, only until the final response's head has arrived.
  std::optional<std::chrono::milliseconds> timeout;
  // Once the final head is in, the exchange fails only when nothing has arrived for
  // this long: a large body on a slow link takes what it takes.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Tests only: a CA file to trust instead of the system's store.
  std::optional<std::filesystem::path> ca_file;
  // Every hop, redirects included, must be https; libcurl refuses any other scheme.
  bool https_only = false;
  // Looks up proxy variables; the process environment when unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// "Content-Range: bytes FIRST-LAST/COMPLETE" of a 206 answer; COMPLETE may be "*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;
};

struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<ContentRange> content_range;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // Read for range answers: a multipart/byteranges body names its boundary here.
  std::string content_type;
};

struct HttpError {
  std::string message;   // the HTTP client's own text
  bool after_head = false;  // the status line and headers had already arrived
};

// Called once with the final response's head; returning false ends the exchange
// without reading the body (not an error).
using HeadHandler = std::function<bool(const HttpResponseHead&)>;
// Called for each piece of the body; returning false ends the exchange there, the
// rest unread (not an error either: the caller knows why it stopped).
using ChunkHandler = std::function<bool(std::span<const std::uint8_t>)>;

struct ParsedUrl {
  std::string text;    // the parser's serialisation
  std::string scheme;  // lower case
};

// Parses an absolute URL; the error is the URL parser's own text.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

namespace http_text {
inline constexpr std::string_view kRedirectNotHttps = "refused a redirect from https to an address that is not https: ";
inline constexpr std::string_view kRedirectScheme = "refused a redirect to an address that is not http or https: ";
}  // namespace http_text

// The next hop of a redirect from `from`: its Location, a relative one resolved
// against `from`. Leaving https (or any scheme when `https_only`) is refused.
std::expected<std::string, std::string> redirect_target(std::string_view from, std::string_view location,
                                                        bool https_only);

// Sends GET, following at most 10 redirects in a row, each taken from the head
// whatever body it carries. Yields the final response's head.
std::expected<HttpResponseHead, HttpError> http_get(const HttpRequest& request,
                                                    const HeadHandler& on_head,
                                                    const ChunkHandler& on_chunk);

// Requests one after another on a kept connection (HTTP/2 where the server offers
// it), as http_get sends each. Not for use from two threads at once.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  std::expected<HttpResponseHead, HttpError> get(const HttpRequest& request, const HeadHandler& on_head,
                                                 const ChunkHandler& on_chunk);

 private:
  const struct CurlLibrary* curl_ = nullptr;
  void* handle_ = nullptr;
};

// Content-Length as announced: visible ASCII, an unsigned 64-bit decimal, one
// optional leading "+"; anything else announces no size.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The "bytes FIRST-LAST/COMPLETE" form; anything else (other units, "*" ranges) reads as none.
std::optional<ContentRange> parse_content_range(std::string_view value);

// "404 Not Found"; "<unknown status code>" stands in for a missing reason phrase.
std::string status_with_reason(long status);

// The proxy to use for a request to `scheme`, from the environment, or none.
// The lower-case variable wins over the upper-case one.
std::optional<std::string> proxy_from_environment(
    std::string_view scheme,
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

}  // namespace ew
