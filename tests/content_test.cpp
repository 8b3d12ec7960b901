/*
 * Tests the clip-content model. It covers the byte hash: fixed values, sensitivity to every byte
 * and to length, and independence from metadata. It also covers the text forms of content types
 * and the extension-to-image-MIME lookup. Finally it covers ClipContent's constructors, deep
 * copies and UTF-8-checked text view. Cases are table-driven, with the input streamed into each
 * failure message.
 */
#include "content.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace quillmet {
namespace {

// Pins the hash of two inputs to fixed 64-bit values, so any change to the hashing shows up here;
// the empty input has a value of its own too.
TEST(ContentHash, KnownValues) {
  struct Case {
    std::string_view input;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"abc", 0x4aa3e4b34416e6c9ULL},
      {"", 0xbd60acb658c79e45ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content::hash_bytes(c.input), c.hash) << "input " << c.input;
  }
  EXPECT_EQ(content::hash_bytes(std::string_view("abc")), 5378393838603134665ULL);
}

TEST(ContentHash, BlockBoundariesAreConsistent) {
  // The length prefix makes every input cross the 8-byte block boundary differently; hashing
  // must depend on every byte and on the length.
  std::string s;
  std::set<std::uint64_t> seen;
  // Hashes each prefix of a growing string, lengths 0 to 39, and requires all 40 results to
  // differ; set::insert reports a repeat through a false .second.
  for (int n = 0; n < 40; ++n) {
    EXPECT_TRUE(seen.insert(content::hash_bytes(s)).second) << "collision at length " << n;
    s.push_back(static_cast<char>('a' + n % 26));
  }
  // A single zero byte must not hash like the empty input, so zero bytes cannot be dropped from
  // the end.
  EXPECT_NE(content::hash_bytes(std::string_view("\0", 1)), content::hash_bytes(std::string_view("")));
}

// Text and file items with equal bytes hash the same even though timestamp, compression and type
// differ, so only the data enters the hash.
TEST(ContentHash, DependsOnBytesOnly) {
  auto text = ClipContent::text("same bytes");
  auto file = ClipContent::file(to_bytes("same bytes"), "report.pdf");
  file.timestamp = 1;
  file.compression = "lz4";
  EXPECT_EQ(content::hash_bytes(text.data), content::hash_bytes(file.data));
}

// A file type is written as "file/" plus its name, an image type as its bare MIME, and text as
// "text".
TEST(ContentType, TextForms) {
  EXPECT_EQ(ContentType::file("report.pdf").as_str(), "file/report.pdf");
  EXPECT_EQ(ContentType::image("image/webp").as_str(), "image/webp");
  EXPECT_EQ(ContentType::text().as_str(), "text");
}

// Matching ignores case, "jpg" and "jpeg" share a MIME, and "heif" maps to image/heic. Unknown,
// empty or longer extensions such as "pngx" give nullopt.
TEST(ContentType, ImageMimeForExtension) {
  struct Case {
    std::string_view ext;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"png", "image/png"},   {"PNG", "image/png"},     {"JPEG", "image/jpeg"}, {"jpg", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},   {"bmp", "image/bmp"},   {"heic", "image/heic"},
      {"heif", "image/heic"}, {"svg", "image/svg+xml"}, {"tiff", std::nullopt}, {"", std::nullopt},
      {"pngx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType::image_mime_for_extension(c.ext), c.mime) << c.ext;
}

// Only the extension after the last dot of the final path component counts. A dot-file name, a dot
// in a folder name, "tar.gz" and a trailing dot give nothing. An invalid byte before the extension
// does not matter, but one inside it does.
TEST(ContentType, ImageMimeForPath) {
  struct Case {
    std::string path;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {"/home/u/a.B.PnG", "image/png"},
      {"shot.jpeg", "image/jpeg"},
      {"/tmp/README", std::nullopt},
      {"/tmp/.png", std::nullopt},
      {"/tmp/dir.png/file", std::nullopt},
      {"archive.tar.gz", std::nullopt},
      {"/tmp/x.", std::nullopt},
      {std::string("bad\xff.png"), "image/png"},
      {std::string("x.p\xffng"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType::image_mime_for_path(c.path), c.mime) << c.path;
}

TEST(ClipContent, Constructors) {
  // The manual clock fixes wall time at 1'700'000'000'123 ms, and the text constructor stores that
  // millisecond value unchanged as the timestamp.
  test::ScopedManualClock clock(runtime_defaults::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  auto t = ClipContent::text("hello");
  EXPECT_TRUE(t.content_type.is_text());
  EXPECT_EQ(t.data, to_bytes("hello"));
  EXPECT_EQ(t.timestamp, 1'700'000'000'123u);
  EXPECT_FALSE(t.compression);
  EXPECT_FALSE(t.aux_value);

  auto i = ClipContent::image(Bytes{1, 2, 3}, "image/png");
  ASSERT_TRUE(i.content_type.as_image());
  EXPECT_EQ(i.content_type.as_image()->mime, "image/png");
  EXPECT_EQ(i.data, (Bytes{1, 2, 3}));

  auto f = ClipContent::file(Bytes{}, "unknown");
  ASSERT_TRUE(f.content_type.as_file());
  EXPECT_EQ(f.content_type.as_file()->name, "unknown");
}

// Changing b's data and compression after the copy must leave a as it was, so the copy owns its
// own buffers; aux_value is carried over too.
TEST(ClipContent, CopiesAreDeep) {
  auto a = ClipContent::text("one");
  a.compression = "lz4";
  a.aux_value = 7;
  ClipContent b = a;
  b.data[0] = 'X';
  *b.compression = "none";
  EXPECT_EQ(a.data, to_bytes("one"));
  EXPECT_EQ(*a.compression, "lz4");
  EXPECT_EQ(b.aux_value, 7u);
}

// as_text answers only for text items holding valid UTF-8. An empty text gives an empty string,
// not nullopt. Image or file items give nullopt even when their bytes are valid UTF-8.
TEST(ClipContent, AsText) {
  struct Case {
    ClipContent item;
    std::optional<std::string> text;
  };
  std::vector<Case> cases;
  cases.push_back({ClipContent::text("plain"), "plain"});
  cases.push_back({ClipContent::text("h\xc3\xa9llo \xf0\x9f\x98\x80"), "h\xc3\xa9llo \xf0\x9f\x98\x80"});
  cases.push_back({ClipContent::text(""), ""});
  cases.push_back({ClipContent::text("\xff\xfe"), std::nullopt});
  cases.push_back({ClipContent::text("\xc0\xaf"), std::nullopt});         // overlong
  cases.push_back({ClipContent::text("\xed\xa0\x80"), std::nullopt});     // surrogate
  cases.push_back({ClipContent::text("\xf4\x90\x80\x80"), std::nullopt}); // above U+10FFFF
  cases.push_back({ClipContent::text("cut \xe2\x82"), std::nullopt});     // truncated
  cases.push_back({ClipContent::image(to_bytes("valid utf8"), "image/png"), std::nullopt});
  cases.push_back({ClipContent::file(to_bytes("valid utf8"), "a.txt"), std::nullopt});
  for (const auto& c : cases) EXPECT_EQ(c.item.as_text(), c.text);
}

}  // namespace
}  // namespace quillmet
