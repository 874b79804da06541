/*
 * Holds the data side of an HTTP exchange: uploads spooled to a file, the header list, and the
 * parsing of queries, cookies and escapes. A BodyFile goes through Create, Append as bytes arrive,
 * then Finish, which maps the file so that Content can hand out a view without copying. Headers is
 * a plain list searched from the front, and the Request getters build on it and on the decoders at
 * the end. Those getters return an empty string both for an absent value and for an empty one.
 */
#include "http/message.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/disk_space.h"
#include "base/text.h"

namespace corv::http {

Result<std::unique_ptr<BodyFile>> BodyFile::Create(const std::string& dir) {
  std::error_code ec;
  // An error here is not looked at: if the folder is still missing, mkostemp fails and reports it.
  std::filesystem::create_directories(dir, ec);
  std::string name = dir + "/body-XXXXXX";
  // Replaces the X's in name itself, so name is the real path afterwards.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "keeping an upload in " + dir);
  return std::unique_ptr<BodyFile>(new BodyFile(fd, std::move(name)));
}

BodyFile::~BodyFile() {
  if (map_) munmap(map_, size_);
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

Error BodyFile::Append(std::string_view bytes) {
  // write may take only part: of 10 bytes with 4 written, the last 6 go round again. An
  // interrupted call is simply repeated.
  while (!bytes.empty()) {
    ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without setting errno is reported as a full disk.
      return ErrnoError(n < 0 ? errno : ENOSPC, "keeping an upload in " + path_);
    }
    size_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error BodyFile::Finish() {
  // mmap refuses a length of 0, so an empty body stays unmapped and Content returns an empty view.
  // No Append may follow a successful Finish: size_ would outgrow the mapping that Content and
  // munmap measure by it.
  if (size_ == 0 || map_) return Error();
  void* m = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (m == MAP_FAILED) return Error::New("reading an upload back from " + path_ + ": " + std::strerror(errno));
  madvise(m, size_, MADV_SEQUENTIAL);
  // Stored only after the check, because MAP_FAILED is not null and would pass for a mapping.
  map_ = m;
  return Error();
}

std::string_view BodyFile::Content() const {
  return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view();
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The new value goes to the end of the list, not to the place of the old one.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFoldASCII(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

// The pointer leads into fields_ and is good only until the headers are next changed.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::EqualFoldASCII(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (text::EqualFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::string();
}

// Splits at "&" and "=" before decoding, so an escaped separator stays part of the value:
// "q=a%26b&x=1" gives "a&b" for q. A name without "=" has an empty value.
std::string Request::Query(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (DecodeQueryComponent(k) == key) return DecodeQueryComponent(v);
  }
  return std::string();
}

// Cuts at the first "=", so "t=a=b" gives "a=b" for t. One pair of surrounding quotes is removed;
// the length test keeps a lone quote from counting as both ends.
std::string Request::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = text::TrimSpaceView(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (text::TrimSpaceView(part.substr(0, eq)) != name) continue;
      std::string_view v = text::TrimSpaceView(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::string();
}

// Connection is a comma-separated list, so "keep-alive, Upgrade" counts too.
bool Request::IsUpgrade() const {
  for (const auto& v : headers.Values("Connection")) {
    for (const auto& tok : text::Split(v, ",")) {
      if (text::EqualFoldASCII(text::TrimSpaceView(tok), "upgrade")) return true;
    }
  }
  return false;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// "%2F" gives 2 * 16 + 15 = 47, a slash; "%4" is refused because two digits must follow. A "+"
// stays a plus here, unlike in a query. After false, *out holds only the part decoded so far.
bool DecodePath(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = Unhex(in[i + 1]), lo = Unhex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// "a+b%20c%zz" becomes "a b c%zz": an escape with bad or missing digits falls through to the last
// branch and is copied character by character.
std::string DecodeQueryComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && Unhex(in[i + 1]) >= 0 && Unhex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Unhex(in[i + 1]) * 16 + Unhex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace corv::http
