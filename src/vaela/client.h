// The one client of the Vaela companion app's loopback server. The app announces the
// server in ~/.tessarin/vaela-agent.json; the file is read again for every request, so a
// restarted app (new port, new token) is reached by the very next call. The program
// never writes that file and never starts the app: when the app cannot be reached,
// callers behave as if Connect with Vaela were off (ErrNotRunning).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "httpc/httpc.h"
#include "lib/error.h"
#include "lib/timefmt.h"

namespace vaela {

// "Tessarin Vaela is not running, or Connect with Vaela is off": the app is absent,
// refuses agents (401, 403), did not answer in time, or its discovery file is missing,
// unusable or not the user's own. Recognise it with Matches, never by its text.
const lib::Error& ErrNotRunning();

// The discovery file, read.
struct Server {
  std::string url;  // "http://127.0.0.1:<port>" or "http://localhost:<port>", no trailing "/"
  std::string token;
  std::int64_t port = 0;
  std::int64_t pid = 0;
};

// home/.tessarin/vaela-agent.json ("" home: under the working directory).
std::string DiscoveryPath(const std::string& home);

// The discovery file under home. It is trusted only as the user's own: a regular file
// owned by this user that neither group nor others may write; anything else, a missing
// or unreadable file, text that is not a JSON object of the expected types, or an empty
// token is ErrNotRunning. A url that is not plain http on 127.0.0.1 or localhost gives
// "<path>: url must be http://127.0.0.1:<port>" (the bearer token never goes elsewhere);
// a token that holds a control character (httpc::HeaderSafe) gives "<path>: token holds
// a control character".
lib::Result<Server> Discover(const std::string& home);

// The person's current state, the answer of /v1/state.
struct State {
  std::int64_t v = 0;
  std::string mode;  // low_capacity, focus_shield, deep_focus, normal or unknown
  std::vector<std::string> guidance;
  std::string confidence;
  lib::Time issued_at;
  lib::Time expires_at;
  std::string audience;
  std::string session;
  bool blinded = false;
  std::string reason;
};

// What one call may take: the caller's limit for the whole exchange (zero: only the
// client's own) and its cancellation.
struct Call {
  std::chrono::milliseconds limit{0};
  std::stop_token stop;
};

class Client {
 public:
  // The overall limit of every request: the hook 1 s, the bridge 10 s, status 2 s.
  std::chrono::milliseconds timeout{10'000};
  // The home directory under which the discovery file is looked up.
  std::string home;

  // One request to the app: the discovery file read afresh (its error returned as it
  // is), method on url + path (the path carries its query), the headers given, then
  // "Authorization: Bearer <token>" in place of any given one. A failed exchange, the
  // answers 401 and 403 and every redirect (3xx, never followed) are ErrNotRunning;
  // every other answer is returned, its body
  // kept up to max_body bytes (the rest cut off unread).
  lib::Result<httpc::Response> Do(const Call& call, const std::string& method, const std::string& path,
                                  std::string body, const httpc::HeaderList& headers, std::size_t max_body) const;

  // The banner text for the audience (and the session, when not empty): at most 16,384
  // bytes of a 200 answer, trimmed. Another status: "vaela agent server: <status line>".
  lib::Result<std::string> Banner(const Call& call, const std::string& audience, const std::string& session) const;
  // The state for the audience, decoded from at most 65,536 bytes of a 200 answer.
  lib::Result<State> GetState(const Call& call, const std::string& audience) const;
};

// The status line of an answer as "vaela agent server: 500 Internal Server Error".
lib::Error ServerStatusError(const httpc::Response& r);

}  // namespace vaela
