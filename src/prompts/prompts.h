// Answering OpenVPN's passphrase and user-name prompts and its other
// questions.
#pragma once

// Each looks at the beginning of pending (the connection's output after the
// last line end); when it is its prompt, asks the user, writes the answer to
// the connection's stdin_write and empties pending.
void check_passphrase_prompt(char* pending, int index);
void check_auth_username_prompt(char* pending, int index);
void check_auth_password_prompt(char* pending);

// The login prompt answered with a dynamic challenge of the attempt before.
void check_dynamic_login(char* pending, int index);
// OpenVPN's other questions (questions.h), answered in dialog 190 or 180.
void check_question(char* pending, int index);

// The line reader's prompt hook: the passphrase, the dynamic login, the
// user name, the password and the other questions, in that order.
void run_prompt_handlers(char* pending, int index);

// Brings a prompt dialog that waits for an answer to the foreground (the
// user clicked the balloon about it, or the tray icon); 0 when none is open.
// Main thread.
int bring_prompt_forward();

// The open prompt of a connection: dialog 150, 180 or 190 of its monitor,
// or dialog 250 of its launch, on the thread that asks. A stop of the
// connection, on any thread, closes it as Cancel does: the Cancel is posted
// to the dialog, whose own thread ends it.
void set_open_prompt(int index, void* dialog);
void clear_open_prompt(int index, void* dialog);
void cancel_open_prompt(int index);

// Once the output has ended: when the server asked for a code that this
// OpenVPN could not ask for, tells the user what to add to the
// configuration; no retry follows. Monitor thread.
void report_unasked_challenge(int index);
