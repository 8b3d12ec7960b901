# The QUIC endpoint layer: ngtcp2 with its GnuTLS crypto backend.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
target_link_libraries(${t} PRIVATE PkgConfig::NGTCP2_CRYPTO_GNUTLS PkgConfig::NGTCP2 PkgConfig::GNUTLS)
target_link_libraries(${t} PUBLIC OpenSSL::Crypto)
# libssl too: the loopback benchmark sets the endpoint beside TLS over TCP.
target_link_libraries(${t} PUBLIC OpenSSL::SSL)
