/*
 * Answers requests for a web client from a read-only tree, either a folder on disk or a set of
 * embedded files, with the index page standing in for paths the tree does not know. SPAHandler
 * cleans the path and passes the request to ServeIndex, or to ServeFile, which settles redirects
 * and folders before ServeContent deals with conditional requests and byte ranges. A file is read
 * whole into memory even when one range of it is sent. Requests share only the const tree.
 * SPAHandler sets its caching headers before calling ServeFile, so redirects and errors under
 * those folders carry them too.
 */
#include "http/spa.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/text.h"
#include "http/security.h"

namespace corv::http {

namespace fs = std::filesystem;

namespace {

class Dir final : public FileTree {
 public:
  explicit Dir(std::string folder) : root_(std::move(folder)) {}

  // Symbolic links are followed, so a link counts as what it points to. A missing path sets ec and
  // gives None, as does anything that is neither file nor folder, such as a socket.
  Kind Stat(const std::string& rel) const override {
    std::error_code ec;
    auto st = fs::status(Path(rel), ec);
    if (ec) return Kind::None;
    if (fs::is_directory(st)) return Kind::Dir;
    if (fs::is_regular_file(st)) return Kind::File;
    return Kind::None;
  }

  Result<std::string> Read(const std::string& rel) const override {
    std::ifstream in(Path(rel), std::ios::binary);
    if (!in) return Error::New("open " + rel + ": no such file");
    std::ostringstream out;
    // An empty file sets failbit on out, not on in, so it passes the check below and is returned
    // as an empty string.
    out << in.rdbuf();
    if (in.bad()) return Error::New("read " + rel + ": failed");
    return out.str();
  }

