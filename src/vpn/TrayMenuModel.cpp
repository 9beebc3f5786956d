/*
 * Turns the client's state into the tray menu's entries as plain data. BuildTrayMenuModel adds the
 * entries from top to bottom and calls BuildLocationMenu for the tree of regions, which also fills
 * in the recent locations on the same walk; the tree is therefore built before the recent items
 * are placed, though it stands below them. A location's id is shifted by one offset for a recent
 * item and by another for a favourite, and LocationIdOfMenuItem takes the offset off again. The
 * model also hands back the recent keys that still met a location, for the caller to store.
 */
#include "vpn/TrayMenuModel.h"

#include <iterator>

#include <wx/intl.h>
#include <wx/tokenzr.h>

#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "service/TalLocation.h"
#include "vpn/ConnectionState.h"

// "A&B" becomes "A&&B". Apply it once to a label: a second pass would double the signs again.
wxString MenuLabel(const wxString& name) {
  wxString label = name;
  label.Replace("&", "&&");
  return label;
}

// Stops at the first country on the way down. BuildLocationMenu asks this first, so that a region
// without countries gets no empty submenu.
bool RegionHasCountries(const TalRegion& region) {
  if (!region.countries.empty())
    return true;
  for (const auto& sub : region.subRegions)
    if (RegionHasCountries(*sub))
      return true;
  return false;
}

namespace {

TrayMenuEntry Separator() {
  TrayMenuEntry entry;
  entry.kind = TrayMenuEntry::Separator;
  return entry;
}

// The kind stays Normal; a caller that wants a bold line sets the flag on the returned copy.
TrayMenuEntry Item(int id, const wxString& label, bool enabled = true) {
  TrayMenuEntry entry;
  entry.id = id;
  entry.label = label;
  entry.enabled = enabled;
  return entry;
}

} // namespace

