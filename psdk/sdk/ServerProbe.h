#pragma once
// A sign of life asked of the server: its heartbeat, the lightest call it answers.

#include "psdk/sdk/HttpPkg.h"

namespace psdk {

// One GET /HeartBeat. A server that hands out a new token with each answer may have dropped the
// one sent: the new one is taken, unless a token was set meanwhile (a new login).
HttpResult AskHeartBeat();

}  // namespace psdk
