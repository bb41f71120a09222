#include "app/trust.h"

#include <cstring>

#include "app/messages.h"
#include "app/options.h"
#include "app/setting_table.h"
#include "app/settings.h"
#include "resource.h"

const char* const ADMINISTRATOR_SIDS[] = {
    "S-1-5-18",      // SYSTEM
    "S-1-5-32-544",  // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};
const int ADMINISTRATOR_SID_COUNT = static_cast<int>(sizeof ADMINISTRATOR_SIDS / sizeof ADMINISTRATOR_SIDS[0]);

// Rights that swap or re-permit what a folder holds: renaming or deleting
// its entries, the folder itself, its access list or owner.
const uint32_t ANCESTOR_RIGHTS = RIGHT_DELETE_CHILD | RIGHT_DELETE | RIGHT_WRITE_DAC | RIGHT_WRITE_OWNER |
                                 RIGHT_MAXIMUM_ALLOWED | RIGHT_GENERIC_ALL;
// On the object itself writing counts too: a file's contents, or a file or
// folder added to a folder.
const uint32_t LAST_RIGHTS = ANCESTOR_RIGHTS | RIGHT_WRITE_DATA | RIGHT_APPEND_DATA | RIGHT_GENERIC_WRITE;

namespace {

const char EVERYONE_SID[] = "S-1-1-0";
// CREATOR OWNER only matters for what is made later (and is replaced by the
// maker there); OWNER RIGHTS stands for the owner, which is judged itself.
const char CREATOR_OWNER_SID[] = "S-1-3-0";
const char OWNER_RIGHTS_SID[] = "S-1-3-4";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

bool same_text_no_case(const std::string& a, size_t a_from, const std::string& b, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (upper(a[a_from + i]) != upper(b[i])) return false;
  return true;
}

bool same_path(const std::string& a, const std::string& b) {
  return a.size() == b.size() && same_text_no_case(a, 0, b, b.size());
}

bool contains(const std::vector<std::string>& sids, const std::string& sid) {
  for (const std::string& s : sids)
    if (s == sid) return true;
  return false;
}

// A name of the form the system gives as a short (8.3) alias: up to eight
// characters with "~" and digits, an optional extension of up to three.
bool short_name(const std::string& name) {
  size_t tilde = name.find('~');
  if (tilde == std::string::npos) return false;
  size_t dot = name.find('.');
  size_t base = dot == std::string::npos ? name.size() : dot;
  if (base > 8 || (dot != std::string::npos && name.size() - dot - 1 > 3)) return false;
  return tilde + 1 < base && name[tilde + 1] >= '0' && name[tilde + 1] <= '9';
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$ and CONOUT$, with or without an
// extension: the system opens the device instead.
bool device_name(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = upper(c);
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : devices)
    if (base == d) return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
         base[3] <= '9';
}

bool plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name)
    if (c < 0x20 || std::strchr(":*?\"<>|/", c) != nullptr) return false;
  return !short_name(name) && !device_name(name);
}

}  // namespace

int plain_path(const std::string& path) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return 0;
  char drive = upper(path[0]);
  if (drive < 'A' || drive > 'Z') return 0;
  if (path.size() == 3) return 1;
  size_t from = 3;
  for (;;) {
    size_t end = path.find('\\', from);
    if (!plain_name(path.substr(from, end == std::string::npos ? std::string::npos : end - from))) return 0;
    if (end == std::string::npos) return 1;
    from = end + 1;
  }
}

int path_inside(const std::string& path, const std::string& root) {
  if (root.empty() || path.size() < root.size() || !same_text_no_case(path, 0, root, root.size())) return 0;
  // The root names a whole folder: "C:\\Program Files" does not hold
  // "C:\\Program Files Evil".
  return path.size() == root.size() || root.back() == '\\' || path[root.size()] == '\\';
}

