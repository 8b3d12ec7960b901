/*
 * Builds an in-memory RGB PNG of w by h pixels with stb_image_write.
 */
#pragma once
// A small, complete PNG for clipboard tests.
#include <stb_image_write.h>

#include "common/bytes.hpp"

namespace quillmet::test {

inline Bytes make_png(int w = 8, int h = 6) {
  Bytes pixels(static_cast<std::size_t>(w * h * 3));
  // Each byte is i*7 truncated to 8 bits, a fixed pattern.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  Bytes out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<Bytes*>(ctx);
        o->insert(o->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &out, w, h, 3, pixels.data(), w * 3);
  return out;
}

}  // namespace quillmet::test
