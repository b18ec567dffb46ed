// SPDX-License-Identifier: MIT
// The capture ring between the audio thread and the spool writer: every byte comes out once and in
// order however the two sides interleave, and a ring that the consumer keeps emptying is refilled
// from its front rather than walked round.
#include "platform/linux/byte_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace audiocmd::test {
namespace {

using platform::ByteRing;

TEST(ByteRing, EveryByteOnceAndInOrderUnderRacingSides) {
  constexpr std::size_t kFrame = 6;
  constexpr std::uint64_t kTotal = 8u << 20;
  ByteRing ring;
  ring.reset(kFrame * 1000);
  std::thread producer([&] {
    std::minstd_rand random(1);
    std::uint64_t next = 0;
    while (next < kTotal) {
      const std::span<std::uint8_t> room = ring.writable();
      const std::size_t frames = std::min<std::size_t>(room.size() / kFrame, 1 + random() % 300);
      const std::size_t size = std::min<std::uint64_t>(frames * kFrame, kTotal - next);
      for (std::size_t i = 0; i < size; ++i) room[i] = static_cast<std::uint8_t>((next + i) % 251);
      ring.commit(size);
      next += size;
      if (size == 0 || random() % 4 == 0) std::this_thread::yield();
    }
  });
  std::minstd_rand random(2);
  std::uint64_t seen = 0;
  std::uint64_t wrong = 0;
  while (seen < kTotal) {
    const std::span<const std::uint8_t> data = ring.readable();
    // Sometimes only part of what is there, as a write cut short by the disk would.
    const std::size_t take = random() % 3 == 0 ? data.size() / 2 : data.size();
    for (std::size_t i = 0; i < take; ++i) wrong += data[i] != (seen + i) % 251;
    ring.consume(take);
    seen += take;
    if (take == 0 || random() % 4 == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(ring.readable().empty());
}

TEST(ByteRing, AnEmptiedRingIsRefilledFromItsFront) {
  ByteRing ring;
  ring.reset(1000);
  const std::uint8_t* front = ring.writable().data();
  std::size_t furthest = 0;
  for (int round = 0; round < 50; ++round) {
    // Three writes of 100 bytes, then the consumer takes everything.
    for (int write = 0; write < 3; ++write) {
      const std::span<std::uint8_t> room = ring.writable();
      ASSERT_GE(room.size(), 100u);
      furthest = std::max<std::size_t>(furthest, static_cast<std::size_t>(room.data() - front) + 100);
      ring.commit(100);
    }
    std::size_t read = 0;
    for (std::span<const std::uint8_t> data = ring.readable(); !data.empty(); data = ring.readable()) {
      read += data.size();
      ring.consume(data.size());
    }
    ASSERT_EQ(read, 300u);
  }
  EXPECT_EQ(furthest, 300u);
  // A skip the consumer has not yet seen leaves the whole ring to the producer.
  EXPECT_EQ(ring.writable().size(), 1000u);
}

}  // namespace
}  // namespace audiocmd::test
