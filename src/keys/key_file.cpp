/*
 * Loads a key into a vector that the caller must wipe, and swaps in new content through the
 * operations in a KeyFilePlatform. Storing goes strictly check, create, write, flush and close,
 * replace; a failure after creation removes the new file.
 */
#include "keys/key_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/secure_wipe.h"

const char KEY_FILE_NEW_SUFFIX[] = ".qmnew";
static_assert(sizeof KEY_FILE_NEW_SUFFIX - 1 == KEY_FILE_NEW_SUFFIX_LENGTH, "suffix length");

int read_key_file(const char* path, std::vector<unsigned char>* bytes) {
  bytes->clear();
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  // Read in blocks into a buffer that grows only by reserving ahead, so no
  // copy of the key is left behind in freed memory.
  bytes->reserve(KEY_FILE_MAX_SIZE + 1);
  unsigned char block[4096];
  size_t got;
  int ok = 1;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    // Tested before inserting, so the vector stays within its reservation; exactly 1048576 bytes
    // still pass.
    if (bytes->size() + got > KEY_FILE_MAX_SIZE) {
      ok = 0;
      break;
    }
    bytes->insert(bytes->end(), block, block + got);
  }
  // fread returns 0 at the end and on error alike; only ferror tells them apart.
  if (std::ferror(file)) ok = 0;
  std::fclose(file);
  secure_wipe(block, sizeof block);
  if (!ok) wipe_bytes(bytes);
  return ok;
}

void wipe_bytes(std::vector<unsigned char>* bytes) {
  // Wiping must precede clear, after which size() is 0.
  if (!bytes->empty()) secure_wipe(bytes->data(), bytes->size());
  bytes->clear();
}

KeyStoreResult store_key_file(const KeyFilePlatform& platform, const char* path, const unsigned char* data,
                              size_t size) {
  if (!platform.can_replace(platform.context, path)) return KEY_STORE_CANNOT_OPEN;
  const std::string new_path = std::string(path) + KEY_FILE_NEW_SUFFIX;
  void* handle = nullptr;
  if (!platform.create(platform.context, new_path.c_str(), &handle)) return KEY_STORE_CANNOT_OPEN;
  if (!platform.write(platform.context, handle, data, size)) {
    platform.abandon(platform.context, handle);
    platform.remove(platform.context, new_path.c_str());
    return KEY_STORE_WRITE_FAILED;
  }
  // flush_close frees the handle even when it fails, so abandon must not follow; replace runs only
  // after a successful flush.
  if (!platform.flush_close(platform.context, handle) || !platform.replace(platform.context, new_path.c_str(), path)) {
    platform.remove(platform.context, new_path.c_str());
    return KEY_STORE_WRITE_FAILED;
  }
  return KEY_STORE_DONE;
}
