/*
 * Looks a name up by scanning the embedded table from the start; the result points into that
 * table, so callers must not free it.
 */
#include "misc/ResourceStore.h"

#include <strings.h>

namespace kx::res {

const EmbeddedResource* FindResource(const wxString& name) {
  const wxScopedCharBuffer wanted = name.utf8_str();
  for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    if (strcasecmp(kEmbeddedResources[i].name, wanted.data()) == 0)
      return &kEmbeddedResources[i];
  }
  return nullptr;
}

} // namespace kx::res
