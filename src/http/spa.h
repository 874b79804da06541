// Serving the web client: its files, and its index page for every other
// path (the client's own router takes over in the browser).
//
// A FileTree is the read-only set of the client's files: a folder on disk
// (read afresh at each request) or the files linked into the executable.
// Paths given to a tree are cleaned, relative and "/"-separated, never
// containing "." or ".." segments, so nothing outside the tree is reached.
//
// SPAHandler:
//   - the request path is cleaned lexically ("/../../x" is "x"); the root,
//     and any path that names nothing in the tree, get the index page;
//   - files under "_app/immutable/" are cached for a year (immutable),
//     under "fonts/" for seven days; everything else gets no Cache-Control
//     from here;
//   - files and folders go through the static file server: the bytes with a
//     content type from the extension, Last-Modified / If-Modified-Since and
//     single byte ranges (a position too large for any file is past its
//     end: 416 for a start, the whole file for an end or a suffix); a folder
//     is redirected to its path with a trailing slash and then listed;
//     "/index.html" by name is redirected to "./". A redirect keeps the
//     query unless it is longer than 4 KiB.
//   - the index page carries the request's script nonce in every bare
//     <script> tag, "no-cache", text/html; when the tree has no index page
//     the reply is 503 "The Corvantile interface is not built. ...".
// Any method is served. Stateless and safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "http/message.h"

namespace corv::http {

class FileTree {
 public:
  enum class Kind { None, File, Dir };
  virtual ~FileTree() = default;
  virtual Kind Stat(const std::string& rel) const = 0;
  virtual Result<std::string> Read(const std::string& rel) const = 0;
  // The names directly inside a folder, sorted; folders end with "/".
  virtual Result<std::vector<std::string>> List(const std::string& rel) const = 0;
  // The file's modification time, when the tree knows one.
  virtual std::optional<Time> ModTime(const std::string& rel) const = 0;
};

// The files under a folder on disk.
std::shared_ptr<FileTree> DirTree(std::string folder);
// Files linked into the executable; null or empty means "not built".
std::shared_ptr<FileTree> EmbeddedTree(const EmbeddedSet* set);

// Go's path.Clean for a rooted path: "." and ".." resolved, repeated
// slashes collapsed, no trailing slash; the root is "/".
std::string CleanPath(std::string_view p);

Handler SPAHandler(std::shared_ptr<FileTree> files);

}  // namespace corv::http
