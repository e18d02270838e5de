// Boost.URL's non-template code, compiled once: Debian packages it as a library of its own
// (libboost-url), which the packaged programs would then depend on for a few parsers.
#include <boost/url/src.hpp>
