// Test files made and checked with the openssl command-line tool.
//
// Natively the tool runs through the shell. A Windows test under Wine runs
// the host's tool through /bin/sh (Wine starts host programs but cannot wait
// for them, so the shell leaves the exit code in a file that is polled); on
// Windows itself, openssl.exe must be on PATH.
#pragma once

#include <string>

namespace keytest {

// A fresh empty folder for one test, removed with everything in it when the
// object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  // The folder as this program's file functions take it, without a trailing
  // separator, and a file in it.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;
  // A file in it as the openssl tool takes it.
  std::string tool_path(const std::string& name) const;

 private:
  std::string path_;
  std::string tool_path_;
};

// Runs "openssl ARGS" with its output (standard output and error) in
// output_file when that is not empty. A name in braces in args, {key.pem},
// stands for that file of the folder, quoted as the tool's path. Returns the
// tool's exit code, or -1 when it could not be run or did not end within a
// minute.
int run_openssl(const TempFolder& folder, const std::string& args, const std::string& output_file = "");

// Whether the tool can be run at all here.
bool openssl_available(const TempFolder& folder);

bool read_whole(const std::string& path, std::string* bytes);
bool write_whole(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

}  // namespace keytest
