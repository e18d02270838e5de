// Asio's non-template code, compiled once for the whole program: every target that includes
// Asio is built with BOOST_ASIO_SEPARATE_COMPILATION (see ostrane_asio), so none of them
// compiles it again.
#include <boost/asio/impl/src.hpp>
