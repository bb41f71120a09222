// Command-line options: --help, --connect and one override per setting.
#pragma once

#include <string>
#include <vector>


// The text of the command line after the program's own path: leading blanks
// and tabs, then a quoted path up to its closing quote or an unquoted path up
// to the next blank or tab, then blanks and tabs, are skipped.
const char* skip_program_path(const char* command_line);

// Splits the text into tokens. Only the blank separates; a token that begins
// with a double quote runs to the next double quote, and whatever is glued to
// that closing quote up to the next blank is dropped.
std::vector<std::string> split_tokens(const char* text);

// Result of applying the arguments: CMDLINE_CONTINUE, or the exit code the
// process must end with (its message has been shown).
enum { CMDLINE_CONTINUE = -1 };

// Applies argv[1..] to g_options. argv[0] is the program's module file name
// and is not looked at. The strings must outlive the process's use of the
// connect list.
int parse_command_line(const std::vector<std::string>& argv);

// Splits the text (the part after the program path), keeps the tokens for
// the life of the process and applies them. program_path is argument 0.
int split_command_line(const char* text, const char* program_path);

// Shows the usage box (caption 1402, text 1401 unformatted, no icon).
void show_usage();
