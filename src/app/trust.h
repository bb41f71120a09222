// Whether a setting that names a program to run, or a folder whose files are
// run, may be used by a program that runs with administrator rights: only
// from places that administrators alone can change. Portable: the Win32
// layer (trust_win32.cpp) reads the token, the places and each folder's
// security descriptor; the decision is made here.
//
// Paths are UTF-8 text in the Windows form ("C:\\Program Files\\OpenVPN").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Access rights of an access-control entry, as Windows numbers them.
enum : uint32_t {
  RIGHT_WRITE_DATA = 0x2,      // a file's contents; a folder: add a file
  RIGHT_APPEND_DATA = 0x4,     // a folder: add a sub-folder
  RIGHT_DELETE_CHILD = 0x40,   // a folder: delete or rename what it holds
  RIGHT_DELETE = 0x10000,      // delete or rename the object itself
  RIGHT_WRITE_DAC = 0x40000,   // change the access list
  RIGHT_WRITE_OWNER = 0x80000, // take ownership
  RIGHT_MAXIMUM_ALLOWED = 0x2000000,
  RIGHT_GENERIC_ALL = 0x10000000,
  RIGHT_GENERIC_WRITE = 0x40000000,
};

// Flags of an access-control entry.
enum : uint8_t {
  ACE_FLAG_OBJECT_INHERIT = 0x1,
  ACE_FLAG_CONTAINER_INHERIT = 0x2,
  ACE_FLAG_INHERIT_ONLY = 0x8,  // for what is made inside later, not this object
  ACE_FLAG_INHERITED = 0x10,
};

enum AceKind { ACE_KIND_ALLOW, ACE_KIND_DENY, ACE_KIND_OTHER };

struct AceDescription {
  AceKind kind;
  uint32_t mask;
  uint8_t flags;
  std::string sid;  // "S-1-5-32-544"
};

// What a security descriptor says about a file or folder.
struct SecurityDescription {
  bool readable = false;  // the descriptor could be read at all
  std::string owner;      // empty: none stored
  bool has_dacl = false;  // false: no access list, so everyone has every right
  std::vector<AceDescription> aces;
};

// One folder (or the file) of a path, from the drive's root down.
struct PathStep {
  std::string path;
  bool exists = false;
  bool reparse_point = false;  // a junction, a symbolic link or a mount point
  // The path the file system reports for the opened object; it differs
  // from path when a short name, a substituted drive or a link was in the
  // way.
  std::string final_path;
  SecurityDescription security;
};

// The well-known principals that are administrators: SYSTEM, the
// Administrators group and TrustedInstaller.
extern const char* const ADMINISTRATOR_SIDS[];
extern const int ADMINISTRATOR_SID_COUNT;

// The rights that let their holder swap what a folder on the way to a
// path holds, and those that let it change the path's last object.
extern const uint32_t ANCESTOR_RIGHTS;
extern const uint32_t LAST_RIGHTS;

// 1 when path is a plain, absolute, canonical local path: a drive letter,
// a colon and a backslash, then names separated by one backslash each;
// no "." or "..", no name ending in a dot or blank, no short (8.3) names
// with "~", no second colon (streams, devices), no wildcard or quote, no
// device names, no forward slashes, nothing before the drive (\\?\, UNC
// and device paths). A trailing backslash is allowed only after the drive.
int plain_path(const std::string& path);

// 1 when path is root or inside it (letter case of ASCII ignored).
int path_inside(const std::string& path, const std::string& root);

// The folders on the way to a plain path and the path itself:
// "C:\\", "C:\\a", "C:\\a\\b".
std::vector<std::string> path_steps(const std::string& path);

// The principals whose rights count as administrators' own: the well-known
// ones and those that may already change the Windows folder itself (on a
// volume without access lists, or where the file system describes Unix
// permissions, whoever may change the Windows folder owns the system anyway,
// so a path they may change is no weaker than the Windows folder).
std::vector<std::string> trusted_principals(const SecurityDescription& windows_folder);

// 1 when the descriptor lets a principal outside trusted (or an untrusted
// owner) use any of rights on the object. Entries that only pass on to what
// is made inside later, and deny entries, do not count; a missing access list
// grants everything to everyone.
int grants_others(const SecurityDescription& security, uint32_t rights, const std::vector<std::string>& trusted);

enum PlaceVerdict {
  PLACE_TRUSTED = 0,
  PLACE_UNCHECKABLE = 1,  // not a plain path, a link on the way, or unreadable
  PLACE_OUTSIDE = 2,      // not inside any trusted root
  PLACE_LOOSE = 3,        // inside one, but a non-administrator may change it
};

// The trust decision over what the file system told about the path's steps
// (those up to and including the first that does not exist). The last step
// that exists is judged with LAST_RIGHTS (what could be put there or
// changed), the folders above it with ANCESTOR_RIGHTS.
PlaceVerdict judge_place(const std::string& path, const std::vector<std::string>& roots,
                         const std::vector<PathStep>& steps, const std::vector<std::string>& trusted);

// What the start-up check needs from the platform.
struct TrustPlatform {
  void* context;
  // 1 when this process runs with administrator rights (elevated).
  int (*elevated)(void* context);
  // The trusted roots: the Windows folder, the Program Files folders and
  // OpenVPN's install folder, each a plain path.
  std::vector<std::string> (*roots)(void* context);
  // The Windows folder's security descriptor.
  SecurityDescription (*windows_folder)(void* context);
  // Converts a setting's text (the program's code page) to UTF-8; 0 when it
  // cannot be converted exactly.
  int (*to_utf8)(void* context, const char* text, std::string* utf8);
  // Fills step for step.path.
  void (*describe)(void* context, PathStep* step);
};

// While elevated: every setting that names a program or a folder of run
// files is judged, unless it came as it stands from the administrators'
// policy key; the first that fails is refused with a message naming it.
// 1 when start-up may go on, 0 after the message.
int check_setting_places(const TrustPlatform& platform);

// The platform's check, defined by the Win32 layer.
int check_setting_places_win32();