// Each level passes on the same recent list, so a country deep in the tree can fill an entry too.
// The region itself gets no entry: the caller wraps the result in a submenu. Subregions come
// before the region's own countries.
std::vector<TrayMenuEntry> BuildLocationMenu(const TalRegion& region, const wxString& currentName,
                                             std::vector<RecentMenuEntry>* recent) {
  std::vector<TrayMenuEntry> items;
  for (const auto& sub : region.subRegions) {
    if (!RegionHasCountries(*sub))
      continue;
    TrayMenuEntry submenu;
    submenu.kind = TrayMenuEntry::Submenu;
    submenu.label = MenuLabel(sub->name);
    submenu.children = BuildLocationMenu(*sub, currentName, recent);
    items.push_back(std::move(submenu));
  }
  for (const auto& country : region.countries) {
    TrayMenuEntry item;
    item.kind = TrayMenuEntry::Check;
    item.id = country->eventId;
    item.label = MenuLabel(country->name);
    item.current = country->name == currentName;
    item.flagResource = TalFlagResourceName(country->flag);
    item.enabled = country->available;
    item.checked = item.current;
    if (recent) {
      // The search ends at the first entry with this key, filled or not. With the keys "a|a" the
      // second entry stays unfound and drops out of the keys handed back.
      for (RecentMenuEntry& entry : *recent) {
        if (entry.key == country->key) {
          if (!entry.found) {
            entry.found = true;
            // Copied before item is moved into items below. Only the id changes, so the two items
            // of one country can be told apart while label, flag and check mark agree.
            entry.item = item;
            entry.item.id = country->eventId + ID_MENU_RECENT_OFFSET;
          }
          break;
        }
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

TrayMenuModel BuildTrayMenuModel(const TrayMenuInputs& in) {
  TrayMenuModel model;
  // This line stands alone: items stays empty, and rewriteRecent stays false, so the stored keys
  // are left as they are.
  if (!in.running) {
    model.shutdownTitle = _("The application is shutting down. Please wait...");
    return model;
  }
  auto& items = model.items;
  // Nothing gets out, and the user must see why and how to end it.
  if (in.trafficBlocked && !IsBusy(in.state)) {
    // Bold and disabled together are how LayoutForWindow knows a notice, so both flags have to
    // stay.
    TrayMenuEntry blocked = Item(ID_MENU_TRAFFIC_BLOCKED, _("Traffic blocked: no VPN"), false);
    blocked.bold = true;
    items.push_back(blocked);
    if (in.blockLiftable)
      items.push_back(Item(ID_MENU_ALLOW_TRAFFIC, _("Allow traffic without VPN")));
    items.push_back(Separator());
  }
  if (IsLoggedIn(in.state)) {
    wxString title = wxString(KX_PRODUCT_NAME) + _(" is ");
    // The retry case must stand before the plain connecting one, which would match it as well.
    // With retryIn 5 the location's name is followed by "Retrying in 5 s…"; with 0 the title ends
    // at the name.
    if (in.state == Connected)
      title += _("connected via ") + in.locationName;
    else if (in.state == Connecting && in.retryIn > 0)
      title += _("connecting to ") + in.locationName + ": " + wxString::Format(_("Retrying in %d s…"), in.retryIn);
    else if (in.state == Connecting || in.state == ShuttingDown)
      title += _("connecting to ") + in.locationName;
    else
      title += _("ready");
    TrayMenuEntry titleItem = Item(ID_MENU_TITLE, title);
    titleItem.bold = true;
    items.push_back(titleItem);
    items.push_back(Separator());

    if (IsBusy(in.state)) {
      items.push_back(Item(ID_MENU_DISCONNECT, _("Disconnect")));
      if (in.state == Connected)
        items.push_back(Item(ID_MENU_CONNECTION_TEST, _("Connection test")));
      items.push_back(Separator());
    }

    // Favourites first; a key of no location in the list now is passed by.
    bool anyFavorite = false;
    // The favourites keep the order of their keys. Without a tree each lookup gives null, and the
    // section stays out together with its separator.
    for (const wxString& key : in.favoriteKeys) {
      const TalCountry* country = in.root ? FindLocationByKey(*in.root, key) : nullptr;
      if (!country)
        continue;
      TrayMenuEntry item;
      item.kind = TrayMenuEntry::Check;
      item.id = country->eventId + ID_MENU_FAVORITE_OFFSET;
      item.label = MenuLabel(country->name);
      item.current = country->name == in.locationName;
      item.flagResource = TalFlagResourceName(country->flag);
      item.enabled = country->available;
      item.checked = item.current;
      items.push_back(std::move(item));
      anyFavorite = true;
    }
    if (anyFavorite)
      items.push_back(Separator());

    const long maxRecent = ClampRecentConnections(in.maxRecent);
    std::vector<RecentMenuEntry> recent;
    if (maxRecent != 0) {
      // Keys are read from the front up to the limit: with a limit of 2, "a|b|c" gives a and b.
      // wxTOKEN_STRTOK skips empty pieces, so "a||b" is two keys as well.
      wxStringTokenizer pieces(in.recentKeys, "|", wxTOKEN_STRTOK);
      while (pieces.HasMoreTokens() && static_cast<long>(recent.size()) < maxRecent)
        recent.push_back({pieces.GetNextToken(), false, {}});
    }

    // Built here but added to items only after the recent ones, because the walk over the tree is
    // what finds those.
    TrayMenuEntry locations;
    locations.kind = TrayMenuEntry::Submenu;
    locations.label = _("Locations");
    if (in.withFinder) {
      locations.children.push_back(Item(ID_MENU_FIND_LOCATION, _("Find a location…")));
      // A null location or a time below 0 counts as not measured. The entry then keeps its place
      // and id but is disabled.
      if (in.fastest && in.fastestMs >= 0)
        locations.children.push_back(
            Item(ID_MENU_FASTEST,
                 wxString::Format(_("Fastest location: %s (%ld ms)"), MenuLabel(in.fastest->name), in.fastestMs),
                 in.fastest->available));
      else
        locations.children.push_back(Item(ID_MENU_FASTEST, _("Fastest location (not measured yet)"), false));
      locations.children.push_back(Separator());
    }
    if (in.root) {
      std::vector<TrayMenuEntry> tree =
          BuildLocationMenu(*in.root, in.locationName, maxRecent != 0 ? &recent : nullptr);
      std::move(tree.begin(), tree.end(), std::back_inserter(locations.children));
    }

    // The items follow the stored order, not the tree's. Keys that met no country are skipped:
    // "a|b|c" with b gone is handed back as "a|c".
    if (!recent.empty()) {
      wxString kept;
      for (const RecentMenuEntry& entry : recent) {
        if (!entry.found)
          continue;
        items.push_back(entry.item);
        if (!kept.empty())
          kept += "|";
        kept += entry.key;
      }
      model.rewriteRecent = true;
      model.recentKeys = kept;
      if (!kept.empty())
        items.push_back(Separator());
    }
    items.push_back(std::move(locations));
  } else if (in.signingIn) {
    items.push_back(Item(ID_MENU_CONNECT, _("Signing in…"), false));
  } else {
    items.push_back(Item(ID_MENU_CONNECT, _("Connect to ") + KX_COMPANY_NAME));
  }

  items.push_back(Separator());
  if (in.withPreferences)
    items.push_back(Item(ID_MENU_PREFERENCES, _("Preferences"), IsLoggedIn(in.state)));

  TrayMenuEntry help;
  help.kind = TrayMenuEntry::Submenu;
  help.label = _("Help");
  if (in.withNetworkTest) {
    help.children.push_back(Item(ID_MENU_NETWORK_TEST, _("Network Test")));
    help.children.push_back(Separator());
  }
  help.children.push_back(Item(ID_MENU_SUPPORT, _("Feedback / Support")));
  help.children.push_back(Item(ID_MENU_ABOUT, wxString(_("About ")) + KX_PRODUCT_NAME));
  items.push_back(std::move(help));

  items.push_back(Item(ID_MENU_EXIT, _("Exit"), in.frameEnabled));
  return model;
}

// Undoes the shifts made when the items were built: a recent item's id is eventId +
// ID_MENU_RECENT_OFFSET, so taking the offset off gives the eventId again. The first matching
// range wins, so a change to an offset or a bound must keep the three ranges apart.
int LocationIdOfMenuItem(int menuId) {
  if (menuId > TAL_CountryBase && menuId < TAL_LastCountry)
    return menuId;
  if (menuId > TAL_LastCountry + 1 && menuId <= ID_MENU_LOCATIONS_LAST)
    return menuId - ID_MENU_RECENT_OFFSET;
  if (menuId > ID_MENU_LOCATIONS_LAST + 1 && menuId <= ID_MENU_FAVORITES_LAST)
    return menuId - ID_MENU_FAVORITE_OFFSET;
  return 0;
}
