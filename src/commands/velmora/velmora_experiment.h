// tessarin velmora experiment: the organisation's token-efficiency experiment, seen,
// joined and run with the person's sign-in; and the request layer its commands share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "httpc/httpc.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"
#include "ui/blocks.h"

namespace guard {
struct TeamConfig;
}

namespace velmoracmd {

struct experimentSpec {
  std::string hypothesis{}, primary_metric{};
  lib::Time start_day{};
  std::string time_zone{};
  std::int64_t working_days = 0, min_sessions_per_arm = 0, min_days_per_arm = 0;
  double wall_time_margin_ratio = 0;
};

struct tokenExperiment {
  std::string id{}, status{};
  experimentSpec spec{};
  std::string spec_hash{};
  lib::Time created_at{};
  std::optional<lib::Time> activated_at{}, ended_at{};
};

struct experimentStatusJSON {
  std::optional<tokenExperiment> experiment{};
  bool enrolled = false;
};

struct experimentDay {
  lib::Time day{};
  std::string arm{};
};

struct experimentScheduleJSON {
  std::optional<tokenExperiment> experiment{};
  bool enrolled = false;
  std::string today_arm{};
  std::vector<experimentDay> days{};
  std::int64_t sealed = 0;  // "remaining_days"
};

// Records from the service's answers: unknown keys ignored, missing ones zero, a member
// of the wrong kind (or a time that is not RFC 3339) an error.
lib::Result<tokenExperiment> decodeExperiment(const lib::json::Value& v);
lib::Result<experimentStatusJSON> decodeStatus(const lib::json::Value& v);
lib::Result<experimentScheduleJSON> decodeSchedule(const lib::json::Value& v);
lib::json::Value experimentJSON(const tokenExperiment& e);
lib::json::Value statusJSON(const experimentStatusJSON& s);
lib::json::Value scheduleJSON(const experimentScheduleJSON& s);

// A non-2xx answer: its status and at most 600 bytes of its body, cleaned for showing.
class experimentHTTPError final : public lib::ErrorImpl {
 public:
  experimentHTTPError(int status, std::string message) : Status(status), Msg(std::move(message)) {}
  std::string Message() const override;
  int Status;
  std::string Msg;
};

// The most of an answer that is read, and of an error answer that is kept.
inline constexpr std::size_t kExperimentAnswerLimit = 1u << 20;
inline constexpr std::size_t kExperimentErrorBody = 600;
inline constexpr std::chrono::milliseconds kExperimentCallLimit{20'000};

// One request to the Velmora API with the person's sign-in; a 2xx answer is decoded into
// dest when there is one.
using ExperimentDo = std::function<lib::Error(std::stop_token stop, const std::string& method, const std::string& path,
                                              const std::string* body, lib::json::Value* dest)>;

// The command's outside effects; tests replace them.
struct experimentSeams {
  std::function<bool()> human_at_terminal;
  ExperimentDo request;
  std::function<lib::Time()> clock;
};
experimentSeams& experimentEffects();

lib::Error defaultExperimentDo(std::stop_token stop, const std::string& method, const std::string& path,
                               const std::string* body, lib::json::Value* dest);
// The exchange itself, through client (empty: httpc::Do).
lib::Error experimentHTTP(std::stop_token stop, const httpc::DoFunc& client, const std::string& token,
                          const std::string& method, const std::string& path, const guard::TeamConfig& target,
                          const std::string* body, lib::json::Value* dest);

// A failure of a request as the coded error the person sees.
lib::Error experimentErr(const std::string& action, const lib::Error& err, bool admin);

// The experiment's id: the flag's value, else the organisation's open (draft or active)
// experiment's.
lib::Result<std::string> experimentID(std::stop_token stop, const std::string& flag);

// Days after today in the experiment's zone (UTC when it has none or it cannot be
// loaded) are dropped and counted as sealed.
experimentScheduleJSON sealSchedule(experimentScheduleJSON s, const lib::Time& now);
std::string experimentPeriod(const tokenExperiment& e);

std::vector<ui::Block> statusDoc(const experimentStatusJSON& s);
std::vector<ui::Block> scheduleDoc(const experimentScheduleJSON& s);
// The result documents of the four actions, from the decoded answer.
std::vector<ui::Block> enrollDoc(const lib::json::Value& answer);
std::vector<ui::Block> withdrawDoc(const lib::json::Value& answer);
std::vector<ui::Block> activateDoc(const lib::json::Value& answer);
std::vector<ui::Block> cancelDoc(const lib::json::Value& answer);

// The path segment of an id: every byte but unreserved ones percent-encoded.
std::string escapePathSegment(std::string_view s);
// YYYY-MM-DD with a day that exists.
bool validDay(std::string_view s);

std::unique_ptr<lib::cmd::Command> newExperimentCmd();

}  // namespace velmoracmd
