#pragma once
// Takes the package off the transfer thread: the body is copied into a few fixed
// buffers, and one thread writes them to the staging file while another hashes them,
// so receiving, writing and hashing overlap and memory stays the same for any size.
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
  // only takes the bytes in). Without threads to spare the work is done on the
  // caller's thread instead.
  PackageStream(StagedPackage* file, bool hash);
  PackageStream(const PackageStream&) = delete;
  PackageStream& operator=(const PackageStream&) = delete;
  ~PackageStream();

  // Copies the bytes in. False once a write has failed; finish() then says why.
  bool push(std::span<const std::uint8_t> bytes);
  // Waits until everything is written and hashed: the digest (when hashing), or the
  // first write error.
  std::expected<std::optional<PackageDigest::Value>, std::string> finish();

 private:
  // 8 MiB in flight, in pieces small enough that the writer and the hasher start on
  // a piece soon after it fills, while it is still in the processor's cache.
  static constexpr std::size_t kBuffers = 16;
  static constexpr std::size_t kBufferBytes = 512 << 10;

  void publish_locked();
  void write_loop();
  void hash_loop();
  void consume(std::span<const std::uint8_t> bytes);  // the same work, inline
  void stop();

  // The buffer after `done` buffers is free once the writer and the hasher are past it.
  bool free_buffer_locked() const;

  StagedPackage* file_;
  std::optional<PackageDigest> digest_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<std::size_t> sizes_;
  std::size_t filling_ = 0;  // bytes in the buffer being filled

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t published_ = 0, written_ = 0, hashed_ = 0;  // buffers, counted from the start
  bool closed_ = false;
  std::optional<std::string> error_;
  bool threaded_ = false;
  std::thread writer_, hasher_;
};

}  // namespace ew
