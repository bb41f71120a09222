// Configuration discovery over arbitrary folder and file names.
//
// Input: lines. ">dir=TEXT", ">log=TEXT", ">ext=TEXT" and ">connect=TEXT"
// set config_dir, log_dir, ext_string and a --connect name; "NAME" is a
// file of the configuration folder and "NAME/" a folder in it; "SUB/NAME"
// and "SUB/NAME/" are a file and a folder in its sub-folder SUB. A folder
// holds each name once, ignoring case, as on Windows.
//
// Must hold: at most 50 entries, each with every text terminated within its
// buffer; a configuration's folder and log path are whole, never cut: its
// folder is one that was searched and its log path is log_dir, a
// backslash, its name up to the last dot and ".log"; no two entries share a
// log file; every search pattern is a folder and "\*"; and every
// configuration (a file named with a dot and the extension, judged here on
// its own) of a folder that discovery reaches is either in the table
// or named in a message, as is every folder too long to search, unless the
// table filled up (which says so).
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/discovery.h"
#include "app/options.h"
#include "fuzz_support.h"
#include "message_recorder.h"
#include "resource.h"

namespace {

struct Entry {
  std::string name;
  bool folder;
};

struct Tree {
  std::vector<Entry> top;
  std::map<std::string, std::vector<Entry>> subs;  // by the sub-folder's name
  std::vector<std::string> searched;
};

Tree* g_tree;
std::string g_config_dir;

// A folder's names, ASCII letters in lower case: each only once.
std::string folded(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A name a folder can hold: not empty, no NUL, no separator, fits an entry.
bool possible_name(const std::string& name) {
  return !name.empty() && name.size() < PATH_CAPACITY && name.find_first_of(std::string("\\/\0", 3)) == std::string::npos &&
         name != "." && name != "..";
}

int list_directory(void*, const char* pattern, std::vector<DirEntry>* entries) {
  const std::string p(pattern);
  FUZZ_CHECK(p.size() < PATH_CAPACITY);
  FUZZ_CHECK(p.size() >= 2 && p.compare(p.size() - 2, 2, "\\*") == 0);
  const std::string folder = p.substr(0, p.size() - 2);
  g_tree->searched.push_back(folder);
  const std::vector<Entry>* listing = nullptr;
  if (folder == g_config_dir) {
    listing = &g_tree->top;
  } else {
    FUZZ_CHECK(folder.compare(0, g_config_dir.size() + 1, g_config_dir + "\\") == 0);
    auto it = g_tree->subs.find(folder.substr(g_config_dir.size() + 1));
    if (it != g_tree->subs.end()) listing = &it->second;
  }
  if (listing == nullptr) return 0;
  for (const Entry& e : *listing) {
    DirEntry d{};
    std::memcpy(d.name, e.name.c_str(), e.name.size() + 1);
    d.is_directory = e.folder;
    entries->push_back(d);
  }
  return 1;
}

std::string log_path_of(const std::string& file) {
  const size_t dot = file.rfind('.');
  return std::string(g_options.log_dir) + "\\" + (dot == std::string::npos ? file : file.substr(0, dot)) + ".log";
}

// Messages are cut at 255 characters.
bool named(int id, const std::string& what) {
  for (const RecordedMessage& m : recorded_messages())
    if (m.id == id && m.text == what.substr(0, MESSAGE_SHOWN_CAPACITY - 1)) return true;
  return false;
}

// A configuration file by its name alone: any file when the extension is
// empty, else at least one character, a dot and the extension (letters in
// either case).
bool is_config_file(const std::string& name, const std::string& extension) {
  if (extension.empty()) return true;
  if (name.size() < extension.size() + 2) return false;
  const size_t dot = name.size() - extension.size() - 1;
  return name[dot] == '.' && same_no_case(name.substr(dot + 1), extension);
}

bool in_table(const std::string& file, const std::string& folder) {
  for (int i = 0; i < g_options.num_configs; ++i)
    if (file == g_options.connections[i].config_file && folder == g_options.connections[i].config_dir) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_options(g_options);
  clear_recorded_messages();
  Options& o = g_options;
  copy_text(o.config_dir, PATH_CAPACITY, "C:\\Program Files\\OpenVPN\\config");
  copy_text(o.log_dir, PATH_CAPACITY, "C:\\Program Files\\OpenVPN\\log");
  copy_text(o.ext_string, EXT_CAPACITY, "ovpn");
  std::vector<std::string> connect;

  Tree tree;
  tree.top = {{".", true}, {"..", true}};
  std::map<std::string, std::set<std::string>> names;  // by folder, "" the configuration folder
  for (const std::string& line : input_lines(data, size)) {
    std::string value;
    if (take_key(line, ">dir=", &value)) {
      copy_text(o.config_dir, PATH_CAPACITY, value.c_str());
    } else if (take_key(line, ">log=", &value)) {
      copy_text(o.log_dir, PATH_CAPACITY, value.c_str());
    } else if (take_key(line, ">ext=", &value)) {
      copy_text(o.ext_string, EXT_CAPACITY, value.c_str());
    } else if (take_key(line, ">connect=", &value)) {
      if (connect.size() < MAX_CONFIGS) connect.push_back(value.c_str());
    } else {
      const bool folder = !line.empty() && line.back() == '/';
      const std::string path = folder ? line.substr(0, line.size() - 1) : line;
      const size_t slash = path.find('/');
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (!possible_name(name)) continue;
      const std::string sub = slash == std::string::npos ? "" : path.substr(0, slash);
      if (!names[sub].insert(folded(name)).second) continue;
      if (slash == std::string::npos) {
        tree.top.push_back({name, folder});
      } else {
        std::vector<Entry>& entries = tree.subs[sub];
        if (entries.empty()) entries = {{".", true}, {"..", true}};
        entries.push_back({name, folder});
      }
    }
  }
  for (size_t n = 0; n < connect.size(); ++n) o.connect[n] = connect[n].c_str();
  g_tree = &tree;
  g_config_dir = o.config_dir;

  FUZZ_CHECK(discover_configs(DiscoveryPlatform{nullptr, list_directory}) == 1);

  FUZZ_CHECK(o.num_configs >= 0 && o.num_configs <= MAX_CONFIGS);
  std::set<std::string> log_paths, files;  // each only once, ignoring case
  for (int i = 0; i < o.num_configs; ++i) {
    const Connection& c = o.connections[i];
    FUZZ_CHECK(terminated_within(c.config_file, PATH_CAPACITY));
    FUZZ_CHECK(terminated_within(c.config_name, PATH_CAPACITY));
    FUZZ_CHECK(terminated_within(c.config_dir, PATH_CAPACITY));
    FUZZ_CHECK(terminated_within(c.log_path, PATH_CAPACITY));
    FUZZ_CHECK(is_config_file(c.config_file, o.ext_string));
    bool searched = false;
    for (const std::string& f : tree.searched) searched |= f == c.config_dir;
    FUZZ_CHECK(searched);
    FUZZ_CHECK(std::string(c.log_path) == log_path_of(c.config_file));
    FUZZ_CHECK(log_paths.insert(folded(c.log_path)).second);
    FUZZ_CHECK(files.insert(folded(c.config_file)).second);
    // The names count up to the first empty one (start-up reports that one).
    for (const std::string& name : connect) {
      if (name.empty()) break;
      if (same_no_case(name, c.config_file)) FUZZ_CHECK(c.auto_connect == 1);
    }
  }

  // Nothing skipped without a word.
  if (named(IDS_ERR_TOO_MANY_CONFIGS, "50")) return 0;
  const std::string top(o.config_dir);
  if (top.size() + 2 > PATH_CAPACITY - 1) {
    FUZZ_CHECK(named(IDS_ERR_FOLDER_PATH_TOO_LONG, top));
    FUZZ_CHECK(tree.searched.empty());
    return 0;
  }
  auto accounted = [&](const std::string& file, const std::string& folder) {
    return in_table(file, folder) || named(IDS_ERR_LOG_FILE_NAME, file) || named(IDS_ERR_DUPLICATE_CONFIG, file);
  };
  size_t remembered = 0;
  for (const Entry& e : tree.top) {
    if (!e.folder) {
      if (is_config_file(e.name, o.ext_string)) FUZZ_CHECK(accounted(e.name, top));
      continue;
    }
    if (e.name == "." || e.name == ".." || remembered == MAX_CONFIGS) continue;
    const std::string folder = top + "\\" + e.name;
    if (folder.size() + 2 > PATH_CAPACITY - 1) {
      FUZZ_CHECK(named(IDS_ERR_FOLDER_PATH_TOO_LONG, folder));
      continue;
    }
    ++remembered;
    auto it = tree.subs.find(e.name);
    if (it == tree.subs.end()) continue;
    for (const Entry& s : it->second)
      if (!s.folder && is_config_file(s.name, o.ext_string)) FUZZ_CHECK(accounted(s.name, folder));
  }
  return 0;
}
