#include "misc/KXIconFunctions.h"

#include <wx/image.h>
#include <wx/mstream.h>

#include "misc/ResourceStore.h"

wxBitmap LoadPngResource(const wxString& name) {
  const kx::res::EmbeddedResource* resource = kx::res::FindResource(name);
  if (!resource)
    return wxBitmap();
  wxMemoryInputStream stream(resource->data, resource->size);
  wxImage image;
  if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG))
    return wxBitmap();
  return wxBitmap(image);
}

wxIcon GetTrayIconFromResource(const wxString& name, bool large) {
  wxBitmap bitmap = LoadPngResource(name);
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
    if (!image.HasAlpha())
      image.InitAlpha();
    image.Rescale(48, 48, wxIMAGE_QUALITY_HIGH);
    icon.CopyFromBitmap(wxBitmap(image));
  } else {
    icon.CopyFromBitmap(bitmap);
  }
  return icon;
}
