#include "p2p/v2/daemon/mesh.hpp"

#include <gtest/gtest.h>

#include "content.hpp"

namespace quillmet::p2p::v2::daemon {
namespace {

TEST(DedupKey, PinnedValues) {
  EXPECT_EQ(mesh::dedup_key(1, 2), 0xfb058313e6201d48ULL);
  EXPECT_EQ(mesh::dedup_key(0x0123456789abcdefULL, 0xfedcba9876543210ULL), 0x26a9fe81d3b46069ULL);
  EXPECT_EQ(mesh::dedup_key(0, 0), 0x76be999e3e25b2a0ULL);
  EXPECT_NE(mesh::dedup_key(1, 2), mesh::dedup_key(2, 1));
}

TEST(DedupKey, IsTheSameSipHashAsTheContentHash) {
  // The content hash of 8 bytes hashes the 16-byte message (length 8, the bytes): exactly
  // the key of origin 8 and those bytes read little-endian.
  for (std::uint64_t h : {0ULL, 1ULL, 0x8000000000000001ULL, 0xdeadbeefcafef00dULL}) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(h >> (8 * i));
    EXPECT_EQ(mesh::dedup_key(8, h), content::hash_bytes(std::span<const std::uint8_t>(le, 8))) << h;
  }
}

TEST(MeshCoordinator, OwnOriginAndMarking) {
  MeshCoordinator mesh(7);
  EXPECT_FALSE(mesh.should_process(7, 1));  // even with an empty memory
  EXPECT_TRUE(mesh.should_process(8, 1));
  mesh.mark_seen(8, 1);
  EXPECT_FALSE(mesh.should_process(8, 1));
  EXPECT_TRUE(mesh.should_process(8, 2));
  EXPECT_TRUE(mesh.should_process(9, 1));
  mesh.mark_seen(8, 1);
  EXPECT_EQ(mesh.len(), 1u);
}

TEST(MeshCoordinator, ForgetsTheLeastRecentlyMarkedKey) {
  MeshCoordinator mesh(0);
  mesh.mark_seen(1, 1);  // never re-marked
  mesh.mark_seen(2, 2);  // re-marked halfway
  mesh.mark_seen(3, 3);  // only checked
  for (std::uint64_t i = 0; i < 997; ++i) mesh.mark_seen(100, 1000 + i);
  ASSERT_EQ(mesh.len(), MeshCoordinator::kCapacity);
  mesh.mark_seen(2, 2);
  EXPECT_FALSE(mesh.should_process(3, 3));  // a check does not refresh
  mesh.mark_seen(100, 5000);
  EXPECT_TRUE(mesh.should_process(1, 1));
  EXPECT_FALSE(mesh.should_process(3, 3));
  mesh.mark_seen(100, 5001);
  EXPECT_TRUE(mesh.should_process(3, 3));
  EXPECT_FALSE(mesh.should_process(2, 2));
  EXPECT_FALSE(mesh.should_process(100, 1000 + 996));
  EXPECT_EQ(mesh.len(), MeshCoordinator::kCapacity);
}

}  // namespace
}  // namespace quillmet::p2p::v2::daemon
