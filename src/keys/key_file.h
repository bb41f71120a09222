// Reading a key file whole, and replacing it in one step.
//
// A key is never rewritten in place: the new content goes into a file beside
// it (the key's name and ".qmnew", in the same folder, so that the rename
// cannot cross volumes), is flushed to the disk and only then put in the
// key's place in one step. Until then the key's name holds the complete old
// key; a failure on the way removes the new file again. While it is
// written the new file is marked for deletion (on Windows; on Linux it has
// no name yet), so that a program killed midway leaves nothing either;
// where the file system cannot do that, the next change deletes it first.
// The new file is always made new (on Windows not through a link, and with
// the key's own owner and access list); anything but a plain file left at
// its name makes the change fail rather than be followed.
#pragma once

#include <cstddef>
#include <vector>

// What the replacement needs of the file system. The platform provides
// KEY_FILE_PLATFORM; tests wrap it to make a step fail.
struct KeyFilePlatform {
  void* context;
  // 1 when the existing file at path may be replaced: it is not marked
  // read-only and can be opened for writing (it is not changed).
  int (*can_replace)(void* context, const char* path);
  // Creates (or empties) the file at path for writing; 1 with *handle set.
  int (*create)(void* context, const char* path, void** handle);
  // Writes all of data; 1 when every byte went.
  int (*write)(void* context, void* handle, const unsigned char* data, size_t size);
  // Flushes what was written to the disk and closes; 1 when both worked.
  int (*flush_close)(void* context, void* handle);
  // Closes after a failure, without flushing.
  void (*abandon)(void* context, void* handle);
  // Puts the file from in the place of the file to, in one step.
  int (*replace)(void* context, const char* from, const char* to);
  // Deletes the file at path.
  void (*remove)(void* context, const char* path);
};

extern const KeyFilePlatform KEY_FILE_PLATFORM;

enum { KEY_FILE_NEW_SUFFIX_LENGTH = 6 };
extern const char KEY_FILE_NEW_SUFFIX[];  // ".qmnew"

// The largest key file read: keys and PKCS #12 files are a few kilobytes.
enum { KEY_FILE_MAX_SIZE = 1 << 20 };

// Reads the file at path into bytes (binary). 1 on success; 0 when it cannot
// be opened or read, or is larger than KEY_FILE_MAX_SIZE.
int read_key_file(const char* path, std::vector<unsigned char>* bytes);

// Wipes and empties bytes.
void wipe_bytes(std::vector<unsigned char>* bytes);

enum KeyStoreResult {
  KEY_STORE_DONE = 1,
  KEY_STORE_CANNOT_OPEN = 0,   // the key may not be replaced, or no file can be made beside it
  KEY_STORE_WRITE_FAILED = 2,  // writing, flushing or the final rename failed
};

// Replaces the file at path with data as described above. After any result
// other than KEY_STORE_DONE the old file is unchanged under its name and the new
// file beside it is gone.
KeyStoreResult store_key_file(const KeyFilePlatform& platform, const char* path, const unsigned char* data,
                              size_t size);
