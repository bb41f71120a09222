#include "keys/crypto_init.h"

#include <openssl/crypto.h>

int init_crypto() {
  // OPENSSL_INIT_NO_LOAD_CONFIG settles libcrypto's one-time "configuration"
  // step as done with none: the loads that key operations would otherwise
  // start on their own (fetching a cipher, activating the default provider)
  // find it already done. It has to reach libcrypto before anything else
  // does, which is why every path into key operations comes through here.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                 OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                             nullptr);
}
