# Every third-party library the areas link against, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(OpenSSL REQUIRED)

add_library(quillmet_deps INTERFACE)
target_link_libraries(quillmet_deps INTERFACE
  Boost::headers fmt::fmt nlohmann_json::nlohmann_json tomlplusplus::tomlplusplus
  OpenSSL::Crypto Threads::Threads)
target_compile_definitions(quillmet_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
