// Command interpreter: one received line per main-loop pass, looked up in
// the command table and run with its two converted arguments; and the
// periodic serial diagnostic line.
#pragma once
#include <stdint.h>

constexpr int kMaxTokens = 10;

void HandleTelegrams(void);
// Sends "DBG: URXInit=<n> URXErr=<n>" and repeats it every periodSeconds
// (0 stops the repetition).
void SendDebugMsg(uint32_t periodSeconds);
// Runs the command of the id with its two argument values.
void RunCommand(int id, uint32_t value1, uint32_t value2);
