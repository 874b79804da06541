#include "app/day_registers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "service/billing/printing.h"

namespace corv::app {

namespace {

using Draw = Result<pdf::Doc> (service::Printing::*)(const Ctx&, const Date&, std::string_view);

Error WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  const bool wrote = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const int saved = errno;
  const bool closed = close(fd) == 0;
  if (!wrote || !closed) return Error::New("write " + path + ": " + std::strerror(wrote ? errno : saved));
  return Error();
}

}  // namespace

void WriteRegisters(const Ctx& ctx, service::Printing& printing, const config::Config& cfg,
                    const Logger& logger, const Clock& clock) {
  if (cfg.saas()) return;
  const std::string dir = cfg.RegistersDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    logger.Warn("could not create the registers folder", {{"error", ec.message()}, {"path", dir}});
    return;
  }
  const Date today = timeutil::LocalDate(clock.Now());
  const struct {
    const char* name;
    Draw draw;
  } registers[] = {{"op", &service::Printing::OPRegister}, {"bills", &service::Printing::BillRegister}};
  for (const Date& day : {today.Add(0, 0, -1), today}) {
    for (const auto& r : registers) {
      auto doc = (printing.*r.draw)(ctx, day, "");
      if (!doc.ok()) {
        logger.Warn("could not draw a day register",
                    {{"error", doc.error()}, {"register", r.name}, {"day", day.String()}});
        continue;
      }
      const std::string path = dir + "/" + day.String() + "-" + r.name + ".pdf";
      if (Error err = WriteFile(path, doc->body)) {
        logger.Warn("could not write a day register", {{"error", err}, {"path", path}});
      }
    }
  }
}

}  // namespace corv::app
