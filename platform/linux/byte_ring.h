// SPDX-License-Identifier: MIT
// A bounded single-producer single-consumer ring of bytes between the capture thread (producer)
// and the spool writer thread (consumer). Lock-free: the two sides meet only through two atomic
// byte counters. The capacity is a whole number of audio frames, so a producer that commits whole
// frames always sees a contiguous free span of whole frames.
//
// The ring is sized for a long disk stall, but the writer normally empties it every second or so.
// Each time the producer finds it empty it starts again at the front, so a steady capture keeps
// reusing the same few megabytes (cache-warm, faulted in once) instead of touching every page of
// the ring on its way round: at 8 ch/96 kHz/24 bit a 10 s take faulted in and freed 23 MB of it.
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
    skip_to_.store(0, std::memory_order_relaxed);
  }
  std::size_t capacity() const { return capacity_; }

  // Producer: the contiguous free span at the write position (may be empty when full).
  std::span<std::uint8_t> writable() {
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    // A consumer that has not yet jumped the last skip reads nothing before its end.
    std::uint64_t tail =
        std::max(tail_.load(std::memory_order_acquire), skip_to_.load(std::memory_order_relaxed));
    if (head == tail && head % capacity_ != 0) {
      // Empty: skip to the front. The consumer jumps the skipped span when it sees the new head
      // (the skip is published before it).
      head += capacity_ - head % capacity_;
      tail = head;
      skip_to_.store(head, std::memory_order_relaxed);
      head_.store(head, std::memory_order_release);
    }
    const std::size_t free = capacity_ - static_cast<std::size_t>(head - tail);
    const std::size_t at = static_cast<std::size_t>(head % capacity_);
    return {data_.get() + at, std::min(free, capacity_ - at)};
  }
  // Producer: publishes `size` bytes written into writable().
  void commit(std::size_t size) {
    head_.store(head_.load(std::memory_order_relaxed) + size, std::memory_order_release);
  }

  // Consumer: the contiguous span of committed bytes at the read position (may be empty).
  std::span<const std::uint8_t> readable() {
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    // A skip is made only while the ring is empty, so one ahead of the read position that the
    // head has reached starts where the read position stands: nothing in between is data.
    if (const std::uint64_t skip = skip_to_.load(std::memory_order_relaxed); tail < skip && skip <= head) {
      tail = skip;
      tail_.store(tail, std::memory_order_release);
    }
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
  std::atomic<std::uint64_t> head_{0};     // total bytes committed, skips included
  std::atomic<std::uint64_t> tail_{0};     // total bytes consumed, skips included
  std::atomic<std::uint64_t> skip_to_{0};  // where the last skip to the front ended
};

}  // namespace audiocmd::platform
