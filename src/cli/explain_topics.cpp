// The primers of `tessarin explain`. Body form: paragraphs separated by one blank line,
// lines broken at about 76 columns (joined again when shown), lines indented by two
// spaces are code, and commands are mentioned in plain text ("tessarin mock start").
#include "cli/explain_topics.h"

#include "lib/strutil.h"
#include "lib/text.h"

namespace cli {

namespace {

// Copies the topic keys out of the table in ascending order, which is the map's own order.
// closestExplainTopics searches this list and suggestExplainTopic shows it to the user, so both
// follow the table without a second list to maintain. The strings are copies, so a caller may move
// or change the result freely.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (const auto& [k, t] : explainTopics()) keys.push_back(k);
  return keys;
}

}  // namespace

// Turns what the user typed into a key of the table. Surrounding space and letter case are
// forgiven, so " HRV " becomes "hrv", but the rest must match in full: "hrvs" gives nullopt. It
// does not guess; near matches are left to closestExplainTopics.
std::optional<std::string> normaliseTopic(std::string_view given) {
  std::string key = lib::ToLower(lib::TrimSpace(given));
  // Checked with the same lookup that callers use later, so a key returned from here makes
  // findExplainTopic give a topic and not null.
  if (!findExplainTopic(key)) return std::nullopt;
  return key;
}

// Exact lookup by key, with null for an unknown one. It does not trim or change case, so raw input
// has to go through normaliseTopic first. The pointer leads into the static table: the caller does
// not own it, and it stays valid between calls because the table is built once and never changed.
const explainTopic* findExplainTopic(std::string_view key) {
  const auto& topics = explainTopics();
  // The map uses the default string comparison, whose find takes a std::string, so the view has to
  // be copied first.
  auto it = topics.find(std::string(key));
  return it == topics.end() ? nullptr : &it->second;
}


