// The headers most test files include, compiled once for the whole test
// build (cmake/testing.cmake) and read ready-made by every test file.
// Parsing GoogleTest, the standard library and the fixtures was a third of
// a test file's compile. A test file still includes what it uses itself;
// this list only saves the parsing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "http/route_fixture.h"
#include "service/fixture.h"
#include "testkit/testkit.h"
