/*
 * Re-encodes an image in any format stb_image can decode as a three-channel JPEG at the given
 * quality, collecting the encoder's output into a byte vector through a write callback.
 */
#include <stb_image.h>
#include <stb_image_write.h>

#include <limits>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "utils/utils.hpp"

namespace quillmet::utils {
namespace {

constexpr logging::Target kLog{"quillmet::utils"};

// Write callback for stbi_write_jpg_to_func: ctx is the output Bytes, and each call appends size
// bytes to it.
void append_to(void* ctx, void* data, int size) {
  auto* out = static_cast<Bytes*>(ctx);
  auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

}  // namespace

std::expected<Bytes, ClipboardError> compress_to_jpeg(ByteView bytes, std::uint8_t quality) {
  // stb takes the input length as int, so larger inputs are rejected before the cast.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(clipboard_error::save_failed("decode: image too large"));
  }
  int w = 0, h = 0, channels = 0;
  // JPEG holds no alpha: decode straight to RGB.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 3);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    return std::unexpected(clipboard_error::save_failed(fmt::format("decode: {}", why ? why : "unknown format")));
  }
  Bytes out;
  int ok = stbi_write_jpg_to_func(append_to, &out, w, h, 3, pixels, quality);
  // The pixels are freed before the encode result is checked, so both the success and failure
  // paths release them.
  stbi_image_free(pixels);
  if (!ok) return std::unexpected(clipboard_error::save_failed("encode: JPEG encoder failed"));
  kLog.debug("Compressed {}KB -> {}KB (JPEG {}%)", bytes.size() / 1024, out.size() / 1024, quality);
  return out;
}

}  // namespace quillmet::utils
