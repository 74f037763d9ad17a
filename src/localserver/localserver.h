// The local platform: the server of the consent and ingest endpoints with its
// companion WebSocket server, and the HTTPS proxy in front of both.
#pragma once

#include "localserver/defaults.h"
#include "localserver/server.h"