// The one table behind lookup, index and suggestions: an entry added here appears in all three
// without another change. It is built on the first call, and the language makes other threads wait
// until that is finished. After that it is const, so concurrent reads need no lock.
const std::map<std::string, explainTopic>& explainTopics() {
  // Each entry holds a title, a summary, the body, example commands and related topics, in that
  // order; the last two are both lists of strings, so swapping them would still compile. Keys must
  // be lower case without outer spaces, or normaliseTopic can never reach them. Related names
  // should be keys of this same map, since nothing here checks them. Neighbouring literals join
  // into one string, so every body line but the last needs its own "\n", and a blank line is a
  // literal with "\n" alone.
  static const std::map<std::string, explainTopic> topics = {
      {"consent",
       {"Consent and the Policy Decision Point",
        "Why every Tessarin action checks consent first.",
        "The consent service is the platform's authority on whether the Tessarin\n"
        "cloud may ingest a person's data, query it, or share it with a third party.\n"
        "Every such action asks it first.\n"
        "\n"
        "It checks a consent profile kept per user and per app: which biosignals may\n"
        "be ingested, who may read them, and where derived data may flow. The\n"
        "defaults are conservative. The answer is a plain yes or no, and every\n"
        "answer leaves an audit trail.\n"
        "\n"
        "SDKs obtain short-lived consent tokens (JWTs) from the service, and they\n"
        "fail closed: without a valid token nothing is sent. There is no bypass in\n"
        "production. tessarin local serves a mock of the service with the same\n"
        "shape, so the same SDK code runs offline.\n"
        "\n"
        "Today the CLI runs the local consent service with its token and revoke\n"
        "endpoints. Commands for managing consent profiles and tokens are planned.",
        {"tessarin local                          # serves /api/v1/sdk/consent-token + revoke",
         "tessarin local --https                  # same with locally-trusted TLS",
         "tessarin explain zxi                    # what consent gates"},
        {"zxi", "wear", "local"}}},
      {"hrv",
       {"Heart Rate Variability (HRV)",
        "The variability metric that matters more than heart rate.",
        "Heart rate variability is the variation in the time between consecutive\n"
        "heartbeats. More variability generally means a more flexible autonomic\n"
        "nervous system, one that adapts quickly to what the body needs.\n"
        "\n"
        "Two measures are common. RMSSD looks at short windows and reflects the\n"
        "recent state; SDNN looks at longer windows and reflects overall\n"
        "variability. Wearables usually report RMSSD.\n"
        "\n"
        "HRV correlates with recovery, stress, training load and sleep. A single\n"
        "value is noisy; trends over weeks are what matter.\n"
        "\n"
        "The platform stores HRV as a reading of its unified wearable schema, with\n"
        "the type heart_rate_variability_rmssd or heart_rate_variability_sdnn, in\n"
        "milliseconds. After processing into ZXI it sits under the physiological\n"
        "axis.",
        {"tessarin mock start --scenario stress_spike    # HRV drops during simulated stress",
         "tessarin mock start --scenario focus_session   # stable HRV during deep work",
         "tessarin explain recovery"},
        {"recovery", "zxi", "wear"}}},
      {"local",
       {"Local platform mode",
        "The Tessarin cloud, running on your laptop.",
        "tessarin local runs a local copy of the platform's consent and ingest APIs,\n"
        "so you can build and test SDK code offline. It accepts ingest payloads,\n"
        "issues consent tokens and writes the ingested data under .tessarin/local/\n"
        "in your home directory.\n"
        "\n"
        "It is a high-fidelity mock: the same contracts as production, backed by\n"
        "local files, with no metering, no billing and no ZXI processing.\n"
        "\n"
        "With --https it creates locally trusted certificates and registers a local\n"
        "domain, for apps that insist on TLS.\n"
        "\n"
        "Pair it with tessarin mock (simulated wearable data) and tessarin receiver\n"
        "(exports from the Vaela app).",
        {"tessarin local", "tessarin local --https", "tessarin local --port 9000"},
        {"mock", "consent", "receiver"}}},
      {"mock",
       {"Mock data generation",
        "Vendor-faithful biosignal data without a device.",
        "tessarin mock start produces realistic, vendor-formatted biosignal streams\n"
        "over WebSocket, SSE and UDP, with no device and no network. Runs are\n"
        "repeatable: the same --seed gives the same data.\n"
        "\n"
        "Scenarios drive the output (a calm baseline, a workout, a stress spike),\n"
        "and --vendor picks the payload format: tessarin mock start --vendor whoop\n"
        "for Whoop, garmin for Garmin.\n"
        "\n"
        "Mock data is for local development. It produces no real ZXI, does not pass\n"
        "through cloud ingest and is not consent-gated. For the cloud path, run\n"
        "tessarin local beside it.\n"
        "\n"
        "tessarin mock record and tessarin mock replay save a stream to a file and\n"
        "play it back.",
        {"tessarin mock start --vendor whoop --scenario baseline",
         "tessarin mock record --out session.ndjson --duration 5m",
         "tessarin mock replay --in session.ndjson --speed 2.0"},
        {"local", "wear"}}},
      {"receiver",
       {"Receiver mode",
        "Local HTTP endpoint for ZXI exports from the Tessarin Vaela app.",
        "tessarin receiver runs a small HTTP server that accepts ZXI export payloads\n"
        "from the Vaela app and writes them to disk. Use it to inspect data from a\n"
        "real device, to move data from peer to peer, or simply to own your data.\n"
        "\n"
        "The app exports a snapshot on demand, signs it and posts it to the\n"
        "receiver. No cloud ingest, no metering and no consent token are involved.\n"
        "\n"
        "Pair it with tessarin local, or run it alone as a personal data sink.",
        {"tessarin receiver", "tessarin receiver --port 9595 --out ./inbox/"},
        {"local", "zxi"}}},
      {"recovery",
       {"Recovery score",
        "Vendor-specific readiness scores and how to compare them.",
        "A recovery score is a vendor's estimate, usually on a 0 to 100 scale, of\n"
        "how ready a person is to take on load.\n"
        "\n"
        "Vendors use different inputs and different maths, so the scores of two\n"
        "vendors are not comparable. Typical inputs are HRV (usually the largest\n"
        "factor), resting heart rate, sleep efficiency and the previous day's\n"
        "strain; some vendors add skin temperature, breathing rate or how the\n"
        "person says they feel.\n"
        "\n"
        "The platform keeps recovery as a score of category recovery, on the\n"
        "vendor's own scale, with a qualifier (good, fair or poor) when the vendor\n"
        "gives one.\n"
        "\n"
        "Compare a person with their own baseline over time. Never average scores\n"
        "across vendors.",
        {"tessarin explain hrv                    # HRV is the dominant recovery signal",
         "tessarin mock start --scenario workout  # generates a strain/recovery shape",
         "tessarin mock list-scenarios            # see other scenarios that exercise recovery"},
        {"hrv", "zxi", "wear"}}},
      {"update",
       {"Updating the Tessarin CLI",
        "Self-update in place, or check for new releases.",
        "tessarin update (alias tessarin upgrade) fetches the latest release\n"
        "manifest and applies it: it downloads the new binary, checks its checksum,\n"
        "swaps it in atomically and runs it once to confirm. It asks y/N first\n"
        "unless you pass --yes.\n"
        "\n"
        "Self-apply is refused, with a hint, when:\n"
        "  the binary was installed by a package manager (--force overrides)\n"
        "  the build is for Windows, where you run the installer again instead\n"
        "\n"
        "tessarin update --check only reports: it exits 0 when you are current and\n"
        "1 when a newer release exists. tessarin update --rollback restores the\n"
        "binary from before the last update.\n"
        "\n"
        "After other commands a one-line notice on stderr announces new releases.\n"
        "TESSARIN_NO_UPDATE_CHECK=1 or CI=true turns it off.",
        {"tessarin update", "tessarin upgrade --yes", "tessarin update --check", "tessarin update --rollback"},
        {}}},
      {"wear",
       {"Wearable cloud connectors",
        "How Tessarin talks to WHOOP, Garmin, Oura, and friends.",
        "The platform's wearable connector service handles OAuth, webhook ingestion\n"
        "and data pulls for WHOOP, Garmin, Oura, Fitbit, Polar, Suunto and others,\n"
        "behind one API.\n"
        "\n"
        "A user authorises your app through the service once. The cloud keeps the\n"
        "vendor token, registers the webhooks and emits unified reading, record and\n"
        "score events, which your app reads through the service's API or its live\n"
        "event stream. Your app writes no per-vendor code and keeps no per-vendor\n"
        "tokens: everything is normalised into the unified wearable schema.\n"
        "\n"
        "Today the CLI offers mock streams in the Whoop and Garmin payload shapes\n"
        "(tessarin mock start --vendor whoop). A client for the connector service\n"
        "is planned.",
        {"tessarin mock start --vendor whoop              # Whoop-format stream",
         "tessarin mock start --vendor garmin             # Garmin-format stream",
         "tessarin mock list-scenarios                    # available physiological scenarios"},
        {"zxi", "consent", "mock"}}},
      {"zxi",
       {"Zentrix Interface (ZXI)",
        "The shared interchange format for human-state signals.",
        "ZXI, the Zentrix Interface, is an open interface definition for\n"
        "representing and exchanging human-state signals between independent\n"
        "producers (on-device runtimes, fusion models, wearable SDKs) and consumers\n"
        "(apps, ingest services, analytics tools). It defines what is exchanged,\n"
        "not how it is produced, and the contract is published openly for anyone\n"
        "to implement.\n"
        "\n"
        "Version 1.3 defines five canonical axes: physiological, kinematic,\n"
        "digital, cognitive and affective. Each carries typed readings with\n"
        "explicit time windows and confidence. Consumers pick the schema (1.0 to\n"
        "1.3) by the zxi_version field of each payload.\n"
        "\n"
        "Ingestion through the Tessarin cloud is consent-gated (see tessarin explain\n"
        "consent).\n"
        "\n"
        "Today the CLI receives exports from the Vaela app, runs the local ingest\n"
        "endpoints and generates vendor-format streams. A direct query command is\n"
        "planned.",
        {"tessarin receiver                       # accept ZXI exports from the Vaela app",
         "tessarin local --https                  # local consent + ZXI ingest endpoints",
         "tessarin explain consent                # how ZXI ingestion is gated"},
        {"consent", "hrv", "wear"}}},
  };
  // Returned by reference, not copied, which is what lets findExplainTopic hand out a pointer into
  // the table.
  return topics;
}

