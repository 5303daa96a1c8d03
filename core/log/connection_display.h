// What the user is told when the tunnel comes up: the client's addresses, the remote networks now
// reachable; then the post-connection scripts run.
#pragma once

// Prints and logs the connection summary and starts the post-connection scripts; the summary's
// closing line is the front end's (FrontEnd::connectedMessage).
void sslvpn_display_connection_up();
