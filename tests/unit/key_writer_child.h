// qm_key_writer.exe (Windows): a program that dies while it writes a key.
//
// Run as "qm_key_writer.exe KIND PATH OLD NEW", it changes the passphrase
// of the key at PATH (KIND "pem" or "pkcs12") from OLD to NEW and ends
// itself with TerminateProcess after half of the new content is written.
#pragma once

constexpr char kKeyWriterExe[] = "qm_key_writer.exe";  // beside the unit tests
constexpr unsigned kKeyWriterKilled = 9;               // its exit code when it died writing
