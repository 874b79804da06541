/*
 * Keeps printable copies of the registers on disk, so that they can be opened as plain files.
 * WriteDayRegisters takes the clock once, draws each sheet through the printing service and hands
 * the bytes to WriteReplacing. An error there comes back as a value and is logged here, so nothing
 * reaches the caller.
 */
#include "app/day_registers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace corv::app {

namespace {

// Writes bytes to path with mode 0644 through a temporary file beside it.
Error WriteReplacing(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return Error::New(std::string("creating the file: ") + std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const bool closed = std::fclose(f) == 0;
  // The mode is set before the rename, so the final name never shows a file with other rights. On
  // failure the earlier register stays in place.
  if (!written || !closed || ::chmod(tmp.c_str(), 0644) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    return Error::New("writing the file: " + why);
  }
  return {};
}

}  // namespace

void WriteDayRegisters(const Ctx& ctx, service::Printing& printing, const config::Config& cfg,
                       const Logger& logger, const Clock& clock) {
  if (cfg.saas()) return;
  const std::string dir = cfg.data_dir + "/registers";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The mode given at creation is subject to the process's umask, hence the explicit chmod.
  if (!ec) ::chmod(dir.c_str(), 0755);
  if (ec) {
    logger.Warn("could not create the registers folder", {{"error", ec.message()}, {"path", dir}});
    return;
  }
  const Date today = timeutil::LocalDate(clock.Now());
  for (const Date& day : {today.Add(0, 0, -1), today}) {
    struct Sheet {
      const char* name;
      // A member pointer lets both registers share one path for drawing, logging and writing.
      Result<pdf::Doc> (service::Printing::*draw)(const Ctx&, const Date&, std::string_view);
    };
    for (const Sheet& sheet :
         {Sheet{"op", &service::Printing::OPRegister}, Sheet{"bills", &service::Printing::BillRegister}}) {
      auto doc = (printing.*sheet.draw)(ctx, day, "");
      if (!doc.ok()) {
        logger.Warn("could not draw a day register",
                    {{"error", doc.error()}, {"register", sheet.name}, {"day", day.String()}});
        continue;
      }
      const std::string path = dir + "/" + day.String() + "-" + sheet.name + ".pdf";
      if (Error err = WriteReplacing(path, doc->body)) {
        logger.Warn("could not write a day register", {{"error", err}, {"path", path}});
      }
    }
  }
}

}  // namespace corv::app
