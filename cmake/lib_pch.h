// Headers that most of the program's own files include, compiled once for every
// package library (see cmake/tessarin.cmake). Only slow-to-parse, rarely changing
// headers belong here.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/error.h"
#include "lib/json.h"