std::vector<std::string> path_steps(const std::string& path) {
  std::vector<std::string> steps;
  if (path.size() < 3) return steps;
  steps.push_back(path.substr(0, 3));
  for (size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
    steps.push_back(path.substr(0, at));
  if (path.size() > 3) steps.push_back(path);
  return steps;
}

namespace {

// The principals that hold any of rights on the object, the owner first; a
// missing access list gives everything to everyone.
std::vector<std::string> holders(const SecurityDescription& security, uint32_t rights) {
  std::vector<std::string> sids;
  sids.push_back(security.owner);
  if (!security.has_dacl) {
    sids.push_back(EVERYONE_SID);
    return sids;
  }
  for (const AceDescription& ace : security.aces) {
    if (ace.kind != ACE_KIND_ALLOW || (ace.flags & ACE_FLAG_INHERIT_ONLY) != 0) continue;
    if ((ace.mask & rights) == 0) continue;
    if (ace.sid == CREATOR_OWNER_SID || ace.sid == OWNER_RIGHTS_SID) continue;
    sids.push_back(ace.sid);
  }
  return sids;
}

}  // namespace

std::vector<std::string> trusted_principals(const SecurityDescription& windows_folder) {
  std::vector<std::string> trusted(ADMINISTRATOR_SIDS, ADMINISTRATOR_SIDS + ADMINISTRATOR_SID_COUNT);
  if (!windows_folder.readable) return trusted;
  for (const std::string& sid : holders(windows_folder, LAST_RIGHTS))
    if (!contains(trusted, sid)) trusted.push_back(sid);
  return trusted;
}

int grants_others(const SecurityDescription& security, uint32_t rights, const std::vector<std::string>& trusted) {
  for (const std::string& sid : holders(security, rights))
    if (!contains(trusted, sid)) return 1;
  return 0;
}

PlaceVerdict judge_place(const std::string& path, const std::vector<std::string>& roots,
                         const std::vector<PathStep>& steps, const std::vector<std::string>& trusted) {
  if (!plain_path(path)) return PLACE_UNCHECKABLE;
  bool inside = false;
  for (const std::string& root : roots)
    if (path_inside(path, root)) inside = true;
  if (!inside) return PLACE_OUTSIDE;

  // The steps that exist, from the root down; the walk stops at the first
  // missing one (nothing below it exists either).
  size_t existing = 0;
  while (existing < steps.size() && steps[existing].exists) ++existing;
  if (existing == 0) return PLACE_UNCHECKABLE;
  for (size_t i = 0; i < existing; ++i) {
    const PathStep& step = steps[i];
    if (step.reparse_point || !step.security.readable || !same_path(step.final_path, step.path))
      return PLACE_UNCHECKABLE;
    uint32_t rights = i + 1 == existing ? LAST_RIGHTS : ANCESTOR_RIGHTS;
    if (grants_others(step.security, rights, trusted)) return PLACE_LOOSE;
  }
  return PLACE_TRUSTED;
}

namespace {

// The settings that name a program to run or a folder whose files are run.
const char* const PROGRAM_SETTINGS[] = {"exe_path", "config_dir", "editor", "log_viewer"};

const SettingDescriptor* setting_row(const char* name) {
  for (int i = 0; i < SETTING_COUNT; ++i)
    if (std::strcmp(SETTING_TABLE[i].registry_name, name) == 0) return &SETTING_TABLE[i];
  return nullptr;
}

int verdict_message(PlaceVerdict verdict) {
  switch (verdict) {
    case PLACE_OUTSIDE:
      return IDS_ERR_SETTING_OUTSIDE;
    case PLACE_LOOSE:
      return IDS_ERR_SETTING_LOOSE;
    default:
      return IDS_ERR_SETTING_UNCHECKABLE;
  }
}

}  // namespace

int check_setting_places(const TrustPlatform& platform) {
  if (!platform.elevated(platform.context)) return 1;
  std::vector<std::string> roots = platform.roots(platform.context);
  // What the administrators' policy names as it stands is theirs: a path
  // inside it is in a trusted place too.
  for (const char* name : PROGRAM_SETTINGS) {
    const SettingDescriptor* row = setting_row(name);
    std::string utf8;
    if (row != nullptr && setting_from_policy(name) && platform.to_utf8(platform.context, row->field(g_options), &utf8) &&
        plain_path(utf8))
      roots.push_back(utf8);
  }
  const std::vector<std::string> trusted = trusted_principals(platform.windows_folder(platform.context));

  for (const char* name : PROGRAM_SETTINGS) {
    const SettingDescriptor* row = setting_row(name);
    if (row == nullptr || setting_from_policy(name)) continue;
    const char* value = row->field(g_options);
    std::string path;
    PlaceVerdict verdict = PLACE_UNCHECKABLE;
    if (platform.to_utf8(platform.context, value, &path)) {
      // "C:\\vpn\\config\\" names the same folder as "C:\\vpn\\config".
      while (path.size() > 3 && path.back() == '\\') path.pop_back();
      std::vector<PathStep> steps;
      if (plain_path(path)) {
        for (const std::string& step_path : path_steps(path)) {
          PathStep step;
          step.path = step_path;
          platform.describe(platform.context, &step);
          steps.push_back(step);
          if (!step.exists) break;
        }
      }
      verdict = judge_place(path, roots, steps, trusted);
    }
    if (verdict != PLACE_TRUSTED) {
      show_message(verdict_message(verdict), name, value);
      return 0;
    }
  }
  return 1;
}
