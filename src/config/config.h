// Settings files: the project settings in the nearest `.tessarin` directory at or above
// the working directory (the one in the home directory excepted) and the user settings
// in `~/.tessarin/config.yaml`, read into fixed records whose absent keys stay unset.
// Also the platform identifiers resolved from both files, the edits of the user file,
// and the base URLs of the platform's services. Nothing is cached: every call reads the
// files and the environment again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"

struct fy_document;
struct fy_node;

namespace config {

// ---- Records -------------------------------------------------------------------------
// A section that is absent from the file is nullopt; so is a key. A key written with an
// empty value ("host: ''") is an empty string, told apart from an absent one.

struct MockConfig {
  std::optional<int> port{};
  std::optional<std::string> host{};
  std::optional<std::string> scenario{};
  std::optional<std::string> vendor{};
};

struct LocalConfig {
  std::optional<int> port;
  std::optional<std::string> host;
  std::optional<std::string> domain;
  // The local platform's development credentials; absent means the built-in defaults.
  std::optional<std::string> api_key;
  std::optional<std::string> hmac_secret;
};

struct ReceiverConfig {
  std::optional<int> port;
  std::optional<std::string> host;
  std::optional<std::string> out;
};

struct ScenariosConfig {
  std::optional<std::string> dir;
};

struct UIConfig {
  std::optional<std::string> theme;
  std::optional<std::string> mode;
  std::optional<std::string> motion;
};

struct PlatformConfig {
  std::optional<std::string> org;
  std::optional<std::string> tenant;
  std::optional<std::string> project;
  std::optional<std::string> app;
};

struct UpdateConfig {
  std::optional<bool> auto_;  // the key "auto"; absent means automatic updates are on
};

struct ProjectConfig {
  std::optional<MockConfig> mock;
  std::optional<LocalConfig> local;
  std::optional<ReceiverConfig> receiver;
  std::optional<ScenariosConfig> scenarios;
  std::optional<UIConfig> ui;
  std::optional<PlatformConfig> platform;
};

struct UserConfig {
  std::optional<UIConfig> ui;
  std::optional<PlatformConfig> platform;
  std::optional<UpdateConfig> update;
};

// Parses settings text. Unknown keys are ignored; a value of the wrong type is an error
// naming the key ("mock.port: expected an integer, found \"abc\" (line 2, column 9)").
lib::Result<ProjectConfig> ParseProjectConfig(std::string_view text);
lib::Result<UserConfig> ParseUserConfig(std::string_view text);

// ---- Loading -------------------------------------------------------------------------

// The outcome of loading one settings file: the settings (none when the file is missing
// or failed), the path of the file, and the failure to read or parse it.
template <class T>
struct Loaded {
  std::optional<T> config;
  std::string path;
  lib::Error error;
};

inline constexpr std::string_view kDirName = ".tessarin";
inline constexpr std::string_view kFileName = "config.yaml";

// The nearest directory at or above dir that holds a `.tessarin` directory and is not
// the home directory; nullopt when there is none.
std::optional<std::string> FindProjectRoot(const std::string& dir);

// The project settings seen from the working directory. No project root, or a root
// without config.yaml: no settings, empty path, no error.
Loaded<ProjectConfig> LoadProjectConfig();
// The same seen from dir (LoadProjectConfig is this with the working directory).
Loaded<ProjectConfig> LoadProjectConfigFrom(const std::string& dir);

// `<home>/.tessarin/config.yaml`, or empty when no home directory is known.
std::string UserConfigPath();
// The user settings. A missing file: no settings, the path, no error.
Loaded<UserConfig> LoadUserConfig();

// A platform identifier ("org", "tenant", "project" or "app"): the trimmed, non-blank
// value from the project settings, else from the user settings, with the path of the
// file it came from; both empty when neither sets it. Files that fail to load count as
// not setting it.
struct Setting {
  std::string value;
  std::string path;
};
Setting PlatformSetting(std::string_view key);

// ---- Editing the user file -----------------------------------------------------------

// A YAML mapping of the user file while it is being edited. Values the edit does not
// touch are written back as they were (comments and key order are not kept).
class Mapping {
 public:
  Mapping(fy_document* doc, fy_node* node) : doc_(doc), node_(node) {}

