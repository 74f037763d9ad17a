/*
 * Builds the errors a user sees when a mock stream or its dashboard can't start or is given a bad
 * name or rate. Each function fills a CodedError with a code, a title and a hint; the port errors
 * also set the transient class and a detail. Where there is an underlying error it is kept whole
 * as the cause, while the detail shows only its SafeErr form.
 */
#include "mockstream/errors.h"

#include <fmt/format.h>

#include "lib/text.h"
#include "transport/listener.h"
#include "ui/redact.h"

namespace mockstream {

lib::Error ScenarioNotFound(std::string_view name) {
  CodedError e;
  e.code = "KQ-MOCK-NOTFOUND";
  e.title = fmt::format("There is no scenario called {}.", lib::Quote(name));
  e.hint = "tessarin mock list-scenarios";
  return e;
}

lib::Error NotARate(std::string_view text, lib::Error cause) {
  CodedError e;
  e.code = "KQ-MOCK-003";
  e.title = fmt::format("{} is not a rate.", lib::Quote(text));
  e.hint = "Give the rate as a number followed by hz, such as 10hz or 50hz.";
  e.cause = std::move(cause);
  return e;
}

// A stream needs the port and the two above it, so 65533 is the highest start that ends at 65535.
// 65523 gives 65533, while 65524 falls back to 18787.
int SuggestedPort(int port) { return port + 10 > 65533 ? 18787 : port + 10; }

// Only an address in use earns the code and the hint; other failures keep their text behind a
// prefix.
lib::Error BindError(int port, const lib::Error& err) {
  if (!transport::IsAddrInUse(err)) return lib::Wrap("mock stream failed to start: " + err.Message(), err);
  CodedError e;
  e.code = "KQ-MOCK-004";
  e.cls = CodedError::Class::kTransient;
  e.title = fmt::format("Can't start the mock stream: port {}, {} or {} is already in use.", port, port + 1, port + 2);
  e.detail = fmt::format("The mock serves WebSocket on {}, SSE on {} and UDP on {}; {}.", port, port + 1, port + 2,
                         ui::SafeErr(err));
  e.hint = fmt::format(
      "tessarin mock start --port {}\n(or stop whatever holds the port, such as another tessarin mock start)",
      SuggestedPort(port));
  e.cause = err;
  return e;
}

lib::Error DashboardPortInUse(int port, const lib::Error& err) {
  CodedError e;
  e.code = "KQ-MOCK-004";
  e.cls = CodedError::Class::kTransient;
  e.title = fmt::format("Can't start the web dashboard: port {} is already in use.", port);
  e.detail = ui::SafeErr(err) + "\nAnother dashboard (tessarin local --web, or another mock) may be holding it.";
  e.hint = "Leave out --web-port and the mock picks a free port, or pass one that is free.";
  e.cause = err;
  return e;
}

lib::Error NoFreeDashboardPort(const lib::Error& last) {
  CodedError e;
  e.code = "KQ-MOCK-004";
  e.cls = CodedError::Class::kTransient;
  e.title = "Can't start the web dashboard: no free port near 8790.";
  e.detail = ui::SafeErr(last);
  e.hint = "Pass a free port with --web-port.";
  e.cause = last;
  return e;
}

}  // namespace mockstream