// Reduces the table to key and summary pairs, in ascending key order, so the list starts with
// "consent" and ends with "zxi". The strings are copied, so the entries do not depend on the
// table. explainIndexJSON builds its output from this list.
std::vector<explainIndexEntry> buildExplainIndexJSON() {
  std::vector<explainIndexEntry> out;
  for (const auto& [k, topic] : explainTopics()) out.push_back({k, topic.Summary});
  return out;
}

// Builds the JSON form of one primer. The key is used as given and is not compared with the topic,
// so the caller has to pass the pair that belongs together, such as the result of normaliseTopic
// and the topic found under it. Members keep the order in which they are assigned, so moving these
// lines changes the order in the output.
lib::json::Value explainJSON(const std::string& key, const explainTopic& topic) {
  lib::json::Value v = lib::json::Value::object();
  v["topic"] = key;
  // The command that shows this same primer again: for key "hrv" it reads "tessarin explain hrv".
  v["command"] = "tessarin explain " + key;
  v["title"] = topic.Title;
  v["summary"] = topic.Summary;
  // The raw body, with its line breaks and two-space code indents left in; joining the lines is up
  // to whoever displays it.
  v["body"] = topic.Body;
  // Started as an array and not as a bare value, so a topic without examples would still give []
  // and readers can loop over the member without a null check.
  lib::json::Value ex = lib::json::Value::array();
  for (const auto& e : topic.Examples) ex.push_back(e);
  v["examples"] = std::move(ex);
  // The same rule matters here already: "update" has no related topics and comes out as "related":
  // [].
  lib::json::Value rel = lib::json::Value::array();
  for (const auto& r : topic.Related) rel.push_back(r);
  v["related"] = std::move(rel);
  return v;
}

