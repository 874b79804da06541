// Structured logging: one key=value text line per record.
//
//   time=2026-03-05T14:07:00.123+05:30 level=INFO msg="Corvantile is running" version=1.1.4
//
// Values with spaces, quotes, "=" or control characters are quoted Go-style.
// Attributes: error carries an error's text, staff a staff id, clinic a
// clinic id. Never pass a token, PIN, password or link with a secret in it.
//
// A Logger writes to one sink (standard output, a file, or a string for
// tests). Writing is serialised by a lock; loggers are shared freely.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace corv {

enum class LogLevel { Info = 0, Warn = 1, Error = 2 };

// One attribute: a key and a text, integer, boolean or error value.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, int64_t v) : key(k), value(std::to_string(v)), quoted(false) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)), quoted(false) {}
  Attr(std::string_view k, uint64_t v) : key(k), value(std::to_string(v)), quoted(false) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), quoted(false) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  std::string key;
  std::string value;
  bool quoted = true;  // quote when needed
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  Logger();
  explicit Logger(Sink sink, LogLevel min = LogLevel::Info);
  // Appends to a file (created with 0644 when missing).
  static std::shared_ptr<Logger> ToFile(const std::string& path);

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::Error, msg, attrs);
  }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) const;

  // A logger that adds attrs to every record.
  std::shared_ptr<Logger> With(std::initializer_list<Attr> attrs) const;

  // A logger that drops everything (for tests that do not read logs).
  static std::shared_ptr<Logger> Discard();

 private:
  struct Shared {
    std::mutex mu;
    Sink sink;
    LogLevel min;
  };
  std::shared_ptr<Shared> shared_;
  std::string prefix_attrs_;
};

// Appends " key=value" with Go-style quoting when the value needs it.
void AppendLogAttr(std::string& out, std::string_view key, std::string_view value);

}  // namespace corv
