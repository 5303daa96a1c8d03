// The remote networks reachable through the tunnel, and their installation at link-up.
//
// The session-parameter parser fills the tables in the client process; the hook run that pppd
// starts as root rebuilds them from the hand-off file and installs them, writing a cleanup script
// that pppd's ip-down hook runs when the link goes down.
#pragma once

#include <cstdio>

#include "core/netconf/route_commands.h"  // RouteKind

inline constexpr int kMaxRoutes = 300;
inline constexpr int kMaxRoutes6 = 300;
inline constexpr int kRoute6TextSize = 256;

// One IPv4 route: a dotted destination (or "default") and a dotted netmask.
struct RouteEntry {
  char destination[16];
  char netmask[16];
};
static_assert(sizeof(RouteEntry) == 32);

// Entries stay in the order they were added; entries beyond the counts are all zero bytes.
// Written only through the functions below: in the client by the session parameters (cleared and
// filled before the tunnel opens), in the hook run by the hand-off reader and the link-up work.
// Everyone else reads them; the Java bridge reads them for display while it holds the core's turn
// (core/base/core_turn.h).
extern RouteEntry gRoute[kMaxRoutes];
extern int gRouteCount;
extern char gRoute6[kMaxRoutes6][kRoute6TextSize];
extern int gRoute6Count;
// The gateway through which the appliance is reached, found by the link-up work (hook run); empty
// until then.
extern char gDefaultGatewayIp[16];

void clear_sslvpn_routes();
// Appends one IPv4 route unless it is invalid or the table is full (both reported to the user).
void save_sslvpn_route(const char* destination, const char* netmask);
// Adds "destination/netmask"; any text of another shape is ignored silently.
void save_sslvpn_route_text(const char* text);
// Appends an IPv6 route text, cut to 255 characters.
void save_sslvpn_route6(const char* text);

// Installs one route now and, unless isCv, writes its removal command to fIpDown. netmask and
// gateway may be null. 1 when the route command was run, 0 when fIpDown is null or the command
// would not fit the command buffer.
int write_sslvpn_route(const char* destination, const char* netmask, const char* gateway, const char* device, int kind,
                       bool isCv, FILE* fIpDown);

// Link-up work for the PPP interface `interface`: IPv4 and IPv6 routes and their cleanup scripts.
void update_sslvpn_route(const char* interface);
void update_sslvpn_route6(const char* interface);

// The routes of those scripts without the scripts: installs them and writes to `cleanup`, one
// command per line, what undoes the changes that do not vanish with the interface. The IPv6 lines
// name the interface as $1, as pppd's ip-down hook passes it.
void install_sslvpn_routes(const char* interface, FILE* cleanup);
void install_sslvpn_routes6(const char* interface, FILE* cleanup);