// The JSON form of the topic list: an object whose single member "items" holds one small object
// per topic. The order is that of buildExplainIndexJSON, so the output stays the same from run to
// run.
lib::json::Value explainIndexJSON() {
  lib::json::Value items = lib::json::Value::array();
  for (const auto& e : buildExplainIndexJSON()) {
    // A new object for each round, because the previous one was moved into the array.
    lib::json::Value o = lib::json::Value::object();
    o["topic"] = e.topic;
    o["summary"] = e.summary;
    items.push_back(std::move(o));
  }
  // The list is wrapped in an object, so a further member can be added later without changing the
  // type at the top level.
  lib::json::Value v = lib::json::Value::object();
  v["items"] = std::move(items);
  return v;
}

// Finds topics to offer for a name that has no primer, in two stages: first by similarity of
// names, then by a key that begins the given word. The result can be empty, and callers must
// expect that. The comparison is case-sensitive in the second stage, so "Recoveryscore" would not
// match there.
std::vector<std::string> closestExplainTopics(const std::string& topic) {
  // An empty name resembles no topic, so it returns before any comparison is made.
  if (topic.empty()) return {};
  std::vector<std::string> keys = Keys();
  std::vector<std::string> close = lib::ClosestNames(topic, keys);
  // Similar names take precedence; the prefix stage runs only when there are none. That stage
  // returns the first hit in ascending order. No key is the beginning of another today, so at most
  // one can match; if "rec" were added, it would come before "recovery" and win for
  // "recoveryscore".
  if (!close.empty()) return close;
  // A longer word that starts with a key ("recoveryscore") still finds its topic.
  for (const auto& k : keys)
    if (topic.starts_with(k)) return {k};
  // Neither stage matched. suggestExplainTopic then points to the list of all topics.
  return {};
}

// Builds the error for an unknown topic and returns it by value; printing it or ending the command
// is left to the caller. It does not check that the topic is really missing, so it should be
// called only after normaliseTopic or findExplainTopic has come back empty.
CLIError suggestExplainTopic(const std::string& topic) {
  // Held in a local because it is needed twice: joined into the detail text and then handed over
  // with the suggestions.
  std::vector<std::string> keys = Keys();
  std::vector<std::string> close = closestExplainTopics(topic);
  CLIError e = NewUserError("KQ-EXPLAIN-NOTFOUND", "No primer for " + lib::Quote(topic) + ".");
  e.WithDetail("Topics: " + lib::Join(keys, ", ") + ".");
  // The hint is a command the user can run as it stands. If the closest list begins with
  // "recovery" it reads "tessarin explain recovery"; with an empty list, front() would be
  // undefined, so the command that lists the topics is given instead.
  e.WithHint(close.empty() ? "tessarin explain   # list topics" : "tessarin explain " + close.front());
  // Must stay the last step: both lists are moved away here, while the detail reads the keys and
  // the hint reads the first close match.
  e.WithSuggestions(std::move(close), std::move(keys));
  return e;
}

}  // namespace cli
