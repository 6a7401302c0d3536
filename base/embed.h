#pragma once

#include <span>
#include <string_view>

namespace base {

// A file built into the program (see cmake/embed.cmake).
struct EmbeddedFile {
  std::string_view name;  // path relative to the folder the build named
  std::string_view data;
};

// Returns the file called name in files, or nullptr.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files,
                                        std::string_view name) {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace base
