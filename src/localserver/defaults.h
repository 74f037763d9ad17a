// The development values of the local platform: what `tessarin local` uses when no
// flag gives another. They are public on purpose (an app under development is
// configured with them) and protect nothing: they are fit only for a server that
// listens on the loopback address, and the command warns when they are used on an
// address that other machines can reach.
#pragma once

#include <string_view>

namespace localserver {

// The API key that the consent endpoints accept.
inline constexpr std::string_view kDevAPIKey = "tessarin-dev-key-2025";
// The secret that ingest signatures are checked with.
inline constexpr std::string_view kDevHMACSecret = "tessarin-hmac-secret-2025";
// The local domain of HTTPS mode (within the local CA's permitted suffix).
inline constexpr std::string_view kDefaultDomain = "api.tessarin.local";

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 8083;
inline constexpr int kDefaultHTTPSPort = 8443;
inline constexpr int kDefaultWebPort = 8790;
// The companion WebSocket server listens this far above the HTTP port.
inline constexpr int kCompanionPortOffset = 4;

}  // namespace localserver
