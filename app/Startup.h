#pragma once

#include <functional>

class TForm1;

// The program's start-up: the single-instance lock, the theme, Qt's translations, the main window and the event
// loop. `shown` is called with the main window once it is shown; benchmarks use it to watch the first paint.
// Returns the process's exit code.
int runBrenvast(int argc, char* argv[], const std::function<void(TForm1&)>& shown = {});
