# Image decoding and JPEG encoding (stb ships its implementations compiled into libstb).
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(${t} PUBLIC PkgConfig::STB)
