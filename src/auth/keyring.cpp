/*
 * Stores, reads and deletes secrets through libsecret's C functions, which are looked up at run
 * time. Each backend operation checks for a session bus, loads the functions, makes one blocking
 * call and turns a GLib error into a lib::Error. The backend does not apply the time limit itself;
 * a caller gets it by wrapping the call in WithKeyring. The backend, the limit and the broken flag
 * are process-wide objects handed out by reference.
 */
#include "auth/keyring.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "lib/dynlib.h"

namespace auth {

const lib::Error& ErrKeyringNotFound() {
  static const lib::Error e = lib::Err("secret not found in keyring");
  return e;
}

const lib::Error& ErrKeyringTimeout() {
  static const lib::Error e = lib::Err("system keyring did not respond in time");
  return e;
}

std::atomic<bool>& KeyringBroken() {
  static std::atomic<bool> broken{false};
  return broken;
}

std::chrono::milliseconds& KeyringTimeLimit() {
  static std::chrono::milliseconds limit{3000};
  return limit;
}

KeyringBackend& Keyring() {
  static KeyringBackend backend = SecretServiceKeyring();
  return backend;
}

// call may still be running after this returns, so it must own everything it uses; a reference to
// a local of the caller would dangle after a time-out.
lib::Error WithKeyring(std::function<lib::Error()> call) {
  // The task owns the shared slot, so a result that arrives after the wait gave up
  // lands in memory that is still alive and is simply dropped.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<lib::Error> result;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, call = std::move(call)] {
    // Runs without the mutex, since the waiter needs it back to return at the time limit.
    lib::Error r = call();
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_one();
  }).detach();
  lib::Error result;
  {
    std::unique_lock lock(slot->mu);
    // The predicate covers a result stored before the wait began, when the notification is already
    // gone, and spurious wake-ups.
    if (slot->cv.wait_for(lock, KeyringTimeLimit(), [&] { return slot->result.has_value(); })) {
      result = *slot->result;
    } else {
      result = ErrKeyringTimeout();
    }
  }
  // A missing entry is a normal answer from a working keyring; a time-out or another error sets
  // the flag, and a later success does not clear it.
  if (result && !result.Matches(ErrKeyringNotFound())) KeyringBroken() = true;
  return result;
}

namespace {

// The parts of libsecret's and GLib's ABI that the calls below use.
struct GErrorC {
  unsigned int domain;
  int code;
  char* message;
};
struct SchemaAttribute {
  const char* name;
  int type;  // SECRET_SCHEMA_ATTRIBUTE_STRING = 0
};
// The layout must match the library's own struct field for field, reserved members included,
// because libsecret reads this memory directly.
struct SecretSchemaC {
  const char* name;
  int flags;  // SECRET_SCHEMA_DONT_MATCH_NAME = 1 << 1
  SchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

struct Secret {
  int (*store)(const SecretSchemaC*, const char*, const char*, const char*, void*, GErrorC**, ...);
  char* (*lookup)(const SecretSchemaC*, void*, GErrorC**, ...);
  int (*clear)(const SecretSchemaC*, void*, GErrorC**, ...);
  void (*free_password)(char*);
  void (*error_free)(GErrorC*);
};

lib::Result<const Secret*> LoadSecret() {
  static Secret api;
  static lib::Error err;
  static std::once_flag once;
  std::call_once(once, [] {
    static lib::DynLib secret({"libsecret-1.so.0"}, "libsecret-1-0");
    static lib::DynLib glib({"libglib-2.0.so.0"}, "libglib2.0-0");
    // All five lookups run before the loop body starts. The first error is kept for the life of
    // the process, so a failed load is not tried again.
    for (lib::Error e : {secret.Resolve("secret_password_store_sync", api.store),
                         secret.Resolve("secret_password_lookup_sync", api.lookup),
                         secret.Resolve("secret_password_clear_sync", api.clear),
                         secret.Resolve("secret_password_free", api.free_password),
                         glib.Resolve("g_error_free", api.error_free)}) {
      if (e && !err) err = e;
    }
  });
  if (err) return lib::Fail(err);
  return &api;
}

const SecretSchemaC* Schema() {
  static const SecretSchemaC schema = [] {
    // Zeroing leaves attributes[2].name null, which ends the attribute list for libsecret.
    SecretSchemaC s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = 1 << 1;
    s.attributes[0] = {"service", 0};
    s.attributes[1] = {"account", 0};
    return s;
  }();
  return &schema;
}

// A session bus to talk to: the address in the environment, or the user's bus socket.
// Without one libsecret would try to start a bus, which fails slowly or not at all.
lib::Error SessionBus() {
  auto addr = config::EnvLookup()("DBUS_SESSION_BUS_ADDRESS");
  if (addr && !addr->empty()) return {};
  auto runtime = config::EnvLookup()("XDG_RUNTIME_DIR");
  struct stat st;
  // With XDG_RUNTIME_DIR=/run/user/1000 this wants a socket at /run/user/1000/bus; a plain file
  // there does not count.
  if (runtime && !runtime->empty() && ::stat((*runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    return {};
  }
  return lib::Err("no session bus for the Secret Service (DBUS_SESSION_BUS_ADDRESS is not set)");
}

// Takes ownership of e: the message is copied before the error is freed, and a null e gives the
// generic text.
lib::Error TakeError(const Secret& s, GErrorC* e) {
  std::string msg = e && e->message ? e->message : "unknown keyring failure";
  if (e) s.error_free(e);
  return lib::Err("keyring: " + msg);
}

}  // namespace

KeyringBackend SecretServiceKeyring() {
  KeyringBackend b;
  b.set = [](const std::string& service, const std::string& account, const std::string& secret) -> lib::Error {
    if (lib::Error e = SessionBus()) return e;
    auto s = LoadSecret();
    if (!s) return s.error();
    GErrorC* err = nullptr;
    std::string label = service + " (" + account + ")";
    int ok = (*s)->store(Schema(), "default", label.c_str(), secret.c_str(), nullptr, &err, "service",
                         service.c_str(), "account", account.c_str(), nullptr);
    if (!ok || err) return TakeError(**s, err);
    return {};
  };
  b.get = [](const std::string& service, const std::string& account) -> lib::Result<std::string> {
    if (lib::Error e = SessionBus()) return lib::Fail(e);
    auto s = LoadSecret();
    if (!s) return lib::Fail(s.error());
    GErrorC* err = nullptr;
    char* pw = (*s)->lookup(Schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    // A null password means either a failure or no entry, so err has to be looked at first.
    if (err) return lib::Fail(TakeError(**s, err));
    if (!pw) return lib::Fail(ErrKeyringNotFound());
    std::string out = pw;
    (*s)->free_password(pw);
    return out;
  };
  b.del = [](const std::string& service, const std::string& account) -> lib::Error {
    if (lib::Error e = SessionBus()) return e;
    auto s = LoadSecret();
    if (!s) return s.error();
    GErrorC* err = nullptr;
    int removed = (*s)->clear(Schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err) return TakeError(**s, err);
    if (!removed) return ErrKeyringNotFound();
    return {};
  };
  // Looks for a bus only; loading libsecret can still fail on the first real call.
  b.available = [] { return !SessionBus(); };
  return b;
}

}  // namespace auth
