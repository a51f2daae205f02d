// turns.cpp — output gathered during a turn of the serving thread.
#include "kernel/kernel.h"

namespace {

bool g_open = false;
OutputTurnEnd g_end = nullptr;

}  // namespace

void OpenOutputTurn() noexcept { g_open = g_end != nullptr; }

void EndOutputTurn() noexcept {
  if (!g_open) return;
  g_open = false;
  g_end();
}

bool OutputTurnOpen() noexcept { return g_open; }

void SetOutputTurnEnd(OutputTurnEnd routine) noexcept {
  EndOutputTurn();
  g_end = routine;
}
