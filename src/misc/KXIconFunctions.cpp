/*
 * Turns embedded PNG resources into bitmaps and icons. LoadPngImage finds and decodes a resource,
 * the bitmap functions convert its image, rescaling first where a size is asked for, and the icon
 * functions build on those bitmaps. A failure at one stage is handed on as an invalid image, an
 * invalid bitmap or an empty icon, so callers have to test IsOk.
 */
#include "misc/KXIconFunctions.h"

#include <wx/image.h>
#include <wx/mstream.h>

#include "misc/ResourceStore.h"

namespace {

wxImage LoadPngImage(const wxString& name) {
  wxImage image;
  const kx::res::EmbeddedResource* resource = kx::res::FindResource(name);
  if (!resource)
    return image;
  wxMemoryInputStream stream(resource->data, resource->size);
  if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG))
    image.Destroy();
  return image;
}

} // namespace

wxBitmap LoadPngResource(const wxString& name) {
  wxImage image = LoadPngImage(name);
  return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

wxBitmap LoadPngResource(const wxString& name, int size) {
  wxImage image = LoadPngImage(name);
  if (!image.IsOk())
    return wxBitmap();
  if (image.GetWidth() != size || image.GetHeight() != size)
    image.Rescale(size, size, wxIMAGE_QUALITY_HIGH);
  return wxBitmap(image);
}

wxIcon GetTrayIconFromResource(const wxString& name, bool large) {
  // Decoded once at the size it is shown (the resources are drawn larger).
  wxBitmap bitmap = LoadPngResource(name, large ? kLargeIconSize : kDefaultIconSize);
  if (!bitmap.IsOk())
    return wxIcon();
  return GetTrayIconFromBitmap(bitmap, large);
}

wxIcon GetTrayIconFromBitmap(const wxBitmap& bitmap, bool large) {
  wxIcon icon;
  if (!bitmap.IsOk() || bitmap.GetWidth() <= 0 || bitmap.GetHeight() <= 0)
    return icon;
  if (large) {
    wxImage image = bitmap.ConvertToImage();
    // InitAlpha may only be called on an image that has no alpha channel yet, hence the test.
    if (!image.HasAlpha())
      image.InitAlpha();
    image.Rescale(kLargeIconSize, kLargeIconSize, wxIMAGE_QUALITY_HIGH);
    icon.CopyFromBitmap(wxBitmap(image));
  } else {
    icon.CopyFromBitmap(bitmap);
  }
  return icon;
}
