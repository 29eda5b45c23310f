#pragma once
// Takes the package off the transfer: each piece is written to the staging file on
// the receiving thread, while it is still in the processor's cache, and a copy goes
// through a few fixed buffers to a thread that hashes it, so hashing overlaps
// receiving and writing and memory stays the same for any size. (A writer thread of
// its own, copying from those buffers later, cost half again as much and was slower.)
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "update/install/staged_package.h"
#include "update/signature.h"

namespace ew {

class PackageStream {
 public:
  // Writes to `file` when there is one and hashes when `hash` is set (with neither it
  // only takes the bytes in). Without a thread to spare the hash is taken on the
  // caller's thread instead.
  PackageStream(StagedPackage* file, bool hash);
  PackageStream(const PackageStream&) = delete;
  PackageStream& operator=(const PackageStream&) = delete;
  ~PackageStream();

  // Writes the bytes and hands them to the hash. False once a write has failed;
  // finish() then says why.
  bool push(std::span<const std::uint8_t> bytes);
  // Waits until everything is hashed: the digest (when hashing), or the first write
  // error.
  std::expected<std::optional<PackageDigest::Value>, std::string> finish();

 private:
  // 8 MiB in flight, in pieces small enough that the hasher starts on a piece soon
  // after it fills.
  static constexpr std::size_t kBuffers = 16;
  static constexpr std::size_t kBufferBytes = 512 << 10;

  void publish_locked();
  void hash_loop();
  void stop();

  StagedPackage* file_;
  std::optional<PackageDigest> digest_;
  std::optional<std::string> error_;  // the first failed write
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<std::size_t> sizes_;
  std::size_t filling_ = 0;  // bytes in the buffer being filled

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t published_ = 0, hashed_ = 0;  // buffers, counted from the start
  bool closed_ = false;
  std::thread hasher_;
};

}  // namespace ew
