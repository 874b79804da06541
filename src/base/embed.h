// Files linked into the executable (see cmake/embed.cmake).
//
// Each embedded set is a sorted table of paths (relative, "/"-separated) and
// their bytes, which live for the whole program. Declare a set's accessor
// with CORV_EMBED_SET(name) and link the library that corv_embed() made.
#pragma once

#include <cstddef>
#include <string_view>

namespace corv {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

struct EmbeddedSet {
  const EmbeddedFile* files;
  size_t count;

  const EmbeddedFile* begin() const { return files; }
  const EmbeddedFile* end() const { return files + count; }
  // The file at path, or nullptr.
  const EmbeddedFile* Find(std::string_view path) const {
    for (size_t i = 0; i < count; ++i) {
      if (files[i].path == path) return &files[i];
    }
    return nullptr;
  }
};

}  // namespace corv

#define CORV_EMBED_SET(name)      \
  namespace corv::embedded {      \
  const ::corv::EmbeddedSet& name(); \
  }
