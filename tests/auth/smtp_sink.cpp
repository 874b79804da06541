/*
 * Runs a Python SMTP server as a child process and reads back what it received. The constructor
 * picks a port, makes a certificate if STARTTLS is wanted, starts the script and waits until it
 * reports ready. The child writes one JSON record per line to received.jsonl, and Mails and Auths
 * read that file again on each call, telling the two kinds of record apart by their keys.
 */
#include "auth/smtp_sink.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/text.h"

namespace corv::authtest {

namespace {

std::vector<json::Value> Lines(const std::string& path) {
  std::vector<json::Value> out;
  std::ifstream in(path);
  std::string line;
  // A line that doesn't parse is skipped, such as one the child is still writing; the next read
  // can pick it up. A file that does not exist yet gives an empty list.
  while (std::getline(in, line)) {
    auto v = json::Value::Parse(line);
    if (v.ok()) out.push_back(*v);
  }
  return out;
}

}  // namespace

std::string ReceivedMail::Header(const std::string& name) const {
  // Searches only above the first blank line, so text in the body can't pass for a header. The
  // first match wins, whatever its case.
  for (const auto& line : text::Split(data.substr(0, data.find("\r\n\r\n")), "\r\n")) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && text::EqualFoldASCII(line.substr(0, colon), name)) {
      return text::TrimSpace(line.substr(colon + 1));
    }
  }
  return "";
}

std::string ReceivedMail::Body() const {
  size_t at = data.find("\r\n\r\n");
  // Skips the four characters of the blank line's CRLF pair.
  return at == std::string::npos ? "" : data.substr(at + 4);
}

SMTPSink::SMTPSink(SinkOptions o) : port_(testkit::FreePort()) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   testkit::SourceDir() + "/tests/auth/smtp_sink.py",
                                   "--port",
                                   std::to_string(port_),
                                   "--out",
                                   dir_.Join("received.jsonl")};
  if (o.starttls) {
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        dir_.Join("key.pem") + "' -out '" + cert_file() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not make the sink's certificate");
    argv.insert(argv.end(), {"--tls", cert_file(), dir_.Join("key.pem")});
  }
  if (!o.user.empty()) argv.insert(argv.end(), {"--user", o.user, "--password", o.password});
  if (o.delay_seconds > 0) argv.insert(argv.end(), {"--delay", std::to_string(o.delay_seconds)});
  child_ = std::make_unique<testkit::Child>(argv, dir_.path(), std::map<std::string, std::string>{});
  // Without this wait a test could connect before the server listens.
  if (!child_->WaitForOutput("ready", 20000)) {
    throw std::runtime_error("the SMTP sink did not start: " + child_->Output());
  }
}

auth::MailConfig SMTPSink::Config() const {
  // Holds no credentials; tests that sign in add their own.
  auth::MailConfig c;
  c.host = "127.0.0.1";
  c.port = port_;
  c.from = "clinic@corvantile.test";
  c.from_name = "Corvantile";
  return c;
}

std::vector<ReceivedMail> SMTPSink::Mails() const {
  std::vector<ReceivedMail> out;
  for (const auto& v : Lines(dir_.Join("received.jsonl"))) {
    if (!v.Find("data")) continue;
    ReceivedMail m;
    m.from = v.Find("from")->text();
    for (const auto& t : v.Find("to")->items()) m.to.push_back(t.text());
    m.data = v.Find("data")->text();
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::map<std::string, std::string>> SMTPSink::Auths() const {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& v : Lines(dir_.Join("received.jsonl"))) {
    if (!v.Find("auth")) continue;
    out.push_back({{"login", v.Find("auth")->text()},
                   {"password", v.Find("password")->text()},
                   {"tls", v.Find("tls")->boolean() ? "true" : "false"}});
  }
  return out;
}

std::vector<ReceivedMail> SMTPSink::WaitForMails(size_t n) const {
  // Gives up after 20 seconds and returns what has arrived, so callers must check the size.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto mails = Mails();
    if (mails.size() >= n || std::chrono::steady_clock::now() > until) return mails;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string LinkIn(const ReceivedMail& m) {
  for (const auto& line : text::Split(m.Body(), "\r\n")) {
    // A link counts only at the start of a line, and the whole line is returned.
    if (text::HasPrefix(line, "https://") || text::HasPrefix(line, "http://")) return line;
  }
  return "";
}

std::string TokenIn(const ReceivedMail& m) {
  std::string link = LinkIn(m);
  size_t at = link.find("token=");
  return at == std::string::npos ? "" : link.substr(at + 6);
}

}  // namespace corv::authtest
