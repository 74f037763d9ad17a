#!/bin/sh
# Runs the keyring tests against a real Secret Service: a private session bus with an
# unlocked gnome-keyring in a throwaway HOME. Both daemons end with the bus.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home dbus-run-session -- sh -c \
  'printf "%s" tessarin-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' sh "$@"
