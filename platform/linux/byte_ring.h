// SPDX-License-Identifier: MIT
// A bounded single-producer single-consumer ring of bytes between the capture thread (producer)
// and the spool writer thread (consumer). Lock-free: the two sides meet only through two atomic
// byte counters. The capacity is a whole number of audio frames, so a producer that commits whole
// frames always sees a contiguous free span of whole frames.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace audiocmd::platform {

class ByteRing {
 public:
  // Allocates `capacity` bytes (not touched until used). Not concurrent with anything.
  void reset(std::size_t capacity) {
    if (capacity != capacity_) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      capacity_ = capacity;
    }
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
  }
  std::size_t capacity() const { return capacity_; }

  // Producer: the contiguous free span at the write position (may be empty when full).
  std::span<std::uint8_t> writable() {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t free = capacity_ - static_cast<std::size_t>(head - tail);
    const std::size_t at = static_cast<std::size_t>(head % capacity_);
    return {data_.get() + at, std::min(free, capacity_ - at)};
  }
  // Producer: publishes `size` bytes written into writable().
  void commit(std::size_t size) {
    head_.store(head_.load(std::memory_order_relaxed) + size, std::memory_order_release);
  }

  // Consumer: the contiguous span of committed bytes at the read position (may be empty).
  std::span<const std::uint8_t> readable() const {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::size_t used = static_cast<std::size_t>(head - tail);
    const std::size_t at = static_cast<std::size_t>(tail % capacity_);
    return {data_.get() + at, std::min(used, capacity_ - at)};
  }
  // Consumer: releases `size` bytes of readable().
  void consume(std::size_t size) {
    tail_.store(tail_.load(std::memory_order_relaxed) + size, std::memory_order_release);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::atomic<std::uint64_t> head_{0};  // total bytes committed
  std::atomic<std::uint64_t> tail_{0};  // total bytes consumed
};

}  // namespace audiocmd::platform
