#include "update/package_stream.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace ew {

PackageStream::PackageStream(StagedPackage* file, bool hash) : file_(file) {
  if (!hash) return;
  digest_.emplace();
  try {
    buffers_.assign(kBuffers, std::vector<std::uint8_t>(kBufferBytes));
    sizes_.assign(kBuffers, 0);
    hasher_ = std::thread([this] { hash_loop(); });
  } catch (const std::system_error&) {
    buffers_.clear();  // no second thread: push() hashes as it goes
  }
}

PackageStream::~PackageStream() { stop(); }

void PackageStream::stop() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
}

void PackageStream::publish_locked() {
  sizes_[published_ % kBuffers] = filling_;
  ++published_;
  filling_ = 0;
  changed_.notify_all();
}

bool PackageStream::push(std::span<const std::uint8_t> bytes) {
  if (error_) return false;
  if (file_) {
    if (auto written = file_->append(bytes); !written) {
      error_ = written.error();
      return false;
    }
  }
  if (!digest_) return true;
  if (!hasher_.joinable()) {
    digest_->update(bytes);
    return true;
  }
  while (!bytes.empty()) {
    if (filling_ == 0) {
      std::unique_lock lock(mutex_);
      // A buffer is free again once the hasher is past it.
      changed_.wait(lock, [this] { return published_ - hashed_ < kBuffers; });
    }
    // Only this thread touches the buffer being filled.
    std::vector<std::uint8_t>& buffer = buffers_[published_ % kBuffers];
    const std::size_t n = std::min(bytes.size(), kBufferBytes - filling_);
    std::memcpy(buffer.data() + filling_, bytes.data(), n);
    filling_ += n;
    bytes = bytes.subspan(n);
    if (filling_ == kBufferBytes) {
      std::lock_guard lock(mutex_);
      publish_locked();
    }
  }
  return true;
}

void PackageStream::hash_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return hashed_ < published_ || closed_; });
    if (hashed_ == published_) return;  // closed and drained
    const std::size_t i = hashed_ % kBuffers;
    lock.unlock();
    digest_->update({buffers_[i].data(), sizes_[i]});
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

std::expected<std::optional<PackageDigest::Value>, std::string> PackageStream::finish() {
  if (hasher_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      if (filling_ > 0) publish_locked();
    }
    stop();
  }
  if (error_) return std::unexpected(*error_);
  if (!digest_) return std::optional<PackageDigest::Value>();
  return std::optional<PackageDigest::Value>(digest_->finish());
}

}  // namespace ew
