// The update commands without a window, for scheduled updates and machines
// without a display: `velocarta --headless meta|normali|premium`.
#pragma once

#include <ostream>
#include <string>

class TForm1;

// Runs the command's handler on the (hidden) window exactly as its button
// would, draws the download's progress on `progress` (redrawn in place when
// it is a terminal) and prints on `out` what each message box would show.
// Questions get the cautious answer (No, Cancel). Returns 0, 1 when an error
// reached the user, 2 for an unknown command.
int RunHeadless(TForm1& form, const std::string& command, std::ostream& out, std::ostream& progress,
                bool progressIsTerminal);
