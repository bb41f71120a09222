/*
 * Holds one row for each setting, tying its names to its field in Options, its default text and,
 * for numbers, the permitted range. parse_command_line walks the rows to find an option by name
 * and writes through the row's accessor, so a new setting needs a row here and no new branch
 * there.
 */
#include "app/setting_table.h"

#include "resource.h"

// The lambdas capture nothing and can therefore be stored as plain function pointers. The record
// is passed in on each call, so a row is not bound to g_options.
#define QM_FIELD(member) [](Options& o) -> char* { return o.member; }
// Gives the address of the integer that belongs to a numeric setting; rows for plain text have a
// null pointer in this place.
#define QM_NUMBER(member) [](Options& o) -> int32_t* { return &o.member; }

// The first name is the registry's, the second the command line's, and they can differ: config_ext
// is set with --ext_string. Option names must be unique, as the search stops at the first match.
// Each capacity must be that of the field beside it, because copy_text relies on it. A timeout
// field holds three characters, so 100 is stored whole and 1000 is cut to 100, both still above
// the limit of 99. BASE_INSTALL defaults add no backslash after %s, while BASE_WINDOWS defaults
// do.
const SettingDescriptor SETTING_TABLE[] = {
    {"config_dir", "config_dir", QM_FIELD(config_dir), PATH_CAPACITY, "%sconfig", BASE_INSTALL, nullptr, 0, 0, 0},
    {"config_ext", "ext_string", QM_FIELD(ext_string), EXT_CAPACITY, "ovpn", BASE_NONE, nullptr, 0, 0, 0},
    {"exe_path", "exe_path", QM_FIELD(exe_path), PATH_CAPACITY, "%sbin\\openvpn.exe", BASE_INSTALL, nullptr, 0, 0, 0},
    {"log_dir", "log_dir", QM_FIELD(log_dir), PATH_CAPACITY, "%slog", BASE_INSTALL, nullptr, 0, 0, 0},
    {"log_append", "append_string", QM_FIELD(append_string), FLAG_CAPACITY, "0", BASE_NONE, nullptr, 0, 0, 0},
    {"priority", "priority_string", QM_FIELD(priority_string), PRIORITY_CAPACITY, "NORMAL_PRIORITY_CLASS", BASE_NONE,
     nullptr, 0, 0, 0},
    {"log_viewer", "log_viewer", QM_FIELD(log_viewer), PATH_CAPACITY, "%s\\notepad.exe", BASE_WINDOWS, nullptr, 0, 0,
     0},
    {"editor", "editor", QM_FIELD(editor), PATH_CAPACITY, "%s\\notepad.exe", BASE_WINDOWS, nullptr, 0, 0, 0},
    {"allow_edit", "allow_edit", QM_FIELD(allow_edit), FLAG_CAPACITY, "1", BASE_NONE, nullptr, 0, 0, 0},
    {"allow_service", "allow_service", QM_FIELD(allow_service), FLAG_CAPACITY, "0", BASE_NONE, nullptr, 0, 0, 0},
    {"allow_password", "allow_password", QM_FIELD(allow_password), FLAG_CAPACITY, "1", BASE_NONE, nullptr, 0, 0, 0},
    {"allow_proxy", "allow_proxy", QM_FIELD(allow_proxy), FLAG_CAPACITY, "1", BASE_NONE, nullptr, 0, 0, 0},
    {"service_only", "service_only", QM_FIELD(service_only), FLAG_CAPACITY, "0", BASE_NONE, nullptr, 0, 0, 0},
    {"show_balloon", "show_balloon", QM_FIELD(show_balloon), FLAG_CAPACITY, "1", BASE_NONE, nullptr, 0, 0, 0},
    {"silent_connection", "silent_connection", QM_FIELD(silent_connection), FLAG_CAPACITY, "1", BASE_NONE, nullptr, 0,
     0, 0},
    {"show_script_window", "show_script_window", QM_FIELD(show_script_window), FLAG_CAPACITY, "1", BASE_NONE, nullptr,
     0, 0, 0},
    // Only in the registry: there is no option for it.
    {"disconnect_on_suspend", nullptr, QM_FIELD(disconnect_on_suspend), FLAG_CAPACITY, "1", BASE_NONE, nullptr, 0, 0,
     0},
    {"passphrase_attempts", "passphrase_attempts", QM_FIELD(passphrase_attempts_text), FLAG_CAPACITY, "3", BASE_NONE,
     QM_NUMBER(passphrase_attempts), 1, 9, IDS_ERR_PASSPHRASE_ATTEMPTS},
    {"connectscript_timeout", "connectscript_timeout", QM_FIELD(connectscript_timeout_text), TIMEOUT_TEXT_CAPACITY,
     "15", BASE_NONE, QM_NUMBER(connectscript_timeout), 0, 99, IDS_ERR_CONNECTSCRIPT_TIMEOUT},
    {"disconnectscript_timeout", "disconnectscript_timeout", QM_FIELD(disconnectscript_timeout_text),
     TIMEOUT_TEXT_CAPACITY, "10", BASE_NONE, QM_NUMBER(disconnectscript_timeout), 1, 99,
     IDS_ERR_DISCONNECTSCRIPT_TIMEOUT},
    {"preconnectscript_timeout", "preconnectscript_timeout", QM_FIELD(preconnectscript_timeout_text),
     TIMEOUT_TEXT_CAPACITY, "10", BASE_NONE, QM_NUMBER(preconnectscript_timeout), 1, 99,
     IDS_ERR_PRECONNECTSCRIPT_TIMEOUT},
};

#undef QM_FIELD
#undef QM_NUMBER

// Computed here, where the array's size is known, so the count follows when rows are added or
// removed.
const int SETTING_COUNT = static_cast<int>(sizeof SETTING_TABLE / sizeof SETTING_TABLE[0]);
