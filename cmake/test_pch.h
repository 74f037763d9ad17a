// Headers that nearly every test file includes, compiled once for all test targets
// (see cmake/tessarin.cmake). Only slow-to-parse, rarely changing headers belong here.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/error.h"
#include "lib/json.h"
