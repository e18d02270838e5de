// Beast's non-template code, compiled once (BOOST_BEAST_SEPARATE_COMPILATION, see
// ostrane_asio).
#include <boost/beast/src.hpp>
