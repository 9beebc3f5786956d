#pragma once

#include <cstddef>

#include <wx/string.h>

// PNG resources embedded into the binary at build time, named after their
// files ("TALICON", "TALFLAG_US", ...).
namespace kx::res {

struct EmbeddedResource {
  const char* name;
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedResource kEmbeddedResources[];
extern const size_t kEmbeddedResourceCount;

// Looks a resource up by name without regard to case; null when missing.
const EmbeddedResource* FindResource(const wxString& name);

} // namespace kx::res
