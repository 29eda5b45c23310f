#include "update/http_client.h"

#include "platform/environment.h"
#include "update/curl_library.h"

#include <cctype>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

namespace ew {
namespace {

// The first request is not counted: hops 0 to 10 may go out, so at most eleven requests, and a
// redirect answered on hop 10 is the error.
constexpr int kMaxRedirects = 10;
constexpr std::string_view kUnknownStatus = "<unknown status code>";

// Must run before the first easy handle is made. Threads arriving together wait in call_once until
// the first has finished.
void init_curl_once(const CurlLibrary& curl) {
  static std::once_flag once;
  std::call_once(once, [&curl] { curl.global_init(CURL_GLOBAL_DEFAULT); });
}

// The deleters carry the table because libcurl's functions are reached through loaded pointers,
// not linked symbols.
struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
struct UrlDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
};
// Strings returned by curl_url_get belong to libcurl's allocator and have to go back through
// curl_free.
struct CurlFree {
  const CurlLibrary* curl;
  void operator()(char* p) const { curl->free(p); }
};

// An empty variable counts as unset, so an empty http_proxy falls through to HTTP_PROXY.
std::optional<std::string> first_set(
    std::initializer_list<const char*> names,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  for (const char* n : names) {
    auto v = getenv(n);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// A URL that does not parse gives "", which matches neither scheme in proxy_from_environment and
// leaves only the all_proxy pair.
std::string scheme_of(const std::string& url) {
  auto parsed = parse_url(url);
  return parsed ? parsed->scheme : std::string();
}

// Other 3xx answers, such as 300 or 304, are final responses and reach the caller even if they
// carry a Location.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect's own page is read this far so the connection can serve the next hop;
// past it the hop is dropped unread.
constexpr std::size_t kRedirectBodyBound = 16 * 1024;

using Clock = std::chrono::steady_clock;

// State of one hop of the exchange, shared with the libcurl callbacks.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  const std::string* url = nullptr;  // this hop's address, the base of a relative Location
  bool examined = false;      // the hop's final head has been looked at
  bool redirecting = false;   // this hop's body is a redirect's and is dropped
  std::optional<std::string> location;  // the redirect's Location, resolved
  std::size_t redirect_body = 0;
  bool redirect_cut = false;  // the redirect's body was longer than worth reading
  // Set just before on_head runs; with head_in it becomes HttpError::after_head.
  bool head_delivered = false;
  bool stopped = false;       // a handler asked to stop
  // Holds what a handler threw until http_get can rethrow it outside libcurl.
  std::exception_ptr failure;
  HttpResponseHead head;
  // The two-part limit: the head by a deadline, then no silence longer than `stall`.
  std::optional<Clock::time_point> head_deadline;
  // When unset, on_header and on_progress are not installed, and the fields below play no part in
  // the outcome.
  std::optional<std::chrono::milliseconds> stall;
  Clock::time_point last_arrival{};
  bool head_in = false;       // a final (non-1xx) head has ended
  bool timed_out = false;
};

// Copies the value, because the curl_header belongs to the handle and a later lookup may overwrite
// it.
std::optional<std::string> header_value(const CurlLibrary& curl, CURL* handle, const char* name) {
  curl_header* h = nullptr;
  // Index 0 takes the first header of that name. CURLH_HEADER leaves out trailers and 1xx headers,
  // and -1 selects the last request made on the handle.
  if (curl.easy_header(handle, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) return std::nullopt;
  return std::string(h->value);
}

// A length or range that does not parse leaves its field empty, exactly as an absent header does.
HttpResponseHead read_head(const CurlLibrary& curl, CURL* handle) {
  HttpResponseHead head;
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
  if (auto v = header_value(curl, handle, "Content-Length")) head.content_length = parse_content_length(*v);
  if (auto v = header_value(curl, handle, "Content-Range")) head.content_range = parse_content_range(*v);
  if (auto v = header_value(curl, handle, "Content-Type")) head.content_type = *v;
  head.etag = header_value(curl, handle, "ETag");
  head.last_modified = header_value(curl, handle, "Last-Modified");
  return head;
}

// Looks at the hop's final head once; returns false when the caller stopped the exchange.
bool examine(Transfer& t) {
  if (t.examined) return !t.stopped;
  t.examined = true;
  t.head = read_head(*t.curl, t.handle);
  if (is_followed_redirect(t.head.status)) {
    // The head itself names the next hop; libcurl's own redirect address is not
    // filled in yet while the body arrives.
    if (auto location = header_value(*t.curl, t.handle, "Location")) {
      t.location = std::move(*location);
      t.redirecting = true;
      return true;
    }
  }
  t.head_delivered = true;
  if (!(*t.on_head)(t.head)) t.stopped = true;
  return !t.stopped;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_arrival = Clock::now();
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    t.curl->easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t.head_in = true;
      try {
        if (!examine(t)) return 0;
      } catch (...) {
        t.failure = std::current_exception();
        return 0;
      }
    }
  }
  return n;
}

// libcurl calls this about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // The two limits never overlap. Before the head only the deadline counts, afterwards only
  // silence: with a stall limit of 10 s, a five-minute body passes if something arrives every 2 s.
  const bool late_head = !t.head_in && t.head_deadline && now > *t.head_deadline;
  const bool stalled = t.head_in && t.stall && now - t.last_arrival > *t.stall;
  if (!late_head && !stalled) return 0;
  t.timed_out = true;
  // Non-zero makes perform return CURLE_ABORTED_BY_CALLBACK; timed_out lets http_get report that
  // as a timeout.
  return 1;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.stall) t.last_arrival = Clock::now();
  try {
    if (!examine(t)) return CURL_WRITEFUNC_ERROR;
    if (t.redirecting) {
      t.redirect_body += n;
      if (t.redirect_body <= kRedirectBodyBound) return n;
      t.redirect_cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!(*t.on_chunk)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n))) {
      t.stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// The error buffer has the more specific text. http_get empties it before each hop, so a message
// from an earlier hop cannot be picked up.
HttpError make_error(const CurlLibrary& curl, CURLcode code, const char* errbuf, bool after_head) {
  std::string text = (errbuf && errbuf[0]) ? std::string(errbuf) : curl.easy_strerror(code);
  return HttpError{std::move(text), after_head};
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& curl = **loaded;
  // url_set takes a C string and would see only the part before an embedded NUL, so such text is
  // refused outright.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(curl.url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url(), UrlDeleter{&curl});
  if (!u) return std::unexpected(std::string(curl.url_strerror(CURLUE_OUT_OF_MEMORY)));
  // A string_view need not end in NUL; the copy does.
  std::string owned(text);
  // Any scheme parses (the callers judge it); stray spaces and non-ASCII bytes are
  // percent-encoded rather than sent raw.
  CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, owned.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl.url_strerror(rc)));
  char* raw_url = nullptr;
  char* raw_scheme = nullptr;
  if ((rc = curl.url_get(u.get(), CURLUPART_URL, &raw_url, 0)) != CURLUE_OK) {
    return std::unexpected(std::string(curl.url_strerror(rc)));
  }
  std::unique_ptr<char, CurlFree> url_owner(raw_url, CurlFree{&curl});
  if ((rc = curl.url_get(u.get(), CURLUPART_SCHEME, &raw_scheme, 0)) != CURLUE_OK) {
    return std::unexpected(std::string(curl.url_strerror(rc)));
  }
  std::unique_ptr<char, CurlFree> scheme_owner(raw_scheme, CurlFree{&curl});
  // Copies both strings before their owners free them.
  ParsedUrl out{raw_url, raw_scheme};
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Visible ASCII is checked over the whole value first, so "12 " is refused for its trailing space.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return std::nullopt;
  }
  // Only one sign is dropped: "+5" gives 5, while "+" becomes empty and "++5" meets a non-digit.
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. At n = 1844674407370955161 a digit 5 still fits
    // and gives the 64-bit maximum; a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// For "bytes 0-499/1000" the rest is "0-499/1000", with the dash at 1 and the slash at 5, giving