  Result<std::vector<std::string>> List(const std::string& rel) const override {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code forms a folder that cannot be opened or read on does not throw: the loop
    // ends with ec set, and the test after it makes that an Error. Each increment overwrites ec,
    // so a failed is_directory only leaves that entry without its slash.
    for (fs::directory_iterator it(Path(rel), ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (it->is_directory(ec)) n += "/";
      names.push_back(std::move(n));
    }
    if (ec) return Error::New("list " + rel + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<Time> ModTime(const std::string& rel) const override {
    std::error_code ec;
    auto t = fs::last_write_time(Path(rel), ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<Time::duration>(std::chrono::file_clock::to_sys(t));
  }

 private:
  // rel must not begin with "/": joining an absolute path with operator/ would discard root_
  // altogether. ServeFile and SPAHandler therefore strip the leading slash from what CleanPath
  // returns.
  fs::path Path(const std::string& rel) const {
    return rel.empty() || rel == "." ? fs::path(root_) : fs::path(root_) / rel;
  }
  std::string root_;
};

// Holds a plain pointer, so the set must outlive the tree. With a null set the root is an empty
// folder and nothing else exists.
class Embedded final : public FileTree {
 public:
  explicit Embedded(const EmbeddedSet* set) : set_(set) {}

  Kind Stat(const std::string& rel) const override {
    if (!set_) return rel.empty() || rel == "." ? Kind::Dir : Kind::None;
    if (rel.empty() || rel == ".") return Kind::Dir;
    if (set_->Find(rel)) return Kind::File;
    // The set lists files only, so a folder exists when some file's path lies below it. The added
    // slash keeps "font" from matching "fonts/a.woff2".
    const std::string prefix = rel + "/";
    for (const auto& f : *set_) {
      if (text::HasPrefix(f.path, prefix)) return Kind::Dir;
    }
    return Kind::None;
  }

  Result<std::string> Read(const std::string& rel) const override {
    const EmbeddedFile* f = set_ ? set_->Find(rel) : nullptr;
    if (!f) return Error::New("open " + rel + ": no such file");
    return std::string(f->data);
  }

  Result<std::vector<std::string>> List(const std::string& rel) const override {
    // The set sorts the names and merges the many files below one subfolder into a single entry:
    // listing "_app", the path "_app/immutable/x.js" gives "immutable/". A folder that does not
    // exist gives an empty list, not an error.
    std::set<std::string> names;
    const std::string prefix = rel.empty() || rel == "." ? "" : rel + "/";
    if (set_) {
      for (const auto& f : *set_) {
        if (!text::HasPrefix(f.path, prefix)) continue;
        std::string_view rest = f.path.substr(prefix.size());
        size_t slash = rest.find('/');
        names.insert(slash == std::string_view::npos ? std::string(rest)
                                                     : std::string(rest.substr(0, slash + 1)));
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  // With no time known, ServeContent sends no Last-Modified and never answers 304 for an embedded
  // file.
  std::optional<Time> ModTime(const std::string&) const override { return std::nullopt; }

 private:
  const EmbeddedSet* set_;
};

// The extension decides before the contents do, in any letter case, and is looked for after the
// last slash so that a dot in a folder's name is not taken for one. "app.min.JS" gives ".js".
std::string ContentTypeOf(std::string_view name, std::string_view data) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".crt", "application/x-x509-ca-cert"},
  };
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = text::ToLower(base.substr(dot));
    for (const auto& [e, t] : kTypes) {
      if (ext == e) return t;
    }
  }
  // No known extension: text when it reads as text.
  std::string_view head = data.substr(0, 512);
  bool binary = !text::ValidUTF8(head) || std::any_of(head.begin(), head.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20) && c != '\n' && c != '\r' && c != '\t';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string HTTPDate(Time t) { return timeutil::Format(t, "Mon, 02 Jan 2006 15:04:05 GMT", true); }

// Accepts just the one form that HTTPDate writes, with nothing after it; any other date gives
// nullopt and the caller ignores the header. timegm reads the fields as UTC, where mktime would
// apply the server's time zone.
std::optional<Time> ParseHTTPDate(const std::string& s) {
  struct tm tm = {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return Time(std::chrono::seconds(timegm(&tm)));
}

// Replaces a Content-Type already set, which matters for the 416 in ServeContent, where the file's
// own type is in place by then.
void PlainError(Response& res, int status, std::string_view msg) {
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(msg) + "\n";
}

// The longest query a redirect carries along; a longer one is left behind
// rather than copied into the reply's header.
constexpr size_t kMaxRedirectQuery = 4096;

// The target is relative, and the browser resolves it against the address it asked for.
void LocalRedirect(const Request& req, Response& res, std::string to) {
  if (!req.raw_query.empty() && req.raw_query.size() <= kMaxRedirectQuery) to += "?" + req.raw_query;
  res.headers.Set("Location", std::move(to));
  res.status = 301;
}

std::string LastSegment(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The slash is kept so that a folder's name still ends in one. A colon is escaped, so "a:b"
// becomes "a%3Ab" and is not read as a URL scheme. The loop takes unsigned bytes because isalnum
// and the kHex index must not see negative values.
std::string PathEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A byte position of a Range header: digits only. A number too large for 64
// bits is the largest one, past the end of any file.
std::optional<uint64_t> BytePos(std::string_view s) {
  if (s.empty() || !text::IsDigits(s)) return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars leaves n at 0 on overflow, which would turn a position far past the end into the
  // first byte.
  if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return n;
}

// The bytes of one file with conditional and single-range handling.
void ServeContent(const Request& req, Response& res, const std::string& name, std::string data,
                  std::optional<Time> mod) {
  if (!res.headers.Has("Content-Type")) res.headers.Set("Content-Type", ContentTypeOf(name, data));
  if (mod && timeutil::Unix(*mod) > 0) {
    // HTTP dates carry whole seconds. A file changed at 12:00:00.7 is announced as 12:00:00, and
    // comparing the untruncated time with that date when it comes back would make the file look
    // newer every time.
    Time modsec = timeutil::TruncateSeconds(*mod);
    res.headers.Set("Last-Modified", HTTPDate(modsec));
    std::string ims = req.headers.Get("If-Modified-Since");
    if ((req.method == "GET" || req.method == "HEAD") && !ims.empty()) {
      auto since = ParseHTTPDate(ims);
      if (since && modsec <= *since) {
        res.headers.Del("Content-Type");
        res.status = 304;
        res.body.clear();
        return;
      }
    }
  }
  res.headers.Set("Accept-Ranges", "bytes");
  const uint64_t size = data.size();
  std::string range = req.headers.Get("Range");
  // Several ranges, or any If-Range header, get the whole file with 200; the If-Range value itself
  // is not compared.
  if (!range.empty() && text::HasPrefix(range, "bytes=") && range.find(',') == std::string::npos &&
      !req.headers.Has("If-Range")) {
    // A range that cannot be read is ignored and the whole file served; one
    // that can be read but lies past the end answers 416.
    std::string spec = text::TrimSpace(std::string_view(range).substr(6));
    size_t dash = spec.find('-');
    std::optional<uint64_t> from, to;
    bool readable = dash != std::string::npos;
    if (readable) {
      std::string a = text::TrimSpace(spec.substr(0, dash)), b = text::TrimSpace(spec.substr(dash + 1));
      from = a.empty() ? std::nullopt : BytePos(a);
      to = b.empty() ? std::nullopt : BytePos(b);
      // Either side may be missing, but not both: "500-" runs to the end and "-500" means the last
      // 500 bytes, while "-", "x-5" and "9-3" are unreadable.
      readable = (a.empty() ? to.has_value() : from.has_value()) && (b.empty() || to.has_value()) &&
                 !(from && to && *to < *from);
    }
    if (readable) {
      uint64_t start = 0, end = 0;
      bool overlaps = false;
      if (!from) {
        // The last *to bytes.
        uint64_t last = std::min(*to, size);
        // For 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to 1000 and gives 0 to 999.
        // "-0", or any suffix of an empty file, overlaps nothing.
        start = size - last;
        end = size == 0 ? 0 : size - 1;
        overlaps = last > 0;
      } else {
        start = *from;
        // For 1000 bytes, "900-5000" ends at 999. With an empty file size - 1 wraps to the largest
        // value, but start < size is then false and the 416 returns before end is used.
        end = std::min<uint64_t>(to ? *to : size - 1, size - 1);
        overlaps = start < size;
      }
      if (!overlaps) {
        res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
        PlainError(res, 416, "invalid range: failed to overlap");
        return;
      }
      res.headers.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                           std::to_string(size));
      res.status = 206;
      // end is inclusive, hence the + 1: 900 to 999 is 100 bytes.
      res.body = data.substr(start, end - start + 1);
      return;
    }
  }
  res.status = 200;
  res.body = std::move(data);
}

// The standard static file server over the tree.
void ServeFile(const FileTree& files, const Request& req, Response& res) {
  if (text::HasSuffix(req.path, "/index.html")) return LocalRedirect(req, res, "./");
  // CleanPath drops a trailing slash, so the tree is asked with the cleaned name while the slash
  // is judged from req.path.
  std::string name = CleanPath(req.path);
  std::string rel = name == "/" ? "." : name.substr(1);
  FileTree::Kind kind = files.Stat(rel);
  if (kind == FileTree::Kind::None) return PlainError(res, 404, "404 page not found");
  const bool trailing = !req.path.empty() && req.path.back() == '/';
  // "/docs" is sent to "docs/", which resolves to "/docs/"; without the slash the relative links
  // of the listing would resolve against the parent folder. In the opposite case below, "/a.css/"
  // is sent to "../a.css", which is "/a.css".
  if (kind == FileTree::Kind::Dir && !trailing) return LocalRedirect(req, res, LastSegment(req.path) + "/");
  if (kind == FileTree::Kind::File && trailing) return LocalRedirect(req, res, "../" + LastSegment(req.path));
  if (kind == FileTree::Kind::Dir) {
    std::string index = rel == "." ? "index.html" : rel + "/index.html";
    if (files.Stat(index) == FileTree::Kind::File) {
      auto data = files.Read(index);
      if (!data.ok()) return PlainError(res, 500, "500 Internal Server Error");
      return ServeContent(req, res, index, std::move(*data), files.ModTime(index));
    }
    auto names = files.List(rel);
    if (!names.ok()) return PlainError(res, 500, "Error reading directory");
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& n : *names) {
      // The two places need different escaping: percent-encoding inside the href, HTML escaping in
      // the visible text. Folder names already end in "/", so their links go straight to the
      // listing without a redirect.
      body += "<a href=\"" + PathEscape(n) + "\">" + HTMLEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.status = 200;
    res.body = std::move(body);
    return;
  }
  auto data = files.Read(rel);
  if (!data.ok()) return PlainError(res, 404, "404 page not found");
  ServeContent(req, res, rel, std::move(*data), files.ModTime(rel));
}

// A missing index page and one that cannot be read both end in the 503.
void ServeIndex(const FileTree& files, const Request& req, Response& res) {
  auto page = files.Stat("index.html") == FileTree::Kind::File ? files.Read("index.html")
                                                               : Result<std::string>(Error::New("no index"));
  if (!page.ok()) {
    PlainError(res, 503, "The Corvantile interface is not built. Run make build to build it.");
    return;
  }
  std::string html = std::move(*page);
  std::string nonce = NonceFrom(req.ctx);
  if (!nonce.empty()) {
    const std::string tag = "<script>";
    const std::string with = "<script nonce=\"" + nonce + "\">";
    std::string out;
    out.reserve(html.size() + 64);
    size_t pos = 0;
    // Searches the original page and writes to a separate string, so inserted text is never
    // scanned again. Only the exact "<script>" matches; a tag with attributes is copied unchanged.
    // What follows the last match is appended after the loop.
    while (true) {
      size_t hit = html.find(tag, pos);
      if (hit == std::string::npos) break;
      out.append(html, pos, hit - pos);
      out += with;
      pos = hit + tag.size();
    }
    out.append(html, pos, std::string::npos);
    html = std::move(out);
  }
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  // The page may carry a nonce meant for this request alone, so a stored copy must be checked with
  // the server before reuse. No Last-Modified is set here, so that check is answered with the full
  // page.
  res.headers.Set("Cache-Control", "no-cache");
  res.status = 200;
  res.body = std::move(html);
}

}  // namespace

std::shared_ptr<FileTree> DirTree(std::string folder) { return std::make_shared<Dir>(std::move(folder)); }

// An empty set is turned into null, so Embedded has a single "not built" state. Every path then
// reaches ServeIndex and its 503.
std::shared_ptr<FileTree> EmbeddedTree(const EmbeddedSet* set) {
  return std::make_shared<Embedded>(set && set->count > 0 ? set : nullptr);
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop also runs at i == p.size(), which yields an empty last segment for "" or "a/"; it is
  // skipped like the one between double slashes. "/a//b/../c/" becomes "/a/c", and ".." at the
  // root has nothing to remove.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += "/";
    out += seg;
  }
  return out.empty() ? "/" : out;
}

Handler SPAHandler(std::shared_ptr<FileTree> files) {
  return [files](Request& req, Response& res) {
    std::string clean = CleanPath(req.path);
    std::string rel = clean.substr(1);
    // File system calls end a name at its first NUL byte, so a path holding one would be looked up
    // under a shorter name; it gets the index page instead.
    if (rel.empty() || rel == "." || rel.find('\0') != std::string::npos ||
        files->Stat(rel) == FileTree::Kind::None) {
      return ServeIndex(*files, req, res);
    }
    // Browsers do not ask again for an immutable file within the year, so new contents there need
    // a new file name.
    if (text::HasPrefix(rel, "_app/immutable/")) {
      res.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
    } else if (text::HasPrefix(rel, "fonts/")) {
      res.headers.Set("Cache-Control", "public, max-age=604800");
    }
    ServeFile(*files, req, res);
  };
}

}  // namespace corv::http
