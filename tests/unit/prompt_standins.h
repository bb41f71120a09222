// Stand-ins for the prompt dialogs: every prompt is answered the same way
// (passphrase "p", user name "u", password "w") and each write to
// OpenVPN's standard input is recorded.
#pragma once

#include <string>
#include <vector>

// The writes since the last clear, one string each.
std::vector<std::string>& recorded_answers();

// The line reader's prompt hook: the program's three checks, in its order,
// with the stand-ins above.
void answer_every_prompt(char* pending, int index);
