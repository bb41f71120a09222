// The texts that quillmoor.exe shows at start-up, written out here on their
// own so that a wrong string in the program's string table fails a test.
// Each carries its string number; formats are filled with format_message.
#pragma once

namespace e2e::text {

constexpr char kCaption[] = "Quillmoor";
constexpr char kUsageCaption[] = "Quillmoor Usage";  // 1402

constexpr char kAlreadyRunning[] = "Quillmoor is already running.";  // 1304

// The quoted %s is the argument in question, while the '--' at the end is fixed text.
constexpr char kNoLeadingDashes[] =  // 1403
    "I'm trying to parse \"%s\" as an --option parameter but I don't see a leading '--'";
// The format supplies the dashes itself, so the argument is the option's bare name. Passing
// "--foo" would give "----foo".
constexpr char kOptionsError[] =  // 1404
    "Options error: Unrecognized option or missing parameter(s): --%s\n"
    "Use quillmoor --help for more info.";
// Takes an int, unlike the formats around it, which take strings. With 50 it reads "more than 50
// configs".
constexpr char kTooManyConfigs[] =  // 1201
    "Quillmoor does not support more than %d configs. Please contact the author if you have the "
    "need for more.";
// The argument is the name with its extension, for example a.ovpn, as it was given to --connect.
constexpr char kAutostartMissing[] = "Cannot find requested config to autostart: %s";  // 1238
// The spelling "diffrent" belongs to the expected text. Correcting it here alone would change what
// the tests demand of the program.
constexpr char kDuplicateConfig[] =  // 1251
    "There already exist a config file named '%s'. You cannot have multiple config files with the "
    "same name, even if they reside in diffrent folders.";
// The order of the arguments matters, as all three are strings and a swap would still compile:
// program path, command line, folder. The start-up probe gives "openvpn --version" as the second.
constexpr char kCreateProcessFailed[] =  // 1217
    "CreateProcess failed, exe='%s' cmdline='%s' dir='%s'";

// For a key that cannot be opened. The blank after the line break is part of the text and has to
// stay.
constexpr char kNoOpenVpnKey[] =  // 1803
    "Error opening registry for reading (HKLM\\SOFTWARE\\OpenVPN).\n OpenVPN is probably not "
    "installed";
// Covers every way in which the default value can be unusable once the key is open: absent, of
// another type than REG_SZ, or too long.
constexpr char kNoInstallFolder[] =  // 1804
    "Error reading registry value (HKLM\\SOFTWARE\\OpenVPN).";
// Holds no placeholder, so the tests compare it as it stands, without format_message. The same
// goes for the three timeout texts below.
constexpr char kPassphraseAttemptsRange[] =  // 1805
    "Registry value \"passphrase_attempts\" must be a number between 1 and 9.";
// The lower limit is 0 here but 1 for the other two timeouts, so the texts cannot be merged by
// swapping the name alone.
constexpr char kConnectScriptTimeoutRange[] =  // 1806
    "Registry value \"connectscript_timeout\" must be a number between 0 and 99.";
constexpr char kDisconnectScriptTimeoutRange[] =  // 1807
    "Registry value \"disconnectscript_timeout\" must be a number between 1 and 99.";
constexpr char kPreconnectScriptTimeoutRange[] =  // 1808
    "Registry value \"preconnectscript_timeout\" must be a number between 1 and 99.";

// 1401, the usage box's text, shown as it stands.
constexpr char kUsage[] =
    "--help\t\t\t: Show this message.\n"
    "--connect cnn \t\t: Connect to \"cnn\" at startup. (extension must be included)\n"
    "\t\t\t   Example: quillmoor --connect office.ovpn\n"
    "\n"
    "Options to override registry settings:\n"
    "--exe_path\t\t: Path to openvpn.exe.\n"
    "--config_dir\t\t: Path to dir to search for config files in.\n"
    "--ext_string\t\t: Extension on config files.\n"
    "--log_dir\t\t\t: Path to dir where log files will be saved.\n"
    "--priority_string\t\t: Priority string (See install.txt for more info).\n"
    "--append_string\t\t: 1=Append to log file. 0=Truncate logfile when connecting.\n"
    "--log_viewer\t\t: Path to log viewer.\n"
    "--editor\t\t\t: Path to config editor.\n"
    "--allow_edit\t\t: 1=Show Edit Config menu item.\n"
    "--allow_service\t\t: 1=Show Service control menu.\n"
    "--allow_password\t\t: 1=Show Change Password menu item.\n"
    "--allow_proxy\t\t: 1=Show Proxy Settings menu.\n"
    "--show_balloon\t\t: 0=Never, 1=At initial connect, 2=At every re-connect.\n"
    "--service_only\t\t: 1=Enable Service Only mode.\n"
    "--silent_connection\t\t: 1=Do not show the status dialog while connecting.\n"
    "--show_script_window\t: 0=Hide Script execution window, 1=Show it.\n"
    "--passphrase_attempts\t: Number of passphrase attempts to allow.\n"
    "--connectscript_timeout\t: Time to wait for connect script to finish.\n"
    "--disconnectscript_timeout\t: Time to wait for disconnect script to finish.\n"
    "--preconnectscript_timeout\t: Time to wait for preconnect script to finish.\n";

// A plain int, so it can fill the %d of kTooManyConfigs. It is stated on its own here, so a
// changed limit in the program has to be repeated in this line.
constexpr int kMaxConfigs = 50;

// Where the elevated program takes programs and folders from.
constexpr char kSettingOutside[] =  // 2000
    "Setting \"%s\" is not used: running as administrator, Quillmoor takes it only from the "
    "Windows folder, Program Files or OpenVPN's folder. Move it there, or set it in "
    "HKLM\\Software\\Brackenfold\\Quillmoor.\n%s";
// About who may change the file or its parent folders, whereas kSettingOutside is about where it
// lies. Both take two strings: the setting's name, and one that stands on a line of its own at the
// end.
constexpr char kSettingLoose[] =  // 2001
    "Setting \"%s\" is not used: users other than administrators can change it or a folder above "
    "it. Let only administrators change them, move it, or set it in "
    "HKLM\\Software\\Brackenfold\\Quillmoor.\n%s";
// For paths that cannot be judged at all, for instance relative ones or those with short names.
// The arguments are laid out as in the two texts above.
constexpr char kSettingUncheckable[] =  // 2002
    "Setting \"%s\" is not used: running as administrator, Quillmoor needs a full local path "
    "without links or short names to check it. Give one, or set it in "
    "HKLM\\Software\\Brackenfold\\Quillmoor.\n%s";
// Takes a single string, unlike the three setting texts before it.
constexpr char kConfigNameLost[] =  // 2003
    "Configuration \"%s\" is not offered: its name has characters that the system's code page "
    "cannot hold. Rename it.";

}  // namespace e2e::text
