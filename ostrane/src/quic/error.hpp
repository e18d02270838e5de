#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrane::quic {

// Every failure of the QUIC layer, with a text that says what went wrong in words a log
// reader understands ("handshake timeout", "certificate verification failed: ...").
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How the peer ended a connection, as its CONNECTION_CLOSE frame said it.
struct PeerClose {
    bool application = false;  // an application close; otherwise a transport error
    std::uint64_t code = 0;
    std::string reason;
};

}  // namespace ostrane::quic
