// What the TLS files of base share: the library's reasons for a failure, and a socket BIO that
// never raises SIGPIPE.
#pragma once

#include <openssl/bio.h>

#include <string>

namespace base::tls_internal {

// `message` followed by the library's queued reasons (the queue is emptied).
std::string openssl_reason(std::string message);

// A BIO over the socket `fd`, which it neither owns nor closes. The library's own socket BIO
// writes with write(2), which raises SIGPIPE when the peer has gone; this one sends with
// MSG_NOSIGNAL, so a closed peer is an EPIPE failure. EAGAIN sets the retry flags, so it serves
// non-blocking sockets too. Null when the library cannot make it.
BIO* nosignal_socket_bio(int fd);

}  // namespace base::tls_internal
