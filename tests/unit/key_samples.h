// Key files that the openssl tool cannot make.
#pragma once

namespace keytest {

// A PKCS #12 file that holds nothing, no key and no certificate, with a
// SHA-1 MAC under "oldpass1": it opens with that passphrase, but no new
// PKCS #12 object can be built from what it holds.
constexpr char kEmptyPkcs12[] =
    "\x30\x49\x02\x01\x03\x30\x11\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01\xa0\x04\x04\x02\x30\x00\x30\x31\x30"
    "\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14\x22\x2f\xd9\xdb\xf9\x7b\xe7\x7d\x74\x8b\xfe\x4b\x62"
    "\x3b\x65\xaf\xd2\xc7\x79\x01\x04\x08\x9d\x53\x7a\x17\xa0\x10\x92\xa1\x02\x02\x08\x00";
constexpr unsigned kEmptyPkcs12Size = 75;
static_assert(sizeof kEmptyPkcs12 == kEmptyPkcs12Size + 1, "the sample's size");

}  // namespace keytest
