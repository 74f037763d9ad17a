// The OS keyring: the Secret Service over the session bus, through libsecret opened on
// first use. Every call runs on a background task and is abandoned after a time limit,
// so a keyring that hangs costs a few seconds at most; without a session bus a call
// fails at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "lib/error.h"

namespace auth {

// The keyring's "no such entry" answer.
const lib::Error& ErrKeyringNotFound();
// "system keyring did not respond in time".
const lib::Error& ErrKeyringTimeout();

// The operations on one (service, account) entry.
struct KeyringBackend {
  std::function<lib::Error(const std::string& service, const std::string& account, const std::string& secret)> set;
  std::function<lib::Result<std::string>(const std::string& service, const std::string& account)> get;
  std::function<lib::Error(const std::string& service, const std::string& account)> del;
  // Whether the keyring can be reached at all (the Secret Service needs a session bus);
  // empty means always. A store leaves an unreachable keyring alone from the start.
  std::function<bool()> available;
};

// The backend in use (the Secret Service by default); tests replace it.
KeyringBackend& Keyring();
// The Secret Service backend itself.
KeyringBackend SecretServiceKeyring();

// Set once a keyring call has failed (other than not-found) in this process: stores
// made afterwards leave the keyring alone.
std::atomic<bool>& KeyringBroken();
// How long a keyring call may take (3 s; tests shorten it).
std::chrono::milliseconds& KeyringTimeLimit();

// Runs call on a background task and waits for it at most KeyringTimeLimit(); on time-out
// the task is left to finish on its own and ErrKeyringTimeout() is returned. Any failure
// but not-found sets KeyringBroken().
lib::Error WithKeyring(std::function<lib::Error()> call);

}  // namespace auth