// first 0, last 499 and complete 1000.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // parse_content_length accepts a leading "+"; a range does not, so it is refused beforehand.
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    return parse_content_length(digits);
  };
  auto first = number(value.substr(0, dash));
  auto last = number(value.substr(dash + 1, slash - dash - 1));
  // Both ends are inclusive, so first equal to last is a valid one-byte range.
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view complete = value.substr(slash + 1);
  if (complete != "*") {
    range.complete = number(complete);
    // `last` is a zero-based offset and must lie below the total: 0-499/500 is accepted, 0-499/499
    // is not.
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}

// The number is kept even without a known phrase: 299 gives "299 <unknown status code>".
std::string status_with_reason(long status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = kUnknownStatus; break;
  }
  return std::to_string(status) + " " + std::string(reason);
}

// Expects the scheme in lower case, as parse_url returns it.
std::optional<std::string> proxy_from_environment(
    std::string_view scheme,
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  // libcurl on its own skips the upper-case HTTP_PROXY; reading all of them here
  // keeps every variable with the same weight.
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = first_set({"http_proxy", "HTTP_PROXY"}, getenv);
  if (scheme == "https") proxy = first_set({"https_proxy", "HTTPS_PROXY"}, getenv);
  // The general pair is only a fallback: for https, a non-empty HTTPS_PROXY beats all_proxy.
  if (!proxy) proxy = first_set({"all_proxy", "ALL_PROXY"}, getenv);
  return proxy;
}

