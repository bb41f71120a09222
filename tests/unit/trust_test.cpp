/*
 * Tests whether a path may be trusted, from the form of its text up to the start-up check of four
 * settings. The first tests take the pure functions one by one: a path's form, its place below a
 * root, its split into steps and the list of trusted principals. judge_place is then run over
 * hand-built steps, so no real file or access list is touched. The SettingPlaces tests go the
 * whole way: PolicyRegistry feeds load_setting, which fills the global g_options, and
 * check_setting_places judges that through FakeSystem and reports by recorded messages. Since
 * g_options and the message list are shared by these tests, both are reset before each check.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/settings.h"
#include "app/trust.h"
#include "message_recorder.h"
#include "resource.h"

namespace {

const char SYSTEM[] = "S-1-5-18";
const char ADMINS[] = "S-1-5-32-544";
const char TRUSTED_INSTALLER[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const char USERS[] = "S-1-5-32-545";
const char AUTHENTICATED[] = "S-1-5-11";
const char EVERYONE[] = "S-1-1-0";
// An entry for this principal on the object itself counts as harmless in the table below, even
// with FULL, while the same entry for USERS or EVERYONE would not.
const char CREATOR_OWNER[] = "S-1-3-0";
// Trusted only where the Windows folder's own descriptor lets this account change it, as in
// wine_described(); with windows_system_folder() as the measure it is a stranger.
const char ME[] = "S-1-5-21-1-2-3-1001";  // the user, elevated or not

const uint32_t FULL = 0x1f01ff;
const uint32_t MODIFY = 0x1301bf;
// Ordinary users hold this mask on nearly every object described here, so it must not count as a
// right to change anything, or a plain install would be judged loose.
const uint32_t READ_EXECUTE = 0x1200a9;
const uint8_t OI_CI = ACE_FLAG_OBJECT_INHERIT | ACE_FLAG_CONTAINER_INHERIT;
// An entry with this flag does not apply to the object that carries it, only to what is later
// created inside. The judgement of an existing path has to skip such entries.
const uint8_t IO = ACE_FLAG_INHERIT_ONLY;

// With flags left at 0 the entry applies to the object itself and is not passed on to what is made
// inside.
AceDescription allow(const char* sid, uint32_t mask, uint8_t flags = 0) { return {ACE_KIND_ALLOW, mask, flags, sid}; }
AceDescription deny(const char* sid, uint32_t mask) { return {ACE_KIND_DENY, mask, 0, sid}; }

// Sets has_dacl even when aces is empty. An empty list grants nobody anything, which is the
// opposite of having no list, as no_dacl() describes.
SecurityDescription descriptor(const char* owner, std::vector<AceDescription> aces) {
  SecurityDescription d;
  d.readable = true;
  d.owner = owner;
  d.has_dacl = true;
  d.aces = std::move(aces);
  return d;
}

// Readable, but has_dacl is not set here: Windows gives everyone full access to an object without
// a DACL. This must stay distinct from a descriptor that could not be read.
SecurityDescription no_dacl(const char* owner) {
  SecurityDescription d;
  d.readable = true;
  d.owner = owner;
  return d;
}

// As Windows sets them up.
SecurityDescription windows_system_folder() {
  // The generic masks all stand in inherit-only entries, so on the folder itself just the owner,
  // SYSTEM and ADMINS can change something. That is why trusted_principals() finds nobody here
  // beyond its well-known three.
  return descriptor(TRUSTED_INSTALLER, {allow(TRUSTED_INSTALLER, FULL), allow(SYSTEM, MODIFY), allow(ADMINS, MODIFY),
                                        allow(USERS, READ_EXECUTE), allow(CREATOR_OWNER, 0x10000000, OI_CI | IO),
                                        allow(SYSTEM, 0x10000000, OI_CI | IO), allow(ADMINS, 0x10000000, OI_CI | IO),
                                        allow(USERS, 0xa0000000, OI_CI | IO)});
}
// The drive's root: every user may make folders there, and owns what they
// make.
SecurityDescription windows_drive_root() {
  // AUTHENTICATED has two entries on purpose: MODIFY is inherit-only and says nothing about the
  // root itself, while RIGHT_APPEND_DATA does apply there. The second is harmless when the next
  // folder already exists, but decides the case where it is missing.
  return descriptor(SYSTEM, {allow(ADMINS, FULL, OI_CI), allow(SYSTEM, FULL, OI_CI), allow(USERS, READ_EXECUTE, OI_CI),
                             allow(AUTHENTICATED, MODIFY, OI_CI | IO), allow(AUTHENTICATED, RIGHT_APPEND_DATA)});
}
SecurityDescription windows_inherited_file() {
  // The flag records just where an entry came from. Inherited entries apply to the object like
  // explicit ones.
  const uint8_t in = ACE_FLAG_INHERITED;
  return descriptor(ADMINS, {allow(SYSTEM, FULL, in), allow(ADMINS, FULL, in), allow(USERS, READ_EXECUTE, in)});
}
// What Wine describes for a file without a stored descriptor: from the Unix
// permissions, the Wine user as owner with every right.
SecurityDescription wine_described() {
  return descriptor(ME, {allow(SYSTEM, FULL, OI_CI), allow(ME, FULL, OI_CI), allow(EVERYONE, READ_EXECUTE, OI_CI)});
}

// Takes the descriptor by value, so a shared one such as plain in the table test stays unchanged
// and each case differs from it by its one added entry.
SecurityDescription with_ace(SecurityDescription d, AceDescription ace) {
  d.aces.push_back(ace);
  return d;
}

// final_path equals path here, meaning the file system leads nowhere else. A test that wants a
// redirected step overwrites that field afterwards.
PathStep step(const std::string& path, const SecurityDescription& security) {
  PathStep s;
  s.path = path;
  s.exists = true;
  s.final_path = path;
  s.security = security;
  return s;
}

// Carries no descriptor, so a verdict on a path ending in such a step has to come from the last
// step that exists.
PathStep missing(const std::string& path) {
  PathStep s;
  s.path = path;
  return s;
}

TEST(PlainPath, OnlyFullCanonicalLocalPaths) {
  struct Case {
    const char* path;
    int plain;
  };
  // Several rows are near pairs that mark a boundary: LONGNAME~ passes but PROGRA~1 does not,
  // since the digit after the tilde makes the short name; COMPANY passes but COM1 does not;
  // console.exe passes but conout$ does not. nul.txt shows that an extension does not turn a
  // device name into a file name.
  const Case cases[] = {
      {"C:\\", 1},
      {"C:\\Program Files\\OpenVPN\\bin\\openvpn.exe", 1},
      {"d:\\vpn\\config", 1},
      {"C:\\Program Files (x86)\\OpenVPN", 1},
      {"C:\\a.b\\c~d\\x", 1},          // a tilde is no short name by itself
      {"C:\\LONGNAME~\\x", 1},
      {"C:", 0},
      {"C:relative\\x", 0},
      {"\\Windows\\notepad.exe", 0},
      {"openvpn.exe", 0},
      {"", 0},
      {"1:\\x", 0},
      {"C:\\Program Files\\", 0},      // a trailing backslash only after the drive
      {"C:\\Program Files\\\\OpenVPN", 0},
      {"C:\\Program Files\\..\\Users\\me", 0},
      {"C:\\Program Files\\.\\OpenVPN", 0},
      {"C:\\Program Files.\\OpenVPN", 0},  // the system drops the dot
      {"C:\\Program Files \\OpenVPN", 0},
      {"C:\\PROGRA~1\\OpenVPN", 0},
      {"C:\\Program Files\\OPENVP~1.EXE", 0},
      {"\\\\?\\C:\\Program Files\\OpenVPN", 0},
      {"\\\\.\\C:\\x", 0},
      {"\\\\server\\share\\openvpn.exe", 0},
      {"C:/Program Files/OpenVPN", 0},
      {"C:\\Program Files\\OpenVPN\\bin\\openvpn.exe:stream", 0},
      {"C:\\Windows\\notepad.exe\\CON", 0},
      {"C:\\x\\nul.txt", 0},
      {"C:\\x\\COM1", 0},
      {"C:\\x\\conout$", 0},
      {"C:\\x\\*.exe", 0},
      {"C:\\x\\a\"b", 0},
      {"C:\\x\\a\tb", 0},
      {"C:\\x\\COMPANY", 1},
      {"C:\\x\\console.exe", 1},
  };
  // Compared as exact numbers, so plain_path() must return 1 for yes and not just any nonzero
  // value.
  for (const Case& c : cases) EXPECT_EQ(plain_path(c.path), c.plain) << c.path;
}

TEST(PathInside, WholeFoldersIgnoringCase) {
  struct Case {
    const char* path;
    const char* root;
    int inside;
  };
  // A plain prefix comparison would fail here: "C:\Program Files Evil" begins with the root's text
  // but is another folder, so a separator or the end must follow the root. The root "C:\" already
  // ends in its separator and needs no second one. An empty root holds nothing, although it is a
  // prefix of everything.
  const Case cases[] = {
      {"C:\\Program Files\\OpenVPN\\bin\\openvpn.exe", "C:\\Program Files", 1},
      {"c:\\program files\\openvpn", "C:\\Program Files", 1},
      {"C:\\Program Files", "C:\\Program Files", 1},
      {"C:\\Program Files Evil\\x.exe", "C:\\Program Files", 0},
      {"C:\\Program", "C:\\Program Files", 0},
      {"D:\\Program Files\\x", "C:\\Program Files", 0},
      {"C:\\anything", "C:\\", 1},
      {"C:\\x", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(path_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(PathSteps, FromTheDriveDown) {
  // The drive keeps its backslash and the later steps have none, matching the form plain_path()
  // accepts. The order matters too: judge_place() is handed its steps from the drive downwards.
  EXPECT_EQ(path_steps("C:\\Program Files\\OpenVPN\\bin\\openvpn.exe"),
            (std::vector<std::string>{"C:\\", "C:\\Program Files", "C:\\Program Files\\OpenVPN",
                                      "C:\\Program Files\\OpenVPN\\bin", "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe"}));
  // A bare drive still gives one step, not an empty list.
  EXPECT_EQ(path_steps("C:\\"), (std::vector<std::string>{"C:\\"}));
}

TEST(TrustedPrincipals, AdministratorsAndWhoeverMayChangeTheWindowsFolder) {
  // The order is part of the expectation: the three well-known principals first, then whoever else
  // the descriptor adds.
  const std::vector<std::string> on_windows = trusted_principals(windows_system_folder());
  EXPECT_EQ(on_windows, (std::vector<std::string>{SYSTEM, ADMINS, TRUSTED_INSTALLER}));
  // ME owns the folder and has FULL, so it joins the list; EVERYONE has just READ_EXECUTE and
  // stays out.
  std::vector<std::string> on_wine = trusted_principals(wine_described());
  EXPECT_EQ(on_wine, (std::vector<std::string>{SYSTEM, ADMINS, TRUSTED_INSTALLER, ME}));
  // A Windows folder without an access list: everyone may change it.
  EXPECT_EQ(trusted_principals(no_dacl("")).back(), EVERYONE);
  // Unreadable: the well-known ones alone.
  EXPECT_EQ(trusted_principals(SecurityDescription()).size(), 3u);
}

// The trust decision over whole paths, on Windows' own descriptors and on
// those Wine describes, each case one change from a trusted path.
TEST(JudgePlace, TableOfPathsAndDescriptors) {
  // Both lists are used with Wine's descriptors below: the same steps are trusted with
  // wine_trusted and loose with windows_trusted, so the verdict depends on who is trusted and not
  // on the descriptors alone.
  const std::vector<std::string> windows_trusted = trusted_principals(windows_system_folder());
  const std::vector<std::string> wine_trusted = trusted_principals(wine_described());
  // D:\OpenVPN is a root so that the last case lies inside one and still fails, because not even
  // its drive exists.
  const std::vector<std::string> roots = {"C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)",
                                          "D:\\OpenVPN"};
  const std::string exe = "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe";
  // The steps are 0 the drive, 1 Program Files, 2 OpenVPN, 3 bin and 4 the file. The variants
  // below change a step by that index, so a step added here would shift them.
  auto windows_path = [&](SecurityDescription folder, SecurityDescription file) {
    return std::vector<PathStep>{step("C:\\", windows_drive_root()), step("C:\\Program Files", windows_system_folder()),
                                 step("C:\\Program Files\\OpenVPN", windows_inherited_file()),
                                 step("C:\\Program Files\\OpenVPN\\bin", folder), step(exe, file)};
  };
  auto wine_path = [&](SecurityDescription folder, SecurityDescription file) {
    return std::vector<PathStep>{step("C:\\", wine_described()), step("C:\\Program Files", wine_described()),
                                 step("C:\\Program Files\\OpenVPN", wine_described()),
                                 step("C:\\Program Files\\OpenVPN\\bin", folder), step(exe, file)};
  };
  const SecurityDescription plain = windows_inherited_file();
  std::vector<PathStep> reparse = windows_path(plain, plain);
  reparse[2].reparse_point = true;
  // Nothing marks this step as a reparse point; the differing final_path alone must make the path
  // uncheckable.
  std::vector<PathStep> moved = windows_path(plain, plain);
  moved[3].final_path = "C:\\Users\\me\\bin";
  std::vector<PathStep> unreadable = windows_path(plain, plain);
  unreadable[1].security.readable = false;
  std::vector<PathStep> half = {step("C:\\", windows_drive_root()), step("C:\\Program Files", windows_system_folder()),
                                step("C:\\Program Files\\OpenVPN", windows_inherited_file()),
                                missing("C:\\Program Files\\OpenVPN\\config")};
  // OpenVPN is the deepest folder that exists, so whoever can create things in it could make
  // config and own it. The same kind of right on bin is accepted when openvpn.exe is already
  // there, since adding files does not alter an existing one.
  std::vector<PathStep> half_loose = half;
  half_loose[2].security = with_ace(plain, allow(USERS, RIGHT_WRITE_DATA | RIGHT_APPEND_DATA));
  // The drive's root is the last existing step, and its RIGHT_APPEND_DATA entry lets AUTHENTICATED
  // make the missing Program Files, so the verdict is loose with the unmodified descriptor.
  std::vector<PathStep> drive_only = {step("C:\\", windows_drive_root()), missing("C:\\Program Files")};
  // RIGHT_DELETE_CHILD on the root allows renaming or removing Program Files itself, so a loose
  // step at the very top spoils everything below it.
  std::vector<PathStep> loose_drive = windows_path(plain, plain);
  loose_drive[0].security = with_ace(windows_drive_root(), allow(AUTHENTICATED, RIGHT_DELETE_CHILD));

  struct Case {
    const char* what;
    std::string path;
    std::vector<PathStep> steps;
    std::vector<std::string> trusted;
    PlaceVerdict verdict;
  };
  // Rows with an empty step list must be decided by the text of the path alone: outside every
  // root, or not a plain path. "A way up" starts with a root's text yet is uncheckable, not
  // inside.
  const Case cases[] = {
      {"a plain install on Windows", exe, windows_path(plain, plain), windows_trusted, PLACE_TRUSTED},
      {"a plain install under Wine", exe, wine_path(wine_described(), wine_described()), wine_trusted, PLACE_TRUSTED},
      {"Wine's user may write there, as in the Windows folder", exe, wine_path(wine_described(), wine_described()),
       windows_trusted, PLACE_LOOSE},
      {"outside every root", "C:\\Users\\me\\openvpn.exe", {}, windows_trusted, PLACE_OUTSIDE},
      {"beside a root", "C:\\Program Files Evil\\openvpn.exe", {}, windows_trusted, PLACE_OUTSIDE},
      {"a relative path", "openvpn.exe", {}, windows_trusted, PLACE_UNCHECKABLE},
      {"a short name", "C:\\PROGRA~1\\OpenVPN\\bin\\openvpn.exe", {}, windows_trusted, PLACE_UNCHECKABLE},
      {"a way up", "C:\\Program Files\\..\\Users\\me\\openvpn.exe", {}, windows_trusted, PLACE_UNCHECKABLE},
      {"a network path", "\\\\server\\share\\openvpn.exe", {}, windows_trusted, PLACE_UNCHECKABLE},
      {"users may write the file", exe, windows_path(plain, with_ace(plain, allow(USERS, RIGHT_WRITE_DATA))),
       windows_trusted, PLACE_LOOSE},
      {"users may add files to its folder", exe, windows_path(with_ace(plain, allow(USERS, RIGHT_WRITE_DATA)), plain),
       windows_trusted, PLACE_TRUSTED},
      {"users may rename what its folder holds", exe,
       windows_path(with_ace(plain, allow(USERS, RIGHT_DELETE_CHILD)), plain), windows_trusted, PLACE_LOOSE},
      {"users may change a folder's access list", exe,
       windows_path(with_ace(plain, allow(AUTHENTICATED, RIGHT_WRITE_DAC, OI_CI)), plain), windows_trusted,
       PLACE_LOOSE},
      {"the user may delete the file", exe, windows_path(plain, with_ace(plain, allow(ME, RIGHT_DELETE))),
       windows_trusted, PLACE_LOOSE},
      {"generic all for everyone", exe, windows_path(plain, with_ace(plain, allow(EVERYONE, RIGHT_GENERIC_ALL))),
       windows_trusted, PLACE_LOOSE},
      {"the user owns the file", exe, windows_path(plain, descriptor(ME, plain.aces)), windows_trusted, PLACE_LOOSE},
      {"the file has no owner", exe, windows_path(plain, descriptor("", plain.aces)), windows_trusted, PLACE_LOOSE},
      {"the file has no access list", exe, windows_path(plain, no_dacl(ADMINS)), windows_trusted, PLACE_LOOSE},
      {"no access lists anywhere, the Windows folder's neither", exe, windows_path(no_dacl(""), no_dacl("")),
       trusted_principals(no_dacl("")), PLACE_TRUSTED},
      {"modify only for what is made inside later", exe,
       windows_path(with_ace(plain, allow(USERS, MODIFY, OI_CI | IO)), plain), windows_trusted, PLACE_TRUSTED},
      {"a deny entry grants nothing", exe, windows_path(plain, with_ace(plain, deny(USERS, FULL))), windows_trusted,
       PLACE_TRUSTED},
      {"creator owner on the object itself", exe, windows_path(plain, with_ace(plain, allow(CREATOR_OWNER, FULL))),
       windows_trusted, PLACE_TRUSTED},
      {"users may read and run it", exe, windows_path(plain, with_ace(plain, allow(USERS, READ_EXECUTE))),
       windows_trusted, PLACE_TRUSTED},
      {"users may rename what the drive's root holds", exe, loose_drive, windows_trusted, PLACE_LOOSE},
      {"a junction on the way", exe, reparse, windows_trusted, PLACE_UNCHECKABLE},
      {"the file system names another path", exe, moved, windows_trusted, PLACE_UNCHECKABLE},
      {"a descriptor that cannot be read", exe, unreadable, windows_trusted, PLACE_UNCHECKABLE},
      {"a missing folder below a trusted one", "C:\\Program Files\\OpenVPN\\config", half, windows_trusted,
       PLACE_TRUSTED},
      {"a missing folder that users may make", "C:\\Program Files\\OpenVPN\\config", half_loose, windows_trusted,
       PLACE_LOOSE},
      {"nothing below the drive exists", "C:\\Program Files", drive_only, windows_trusted, PLACE_LOOSE},
      {"not even the drive exists", "D:\\OpenVPN\\bin\\openvpn.exe", {missing("D:\\")}, windows_trusted,
       PLACE_UNCHECKABLE},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_place(c.path, roots, c.steps, c.trusted), c.verdict) << c.what;
}

// The start-up check over the four settings, with a stand-in file system
// where everything below a trusted root is Windows' plain install and
// everything else is the user's.
struct FakeSystem {
  bool elevated = true;
  std::vector<std::string> roots = {"C:\\Windows", "C:\\Program Files"};
  // Collects each path that describe() is asked about and is never cleared by check(), so a test
  // that looks at it must empty it first.
  std::vector<std::string> described;

  // The platform holds a pointer to this object, which therefore must outlive it and stay in
  // place; the static callbacks get it back through self().
  TrustPlatform platform() { return TrustPlatform{this, is_elevated, root_list, windows_folder, to_utf8, describe}; }
  static FakeSystem& self(void* c) { return *static_cast<FakeSystem*>(c); }
  static int is_elevated(void* c) { return self(c).elevated; }
  static std::vector<std::string> root_list(void* c) { return self(c).roots; }
  static SecurityDescription windows_folder(void*) { return windows_system_folder(); }
  static int to_utf8(void*, const char* text, std::string* utf8) {
    *utf8 = text;
    return 1;
  }
  static void describe(void* c, PathStep* s) {
    self(c).described.push_back(s->path);
    s->exists = true;
    s->final_path = s->path;
    // The prefix is 9 characters long with its final backslash, so C:\Users2 does not match. The
    // folder C:\Users is a character shorter and needs the second comparison. All other paths, on
    // any drive, get the administrators' descriptor.
    bool mine = s->path.compare(0, 9, "C:\\Users\\") == 0 || s->path == "C:\\Users";
    s->security = mine ? descriptor(ME, {allow(ME, FULL)}) : windows_inherited_file();
  }
};

// Loads the four settings with policy holding the named values and the
// user's key the others.
struct PolicyRegistry {
  std::map<std::string, std::string> policy;
  std::map<std::string, std::string> user;
  SettingsPlatform platform() {
    return SettingsPlatform{this, nullptr, nullptr, query_user, store, expand, query_policy};
  }
  static PolicyRegistry& self(void* c) { return *static_cast<PolicyRegistry*>(c); }
  // A missing name leaves buf untouched and is told apart from a value by the return code alone.
  static int lookup(const std::map<std::string, std::string>& values, const char* name, char* buf, unsigned capacity) {
    auto it = values.find(name);
    if (it == values.end()) return QUERY_MISSING;
    copy_text(buf, capacity, it->second.c_str());
    return QUERY_OK;
  }
  static int query_user(void* c, const char* name, char* buf, unsigned capacity) {
    return lookup(self(c).user, name, buf, capacity);
  }
  static int query_policy(void* c, const char* name, char* buf, unsigned capacity) {
    return lookup(self(c).policy, name, buf, capacity);
  }
  // Reports success and keeps nothing, so loading cannot change the maps a test has set up.
  static int store(void*, const char*, const char*) { return STORE_OK; }
  static void expand(void*, const char* text, char* buf, unsigned capacity) {
    std::string s(text);
    size_t at = s.find("%USERPROFILE%");
    // 13 is the length of %USERPROFILE% with both percent signs: "%USERPROFILE%\editor.exe"
    // becomes "C:\Users\me\editor.exe". Text without the variable is copied as it is.
    if (at != std::string::npos) s.replace(at, 13, "C:\\Users\\me");
    copy_text(buf, capacity, s.c_str());
  }
  // Writes into the global g_options, where check_setting_places() finds the values; it gets no
  // settings passed to it.
  void load() {
    Options& o = g_options;
    const PolicyRegistry::Field fields[] = {{"exe_path", o.exe_path}, {"config_dir", o.config_dir},
                                            {"editor", o.editor}, {"log_viewer", o.log_viewer}};
    SettingsPlatform p = platform();
    for (const Field& f : fields) load_setting(p, f.name, f.field, "C:\\Windows\\notepad.exe", PATH_CAPACITY);
  }
  struct Field {
    const char* name;
    char* field;
  };
};

class SettingPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_options(g_options);
    clear_recorded_messages();
    // Assigns the whole map, so a value changed by an earlier step of a test is gone afterwards.
    // The policy map and the fake system are not reset here.
    registry.user = {{"exe_path", "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe"},
                     {"config_dir", "C:\\Program Files\\OpenVPN\\config"},
                     {"editor", "C:\\Windows\\notepad.exe"},
                     {"log_viewer", "C:\\Windows\\notepad.exe"}};
  }
  // Can be called repeatedly in one test, since it starts from fresh options each time. Messages
  // are cleared after the load, so the ids returned come from the place check alone.
  std::vector<int> check() {
    reset_options(g_options);
    registry.load();
    clear_recorded_messages();
    check_setting_places(system.platform());
    std::vector<int> ids;
    for (const RecordedMessage& m : recorded_messages()) ids.push_back(m.id);
    return ids;
  }
  PolicyRegistry registry;
  FakeSystem system;
};

TEST_F(SettingPlaces, EachSettingOutsideIsRefusedByName) {
  for (const char* name : {"exe_path", "config_dir", "editor", "log_viewer"}) {
    // Called again by hand to undo the previous round's bad value; otherwise the second round
    // would report two settings instead of one.
    SetUp();
    registry.user[name] = "C:\\Users\\me\\tools\\x.exe";
    // A list of exactly one id also shows that the three other settings passed.
    EXPECT_EQ(check(), (std::vector<int>{IDS_ERR_SETTING_OUTSIDE})) << name;
    EXPECT_EQ(recorded_messages()[0].text, std::string(name) + "|C:\\Users\\me\\tools\\x.exe");
  }
}

TEST_F(SettingPlaces, DefaultsPassAndNotElevatedNothingIsLookedAt) {
  EXPECT_TRUE(check().empty());
  // A trailing backslash names the same folder.
  registry.user["config_dir"] = "C:\\Program Files\\OpenVPN\\config\\";
  // plain_path() refuses "C:\Program Files\" for its trailing backslash, yet a folder setting
  // written that way has to pass the check.
  EXPECT_TRUE(check().empty());
  // The two elevated checks above may have described paths, which would hide whether the next one
  // looks at anything.
  system.described.clear();
  system.elevated = false;
  registry.user["exe_path"] = "C:\\Users\\me\\openvpn.exe";
  EXPECT_TRUE(check().empty());
  EXPECT_TRUE(system.described.empty());
}

TEST_F(SettingPlaces, ExpansionIsJudgedOnItsResult) {
  registry.user["editor"] = "%USERPROFILE%\\editor.exe";
  EXPECT_EQ(check(), (std::vector<int>{IDS_ERR_SETTING_OUTSIDE}));
  // The message shows the expanded path, the one that was judged, and not the text stored in the
  // registry.
  EXPECT_EQ(recorded_messages()[0].text, "editor|C:\\Users\\me\\editor.exe");
}

TEST_F(SettingPlaces, APolicyValueIsTheAdministratorsOwnUnlessItNamesAVariable) {
  // A network path is uncheckable for judge_place(), so passing here means that a policy value is
  // accepted without that judgement.
  registry.policy["exe_path"] = "\\\\server\\vpn\\openvpn.exe";
  registry.policy["config_dir"] = "D:\\vpn";
  registry.user["editor"] = "D:\\vpn\\tools\\editor.exe";  // inside a folder the policy names
  EXPECT_TRUE(check().empty());
  // SetUp() gave the user's key another exe_path, so this also checks that the policy's value
  // wins.
  EXPECT_STREQ(g_options.exe_path, "\\\\server\\vpn\\openvpn.exe");

  registry.policy["exe_path"] = "%USERPROFILE%\\openvpn.exe";
  // A variable can expand to a folder of the user's, so this policy value is judged like any
  // other. The single id also shows that the editor still passes, through the D:\vpn that the
  // policy names.
  EXPECT_EQ(check(), (std::vector<int>{IDS_ERR_SETTING_OUTSIDE}));
  EXPECT_EQ(recorded_messages()[0].text, "exe_path|C:\\Users\\me\\openvpn.exe");
}

TEST_F(SettingPlaces, ALooseFileInsideARootIsRefused) {
  registry.user["log_viewer"] = "C:\\Users";  // described as the user's own below
  system.roots.push_back("C:\\Users");
  EXPECT_EQ(check(), (std::vector<int>{IDS_ERR_SETTING_LOOSE}));
  EXPECT_EQ(recorded_messages()[0].text, "log_viewer|C:\\Users");
}

}  // namespace
