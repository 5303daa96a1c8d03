// What the user is told when the tunnel comes up: the client's addresses, the remote networks now
// reachable; then the post-connection scripts run.
#pragma once

inline constexpr const char* kConnectedMessage = "Corvantis connected successfully.";
// The command-line program's wording, which tells the user how to end the connection.
inline constexpr const char* kCliConnectedMessage =
    "Corvantis connected successfully. Type \"Ctrl-c\" to disconnect...";

// The closing line of the summary; kConnectedMessage until a front end chooses another (the
// command-line program sets kCliConnectedMessage at start-up). The text is not copied.
void setConnectedMessage(const char* text);

// Prints and logs the connection summary and starts the post-connection scripts.
void sslvpn_display_connection_up();
