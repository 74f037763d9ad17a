// An app's ZXM Schema: the document (its JSON form, the YAML file it is kept in, the
// comparison with the live version), the platform's output catalog and the starter
// built from it, the client of the platform's schema service, and the provenance record
// of a publish. Documents travel as the bytes of one JSON object; only Encode writes the
// YAML file and only Parse reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace zxm {

// ---- The document ------------------------------------------------------------------

// The top-level keys with a fixed place in the file, in that order.
const std::vector<std::string>& keyOrder();

// The YAML file's bytes as the document's compact JSON form (keys in byte order), or
// one of "not valid YAML: ...", "the file must be a mapping of schema keys, starting
// with schema: zxm-schema/1", "not representable as JSON: ...".
lib::Result<std::string> Parse(std::string_view yaml_text);

// The YAML file for the JSON document, the header lines first as comments.
lib::Result<std::string> Encode(std::string_view json_doc, const std::vector<std::string>& header);

// Deep equality of two JSON documents; numbers by value, objects regardless of order.
// False when either is not JSON.
bool Equal(std::string_view a, std::string_view b);

struct Changes {
  std::vector<std::string> AddedOutputs, RemovedOutputs, ChangedOutputs;
  std::vector<std::string> AddedInputs, RemovedInputs, Settings;
  bool Empty() const;
};

// What new changes against old (the live version: empty or "null" when none).
lib::Result<Changes> Diff(std::string_view old_doc, std::string_view new_doc);

// ---- The catalog -------------------------------------------------------------------

struct CatalogInput {
  std::string Key;
  bool Wearable = false;
  std::vector<std::string> OnDevice;
};

struct Requirement {
  std::vector<std::string> AnyOf;
  std::int64_t Min = 0;
};

struct Availability {
  std::string WithWearable, WithoutWearable;  // the cells' "availability" texts
};

struct CatalogOutput {
  std::string Name, Kind;
  bool Selectable = false, DefaultOn = false;
  std::vector<std::string> Granularities, Forms;
  std::vector<Requirement> Requires;
  std::map<std::string, Availability> Platforms;

  std::string WithWearable(std::string_view os) const;
  std::string WithoutWearable(std::string_view os) const;
  // Works on os without a wearable: its cell is neither empty nor "unavailable".
  bool AvailableWithoutWearable(std::string_view os) const;
};

struct Catalog {
  std::string Schema, Engine;
  std::vector<CatalogInput> Inputs;
  std::vector<CatalogOutput> Outputs;
};

const std::vector<std::string>& AllPlatforms();
const std::vector<std::string>& PhonePlatforms();

// The catalog from the JSON of the reply's data.
lib::Result<Catalog> DecodeCatalog(std::string_view json);
// The catalog as JSON again (keys as the platform names them), outputs as given.
std::string EncodeCatalog(const Catalog& c);

// The document an app without a published schema starts from, for one operating system
// (any name outside AllPlatforms, the empty one too, means all five).
std::string Starter(const Catalog& c, std::string_view os);

// ---- The client --------------------------------------------------------------------

// Answers are small records; more than this is no answer of the schema service.
inline constexpr std::size_t kMaxAnswer = 4u << 20;

struct App {
  std::string AppID, Name, OS;
};

struct Version {
  std::int64_t Number = 0;
  std::string Document;  // raw JSON, empty when absent
  std::string CatalogEngine;
  std::string Source;  // raw JSON, empty when absent
  std::string PublishedAt, PublishedBy;
};

struct State {
  std::string AppID, Management;
  std::string Draft;  // raw JSON
  std::int64_t DraftRevision = 0;
  std::optional<Version> Latest;

  std::int64_t LatestVersion() const { return Latest ? Latest->Number : 0; }
  bool EditedOnPlatform() const;
};

struct Issue {
  std::string Path, Code, Message;
};

struct Validation {
  bool Valid = false;
  std::string CatalogEngine;
  std::optional<std::vector<Issue>> Errors, Warnings;  // nullopt when the platform sent none
};

struct PublishRequest {
  std::int64_t BaseVersion = 0;
  std::string Document{};  // raw JSON, left out when empty
  std::int64_t FromVersion = 0;
  bool TakeOver = false;
  std::string Source{};  // raw JSON object, left out when empty
};

struct PublishResult {
  State Schema;
  Validation Valid;
};

// A reply with status 400 or above.
class Failure final : public lib::ErrorImpl {
 public:
  Failure(int status, std::string body) : Status(status), Body(std::move(body)) {}
  int Status;
  std::string Body;
  std::string Message() const override;

  struct Details {
    std::string Code, Message;
    std::map<std::string, std::string> Fields;  // raw JSON of each field
  };
  Details Detail() const;
};

// JSON readers of the wire records, shared with the commands that print them.
lib::Result<Validation> DecodeValidation(std::string_view json);
std::string EncodeIssues(const std::optional<std::vector<Issue>>& issues);

struct Client {
  std::string BaseURL;
  std::string Token;
  std::string Org;
  std::string Tenant;
  std::chrono::milliseconds PerCall{30'000};

  lib::Result<Catalog> GetCatalog(std::stop_token stop) const;
  lib::Result<App> GetApp(std::stop_token stop, std::string_view id) const;
  lib::Result<State> GetState(std::stop_token stop, std::string_view id) const;
  lib::Result<std::vector<Version>> Versions(std::stop_token stop, std::string_view id) const;
  lib::Result<Validation> Validate(std::stop_token stop, std::string_view id, std::string_view doc) const;
  lib::Result<PublishResult> Publish(std::stop_token stop, std::string_view id, const PublishRequest& req) const;

  // One call: the JSON text of the reply's data ("" when absent or null).
  lib::Result<std::string> call(std::stop_token stop, const std::string& method, const std::string& path,
                                const std::string* body) const;
};

// ---- Provenance --------------------------------------------------------------------

using EnvFunc = std::function<std::string(const std::string&)>;
// Runs git -C dir args...; its trimmed standard output, or "" on any failure.
using GitFunc = std::function<std::string(const std::string& dir, const std::vector<std::string>& args)>;
GitFunc& Git();

// Where a publish comes from, as a JSON object with keys in byte order.
std::string Source(const std::string& schema_path, const std::string& cli_version, const EnvFunc& env);

}  // namespace zxm
