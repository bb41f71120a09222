// One-time set-up of OpenSSL's libcrypto for the key rewrite.
#pragma once

// Registers every cipher and digest and loads libcrypto's error strings,
// telling libcrypto first that it is to read no configuration file, ever:
// OPENSSL_CONF (and the default openssl.cnf) could otherwise name a provider
// or engine DLL that the elevated program would load at its first key
// operation. The first call in the process decides; later calls (each key
// rewrite makes one before it touches libcrypto) cost a check.
// Returns 1, or 0 when libcrypto could not be set up.
int init_crypto();
