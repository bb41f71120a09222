// Every settings field loaded from arbitrary stored texts, command-line
// values and environment variables.
//
// Input: lines. "NAME=TEXT" stores TEXT as the text value NAME, with its
// terminator; "NAME~TEXT" stores it without one; "NAME#TEXT" stores it as a
// value of another type. "install=", "install~" and "install#" do the same
// for OpenVPN's install folder; "windir=TEXT" is the Windows directory;
// "cmd:NAME=TEXT" gives the setting on the command line; "env:NAME=TEXT"
// defines an environment variable; "fail:key", "fail:create" and
// "fail:store" make the program's key fail in those ways.
//
// Must hold: the loader succeeds with no message or fails with exactly one;
// every field is terminated within its capacity, and nothing else of the
// settings record is written; a value given on the command line is neither
// read nor stored; a missing value is stored with its default; each field
// holds its stored text, command-line value or default, expanded and cut to
// fit; on success the four numbers are those of their texts and in range.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/settings.h"
#include "fuzz_support.h"
#include "message_recorder.h"

namespace {

enum Kind { TEXT_WITH_TERMINATOR, TEXT_WITHOUT_TERMINATOR, OTHER_TYPE };

struct Stored {
  Kind kind;
  std::string bytes;
};

struct World {
  std::map<std::string, Stored> values;
  bool has_install = false;
  Stored install;
  std::string windir = "C:\\Windows";
  std::map<std::string, std::string> cmd, env;
  bool fail_key = false, fail_create = false, fail_store = false;
  // What the loader did.
  std::vector<std::string> queried;
  std::map<std::string, std::string> stored;
};

World* g_world;

// Stand-in for a registry read: the bytes as RegQueryValueExA hands them.
int registry_read(const Stored& s, char* buf, unsigned capacity, unsigned* size) {
  if (s.kind == OTHER_TYPE) return 0;
  std::string bytes = s.bytes;
  if (s.kind == TEXT_WITH_TERMINATOR) bytes += '\0';
  if (bytes.size() > capacity) {
    // ERROR_MORE_DATA: what the buffer holds is undefined.
    std::memset(buf, 'Z', capacity);
    return 0;
  }
  std::memcpy(buf, bytes.data(), bytes.size());
  *size = static_cast<unsigned>(bytes.size());
  return 1;
}

int windows_directory(void*, char* buf, unsigned capacity) {
  if (g_world->windir.size() + 1 > capacity) return 0;
  std::memcpy(buf, g_world->windir.c_str(), g_world->windir.size() + 1);
  return 1;
}

int read_install_folder(void*, char* buf, unsigned capacity) {
  if (!g_world->has_install) return INSTALL_FOLDER_NO_KEY;
  unsigned size = 0;
  if (!registry_read(g_world->install, buf, capacity, &size)) return INSTALL_FOLDER_NO_VALUE;
  return terminate_stored_text(buf, size, capacity) ? INSTALL_FOLDER_OK : INSTALL_FOLDER_NO_VALUE;
}

struct FieldInfo {
  char* field;
  unsigned capacity;
};
std::map<std::string, FieldInfo> g_fields;  // learnt from the loader itself
bool g_learning = false;

int query_value(void*, const char* name, char* buf, unsigned capacity) {
  if (g_learning) {
    g_fields[name] = FieldInfo{buf, capacity};
    return QUERY_MISSING;
  }
  FUZZ_CHECK(g_fields.count(name) == 1 && g_fields[name].field == buf && g_fields[name].capacity == capacity);
  g_world->queried.push_back(name);
  if (g_world->fail_key && g_world->fail_create) return QUERY_NO_KEY;
  auto it = g_world->values.find(name);
  if (it == g_world->values.end()) {
    buf[0] = '\0';
    return QUERY_MISSING;
  }
  unsigned size = 0;
  if (!registry_read(it->second, buf, capacity, &size)) {
    buf[0] = '\0';
    return QUERY_UNUSABLE;
  }
  return terminate_stored_text(buf, size, capacity) ? QUERY_OK : QUERY_UNUSABLE;
}

int store_value(void*, const char* name, const char* text) {
  if (g_learning) return STORE_OK;
  FUZZ_CHECK(terminated_within(text, PATH_CAPACITY));
  if (g_world->fail_key) return STORE_NO_KEY;
  if (g_world->fail_store) return STORE_FAILED;
  g_world->stored[name] = text;
  return STORE_OK;
}

// %NAME% references of the defined variables replaced, as
// ExpandEnvironmentStrings does; an undefined one stays as it is.
std::string expanded(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t open = text.find('%', at);
    size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
    if (close == std::string::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    auto it = g_world->env.find(text.substr(open + 1, close - open - 1));
    if (it != g_world->env.end()) {
      out += it->second;
      at = close + 1;
    } else {
      out += '%';
      at = open + 1;
    }
  }
  return out;
}

void expand(void*, const char* text, char* buf, unsigned capacity) {
  if (g_learning) {
    copy_text(buf, capacity, text);
    return;
  }
  FUZZ_CHECK(terminated_within(text, PATH_CAPACITY));
  copy_text(buf, capacity, expanded(text).c_str());
}

const SettingsPlatform PLATFORM = {nullptr, windows_directory, read_install_folder, query_value, store_value, expand};

std::string cut(const std::string& text, unsigned capacity) { return text.substr(0, capacity - 1); }

struct Number {
  const char* name;
  int32_t Options::*number;
  int low, high;
};
const Number NUMBERS[] = {
    {"passphrase_attempts", &Options::passphrase_attempts, 1, 9},
    {"connectscript_timeout", &Options::connectscript_timeout, 0, 99},
    {"disconnectscript_timeout", &Options::disconnectscript_timeout, 1, 99},
    {"preconnectscript_timeout", &Options::preconnectscript_timeout, 1, 99},
};

void learn_fields() {
  World world;
  world.has_install = true;
  world.install = Stored{TEXT_WITH_TERMINATOR, "C:\\OpenVPN"};
  g_world = &world;
  reset_options(g_options);
  g_learning = true;
  load_settings(PLATFORM);
  g_learning = false;
  g_world = nullptr;
  FUZZ_CHECK(g_fields.size() == 21);
}

// The parts of the record that loading may write: the fields and numbers.
std::vector<Region> writable() {
  std::vector<Region> regions;
  const char* base = reinterpret_cast<const char*>(&g_options);
  for (const auto& f : g_fields) regions.push_back({static_cast<size_t>(f.second.field - base), f.second.capacity});
  for (const Number& n : NUMBERS)
    regions.push_back(
        {static_cast<size_t>(reinterpret_cast<const char*>(&(g_options.*n.number)) - base), sizeof(int32_t)});
  return regions;
}

void read_world(const uint8_t* data, size_t size, World& w) {
  for (const std::string& line : input_lines(data, size)) {
    std::string rest;
    if (take_key(line, "fail:", &rest)) {
      w.fail_key |= rest == "key" || rest == "create";
      w.fail_create |= rest == "create";
      w.fail_store |= rest == "store";
      continue;
    }
    if (take_key(line, "windir=", &rest)) {
      w.windir = rest.c_str();
      continue;
    }
    const bool cmd = take_key(line, "cmd:", &rest);
    const bool env = !cmd && take_key(line, "env:", &rest);
    if (!cmd && !env) rest = line;
    const size_t mark = rest.find_first_of(cmd || env ? "=" : "=~#");
    if (mark == std::string::npos) continue;
    const std::string name = rest.substr(0, mark), text = rest.substr(mark + 1);
    if (cmd) {
      w.cmd[name] = text.c_str();
    } else if (env) {
      w.env[name] = text.c_str();
    } else {
      const Kind kind = rest[mark] == '=' ? TEXT_WITH_TERMINATOR : rest[mark] == '~' ? TEXT_WITHOUT_TERMINATOR : OTHER_TYPE;
      if (name == "install") {
        w.has_install = true;
        w.install = Stored{kind, text};
      } else {
        w.values[name] = Stored{kind, text};
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_fields.empty()) learn_fields();
  static const std::vector<Region> regions = writable();

  World world;
  read_world(data, size, world);
  g_world = &world;
  clear_recorded_messages();

  // Everything not a setting holds a pattern that must survive; the fields
  // are empty or hold their command-line values.
  std::memset(static_cast<void*>(&g_options), 0xA5, sizeof(Options));
  for (auto& f : g_fields) {
    auto it = world.cmd.find(f.first);
    copy_text(f.second.field, f.second.capacity, it != world.cmd.end() ? it->second.c_str() : "");
  }
  std::vector<char> before(sizeof(Options));
  std::memcpy(before.data(), static_cast<const void*>(&g_options), sizeof(Options));

  const int result = load_settings(PLATFORM);

  FUZZ_CHECK(result == 0 || result == 1);
  FUZZ_CHECK(recorded_messages().size() == (result == 1 ? 0u : 1u));
  FUZZ_CHECK(same_outside(before.data(), &g_options, sizeof(Options), regions));

  for (const auto& f : g_fields) {
    const std::string& name = f.first;
    const char* field = f.second.field;
    const unsigned capacity = f.second.capacity;
    FUZZ_CHECK(terminated_within(field, capacity));
    const bool given = world.cmd.count(name) != 0 && !world.cmd[name].empty();
    bool queried = false;
    for (const std::string& q : world.queried) queried |= q == name;
    if (given) FUZZ_CHECK(!queried && world.stored.count(name) == 0);
    if (result != 1) continue;
    // Loaded: from the command line, the stored text or the default.
    std::string source;
    if (given) {
      source = cut(world.cmd[name], capacity);
    } else if (world.stored.count(name) != 0) {
      FUZZ_CHECK(world.values.count(name) == 0);
      source = cut(world.stored[name], capacity);
    } else {
      FUZZ_CHECK(queried);
      const Stored& s = world.values.at(name);
      std::string text = s.bytes.c_str();
      const size_t bytes = s.bytes.size() + (s.kind == TEXT_WITH_TERMINATOR ? 1 : 0);
      const bool usable = s.kind != OTHER_TYPE && bytes <= capacity &&
                          (s.kind == TEXT_WITH_TERMINATOR || s.bytes.size() < capacity);
      // An unusable value gives the default for the run: not checked here.
      if (!usable) continue;
      source = text;
    }
    FUZZ_CHECK(std::string(field) == cut(expanded(source), capacity));
  }
  if (result == 1) {
    for (const Number& n : NUMBERS) {
      const int value = g_options.*n.number;
      FUZZ_CHECK(value >= n.low && value <= n.high);
      FUZZ_CHECK(value == setting_number(g_fields[n.name].field));
    }
  }
  g_world = nullptr;
  return 0;
}
