// Finding the private key that a connection's configuration file names.
#pragma once

enum KeyKind {
  KEY_KIND_PKCS12 = 1,  // "pkcs12": key, certificate and CA certificates in one file
  KEY_KIND_PEM = 2,     // "key": a PEM private key
};

enum {
  // A configuration line is read in pieces of at most this many characters.
  CONFIG_LINE_PIECE = 255,
};

// Reads the configuration file of connection index and finds its single
// "key" or "pkcs12" option. Returns 1 with the key file's full path in dest
// (size characters, terminator included) and its KeyKind in *kind; returns 0
// after showing why (1514 to 1519). *kind may have been set even then.
int find_key_reference(int index, char* dest, int size, int* kind);

// Parses the file name in text, the rest of an option line after the
// keyword and the blank or tab that follows it: blanks skipped, a name in
// double quotes taken whole, a doubled backslash standing for one, ";" and
// "#" ending an unquoted name. A relative name is made absolute against the
// connection's folder. Returns 1 with the path in dest, or 0 after message
// 1519 when it does not fit in size characters.
int parse_option_filename(int index, char* dest, int size, const char* text);
