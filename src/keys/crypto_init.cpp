/*
 * Fills libcrypto's process-wide tables of algorithms and error texts, keeping no state here.
 */
#include "keys/crypto_init.h"

#include <openssl/err.h>
#include <openssl/evp.h>

void init_crypto() {
  OPENSSL_add_all_algorithms_noconf();
  ERR_load_crypto_strings();
}
