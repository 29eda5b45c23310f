#include "update/package_stream.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/failure.h"

namespace ew {

PackageStream::PackageStream(StagedPackage* file, bool hash) : file_(file) {
  if (hash) digest_.emplace();
  if (!file_ && !digest_) return;
  try {
    buffers_.assign(kBuffers, std::vector<std::uint8_t>(kBufferBytes));
    sizes_.assign(kBuffers, 0);
    if (file_) writer_ = std::thread([this] { write_loop(); });
    if (digest_) hasher_ = std::thread([this] { hash_loop(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    stop();  // no second thread: everything happens in push()
    buffers_.clear();
  }
}

PackageStream::~PackageStream() { stop(); }

void PackageStream::stop() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (hasher_.joinable()) hasher_.join();
}

void PackageStream::consume(std::span<const std::uint8_t> bytes) {
  if (error_) return;
  if (file_) {
    if (auto written = file_->append(bytes); !written) {
      error_ = written.error();
      return;
    }
  }
  if (digest_) digest_->update(bytes);
}

bool PackageStream::free_buffer_locked() const {
  std::uint64_t done = published_;
  if (file_) done = std::min(done, written_);
  if (digest_) done = std::min(done, hashed_);
  return published_ - done < kBuffers;
}

void PackageStream::publish_locked() {
  sizes_[published_ % kBuffers] = filling_;
  ++published_;
  filling_ = 0;
  changed_.notify_all();
}

bool PackageStream::push(std::span<const std::uint8_t> bytes) {
  if (!threaded_) {
    consume(bytes);
    return !error_;
  }
  while (!bytes.empty()) {
    std::unique_lock lock(mutex_);
    if (error_) return false;
    if (filling_ == 0) {
      changed_.wait(lock, [this] { return error_ || free_buffer_locked(); });
      if (error_) return false;
    }
    std::vector<std::uint8_t>& buffer = buffers_[published_ % kBuffers];
    lock.unlock();
    // Only this thread touches the buffer being filled.
    const std::size_t n = std::min(bytes.size(), kBufferBytes - filling_);
    std::memcpy(buffer.data() + filling_, bytes.data(), n);
    filling_ += n;
    bytes = bytes.subspan(n);
    if (filling_ == kBufferBytes) {
      lock.lock();
      publish_locked();
    }
  }
  return true;
}

void PackageStream::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return written_ < published_ || closed_; });
    if (written_ == published_) return;  // closed and drained
    const std::size_t i = written_ % kBuffers;
    const bool failed = error_.has_value();
    lock.unlock();
    std::optional<std::string> error;
    if (!failed) {
      try {
        if (auto r = file_->append({buffers_[i].data(), sizes_[i]}); !r) error = r.error();
      } catch (...) {
        error = describe_exception(std::current_exception());
      }
    }
    lock.lock();
    if (error && !error_) error_ = std::move(error);
    ++written_;
    changed_.notify_all();
  }
}

void PackageStream::hash_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return hashed_ < published_ || closed_; });
    if (hashed_ == published_) return;
    const std::size_t i = hashed_ % kBuffers;
    lock.unlock();
    digest_->update({buffers_[i].data(), sizes_[i]});
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

std::expected<std::optional<PackageDigest::Value>, std::string> PackageStream::finish() {
  if (threaded_) {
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
