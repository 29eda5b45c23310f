#pragma once
// The package download: streamed into its staging file as it arrives, and asked for
// again from the bytes already staged when the body breaks off (a reset, a stall, an
// early end), so a slow or shaky link still finishes and never starts from nothing.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/http_client.h"
#include "update/install/staged_package.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ew {

// What a resumed request names in If-Range, and how a later answer is compared with it.
struct ResumeValidator {
  enum class Kind { ETag, LastModified };
  Kind kind = Kind::ETag;
  std::string value;
};

// A strong ETag, else Last-Modified; none when the answer carries neither (a weak
// ETag may not stand in If-Range).
std::optional<ResumeValidator> resume_validator(const HttpResponseHead& head);

// What to do with the answer to one request for the package.
enum class ResumeStep {
  Resume,     // the body continues the bytes staged
  StartOver,  // the body is the package from its first byte: the staged bytes go
  AskAgain,   // take nothing of this answer; ask for the whole package without Range
  Refuse,     // the answer ends the download with its status
};

struct ResumeAnswer {
  long status = 0;
  // Range asked from this byte (with If-Range naming `validator`), or none.
  std::optional<std::uint64_t> asked_from;
  std::optional<ResumeValidator> validator;
  const HttpResponseHead* head = nullptr;  // its Content-Range and validators
  // The run asked again after a 416 or a changed validator already: once is enough.
  bool asked_again_before = false;
  // The package's size as the answer that started it declared; a resumed answer
  // must end there.
  std::optional<std::uint64_t> declared_size;
};

// 200 starts over; a 206 continues only when it covers exactly the bytes asked for,
// from the byte asked to the end of the size first declared (its Content-Range and
// Content-Length agreeing), under the same validator; a 416, or a 206 for other
// bytes, another size or another version, asks again once.
ResumeStep decide_resume(const ResumeAnswer& answer);

// The text of a refused package answer: "`Download request failed with status: 404 Not Found`".
std::string download_refused_text(long status);

// A request of the updater: its user agent, transport and proxy settings.
HttpRequest update_request(const UpdateSettings& settings, std::string url, std::string_view accept);

// What the installation of an offer is told: executable path, package kind, environment.
InstallOptions install_options(const UpdateSettings& settings);

using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// A downloaded package: in its staging file, or, when no location could take a file,
// only hashed on the way, with the reason the installation will give. The digest is
// there when the signature is prehashed (taken on the way, so the file is not read
// again for it).
struct DownloadedPackage {
  std::optional<StagedPackage> file;
  std::optional<PackageDigest::Value> digest;
  std::uint64_t size = 0;
  std::optional<std::string> unstaged;  // why there is no file
};

// Streams the offered package into its staging file. on_chunk hears of every byte
// once, in order, however often the package is asked for: a body that starts over
// reports nothing until it passes what was reported before. A refused or broken
// download leaves no file behind.
std::expected<DownloadedPackage, std::string> download_package(const UpdateOffer& offer,
                                                               const ChunkCallback& on_chunk);

}  // namespace ew
