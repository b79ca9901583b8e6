// The Windows painter: ov-instrument-host --patch-window paints the patches with GDI.
#pragma once

#include <string>
#include <vector>

namespace ov::painter {

// Covers one monitor with a topmost borderless window and speaks the painter line protocol on
// standard input and output until Esc, `quit` or the end of the input. `args` are the
// arguments after the program name. Returns the exit status: 0 once the window has closed,
// 1 after a start-up error line.
int window_main(const std::vector<std::string>& args);

}  // namespace ov::painter
