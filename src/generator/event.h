// One generated sample of the mock stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "models/models.h"

namespace generator {

inline constexpr const char* kSchemaVersion = "zxi.input.v1";

struct Source {
  std::string type;
  std::string id;
  std::optional<std::string> side;
};

struct Session {
  std::string run_id;
  std::string scenario;  // the scenario of the engine in force
  std::int64_t seed = 0;  // a fresh draw per sample, not the run's seed
};

struct Signal {
  std::string name;
  std::string unit;
  models::SignalValue value;
  double quality = 0;  // in [0.9, 1.0)
};

struct Meta {
  std::int64_t sequence = 0;
};

struct Event {
  std::string schema_version;
  std::string event_id;
  std::string timestamp;  // UTC, RFC 3339 with up to nine fraction digits
  Source source;
  Session session;
  Signal signal;
  Meta meta;
};

// A sample with the schema version and `now` (UTC) as its time stamp.
Event NewEvent(std::string event_id, std::string source_type, std::string source_id,
               std::optional<std::string> source_side, Session session, Signal signal, std::int64_t sequence,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace generator
