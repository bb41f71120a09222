/*
 * Compares paths as text and judges a folder from a filled-in description, without any system
 * calls. Both decisions lean towards refusal: a path must match to its end, and a folder must pass
 * each test in turn to count as private.
 */
#include "app/file_guard.h"

#include <cstring>

namespace {

const char LOCAL_PREFIX[] = "\\\\?\\";     // \\?\C:\...
const char UNC_PREFIX[] = "\\\\?\\UNC\\";  // \\?\UNC\server\share\...

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_text(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (fold(*a) != fold(*b)) return false;
  // Equal only when both texts end together; "C:\a" does not match "C:\ab".
  return *a == *b;
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

bool final_path_matches(const char* intended, const char* final_path) {
  // Tested before the local prefix, which is also the start of this one: stripping only that would
  // leave "UNC\server\share".
  if (starts_with(final_path, UNC_PREFIX)) {
    // \\?\UNC\server\share stands for \\server\share.
    return starts_with(intended, "\\\\") && same_text(intended + 2, final_path + std::strlen(UNC_PREFIX));
  }
  if (starts_with(final_path, LOCAL_PREFIX)) final_path += std::strlen(LOCAL_PREFIX);
  return same_text(intended, final_path);
}

FolderVerdict judge_private_folder(const FolderDescription& folder) {
  if (!folder.directory || folder.reparse_point) return FOLDER_REFUSED;
  if (folder.owner != FILE_SID_SYSTEM && folder.owner != FILE_SID_ADMINISTRATORS) return FOLDER_REFUSED;
  // A null DACL has no entries, so the loop below would find nothing to object to.
  if (!folder.has_access_list || !folder.access_protected) return FOLDER_NEEDS_ACCESS;
  for (const FileAccessEntry& e : folder.entries)
    if (e.allow && e.mask != 0 && e.who == FILE_SID_OTHER) return FOLDER_NEEDS_ACCESS;
  return FOLDER_PRIVATE;
}
