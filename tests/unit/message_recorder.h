// Stand-in for the message boxes: records each message instead of showing it.
#pragma once

#include <string>
#include <vector>

#include "app/messages.h"

struct RecordedMessage {
  int id;
  MessageKind kind;
  std::string text;  // the arguments, formatted with a plain format per id
};

// Messages shown since the last clear.
std::vector<RecordedMessage>& recorded_messages();
void clear_recorded_messages();

// The answer the next questions get (ANSWER_YES by default).
void set_question_answer(int answer);
