// One-time set-up of OpenSSL's libcrypto for the key rewrite.
#pragma once

// Registers every cipher and digest (no OpenSSL configuration file is read)
// and loads libcrypto's error strings.
void init_crypto();