  bool Has(std::string_view key) const;
  bool Empty() const;
  // The mapping under key, or nullopt when key is missing or holds something else.
  std::optional<Mapping> Child(std::string_view key) const;
  // The mapping under key, replacing a missing or non-mapping value with a new one.
  Mapping EnsureChild(std::string_view key);
  void SetString(std::string_view key, std::string_view value);
  void SetBool(std::string_view key, bool value);
  void Remove(std::string_view key);

 private:
  fy_node* Lookup(std::string_view key) const;
  void Set(std::string_view key, fy_node* value);

  fy_document* doc_;
  fy_node* node_;
};

// The path written (or that would have been) and the failure, if any.
struct Saved {
  std::string path;
  lib::Error error;
};

// Reads the user file (a missing one starts empty), applies edit to its top mapping and
// writes it back through a temporary file in the same directory and a rename: file
// mode 0600, new directories 0700. A file that cannot be read or parsed is left as it
// was.
Saved EditUserConfig(const std::function<void(Mapping&)>& edit);

// Sets or (when absent) removes ui.theme, ui.mode and ui.motion; an empty `ui` goes.
Saved SaveUserUI(const std::optional<std::string>& theme, const std::optional<std::string>& mode,
                 const std::optional<std::string>& motion);
// Sets or (when absent) removes update.auto; an empty `update` goes.
Saved SaveUserUpdateAuto(std::optional<bool> automatic);

// ---- Service addresses ---------------------------------------------------------------

inline constexpr std::string_view kDefaultAPIURL = "https://api.tessarin.dev";
inline constexpr std::string_view kDefaultDistURL = "https://dist.tessarin.dev";
// The web console, where people create organisations and keys and manage billing.
inline constexpr std::string_view kConsoleHost = "console.tessarin.dev";
// The Velmora web console; its /agents page is where admins edit their team's rules.
inline constexpr std::string_view kVelmoraConsoleHost = "velmora.tessarin.dev";
// The platform's status page, named when a service keeps failing.
inline constexpr std::string_view kStatusHost = "status.tessarin.dev";
// How the platform's app API keys begin, and the form of a live key shown in hints.
inline constexpr std::string_view kSecretKeyPrefix = "tsk_";
inline constexpr std::string_view kLiveSecretKeyPrefix = "tsk_live_";
// The fixed label that ends every derivation of the credential files' key; changing it
// makes every sealed credentials file unreadable. Exactly 27 ASCII characters.
inline constexpr std::string_view kCredentialKeyLabel = "tessarin-cli/credentials/v1";
static_assert(kCredentialKeyLabel.size() == 27);
// How the platform's long-lived CI tokens begin (shown in hints, never checked).
inline constexpr std::string_view kCITokenPrefix = "tsci_";

// TESSARIN_API_URL when not empty (used exactly as set), else kDefaultAPIURL.
std::string APIURL();
// TESSARIN_API_URL, empty when unset or empty.
std::string APIURLOverride();
std::string AuthURL();      // APIURL() + "/auth/v1"
std::string BillingURL();   // APIURL() + "/billing/v1"
std::string RegistryURL();  // APIURL() + "/registry/v1"
std::string OrviURL();      // APIURL() + "/orvi/v1"
// TESSARIN_DIST_URL when not empty, else kDefaultDistURL.
std::string DistURL();
// TESSARIN_UPDATE_MANIFEST_URL when not empty, else DistURL() + "/tessarin-cli/" +
// channel ("stable" when empty) + "/manifest.json".
std::string UpdateManifestURL(std::string_view channel);

// ---- Replaceable lookups (tests replace them) ---------------------------------------

// An environment lookup: a variable's value, or nullopt when unset.
using EnvFunc = std::function<std::optional<std::string>(std::string_view name)>;
// The home directory as the system reports it, or nullopt when none is known.
using HomeFunc = std::function<std::optional<std::string>()>;

// The environment lookup of this package (the process environment by default).
EnvFunc& EnvLookup();
// The home-directory lookup of this package: $HOME, else the password database.
HomeFunc& HomeLookup();
// The home directory made absolute, or nullopt.
std::optional<std::string> HomeDir();
// The program's cache folder: $XDG_CACHE_HOME/tessarin when that is absolute, else
// ~/.cache/tessarin; empty when there is no home either.
std::string UserCacheDir();

class ScopedEnv {
 public:
  explicit ScopedEnv(EnvFunc f);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  EnvFunc saved_;
};

class ScopedHome {
 public:
  explicit ScopedHome(std::optional<std::string> home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  HomeFunc saved_;
};

}  // namespace config
