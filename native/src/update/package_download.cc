#include "update/package_download.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "update/package_stream.h"

namespace ew {
namespace {

constexpr std::string_view kPackageAccept = "application/octet-stream";
constexpr std::string_view kRefusedLead = "`Download request failed with status: ";
constexpr std::string_view kRefusedTail = "`";
constexpr std::string_view kNoResponseHead = "the package answer ended before its head";

bool is_success(long status) { return status >= 200 && status <= 299; }

// The answer's validator of the kind that was asked with.
std::optional<std::string> same_kind(const HttpResponseHead& head, ResumeValidator::Kind kind) {
  return kind == ResumeValidator::Kind::ETag ? head.etag : head.last_modified;
}

// A value that goes back into a request header: no control bytes, so no header of
// the server's making can be added to what is sent.
bool header_safe(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  return std::none_of(value->begin(), value->end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// The staging file and the stream that fills it, or only the stream (hashing) when no
// location could take a file.
class PackageSink {
 public:
  PackageSink(InstallOptions options, bool hash) : options_(std::move(options)), hash_(hash) {}

  // Before a body taken from the package's first byte: the file emptied where it can
  // hold `size`, else the next location that can; none at all when no location can
  // be made or written. A full file system everywhere is the error.
  std::expected<void, std::string> start(std::optional<std::uint64_t> size) {
    stream_.reset();
    bytes_ = 0;
    if (file_) {
      auto emptied = file_->rewind(size);
      if (!emptied && !file_->ran_out_of_space()) return std::unexpected(emptied.error());
      if (!emptied) return move_on(size);
    } else if (!unstaged_) {
      StagingRequest request;
      request.size = size;
      auto made = StagedPackage::create(options_, request);
      if (!made && made.error().out_of_space) return std::unexpected(made.error().text);
      if (made) {
        file_.emplace(std::move(*made));
      } else {
        unstaged_ = made.error().text;
      }
    }
    stream_.emplace(file_ ? &*file_ : nullptr, hash_);
    return {};
  }

  // After a write found the file system full: the next location on another one.
  std::expected<void, std::string> move_on(std::optional<std::uint64_t> size) {
    stream_.reset();
    bytes_ = 0;
    StagingRequest request;
    request.size = size;
    request.first_location = file_->location_index() + 1;
    request.full_device = file_->device();
    const std::string full = std::string(std::system_category().message(ENOSPC));
    auto made = StagedPackage::create(options_, request);
    file_.reset();
    if (!made) return std::unexpected(made.error().out_of_space ? made.error().text : full);
    file_.emplace(std::move(*made));
    stream_.emplace(&*file_, hash_);
    return {};
  }

  bool push(std::span<const std::uint8_t> chunk) {
    if (!stream_->push(chunk)) return false;
    bytes_ += chunk.size();
    return true;
  }

  // The first write error, once the stream has stopped.
  std::string write_error() {
    auto done = stream_->finish();
    stream_.reset();
    return done ? std::string() : done.error();
  }
  bool out_of_space() const { return file_ && file_->ran_out_of_space(); }

  std::expected<DownloadedPackage, std::string> finish() {
    if (!stream_) return std::unexpected(std::string(kNoResponseHead));
    auto digest = stream_->finish();
    stream_.reset();
    if (!digest) return std::unexpected(digest.error());
    if (file_) {
      if (auto sealed = file_->seal(); !sealed) return std::unexpected(sealed.error());
    }
    return DownloadedPackage{std::move(file_), *digest, bytes_, unstaged_};
  }

  std::uint64_t bytes() const { return bytes_; }

 private:
  InstallOptions options_;
  bool hash_;
  std::optional<StagedPackage> file_;
  std::optional<PackageStream> stream_;  // after the file it writes, so it stops first
  std::optional<std::string> unstaged_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

std::optional<ResumeValidator> resume_validator(const HttpResponseHead& head) {
  if (header_safe(head.etag) && !head.etag->starts_with("W/"))
    return ResumeValidator{ResumeValidator::Kind::ETag, *head.etag};
  if (header_safe(head.last_modified))
    return ResumeValidator{ResumeValidator::Kind::LastModified, *head.last_modified};
  return std::nullopt;
}

ResumeStep decide_resume(const ResumeAnswer& a) {
  const auto ask_again = a.asked_again_before ? ResumeStep::Refuse : ResumeStep::AskAgain;
  if (!is_success(a.status)) return a.status == 416 && a.asked_from ? ask_again : ResumeStep::Refuse;
  if (a.status != 206) return ResumeStep::StartOver;
  const std::optional<ContentRange> range = a.head ? a.head->content_range : std::nullopt;
  if (!a.asked_from) {
    // Partial content nobody asked for: usable only when it is the start.
    return range && range->first == 0 ? ResumeStep::StartOver : ResumeStep::Refuse;
  }
  if (!range || range->first != *a.asked_from || !a.declared_size) return ask_again;
  // The rest of the package as first declared, no more and no less: a server that
  // changes its story could otherwise make the package grow without end.
  if (range->last + 1 != *a.declared_size) return ask_again;
  if (range->complete && *range->complete != *a.declared_size) return ask_again;
  if (a.head->content_length && *a.head->content_length != *a.declared_size - *a.asked_from) return ask_again;
  if (a.validator && a.head) {
    const auto now = same_kind(*a.head, a.validator->kind);
    if (now && *now != a.validator->value) return ask_again;
  }
  return ResumeStep::Resume;
}

std::string download_refused_text(long status) {
  return std::string(kRefusedLead) + status_with_reason(status) + std::string(kRefusedTail);
}

HttpRequest update_request(const UpdateSettings& s, std::string url, std::string_view accept) {
  HttpRequest r;
  r.url = std::move(url);
  r.accept = std::string(accept);
  r.user_agent = s.user_agent;
  r.timeout = s.request_timeout;
  r.ca_file = s.ca_file;
  r.https_only = s.https_only;
  r.getenv = s.getenv;
  return r;
}

InstallOptions install_options(const UpdateSettings& s) {
  InstallOptions options;
  options.executable_path = s.executable_path;
  options.package_kind = s.package_kind;
  options.getenv = s.getenv;
  return options;
}

std::expected<DownloadedPackage, std::string> download_package(const UpdateOffer& offer,
                                                               const ChunkCallback& on_chunk) {
  const UpdateSettings& s = offer.settings;
  PackageSink sink(install_options(s), signature_is_prehashed(offer.signature));
  std::optional<std::uint64_t> total;
  std::optional<ResumeValidator> validator;
  std::uint64_t reported = 0;  // what on_chunk has heard of
  bool answered = false;       // an answer's body has been taken
  bool asked_again = false;
  std::size_t tries = 0;       // further tries after a break

  for (;;) {
    HttpRequest request = update_request(s, offer.package_url, kPackageAccept);
    request.stall_timeout = s.stall_timeout;
    std::optional<std::uint64_t> asked_from;
    // Resumed only within a declared size: without one nothing bounds the rest.
    if (answered && validator && total && sink.bytes() > 0 && sink.bytes() < *total) {
      asked_from = sink.bytes();
      request.headers.push_back("Range: bytes=" + std::to_string(*asked_from) + "-");
      request.headers.push_back("If-Range: " + validator->value);
    }
    std::optional<ResumeStep> step;
    std::optional<std::string> failure;
    bool write_failed = false;

    auto head = http_get(
        request,
        [&](const HttpResponseHead& h) {
          step = decide_resume({h.status, asked_from, validator, &h, asked_again, total});
          if (*step == ResumeStep::Refuse || *step == ResumeStep::AskAgain) return false;
          if (*step == ResumeStep::StartOver) {
            total = h.content_length;
            validator = resume_validator(h);
            // A package larger than the free space fails here, before the body is read.
            if (auto started = sink.start(total); !started) {
              failure = started.error();
              return false;
            }
          }
          answered = true;
          return true;
        },
        [&](std::span<const std::uint8_t> chunk) {
          // The package ends at the size declared, whatever more the body brings.
          const bool past_end = total && sink.bytes() + chunk.size() > *total;
          if (past_end) chunk = chunk.first(static_cast<std::size_t>(*total - sink.bytes()));
          if (!sink.push(chunk)) {
            write_failed = true;  // the stream says why
            return false;
          }
          // Bytes fetched again after a start-over were heard of already.
          if (sink.bytes() > reported) {
            on_chunk(static_cast<std::size_t>(sink.bytes() - reported), total);
            reported = sink.bytes();
          }
          return !past_end;
        });

    if (step == ResumeStep::Refuse) return std::unexpected(download_refused_text(head ? head->status : 0));
    if (failure) return std::unexpected(*failure);
    if (write_failed) {
      std::string why = sink.write_error();
      if (!sink.out_of_space()) return std::unexpected(why);
      // Full before the end: the next location, the package from its start.
      if (auto moved = sink.move_on(total); !moved) return std::unexpected(moved.error());
      validator.reset();
      continue;
    }
    if (step == ResumeStep::AskAgain) {
      asked_again = true;
      validator.reset();  // no Range: the whole package, which then starts over
      continue;
    }
    if (head) {
      // The last writes may still find the file system full.
      auto done = sink.finish();
      if (done || !sink.out_of_space()) return done;
      if (auto moved = sink.move_on(total); !moved) return std::unexpected(moved.error());
      validator.reset();
      continue;
    }
    // A first answer that never came is not a break: the server is unreachable.
    if (!answered && !head.error().after_head) return std::unexpected(head.error().message);
    if (tries >= s.retry_pauses.size()) return std::unexpected(head.error().message);
    // The update's own worker waits out the pause; nothing else runs on it.
    std::this_thread::sleep_for(s.retry_pauses[tries++]);
  }
}

}  // namespace ew
