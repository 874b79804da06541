/*
 * Builds each log record as one text line, in the order time, level, message, inherited
 * attributes, the call's own, and hands it to a sink. Log formats outside the lock and holds it
 * only while the sink runs. Loggers made by With share sink, lock and minimum level with their
 * parent.
 */
#include "base/log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "base/text.h"
#include "base/timeutil.h"

namespace corv {

namespace {

// An empty value is quoted so that it shows as "" after the key; invalid UTF-8 is quoted so that
// Quote escapes its bytes.
bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return !text::ValidUTF8(v);
}

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void AppendLogAttr(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  if (NeedsQuote(value)) {
    out += text::Quote(value);
  } else {
    out += value;
  }
}

Logger::Logger()
    : Logger([](std::string_view line) {
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
      }) {}

Logger::Logger(Sink sink, LogLevel min) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->min = min;
}

std::shared_ptr<Logger> Logger::ToFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Each copy of the sink shares this descriptor, and the deleter closes it when the last copy is
  // gone. A failed open leaves -1, and the sink then writes nothing.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  return std::make_shared<Logger>([file](std::string_view line) {
    if (*file >= 0) {
      ssize_t n = ::write(*file, line.data(), line.size());
      (void)n;
    }
  });
}

std::shared_ptr<Logger> Logger::Discard() {
  return std::make_shared<Logger>([](std::string_view) {});
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (static_cast<int>(level) < static_cast<int>(shared_->min)) return;
  std::string line = "time=";
  line += timeutil::Format(Clock::System().Now(), "2006-01-02T15:04:05.000Z07:00");
  line += " level=";
  line += LevelName(level);
  AppendLogAttr(line, "msg", msg);
  line += prefix_attrs_;
  for (const Attr& a : attrs) {
    if (a.quoted) {
      AppendLogAttr(line, a.key, a.value);
    } else {
      line += ' ';
      line += a.key;
      line += '=';
      line += a.value;
    }
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->sink(line);
}

std::shared_ptr<Logger> Logger::With(std::initializer_list<Attr> attrs) const {
  // The copy points at the same Shared; only the prefix string is its own, so the parent's records
  // do not change.
  auto l = std::make_shared<Logger>(*this);
  for (const Attr& a : attrs) AppendLogAttr(l->prefix_attrs_, a.key, a.value);
  return l;
}

}  // namespace corv
