#pragma once
// The trust store that OpenSSL takes from SSL_CERT_FILE / SSL_CERT_DIR (or its defaults),
// parsed once and shared by every TLS connection of the agent: the HTTP client's and the
// web sockets'. It is parsed again
// when either variable changes or after a day, so an updated store on disk is taken up.

#include <openssl/x509.h>

namespace tolvik::platform {

// A new reference to the current store, for SSL_CTX_set_cert_store; null when OpenSSL
// could not even build an empty one.
X509_STORE* shared_trust_store();

}  // namespace tolvik::platform