std::expected<std::string, std::string> redirect_target(std::string_view from, std::string_view location,
                                                        bool https_only) {
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& curl = **loaded;
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url(), UrlDeleter{&curl});
  if (!u) return std::unexpected(std::string(curl.url_strerror(CURLUE_OUT_OF_MEMORY)));
  const std::string base(from);
  std::string target(location);
  if (target.find('\0') != std::string::npos) {
    return std::unexpected(std::string(curl.url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Set on a handle that holds the request's address, a relative reference resolves against it.
  if (rc == CURLUE_OK) {
    rc = curl.url_set(u.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  }
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl.url_strerror(rc)));
  char* raw = nullptr;
  if ((rc = curl.url_get(u.get(), CURLUPART_URL, &raw, 0)) != CURLUE_OK) {
    return std::unexpected(std::string(curl.url_strerror(rc)));
  }
  std::unique_ptr<char, CurlFree> owner(raw, CurlFree{&curl});
  std::string next(raw);
  const std::string from_scheme = scheme_of(base);
  const std::string to_scheme = scheme_of(next);
  if (to_scheme != "https" && (https_only || from_scheme == "https")) {
    return std::unexpected(std::string(http_text::kRedirectNotHttps) + next);
  }
  if (to_scheme != "https" && to_scheme != "http") {
    return std::unexpected(std::string(http_text::kRedirectScheme) + next);
  }
  return next;
}

HttpSession::HttpSession() = default;

HttpSession::~HttpSession() {
  if (handle_) curl_->easy_cleanup(handle_);
}

std::expected<HttpResponseHead, HttpError> http_get(const HttpRequest& request,
                                                    const HeadHandler& on_head,
                                                    const ChunkHandler& on_chunk) {
  HttpSession session;
  return session.get(request, on_head, on_chunk);
}

std::expected<HttpResponseHead, HttpError> HttpSession::get(const HttpRequest& request,
                                                            const HeadHandler& on_head,
                                                            const ChunkHandler& on_chunk) {
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(HttpError{loaded.error(), false});
  const CurlLibrary& curl = **loaded;
  init_curl_once(curl);
  if (!handle_) {
    curl_ = &curl;
    handle_ = curl.easy_init();
    if (!handle_) return std::unexpected(HttpError{curl.easy_strerror(CURLE_FAILED_INIT), false});
  }
  CURL* h = handle_;
  auto getenv = request.getenv ? request.getenv : environment_variable;

  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl.slist_append(nullptr, ("Accept: " + request.accept).c_str()), SlistDeleter{&curl});
  for (const auto& line : request.headers) {
    curl_slist* more = curl.slist_append(headers.get(), line.c_str());
    if (!more) return std::unexpected(HttpError{curl.easy_strerror(CURLE_OUT_OF_MEMORY), false});
    headers.release();
    headers.reset(more);
  }
  char errbuf[CURL_ERROR_SIZE];
  std::string no_proxy = first_set({"no_proxy", "NO_PROXY"}, getenv).value_or("");

  // Every option is set for each request: the handle, and with it the connection,
  // is kept from one request to the next.
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Redirects are followed here, hop by hop, so each hop gets the proxy of its own scheme.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  // A proxy's CONNECT answer is no hop of the exchange.
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Certificate and host name checks stay at libcurl's defaults: both on.
  std::string ca_file = request.ca_file ? request.ca_file->string() : std::string();
  if (request.ca_file) curl.easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, request.stall_timeout ? 0L : 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  // Larger reads mean fewer callbacks and copies for a package of many megabytes;
  // progress still changes only with the whole percentage.
  curl.easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

  auto start = std::chrono::steady_clock::now();
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    Transfer t;
    t.curl = &curl;
    t.handle = h;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    t.url = &url;
    t.stall = request.stall_timeout;
    t.last_arrival = Clock::now();
    errbuf[0] = '\0';

    std::string proxy = proxy_from_environment(scheme_of(url), getenv).value_or("");
    curl.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means a direct connection
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (request.stall_timeout) {
      // libcurl's own time limit would also cut the body: the head's deadline is kept here.
      if (request.timeout) t.head_deadline = start + *request.timeout;
    } else if (request.timeout) {
      auto left = *request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        return std::unexpected(HttpError{curl.easy_strerror(CURLE_OPERATION_TIMEDOUT), false});
      }
      curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    CURLcode rc = curl.easy_perform(h);
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.stopped) return t.head;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.timed_out) {
      return std::unexpected(HttpError{curl.easy_strerror(CURLE_OPERATION_TIMEDOUT), t.head_delivered || t.head_in});
    }
    if (rc != CURLE_OK && !t.redirect_cut) {
      return std::unexpected(make_error(curl, rc, errbuf, t.head_delivered || t.head_in));
    }
    if (!t.examined && !examine(t)) return t.head;
    if (!t.redirecting) return t.head;

    if (hop + 1 > kMaxRedirects) {
      return std::unexpected(HttpError{curl.easy_strerror(CURLE_TOO_MANY_REDIRECTS), false});
    }
    auto next = redirect_target(url, *t.location, request.https_only);
    if (!next) return std::unexpected(HttpError{next.error(), false});
    url = std::move(*next);
  }
}

}  // namespace ew
