// The single translation unit that compiles Asio's implementation.
//
// The build fixes every configuration choice that Asio would otherwise make
// differently here (Asio before any standard header) and in the units that
// use it (standard headers first); see asio_impl in CMakeLists.txt.
#if !defined(ASIO_DISABLE_STD_ALIGNED_ALLOC)
#error "ASIO_DISABLE_STD_ALIGNED_ALLOC must be defined for every unit (asio_impl's compile definitions)"
#endif
#include <asio/impl/src.hpp>
// The TLS streams too (OpenSSL), for the HTTP server.
#include <asio/ssl/impl/src.hpp>
