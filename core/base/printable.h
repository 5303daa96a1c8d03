// Text that came from the network (the appliance's messages and statements, certificate names),
// made safe to put on a terminal: every character that could drive the terminal becomes "?".
#pragma once

#include <string>

// C0 controls, DEL and the UTF-8 forms of the C1 controls (U+0080..U+009F) are replaced; every other
// byte, readable UTF-8 included, stays. Null gives "".
std::string printable(const char* text);

// The same for a message of several lines: line feeds stay, every line is made printable.
std::string printableLines(const std::string& text);
