// Asio's TLS support, compiled once; kept apart from the rest of Asio so that only the
// programs using TLS through Asio link it (and OpenSSL with it).
#include <boost/asio/ssl/impl/src.hpp>
